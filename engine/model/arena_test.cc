/*
 * Checks the arena through its public functions, comparing the record's used, block_count and
 * block_capacity with worked values after grants and refusals. The fixed-mode tests place buffers
 * at chosen addresses so that the expected gaps can be computed by hand; the heap-mode tests look
 * at the block array and the byte limit. Heap arenas end in ArenaRelease, which frees their
 * blocks. Fixed arenas sit on stack buffers and need no release, except where reuse is what is
 * tested.
 */
#include "engine/model/arena.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hotword {
namespace {

TEST(ArenaTest, AlignZeroFailsInBothModes) {
  Arena heap;
  ASSERT_NE(ArenaInitHeap(&heap), nullptr);
  // An address cannot be rounded to a multiple of 0, so align 0 is refused before anything is
  // counted or a block slot is taken.
  EXPECT_EQ(ArenaAlloc(&heap, 0, 8, 0), nullptr);
  EXPECT_EQ(heap.used, 0u);
  EXPECT_EQ(heap.block_count, 0u);
  ArenaRelease(&heap);

  alignas(16) uint8_t buffer[32];
  Arena fixed;
  ArenaInitFixed(&fixed, buffer, sizeof(buffer));
  EXPECT_EQ(ArenaAlloc(&fixed, 0, 8, 0), nullptr);
  EXPECT_EQ(fixed.used, 0u);
}

TEST(ArenaTest, EmptyFixedArenaRefusesEverything) {
  Arena arena;
  ArenaInitFixed(&arena, nullptr, 0);
  // Even a request for 0 bytes at alignment 1 fails: without a buffer there is no address to hand
  // out.
  EXPECT_EQ(ArenaAlloc(&arena, 1, 0, 0), nullptr);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 4, 1), nullptr);
  EXPECT_EQ(arena.used, 0u);
}

TEST(ArenaTest, FixedArenaAlignsToTheAddressNotTheOffset) {
  alignas(16) uint8_t storage[96];
  uint8_t* buffer = storage + 4;  // address is 4 more than a multiple of 16
  Arena arena;
  ArenaInitFixed(&arena, buffer, 64);
  // The address ends in 4 modulo 16, so the gap is 12 and used becomes 12 + 8 = 20. Aligning the
  // offset instead would return buffer + 0, which is misaligned.
  EXPECT_EQ(ArenaAlloc(&arena, 16, 8, 0), buffer + 12);
  EXPECT_EQ(arena.used, 20u);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 48, 0), nullptr);  // gap 8, avail 44 < 56
  EXPECT_EQ(arena.used, 20u);
  // The refused request consumed nothing, not even its gap. Address 4 + 20 = 24 is already a
  // multiple of 4, so the block starts at offset 20 and used becomes 28.
  EXPECT_EQ(ArenaAlloc(&arena, 4, 8, 0), buffer + 20);
  EXPECT_EQ(arena.used, 28u);
}

TEST(ArenaTest, FixedArenaHandlesAlignmentsThatAreNotPowersOfTwo) {
  alignas(16) uint8_t storage[64];
  uint8_t* buffer = storage;
  while (reinterpret_cast<uintptr_t>(buffer) % 3 != 1) ++buffer;
  Arena arena;
  ArenaInitFixed(&arena, buffer, 32);
  // An address of 1 modulo 3 needs a gap of 2. Masking with align - 1 works only for powers of
  // two, so this case needs a real remainder.
  EXPECT_EQ(ArenaAlloc(&arena, 3, 1, 0), buffer + 2);
}

TEST(ArenaTest, FullFixedArenaRefusesSizeZero) {
  alignas(16) uint8_t buffer[16];
  Arena arena;
  ArenaInitFixed(&arena, buffer, 16);
  ASSERT_NE(ArenaAlloc(&arena, 1, 16, 1), nullptr);
  // With used equal to capacity, size 0 is refused although it would fit arithmetically.
  EXPECT_EQ(ArenaAlloc(&arena, 1, 0, 0), nullptr);
  ArenaRelease(&arena);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 16, 0), buffer);  // reusable after release
}

TEST(ArenaTest, HeapBlockArrayDoubles) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  EXPECT_EQ(arena.block_capacity, 32u);
  // The array doubles when an allocation finds it full: the 33rd (i == 32) takes it from 32 to 64
  // slots and the 65th from 64 to 128.
  for (int i = 0; i < 65; ++i) {
    uint8_t* p = static_cast<uint8_t*>(ArenaAlloc(&arena, 16, 24, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(p[23], 0);
    if (i == 32) {
      EXPECT_EQ(arena.block_capacity, 64u);
    }
  }
  EXPECT_EQ(arena.block_capacity, 128u);
  EXPECT_EQ(arena.block_count, 65u);
  EXPECT_EQ(arena.used, 65u * 24u);
  ArenaRelease(&arena);
}

TEST(ArenaTest, ArrayCountZeroStoresNull) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  // A non-null start value shows that null is really stored. Count 0 succeeds without allocating,
  // even with headroom 3.
  void* out = &arena;
  EXPECT_EQ(ArenaAllocArray(3, 0, 4, 16, 8, &out, &arena), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(arena.block_count, 0u);
  ArenaRelease(&arena);
}

TEST(ArenaTest, ArrayHeadroomAndPadding) {
  // The first case pads 5 elements to 8, or 64 bytes, and rounds its 8 headroom bytes up to 16,
  // for a total of 80. The third keeps 3 elements, 6 bytes, behind 4 headroom bytes rounded up to
  // 16, for a total of 22.
  struct Case {
    uint32_t headroom, count;
    uint16_t pad;
    uint32_t align, elem;
    uint32_t total, head;
  } cases[] = {
      {1, 5, 4, 16, 8, 80, 16},
      {0, 3, 8, 8, 1, 8, 0},
      {2, 3, 1, 16, 2, 22, 16},
  };
  for (const Case& c : cases) {
    Arena arena;
    ASSERT_NE(ArenaInitHeap(&arena), nullptr);
    void* out = nullptr;
    ASSERT_EQ(ArenaAllocArray(c.headroom, c.count, c.pad, c.align, c.elem, &out, &arena), 1);
    uint8_t* block = static_cast<uint8_t*>(arena.blocks[0]);
    EXPECT_EQ(arena.used, c.total);
    EXPECT_EQ(out, block + c.head);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % c.align, 0u);
    for (uint32_t i = 0; i < c.total; ++i) EXPECT_EQ(block[i], 0) << i;
    ArenaRelease(&arena);
  }
}

TEST(ArenaTest, ArraySizeOverflowFails) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  void* out = &arena;
  // In 32 bits 0x40000000 * 8 wraps to 0, which would look like a tiny request. The next two calls
  // overflow in the headroom bytes and in rounding the count up to a multiple of 8.
  EXPECT_EQ(ArenaAllocArray(0, 0x40000000u, 1, 16, 8, &out, &arena), 0);
  EXPECT_EQ(ArenaAllocArray(0xFFFFFFFFu, 1, 1, 16, 2, &out, &arena), 0);
  EXPECT_EQ(ArenaAllocArray(0, 0xFFFFFFFFu, 8, 16, 1, &out, &arena), 0);
  EXPECT_EQ(out, &arena);
  EXPECT_EQ(arena.block_count, 0u);
  ArenaRelease(&arena);
}

TEST(ArenaTest, HeapArenaRefusesRequestsPastItsLimitBeforeAskingTheHeap) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 0xFFFFFFFFu, 0), nullptr);
  ASSERT_NE(ArenaAlloc(&arena, 16, 16, 0), nullptr);
  // One byte too many: 16 + (limit - 16 + 1) is limit + 1.
  EXPECT_EQ(ArenaAlloc(&arena, 16, kArenaHeapLimit - 16 + 1, 0), nullptr);
  EXPECT_EQ(arena.used, 16u);
  EXPECT_EQ(arena.block_count, 1u);
  // Exactly up to the limit is granted; after that only size 0.
  ASSERT_NE(ArenaAlloc(&arena, 16, kArenaHeapLimit - 16, 0), nullptr);
  EXPECT_EQ(arena.used, kArenaHeapLimit);
  EXPECT_EQ(ArenaAlloc(&arena, 16, 1, 0), nullptr);
  EXPECT_NE(ArenaAlloc(&arena, 16, 0, 0), nullptr);
  void* out = nullptr;
  EXPECT_EQ(ArenaAllocArray(0, 1, 1, 16, 1, &out, &arena), 0);
  // The size 0 grant adds nothing to used but still takes a slot, so the blocks are those of 16,
  // limit - 16 and 0 bytes.
  EXPECT_EQ(arena.block_count, 3u);
  ArenaRelease(&arena);
}

TEST(ArenaTest, ReleaseDoesNotReadTheRecordAfterTheFirstFree) {
  Arena stack;
  ASSERT_NE(ArenaInitHeap(&stack), nullptr);
  Arena* inside = static_cast<Arena*>(ArenaAlloc(&stack, 16, sizeof(Arena), 1));
  ASSERT_NE(inside, nullptr);
  // From here the copy is the live record: the next allocation updates its count and not that of
  // stack. Only the copy may be released, since both refer to the same blocks.
  std::memcpy(inside, &stack, sizeof(Arena));
  ASSERT_NE(ArenaAlloc(inside, 16, 100, 0), nullptr);
  ArenaRelease(inside);  // the sanitizers catch any read of *inside after blocks[0] is freed
}

}  // namespace
}  // namespace hotword
