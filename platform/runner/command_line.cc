/*
 * Turns argv into a checked RunnerOptions in a fixed order. Defaults go in first, CLI11 then
 * writes the flags straight into the fields bound to it, a page script is read if one is named,
 * and the combinations are judged last, when flow, script and flags are all known. The first fault
 * found ends the work with one line on the error stream and a status the caller returns. Whether a
 * flag was given at all is tracked apart from its value, since a default looks the same as a typed
 * one.
 */
#include "platform/runner/command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/runner/output.h"
#include "platform/runner/report.h"

namespace hotword {
namespace runner {
namespace {

// Whole seconds, as "l:" and "d:" carry them.
const CLI::Validator kWholeSeconds(
    [](std::string& value) -> std::string {
      // CLI11 takes a non-empty return as the refusal and puts the option's name before it.
      // Accepting digits alone turns away "2.5" and "-1", while "0" passes.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return "takes whole seconds, not " + value;
      }
      return "";
    },
    "");

// The options whose presence, not only their value, the checks look at.
struct GivenFlags {
  // The app owns these options, so the pointers hold only while it lives; count() on them means
  // something once parse() has run.
  CLI::Option* capture = nullptr;
  CLI::Option* timeout = nullptr;
  CLI::Option* storage = nullptr;
  CLI::Option* rate = nullptr;
  CLI::Option* channels = nullptr;
};

// Binds each flag to a field of *options or to *flow_name, which parse() fills later, so both must
// outlive the parse. Defaults must already be in *options, because capture_default_str() copies
// the value of that moment into the help.
GivenFlags FlagsAdd(CLI::App* app, std::string* flow_name, RunnerOptions* options) {
  // A flag given twice takes its last value, so that scripts/run's demo files can be replaced.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  GivenFlags given;
  CLI::Option* flow_option =
      app->add_option("flow", *flow_name, "page flow: detect (default) or enrol")
          ->check(CLI::IsMember({"detect", "enrol"}))
          ->type_name("FLOW");
  CLI::Option* model_option =
      app->add_option("--model", options->model_file,
                      "model file, served from 127.0.0.1 and sent with \"m\"")
          ->type_name("FILE");
  CLI::Option* url_option = app->add_option("--model-url", options->page.model_url,
                                            "an http(s) URL to send with \"m\" instead")
                                ->type_name("URL");
  model_option->excludes(url_option);
  app->add_option("--audio", options->audio,
                  "sound file (WAV, FLAC, ...; any rate; several channels are mixed down to one) "
                  "handed over as the track; - reads raw 16-bit little-endian PCM from standard "
                  "input")
      ->type_name("FILE");
  given.rate = app->add_option("--rate", options->rate, "sample rate of --audio - in Hz")
                   ->capture_default_str()
                   ->type_name("HZ");
  given.channels = app->add_option("--channels", options->channels, "channels of --audio -")
                       ->capture_default_str()
                       ->type_name("N");
  app->add_flag("--realtime", options->page.realtime,
                "deliver the track's buffers (or, with --raw, the array buffers) at real time");
  app->add_flag("--raw", options->page.raw,
                "feed the file as array buffers after \"h\" and \"r\" (detect; no speaker check, "
                "no capture)");
  given.storage =
      app->add_option("--storage", options->storage,
                      "the browser's persistent storage (default $XDG_DATA_HOME/hotword, else "
                      "$HOME/.local/share/hotword)")
          ->type_name("DIR");
  // With a default of "/st" the help shows "--storage DIR=/st"; without one there is no value to
  // show.
  if (!options->storage.empty()) given.storage->capture_default_str();
  given.capture =
      app->add_option("--capture", options->page.capture_seconds,
                      "whole seconds of the latest audio sent with each hotword (\"l\")")
          ->check(kWholeSeconds)
          ->type_name("SECONDS");
  given.timeout =
      app->add_option("--timeout", options->page.timeout_seconds,
                      "sends \"d\": listening ends with \"timeout\" after these whole seconds of "
                      "wall-clock time, counted afresh at each start of listening (after every "
                      "hotword too), however fast the audio is fed")
          ->check(kWholeSeconds)
          ->type_name("SECONDS");
  CLI::Option* page_option =
      app->add_option("--page", options->page_file, "run a page script instead")
          ->type_name("SCRIPT");
  // Typing even the default flow, "detect", beside --page is refused, since the exclusion looks at
  // presence and not at the value.
  page_option->excludes(flow_option);
  app->add_option("--module", options->module_path, "the module's shared library")
      ->capture_default_str()
      ->type_name("PATH");
  app->add_option("--capture-dir", options->capture_dir,
                  "where the WAV files of captured audio go (default: the storage directory)")
      ->type_name("DIR");
  app->footer(PageScriptHelp() + "\n" + kOutputHelp);
  return given;
}

// The first word of the command line that looks like a flag ("--capure") but is none of app's;
// empty when there is none. Values of options that take one are skipped, and "--" ends the flags.
std::string UnknownFlag(const CLI::App& app, int argc, const char* const* argv) {
  // Starts at 1 to pass over the program's name.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    // Single-dash words, a lone "-" and plain words are left to the parser, so "--audio -" and
    // "--timeout -1" are not judged here.
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;
    const size_t equals = word.find('=');
    // "--tmeout=3" is looked up as "--tmeout"; without an equals sign the count is npos and the
    // whole word is the name.
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr) return name;
    // In "--model --x" the second word is the model's value and must not be looked up. Flags such
    // as --raw have a minimum type size of 0 and skip nothing, and with "=" the value is already
    // in the word.
    if (equals == std::string::npos && option->get_type_size_min() > 0) ++i;  // its value
  }
  return "";
}

bool FileRead(const std::string& path, std::string* text, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // An empty file yields an empty text and true: inserting no characters marks the bytes stream as
  // failed, not the file, and only the file is examined.
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    *error = path + ": read error";
    return false;
  }
  *text = bytes.str();
  return true;
}

// The page script of --page into options->page.script (flow kScript); kExitOk without --page.
int ScriptRead(RunnerOptions* options, std::ostream* err) {
  if (options->page_file.empty()) return kExitOk;
  std::string text;
  std::string error;
  // A script that cannot be read is a failure (status 1), while one that reads but does not parse
  // is a usage error (status 2).
  if (!FileRead(options->page_file, &text, &error)) {
    return Failure(err, "cannot read the page script " + error);
  }
  if (!PageScriptParse(text, &options->page.script, &error)) {
    return UsageError(err, "page script " + options->page_file + " " + error);
  }
  // Replaces the flow taken from the command line, so this has to run after that one is set and
  // before OptionsCheck.
  options->page.flow = PageFlow::kScript;
  return kExitOk;
}

bool ScriptNeeds(const std::vector<PageStep>& steps, PageCommand command) {
  for (const PageStep& step : steps) {
    if (step.command == command) return true;
  }
  return false;
}

// What the flow (or the script) needs and lacks, and flags that cannot apply together.
int OptionsCheck(const RunnerOptions& options, const GivenFlags& given, std::ostream* err) {
  // The detect and enrol flows need both a model and audio; a script needs what its steps use.
  // "wait model" alone needs neither, because waiting is a different command from sending the
  // model.
  const bool script = options.page.flow == PageFlow::kScript;
  const bool needs_model = !script || ScriptNeeds(options.page.script, PageCommand::kModel);
  const bool needs_audio = !script || ScriptNeeds(options.page.script, PageCommand::kTrack) ||
                           ScriptNeeds(options.page.script, PageCommand::kFeed);
  if (needs_model && options.model_file.empty() && options.page.model_url.empty()) {
    return UsageError(err, "no model: give --model FILE or --model-url URL");
  }
  const std::string& url = options.page.model_url;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return UsageError(err, "--model-url takes an http:// or https:// URL, not " + url);
  }
  if (needs_audio && options.audio.empty()) {
    return UsageError(err, "no audio: give --audio FILE, or --audio - for standard input");
  }
  if (options.storage.empty()) {
    // The same empty string has two causes, and the count tells them apart: an explicit --storage
    // "" or a default that could not be formed.
    return UsageError(err, given.storage->count() > 0
                               ? "--storage needs a directory"
                               : "no storage directory: neither HOME nor XDG_DATA_HOME is set; "
                                 "give --storage DIR");
  }
  if (script) {
    // --realtime is not in this table and may accompany a script. The table's order decides which
    // flag is named when several are given.
    const struct {
      bool given;
      const char* flag;
    } flow_flags[] = {
        {options.page.raw, "--raw"},
        {options.page.capture_set, "--capture"},
        {options.page.timeout_set, "--timeout"},
    };
    for (const auto& flow_flag : flow_flags) {
      if (flow_flag.given) {
        return UsageError(err, std::string(flow_flag.flag) +
                                   " is for the detect and enrol flows; a page script sends what "
                                   "it needs");
      }
    }
  }
  if (options.page.raw && options.page.capture_set) {
    return UsageError(err,
                      "--capture does not apply to --raw: raw audio does not reach the capture");
  }
  if (options.page.flow == PageFlow::kEnrol && options.page.raw) {
    return UsageError(err, "enrol takes the audio as a track; --raw only detects");
  }
  const bool from_stdin = options.audio == "-";
  if (options.page.raw && from_stdin) {
    return UsageError(err, "--raw feeds a file; standard input goes to the module as a track");
  }
  // Both fields carry defaults (16000 and 1), so only the counts show that someone typed the flag;
  // "--rate 16000" with a file is refused too.
  if (!from_stdin && (given.rate->count() > 0 || given.channels->count() > 0)) {
    return UsageError(err, "--rate and --channels describe --audio - only");
  }
  if (from_stdin && (options.rate == 0 || options.channels == 0)) {
    return UsageError(err, "--rate and --channels must be above 0");
  }
  return kExitOk;
}

}  // namespace

std::string DefaultStorage() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is tried next, as if the variable were unset.
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/hotword";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/hotword";
  return "";
}

int ParseCommandLine(int argc, const char* const* argv, const std::string& default_storage,
                     const std::string& module_path, RunnerOptions* options, std::ostream* out,
                     std::ostream* err) {
  *options = RunnerOptions();
  // Both defaults must be in place before FlagsAdd binds the fields and records them for the help.
  options->storage = default_storage;
  options->module_path = module_path;
  CLI::App app{"Runs the hotword module in the stand-in browser and prints what it posts.",
               "hotword-run"};
  std::string flow_name = "detect";
  const GivenFlags given = FlagsAdd(&app, &flow_name, options);

  // Runs ahead of the parser so that the misspelt flag is named: in "--capure 2" the parser could
  // take "2" for the flow and complain of that instead. An unknown flag therefore also wins over
  // --help.
  const std::string unknown = UnknownFlag(app, argc, argv);
  if (!unknown.empty()) return UsageError(err, unknown + " is not a flag (see --help)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing as well, with exit code 0; app.exit() then prints the help
    // on *out. This returns before the checks, so --help needs no model or audio.
    if (e.get_exit_code() == 0) {
      options->help = true;
      return app.exit(e, *out, *err);
    }
    std::string message = e.what();
    // Keeps the error to one line even when the parser's text has several.
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    return UsageError(err, message + " (see --help)");
  }
  options->page.flow = flow_name == "enrol" ? PageFlow::kEnrol : PageFlow::kDetect;
  // Presence, not value: "--capture 0" still counts as set.
  options->page.capture_set = given.capture->count() > 0;
  options->page.timeout_set = given.timeout->count() > 0;

  const int status = ScriptRead(options, err);
  if (status != kExitOk) return status;
  return OptionsCheck(*options, given, err);
}

}  // namespace runner
}  // namespace hotword
