/*
 * Turns a page script's text into PageStep values and prints the help for the same format, both
 * driven by the kCommands table. PageScriptParse splits each line into a command word and the
 * remainder, looks the word up in the table and lets the entry's Arguments value decide how the
 * remainder is read. PageScriptHelp walks the same table, building each usage text with
 * CommandUsage and flowing the meaning through Wrapped. No state is kept between calls.
 */
#include "platform/runner/page_script.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace hotword {
namespace runner {
namespace {

// What may follow a command's name.
enum class Arguments {
  kNone,
  kText,               // the rest of the line, as written after the one blank behind the name
  kOptionalSeconds,    // a number of seconds, or nothing
  kSeconds,            // a number of seconds
  kMessageAndSeconds,  // a word (the message), then a number of seconds or nothing
};

struct ScriptCommandForm {
  const char* name;
  PageCommand command;
  Arguments arguments;
  const char* meaning;  // what the command does, for the help
};

// The page script's commands: what the parser reads and what the help lists.
constexpr ScriptCommandForm kCommands[] = {
    {"send", PageCommand::kSend, Arguments::kText,
     "post the string TEXT (all that follows \"send \") to the module (\"send r\", \"send l:3\")"},
    {"model", PageCommand::kModel, Arguments::kNone,
     "post \"m\" with the model's URL (--model or --model-url)"},
    {"track", PageCommand::kTrack, Arguments::kNone, "hand the module the audio track of --audio"},
    {"feed", PageCommand::kFeed, Arguments::kOptionalSeconds,
     "post --audio (a file) as array buffers of 100 ms: all that is left, or SECONDS of it (at "
     "the audio's pace with --realtime); the next line runs when the module has taken them"},
    {"wait", PageCommand::kWait, Arguments::kMessageAndSeconds,
     "wait for the next MESSAGE the module posts; the page fails when it does not come within "
     "SECONDS"},
    {"sleep", PageCommand::kSleep, Arguments::kSeconds, "let the module run for SECONDS"},
    {"end", PageCommand::kEnd, Arguments::kOptionalSeconds,
     "wait until the audio is used up: the track's last buffer handed back, or everything fed; "
     "the page fails when it is not within SECONDS (default: no limit)"},
    {"quit", PageCommand::kQuit, Arguments::kNone, "end the page here"},
};

constexpr const char kRules[] =
    "Blank lines and lines starting with # are skipped. Every send is handled before the next line "
    "runs. A wait looks at the messages posted since the last one it matched, so \"wait model\" "
    "finds the message posted when the instance was created.";

constexpr size_t kHelpColumns = 100;

// The command's name and arguments as the help writes them ("wait MESSAGE [SECONDS]").
std::string CommandUsage(const ScriptCommandForm& form) {
  std::string usage = form.name;
  // The switch has no default, so a compiler with switch warnings on can point out an Arguments
  // value added without a placeholder here.
  switch (form.arguments) {
    case Arguments::kNone:
      break;
    case Arguments::kText:
      usage += " TEXT";
      break;
    case Arguments::kOptionalSeconds:
      usage += " [SECONDS]";
      break;
    case Arguments::kSeconds:
      usage += " SECONDS";
      break;
    case Arguments::kMessageAndSeconds:
      usage += " MESSAGE [SECONDS]";
      break;
  }
  return usage;
}

// text's words after first (which starts the first line), in lines of at most kHelpColumns;
// each further line starts with indent blanks.
std::string Wrapped(const std::string& first, const std::string& text, size_t indent) {
  std::string out = first;
  size_t column = first.size();
  std::istringstream words(text);
  std::string word;
  // With an empty first, the opening word must not get a blank before it; the closing rules are
  // printed that way.
  bool line_empty = first.empty();
  while (words >> word) {
    // The 1 is the blank before the word: at column 95 a word of 4 ends at 100 and stays, one of 5
    // would reach 101 and wraps. Words are not split, so one wider than the space after the indent
    // overruns the limit.
    if (!line_empty && column + 1 + word.size() > kHelpColumns) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A non-negative, finite number written in full; false otherwise.
bool SecondsParse(const std::string& word, double* seconds) {
  // For an empty word strtod stops where it began, which is also the word's end, so the check
  // below would accept it as 0.
  if (word.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod must have used the whole word: "2s" stops at the "s". It also reads "inf" and "nan" and
  // turns an overflowing number into infinity, hence isfinite. Refusing negatives keeps a given
  // number distinct from the -1 that means none.
  if (end != word.c_str() + word.size() || !std::isfinite(value) || value < 0.0) return false;
  *seconds = value;
  return true;
}

}  // namespace

// Stops at the first bad line; steps then still holds the lines read before it. error is written
// only on failure, and a script of nothing but blank lines and comments succeeds with no steps.
bool PageScriptParse(const std::string& text, std::vector<PageStep>* steps, std::string* error) {
  steps->clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Skipped lines count too, so the number in an error matches what an editor shows.
    ++number;
    // getline removes only the newline; a carriage return left from a CRLF file would stick to the
    // last word and make "quit" an unknown command.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    // A # counts only as the first character after leading blanks; in "send r # x" it belongs to
    // the text.
    if (start == line.size() || line[start] == '#') continue;
    size_t word_end = start;
    while (word_end < line.size() && !IsBlank(line[word_end])) ++word_end;
    const std::string word = line.substr(start, word_end - start);
    // "send" keeps its text as written after the one blank that follows the command.
    const std::string raw_rest = word_end < line.size() ? line.substr(word_end + 1) : "";
    // Trimming is for the commands other than "send": "send l:3 " must post "l:3 " with its
    // trailing blank, while "feed 2.5 " must still read as 2.5.
    const std::string rest = Trimmed(raw_rest);
    const std::string where = "line " + std::to_string(number) + ": ";

    const ScriptCommandForm* found = nullptr;
    for (const ScriptCommandForm& form : kCommands) {
      if (word == form.name) found = &form;
    }
    if (found == nullptr) {
      *error = where + "unknown command \"" + word + "\"";
      return false;
    }
    PageStep step;
    step.command = found->command;
    step.line = number;
    // Leaves before the number checks, which would refuse free text such as "l:3". A bare "send"
    // passes with an empty text.
    if (found->arguments == Arguments::kText) {
      step.text = raw_rest;
      steps->push_back(step);
      continue;
    }
    // Without a message word, the whole remainder must be one number, so "feed 1 2" is refused.
    std::string number_word = rest;
    if (found->arguments == Arguments::kMessageAndSeconds) {
      // rest has no leading blanks, so the first blank ends the message: "model_loaded 30" gives
      // "model_loaded" and "30". Without a blank, npos makes substr take all of rest.
      const size_t blank = rest.find_first_of(" \t");
      step.text = rest.substr(0, blank);
      number_word = blank == std::string::npos ? "" : Trimmed(rest.substr(blank));
      if (step.text.empty()) {
        *error = where + "\"" + word + "\" needs the message to wait for";
        return false;
      }
    }
    // When no number is given, only kSeconds fails; the optional forms keep step.seconds at -1.
    if (!number_word.empty()) {
      if (found->arguments == Arguments::kNone) {
        *error = where + "\"" + word + "\" takes no argument";
        return false;
      }
      if (!SecondsParse(number_word, &step.seconds)) {
        *error = where + "\"" + number_word + "\" is not a number of seconds";
        return false;
      }
    } else if (found->arguments == Arguments::kSeconds) {
      *error = where + "\"" + word + "\" needs a number of seconds";
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

std::string PageScriptHelp() {
  size_t width = 0;
  for (const ScriptCommandForm& form : kCommands)
    width = std::max(width, CommandUsage(form).size());
  // Two blanks before the usage and two after the widest one. "wait MESSAGE [SECONDS]" has 22
  // characters, so the meanings start after 26 columns.
  const size_t indent = 2 + width + 2;
  std::string help = "Page script (--page FILE), one command a line:\n";
  for (const ScriptCommandForm& form : kCommands) {
    std::string first = "  " + CommandUsage(form);
    // Pads one short of indent because Wrapped adds a blank before the first word, lining it up
    // with the continuation lines.
    first.resize(indent - 1, ' ');
    std::string meaning = form.meaning;
    if (form.arguments == Arguments::kMessageAndSeconds) {
      // A stream writes 10.0 as "10", where std::to_string would give "10.000000".
      std::ostringstream limit;
      limit << kPageWaitSeconds;
      meaning += " (default " + limit.str() + ")";
    }
    help += Wrapped(first, meaning, indent);
  }
  return help + Wrapped("", kRules, 0);
}

}  // namespace runner
}  // namespace hotword
