/*
 * Builds mel banks for several band layouts and compares their segment starts, offsets, widths and
 * Q12 shares with fixed numbers, then checks the inputs that must be refused. The fixture gives a
 * test one heap arena and keeps the last bank built, so a test has to build before it looks up a
 * weight pair. The plain tests at the end check the mel conversion and the share split that bank
 * construction relies on, without an arena.
 */
#include "engine/frontend/mel_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/model/arena.h"

namespace hotword {
namespace {

// MelBankInit reads only the channel count and the two edges, so the other two values have no
// bearing on the bank.
MelParams Mel(uint32_t channels, float lower_hz, float upper_hz) {
  MelParams mel = {};
  mel.reserved1 = 12;
  mel.num_channels = channels;
  mel.lower_hz = lower_hz;
  mel.upper_hz = upper_hz;
  mel.log_scale = 64;
  return mel;
}

class MelBankTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  int Build(int32_t num_bins, int32_t sample_rate, const MelParams& mel) {
    // Cleared first because a refused build returns before setting every field, which would leave
    // values of the previous bank behind. Index alignment 1 and block 1 keep starts unrounded and
    // widths unpadded, so tests can count exact bins.
    bank_ = {};
    return MelBankInit(&arena_, num_bins, sample_rate, 1, 1, &mel, &bank_);
  }

  // The weight pair of one bin of segment k.
  void ExpectPair(int k, int bin, int16_t weight, int16_t unweight) {
    // The bin must be one that segment k reads: its distance from the segment's start is the index
    // within the segment's entries.
    const int index = bank_.seg_offset[k] + (bin - bank_.seg_start[k]);
    EXPECT_EQ(bank_.weights[index], weight) << "segment " << k << " bin " << bin;
    EXPECT_EQ(bank_.unweights[index], unweight) << "segment " << k << " bin " << bin;
  }

  Arena arena_;
  MelBank bank_;
};

// Bins are 8000 / 256 = 31.25 Hz apart. The first is trunc(125 / 31.25 + 1.5) = 5 and the last is
// 243 at 7593.75 Hz, giving 244 - 5 = 239 weights.
TEST_F(MelBankTest, FortyChannelsFrom125To7600HzAt16kHz) {
  ASSERT_EQ(Build(257, 16000, Mel(40, 125.0f, 7600.0f)), 1);
  EXPECT_EQ(bank_.num_channels, 40u);
  EXPECT_EQ(bank_.num_segments, 41);
  EXPECT_EQ(bank_.first_bin, 5);
  EXPECT_EQ(bank_.seg_start[0], 5);
  EXPECT_EQ(bank_.seg_width[0], 1);
  // The pair sums to 4095, not 4096, because each share is truncated on its own.
  ExpectPair(0, 5, 1391, 2704);
  int expected_start = 5;
  for (int k = 0; k <= 40; ++k) {  // consecutive, none empty
    EXPECT_GE(bank_.seg_width[k], 1) << k;
    EXPECT_EQ(bank_.seg_start[k], expected_start) << k;
    expected_start += bank_.seg_width[k];
  }
  EXPECT_EQ(bank_.seg_start[40], 229);
  EXPECT_EQ(bank_.seg_width[40], 15);
  ExpectPair(40, 243, 54, 4041);
  EXPECT_EQ(bank_.end_bin, 244);
  EXPECT_EQ(bank_.num_weights, 239);
  for (int i = 0; i < bank_.num_weights; ++i) {
    EXPECT_GE(bank_.weights[i], 0);
    EXPECT_LE(bank_.weights[i], 4095);
    EXPECT_GE(bank_.unweights[i], 1);
    EXPECT_LE(bank_.unweights[i], 4096);
  }
}

TEST_F(MelBankTest, EmptyFirstSegmentReadsTheZeroBlock) {
  // Bin 2 (62.5 Hz) already lies above the first centre, so segment 0 is empty. The 127 bins from
  // 2 to 128 plus one zero entry make 128 weights.
  ASSERT_EQ(Build(257, 16000, Mel(40, 20.0f, 4000.0f)), 1);
  EXPECT_EQ(bank_.first_bin, 2);
  EXPECT_EQ(bank_.seg_start[0], 0);
  EXPECT_EQ(bank_.seg_offset[0], 0);
  EXPECT_EQ(bank_.seg_width[0], 1);
  EXPECT_EQ(bank_.weights[0], 0);
  EXPECT_EQ(bank_.unweights[0], 0);
  EXPECT_EQ(bank_.seg_start[1], 2);
  EXPECT_EQ(bank_.seg_offset[1], 1);
  const int last = 40;
  EXPECT_EQ(bank_.seg_start[last] + bank_.seg_width[last] - 1, 128);
  // A bin exactly on a centre belongs to the segment ending there, with w = 0.
  ExpectPair(last, 128, 0, 4096);  // exactly 4000 Hz
  EXPECT_EQ(bank_.end_bin, 129);
  EXPECT_EQ(bank_.num_weights, 128);
}

TEST_F(MelBankTest, LaterEmptySegmentShiftsTheEarlierOffsets) {
  ASSERT_EQ(Build(257, 16000, Mel(80, 200.0f, 7600.0f)), 1);
  // Segments 0 and 1 first get offsets 0 and 1; finding segment 2 empty puts the zero block at 0
  // and moves them to 1 and 2.
  const int16_t kOffsets[] = {1, 2, 0, 3, 4, 5};
  const int16_t kStarts[] = {7, 8, 0, 9, 10, 11};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(bank_.seg_offset[k], kOffsets[k]) << k;
    EXPECT_EQ(bank_.seg_start[k], kStarts[k]) << k;
    EXPECT_EQ(bank_.seg_width[k], 1) << k;
  }
  EXPECT_EQ(bank_.weights[0], 0);
  EXPECT_EQ(bank_.unweights[0], 0);
  EXPECT_EQ(bank_.num_weights, 238);
  EXPECT_EQ(bank_.end_bin, 244);
}

// With equal edges the mel step is 0, with reversed ones it is negative. No centre reaches the
// first bin, 33 at 1031.25 Hz, so all segments share one zero entry.
TEST_F(MelBankTest, UpperEdgeAtOrBelowTheLowerEdgeLeavesEverySegmentEmpty) {
  for (float upper : {1000.0f, 500.0f}) {
    ASSERT_EQ(Build(257, 16000, Mel(10, 1000.0f, upper)), 1) << upper;
    EXPECT_EQ(bank_.num_weights, 1);
    EXPECT_EQ(bank_.end_bin, bank_.first_bin);
    for (int k = 0; k <= 10; ++k) {
      EXPECT_EQ(bank_.seg_start[k], 0);
      EXPECT_EQ(bank_.seg_offset[k], 0);
      EXPECT_EQ(bank_.seg_width[k], 1);
    }
  }
}

TEST_F(MelBankTest, UpperEdgeJustAboveNyquistStillFits) {
  // The scan stops at bin 129, which would be 4031.25 Hz and lies above the edge, before the
  // spectrum bound is tested.
  ASSERT_EQ(Build(129, 8000, Mel(20, 125.0f, 4010.0f)), 1);
  EXPECT_EQ(bank_.end_bin, 129);
}

TEST_F(MelBankTest, RefusesEdgesAndSizesOutsideTheSpectrum) {
  struct Case {
    const char* what;
    int32_t num_bins;
    int32_t sample_rate;
    float lower_hz;
    float upper_hz;
  } kCases[] = {
      {"upper edge well above half the sample rate", 129, 8000, 125.0f, 7600.0f},
      {"negative lower edge", 257, 16000, -1.0f, 7600.0f},
      {"lower edge not a number", 257, 16000, std::numeric_limits<float>::quiet_NaN(), 7600.0f},
      {"lower edge infinite", 257, 16000, std::numeric_limits<float>::infinity(), 7600.0f},
      {"more than 32768 bins", 32769, 16000, 125.0f, 7600.0f},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Build(c.num_bins, c.sample_rate, Mel(40, c.lower_hz, c.upper_hz)), 0) << c.what;
  }
}

TEST_F(MelBankTest, RefusesWhenTheArenaRunsOut) {
  // Every allocation point: fixed arenas too small for the segment arrays or the weights.
  alignas(16) static uint8_t buffer[512];
  const MelParams mel = Mel(40, 125.0f, 7600.0f);
  // The 41 segments need three arrays of 82 bytes and two weight arrays of 478, more than even 512
  // bytes can hold.
  for (uint32_t capacity : {0u, 100u, 300u, 512u}) {
    Arena fixed;
    ArenaInitFixed(&fixed, buffer, capacity);
    MelBank bank = {};
    EXPECT_EQ(MelBankInit(&fixed, 257, 16000, 1, 1, &mel, &bank), 0) << capacity;
  }
}

TEST(HzToMelTest, FollowsTheMelScale) {
  EXPECT_FLOAT_EQ(HzToMel(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(HzToMel(700.0f), static_cast<float>(1127.0 * std::log(2.0)));
}

TEST(MelBankSetWeightTest, StoresBothQ12SharesTruncated) {
  struct Case {
    float w;
    int16_t weight;
    int16_t unweight;
  } kCases[] = {{0.0f, 0, 4096}, {0.5f, 2048, 2048}, {0.99999f, 4095, 0}, {0.25f, 1024, 3072}};
  // For 0.99999 the shares are about 4095.96 and 0.04, which truncate to 4095 and 0.
  for (const Case& c : kCases) {
    int16_t weight = -1;
    int16_t unweight = -1;
    MelBankSetWeight(c.w, &weight, &unweight);
    EXPECT_EQ(weight, c.weight) << c.w;
    EXPECT_EQ(unweight, c.unweight) << c.w;
  }
}

}  // namespace
}  // namespace hotword
