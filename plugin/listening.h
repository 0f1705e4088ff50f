// The listening session: audio buffers from the track open the engine at the first buffer's rate,
// run through the detector and into the capture ring; a detection posts "hotword" (with the
// captured audio when asked) and stops the session; in the enrolment modes a detection also
// refines the voice print and, after a post-roll, is recorded.
#ifndef PLUGIN_LISTENING_H_
#define PLUGIN_LISTENING_H_

#include <cstdint>

#include "plugin/listen_mode.h"

namespace hotword {
namespace plugin {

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

// Frames of an accepted buffer of samples (all channels) and channels that go into a capture ring
// of ring_channels: its whole frames; during a post-roll that the buffer outlasts, the frames of
// the samples the post-roll still takes; never more frames of the ring's width than the buffer
// holds samples for. 0 for a buffer of no channels.
uint32_t CaptureFrameCount(uint32_t samples, uint32_t channels, uint32_t ring_channels,
                           bool postroll_active, uint32_t postroll_left);

// Seconds of the monotonic clock. The host reads time only through this pointer; tests of the
// host's static library may point it elsewhere (it is not exported from the module).
extern double (*g_monotonic_seconds)();

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_LISTENING_H_
