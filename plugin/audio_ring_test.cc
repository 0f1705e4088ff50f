#include "plugin/audio_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace hotword {
namespace plugin {
namespace {

// A ring of 16-bit samples, freed at the end of the test.
struct Ring {
  Ring(uint32_t channels, uint32_t sample_rate, double seconds)
      : ok(AudioRingInit(&ring, channels, 2, sample_rate, seconds)) {}
  ~Ring() { AudioRingFree(&ring); }

  void Write(const std::vector<int16_t>& samples) {
    AudioRingWrite(&ring, reinterpret_cast<const uint8_t*>(samples.data()),
                   static_cast<uint32_t>(samples.size()) / ring.channels);
  }
  // The newest frames, at most `frames` of them.
  std::vector<int16_t> Peek(uint32_t frames) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * ring.channels + 1, -1);
    AudioRingPeekLatest(&ring, reinterpret_cast<uint8_t*>(out.data()), &frames);
    EXPECT_EQ(out.back(), -1) << "wrote past the frames delivered";
    out.resize(static_cast<size_t>(frames) * ring.channels);
    return out;
  }
  int16_t Stored(uint32_t index) const {
    int16_t v = 0;
    std::memcpy(&v, ring.data + 2 * index, 2);
    return v;
  }

  AudioRing ring = {};
  bool ok;
};

using Samples = std::vector<int16_t>;

TEST(AudioRingTest, CapacityFiveKeepsTheNewestFramesOldestFirst) {
  Ring r(1, 5, 1.0);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.ring.capacity_frames, 5u);
  r.Write({1, 2, 3});
  EXPECT_EQ(r.Peek(10), (Samples{1, 2, 3}));  // more asked than stored: the stored ones
  r.Write({4, 5, 6});
  EXPECT_EQ(r.Stored(3), 4);
  EXPECT_EQ(r.Stored(4), 5);
  EXPECT_EQ(r.Stored(0), 6);
  EXPECT_EQ(r.ring.frame_count, 5u);
  EXPECT_EQ(r.ring.start_frame, 1u);
  EXPECT_EQ(r.Peek(5), (Samples{2, 3, 4, 5, 6}));
  EXPECT_EQ(r.Peek(2), (Samples{5, 6}));
  EXPECT_EQ(r.Peek(0), Samples{});  // copies nothing (the sentinel is checked)
}

TEST(AudioRingTest, WriteEndingAtTheStorageEndLeavesTheNextWriteAtIndexZero) {
  Ring r(1, 5, 1.0);
  r.Write({1, 2});
  r.Write({3, 4, 5});
  EXPECT_EQ(r.ring.start_frame, 0u);
  EXPECT_EQ(r.ring.frame_count, 5u);
  r.Write({6});
  EXPECT_EQ(r.Stored(0), 6);
  EXPECT_EQ(r.ring.start_frame, 1u);
  EXPECT_EQ(r.Peek(5), (Samples{2, 3, 4, 5, 6}));
}

TEST(AudioRingTest, WriteOfExactlyTheCapacityHoldsJustThoseFromWhereItBegan) {
  Ring r(1, 5, 1.0);
  r.Write({1, 2});
  r.Write({10, 11, 12, 13, 14});
  EXPECT_EQ(r.ring.start_frame, 2u);
  EXPECT_EQ(r.ring.frame_count, 5u);
  EXPECT_EQ(r.Stored(2), 10);
  EXPECT_EQ(r.Peek(5), (Samples{10, 11, 12, 13, 14}));
}

TEST(AudioRingTest, TwoChannelFramesWrapWhole) {
  Ring r(2, 3, 1.0);
  ASSERT_EQ(r.ring.size_bytes, 12u);
  r.Write({1, -1, 2, -2});
  r.Write({3, -3, 4, -4});
  EXPECT_EQ(r.Stored(0), 4);  // frame 4 at storage index 0, both of its samples
  EXPECT_EQ(r.Stored(1), -4);
  EXPECT_EQ(r.ring.start_frame, 1u);
  EXPECT_EQ(r.Peek(3), (Samples{2, -2, 3, -3, 4, -4}));
  EXPECT_EQ(r.Peek(1), (Samples{4, -4}));
}

// A write of more frames than the ring holds keeps its newest frames exactly where a write of
// one frame at a time would have left them.
TEST(AudioRingTest, OverCapacityWriteMatchesAFrameByFrameWrite) {
  struct Case {
    uint32_t before;  // frames written first
    uint32_t count;   // then one write of this many
  } kCases[] = {{0, 5}, {0, 9}, {2, 7}, {3, 4}, {1, 13}};
  for (const Case& c : kCases) {
    Ring whole(1, 4, 1.0);
    Ring single(1, 4, 1.0);
    Samples first(c.before), big(c.count);
    for (uint32_t i = 0; i < c.before; ++i) first[i] = static_cast<int16_t>(100 + i);
    for (uint32_t i = 0; i < c.count; ++i) big[i] = static_cast<int16_t>(i + 1);
    whole.Write(first);
    single.Write(first);
    whole.Write(big);
    for (int16_t s : big) single.Write({s});
    EXPECT_EQ(whole.ring.start_frame, single.ring.start_frame) << c.before << "+" << c.count;
    EXPECT_EQ(whole.ring.frame_count, 4u);
    EXPECT_EQ(std::memcmp(whole.ring.data, single.ring.data, 8), 0) << c.before << "+" << c.count;
    Samples newest(big.end() - 4, big.end());
    EXPECT_EQ(whole.Peek(4), newest);
  }
}

TEST(AudioRingTest, NeverInitialisedRingTakesAndGivesNothing) {
  AudioRing ring = {};
  const int16_t samples[4] = {1, 2, 3, 4};
  AudioRingWrite(&ring, reinterpret_cast<const uint8_t*>(samples), 4);
  EXPECT_EQ(ring.frame_count, 0u);
  EXPECT_EQ(ring.data, nullptr);
  uint32_t count = 4;
  AudioRingPeekLatest(&ring, nullptr, &count);
  EXPECT_EQ(count, 0u);
  AudioRingFree(&ring);
  EXPECT_EQ(ring.capacity_frames, 0u);
}

TEST(AudioRingTest, SizesOfTheCaptureSettings) {
  struct Case {
    uint32_t channels, sample_rate;
    double seconds;
    uint32_t capacity_frames, size_bytes;
  } kCases[] = {
      {2, 44100, 2.0, 88200, 352800},
      {1, 16000, 3.0, 48000, 96000},
      {1, 3, 2.5, 7, 14},  // 7.5 frames truncate to 7
      {1, 16000, 0.0, 0, 0},
      {1, 16000, 2097.152, 33554432, kMaxRingBytes},  // the largest ring: 64 MiB
  };
  for (const Case& c : kCases) {
    Ring r(c.channels, c.sample_rate, c.seconds);
    ASSERT_TRUE(r.ok) << c.seconds;
    EXPECT_EQ(r.ring.capacity_frames, c.capacity_frames);
    EXPECT_EQ(r.ring.size_bytes, c.size_bytes);
    EXPECT_EQ(r.ring.sample_rate, c.sample_rate);
    EXPECT_EQ(r.ring.data == nullptr, c.size_bytes == 0);
  }
}

TEST(AudioRingTest, AbsurdSecondsAreRefusedAndLeaveAnEmptyRing) {
  struct Case {
    uint32_t channels, sample_rate;
    double seconds;
  } kCases[] = {
      {1, 16000, std::nan("")},
      {1, 16000, -1.0},
      {1, 16000, std::numeric_limits<double>::infinity()},
      {1, 16000, 1e300},
      {1, 44100, 100000.0},  // 4.41e9 frames: more than 32 bits
      {2, 48000, 30000.0},   // 1.44e9 frames fit, 5.76e9 bytes do not
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1.0},
      {1, 16000, 2098.0},  // 64 MiB and 27,136 bytes: past the bound
      {8, 100000, 4000.0},   // 6.4e9 bytes asked by one page message
      {1, 16000, 100000.0},  // 3.2e9 bytes: fits 32 bits, past the bound
  };
  for (const Case& c : kCases) {
    AudioRing ring = {};
    EXPECT_FALSE(AudioRingInit(&ring, c.channels, 2, c.sample_rate, c.seconds)) << c.seconds;
    EXPECT_EQ(ring.data, nullptr);
    EXPECT_EQ(ring.capacity_frames, 0u);
    const int16_t sample[2] = {1, 2};
    AudioRingWrite(&ring, reinterpret_cast<const uint8_t*>(sample), 1);  // must not write anywhere
    EXPECT_EQ(ring.frame_count, 0u);
    AudioRingFree(&ring);
    EXPECT_EQ(ring.channels, 0u);
  }
}

}  // namespace
}  // namespace plugin
}  // namespace hotword
