// Loading a module through dlopen, its instances, and messages both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"
#include "testing/browser/browser_test.h"

namespace hotword {
namespace browser {
namespace {

using ModuleTest = testing::BrowserTest;

TEST_F(ModuleTest, ModuleLoadedThroughDlopenPostsAStringThatThePageReads) {
  std::string error;
  LoadedModule* module = ModuleLoad(HOTWORD_TEST_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  const PP_Instance instance = InstanceCreate(module);
  ASSERT_NE(instance, 0);
  ASSERT_TRUE(RunUntil([&] { return PageStrings(instance).size() == 1; }));
  EXPECT_EQ(PageStrings(instance), std::vector<std::string>{"ready"});

  PageSendString(instance, "hello");
  // Delivered by the loop, never inside the page's call.
  EXPECT_EQ(PageStrings(instance).size(), 1u);
  ASSERT_TRUE(RunUntil([&] { return PageStrings(instance).size() == 2; }));
  EXPECT_EQ(PageStrings(instance).back(), "echo:hello");

  PageSendString(instance, "worker");
  ASSERT_TRUE(RunUntil([&] { return PageStrings(instance).size() == 3; }));
  EXPECT_EQ(PageStrings(instance).back(), "from worker");
  ModuleUnload(module);
}

}  // namespace
}  // namespace browser
}  // namespace hotword
