/*
 * Tests the page script's parser and its help, directly and against each other. One test reads a
 * script that uses every command and compares each resulting step, and another pins the exact
 * error text for malformed lines. The last takes the commands out of the help text and feeds them
 * back to the parser, so a usage line that the parser would refuse fails here.
 */
#include "platform/runner/page_script.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace hotword {
namespace runner {
namespace {

TEST(PageScriptTest, ReadsEveryCommand) {
  const std::string text =
      "# a comment\n"
      "\n"
      "send r\n"
      "send l:3 \n"
      "model\n"
      "track\n"
      "feed\n"
      "feed 2.5\n"
      "  wait model_loaded 30\r\n"
      "wait hotword\n"
      "sleep 0.5\n"
      "end\n"
      "quit\n";
  std::vector<PageStep> steps;
  std::string error;
  ASSERT_TRUE(PageScriptParse(text, &steps, &error)) << error;
  struct Expected {
    PageCommand command;
    const char* text;
    double seconds;
    int line;
  };
  // Lines start at 3 because the comment and the blank line are counted. The trailing blank of
  // "l:3 " must survive, while the indented "wait" ending in a carriage return must still give a
  // clean 30.
  const Expected expected[] = {
      {PageCommand::kSend, "r", -1.0, 3},
      {PageCommand::kSend, "l:3 ", -1.0, 4},
      {PageCommand::kModel, "", -1.0, 5},
      {PageCommand::kTrack, "", -1.0, 6},
      {PageCommand::kFeed, "", -1.0, 7},
      {PageCommand::kFeed, "", 2.5, 8},
      {PageCommand::kWait, "model_loaded", 30.0, 9},
      {PageCommand::kWait, "hotword", -1.0, 10},
      {PageCommand::kSleep, "", 0.5, 11},
      {PageCommand::kEnd, "", -1.0, 12},
      {PageCommand::kQuit, "", -1.0, 13},
  };
  // An assertion, not an expectation: with more steps than expected the loop below would index
  // past the array.
  ASSERT_EQ(steps.size(), std::size(expected));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].command, expected[i].command);
    EXPECT_EQ(steps[i].text, expected[i].text);
    // Exact comparison works because -1, 0.5, 2.5 and 30 are all exact in binary.
    EXPECT_EQ(steps[i].seconds, expected[i].seconds);
    EXPECT_EQ(steps[i].line, expected[i].line);
  }
}

TEST(PageScriptTest, RefusesLinesOutsideTheFormatNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"jump\n", "line 1: unknown command \"jump\""},
      {"send r\nwait\n", "line 2: \"wait\" needs the message to wait for"},
      {"sleep\n", "line 1: \"sleep\" needs a number of seconds"},
      {"sleep -1\n", "line 1: \"-1\" is not a number of seconds"},
      {"feed 2s\n", "line 1: \"2s\" is not a number of seconds"},
      {"wait audio soon\n", "line 1: \"soon\" is not a number of seconds"},
      {"quit now\n", "line 1: \"quit\" takes no argument"},
      {"model x\n", "line 1: \"model\" takes no argument"},
  };
  for (const Case& c : cases) {
    std::vector<PageStep> steps;
    std::string error;
    EXPECT_FALSE(PageScriptParse(c.text, &steps, &error)) << c.text;
    // The whole text is compared, so rewording an error in the parser means changing this table
    // too. In the second case a valid line comes first, which shows that the number is that of the
    // failing line.
    EXPECT_EQ(error, c.error);
  }
}

// The help lists the parser's own commands, each once, in lines of at most 100 columns; every
// command it lists, written with the arguments its line names, is a script the parser reads.
TEST(PageScriptTest, HelpListsEveryCommandThatTheParserReads) {
  const std::string help = PageScriptHelp();
  std::istringstream lines(help);
  std::string line;
  std::vector<std::string> listed;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 100u) << line;
    // Command lines have exactly two blanks before a lowercase name. The title starts at column 0,
    // and the wrapped lines of a meaning are indented further, so their third character is a
    // blank. The size test comes first to keep line[2] in range.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z') {
      continue;
    }
    std::istringstream words(line);
    std::string name;
    std::string argument;
    // For a command without arguments this picks up the first word of its meaning, such as "post"
    // for "model"; it matches no placeholder, so the script stays the bare name.
    words >> name >> argument;
    listed.push_back(name);
    // The placeholders as a person fills them in.
    std::string script = name;
    if (argument == "TEXT" || argument == "MESSAGE") script += " x";
    if (argument == "SECONDS") script += " 1";
    // The bracketed part is looked for in the line because argument holds only the first
    // placeholder; "wait" becomes "wait x 2".
    if (argument == "MESSAGE" && line.find("[SECONDS]") != std::string::npos) script += " 2";
    if (argument == "[SECONDS]") script += " 3";
    std::vector<PageStep> steps;
    std::string error;
    EXPECT_TRUE(PageScriptParse(script + "\n", &steps, &error)) << script << ": " << error;
  }
  const std::vector<std::string> commands = {"send", "model", "track", "feed",
                                             "wait", "sleep", "end",   "quit"};
  // Compares order as well as content, so adding or moving a table entry means updating this list.
  EXPECT_EQ(listed, commands) << help;
  EXPECT_NE(help.find("(default 10)"), std::string::npos) << help;  // kPageWaitSeconds
  EXPECT_NE(help.find("lines starting with # are skipped"), std::string::npos) << help;
}

}  // namespace
}  // namespace runner
}  // namespace hotword
