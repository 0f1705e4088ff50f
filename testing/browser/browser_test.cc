/*
 * Runs each browser test inside one started browser with a temporary directory of its own, and
 * turns sets of test hooks into loadable modules. The directory is made in the constructor and
 * removed in the destructor, while the browser lives only from SetUp to TearDown. A stub module
 * occupies one slot of a global table from its load until its shutdown entry point runs. The entry
 * points find their hooks through the slot number compiled into them.
 */
#include "testing/browser/browser_test.h"

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ppapi/ppp.h"

namespace hotword {
namespace testing {
namespace {

// The stub modules loaded at once: each has a slot of hooks and entry points of its own (the
// entry points are plain functions, so a slot's are instances of a template over its index).
constexpr size_t kStubSlots = 8;
struct StubSlot {
  // Kept apart from the hooks because a module with no hooks at all is valid and still occupies
  // its slot.
  bool used = false;
  StubModule hooks;
};
StubSlot g_stub_slots[kStubSlots];

void StubDidDestroy(PP_Instance) {}
void StubDidChangeView(PP_Instance, PP_Resource) {}
void StubDidChangeFocus(PP_Instance, PP_Bool) {}
PP_Bool StubHandleDocumentLoad(PP_Instance, PP_Resource) { return PP_FALSE; }

template <size_t kSlot>
struct StubEntryPoints {
  static StubModule& Hooks() { return g_stub_slots[kSlot].hooks; }
  static PP_Bool DidCreate(PP_Instance instance, uint32_t, const char*[], const char*[]) {
    if (Hooks().did_create) Hooks().did_create(instance);
    return PP_TRUE;
  }
  static void HandleMessage(PP_Instance instance, PP_Var message) {
    if (Hooks().handle_message) Hooks().handle_message(instance, message);
  }
  static int32_t Initialize(PP_Module, PPB_GetInterface get) {
    if (Hooks().initialize) Hooks().initialize(get);
    return PP_OK;
  }
  // The slot is free again once the module's shutdown hook ran.
  static void Shutdown() {
    // The hooks move to a local first, so the shutdown hook outlives the reset of its slot. The
    // slot already counts as free while that hook runs.
    const StubModule hooks = std::move(Hooks());
    g_stub_slots[kSlot] = StubSlot();
    if (hooks.shutdown) hooks.shutdown();
  }
  static const void* GetInterface(const char* name) {
    // Static, so the returned pointers stay valid after the call; each slot has its own pair of
    // tables.
    static const PPP_Instance_1_1 kInstance = {DidCreate, StubDidDestroy, StubDidChangeView,
                                               StubDidChangeFocus, StubHandleDocumentLoad};
    static const PPP_Messaging_1_0 kMessaging = {HandleMessage};
    const std::string n(name);
    if (n == PPP_INSTANCE_INTERFACE_1_1) return &kInstance;
    if (n == PPP_MESSAGING_INTERFACE_1_0) return &kMessaging;
    return nullptr;
  }
};

struct StubEntries {
  PP_InitializeModule_Func initialize;
  PP_GetInterface_Func get;
  PP_ShutdownModule_Func shutdown;
};

// Element i holds the entry points of slot i. LoadStubModule relies on this when it uses one index
// for both tables.
template <size_t... kSlots>
constexpr std::array<StubEntries, sizeof...(kSlots)> MakeStubEntries(
    std::index_sequence<kSlots...>) {
  return {{{StubEntryPoints<kSlots>::Initialize, StubEntryPoints<kSlots>::GetInterface,
            StubEntryPoints<kSlots>::Shutdown}...}};
}
constexpr std::array<StubEntries, kStubSlots> kStubEntries =
    MakeStubEntries(std::make_index_sequence<kStubSlots>());

}  // namespace

std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> samples(count);
  // The modulo keeps values within int16_t: sample 29999 is 29999, sample 30000 is 0 and sample
  // 65000 is 5000.
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i % 30000);
  return samples;
}

browser::LoadedModule* BrowserTest::LoadStubModule(StubModule hooks) {
  size_t slot = 0;
  while (slot < kStubSlots && g_stub_slots[slot].used) ++slot;
  if (slot == kStubSlots) {
    ADD_FAILURE() << "more than " << kStubSlots << " stub modules loaded at once";
    return nullptr;
  }
  // The slot is filled before the load, so the hooks are in place as soon as an entry point is
  // called.
  g_stub_slots[slot].used = true;
  g_stub_slots[slot].hooks = std::move(hooks);
  const StubEntries& entries = kStubEntries[slot];
  std::string error;
  browser::LoadedModule* module =
      browser::ModuleLoadLinked(entries.initialize, entries.get, entries.shutdown, &error);
  if (module == nullptr) {
    g_stub_slots[slot] = StubSlot();
    ADD_FAILURE() << error;
  }
  return module;
}

PP_Instance BrowserTest::CreateStubInstance() {
  browser::LoadedModule* module = LoadStubModule(StubModule());
  return module != nullptr ? browser::InstanceCreate(module) : 0;
}

BrowserTest::BrowserTest() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hotword-browser-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer. If it fails,
  // temp_dir_ stays empty, which SetUp reports and the destructor skips.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) temp_dir_ = name.data();
  options_.storage_dir = temp_dir_ + "/storage";
}

BrowserTest::~BrowserTest() {
  if (!temp_dir_.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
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
  // GoogleTest calls TearDown even after a fatal failure in SetUp, when there may be no started
  // browser to shut down.
  if (!started_) return;
  browser::BrowserShutdown();
  started_ = false;
  // Read after the shutdown, so whatever the shutdown itself releases is not reported as leaked.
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
