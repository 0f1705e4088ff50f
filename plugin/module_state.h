// The host's module state: every variable of the one instance the module accepts, with its initial
// value and who writes it. The host has no per-instance object. Every variable is read and written
// on the main thread only; the file workers read g_ppb_message_loop, which is written once before
// any worker exists.
#ifndef PLUGIN_MODULE_STATE_H_
#define PLUGIN_MODULE_STATE_H_

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "platform/ppapi/ppb.h"
#include "plugin/audio_ring.h"
#include "plugin/byte_blob.h"
#include "plugin/listen_mode.h"
#include "plugin/utterance_set.h"

namespace hotword {
namespace plugin {

// The texts the host posts or uses as paths, in this order.
enum PluginString {
  kStrModel,
  kStrHotword,
  kStrAudio,
  kStrTimeout,
  kStrStopped,
  kStrSpeakerModelPath,
  kStrUtterancePrefix,
  kStrUtteranceSuffix,
  kStrSmSaved,
  kStrMsConfigured,
  kStrModelLoaded,
};
extern const char* const kPluginStrings[11];

// Browser tables: written once by PPP_InitializeModule; null = not offered.
extern PPB_GetInterface g_get_browser_interface;                 // PPP_InitializeModule
extern const PPB_Var_1_2* g_ppb_var;                             // PPP_InitializeModule
extern const PPB_MediaStreamAudioTrack_0_1* g_ppb_audio_track;   // PPP_InitializeModule
extern const PPB_AudioBuffer_0_1* g_ppb_audio_buffer;            // PPP_InitializeModule
extern const PPB_Messaging_1_2* g_ppb_messaging;                 // PPP_InitializeModule
extern const PPB_VarArrayBuffer_1_0* g_ppb_var_array_buffer;     // PPP_InitializeModule
extern const PPB_MessageLoop_1_0* g_ppb_message_loop;            // PPP_InitializeModule
extern const PPB_VarDictionary_1_0* g_ppb_var_dictionary;        // PPP_InitializeModule
// The download's own tables (PPB_Core, PPB_URLLoader, PPB_URLRequestInfo) are declared and
// defined with the fetch (url_fetch.h); it uses g_ppb_var for its vars.

extern PP_Instance g_instance;      // 0 = none; DidCreate, DidDestroy
extern ByteBlob g_model_blob;       // downloaded model bytes, 16-aligned; the download, freed by
                                    // ModuleStateRelease
extern bool g_model_requested;      // an "m" was accepted; HandleMessage, never cleared
extern ModelHandle* g_model;        // EngineOpen, EngineClose
extern DetectorHandle* g_detector;  // EngineOpen, EngineClose; the engine is open when not null
extern AudioRing g_ring;            // the capture ring; the listening session
extern ListenMode g_mode;           // initial kDetect; StartListening
extern bool g_stopped;              // StopListening, StartListening
extern double g_start_time;         // seconds of the monotonic clock at the last StartListening
extern uint32_t g_timeout_seconds;  // 0 = none; "d"
extern uint32_t g_capture_seconds;  // 0 = none; "l"
extern uint32_t g_sample_rate;      // Hz for ModelOpen; "h", the first buffer of a session
extern PP_Resource g_track;         // 0 = none; the track message
extern PP_Resource g_buffer;        // the audio buffer in hand; written by GetBuffer
extern bool g_postroll_active;      // an enrolment post-roll runs; the listening session
extern uint32_t g_postroll_left;    // samples of post-roll still to take
extern uint32_t g_utterance_index;  // slot of the recording being made; the listening session
extern ByteBlob g_speaker_data;     // the voice print in memory; enrolment, load, clear
extern bool g_speaker_data_present; // g_speaker_data holds a voice print
extern UtteranceSet g_utterances;   // the enrolment recordings; StoreUtterance, clear, "f"

// The file worker: one thread that runs the file jobs (the load after the download, the saves the
// page asked for with "f") one after another, oldest first, and ends when none is left. DidDestroy
// waits until it has ended, and PPP_ShutdownModule joins every worker thread, since the module's
// code may be unloaded next. The only state a worker touches besides g_ppb_message_loop.
struct FileJob;
struct FileWorkers {
  std::mutex mutex;
  std::condition_variable changed;  // signalled when the worker ended
  std::deque<FileJob*> jobs;        // queued and not yet begun, oldest first; guarded by mutex
  bool running = false;             // the worker runs (or is being started); guarded by mutex
  std::vector<pthread_t> threads;   // started and not yet joined; main thread only
};
extern FileWorkers g_file_workers;

// Steps 1 and 2 of PPP_InitializeModule: keeps get_browser_interface and asks it for the seven
// host tables, in order.
void ModuleStateFetchInterfaces(PPB_GetInterface get_browser_interface);

// Releases everything the variables hold: the engine and its capture ring, the voice print and
// the recordings, the model bytes; safe to repeat. Used by DidDestroy and PPP_ShutdownModule.
void ModuleStateRelease();

// Every variable above back to its initial value, for a harness that plays many lifetimes of the
// module's code in one process (the fuzz target of the page's session). Only after
// PPP_ShutdownModule, which has released what the variables held and joined every worker; the
// file workers' record is left as it is (empty and idle once every worker is joined).
void ModuleStateReset();

// A string var of the NUL-terminated text; the undefined var without PPB_Var.
PP_Var MakeStringVar(const char* text);
// Posts text to the page of g_instance as a string var.
void PostStringMessage(const char* text);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_MODULE_STATE_H_
