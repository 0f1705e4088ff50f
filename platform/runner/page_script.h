// The page script of `hotword-run --page FILE`: one command a line, run in order by the runner's
// page. The format (also in the runner's README and --help):
//
//   send TEXT            post the string TEXT to the module, as written after "send " ("send r")
//   model                post "m" with the model's URL (--model or --model-url)
//   track                hand the module the audio track of --audio
//   feed [SECONDS]       post --audio as array buffers of 100 ms, all that is left or SECONDS of it
//   wait MESSAGE [SECS]  wait for the next MESSAGE the module posts (default 10 s); fails on time
//   out sleep SECONDS        let the module run for SECONDS end [SECONDS]        wait until the
//   audio is used up: the track's last buffer handed back, or
//                        everything fed (no limit, or SECONDS); fails on time out
//   quit                 end the page here
//
// Blank lines and lines starting with '#' are skipped. A "wait" matches messages posted since the
// last matched one, so "wait model" still finds the message posted when the instance was created.
#ifndef PLATFORM_RUNNER_PAGE_SCRIPT_H_
#define PLATFORM_RUNNER_PAGE_SCRIPT_H_

#include <string>
#include <vector>

namespace hotword {
namespace runner {

enum class PageCommand { kSend, kModel, kTrack, kFeed, kWait, kSleep, kEnd, kQuit };

struct PageStep {
  PageCommand command = PageCommand::kQuit;
  std::string text;       // kSend: the string to post; kWait: the message awaited
  double seconds = -1.0;  // kFeed, kWait, kSleep, kEnd: the number given, -1 when none was
  int line = 0;           // line number in the script, from 1
};

// Reads a whole script. False with *error ("line 3: unknown command \"jump\"") on the first line
// that is not a command of the format.
bool PageScriptParse(const std::string& text, std::vector<PageStep>* steps, std::string* error);

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_PAGE_SCRIPT_H_
