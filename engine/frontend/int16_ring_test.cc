/*
 * Exercises the ring functions on small rings whose positions and contents can be followed by
 * hand. MakeRing allocates and resets a ring from the test's arena, and the tests then move it
 * with the ring calls or set its fields directly to reach a state such as full. Both layouts
 * appear: mirrored rings with storage of twice the capacity, and plain ones with storage equal to
 * it.
 */
#include "engine/frontend/int16_ring.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/model/arena.h"

namespace hotword {
namespace {

class Int16RingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  // Returned by value: the copy points to the same storage, which belongs to the arena and lasts
  // until TearDown.
  Int16Ring MakeRing(uint32_t capacity, uint32_t storage_len, uint8_t headroom) {
    Int16Ring ring = {};
    ring.capacity = capacity;
    ring.storage_len = storage_len;
    ring.headroom = headroom;
    EXPECT_EQ(Int16RingAlloc(&ring, &arena_), 1);
    Int16RingReset(&ring);
    return ring;
  }

  Arena arena_;
};

TEST_F(Int16RingTest, EqualPositionsMeanEmptyOrFullByTheEmptyMark) {
  Int16Ring ring = MakeRing(480, 480, 0);
  EXPECT_EQ(Int16RingFill(&ring), 0u);
  EXPECT_EQ(Int16RingFree(&ring), 480u);
  // Only the mark changes while both positions stay 0, which turns the same ring from empty to
  // full.
  ring.empty = 0;
  EXPECT_EQ(Int16RingFill(&ring), 480u);
  EXPECT_EQ(Int16RingFree(&ring), 0u);
  ring.read = 100;
  ring.write = 40;  // wrapped: 480 - 60 values
  EXPECT_EQ(Int16RingFill(&ring), 420u);
  EXPECT_EQ(Int16RingFree(&ring), 60u);
}

TEST_F(Int16RingTest, MirroredWriteAcrossTheEndKeepsEveryFrameContiguous) {
  Int16Ring ring = MakeRing(480, 960, 1);
  int16_t first[400];
  for (int i = 0; i < 400; ++i) first[i] = static_cast<int16_t>(i + 1);
  Int16RingWriteMirrored(&ring, first, 400);
  // Frees room for the next write: 240 values remain, so 160 more fit although they cross the end.
  Int16RingConsume(&ring, 160);  // read = 160, write = 400, fill 240
  int16_t src[160];
  for (int i = 0; i < 160; ++i) src[i] = static_cast<int16_t>(1000 + i);
  Int16RingWriteMirrored(&ring, src, 160);
  EXPECT_EQ(ring.write, 80u);
  EXPECT_EQ(ring.empty, 0u);
  for (int i = 0; i < 160; ++i) EXPECT_EQ(ring.data[400 + i], src[i]);  // 400 .. 559
  for (int i = 0; i < 80; ++i) EXPECT_EQ(ring.data[880 + i], src[i]);   // first 80 mirrored
  for (int i = 0; i < 80; ++i) EXPECT_EQ(ring.data[i], src[80 + i]);    // last 80 wrapped
  // The mirror must hold for the whole ring, including positions 80 to 399, which the second write
  // did not touch.
  for (uint32_t p = 0; p < 480; ++p) EXPECT_EQ(ring.data[p], ring.data[p + 480]) << p;
  // A frame of 400 from position 400 lies in data[400 .. 799]: 160 new values, then the mirror
  // of positions 80 .. 319.
  EXPECT_EQ(ring.data[400 + 159], src[159]);
  EXPECT_EQ(ring.data[400 + 160], ring.data[80]);
  EXPECT_EQ(ring.data[-1], 0);  // the headroom is never written
}

TEST_F(Int16RingTest, ConsumeToTheWritePositionEmptiesAndRewindRefills) {
  Int16Ring ring = MakeRing(480, 960, 1);
  int16_t src[160] = {};
  Int16RingWriteMirrored(&ring, src, 160);
  Int16RingConsume(&ring, 100);
  EXPECT_EQ(ring.empty, 0u);
  Int16RingConsume(&ring, 60);
  EXPECT_EQ(ring.empty, 1u);
  EXPECT_EQ(Int16RingFill(&ring), 0u);
  // Rewinding by nothing must keep the empty mark, or the ring would count as full.
  Int16RingRewind(&ring, 0);
  EXPECT_EQ(ring.empty, 1u);
  Int16RingRewind(&ring, 200);  // back past position 0
  EXPECT_EQ(ring.empty, 0u);
  // read was 160, so going back 200 gives 160 + 480 - 200 = 440.
  EXPECT_EQ(ring.read, 440u);
  EXPECT_EQ(Int16RingFill(&ring), 200u);
}

TEST_F(Int16RingTest, EmptyOperationsLeaveTheFillAlone) {
  // Writing or consuming nothing must not turn an empty ring full or a full ring empty.
  Int16Ring ring = MakeRing(4, 8, 0);
  // A null source is fine here, because a count of 0 returns before any copy.
  Int16RingWriteMirrored(&ring, nullptr, 0);
  EXPECT_EQ(Int16RingFill(&ring), 0u);
  const int16_t src[4] = {1, 2, 3, 4};
  // Fills the ring, so write wraps to 0 and equals read. The consume of 0 below then also lands on
  // write and must not set the empty mark.
  Int16RingWriteMirrored(&ring, src, 4);
  EXPECT_EQ(Int16RingFill(&ring), 4u);
  Int16RingConsume(&ring, 0);
  EXPECT_EQ(Int16RingFill(&ring), 4u);
}

TEST_F(Int16RingTest, CopyOutWrapsAtTheCapacity) {
  Int16Ring ring = MakeRing(480, 480, 0);
  for (int i = 0; i < 480; ++i) ring.data[i] = static_cast<int16_t>(i);
  int16_t out[10];
  // 475 + 10 passes 480, so 5 values come from the end and 5 from the start. The copy uses only
  // the given position and leaves read, write and the mark out of account.
  Int16RingCopyOut(&ring, 475, 10, out);
  const int16_t expected[10] = {475, 476, 477, 478, 479, 0, 1, 2, 3, 4};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], expected[i]);
}

TEST_F(Int16RingTest, ZeroCapacityHasNoStorage) {
  Int16Ring ring = MakeRing(0, 0, 0);
  EXPECT_EQ(ring.data, nullptr);
  EXPECT_EQ(ring.empty, 1u);
  EXPECT_EQ(Int16RingFill(&ring), 0u);
}

TEST_F(Int16RingTest, ResetZeroesStorageAndHeadroom) {
  Int16Ring ring = MakeRing(4, 8, 1);
  const int16_t src[3] = {7, 8, 9};
  Int16RingWriteMirrored(&ring, src, 3);
  // Written by hand, since the ring's own writes start at data[0]; the reset has to clear this
  // element too.
  ring.data[-1] = 5;
  Int16RingReset(&ring);
  EXPECT_EQ(ring.read, 0u);
  EXPECT_EQ(ring.write, 0u);
  EXPECT_EQ(ring.empty, 1u);
  for (int i = -1; i < 8; ++i) EXPECT_EQ(ring.data[i], 0) << i;
}

TEST_F(Int16RingTest, AllocFailsWhenTheArenaRefuses) {
  Arena fixed;
  ArenaInitFixed(&fixed, nullptr, 0);
  Int16Ring ring = {};
  // The length must not be 0, because a request for no storage succeeds with null data.
  ring.capacity = ring.storage_len = 16;
  EXPECT_EQ(Int16RingAlloc(&ring, &fixed), 0);
}

}  // namespace
}  // namespace hotword
