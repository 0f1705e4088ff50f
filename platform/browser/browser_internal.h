// The stand-in browser's inner parts, shared by its files (not for the page side or modules).
//
// Threads: the main thread runs every task of the loop and every table call; URL loads and raw
// PCM readers run on threads of their own and only post tasks. The var and resource tables are
// guarded by one recursive mutex (StateMutex) so that a module calling from a wrong thread is
// counted, not a data race; module code never runs while it is held.
#ifndef PLATFORM_BROWSER_BROWSER_INTERNAL_H_
#define PLATFORM_BROWSER_BROWSER_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/pp_types.h"
#include "platform/ppapi/ppb.h"

namespace hotword {
namespace browser {
namespace internal {

using Clock = std::chrono::steady_clock;

// --- Process state (loop.cc) -------------------------------------------------------------------
std::recursive_mutex& StateMutex();
bool OnMainThread();
// Counts a call of a main-thread-only table from another thread.
void CheckMainThread();
void CountBadRelease();
void CountRecycleFault();
// The main message loop's resource, 0 while the browser is stopped.
PP_Resource MainLoopResource();
void LoopClearTasks();
void LoopSetAccepting(bool accepting);
bool LoopAccepting();
void LoopResetQuit();
void SetMainThread();
void SetMainLoopResource(PP_Resource id);
void FaultCounts(BrowserCounts* counts);
void ClearFaultCounts();
extern const PPB_MessageLoop_1_0 kMessageLoopTable;
extern const PPB_Core_1_0 kCoreTable;

// --- Outstanding work and pending completions (loop.cc) ----------------------------------------
// Work outstanding is work that will post to the loop by itself: a URL transfer running on its
// thread, a track's request that waits for what the track's reader will read. The loop is idle
// when no task is queued and none is outstanding. Begin and End pair up; any thread.
void LoopWorkBegin();
void LoopWorkEnd();  // wakes a loop waiting for idle

// One piece of outstanding work that a main-thread record starts and ends as its state changes:
// counted once, however often it is set; the record's end ends it.
class LoopWork {
 public:
  LoopWork() = default;
  ~LoopWork() { Set(false); }
  LoopWork(const LoopWork&) = delete;
  LoopWork& operator=(const LoopWork&) = delete;
  void Set(bool outstanding);

 private:
  bool counted_ = false;
};

// The completion of a table call that answered PP_OK_COMPLETIONPENDING, held from that call until
// it runs, exactly once, within a task of the loop. A resource has one for each kind of request
// it takes (a track's GetBuffer; a loader's Open and its ReadResponseBody). Main thread only.
class PendingCompletion {
 public:
  // Made and not yet run: a second request of its kind is PP_ERROR_INPROGRESS.
  bool pending() const { return pending_; }
  // Made and not yet answered: pending, its completion not queued.
  bool waiting() const { return pending_ && !queued_; }
  void Begin(PP_CompletionCallback callback);
  // Runs the completion now (the caller is a task of the loop). The request ends first, so that
  // the callback may make the next one.
  void Run(int32_t result);
  // Queues the completion as a task of its own, which keeps owner alive. finish runs first in
  // that task, after the request ended, and gives the result.
  void Post(std::shared_ptr<void> owner, std::function<int32_t()> finish);
  void Post(std::shared_ptr<void> owner, int32_t result);
  // Queues the completion with PP_ERROR_ABORTED when it is waiting; else nothing.
  void Abort(std::shared_ptr<void> owner);

 private:
  PP_CompletionCallback callback_ = {};
  bool pending_ = false;
  bool queued_ = false;
};

// --- Vars (vars.cc) ----------------------------------------------------------------------------
PP_Var VarNewString(const std::string& bytes);
PP_Var VarNewArrayBuffer(const uint8_t* data, size_t size);
PP_Var VarNewResource(PP_Resource resource);  // adds a reference to the resource
void VarAddRef(PP_Var var);
void VarRelease(PP_Var var);
// A copy with objects of its own (strings, buffers, dictionaries copied all the way down); one
// reference, the caller's.
PP_Var VarDeepCopy(PP_Var var);
// A var released when the last holder goes (tasks that carry a var capture one).
struct VarHolder {
  PP_Var var;
  explicit VarHolder(PP_Var v) : var(v) {}
  ~VarHolder() { VarRelease(var); }
  VarHolder(const VarHolder&) = delete;
  VarHolder& operator=(const VarHolder&) = delete;
};
void VarsReset();
int64_t VarsLive();
int64_t VarsMapped();
extern const PPB_Var_1_2 kVarTable;
extern const PPB_VarArrayBuffer_1_0 kVarArrayBufferTable;
extern const PPB_VarDictionary_1_0 kVarDictionaryTable;

// --- Resources (resources.cc) ------------------------------------------------------------------
enum class ResourceType { kMessageLoop, kTrack, kAudioBuffer, kUrlLoader, kUrlRequestInfo };

class Resource {
 public:
  explicit Resource(ResourceType type) : type_(type) {}
  virtual ~Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ResourceType type() const { return type_; }
  PP_Resource id() const { return id_; }
  // The last reference went (main thread, no lock held).
  virtual void OnLastRelease() {}

 private:
  friend PP_Resource ResourceAdd(std::shared_ptr<Resource> resource);
  ResourceType type_;
  PP_Resource id_ = 0;
};

// Registers the resource with one reference; its new id.
PP_Resource ResourceAdd(std::shared_ptr<Resource> resource);
std::shared_ptr<Resource> ResourceFind(PP_Resource id, ResourceType type);
template <typename T>
std::shared_ptr<T> ResourceGet(PP_Resource id, ResourceType type) {
  return std::static_pointer_cast<T>(ResourceFind(id, type));
}
bool ResourceExists(PP_Resource id);
// False (and a bad release counted) for a dead id.
bool ResourceAddRef(PP_Resource id);
void ResourceRelease(PP_Resource id);
// Drops the resource whatever its references (a recycled audio buffer).
void ResourceRemove(PP_Resource id);
std::vector<std::shared_ptr<Resource>> ResourcesOfType(ResourceType type);
void ResourcesReset();
int64_t ResourcesLive();
int64_t ResourcesOfTypeCount(ResourceType type);

// --- Tracks (track.cc) -------------------------------------------------------------------------
// While refusing, every GetBuffer pending or made completes with PP_ERROR_ABORTED (the module
// goes away).
void TracksRefuseRequests(bool refuse);
// Stops every source reader thread (shutdown).
void TracksStopReaders();
int64_t LastLentFrame();
void TracksReset();
extern const PPB_MediaStreamAudioTrack_0_1 kTrackTable;
extern const PPB_AudioBuffer_0_1 kAudioBufferTable;

// --- URL loads (url_loader.cc) -----------------------------------------------------------------
void UrlGlobalInit();
// Cancels the loads of instance (0: of every instance); pending completions run with
// PP_ERROR_ABORTED.
void LoadersAbort(PP_Instance instance);
extern const PPB_URLLoader_1_0 kUrlLoaderTable;
extern const PPB_URLRequestInfo_1_0 kUrlRequestInfoTable;

// --- Instances (module.cc) ---------------------------------------------------------------------
bool InstanceAlive(PP_Instance instance);
// The page holds one more reference to id (given back by PageReleaseResource or at shutdown).
void PageHoldResource(PP_Resource id);

}  // namespace internal
}  // namespace browser
}  // namespace hotword

#endif  // PLATFORM_BROWSER_BROWSER_INTERNAL_H_
