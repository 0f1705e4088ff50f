/*
 * Writes the runner's error lines; UsageError and Failure both print through Note, then hand back
 * the exit status for the caller to return.
 */
#include "platform/runner/report.h"

namespace hotword {
namespace runner {

void Note(std::ostream* err, const std::string& text) {
  *err << "hotword-run: " << text << "\n";
  err->flush();
}

int UsageError(std::ostream* err, const std::string& text) {
  Note(err, text);
  return kExitUsage;
}

int Failure(std::ostream* err, const std::string& text) {
  Note(err, text);
  return kExitFailed;
}

}  // namespace runner
}  // namespace hotword
