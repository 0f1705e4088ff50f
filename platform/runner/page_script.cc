#include "platform/runner/page_script.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace hotword {
namespace runner {
namespace {

struct CommandName {
  const char* name;
  PageCommand command;
  bool takes_text;     // a word or text after the command is required
  bool takes_seconds;  // a number of seconds may follow (required for sleep)
};

constexpr CommandName kCommands[] = {
    {"send", PageCommand::kSend, false, false},   {"model", PageCommand::kModel, false, false},
    {"track", PageCommand::kTrack, false, false}, {"feed", PageCommand::kFeed, false, true},
    {"wait", PageCommand::kWait, true, true},     {"sleep", PageCommand::kSleep, false, true},
    {"end", PageCommand::kEnd, false, true},      {"quit", PageCommand::kQuit, false, false},
};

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
  if (word.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || !std::isfinite(value) || value < 0.0) return false;
  *seconds = value;
  return true;
}

}  // namespace

bool PageScriptParse(const std::string& text, std::vector<PageStep>* steps, std::string* error) {
  steps->clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    if (start == line.size() || line[start] == '#') continue;
    size_t word_end = start;
    while (word_end < line.size() && !IsBlank(line[word_end])) ++word_end;
    const std::string word = line.substr(start, word_end - start);
    // "send" keeps its text as written after the one blank that follows the command.
    const std::string raw_rest = word_end < line.size() ? line.substr(word_end + 1) : "";
    const std::string rest = Trimmed(raw_rest);
    const std::string where = "line " + std::to_string(number) + ": ";

    const CommandName* found = nullptr;
    for (const CommandName& c : kCommands) {
      if (word == c.name) found = &c;
    }
    if (found == nullptr) {
      *error = where + "unknown command \"" + word + "\"";
      return false;
    }
    PageStep step;
    step.command = found->command;
    step.line = number;
    if (step.command == PageCommand::kSend) {
      step.text = raw_rest;
      steps->push_back(step);
      continue;
    }
    std::string number_word = rest;
    if (found->takes_text) {
      const size_t blank = rest.find_first_of(" \t");
      step.text = rest.substr(0, blank);
      number_word = blank == std::string::npos ? "" : Trimmed(rest.substr(blank));
      if (step.text.empty()) {
        *error = where + "\"" + word + "\" needs the message to wait for";
        return false;
      }
    }
    if (!number_word.empty()) {
      if (!found->takes_seconds) {
        *error = where + "\"" + word + "\" takes no argument";
        return false;
      }
      if (!SecondsParse(number_word, &step.seconds)) {
        *error = where + "\"" + number_word + "\" is not a number of seconds";
        return false;
      }
    } else if (step.command == PageCommand::kSleep) {
      *error = where + "\"sleep\" needs a number of seconds";
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

}  // namespace runner
}  // namespace hotword
