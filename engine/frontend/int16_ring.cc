/*
 * Keeps the read and write positions below capacity and copies values across the wrap, with the
 * empty mark deciding between empty and full when the positions meet. A ring has its sizes set, is
 * allocated and then reset before use. The code relies on callers to keep k and n within the
 * documented limits.
 */
#include "engine/frontend/int16_ring.h"

#include <cstring>

namespace hotword {

int Int16RingAlloc(Int16Ring* ring, Arena* arena) {
  return ArenaAllocArrayOf<int16_t>(ring->headroom, ring->storage_len, 1, 16, &ring->data, arena);
}

void Int16RingReset(Int16Ring* ring) {
  ring->read = 0;
  ring->write = 0;
  ring->empty = 1;
  if (ring->data != nullptr) {
    std::memset(ring->data - ring->headroom, 0,
                (static_cast<size_t>(ring->storage_len) + ring->headroom) * sizeof(int16_t));
  }
}

uint32_t Int16RingFill(const Int16Ring* ring) {
  // Read as signed, the difference turns negative once write has wrapped: read 100 and write 40
  // give -60, and a capacity of 480 makes that 420.
  const int32_t d = static_cast<int32_t>(ring->write - ring->read);
  if (d > 0) return static_cast<uint32_t>(d);
  if (d == 0) return ring->empty ? 0 : ring->capacity;
  return static_cast<uint32_t>(d) + ring->capacity;
}

uint32_t Int16RingFree(const Int16Ring* ring) { return ring->capacity - Int16RingFill(ring); }

void Int16RingConsume(Int16Ring* ring, uint32_t k) {
  uint32_t read = ring->read + k;
  // One subtraction is enough, because read < capacity and k <= capacity.
  if (read >= ring->capacity) read -= ring->capacity;
  ring->read = read;
  // A consume of nothing leaves a full ring full.
  if (k != 0 && read == ring->write) ring->empty = 1;
}

void Int16RingRewind(Int16Ring* ring, uint32_t k) {
  // Adding capacity before subtracting k keeps the unsigned value from passing below 0.
  ring->read = k <= ring->read ? ring->read - k : ring->read + ring->capacity - k;
  if (k != 0) ring->empty = 0;
}

void Int16RingCopyOut(const Int16Ring* ring, uint32_t pos, uint32_t k, int16_t* dst) {
  if (k == 0) return;
  if (pos + k > ring->capacity) {
    const uint32_t first = ring->capacity - pos;
    std::memcpy(dst, ring->data + pos, first * sizeof(int16_t));
    std::memcpy(dst + first, ring->data, (k - first) * sizeof(int16_t));
  } else {
    std::memcpy(dst, ring->data + pos, k * sizeof(int16_t));
  }
}

void Int16RingWriteMirrored(Int16Ring* ring, const int16_t* src, uint32_t n) {
  if (n == 0) return;  // writing nothing must not mark an empty ring full
  const uint32_t w = ring->write;
  const uint32_t cap = ring->capacity;
  std::memcpy(ring->data + w, src, n * sizeof(int16_t));
  if (w + n < cap) {
    std::memcpy(ring->data + w + cap, src, n * sizeof(int16_t));
    ring->write = w + n;
  } else {
    // The copy above already ran past capacity into the mirror of the first positions. With
    // capacity 480, w = 400 and n = 160 it filled 400 to 559; what remains is 880 to 959 and 0 to
    // 79. Ending exactly at capacity also comes here, so write becomes 0.
    const uint32_t first = cap - w;
    std::memcpy(ring->data + w + cap, src, first * sizeof(int16_t));
    std::memcpy(ring->data, src + first, (n - first) * sizeof(int16_t));
    ring->write = w + n - cap;
  }
  ring->empty = 0;
}

}  // namespace hotword
