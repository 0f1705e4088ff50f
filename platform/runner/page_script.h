// The page script of `hotword-run --page FILE`: one command a line, run in order by the runner's
// page. The commands, their arguments and what each does are one table in page_script.cc, which
// the parser reads and PageScriptHelp prints (as `hotword-run --help` does).
#ifndef PLATFORM_RUNNER_PAGE_SCRIPT_H_
#define PLATFORM_RUNNER_PAGE_SCRIPT_H_

#include <string>
#include <vector>

namespace hotword {
namespace runner {

enum class PageCommand { kSend, kModel, kTrack, kFeed, kWait, kSleep, kEnd, kQuit };

// How long a "wait" without a number of seconds waits.
constexpr double kPageWaitSeconds = 10.0;

struct PageStep {
  PageCommand command = PageCommand::kQuit;
  std::string text;       // kSend: the string to post; kWait: the message awaited
  double seconds = -1.0;  // kFeed, kWait, kSleep, kEnd: the number given, -1 when none was
  int line = 0;           // line number in the script, from 1
};

// Reads a whole script. False with *error ("line 3: unknown command \"jump\"") on the first line
// that is not a command of the table.
bool PageScriptParse(const std::string& text, std::vector<PageStep>* steps, std::string* error);

// The format for a person: a title line, one line for each command of the table with its
// arguments and what it does (wrapped at 100 columns), then the rules for every line.
std::string PageScriptHelp();

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_PAGE_SCRIPT_H_
