// The capture ring: the most recent seconds of a listening session's audio as whole interleaved
// frames (one sample of every channel), so that a detection can hand them to the page and an
// enrolment utterance can be recorded from them. It copies opaque frames; the host fills it with
// 16-bit samples. An all-zero record is a valid empty ring of capacity 0.
#ifndef PLUGIN_AUDIO_RING_H_
#define PLUGIN_AUDIO_RING_H_

#include <cstdint>

namespace hotword {
namespace plugin {

struct AudioRing {
  uint32_t channels;          // samples per frame
  uint32_t bytes_per_sample;  // the host passes 2
  uint32_t sample_rate;       // frames per second
  uint32_t capacity_frames;   // frames the storage holds
  uint32_t start_frame;       // storage index of the oldest frame; < capacity_frames when it is > 0
  uint32_t frame_count;       // frames stored, 0 .. capacity_frames
  uint32_t size_bytes;        // capacity_frames * channels * bytes_per_sample
  uint8_t* data;              // the storage, owned; null when there is none
};

// The most storage one ring takes: 64 MiB, as much as the host lets a model download take (about
// 35 minutes of 16 kHz mono, 10 s of 8 channels at 393 kHz). The capture seconds come from the
// page; without a bound one "l" message could make every session reserve up to 4 GiB, and each
// enrolment recording copies the whole ring.
constexpr uint32_t kMaxRingBytes = 64u * 1024 * 1024;

// Sets up an empty ring of seconds * sample_rate frames (truncated). The ring must hold no storage.
// False when the storage cannot be allocated or its size does not fit 32 bits or exceeds
// kMaxRingBytes.
bool AudioRingInit(AudioRing* ring, uint32_t channels, uint32_t bytes_per_sample,
                   uint32_t sample_rate, double seconds);
// Appends count frames after the newest, overwriting the oldest once full. A write of more than
// capacity_frames frames keeps its newest capacity_frames frames.
void AudioRingWrite(AudioRing* ring, const uint8_t* frames, uint32_t count);
// Copies the newest min(*count, frame_count) frames into destination, oldest first; *count
// becomes the number delivered. The ring is not changed.
void AudioRingPeekLatest(const AudioRing* ring, uint8_t* destination, uint32_t* count);
// Frees the storage and sets every field to zero.
void AudioRingFree(AudioRing* ring);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_AUDIO_RING_H_
