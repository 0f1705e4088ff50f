#include "plugin/audio_ring.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace hotword {
namespace plugin {
namespace {

// Index arithmetic runs in 64 bits: start_frame + frame_count can pass 2^32 for a ring of more
// than 2^31 frames, and the storage index it gives is always below capacity_frames.
uint32_t RingIndex(uint64_t position, uint32_t capacity_frames) {
  return static_cast<uint32_t>(position % capacity_frames);
}

size_t FrameBytes(const AudioRing* ring) {
  return static_cast<size_t>(ring->channels) * ring->bytes_per_sample;
}

}  // namespace

bool AudioRingInit(AudioRing* ring, uint32_t channels, uint32_t bytes_per_sample,
                   uint32_t sample_rate, double seconds) {
  *ring = AudioRing{};  // until the storage is granted the ring has capacity 0
  ring->channels = channels;
  ring->bytes_per_sample = bytes_per_sample;
  ring->sample_rate = sample_rate;
  // NaN, negative and absurd numbers of seconds are refused before any conversion to an integer.
  if (!(seconds >= 0.0)) return false;
  const double frames = std::trunc(seconds * static_cast<double>(sample_rate));
  if (!(frames < 4294967296.0)) return false;
  const uint32_t capacity_frames = static_cast<uint32_t>(frames);
  uint32_t frame_bytes = 0;
  uint32_t size_bytes = 0;
  if (__builtin_mul_overflow(bytes_per_sample, channels, &frame_bytes) ||
      __builtin_mul_overflow(frame_bytes, capacity_frames, &size_bytes)) {
    return false;
  }
  if (size_bytes > kMaxRingBytes) return false;
  if (size_bytes != 0) {
    ring->data = static_cast<uint8_t*>(std::malloc(size_bytes));
    if (ring->data == nullptr) return false;
  }
  ring->capacity_frames = capacity_frames;
  ring->size_bytes = size_bytes;
  return true;
}

void AudioRingWrite(AudioRing* ring, const uint8_t* frames, uint32_t count) {
  const uint32_t capacity = ring->capacity_frames;
  if (capacity == 0 || ring->data == nullptr || count == 0) return;
  const size_t frame_bytes = FrameBytes(ring);
  uint64_t position = static_cast<uint64_t>(ring->start_frame) + ring->frame_count;
  if (count > capacity) {
    // Only the newest capacity frames survive; they land where a frame-by-frame write would
    // have put them.
    const uint32_t dropped = count - capacity;
    frames += static_cast<size_t>(dropped) * frame_bytes;
    position += dropped;
    count = capacity;
    ring->start_frame = RingIndex(position, capacity);
    ring->frame_count = 0;
    position = ring->start_frame;
  }
  const uint32_t p = RingIndex(position, capacity);
  const uint32_t first = count < capacity - p ? count : capacity - p;
  std::memcpy(ring->data + static_cast<size_t>(p) * frame_bytes, frames, first * frame_bytes);
  if (count > first) {
    std::memcpy(ring->data, frames + first * frame_bytes, (count - first) * frame_bytes);
  }
  const uint64_t stored = static_cast<uint64_t>(ring->frame_count) + count;
  if (stored > capacity) {
    ring->start_frame = RingIndex(ring->start_frame + stored - capacity, capacity);
    ring->frame_count = capacity;
  } else {
    ring->frame_count = static_cast<uint32_t>(stored);
  }
}

void AudioRingPeekLatest(const AudioRing* ring, uint8_t* destination, uint32_t* count) {
  const uint32_t n = *count < ring->frame_count ? *count : ring->frame_count;
  *count = n;
  const uint32_t capacity = ring->capacity_frames;
  if (capacity == 0 || n == 0) return;
  const size_t frame_bytes = FrameBytes(ring);
  const uint32_t q =
      RingIndex(static_cast<uint64_t>(ring->start_frame) + ring->frame_count - n, capacity);
  const uint32_t first = n < capacity - q ? n : capacity - q;
  std::memcpy(destination, ring->data + static_cast<size_t>(q) * frame_bytes, first * frame_bytes);
  if (first < n)
    std::memcpy(destination + first * frame_bytes, ring->data, (n - first) * frame_bytes);
}

void AudioRingFree(AudioRing* ring) {
  std::free(ring->data);
  std::memset(ring, 0, sizeof(*ring));
}

}  // namespace plugin
}  // namespace hotword
