// hotword-run: the browser and the page for a person who wants to use the module. It loads the
// module into the stand-in browser, creates the instance, plays a page (detect, enrol or a script)
// and prints every message the module posts as one JSON line on standard output.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/browser/browser.h"
#include "platform/runner/audio_file.h"
#include "platform/runner/model_server.h"
#include "platform/runner/page.h"
#include "platform/runner/page_script.h"

#ifndef HOTWORD_MODULE_PATH
#define HOTWORD_MODULE_PATH "libhotword_module.so"
#endif

namespace {

namespace runner = ::hotword::runner;
namespace browser = ::hotword::browser;

constexpr const char kScriptHelp[] = R"(Page script (--page FILE), one command a line:
  send TEXT            post the string TEXT to the module ("send r", "send l:3")
  model                post "m" with the model's URL (--model or --model-url)
  track                hand the module the audio track of --audio
  feed [SECONDS]       post --audio as array buffers of 100 ms: all that is left, or SECONDS of it
  wait MESSAGE [SECS]  wait for the next MESSAGE the module posts (default 10 s)
  sleep SECONDS        let the module run for SECONDS
  end [SECONDS]        wait until the audio is used up (no limit, or SECONDS)
  quit                 end the page here
Blank lines and lines starting with # are skipped. A wait that runs out fails the page.

Output: one JSON object a line, {"time": seconds since start, "message": text}; a "hotword" also
has "audio_frame" and "audio_seconds", the start of the audio buffer that carried it; the capture
dictionary is printed as "message": "capture" with its channels, bytes_per_sample, sample_rate,
frames and the WAV file written from its buffer ("wav"). The last line is "message": "end" with
"exit" (the exit status), "audio_seconds" (the audio handed to the module) and "hotwords".)";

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

int Fail(const std::string& error, int status = runner::kExitFailed) {
  std::cerr << "hotword-run: " << error << "\n";
  return status;
}

bool FileRead(const std::string& path, std::string* text, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    *error = path + ": read error";
    return false;
  }
  *text = bytes.str();
  return true;
}

// $XDG_DATA_HOME/hotword (an absolute path only), else $HOME/.local/share/hotword; empty without
// either, so that the storage never lands below whatever directory the program was started in.
std::string DefaultStorage() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/hotword";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/hotword";
  return "";
}

// The first word of the command line that looks like a flag ("--capure") but is none of app's;
// empty when there is none. Values of options that take one are skipped, and "--" ends the flags.
std::string UnknownFlag(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr) return name;
    if (equals == std::string::npos && option->get_type_size_min() > 0) ++i;  // its value
  }
  return "";
}

// Whole seconds, as "l:" and "d:" carry them.
const CLI::Validator kWholeSeconds(
    [](std::string& value) -> std::string {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return "takes whole seconds, not " + value;
      }
      return "";
    },
    "");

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

bool ScriptNeeds(const std::vector<runner::PageStep>& steps, runner::PageCommand command) {
  for (const runner::PageStep& step : steps) {
    if (step.command == command) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the hotword module in the stand-in browser and prints what it posts.",
               "hotword-run"};
  // A flag given twice takes its last value, so that scripts/run's demo files can be replaced.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string flow_name = "detect";
  std::string model_file;
  std::string model_url;
  std::string audio;
  uint32_t rate = 16000;
  uint32_t channels = 1;
  bool realtime = false;
  bool raw = false;
  std::string storage = DefaultStorage();
  uint32_t capture_seconds = 0;
  uint32_t timeout_seconds = 0;
  std::string page_file;
  std::string module_path = HOTWORD_MODULE_PATH;
  std::string capture_dir;

  CLI::Option* flow_option =
      app.add_option("flow", flow_name, "page flow: detect (default) or enrol")
          ->check(CLI::IsMember({"detect", "enrol"}))
          ->type_name("FLOW");
  CLI::Option* model_option =
      app.add_option("--model", model_file, "model file, served from 127.0.0.1 and sent with \"m\"")
          ->type_name("FILE");
  CLI::Option* url_option =
      app.add_option("--model-url", model_url, "an http(s) URL to send with \"m\" instead")
          ->type_name("URL");
  model_option->excludes(url_option);
  app.add_option("--audio", audio,
                 "sound file (WAV, FLAC, ...; any rate; several channels are mixed down to one) "
                 "handed over as the track; - reads raw 16-bit little-endian PCM from standard "
                 "input")
      ->type_name("FILE");
  CLI::Option* rate_option = app.add_option("--rate", rate, "sample rate of --audio - in Hz")
                                 ->capture_default_str()
                                 ->type_name("HZ");
  CLI::Option* channels_option = app.add_option("--channels", channels, "channels of --audio -")
                                     ->capture_default_str()
                                     ->type_name("N");
  app.add_flag("--realtime", realtime,
               "deliver the track's buffers (or, with --raw, the array buffers) at real time");
  CLI::Option* raw_option = app.add_flag(
      "--raw", raw,
      "feed the file as array buffers after \"h\" and \"r\" (detect; no speaker check, no capture)");
  CLI::Option* storage_option =
      app.add_option("--storage", storage,
                     "the browser's persistent storage (default $XDG_DATA_HOME/hotword, else "
                     "$HOME/.local/share/hotword)")
          ->type_name("DIR");
  if (!storage.empty()) storage_option->capture_default_str();
  CLI::Option* capture_option =
      app.add_option("--capture", capture_seconds,
                     "whole seconds of the latest audio sent with each hotword (\"l\")")
          ->check(kWholeSeconds)
          ->type_name("SECONDS");
  CLI::Option* timeout_option =
      app.add_option("--timeout", timeout_seconds,
                     "sends \"d\": listening ends with \"timeout\" after these whole seconds of "
                     "wall-clock time, counted afresh at each start of listening (after every "
                     "hotword too), however fast the audio is fed")
          ->check(kWholeSeconds)
          ->type_name("SECONDS");
  CLI::Option* page_option =
      app.add_option("--page", page_file, "run a page script instead")->type_name("SCRIPT");
  page_option->excludes(flow_option);
  app.add_option("--module", module_path, "the module's shared library")
      ->capture_default_str()
      ->type_name("PATH");
  app.add_option("--capture-dir", capture_dir,
                 "where the WAV files of captured audio go (default: the storage directory)")
      ->type_name("DIR");
  app.footer(kScriptHelp);

  const std::string unknown = UnknownFlag(app, argc, argv);
  if (!unknown.empty()) {
    return Fail(unknown + " is not a flag (see --help)", runner::kExitUsage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string message = e.what();
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    return Fail(message + " (see --help)", runner::kExitUsage);
  }

  runner::PageConfig config;
  config.flow = flow_name == "enrol" ? runner::PageFlow::kEnrol : runner::PageFlow::kDetect;
  std::string error;
  if (!page_file.empty()) {
    std::string text;
    if (!FileRead(page_file, &text, &error)) return Fail("cannot read the page script " + error);
    if (!runner::PageScriptParse(text, &config.script, &error)) {
      return Fail("page script " + page_file + " " + error, runner::kExitUsage);
    }
    config.flow = runner::PageFlow::kScript;
  }
  const bool needs_model = config.flow != runner::PageFlow::kScript ||
                           ScriptNeeds(config.script, runner::PageCommand::kModel);
  const bool needs_audio = config.flow != runner::PageFlow::kScript ||
                           ScriptNeeds(config.script, runner::PageCommand::kTrack) ||
                           ScriptNeeds(config.script, runner::PageCommand::kFeed);
  if (needs_model && model_file.empty() && model_url.empty()) {
    return Fail("no model: give --model FILE or --model-url URL", runner::kExitUsage);
  }
  if (!model_url.empty() && model_url.rfind("http://", 0) != 0 &&
      model_url.rfind("https://", 0) != 0) {
    return Fail("--model-url takes an http:// or https:// URL, not " + model_url,
                runner::kExitUsage);
  }
  if (needs_audio && audio.empty()) {
    return Fail("no audio: give --audio FILE, or --audio - for standard input", runner::kExitUsage);
  }
  if (storage.empty()) {
    return Fail(storage_option->count() > 0
                    ? "--storage needs a directory"
                    : "no storage directory: neither HOME nor XDG_DATA_HOME is set; give "
                      "--storage DIR",
                runner::kExitUsage);
  }
  if (config.flow == runner::PageFlow::kScript) {
    for (const CLI::Option* option : {raw_option, capture_option, timeout_option}) {
      if (option->count() > 0) {
        return Fail(option->get_name() +
                        " is for the detect and enrol flows; a page script sends what it needs",
                    runner::kExitUsage);
      }
    }
  }
  if (raw && capture_option->count() > 0) {
    return Fail("--capture does not apply to --raw: raw audio does not reach the capture",
                runner::kExitUsage);
  }
  if (config.flow == runner::PageFlow::kEnrol && raw) {
    return Fail("enrol takes the audio as a track; --raw only detects", runner::kExitUsage);
  }
  if (raw && audio == "-") {
    return Fail("--raw feeds a file; standard input goes to the module as a track",
                runner::kExitUsage);
  }
  if (audio != "-" && (rate_option->count() > 0 || channels_option->count() > 0)) {
    return Fail("--rate and --channels describe --audio - only", runner::kExitUsage);
  }
  if (audio == "-" && (rate == 0 || channels == 0)) {
    return Fail("--rate and --channels must be above 0", runner::kExitUsage);
  }

  if (!audio.empty()) {
    config.has_audio = true;
    if (audio == "-") {
      config.audio_info.sample_rate = rate;
      config.audio_info.channels = channels;
    } else {
      config.audio_path = audio;
      if (!runner::AudioFileProbe(audio, &config.audio_info, &error)) return Fail(error);
    }
  }
  config.realtime = realtime;
  config.raw = raw;
  // The models are single-channel: the page gives the module the channels' average.
  config.mono = config.has_audio && config.audio_info.channels > 1;
  if (config.mono) {
    std::cerr << "hotword-run: " << (audio == "-" ? std::string("standard input") : audio)
              << " has " << config.audio_info.channels
              << " channels; the models are single-channel, so the runner mixes them down to one\n";
  }
  config.capture_set = capture_option->count() > 0;
  config.capture_seconds = capture_seconds;
  config.timeout_set = timeout_option->count() > 0;
  config.timeout_seconds = timeout_seconds;

  runner::ModelServer server;
  if (!model_file.empty()) {
    if (!server.Start(model_file, &error)) return Fail(error);
    const std::string refusal =
        runner::ModelCheck(server.Body(), model_file,
                           config.has_audio ? config.audio_info.sample_rate : 0, config.audio_path);
    if (!refusal.empty()) return Fail(refusal);
    config.model_url = server.Url();
    config.model_path = model_file;
  } else {
    config.model_url = model_url;
  }
  if (!DirectoryMake(storage, &error)) return Fail(error);
  config.capture_dir = capture_dir.empty() ? storage : capture_dir;
  if (config.capture_set && !DirectoryMake(config.capture_dir, &error)) return Fail(error);

  SignalsInstall();
  browser::BrowserOptions options;
  options.storage_dir = storage;
  if (!browser::BrowserStart(options)) return Fail("cannot start the browser on " + storage);
  browser::LoadedModule* module = browser::ModuleLoad(module_path, &error);
  if (module == nullptr) {
    browser::BrowserShutdown();
    return Fail("the module " + module_path + " does not load: " + error);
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
  server.Stop();
  if (status != runner::kExitOk) return Fail(error, status);
  return runner::kExitOk;
}
