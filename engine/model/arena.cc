/*
 * Hands out memory that is given back all at once, never piece by piece. In heap mode each request
 * is its own block, recorded in a growing list that ArenaRelease walks; in fixed mode requests are
 * cut one after another from the caller's buffer. An init function must run first, as the mode it
 * sets steers both allocation and release.
 */
#include "engine/model/arena.h"

#include <cstdlib>
#include <cstring>

namespace hotword {

namespace {

// aligned_alloc wants a size that is a multiple of the alignment and an alignment that is a
// power of two of at least sizeof(void*); posix_memalign takes any size.
void* HeapBlockAlloc(uint32_t align, uint32_t size) {
  size_t a = align;
  if (a < sizeof(void*)) a = sizeof(void*);
  // For example, 24 becomes 32: p goes 8, 16, 32.
  if ((a & (a - 1)) != 0) {  // not a power of two: round up to the next one
    size_t p = sizeof(void*);
    while (p < a) p <<= 1;
    a = p;
  }
  void* block = nullptr;
  // A zero size asks for one byte, since posix_memalign may return null for zero and callers read
  // null as failure.
  if (posix_memalign(&block, a, size == 0 ? 1 : size) != 0) return nullptr;
  return block;
}

}  // namespace

Arena* ArenaInitHeap(Arena* arena) {
  arena->mode = kArenaHeap;
  arena->buffer = nullptr;
  arena->capacity = 0;
  arena->used = 0;
  arena->block_count = 0;
  arena->block_capacity = 0;
  arena->blocks = static_cast<void**>(std::malloc(kArenaInitialBlocks * sizeof(void*)));
  if (arena->blocks == nullptr) return nullptr;
  arena->block_capacity = kArenaInitialBlocks;
  return arena;
}

Arena* ArenaInitFixed(Arena* arena, void* buffer, uint32_t capacity) {
  arena->mode = kArenaFixed;
  arena->buffer = static_cast<uint8_t*>(buffer);
  arena->capacity = capacity;
  arena->used = 0;
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
  return arena;
}

void* ArenaAlloc(Arena* arena, uint32_t align, uint32_t size, uint32_t zero) {
  if (align == 0) return nullptr;
  if (arena->mode == kArenaHeap) {
    // Summed in 64 bits, because a 32-bit sum could wrap and slip under the limit.
    if (static_cast<uint64_t>(arena->used) + size > kArenaHeapLimit) return nullptr;
    // The list grows before the block is allocated, so a new block always has a slot and cannot
    // leak. If realloc fails, the old list stays valid for ArenaRelease.
    if (arena->block_count == arena->block_capacity) {
      uint64_t grown = static_cast<uint64_t>(arena->block_capacity) * 2;
      if (grown == 0 || grown > UINT32_MAX) return nullptr;
      void** blocks =
          static_cast<void**>(std::realloc(arena->blocks, static_cast<size_t>(grown) * sizeof(void*)));
      if (blocks == nullptr) return nullptr;
      arena->blocks = blocks;
      arena->block_capacity = static_cast<uint32_t>(grown);
    }
    void* block = HeapBlockAlloc(align, size);
    if (block == nullptr) return nullptr;
    if (zero == 1) std::memset(block, 0, size);
    arena->used += size;  // stays at or below kArenaHeapLimit
    arena->blocks[arena->block_count++] = block;
    return block;
  }
  // Fixed mode: align the address, not the offset inside the buffer.
  uintptr_t cur = reinterpret_cast<uintptr_t>(arena->buffer) + arena->used;
  // An address ending in 0x6 with align 16 gives rem 6 and gap 10.
  uint32_t rem = static_cast<uint32_t>(cur % align);
  uint32_t gap = rem == 0 ? 0 : align - rem;
  uint32_t avail = arena->capacity - arena->used;
  if (avail == 0) return nullptr;
  if (static_cast<uint64_t>(avail) < static_cast<uint64_t>(gap) + size) return nullptr;
  uint8_t* result = arena->buffer + arena->used + gap;
  arena->used += gap + size;
  if (zero == 1) std::memset(result, 0, size);
  return result;
}

void* ArenaAlloc16(Arena* arena, uint32_t size) { return ArenaAlloc(arena, 16, size, 0); }

// The headroom elements lie just before *out, and their bytes are rounded up to align. With
// headroom 3, count 10, pad_multiple 8, align 16 and elem_size 2, head is 16, padded is 16
// elements, total is 48 and *out is p + 16. On failure *out is left untouched.
int ArenaAllocArray(uint32_t headroom, uint32_t count, uint16_t pad_multiple, uint32_t align,
                    uint32_t elem_size, void** out, Arena* arena) {
  if (count == 0) {
    *out = nullptr;
    return 1;
  }
  if (align == 0 || pad_multiple == 0) return 0;
  uint64_t head_bytes = static_cast<uint64_t>(headroom) * elem_size;
  uint64_t head = (head_bytes + align - 1) / align * align;
  uint64_t padded = static_cast<uint64_t>(count) +
                    ((pad_multiple - count % pad_multiple) % pad_multiple);
  if (head_bytes > UINT32_MAX || (elem_size != 0 && padded > UINT32_MAX / elem_size)) return 0;
  uint64_t total = padded * elem_size + head;
  if (total > UINT32_MAX) return 0;
  uint8_t* p = static_cast<uint8_t*>(ArenaAlloc(arena, align, static_cast<uint32_t>(total), 0));
  if (p == nullptr) return 0;
  // Clears headroom and padding along with the elements.
  std::memset(p, 0, static_cast<size_t>(total));
  *out = p + head;
  return 1;
}

void ArenaRelease(Arena* arena) {
  // Written before the frees, since the loop below may free the arena record itself. In fixed mode
  // this reset is the whole release, and the buffer can be filled again.
  arena->used = 0;
  if (arena->mode != kArenaHeap) return;
  // The record may lie in blocks[0]: copy what we need before the first free.
  void** blocks = arena->blocks;
  uint32_t count = arena->block_count;
  for (uint32_t i = 0; i < count; ++i) std::free(blocks[i]);
  std::free(blocks);
}

}  // namespace hotword
