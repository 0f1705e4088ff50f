// The fixture of tests that run the stand-in browser: SetUp starts it with a fresh temporary
// storage directory, TearDown shuts it down and expects every count back to zero (no var,
// resource or lent buffer left, nothing released twice, no recycle fault, nothing mapped, no
// main-thread-only call from another thread). A test that leaks fails. The test's body runs on
// the main thread, so it may call the tables directly, as a module would.
//
// Subclasses may change options() before BrowserTest::SetUp runs (in their constructor or in a
// SetUp of their own that calls BrowserTest::SetUp afterwards).
#ifndef TESTING_BROWSER_BROWSER_TEST_H_
#define TESTING_BROWSER_BROWSER_TEST_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/pp_types.h"

namespace hotword {
namespace testing {

// Records the completion of a table call: pass callback(), then run the loop until ran.
struct CompletionRecorder {
  bool ran = false;
  int32_t result = 0;
  int runs = 0;
  PP_CompletionCallback callback() { return PP_MakeCompletionCallback(&Record, this); }
  static void Record(void* self, int32_t result) {
    auto* recorder = static_cast<CompletionRecorder*>(self);
    recorder->ran = true;
    recorder->result = result;
    ++recorder->runs;
  }
};

// Audio for tracks whose samples tell their position: sample i is i mod 30000.
std::vector<int16_t> Ramp(size_t count);

// A module linked into a test, made of the hooks the test gives it; a hook left empty does nothing
// (the module still accepts every instance and answers PPP_InitializeModule with PP_OK). The
// hooks run on the main thread, as the module's entry points do.
struct StubModule {
  std::function<void(PPB_GetInterface)> initialize;         // PPP_InitializeModule
  std::function<void(PP_Instance)> did_create;              // DidCreate
  std::function<void(PP_Instance, PP_Var)> handle_message;  // HandleMessage (the var is lent)
  std::function<void()> shutdown;                           // PPP_ShutdownModule
};

class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest();
  ~BrowserTest() override;
  void SetUp() override;
  void TearDown() override;

  // Options for BrowserStart; storage_dir is already set to a fresh directory.
  browser::BrowserOptions& options() { return options_; }
  const std::string& storage_dir() const { return options_.storage_dir; }
  // A fresh temporary directory of the test (removed with the fixture), for WAV files and such.
  const std::string& temp_dir() const { return temp_dir_; }

  // Loads a module linked into the test, made of hooks (at most eight such modules loaded at
  // once). It is unloaded by ModuleUnload or by the browser's shutdown; NULL (and a failure of the
  // test) when the browser refused it.
  static browser::LoadedModule* LoadStubModule(StubModule hooks);
  // An instance of a stub module with no hooks (it accepts every instance, ignores messages and
  // posts nothing), for tests that need an instance to call the tables with.
  static PP_Instance CreateStubInstance();

  // Runs the loop until done() or 30 seconds; false on timeout.
  static bool RunUntil(const std::function<bool()>& done) {
    return browser::LoopRunUntil(done, 30.0);
  }

  // The browser's table of that name, as a module would get it.
  template <typename Table>
  static const Table* GetTable(const char* name) {
    return static_cast<const Table*>(browser::BrowserGetInterface(name));
  }

 private:
  std::string temp_dir_;
  browser::BrowserOptions options_;
  bool started_ = false;
};

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_BROWSER_BROWSER_TEST_H_
