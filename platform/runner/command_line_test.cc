// The command line read in-process: every refusal with its exit status and its one line, and what
// a command line that runs asks for.
#include "platform/runner/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/runner/report.h"

namespace hotword {
namespace runner {
namespace {

// Gives each test its own temporary directory for page scripts and a Parse that runs the real
// parser on a list of words. Each Parse replaces options_, out_ and err_, so expectations must
// come before the next call.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hotword_command_line_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, and the result is dropped
    // so that cleanup cannot fail a test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Parses "hotword-run ARGS" with default_storage as the default storage; out and err keep
  // what it printed.
  int Parse(const std::vector<std::string>& args, const std::string& default_storage = "/st") {
    // The pointers borrow from args, which outlives the call. There is no null at the end; argc
    // alone bounds the array.
    std::vector<const char*> argv = {"hotword-run"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // Empties what an earlier Parse left, so that the comparisons see one run's output.
    out_.str("");
    err_.str("");
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), default_storage,
                            "module.so", &options_, &out_, &err_);
  }

  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  RunnerOptions options_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Each wrong command line exits 2 (a page script that cannot be read: 1) with one line on the
// error stream naming the word at fault, and prints nothing on standard output.
TEST_F(CommandLineTest, RefusalsGiveTheirExitStatusAndOneLine) {
  // A valid script that needs neither model nor audio, so in the cases using it the refusal comes
  // from the flag beside it.
  const std::string waits = Script("waits.txt", "wait model\n");
  const std::string jumps = Script("jumps.txt", "wait model\njump\n");
  // Uses both a model and audio, so leaving out either one must be refused.
  const std::string feeds = Script("feeds.txt", "model\nfeed\n");
  // Complete by itself, so each case adds just its own fault. A case can also replace a value,
  // since the last one wins: "--audio -" after this means standard input.
  const std::vector<std::string> run = {"--model", "m.bin", "--audio", "a.wav"};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after run's
    int status;
    // Without the "hotword-run: " in front and the newline at the end, which the loop adds.
    std::string error;
  } const kCases[] = {
      {"not a flag", {"--capure", "2"}, kExitUsage, "--capure is not a flag (see --help)"},
      {"not a flag, with =",
       {"--capture=2", "--tmeout=3"},
       kExitUsage,
       "--tmeout is not a flag (see --help)"},
      {"not a flow", {"listen"}, kExitUsage, "flow: listen not in {detect,enrol} (see --help)"},
      {"seconds not whole",
       {"--capture", "2.5"},
       kExitUsage,
       "--capture: takes whole seconds, not 2.5 (see --help)"},
      {"negative seconds",
       {"--timeout", "-1"},
       kExitUsage,
       "--timeout: takes whole seconds, not -1 (see --help)"},
      {"model and model URL",
       {"--model-url", "http://h/m"},
       kExitUsage,
       "--model excludes --model-url (see --help)"},
      {"a flow and a page",
       {"enrol", "--page", waits},
       kExitUsage,
       "flow excludes --page (see --help)"},
      {"no storage", {"--storage", ""}, kExitUsage, "--storage needs a directory"},
      {"raw and capture",
       {"--raw", "--capture", "2"},
       kExitUsage,
       "--capture does not apply to --raw: raw audio does not reach the capture"},
      {"raw in a page",
       {"--page", waits, "--raw"},
       kExitUsage,
       "--raw is for the detect and enrol flows; a page script sends what it needs"},
      {"capture in a page",
       {"--page", waits, "--capture", "1"},
       kExitUsage,
       "--capture is for the detect and enrol flows; a page script sends what it needs"},
      {"timeout in a page",
       {"--page", waits, "--timeout", "1"},
       kExitUsage,
       "--timeout is for the detect and enrol flows; a page script sends what it needs"},
      {"enrol raw",
       {"enrol", "--raw"},
       kExitUsage,
       "enrol takes the audio as a track; --raw only detects"},
      {"raw standard input",
       {"--raw", "--audio", "-"},
       kExitUsage,
       "--raw feeds a file; standard input goes to the module as a track"},
      {"rate of a file",
       {"--rate", "8000"},
       kExitUsage,
       "--rate and --channels describe --audio - only"},
      {"channels of a file",
       {"--channels", "2"},
       kExitUsage,
       "--rate and --channels describe --audio - only"},
      {"no channels",
       {"--audio", "-", "--channels", "0"},
       kExitUsage,
       "--rate and --channels must be above 0"},
      {"a page outside the format",
       {"--page", jumps},
       kExitUsage,
       "page script " + jumps + " line 2: unknown command \"jump\""},
      {"a page that is not there",
       {"--page", dir_ + "/none.txt"},
       kExitFailed,
       "cannot read the page script " + dir_ + "/none.txt: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = run;
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Parse(args), c.status);
    // Comparing the whole text, not searching in it, also proves that nothing else was printed.
    EXPECT_EQ(err_.str(), "hotword-run: " + c.error + "\n");
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(options_.help);
  }

  // What a flow, or a script that uses them, needs and lacks.
  struct Missing {
    const char* name;
    // The full command line here: adding run's words would supply the very thing that has to be
    // missing.
    std::vector<std::string> args;
    // Empty plays the part of DefaultStorage() finding neither variable, without touching the
    // test's environment.
    std::string default_storage;
    std::string error;
  } const kMissing[] = {
      {"no model", {"--audio", "a.wav"}, "/st", "no model: give --model FILE or --model-url URL"},
      {"URL not http",
       {"--model-url", "ftp://h/m", "--audio", "a.wav"},
       "/st",
       "--model-url takes an http:// or https:// URL, not ftp://h/m"},
      {"no audio",
       {"enrol", "--model", "m.bin"},
       "/st",
       "no audio: give --audio FILE, or --audio - for standard input"},
      {"no audio for a page that feeds",
       {"--page", feeds, "--model", "m.bin"},
       "/st",
       "no audio: give --audio FILE, or --audio - for standard input"},
      {"no model for a page that sends one",
       {"--page", feeds, "--audio", "a.wav"},
       "/st",
       "no model: give --model FILE or --model-url URL"},
      {"no home",
       {"--model", "m.bin", "--audio", "a.wav"},
       "",
       "no storage directory: neither HOME nor XDG_DATA_HOME is set; give --storage DIR"},
  };
  for (const Missing& c : kMissing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.args, c.default_storage), kExitUsage);
    EXPECT_EQ(err_.str(), "hotword-run: " + c.error + "\n");
  }
}

// A command line that runs: each flag's value, the last of a flag given twice, the defaults.
TEST_F(CommandLineTest, FlagsThatRunSayWhatTheyAskFor) {
  // Stops here on a refusal, printing its message, because the expectations below would only read
  // half-filled options. --model appears twice to show that the last value is kept.
  ASSERT_EQ(Parse({"enrol", "--model", "first.bin", "--model", "m.bin", "--audio", "-", "--rate",
                   "48000", "--channels", "2", "--realtime", "--capture", "2", "--timeout", "30",
                   "--capture-dir", "/caps"}),
            kExitOk)
      << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(options_.help);
  EXPECT_EQ(options_.page.flow, PageFlow::kEnrol);
  EXPECT_EQ(options_.model_file, "m.bin");
  EXPECT_EQ(options_.audio, "-");
  EXPECT_EQ(options_.rate, 48000u);
  EXPECT_EQ(options_.channels, 2u);
  EXPECT_TRUE(options_.page.realtime);
  EXPECT_FALSE(options_.page.raw);
  // Not given, so the default passed to Parse stays; --capture-dir does not change it.
  EXPECT_EQ(options_.storage, "/st");
  EXPECT_TRUE(options_.page.capture_set);
  EXPECT_EQ(options_.page.capture_seconds, 2u);
  EXPECT_TRUE(options_.page.timeout_set);
  EXPECT_EQ(options_.page.timeout_seconds, 30u);
  EXPECT_EQ(options_.capture_dir, "/caps");
  EXPECT_EQ(options_.module_path, "module.so");

  // Parses into the same options_ as before, so nothing of the first run may linger: the flow goes
  // back from enrol to detect, and capture_set and timeout_set, both true above, must be false
  // again.
  ASSERT_EQ(Parse({"--model-url", "https://h/m", "--audio", "a.wav", "--raw", "--storage", "/s2",
                   "--module", "other.so"}),
            kExitOk)
      << err_.str();
  EXPECT_EQ(options_.page.flow, PageFlow::kDetect);
  EXPECT_EQ(options_.page.model_url, "https://h/m");
  EXPECT_TRUE(options_.page.raw);
  EXPECT_FALSE(options_.page.capture_set);
  EXPECT_FALSE(options_.page.timeout_set);
  EXPECT_EQ(options_.storage, "/s2");
  EXPECT_EQ(options_.module_path, "other.so");

  // A script that sends no model and hands over no audio needs neither.
  const std::string script = Script("page.txt", "wait model\nsend r\nquit\n");
  // No --model and no --audio, yet it runs: waiting, sending text and quitting are not among the
  // steps that call for either.
  ASSERT_EQ(Parse({"--page", script}), kExitOk) << err_.str();
  EXPECT_EQ(options_.page.flow, PageFlow::kScript);
  // An assertion, because the next lines index into the vector and would read past its end if it
  // were shorter.
  ASSERT_EQ(options_.page.script.size(), 3u);
  EXPECT_EQ(options_.page.script[1].command, PageCommand::kSend);
  EXPECT_EQ(options_.page.script[1].text, "r");
}

// --help exits 0 with the help on standard output: the flags, the page script's commands from
// the parser's own list, and what standard output holds.
TEST_F(CommandLineTest, HelpListsTheFlagsThePageScriptAndTheOutput) {
  // Given alone, which also shows that help is answered before the missing model and audio are
  // looked at.
  EXPECT_EQ(Parse({"--help"}), kExitOk);
  EXPECT_TRUE(options_.help);
  EXPECT_EQ(err_.str(), "");
  const std::string help = out_.str();
  // "--storage DIR=/st" checks that the default handed to Parse reaches the help text, not just
  // the flag's name.
  for (const char* part : {"--model", "--capture-dir", "--page", "--storage DIR=/st"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  // Compared with the function's own result, so a new script command needs no change here.
  EXPECT_NE(help.find(PageScriptHelp()), std::string::npos) << help;
  EXPECT_NE(help.find("Output: one JSON object a line"), std::string::npos) << help;
}

}  // namespace
}  // namespace runner
}  // namespace hotword
