// The engine's ring of 16-bit values: the sample ring (mirrored: every value is stored at p and
// at p + capacity, so any run of up to capacity values lies contiguous), the feature ring and the
// gain stage's delay line (both plain). Positions are unsigned and wrap at capacity.
//
// fill: write - read when positive; capacity when read = write and the ring is not empty, 0 when
// it is; write - read + capacity when negative. free = capacity - fill.
#ifndef ENGINE_FRONTEND_INT16_RING_H_
#define ENGINE_FRONTEND_INT16_RING_H_

#include <cstdint>

#include "engine/model/arena.h"

namespace hotword {

struct Int16Ring {
  uint32_t capacity;     // logical capacity in values
  uint32_t read;         // oldest unread value, 0 <= read < capacity
  uint32_t write;        // where the next value goes, 0 <= write < capacity
  uint32_t empty;        // 1 when no value is unread (read = write means empty or full)
  uint32_t storage_len;  // int16 elements of storage from data on (2 x capacity when mirrored)
  int16_t* data;         // element 0 of the storage; null when storage_len is 0
  uint8_t headroom;      // elements allocated before data[0]; zero after a reset, never used
};

// Storage of storage_len zero-filled elements plus headroom, 16-aligned. capacity, storage_len
// and headroom must be set. 1, or 0 when the arena refuses (storage_len 0: data null, 1).
int Int16RingAlloc(Int16Ring* ring, Arena* arena);

// read = write = 0, empty, storage and headroom zeroed.
void Int16RingReset(Int16Ring* ring);

// Values the ring holds, and room left.
uint32_t Int16RingFill(const Int16Ring* ring);
uint32_t Int16RingFree(const Int16Ring* ring);

// Drops the k oldest values (k <= fill). A consume that reaches write empties the ring.
void Int16RingConsume(Int16Ring* ring, uint32_t k);

// Moves read back by k values (k <= free), making them unread again.
void Int16RingRewind(Int16Ring* ring, uint32_t k);

// Copies k values (k <= capacity) from position pos (< capacity) of a plain ring to dst, in two
// pieces across the end.
void Int16RingCopyOut(const Int16Ring* ring, uint32_t pos, uint32_t k, int16_t* dst);

// Appends n values (n <= free) to a mirrored ring, storing each at p and at p + capacity.
void Int16RingWriteMirrored(Int16Ring* ring, const int16_t* src, uint32_t n);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_INT16_RING_H_
