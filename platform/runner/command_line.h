// The command line of hotword-run, read and checked before anything runs: the flags, the page
// script that --page names, and every combination of flags that cannot apply together.
#ifndef PLATFORM_RUNNER_COMMAND_LINE_H_
#define PLATFORM_RUNNER_COMMAND_LINE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/runner/page.h"
#include "platform/runner/page_script.h"

namespace hotword {
namespace runner {

// What the command line asks for, each flag as given (a flag given twice: its last value).
struct RunnerOptions {
  bool help = false;  // --help: the help was printed, nothing runs
  // The flow, the script read from --page, --realtime, --raw, --capture, --timeout, and
  // --model-url as model_url; the rest of it is filled in once the audio and model are open.
  PageConfig page;
  std::string page_file;   // --page
  std::string model_file;  // --model
  std::string audio;       // --audio: a sound file, "-" for standard input, empty: none
  uint32_t rate = 16000;   // --rate, Hz, and --channels: what standard input holds
  uint32_t channels = 1;
  std::string storage;      // --storage, or the default storage
  std::string capture_dir;  // --capture-dir; empty: the storage
  std::string module_path;  // --module
};

// $XDG_DATA_HOME/hotword (an absolute path only), else $HOME/.local/share/hotword; empty without
// either, so that the storage never lands below whatever directory the program was started in.
std::string DefaultStorage();

// Reads argv (storage defaulting to default_storage, the module to module_path) into *options,
// then the page script, then checks the flags against each other. kExitOk to run, or after
// printing the help on out (options->help); otherwise the status of UsageError or Failure (a page
// script that cannot be read), with its one line on err.
int ParseCommandLine(int argc, const char* const* argv, const std::string& default_storage,
                     const std::string& module_path, RunnerOptions* options, std::ostream* out,
                     std::ostream* err);

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_COMMAND_LINE_H_
