// The runner's standard output in-process: the lines it writes, and how a line that cannot be
// written ends the output (quietly for a closed pipe, with the reason for anything else).
#include "platform/runner/output.h"

#include <cerrno>
#include <sstream>
#include <streambuf>
#include <string>

#include "gtest/gtest.h"
#include "platform/ppapi/ppb.h"
#include "testing/browser/browser_test.h"

namespace hotword {
namespace runner {
namespace {

// A stream buffer whose every write fails with errno set to error, as a pipe or disk would.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(int error) : error_(error) {}

 protected:
  int_type overflow(int_type) override {
    errno = error_;
    return traits_type::eof();
  }

 private:
  int error_;
};

class OutputTest : public testing::BrowserTest {
 protected:
  // Prints the string message text, posted at seconds, with a hotword's position.
  void StringPrint(Output* output, const std::string& text, double seconds,
                   const AudioPosition& at = {}) {
    const PP_Var var = browser::VarMakeString(text);
    output->MessagePrint({var, seconds, -1}, at);
    GetTable<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2)->Release(var);
  }
};

TEST_F(OutputTest, MessagesAndTheEndLineAreOneJsonObjectALine) {
  std::ostringstream out;
  Output output(&out, temp_dir());
  StringPrint(&output, "model", 0.0004);
  StringPrint(&output, "hotword", 1.23456, {51200, 16000});
  StringPrint(&output, "hotword", 2.0);  // no position known
  output.EndPrint(3.5, 0, 24.0);
  EXPECT_EQ(
      out.str(),
      "{\"time\":0.0,\"message\":\"model\"}\n"
      "{\"time\":1.235,\"message\":\"hotword\",\"audio_frame\":51200,\"audio_seconds\":3.2}\n"
      "{\"time\":2.0,\"message\":\"hotword\"}\n"
      "{\"time\":3.5,\"message\":\"end\",\"exit\":0,\"audio_seconds\":24.0,\"hotwords\":2}\n");
  EXPECT_FALSE(output.closed());
  EXPECT_EQ(output.error(), "");
}

// A closed pipe ends the output with no error; any other write error ends it naming the cause.
// Either way nothing more is written.
TEST_F(OutputTest, ALineThatCannotBeWrittenEndsTheOutput) {
  struct Case {
    int error;
    std::string reason;
  } const kCases[] = {
      {EPIPE, ""},
      {ENOSPC, "cannot write standard output: No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    FailingBuffer buffer(c.error);
    std::ostream out(&buffer);
    Output output(&out, temp_dir());
    StringPrint(&output, "model", 0.0);
    EXPECT_TRUE(output.closed());
    EXPECT_EQ(output.error(), c.reason);
    out.clear();
    errno = 0;
    output.EndPrint(1.0, 0, 0.0);
    EXPECT_EQ(errno, 0);  // not written at all
    EXPECT_EQ(output.error(), c.reason);
  }
}

}  // namespace
}  // namespace runner
}  // namespace hotword
