// hotword-run: the browser and the page for a person who wants to use the module. It reads the
// command line, opens the audio and checks the model, then loads the module into the stand-in
// browser, creates the instance, plays the page (detect, enrol or a script) and shuts it all down.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "platform/browser/browser.h"
#include "platform/runner/audio_file.h"
#include "platform/runner/command_line.h"
#include "platform/runner/model_server.h"
#include "platform/runner/page.h"
#include "platform/runner/report.h"

#ifndef HOTWORD_MODULE_PATH
#define HOTWORD_MODULE_PATH "libhotword_module.so"
#endif

namespace {

namespace runner = ::hotword::runner;
namespace browser = ::hotword::browser;

void OnSignal(int) { runner::g_page_interrupted.store(true); }

void SignalsInstall() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the program the default way, should the clean shutdown hang.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed output pipe shows as EPIPE on the next line written, and the page then ends quietly
  // (exit 0) through the same clean shutdown as at the end of the audio.
  signal(SIGPIPE, SIG_IGN);
}

bool DirectoryMake(const std::string& path, std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code || !std::filesystem::is_directory(path, code)) {
    *error = "cannot use the directory " + path + ": " +
             (code ? code.message() : std::string("not a directory"));
    return false;
  }
  return true;
}

// The page's settings from the options, and what --audio holds: its rate and channels, read from
// the file or as --rate and --channels say for standard input.
int PageConfigure(const runner::RunnerOptions& options, runner::PageConfig* config) {
  *config = options.page;
  config->capture_dir = options.capture_dir.empty() ? options.storage : options.capture_dir;
  if (options.audio.empty()) return runner::kExitOk;
  config->has_audio = true;
  if (options.audio == "-") {
    config->audio_info.sample_rate = options.rate;
    config->audio_info.channels = options.channels;
  } else {
    config->audio_path = options.audio;
    std::string error;
    if (!runner::AudioFileProbe(options.audio, &config->audio_info, &error)) {
      return runner::Failure(&std::cerr, error);
    }
  }
  // The models are single-channel: the page gives the module the channels' average.
  config->mono = config->audio_info.channels > 1;
  if (config->mono) {
    runner::Note(&std::cerr,
                 (options.audio == "-" ? std::string("standard input") : options.audio) + " has " +
                     std::to_string(config->audio_info.channels) +
                     " channels; the models are single-channel, so the runner mixes "
                     "them down to one");
  }
  return runner::kExitOk;
}

// Serves --model from the runner's own origin once the engine has opened it as the host will.
int ModelServe(const runner::RunnerOptions& options, runner::ModelServer* server,
               runner::PageConfig* config) {
  if (options.model_file.empty()) return runner::kExitOk;
  std::string error;
  if (!server->Start(options.model_file, &error)) return runner::Failure(&std::cerr, error);
  const std::string refusal = runner::ModelCheck(
      server->Body(), options.model_file, config->has_audio ? config->audio_info.sample_rate : 0,
      config->audio_path);
  if (!refusal.empty()) return runner::Failure(&std::cerr, refusal);
  config->model_url = server->Url();
  config->model_path = options.model_file;
  return runner::kExitOk;
}

// The storage, and the capture directory when there will be captures.
int DirectoriesMake(const runner::RunnerOptions& options, const runner::PageConfig& config) {
  std::string error;
  if (!DirectoryMake(options.storage, &error)) return runner::Failure(&std::cerr, error);
  if (config.capture_set && !DirectoryMake(config.capture_dir, &error)) {
    return runner::Failure(&std::cerr, error);
  }
  return runner::kExitOk;
}

// The browser on the storage, the module in it and one instance playing the page; all of it shut
// down again before the page's failure (or interruption) is reported.
int PageRunInBrowser(const runner::RunnerOptions& options, const runner::PageConfig& config) {
  SignalsInstall();
  browser::BrowserOptions browser_options;
  browser_options.storage_dir = options.storage;
  if (!browser::BrowserStart(browser_options)) {
    return runner::Failure(&std::cerr, "cannot start the browser on " + options.storage);
  }
  std::string error;
  browser::LoadedModule* module = browser::ModuleLoad(options.module_path, &error);
  if (module == nullptr) {
    browser::BrowserShutdown();
    return runner::Failure(&std::cerr,
                           "the module " + options.module_path + " does not load: " + error);
  }
  int status = runner::kExitOk;
  const PP_Instance instance = browser::InstanceCreate(module);
  if (instance == 0) {
    error = "the module refused the instance";
    status = runner::kExitFailed;
  } else {
    runner::Page page(instance, config, &std::cout, &std::cerr);
    status = page.Run(&error);
    page.Close();
  }
  browser::ModuleUnload(module);
  browser::BrowserShutdown();
  if (status == runner::kExitFailed) return runner::Failure(&std::cerr, error);
  if (status != runner::kExitOk) runner::Note(&std::cerr, error);  // interrupted
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  runner::RunnerOptions options;
  int status = runner::ParseCommandLine(argc, argv, runner::DefaultStorage(), HOTWORD_MODULE_PATH,
                                        &options, &std::cout, &std::cerr);
  if (status != runner::kExitOk || options.help) return status;
  runner::PageConfig config;
  runner::ModelServer server;
  status = PageConfigure(options, &config);
  if (status == runner::kExitOk) status = ModelServe(options, &server, &config);
  if (status == runner::kExitOk) status = DirectoriesMake(options, config);
  if (status == runner::kExitOk) status = PageRunInBrowser(options, config);
  server.Stop();
  return status;
}
