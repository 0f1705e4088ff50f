// The stand-in browser: the process a plug-in module runs in. It serves the browser tables of
// platform/ppapi/ppb.h to a module loaded with dlopen (or linked into the program), runs one main
// thread with its message loop, keeps the vars and resources with their reference counts, feeds
// audio tracks from WAV files, raw PCM or generated samples, loads URLs over real HTTP(S) with
// libcurl, and keeps the persistent storage that the module's file layer mounts.
//
// This header is the page's side of it, used by the runner and by tests: start the browser, load a
// module, create instances, send messages, read what the module posted, drive the main loop and
// read the counts that tell leaks and double releases apart.
//
// There is one browser per process (the module's tables are plain functions). BrowserStart makes
// the calling thread the main thread; every function here except LoopPost and LoopQuit runs on it.
#ifndef PLATFORM_BROWSER_BROWSER_H_
#define PLATFORM_BROWSER_BROWSER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ppapi/pp_types.h"
#include "platform/ppapi/ppp.h"

namespace hotword {
namespace browser {

// A URL load as the browser's console reports it: one that got no response, or one answered with
// a status outside 2xx. What the module sees of the load does not change.
struct LoadFailure {
  PP_Instance instance = 0;
  std::string url;     // as the request gave it (before any redirect)
  std::string reason;  // "HTTP 404", "connection refused", "host not found", ...
};
// The console's line: "GET URL: REASON".
std::string LoadFailureText(const LoadFailure& failure);

struct BrowserOptions {
  // Directory of the persistent storage ("html5fs", type PERSISTENT); created when missing.
  std::string storage_dir;
  // Bytes the persistent storage may hold in all; 0 = no limit. A write past it fails.
  uint64_t storage_quota = 0;
  // Interface names that PPB_GetInterface answers with NULL (a browser without those tables).
  std::set<std::string> withheld_interfaces;
  // PPB_MessageLoop.PostWork refuses all work (answers PP_ERROR_FAILED).
  bool refuse_post_work = false;
  // Redirects a URL load follows before it fails.
  int max_redirects = 10;
  // Called on the main loop once for every URL load that fails (not when it is aborted) or is
  // answered outside 2xx, as soon as that is known; before the module's completion for it.
  std::function<void(const LoadFailure&)> on_load_failure;
};

bool BrowserStart(const BrowserOptions& options);
// Stops the loop's helpers (loads, track readers), releases what the page side still holds. The
// counts stay readable afterwards. Modules still loaded are unloaded first (ModuleUnload), so what
// a module kept shows in the counts as a leak.
void BrowserShutdown();
// The settings in force; tests may change them while the browser runs.
BrowserOptions& BrowserSettings();
// The PPB_GetInterface handed to modules: the table of that exact name and version, or NULL.
const void* BrowserGetInterface(const char* interface_name);
// Seconds since BrowserStart on the monotonic clock.
double BrowserNow();

// --- Main loop ---------------------------------------------------------------------------------
// Queues task on the main loop after delay_ms (0: in posting order). Any thread.
void LoopPost(std::function<void()> task, int64_t delay_ms = 0);
// Runs tasks until done() holds (checked before each wait) or timeout_seconds pass; false on
// timeout.
bool LoopRunUntil(const std::function<bool()>& done, double timeout_seconds);
// Runs tasks until nothing is queued and nothing is outstanding: no URL load or track delivery in
// progress, no work posted but not run. False when timeout_seconds pass first.
bool LoopRunUntilIdle(double timeout_seconds);
// Runs tasks until LoopQuit. Returns false when it stopped for another reason.
bool LoopRun();
void LoopQuit();  // any thread
// Waits, without running tasks, until nothing is outstanding: every URL load in flight has
// received its whole body (or failed), and no track's request waits for its reader. For tests
// that need the body in the browser before the module sees the open complete.
bool LoopWaitForLoads(double timeout_seconds);

// --- Counts ------------------------------------------------------------------------------------
struct BrowserCounts {
  int64_t live_vars = 0;       // reference-counted vars alive (page side included)
  int64_t live_resources = 0;  // resources alive (tracks, buffers out, loaders, requests, ...)
  int64_t bad_releases = 0;    // releases (or add-refs) of a var or resource with none left
  int64_t buffers_lent = 0;    // audio buffers lent to the module right now
  int64_t recycle_faults = 0;  // a recycle of a buffer that was not lent (twice, or never)
  int64_t mapped_buffers = 0;  // array buffers mapped and not unmapped
  // Calls of main-thread-only tables made from another thread (the call still runs).
  int64_t wrong_thread_calls = 0;
};
BrowserCounts BrowserGetCounts();
// Sets bad_releases, recycle_faults and wrong_thread_calls back to 0 (for tests that provoke and
// check them).
void BrowserClearFaultCounts();

// --- Modules and instances ---------------------------------------------------------------------
struct LoadedModule;
// dlopen of a shared library exporting PPP_InitializeModule, PPP_GetInterface and
// PPP_ShutdownModule; then PPP_InitializeModule. NULL with *error on failure.
LoadedModule* ModuleLoad(const std::string& path, std::string* error);
// The same for a module linked into this program.
LoadedModule* ModuleLoadLinked(PP_InitializeModule_Func initialize, PP_GetInterface_Func get,
                               PP_ShutdownModule_Func shutdown, std::string* error);
// PPP_ShutdownModule, then dlclose. Instances still alive are destroyed first; the module's
// pending completions then run with PP_ERROR_ABORTED and the loop runs until idle, before and
// after PPP_ShutdownModule, so that nothing of the module runs after dlclose. A module must have
// joined its own threads by the end of PPP_ShutdownModule.
void ModuleUnload(LoadedModule* module);

// A new instance (DidCreate with the attributes); 0 when the module refused it.
PP_Instance InstanceCreate(LoadedModule* module,
                           const std::vector<std::pair<std::string, std::string>>& attributes = {});
void InstanceDestroy(PP_Instance instance);  // DidDestroy; the page's messages are dropped

// --- The page ----------------------------------------------------------------------------------
// Messages to the module are delivered as tasks of the main loop (HandleMessage runs from
// LoopRun..., never inside these calls); the var is lent to HandleMessage for the call.
void PageSendString(PP_Instance instance, const std::string& text);
void PageSendArrayBuffer(PP_Instance instance, const std::vector<uint8_t>& bytes);
void PageSendResource(PP_Instance instance, PP_Resource resource);
// Takes over the page's reference to var.
void PageSendVar(PP_Instance instance, PP_Var var);

// What the module posted, in order: a copy of each var that the page owns until the instance is
// destroyed or PageClearMessages. seconds: BrowserNow() when it was posted. track_frame: the first
// frame (in the track's audio) of the buffer last lent to the module when the message was posted,
// -1 without a track.
struct PageMessage {
  PP_Var var;
  double seconds;
  int64_t track_frame;
};
const std::vector<PageMessage>& PageMessages(PP_Instance instance);
// The string messages only, in order.
std::vector<std::string> PageStrings(PP_Instance instance);
void PageClearMessages(PP_Instance instance);
// Called on the main loop for every message the module posts, after it was queued.
void PageSetHandler(PP_Instance instance, std::function<void(const PageMessage&)> handler);

// Reading vars on the page side (no reference changes).
std::optional<std::string> VarString(const PP_Var& var);
std::optional<std::vector<uint8_t>> VarArrayBufferBytes(const PP_Var& var);
std::vector<std::string> VarDictionaryKeys(const PP_Var& dict);
// The entry of a dictionary (no new reference), or undefined.
PP_Var VarDictionaryEntry(const PP_Var& dict, const std::string& key);
// A string var made by the page (one reference, the caller's).
PP_Var VarMakeString(const std::string& text);

// --- Audio tracks ------------------------------------------------------------------------------
struct TrackSpec {
  // One source: a WAV (or any file libsndfile reads: any rate and channel count, converted to
  // 16-bit), raw 16-bit little-endian PCM read from a file descriptor as it arrives (stdin), or
  // samples given here (interleaved). The first set wins in this order: wav_path, raw_fd,
  // samples. The descriptor stays the caller's (it is not closed).
  std::string wav_path;
  int raw_fd = -1;
  std::vector<int16_t> samples;
  uint32_t sample_rate = 16000;  // raw and given samples
  uint32_t channels = 1;         // raw and given samples
  // Buffers at real time (one every buffer duration) instead of as fast as the module takes them.
  bool realtime = false;
  // The source's channels mixed down to one (their average): the track is mono.
  bool mono = false;
  // Tests: what the buffers report as sample size and channel count (the data stays 16-bit).
  uint32_t reported_sample_size = 2;
  std::optional<uint32_t> reported_channels;
};
// A sound file (any format libsndfile reads: any rate and channel count) as interleaved 16-bit
// samples. Integer formats are converted as libsndfile converts them; floating-point ones (float,
// double) are scaled from [-1, 1] to the 16-bit range with rounding and clipping, as a 16-bit
// conversion of them would be, not normalised to their peak. False with *error. Any thread.
struct SoundFileAudio {
  uint32_t sample_rate = 0;  // Hz
  uint32_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
};
bool SoundFileRead(const std::string& path, SoundFileAudio* audio, std::string* error);
// frames of interleaved samples of channels channels mixed down to one: each frame's average,
// which truncates toward zero. Any thread.
void SamplesMixDown(const int16_t* interleaved, size_t frames, uint32_t channels, int16_t* mono);
// A MediaStreamAudioTrack resource (one reference, the page's). 0 with *error when the source
// cannot be opened.
PP_Resource TrackCreate(const TrackSpec& feed, std::string* error);

struct TrackInfo {
  bool configured = false;
  int32_t buffer_count = 0;  // the pool's size
  int32_t duration_ms = 0;   // per buffer
  int64_t buffers_delivered = 0;
  int64_t buffers_out = 0;      // lent right now
  int64_t max_buffers_out = 0;  // the most ever lent at once
  int64_t recycles = 0;
  int64_t recycle_faults = 0;
  bool ended = false;              // the source is exhausted and the last buffer was delivered
  int64_t last_buffer_frame = -1;  // first frame of the buffer lent last
  int64_t frames_delivered = 0;    // frames of every buffer lent so far
  uint32_t sample_rate = 0;
  uint32_t channels = 0;  // of the buffers (1 for a mixed-down track)
};
TrackInfo TrackGetInfo(PP_Resource track);
// Called on the main loop when the track ended.
void TrackSetEndedHandler(PP_Resource track, std::function<void()> handler);
// The page gives up its reference.
void PageReleaseResource(PP_Resource resource);

}  // namespace browser
}  // namespace hotword

#endif  // PLATFORM_BROWSER_BROWSER_H_
