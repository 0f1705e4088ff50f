// The engine's only allocator. Every object of a model or a detector lives in the arena of its
// handle and the whole arena is released in one piece; nothing is freed one object at a time.
//
// Heap mode: each allocation is its own aligned heap block; the arena keeps the blocks in an
// array (32 slots, doubled when full) so that it can free them all. A heap arena grants at most
// kArenaHeapLimit bytes in all: a request past it fails before the heap is asked.
// Fixed mode: a bump allocator inside a caller-owned buffer (which may be absent, capacity 0:
// such an arena refuses every request).
#ifndef ENGINE_MODEL_ARENA_H_
#define ENGINE_MODEL_ARENA_H_

#include <cstdint>

#include "engine/engine.h"

namespace hotword {

enum ArenaMode : uint32_t {
  kArenaFixed = 0,
  kArenaHeap = 1,  // every value other than 1 behaves as fixed mode
};

constexpr uint32_t kArenaInitialBlocks = 32;
constexpr uint32_t kArenaHeapLimit = kHandleMemoryLimit;  // bytes, sum of the sizes granted

// Plain record, may be copied by value.
struct Arena {
  uint32_t mode;            // ArenaMode
  uint8_t* buffer;          // fixed: the caller's buffer (may be null); heap: null
  uint32_t capacity;        // fixed: bytes in buffer; heap: 0
  uint32_t used;            // fixed: bytes consumed incl. alignment gaps; heap: sum of sizes
                            // granted, at most kArenaHeapLimit
  void** blocks;            // heap: every block in allocation order; fixed: null
  uint32_t block_count;     // heap: entries of blocks in use
  uint32_t block_capacity;  // heap: slots of blocks
};

// Heap mode. Returns arena, or null when the block array cannot be allocated.
Arena* ArenaInitHeap(Arena* arena);

// Fixed mode over buffer[0 .. capacity). Cannot fail.
Arena* ArenaInitFixed(Arena* arena, void* buffer, uint32_t capacity);

// size bytes aligned to align (any align >= 1 in fixed mode: the address is aligned, not the
// offset). Zero-filled when zero is exactly 1. Null on failure, with the arena unchanged; in heap
// mode also when used + size would pass kArenaHeapLimit.
void* ArenaAlloc(Arena* arena, uint32_t align, uint32_t size, uint32_t zero);

// ArenaAlloc with align 16 and no zero fill.
void* ArenaAlloc16(Arena* arena, uint32_t size);

// A zero-filled array of count elements, padded up to a multiple of pad_multiple (a power of
// two), with headroom elements addressable at indices -headroom .. -1. Both the block and the
// array pointer are aligned to align. Returns 1 and stores the array (null for count 0) in *out;
// 0 on failure with *out unchanged.
int ArenaAllocArray(uint32_t headroom, uint32_t count, uint16_t pad_multiple, uint32_t align,
                    uint32_t elem_size, void** out, Arena* arena);

// Typed convenience over ArenaAllocArray.
template <typename T>
int ArenaAllocArrayOf(uint32_t headroom, uint32_t count, uint16_t pad_multiple, uint32_t align,
                      T** out, Arena* arena) {
  void* p = nullptr;
  if (!ArenaAllocArray(headroom, count, pad_multiple, align, sizeof(T), &p, arena)) return 0;
  *out = static_cast<T*>(p);
  return 1;
}

// Returns every byte. A heap arena is dead afterwards; a fixed one can be used again. The
// arena record may live inside its own first block: nothing of it is read after the first free.
void ArenaRelease(Arena* arena);

// A record of type T from the arena at alignment 16, or the destination when one is given.
template <typename T>
T* ArenaRecord(T* destination, Arena* arena, uint32_t zero = 0) {
  if (destination != nullptr) return destination;
  return static_cast<T*>(ArenaAlloc(arena, 16, sizeof(T), zero));
}

}  // namespace hotword

#endif  // ENGINE_MODEL_ARENA_H_
