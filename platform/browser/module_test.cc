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

using BrowserModuleTest = testing::BrowserTest;

// The module posts "ready" from its DidCreate, while InstanceCreate is still running, so the test
// must run the loop before the page has the string.
TEST_F(BrowserModuleTest, ModuleLoadedThroughDlopenPostsAStringThatThePageReads) {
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

  // "worker" takes another path than the echo: HandleMessage starts a thread, the thread queues
  // OnWorkerDone with PostWork, and that callback posts the answer from the main thread.
  PageSendString(instance, "worker");
  ASSERT_TRUE(RunUntil([&] { return PageStrings(instance).size() == 3; }));
  EXPECT_EQ(PageStrings(instance).back(), "from worker");
  ModuleUnload(module);
}

TEST_F(BrowserModuleTest, SecondInstanceRefusedByTheModuleLeavesNothingBehind) {
  std::string error;
  LoadedModule* module = ModuleLoad(HOTWORD_TEST_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  const PP_Instance first = InstanceCreate(module);
  ASSERT_NE(first, 0);
  // The module keeps one instance in g_instance and its DidCreate answers PP_FALSE while that is
  // set. The refusal must come out as instance 0.
  EXPECT_EQ(InstanceCreate(module), 0);
  InstanceDestroy(first);
  // DidDestroy set g_instance back to 0, so the module accepts again. The new id must differ from
  // the first, since a reused id could reach the wrong instance.
  const PP_Instance again = InstanceCreate(module);
  EXPECT_NE(again, 0);
  EXPECT_NE(again, first);
  ASSERT_TRUE(LoopRunUntilIdle(30));
  // Unloaded by the shutdown of the fixture, instance and all.
}

TEST_F(BrowserModuleTest, LoadFailsForAFileThatIsNoModule) {
  std::string error;
  EXPECT_EQ(ModuleLoad(temp_dir() + "/nothing.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(BrowserModuleTest, InterfacesAreServedByExactNameAndVersionAndCanBeWithheld) {
  EXPECT_NE(BrowserGetInterface("PPB_Var;1.2"), nullptr);
  EXPECT_NE(BrowserGetInterface("PPB_FileStorage(Dev);0.1"), nullptr);
  // Near misses of a served name: a lower version, a trailing space, no version, another case. A
  // lookup by prefix or without regard to case would fail here.
  for (const char* name : {"PPB_Var;1.1", "PPB_Var;1.2 ", "PPB_Var", "ppb_var;1.2", ""}) {
    EXPECT_EQ(BrowserGetInterface(name), nullptr) << name;
  }
  // Withholding goes by the full name with its version, and the audio buffer interface beside it
  // must still be served.
  BrowserSettings().withheld_interfaces.insert("PPB_MediaStreamAudioTrack;0.1");
  EXPECT_EQ(BrowserGetInterface("PPB_MediaStreamAudioTrack;0.1"), nullptr);
  EXPECT_NE(BrowserGetInterface("PPB_AudioBuffer;0.1"), nullptr);
}

TEST_F(BrowserModuleTest, PostedMessageIsADeepCopyDeliveredToThePageByTheLoop) {
  const PP_Instance instance = CreateStubInstance();
  const auto* var = GetTable<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  const auto* dictionaries = GetTable<PPB_VarDictionary_1_0>(PPB_VAR_DICTIONARY_INTERFACE_1_0);
  const auto* buffers = GetTable<PPB_VarArrayBuffer_1_0>(PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0);
  const auto* messaging = GetTable<PPB_Messaging_1_2>(PPB_MESSAGING_INTERFACE_1_2);
  int handled = 0;
  PageSetHandler(instance, [&](const PageMessage& message) {
    ++handled;
    EXPECT_EQ(message.track_frame, -1);  // no track yet
  });
  PP_Var dict = dictionaries->Create();
  PP_Var key = var->VarFromUtf8("buffer", 6);
  PP_Var buffer = buffers->Create(2);
  // Byte 0 is 7 at the time of the post and becomes 9 afterwards, so the page's {7, 0} can come
  // only from a copy made during PostMessage.
  static_cast<uint8_t*>(buffers->Map(buffer))[0] = 7;
  buffers->Unmap(buffer);
  dictionaries->Set(dict, key, buffer);
  messaging->PostMessage(instance, dict);
  EXPECT_EQ(handled, 0);  // never inside the module's call
  // Changes after the post do not reach the page's copy.
  static_cast<uint8_t*>(buffers->Map(buffer))[0] = 9;
  buffers->Unmap(buffer);
  // The module gives up its three references before the loop runs, so the message must live on
  // references of its own.
  var->Release(buffer);
  var->Release(key);
  var->Release(dict);
  ASSERT_TRUE(RunUntil([&] { return handled == 1; }));
  ASSERT_EQ(PageMessages(instance).size(), 1u);
  const PP_Var copy = PageMessages(instance)[0].var;
  EXPECT_EQ(VarDictionaryKeys(copy), std::vector<std::string>{"buffer"});
  EXPECT_EQ(VarArrayBufferBytes(VarDictionaryEntry(copy, "buffer")), (std::vector<uint8_t>{7, 0}));
  // A var leaked by the module's side would raise this count above 2.
  EXPECT_EQ(BrowserGetCounts().live_vars, 2);  // the page's dictionary and buffer
  // The local copy holds no reference, so it must not be used after this call.
  PageClearMessages(instance);
  EXPECT_EQ(BrowserGetCounts().live_vars, 0);
}

}  // namespace
}  // namespace browser
}  // namespace hotword
