// The browser process: start and shutdown, the table lookup, modules and their instances, the
// page's side of messaging, and the storage table the module's file layer mounts.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/browser/browser_internal.h"
#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"

namespace hotword {
namespace browser {

// Keeps the single Process record and moves modules and their instances through their lives.
// BrowserStart resets the shared state; ModuleLoad or ModuleLoadLinked then hands a module the
// lookup BrowserGetInterface, and InstanceCreate gives it instances to serve. Messages cross in
// both directions as loop tasks: PostMessage fills an instance's queue and calls the page's
// handler, and PageSendVar calls the module's HandleMessage. The instance map is guarded by
// StateMutex, which is let go before module or page code is called. BrowserShutdown unloads the
// modules while the loop still works, and only then stops loads and readers and gives back the
// page's references.
struct LoadedModule {
  void* handle = nullptr;  // null for a module linked into the program
  PP_Module id = 0;
  PP_ShutdownModule_Func shutdown = nullptr;
  const PPP_Instance_1_1* instance_table = nullptr;
  const PPP_Messaging_1_0* messaging_table = nullptr;
};

namespace internal {
namespace {

// Seconds a module's unload waits for the loop to settle (its completions to run).
constexpr double kUnloadDrainSeconds = 10.0;

// Destroying a record does not release its vars. Whoever erases one first swaps messages out and
// passes them to ReleaseMessages.
struct PageInstance {
  LoadedModule* module = nullptr;
  std::vector<PageMessage> messages;  // each var holds the page's reference
  std::function<void(const PageMessage&)> handler;
};

struct Process {
  bool started = false;
  BrowserOptions options;
  Clock::time_point start_time = Clock::now();
  std::vector<LoadedModule*> modules;
  std::map<PP_Instance, PageInstance> instances;  // guarded by StateMutex (storage calls)
  // How many references the page holds for each resource id; shutdown gives back what remains.
  std::map<PP_Resource, int64_t> page_references;
  // Starts at 1, since InstanceCreate returns 0 for failure and LoadersAbort takes 0 as every
  // instance. BrowserStart does not reset it, so a restart does not hand out old ids again.
  PP_Instance next_instance = 1;
  PP_Module next_module = 1;
};

Process& TheProcess() {
  static auto* process = new Process();
  return *process;
}

class MessageLoopResource : public Resource {
 public:
  MessageLoopResource() : Resource(ResourceType::kMessageLoop) {}
};

void ReleaseMessages(std::vector<PageMessage>* messages) {
  std::vector<PageMessage> old;
  // Emptied before the first release, so the caller's vector never shows a var that is already
  // given back.
  old.swap(*messages);
  for (const PageMessage& message : old) VarRelease(message.var);
}

// --- PPB_Messaging ------------------------------------------------------------------------------

void PostMessage(PP_Instance instance, PP_Var message) {
  CheckMainThread();
  if (!InstanceAlive(instance)) return;
  // Copied now, so the module may change or release its var as soon as the call returns. The
  // shared pointer is needed because std::function wants copyable captures and VarHolder cannot be
  // copied.
  auto copy = std::make_shared<VarHolder>(VarDeepCopy(message));
  // Time and frame are those of the module's call, not of the later delivery.
  const double seconds = BrowserNow();
  const int64_t frame = LastLentFrame();
  // Delivered as a task of its own: the page never runs inside the module's call.
  LoopPost([instance, copy, seconds, frame] {
    std::function<void(const PageMessage&)> handler;
    PageMessage delivered;
    {
      std::lock_guard<std::recursive_mutex> lock(StateMutex());
      auto it = TheProcess().instances.find(instance);
      if (it == TheProcess().instances.end()) return;  // the copy goes with the task
      delivered = PageMessage{copy->var, seconds, frame};
      // The message in the queue outlives this task. The task's own reference in turn keeps the
      // var alive through the handler, even if the handler clears the queue.
      VarAddRef(copy->var);  // the queue's reference; the task's goes with it
      it->second.messages.push_back(delivered);
      // A copy, so the handler runs without the lock and may replace itself through PageSetHandler
      // while it runs.
      handler = it->second.handler;
    }
    if (handler) handler(delivered);
  });
}

// --- PPB_FileStorage(Dev) -----------------------------------------------------------------------

bool PersistentType(const char* data) {
  if (data == nullptr) return true;
  const std::string options(data);
  size_t start = 0;
  // Walks a comma-separated list. For "a=1,type=PERSISTENT" (19 characters) the first option ends
  // at 3, the second starts at 4 and ends at 19, and start becomes 20, which ends the loop.
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(start, end - start);
    // Only a type option with another value refuses; options of other kinds are passed over.
    if (option.rfind("type=", 0) == 0 && option != "type=PERSISTENT") return false;
    start = end + 1;
  }
  return true;
}

uint32_t StorageGetDirectory(PP_Instance instance, const char* fs_type, const char* data,
                             char* buffer, uint32_t size) {
  std::string dir;
  {
    std::lock_guard<std::recursive_mutex> lock(StateMutex());
    if (TheProcess().instances.count(instance) == 0) return 0;
    // Copied so that the file system calls below run without the lock.
    dir = TheProcess().options.storage_dir;
  }
  if (fs_type == nullptr || std::string(fs_type) != "html5fs" || !PersistentType(data)) return 0;
  if (dir.empty() || buffer == nullptr) return 0;
  std::error_code error;
  // The error is not looked at here: the directory may exist already, and the next test decides.
  std::filesystem::create_directories(dir, error);
  if (!std::filesystem::is_directory(dir, error)) return 0;
  // The terminating zero needs room too: a path of 10 characters takes a size of at least 11. The
  // returned length leaves the zero out, and 0 means failure.
  if (dir.size() + 1 > size) return 0;
  std::copy(dir.begin(), dir.end(), buffer);
  buffer[dir.size()] = '\0';
  return static_cast<uint32_t>(dir.size());
}

uint64_t StorageGetQuota(PP_Instance instance) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  if (TheProcess().instances.count(instance) == 0) return 0;
  return TheProcess().options.storage_quota;
}

const PPB_Messaging_1_2 kMessagingTable = {PostMessage};
const PPB_FileStorage_Dev_0_1 kFileStorageTable = {StorageGetDirectory, StorageGetQuota};

struct NamedTable {
  const char* name;
  const void* table;
};

const NamedTable kTables[] = {
    {PPB_VAR_INTERFACE_1_2, &kVarTable},
    {PPB_MESSAGING_INTERFACE_1_2, &kMessagingTable},
    {PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0, &kVarArrayBufferTable},
    {PPB_VAR_DICTIONARY_INTERFACE_1_0, &kVarDictionaryTable},
    {PPB_MESSAGELOOP_INTERFACE_1_0, &kMessageLoopTable},
    {PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1, &kTrackTable},
    {PPB_AUDIOBUFFER_INTERFACE_0_1, &kAudioBufferTable},
    {PPB_CORE_INTERFACE_1_0, &kCoreTable},
    {PPB_URLLOADER_INTERFACE_1_0, &kUrlLoaderTable},
    {PPB_URLREQUESTINFO_INTERFACE_1_0, &kUrlRequestInfoTable},
    {PPB_FILE_STORAGE_INTERFACE_0_1, &kFileStorageTable},
};

// The part both loaders share. On failure the record is freed here, but a library handle stays
// open for ModuleLoad to close.
LoadedModule* FinishLoad(std::unique_ptr<LoadedModule> module, PP_InitializeModule_Func initialize,
                         PP_GetInterface_Func get, std::string* error) {
  Process& process = TheProcess();
  if (!process.started) {
    *error = "the browser is not started";
    return nullptr;
  }
  module->id = process.next_module++;
  // The module is not listed yet, so an InstanceCreate for it would be refused during this call.
  const int32_t result = initialize(module->id, BrowserGetInterface);
  if (result != PP_OK) {
    *error = "PPP_InitializeModule failed with " + std::to_string(result);
    return nullptr;
  }
  module->instance_table = static_cast<const PPP_Instance_1_1*>(get(PPP_INSTANCE_INTERFACE_1_1));
  // May be null: PageSendVar then drops messages meant for the module. The instance table below is
  // required.
  module->messaging_table = static_cast<const PPP_Messaging_1_0*>(get(PPP_MESSAGING_INTERFACE_1_0));
  if (module->instance_table == nullptr) {
    // Initialization succeeded, so it is paired with a shutdown; a module whose initialization
    // failed gets none.
    if (module->shutdown != nullptr) module->shutdown();
    *error = "the module serves no " PPP_INSTANCE_INTERFACE_1_1;
    return nullptr;
  }
  process.modules.push_back(module.get());
  // Ownership passes to the raw pointer in process.modules, which ModuleUnload deletes.
  return module.release();
}

// Releases what the page side holds: the references it was given and the main loop.
void ReleasePageReferences() {
  std::map<PP_Resource, int64_t> references;
  references.swap(TheProcess().page_references);
  for (const auto& entry : references) {
    // One release for each reference held: a count of 3 gives three calls.
    for (int64_t i = 0; i < entry.second; ++i) ResourceRelease(entry.first);
  }
}

}  // namespace

bool InstanceAlive(PP_Instance instance) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  return TheProcess().instances.count(instance) != 0;
}

// A new entry starts at 0, so the first hold makes the count 1.
void PageHoldResource(PP_Resource id) { ++TheProcess().page_references[id]; }

}  // namespace internal

using internal::TheProcess;

bool BrowserStart(const BrowserOptions& options) {
  internal::Process& process = TheProcess();
  // A second start leaves the running browser as it is.
  if (process.started) return false;
  internal::UrlGlobalInit();
  // The calling thread becomes the main thread for all later checks.
  internal::SetMainThread();
  // Tasks go before the vars and resources are reset, because their captures may release some. The
  // fault counts are cleared after those resets, so nothing the cleanup counted carries over.
  internal::LoopClearTasks();
  internal::VarsReset();
  internal::ResourcesReset();
  internal::TracksReset();
  internal::ClearFaultCounts();
  internal::LoopResetQuit();
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    process.options = options;
    process.instances.clear();
    process.page_references.clear();
  }
  process.start_time = internal::Clock::now();
  process.started = true;
  internal::LoopSetAccepting(true);
  // Has to come after ResourcesReset, so that the new loop resource is registered in the fresh
  // table.
  internal::SetMainLoopResource(
      internal::ResourceAdd(std::make_shared<internal::MessageLoopResource>()));
  return true;
}

void BrowserShutdown() {
  internal::Process& process = TheProcess();
  if (!process.started) return;
  while (!process.modules.empty()) ModuleUnload(process.modules.back());
  // Comes after the modules are unloaded, since ModuleUnload still runs the loop for their
  // completions.
  internal::LoopSetAccepting(false);
  internal::LoadersAbort(0);
  internal::TracksStopReaders();
  // Lets cancelled work finish, for at most 10 seconds, so that what it posts is in the queue
  // before the queue is cleared.
  LoopWaitForLoads(10.0);
  internal::LoopClearTasks();
  {
    std::map<PP_Instance, internal::PageInstance> instances;
    {
      std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
      instances.swap(process.instances);
    }
    for (auto& entry : instances) internal::ReleaseMessages(&entry.second.messages);
  }
  internal::ReleasePageReferences();
  const PP_Resource main_loop = internal::MainLoopResource();
  // Cleared before the release, so GetForMainThread does not hand out an id that is going away.
  internal::SetMainLoopResource(0);
  internal::ResourceRelease(main_loop);
  internal::LoopClearTasks();  // what the releases posted
  process.started = false;
}

// The live options, not a copy: a change counts from the next use, as with refuse_post_work in
// PostWork. The next BrowserStart overwrites them.
BrowserOptions& BrowserSettings() { return TheProcess().options; }

const void* BrowserGetInterface(const char* interface_name) {
  if (interface_name == nullptr) return nullptr;
  const std::string name(interface_name);
  // A withheld interface looks to the module just like an unknown name: both give null.
  if (TheProcess().options.withheld_interfaces.count(name) != 0) return nullptr;
  for (const internal::NamedTable& table : internal::kTables) {
    if (name == table.name) return table.table;
  }
  return nullptr;
}

double BrowserNow() {
  return std::chrono::duration<double>(internal::Clock::now() - TheProcess().start_time).count();
}

BrowserCounts BrowserGetCounts() {
  BrowserCounts counts;
  counts.live_vars = internal::VarsLive();
  counts.live_resources = internal::ResourcesLive();
  counts.buffers_lent = internal::ResourcesOfTypeCount(internal::ResourceType::kAudioBuffer);
  counts.mapped_buffers = internal::VarsMapped();
  internal::FaultCounts(&counts);
  return counts;
}

void BrowserClearFaultCounts() { internal::ClearFaultCounts(); }

// --- Modules and instances ----------------------------------------------------------------------

LoadedModule* ModuleLoad(const std::string& path, std::string* error) {
  std::string ignored;
  // Lets the code below write *error without testing whether the caller wanted the text.
  if (error == nullptr) error = &ignored;
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the module's symbols out of later lookups by other libraries.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "dlopen failed";
    return nullptr;
  }
  auto initialize =
      reinterpret_cast<PP_InitializeModule_Func>(dlsym(handle, PPP_INITIALIZE_MODULE_NAME));
  auto get = reinterpret_cast<PP_GetInterface_Func>(dlsym(handle, PPP_GET_INTERFACE_NAME));
  auto shutdown = reinterpret_cast<PP_ShutdownModule_Func>(dlsym(handle, PPP_SHUTDOWN_MODULE_NAME));
  // A library must export all three, whereas ModuleLoadLinked accepts a null shutdown.
  if (initialize == nullptr || get == nullptr || shutdown == nullptr) {
    *error = path + " does not export " PPP_INITIALIZE_MODULE_NAME ", " PPP_GET_INTERFACE_NAME
                    " and " PPP_SHUTDOWN_MODULE_NAME;
    dlclose(handle);
    return nullptr;
  }
  auto module = std::make_unique<LoadedModule>();
  module->handle = handle;
  module->shutdown = shutdown;
  LoadedModule* loaded = internal::FinishLoad(std::move(module), initialize, get, error);
  // The handle is closed only after FinishLoad is done, since the entry points it calls lie in the
  // library.
  if (loaded == nullptr) dlclose(handle);
  return loaded;
}

LoadedModule* ModuleLoadLinked(PP_InitializeModule_Func initialize, PP_GetInterface_Func get,
                               PP_ShutdownModule_Func shutdown, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (initialize == nullptr || get == nullptr) {
    *error = "no entry points";
    return nullptr;
  }
  auto module = std::make_unique<LoadedModule>();
  module->shutdown = shutdown;
  return internal::FinishLoad(std::move(module), initialize, get, error);
}

void ModuleUnload(LoadedModule* module) {
  if (module == nullptr) return;
  internal::Process& process = TheProcess();
  // Looked up by address before it is used, so a pointer that is not in the list is ignored
  // without being read.
  auto it = std::find(process.modules.begin(), process.modules.end(), module);
  if (it == process.modules.end()) return;
  // Ids are collected first, because InstanceDestroy erases from the map that would be iterated.
  std::vector<PP_Instance> instances;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    for (const auto& entry : process.instances) {
      if (entry.second.module == module) instances.push_back(entry.first);
    }
  }
  for (PP_Instance instance : instances) InstanceDestroy(instance);
  // Nothing of the module may run after it is gone: its pending completions run now, aborted,
  // and the loop settles before and after its shutdown entry point.
  internal::TracksRefuseRequests(true);
  internal::LoadersAbort(0);
  LoopRunUntilIdle(internal::kUnloadDrainSeconds);
  if (module->shutdown != nullptr) module->shutdown();
  LoopRunUntilIdle(internal::kUnloadDrainSeconds);
  internal::TracksRefuseRequests(false);
  // Searched again, since tasks and module code have run since the first search and may have
  // changed the vector.
  process.modules.erase(std::find(process.modules.begin(), process.modules.end(), module));
  // Last use of the library: the shutdown pointer and the interface tables point into it.
  if (module->handle != nullptr) dlclose(module->handle);
  delete module;
}

PP_Instance InstanceCreate(LoadedModule* module,
                           const std::vector<std::pair<std::string, std::string>>& attributes) {
  internal::Process& process = TheProcess();
  if (module == nullptr ||
      std::find(process.modules.begin(), process.modules.end(), module) == process.modules.end()) {
    return 0;
  }
  const PP_Instance instance = process.next_instance++;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    // Registered before DidCreate, so that a PostMessage or storage call made inside it finds the
    // instance alive.
    process.instances[instance].module = module;
  }
  // These pointers borrow from attributes and are good only while the caller's vector lives, which
  // covers the DidCreate call.
  std::vector<const char*> names;
  std::vector<const char*> values;
  for (const auto& attribute : attributes) {
    names.push_back(attribute.first.c_str());
    values.push_back(attribute.second.c_str());
  }
  const PP_Bool accepted = module->instance_table->DidCreate(
      instance, static_cast<uint32_t>(attributes.size()), names.data(), values.data());
  // A refusal undoes the registration without calling DidDestroy. Messages still waiting as tasks
  // find no entry and are dropped.
  if (accepted != PP_TRUE) {
    std::vector<PageMessage> messages;
    {
      std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
      messages.swap(process.instances[instance].messages);
      process.instances.erase(instance);
    }
    internal::ReleaseMessages(&messages);
    internal::LoadersAbort(instance);
    return 0;
  }
  return instance;
}

void InstanceDestroy(PP_Instance instance) {
  internal::Process& process = TheProcess();
  LoadedModule* module = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    auto it = process.instances.find(instance);
    if (it == process.instances.end()) return;
    module = it->second.module;
  }
  // The entry stays in the map during this call, so the instance still counts as alive for the
  // module's last table calls. A message posted here is still dropped if its task runs after the
  // erase below.
  module->instance_table->DidDestroy(instance);
  std::vector<PageMessage> messages;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    // Looked up again, because the lock was released and DidDestroy may have led to changes in the
    // map.
    auto it = process.instances.find(instance);
    if (it != process.instances.end()) {
      messages.swap(it->second.messages);
      process.instances.erase(it);
    }
  }
  internal::ReleaseMessages(&messages);
  internal::LoadersAbort(instance);
}

// --- The page -----------------------------------------------------------------------------------

void PageSendVar(PP_Instance instance, PP_Var var) {
  // Takes over the caller's reference without adding one. It is released with the task, even when
  // the instance is gone or the module takes no messages.
  auto message = std::make_shared<internal::VarHolder>(var);
  LoopPost([instance, message] {
    const PPP_Messaging_1_0* messaging = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
      auto it = TheProcess().instances.find(instance);
      if (it == TheProcess().instances.end()) return;
      messaging = it->second.module->messaging_table;
    }
    // Lent for the call: the page's reference goes when the task does.
    if (messaging != nullptr) messaging->HandleMessage(instance, message->var);
  });
}

void PageSendString(PP_Instance instance, const std::string& text) {
  PageSendVar(instance, internal::VarNewString(text));
}

void PageSendArrayBuffer(PP_Instance instance, const std::vector<uint8_t>& bytes) {
  PageSendVar(instance, internal::VarNewArrayBuffer(bytes.data(), bytes.size()));
}

void PageSendResource(PP_Instance instance, PP_Resource resource) {
  PageSendVar(instance, internal::VarNewResource(resource));
}

// Gives the live queue, not a copy: it grows as tasks deliver, and PageClearMessages empties it.
// An unknown instance gets a shared empty vector.
const std::vector<PageMessage>& PageMessages(PP_Instance instance) {
  static const std::vector<PageMessage> kNone;
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  auto it = TheProcess().instances.find(instance);
  return it == TheProcess().instances.end() ? kNone : it->second.messages;
}

std::vector<std::string> PageStrings(PP_Instance instance) {
  std::vector<std::string> strings;
  for (const PageMessage& message : PageMessages(instance)) {
    // Vars that are not strings are skipped, so positions here need not match those in
    // PageMessages.
    std::optional<std::string> text = VarString(message.var);
    if (text) strings.push_back(*text);
  }
  return strings;
}

void PageClearMessages(PP_Instance instance) {
  std::vector<PageMessage> messages;
  {
    std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
    auto it = TheProcess().instances.find(instance);
    if (it == TheProcess().instances.end()) return;
    messages.swap(it->second.messages);
  }
  internal::ReleaseMessages(&messages);
}

// Messages already queued are not replayed to a new handler; it sees those delivered from now on.
// An unknown instance is ignored.
void PageSetHandler(PP_Instance instance, std::function<void(const PageMessage&)> handler) {
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  auto it = TheProcess().instances.find(instance);
  if (it != TheProcess().instances.end()) it->second.handler = std::move(handler);
}

void PageReleaseResource(PP_Resource resource) {
  auto& references = TheProcess().page_references;
  auto it = references.find(resource);
  // The count drops before the release, so shutdown does not give the same reference back again.
  // With 2 held, one call leaves 1 for shutdown.
  if (it != references.end() && --it->second == 0) references.erase(it);
  internal::ResourceRelease(resource);
}

}  // namespace browser
}  // namespace hotword
