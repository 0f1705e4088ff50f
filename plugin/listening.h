// The listening session: audio buffers from the track open the engine at the first buffer's rate,
// run through the detector and into the capture ring; a detection posts "hotword" (with the
// captured audio when asked) and stops the session; in the enrolment modes a detection also
// refines the voice print and, after a post-roll, is recorded.
#ifndef PLUGIN_LISTENING_H_
#define PLUGIN_LISTENING_H_

#include <cstdint>

namespace hotword {
namespace plugin {

using ListenMode = uint32_t;
constexpr ListenMode kEnrollFirst = 0;  // "b": first utterance; the voice print starts empty
constexpr ListenMode kEnrollNext = 1;   // "a": a further utterance, added to the voice print
constexpr ListenMode kDetect = 2;       // "r": detection, with the speaker check when a print is held

constexpr uint32_t kMaxSampleRate = 100000;  // Hz, for a session without a track

void StartListening(ListenMode mode);
void StopListening();
// True when a model and a detector are open.
bool EngineOpen(int32_t speaker_slots);
void EngineClose();
// Completions of PPB_MediaStreamAudioTrack.Configure and GetBuffer. The user data of a GetBuffer
// completion is the track the request went to, which takes the buffer back.
void OnTrackConfigured(void* user_data, int32_t result);
void OnAudioBuffer(void* user_data, int32_t result);

// Seconds of the monotonic clock. The host reads time only through this pointer; tests of the
// host's static library may point it elsewhere (it is not exported from the module).
extern double (*g_monotonic_seconds)();

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_LISTENING_H_
