// What the runner says to a person: one line on the error stream each, "hotword-run: " first, and
// the exit status that goes with it. A run that cannot start or go on ends through one of two
// paths: UsageError for a wrong command line (exit 2), Failure for anything else (exit 1).
#ifndef PLATFORM_RUNNER_REPORT_H_
#define PLATFORM_RUNNER_REPORT_H_

#include <ostream>
#include <string>

namespace hotword {
namespace runner {

// Exit statuses of the runner.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// "hotword-run: TEXT" on err; the run goes on.
void Note(std::ostream* err, const std::string& text);
// A wrong command line: TEXT names the word at fault. Returns kExitUsage.
int UsageError(std::ostream* err, const std::string& text);
// The run could not start or go on: TEXT names the real cause. Returns kExitFailed.
int Failure(std::ostream* err, const std::string& text);

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_REPORT_H_
