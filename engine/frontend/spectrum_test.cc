#include "engine/frontend/spectrum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/model/arena.h"

namespace hotword {
namespace {

class SpectrumTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }
  SpectrumState* Create(uint32_t nfft) {
    FftSpec fft = {};
    fft.fft_size = nfft;
    return SpectrumStateCreate(&fft, nullptr, &arena_);
  }
  Arena arena_;
};

TEST_F(SpectrumTest, FftRunsInArenaMemoryWithItsScaling) {
  SpectrumState* s = Create(16);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->time_len, 16u);
  EXPECT_EQ(s->spectrum_len, 16u);
  EXPECT_EQ(s->extra_len, 0u);
  EXPECT_EQ(s->extra, nullptr);
  size_t len = 0;
  kiss_fftr_alloc(16, 0, nullptr, &len);
  EXPECT_EQ(s->fft_mem_len, (len + 1) / 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s->fft_mem) % 16, 0u);

  for (uint32_t i = 0; i < 16; ++i) s->time[i] = 1600;
  RunRealFft(s);
  EXPECT_NEAR(s->spectrum[0].r, 1600, 2);  // scaled by 1/nfft
  for (uint32_t b = 1; b <= 8; ++b) EXPECT_LE(std::abs(s->spectrum[b].r), 2) << b;

  SpectrumStateReset(s);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(s->time[i], 0);
  for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(s->spectrum[b].r, 0);
  RunRealFft(s);  // the configuration survives a reset
  EXPECT_EQ(s->spectrum[0].r, 0);
}

TEST_F(SpectrumTest, OddFftSizeIsRefused) { EXPECT_EQ(Create(15), nullptr); }

TEST_F(SpectrumTest, PowerIsUnsignedAndOnlyInsideTheBankRange) {
  SpectrumState* s = Create(8);
  ASSERT_NE(s, nullptr);
  const kiss_fft_cpx kBins[5] = {{7, 7}, {-32768, -32768}, {3, -4}, {-1, 0}, {9, 9}};
  for (int b = 0; b < 5; ++b) s->spectrum[b] = kBins[b];
  MelBank bank = {};
  bank.first_bin = 1;
  bank.end_bin = 4;
  SpectrumPowerCompute(s, &bank);
  const uint32_t* power = SpectrumPower(s);
  EXPECT_EQ(power[1], 2147483648u);  // 2 x 32768^2
  EXPECT_EQ(power[2], 25u);
  EXPECT_EQ(power[3], 1u);
  EXPECT_EQ(s->spectrum[0].r, 7);  // outside the range: untouched
  EXPECT_EQ(s->spectrum[4].i, 9);
}

TEST_F(SpectrumTest, PowerMatchesThePlainSumOfSquaresOverEveryRange) {
  constexpr int32_t kBins = 33;  // 64-point FFT
  SpectrumState* s = Create(64);
  ASSERT_NE(s, nullptr);
  std::mt19937 random(4);
  kiss_fft_cpx bins[kBins];
  for (int32_t first = 0; first <= kBins; ++first) {
    for (int32_t end = first; end <= kBins; ++end) {
      for (kiss_fft_cpx& b : bins) {  // full scale, the extremes included
        const int32_t kind = static_cast<int32_t>(random() % 4);
        b.r = static_cast<int16_t>(kind == 0 ? -32768 : static_cast<int32_t>(random()));
        b.i = static_cast<int16_t>(kind == 1 ? -32768 : static_cast<int32_t>(random()));
      }
      std::memcpy(s->spectrum, bins, sizeof bins);
      MelBank bank = {};
      bank.first_bin = first;
      bank.end_bin = end;
      SpectrumPowerCompute(s, &bank);
      const uint32_t* power = SpectrumPower(s);
      for (int32_t b = 0; b < kBins; ++b) {
        // The powers have their own array: the spectrum stays as the FFT left it, every bin.
        EXPECT_EQ(s->spectrum[b].r, bins[b].r) << b;
        EXPECT_EQ(s->spectrum[b].i, bins[b].i) << b;
        if (b < first || b >= end) continue;
        const uint32_t want = static_cast<uint32_t>(bins[b].r * bins[b].r) +
                              static_cast<uint32_t>(bins[b].i * bins[b].i);
        ASSERT_EQ(power[b], want) << "bin " << b << " of " << first << " .. " << end;
      }
    }
  }
}

TEST_F(SpectrumTest, PowerOfAnEmptyRangeAtTheLowestBinTouchesNothing) {
  // A lower edge far above the spectrum truncates to first_bin = end_bin = INT32_MIN.
  SpectrumState* s = Create(64);
  ASSERT_NE(s, nullptr);
  s->spectrum[0].r = 7;
  MelBank bank = {};
  bank.first_bin = INT32_MIN;
  bank.end_bin = INT32_MIN;
  SpectrumPowerCompute(s, &bank);
  EXPECT_EQ(s->spectrum[0].r, 7);
}

TEST_F(SpectrumTest, ChannelsSumTheirRisingAndFallingSegments) {
  // Two channels, three segments: bins 1-2 | none (zero block, bin 0) | bins 3-4.
  int16_t seg_start[3] = {1, 0, 3};
  int16_t seg_offset[3] = {1, 0, 3};
  int16_t seg_width[3] = {2, 1, 2};
  int16_t weights[5] = {0, 4000, 3000, 2000, 1000};
  int16_t unweights[5] = {0, 96, 1096, 2096, 3096};
  MelBank bank = {};
  bank.num_channels = 2;
  bank.num_segments = 3;
  bank.seg_start = seg_start;
  bank.seg_offset = seg_offset;
  bank.seg_width = seg_width;
  bank.num_weights = 5;
  bank.weights = weights;
  bank.unweights = unweights;
  const uint32_t power[5] = {4000000000u, 10, 100, 1000, 2147483648u};
  int64_t storage[3] = {-1, -1, -1};
  int64_t* acc = storage + 1;
  MelAccumulate(power, &bank, acc);
  EXPECT_EQ(acc[-1], 4000 * 10 + 3000 * 100);  // segment 0's falling edge, no channel's
  // Channel 0: rises over segment 0, the empty segment 1 adds nothing for its fall.
  EXPECT_EQ(acc[0], 96 * 10 + 1096 * 100);
  // Channel 1: nothing rises in the empty segment; falls over segment 2. Its rise there
  // belongs to no channel and is dropped.
  EXPECT_EQ(acc[1], 2000LL * 1000 + 1000LL * 2147483648LL);

  // Every channel is overwritten each frame, not added to.
  MelAccumulate(power, &bank, acc);
  EXPECT_EQ(acc[0], 96 * 10 + 1096 * 100);
}

}  // namespace
}  // namespace hotword
