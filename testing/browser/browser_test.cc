#include "testing/browser/browser_test.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ppapi/ppp.h"

namespace hotword {
namespace testing {
namespace {

PP_Bool StubDidCreate(PP_Instance, uint32_t, const char*[], const char*[]) { return PP_TRUE; }
void StubDidDestroy(PP_Instance) {}
void StubDidChangeView(PP_Instance, PP_Resource) {}
void StubDidChangeFocus(PP_Instance, PP_Bool) {}
PP_Bool StubHandleDocumentLoad(PP_Instance, PP_Resource) { return PP_FALSE; }
void StubHandleMessage(PP_Instance, PP_Var) {}

const PPP_Instance_1_1 kStubInstance = {StubDidCreate, StubDidDestroy, StubDidChangeView,
                                        StubDidChangeFocus, StubHandleDocumentLoad};
const PPP_Messaging_1_0 kStubMessaging = {StubHandleMessage};

int32_t StubInitialize(PP_Module, PPB_GetInterface) { return PP_OK; }
void StubShutdown() {}
const void* StubGetInterface(const char* name) {
  const std::string n(name);
  if (n == PPP_INSTANCE_INTERFACE_1_1) return &kStubInstance;
  if (n == PPP_MESSAGING_INTERFACE_1_0) return &kStubMessaging;
  return nullptr;
}

}  // namespace

PP_Instance BrowserTest::CreateStubInstance() {
  std::string error;
  browser::LoadedModule* module =
      browser::ModuleLoadLinked(StubInitialize, StubGetInterface, StubShutdown, &error);
  if (module == nullptr) {
    ADD_FAILURE() << error;
    return 0;
  }
  return browser::InstanceCreate(module);
}

BrowserTest::BrowserTest() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hotword-browser-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) temp_dir_ = name.data();
  options_.storage_dir = temp_dir_ + "/storage";
}

BrowserTest::~BrowserTest() {
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

void BrowserTest::SetUp() {
  ASSERT_FALSE(temp_dir_.empty()) << "no temporary directory";
  ASSERT_TRUE(browser::BrowserStart(options_));
  started_ = true;
}

void BrowserTest::TearDown() {
  if (!started_) return;
  browser::BrowserShutdown();
  started_ = false;
  const browser::BrowserCounts counts = browser::BrowserGetCounts();
  EXPECT_EQ(counts.live_vars, 0) << "vars leaked";
  EXPECT_EQ(counts.live_resources, 0) << "resources leaked";
  EXPECT_EQ(counts.bad_releases, 0) << "a var or resource was released with no reference left";
  EXPECT_EQ(counts.buffers_lent, 0) << "audio buffers were never recycled";
  EXPECT_EQ(counts.recycle_faults, 0) << "a buffer was recycled twice or never lent";
  EXPECT_EQ(counts.mapped_buffers, 0) << "array buffers left mapped";
  EXPECT_EQ(counts.wrong_thread_calls, 0) << "a main-thread-only call came from another thread";
}

}  // namespace testing
}  // namespace hotword
