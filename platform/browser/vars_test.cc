// Vars and their reference counts, as a module uses them and as the page reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "testing/browser/browser_test.h"

namespace hotword {
namespace browser {
namespace {

// Drives the var tables the way a module does and checks the results through the page's readers
// and the browser's counts. SetUp fetches the three tables that the tests call through, and each
// test releases what it creates so that the number of live vars can be compared exactly. The last
// test runs without this fixture, because it leaks a var on purpose and starts and stops the
// browser itself.
class VarsTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    var = GetTable<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
    buffers = GetTable<PPB_VarArrayBuffer_1_0>(PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0);
    dictionaries = GetTable<PPB_VarDictionary_1_0>(PPB_VAR_DICTIONARY_INTERFACE_1_0);
  }
  // Passes the size explicitly, so zero bytes inside s reach the browser. The caller owns the
  // returned var.
  PP_Var Str(const std::string& s) {
    return var->VarFromUtf8(s.data(), static_cast<uint32_t>(s.size()));
  }
  const PPB_Var_1_2* var = nullptr;
  const PPB_VarArrayBuffer_1_0* buffers = nullptr;
  const PPB_VarDictionary_1_0* dictionaries = nullptr;
};

TEST_F(VarsTest, StringsKeepTheirBytesAndLengthAndRefuseBytesThatAreNotUtf8) {
  // The length is given because building the string from the literal alone would stop at the zero
  // byte.
  const std::string with_zero("a\0b", 3);
  PP_Var s = Str(with_zero);
  uint32_t len = 99;
  const char* bytes = var->VarToUtf8(s, &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, len), with_zero);
  var->Release(s);

  // C3 A9 decodes to 0xE9 and F0 9F 8E A4 to 0x1F3A4, both allowed. A single C3 lacks its
  // continuation byte, ED A0 80 decodes to 0xD800, and FF is no lead byte at all.
  struct Case {
    const char* bytes;
    bool utf8;
  } const kCases[] = {
      {"plain", true}, {"\xC3\xA9t\xC3\xA9", true},        {"\xF0\x9F\x8E\xA4", true},
      {"\xC3", false}, {"\xC0\xAF", false} /* overlong */, {"\xED\xA0\x80", false} /* surrogate */,
      {"\xFF", false},
  };
  for (const Case& c : kCases) {
    PP_Var v = Str(c.bytes);
    EXPECT_EQ(v.type == PP_VARTYPE_STRING, c.utf8) << c.bytes;
    var->Release(v);  // releasing undefined does nothing
  }
  // len still holds 3 from the first read, so the 0 below shows that a failed call writes it too.
  EXPECT_EQ(var->VarToUtf8(PP_MakeInt32(3), &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(VarsTest, ReleaseOfADeadVarIsCountedNotACrash) {
  PP_Var s = Str("x");
  // The count goes 1, 2, 1, 0 over these lines, so the var dies exactly at the second release and
  // nothing is counted as bad yet.
  var->AddRef(s);
  var->Release(s);
  var->Release(s);
  EXPECT_EQ(BrowserGetCounts().live_vars, 0);
  EXPECT_EQ(BrowserGetCounts().bad_releases, 0);
  var->Release(s);
  // Reading a dead var gives null but is not a bad release, which is why the count below is 1 and
  // not 2.
  uint32_t len = 0;
  EXPECT_EQ(var->VarToUtf8(s, &len), nullptr);
  EXPECT_EQ(BrowserGetCounts().bad_releases, 1);
  // Clears the fault this test caused on purpose, so that it does not stay in the counts.
  BrowserClearFaultCounts();
}

TEST_F(VarsTest, ArrayBufferIsZeroFilledAndMappedUntilUnmapped) {
  PP_Var buffer = buffers->Create(6);
  uint32_t length = 0;
  ASSERT_EQ(buffers->ByteLength(buffer, &length), PP_TRUE);
  EXPECT_EQ(length, 6u);
  auto* bytes = static_cast<uint8_t*>(buffers->Map(buffer));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(BrowserGetCounts().mapped_buffers, 1);
  // Written through the mapped pointer and read back below after Unmap: Map gives the var's own
  // storage, so nothing has to be copied back.
  memcpy(bytes, "abcdef", 6);
  buffers->Unmap(buffer);
  EXPECT_EQ(BrowserGetCounts().mapped_buffers, 0);
  EXPECT_EQ(VarArrayBufferBytes(buffer), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
  // A live var of the wrong type is refused just like a dead one.
  PP_Var s = Str("s");
  EXPECT_EQ(buffers->ByteLength(s, &length), PP_FALSE);
  EXPECT_EQ(buffers->Map(s), nullptr);
  var->Release(s);
  // A buffer released while mapped takes its mapping with it.
  buffers->Map(buffer);
  var->Release(buffer);
  EXPECT_EQ(BrowserGetCounts().mapped_buffers, 0);
}

TEST_F(VarsTest, DictionaryHoldsReferencesOfItsOwnToKeysValues) {
  PP_Var dict = dictionaries->Create();
  PP_Var key = Str("rate");
  // The count of this var goes to 2 with Set, 1 with the release, 2 with Get and 1 again after got
  // is released. Replacing it with the integer then drops it to 0.
  PP_Var value = Str("16000");
  EXPECT_EQ(dictionaries->Set(dict, key, value), PP_TRUE);
  var->Release(value);  // the dictionary keeps its own
  EXPECT_EQ(dictionaries->HasKey(dict, key), PP_TRUE);
  PP_Var got = dictionaries->Get(dict, key);
  EXPECT_EQ(VarString(got), "16000");
  var->Release(got);
  EXPECT_EQ(dictionaries->Set(dict, key, PP_MakeInt32(7)), PP_TRUE);  // replaces, drops the old
  EXPECT_EQ(VarDictionaryEntry(dict, "rate").value.as_int, 7);
  // The key must be a string var; an integer key is refused and leaves the dictionary unchanged.
  EXPECT_EQ(dictionaries->Set(dict, PP_MakeInt32(1), PP_MakeInt32(1)), PP_FALSE);
  EXPECT_EQ(dictionaries->Set(dict, key, dict), PP_FALSE);  // no cycles
  PP_Var missing = Str("missing");
  EXPECT_EQ(dictionaries->Get(dict, missing).type, PP_VARTYPE_UNDEFINED);
  var->Release(missing);
  dictionaries->Delete(dict, key);
  EXPECT_EQ(dictionaries->HasKey(dict, key), PP_FALSE);
  PP_Var again = Str("again");
  EXPECT_EQ(dictionaries->Set(dict, key, again), PP_TRUE);
  var->Release(again);
  // The entry outlives its key var, since the dictionary stored the bytes "rate" and not a
  // reference.
  var->Release(key);
  EXPECT_EQ(VarDictionaryKeys(dict), std::vector<std::string>{"rate"});
  EXPECT_EQ(BrowserGetCounts().live_vars, 2);  // the dictionary and its value (keys are bytes)
  // The last reference to the dictionary also releases the value inside it, which takes the count
  // from 2 to 0.
  var->Release(dict);
  EXPECT_EQ(BrowserGetCounts().live_vars, 0);
}

TEST_F(VarsTest, ResourceVarHoldsAReferenceAndVarToResourceAddsNone) {
  const PP_Instance instance = CreateStubInstance();
  const auto* loader = GetTable<PPB_URLLoader_1_0>(PPB_URLLOADER_INTERFACE_1_0);
  const auto* core = GetTable<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  const PP_Resource resource = loader->Create(instance);
  PP_Var holder = var->VarFromResource(resource);
  ASSERT_EQ(holder.type, PP_VARTYPE_RESOURCE);
  // Gives up the creator's reference, leaving only the one taken by VarFromResource.
  core->ReleaseResource(resource);
  EXPECT_EQ(var->VarToResource(holder), resource);
  EXPECT_EQ(loader->IsURLLoader(resource), PP_TRUE);  // the var keeps it alive
  // VarToResource was called above but its result is not released: it added no reference, so this
  // one release ends the resource.
  var->Release(holder);
  EXPECT_EQ(loader->IsURLLoader(resource), PP_FALSE);
}

// Without the fixture: what the fixture relies on to fail a test that leaks.
TEST(BrowserCountsTest, LeakShowsAfterShutdownAndARestartStartsFromZero) {
  BrowserOptions options;
  ASSERT_TRUE(BrowserStart(options));
  const auto* var = static_cast<const PPB_Var_1_2*>(BrowserGetInterface(PPB_VAR_INTERFACE_1_2));
  // Never released before the shutdown: this is the leak that the count of 1 below must show.
  PP_Var kept = var->VarFromUtf8("kept", 4);
  PP_Var page_owned = VarMakeString("page");
  PageSendVar(12345, page_owned);  // no such instance: the page's var goes with the task
  BrowserShutdown();
  BrowserCounts counts = BrowserGetCounts();
  EXPECT_EQ(counts.live_vars, 1);
  EXPECT_EQ(counts.live_resources, 0);  // the main loop went with the browser
  ASSERT_TRUE(BrowserStart(options));
  counts = BrowserGetCounts();
  EXPECT_EQ(counts.live_vars, 0);
  // The restart emptied the table but ids go on from where they were, so this release cannot hit a
  // var of the new run and is counted as bad.
  var->Release(kept);  // an id of the earlier run is dead now
  EXPECT_EQ(BrowserGetCounts().bad_releases, 1);
  BrowserShutdown();
}

}  // namespace
}  // namespace browser
}  // namespace hotword
