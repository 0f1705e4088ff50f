// The main thread's message loop: a queue of tasks ordered by due time (posting order among
// equal times), guarded by a mutex and woken through a condition variable, so that any thread may
// post. Only the main thread runs tasks, one at a time.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/browser/browser_internal.h"

namespace hotword {
namespace browser {
namespace internal {
namespace {

// Keeps one process-wide Loop whose mutex guards the tasks, the count of outstanding work and the
// wakes counter. LoopPost pushes a task and bumps the counter; LoopRunUntil reads the counter,
// tests its condition, then lets RunOneOrWait run a due task or sleep until the counter moves.
// LoopRun and LoopRunUntilIdle are built on that pump, while LoopWaitForLoads only sleeps and runs
// nothing. PostWork and PendingCompletion reach the module through the same queue.
struct Task {
  Clock::time_point due;
  uint64_t seq;
  std::function<void()> run;
};

// priority_queue keeps its greatest element on top, so the comparison is reversed: the later task
// ranks lower. With equal due times, seq 4 comes out before seq 5.
struct Later {
  bool operator()(const Task& a, const Task& b) const {
    if (a.due != b.due) return a.due > b.due;
    return a.seq > b.seq;
  }
};

struct Loop {
  std::mutex mutex;
  std::condition_variable wake;
  std::priority_queue<Task, std::vector<Task>, Later> tasks;
  uint64_t next_seq = 0;
  uint64_t wakes = 0;       // bumped by every post and wake, so a waiter misses none
  int64_t outstanding = 0;  // work that will post by itself (LoopWorkBegin .. LoopWorkEnd)
  // Read by PostWork and LoopRun. LoopPost ignores it, so internal tasks still queue during
  // shutdown.
  bool accepting = false;
  std::atomic<bool> quit{false};
};

Loop& TheLoop() {
  static Loop* loop = new Loop();  // lives to the end of the process: threads may still post
  return *loop;
}

// Holds the id of no thread until SetMainThread runs, so OnMainThread is false everywhere before
// that.
std::atomic<std::thread::id> g_main_thread{};
std::atomic<int64_t> g_bad_releases{0};
std::atomic<int64_t> g_recycle_faults{0};
std::atomic<int64_t> g_wrong_thread_calls{0};
std::atomic<PP_Resource> g_main_loop{0};

// Runs one task that is due, or waits (for a post, a wake, the next due time or the deadline).
// False when the deadline passed with nothing to run.
bool RunOneOrWait(uint64_t seen_wakes, Clock::time_point deadline) {
  Loop& loop = TheLoop();
  std::function<void()> run;
  {
    std::unique_lock<std::mutex> lock(loop.mutex);
    const Clock::time_point now = Clock::now();
    if (!loop.tasks.empty() && loop.tasks.top().due <= now) {
      // top() is const, hence the cast. Moving out only run leaves due and seq intact, which pop()
      // still compares.
      run = std::move(const_cast<Task&>(loop.tasks.top()).run);
      loop.tasks.pop();
    } else {
      // Tested only when no task is due, so a zero timeout still runs what is ready.
      if (now >= deadline) return false;
      Clock::time_point until = deadline;
      if (!loop.tasks.empty()) until = std::min(until, loop.tasks.top().due);
      // A post made since the caller read seen_wakes has already changed the counter, so the wait
      // ends at once instead of sleeping through it.
      loop.wake.wait_until(lock, until, [&] { return loop.wakes != seen_wakes; });
      // True even when the wait timed out: the caller tests its condition once more, and the next
      // round reports the passed deadline.
      return true;
    }
  }
  // Runs unlocked, because a task may call LoopPost, which takes this non-recursive mutex.
  run();
  return true;
}

uint64_t Wakes() {
  Loop& loop = TheLoop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  return loop.wakes;
}

Clock::time_point DeadlineAfter(double seconds) {
  // The cap keeps the conversion to clock ticks in range: 1e9 seconds is 1e18 nanoseconds, within
  // 64 bits.
  if (!(seconds < 1e9)) seconds = 1e9;  // also NaN
  if (seconds < 0) seconds = 0;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Both parts are read under one lock. A worker must therefore post its task before it calls
// LoopWorkEnd, or the loop could look idle in between. A delayed task counts as queued long before
// it is due.
bool Idle() {
  Loop& loop = TheLoop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  return loop.tasks.empty() && loop.outstanding == 0;
}

// --- PPB_MessageLoop ----------------------------------------------------------------------------

PP_Resource GetForMainThread() { return g_main_loop.load(); }

int32_t PostWork(PP_Resource message_loop, PP_CompletionCallback callback, int64_t delay_ms) {
  // The test for 0 matters while the browser is stopped: g_main_loop is 0 then and would match.
  if (message_loop == 0 || message_loop != g_main_loop.load()) return PP_ERROR_BADRESOURCE;
  if (callback.func == nullptr) return PP_ERROR_BADARGUMENT;
  if (BrowserSettings().refuse_post_work || !LoopAccepting()) return PP_ERROR_FAILED;
  LoopPost([callback] { callback.func(callback.user_data, PP_OK); }, delay_ms);
  return PP_OK;
}

// --- PPB_Core -----------------------------------------------------------------------------------

void CoreAddRefResource(PP_Resource resource) {
  CheckMainThread();
  ResourceAddRef(resource);
}

void CoreReleaseResource(PP_Resource resource) {
  CheckMainThread();
  ResourceRelease(resource);
}

double CoreGetTimeTicks() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

PP_Bool CoreIsMainThread() { return OnMainThread() ? PP_TRUE : PP_FALSE; }

}  // namespace

const PPB_MessageLoop_1_0 kMessageLoopTable = {GetForMainThread, PostWork};
const PPB_Core_1_0 kCoreTable = {CoreAddRefResource, CoreReleaseResource, CoreGetTimeTicks,
                                 CoreIsMainThread};

std::recursive_mutex& StateMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}

bool OnMainThread() { return std::this_thread::get_id() == g_main_thread.load(); }

// Only counts; the call that made the check still goes ahead.
void CheckMainThread() {
  if (!OnMainThread()) ++g_wrong_thread_calls;
}

void CountBadRelease() { ++g_bad_releases; }
void CountRecycleFault() { ++g_recycle_faults; }

PP_Resource MainLoopResource() { return g_main_loop.load(); }

// Drops the tasks without running them, so completions already posted are never called.
void LoopClearTasks() {
  Loop& loop = TheLoop();
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    while (!loop.tasks.empty()) {
      dropped.push_back(std::move(const_cast<Task&>(loop.tasks.top()).run));
      loop.tasks.pop();
    }
  }
  // Destroyed outside the lock: a task's captures may release vars.
  dropped.clear();
}

void LoopSetAccepting(bool accepting) {
  Loop& loop = TheLoop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  loop.accepting = accepting;
}

bool LoopAccepting() {
  Loop& loop = TheLoop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  return loop.accepting;
}

namespace {

// Wakes a loop that waits (for a task, for idle or for LoopQuit).
void LoopWake() {
  Loop& loop = TheLoop();
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    ++loop.wakes;
  }
  loop.wake.notify_all();
}

}  // namespace

void LoopWorkBegin() {
  Loop& loop = TheLoop();
  std::lock_guard<std::mutex> lock(loop.mutex);
  ++loop.outstanding;
}

void LoopWorkEnd() {
  Loop& loop = TheLoop();
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    --loop.outstanding;
    ++loop.wakes;
  }
  loop.wake.notify_all();
}

// Set(true), Set(true), Set(false) changes the shared count by +1, 0, -1.
void LoopWork::Set(bool outstanding) {
  if (outstanding == counted_) return;
  counted_ = outstanding;
  if (outstanding) {
    LoopWorkBegin();
  } else {
    LoopWorkEnd();
  }
}

// Overwrites whatever was there, so the caller must have found pending() false first.
void PendingCompletion::Begin(PP_CompletionCallback callback) {
  callback_ = callback;
  pending_ = true;
  queued_ = false;
}

void PendingCompletion::Run(int32_t result) {
  // Copied first, since a new request begun inside the callback overwrites callback_.
  const PP_CompletionCallback callback = callback_;
  pending_ = false;
  queued_ = false;
  callback.func(callback.user_data, result);
}

void PendingCompletion::Post(std::shared_ptr<void> owner, std::function<int32_t()> finish) {
  // Set when posting, not when running, so an Abort in between finds waiting() false and queues no
  // second completion.
  queued_ = true;
  LoopPost([this, owner = std::move(owner), finish = std::move(finish)] {
    const PP_CompletionCallback callback = callback_;
    pending_ = false;
    queued_ = false;
    const int32_t result = finish();
    callback.func(callback.user_data, result);
    (void)owner;  // kept alive for the task: this record is part of it
  });
}

void PendingCompletion::Post(std::shared_ptr<void> owner, int32_t result) {
  Post(std::move(owner), [result] { return result; });
}

void PendingCompletion::Abort(std::shared_ptr<void> owner) {
  if (waiting()) Post(std::move(owner), PP_ERROR_ABORTED);
}

// Process state kept here and set by BrowserStart / read by BrowserGetCounts.
void SetMainThread() { g_main_thread.store(std::this_thread::get_id()); }
// A quit left from an earlier run would end the next LoopRun at once.
void LoopResetQuit() { TheLoop().quit = false; }
void SetMainLoopResource(PP_Resource id) { g_main_loop.store(id); }
void FaultCounts(BrowserCounts* counts) {
  counts->bad_releases = g_bad_releases.load();
  counts->recycle_faults = g_recycle_faults.load();
  counts->wrong_thread_calls = g_wrong_thread_calls.load();
}
void ClearFaultCounts() {
  g_bad_releases = 0;
  g_recycle_faults = 0;
  g_wrong_thread_calls = 0;
}

}  // namespace internal

using internal::Clock;

void LoopPost(std::function<void()> task, int64_t delay_ms) {
  internal::Loop& loop = internal::TheLoop();
  if (delay_ms < 0) delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    // Due time and seq are both taken under the lock, so posts with equal delays keep their order
    // on the steady clock.
    loop.tasks.push(internal::Task{Clock::now() + std::chrono::milliseconds(delay_ms),
                                   loop.next_seq++, std::move(task)});
    ++loop.wakes;
  }
  loop.wake.notify_all();
}

bool LoopRunUntil(const std::function<bool()>& done, double timeout_seconds) {
  const Clock::time_point deadline = internal::DeadlineAfter(timeout_seconds);
  for (;;) {
    // Must be read before done(): a change made after the test then still cuts the wait short.
    const uint64_t seen = internal::Wakes();
    if (done && done()) return true;
    if (!internal::RunOneOrWait(seen, deadline)) return false;
  }
}

bool LoopRunUntilIdle(double timeout_seconds) {
  return LoopRunUntil(internal::Idle, timeout_seconds);
}

bool LoopRun() {
  internal::Loop& loop = internal::TheLoop();
  for (;;) {
    if (!internal::LoopAccepting()) return false;
    // The hour is only a slice of waiting; when it passes, the outer loop starts another.
    if (LoopRunUntil([&loop] { return loop.quit.load() || !internal::LoopAccepting(); }, 3600.0)) {
      // The exchange uses up the request, so one LoopQuit ends one run, even if it came before the
      // run began.
      if (loop.quit.exchange(false)) return true;
    }
  }
}

void LoopQuit() {
  internal::TheLoop().quit = true;
  internal::LoopWake();
}

// Runs no tasks, so whatever the finishing work posts stays queued. False when work is still
// outstanding at the deadline.
bool LoopWaitForLoads(double timeout_seconds) {
  const Clock::time_point deadline = internal::DeadlineAfter(timeout_seconds);
  internal::Loop& loop = internal::TheLoop();
  std::unique_lock<std::mutex> lock(loop.mutex);
  return loop.wake.wait_until(lock, deadline, [&loop] { return loop.outstanding == 0; });
}

}  // namespace browser
}  // namespace hotword
