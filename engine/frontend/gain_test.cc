/*
 * Feeds small synthetic signals through the gain stage and compares the output, the level
 * clusters, the target and the gain with integers worked out by hand. In the fixture's tests Build
 * comes first, because it fills config_ and sizes state_ from it. Run then pushes a signal through
 * in chunks and reads the result from a fresh sample ring. state_ and its delay line carry over
 * from one Run to the next until a test resets them. Some tests write gain or target_gain directly
 * to reach a case.
 */
#include "engine/frontend/gain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/int16_ring.h"
#include "engine/model/arena.h"

namespace hotword {
namespace {

class GainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  // The default stage (caps 30.0 and 10.0, multiplier 10, delay 100 ms) at sample_rate.
  void Build(uint32_t sample_rate, uint32_t enabled = 1, uint32_t unit_ms = 10) {
    const InputGainParams params = {enabled, 30.0f, 10.0f, 10, 100.0f, unit_ms};
    // The configuration must exist before the state, which takes its delay and scratch sizes from
    // it. A failed ASSERT here only leaves Build, not the calling test.
    ASSERT_NE(InputGainConfigInit(sample_rate, &params, &config_, &arena_), nullptr);
    ASSERT_NE(InputGainStateCreate(&config_, &state_, &arena_), nullptr);
  }

  // A mirrored sample ring as the front end builds it.
  Int16Ring* MakeSampleRing(uint32_t capacity) {
    Int16Ring* ring = static_cast<Int16Ring*>(ArenaAlloc16(&arena_, sizeof(Int16Ring)));
    ring->capacity = capacity;
    ring->storage_len = 2 * capacity;
    ring->headroom = 1;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(Int16RingAlloc(ring, &arena_), 1);
    Int16RingReset(ring);
    return ring;
  }

  // Runs input through the stage in calls of at most chunk samples; returns the output.
  std::vector<int16_t> Run(const std::vector<int16_t>& input, uint32_t chunk) {
    const uint32_t total = static_cast<uint32_t>(input.size());
    // The ring holds exactly total values, so the output starts at data[0] and the last write
    // brings the write position back to 0, leaving the ring full.
    Int16Ring* ring = MakeSampleRing(total);
    for (uint32_t done = 0; done < total;) {
      const uint32_t n = total - done < chunk ? total - done : chunk;
      GainProcess(input.data() + done, n, &config_, &state_, ring);
      done += n;
    }
    EXPECT_EQ(Int16RingFill(ring), total);
    return std::vector<int16_t>(ring->data, ring->data + total);
  }

  // One block whose first sample is the peak and the rest silence.
  std::vector<int16_t> Block(int16_t peak) {
    // At 16000 Hz a block is ten whole units, so the last sample of this input ends the block and
    // triggers the level update.
    std::vector<int16_t> block(config_.block_samples, 0);
    block[0] = peak;
    return block;
  }

  Arena arena_;
  InputGainConfig config_;
  InputGainState state_;
};

TEST_F(GainTest, CreateSizesTheDelayLineAndResets) {
  Build(16000);
  EXPECT_EQ(state_.delay_ring->capacity, 1600u);
  EXPECT_EQ(state_.scratch_size, 1600u);
  EXPECT_EQ(state_.gain, 512);
  EXPECT_EQ(state_.target_gain, 512);
  EXPECT_EQ(state_.high_var, kLevelInitVariance);
  EXPECT_EQ(state_.low_var, kLevelInitVariance);
  EXPECT_EQ(state_.delay_ring->empty, 1u);

  InputGainState disabled;
  const InputGainParams off = {0, 30.0f, 10.0f, 10, 100.0f, 10};
  InputGainConfig off_config;
  ASSERT_NE(InputGainConfigInit(16000, &off, &off_config, &arena_), nullptr);
  ASSERT_EQ(InputGainStateCreate(&off_config, &disabled, &arena_), &disabled);
  EXPECT_EQ(disabled.delay_ring->capacity, 0u);
  EXPECT_EQ(disabled.delay_ring->data, nullptr);
  EXPECT_EQ(disabled.scratch, nullptr);

  Arena empty;
  ArenaInitFixed(&empty, nullptr, 0);
  InputGainState failed;
  // A non-null marker, so that the null found afterwards must have been stored by the failing
  // call. The record itself is supplied, which makes the ring record the allocation that fails.
  failed.delay_ring = reinterpret_cast<Int16Ring*>(&failed);
  EXPECT_EQ(InputGainStateCreate(&config_, &failed, &empty), nullptr);
  EXPECT_EQ(failed.delay_ring, nullptr);
}

TEST_F(GainTest, DisabledStagePassesSamplesThroughUndelayed) {
  Build(16000, 0);
  std::vector<int16_t> input(500);
  // The ramp passes 32767 at i = 480 and wraps to -32656, so both signs and nearly the full range
  // are covered.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 131 - 30000);
  EXPECT_EQ(Run(input, 77), input);
}

TEST_F(GainTest, EnabledStageDelaysByDelaySamples) {
  // Loud input everywhere keeps the target at 512, so the output is the input 1600 samples late.
  Build(16000);
  // At gain 512 the output is (d x 512) >> 9 = d, and no 16-bit magnitude times 512 exceeds 2^24,
  // so the clip test stays quiet as well.
  std::vector<int16_t> input(6400);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<int16_t>(static_cast<int32_t>((i * 7919) % 65536) - 32768);
  }
  const std::vector<int16_t> output = Run(input, 6400);
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(output[i], 0) << i;
  for (size_t i = 1600; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - 1600]) << i;
  EXPECT_EQ(state_.gain, 512);
  EXPECT_EQ(state_.target_gain, 512);
}

TEST_F(GainTest, CountOfZeroOnlyPrimesTheDelayLine) {
  Build(16000);
  Int16Ring* ring = MakeSampleRing(16);
  // Priming happens before the sample loop: write advances by 1600, wraps to 0 and the empty mark
  // is cleared, which makes the delay line full. The null input is never read.
  GainProcess(nullptr, 0, &config_, &state_, ring);
  EXPECT_EQ(state_.delay_ring->empty, 0u);
  EXPECT_EQ(Int16RingFill(state_.delay_ring), 1600u);
  EXPECT_EQ(Int16RingFill(ring), 0u);
  EXPECT_EQ(state_.unit_count, 0u);
}

TEST_F(GainTest, TargetsFollowTheWorkedBlockPeaks) {
  Build(16000);
  struct Step {
    int16_t peak;
    int32_t target;
  } kSteps[] = {{1000, 915}, {100, 1180}, {8000, 1069}, {8000, 1311}};
  // The clusters carry over between steps. For the second, peak 100 lies below the quiet mean of
  // 1000 and moves it half-way to 550; its deviation is then 871, and 2^24 / ((550 + 871) x 10) =
  // 1180. The third lifts the loud mean to 4500, but the levels still overlap, so the quiet one
  // sets 1069.
  for (const Step& s : kSteps) {
    Run(Block(s.peak), 1600);
    EXPECT_EQ(state_.target_gain, s.target) << "peak " << s.peak;
    EXPECT_EQ(state_.block_count, 0u);
  }
  // The last block found the levels apart: 1311 = (4 x (2^24 / (6250 + 3986))) / 5.
  EXPECT_EQ(state_.high_mean, 6250);
  // The levels are apart because 6250 - 3986 = 2264 is not below 550 + 1139 = 1689.
  EXPECT_EQ(ISqrt32(state_.high_var), 3986);
  EXPECT_EQ(state_.low_mean, 550);
  EXPECT_EQ(ISqrt32(state_.low_var), 1139);
  EXPECT_EQ(state_.clipping, 0u);
}

TEST_F(GainTest, FirstLoudBlockSeedsBothClusters) {
  Build(16000);
  Run(Block(1000), 1600);
  EXPECT_EQ(state_.levels_initialised, 1u);
  EXPECT_EQ(state_.high_mean, 1000);
  EXPECT_EQ(state_.low_mean, 1000);
  // Seeded with 1000 x 1000, then grown by (500000 + 333333) >> 5 = 26041. The quiet variance
  // first shrinks to 666666 and gets the same growth.
  EXPECT_EQ(state_.high_var, 1026041u);
  EXPECT_EQ(state_.low_var, 692707u);  // the tie went to the quiet cluster, k = 3
  EXPECT_EQ(state_.target_gain, 915);  // 2^24 / (1832 x 10)
  EXPECT_EQ(state_.clipping, 0u);
}

TEST_F(GainTest, QuietFirstBlockMovesTheLoudClusterBeforeSeeding) {
  Build(16000);
  Run(Block(100), 1600);
  EXPECT_EQ(state_.levels_initialised, 0u);
  // 100 x 200 does not exceed 32768, so nothing is seeded, but 100 is above the loud mean of 0 and
  // moves it half-way.
  EXPECT_EQ(state_.high_mean, 50);
  // 2 x (1073741 / 3) + 10000 / 3 = 719159, plus growth of 28014.
  EXPECT_EQ(state_.high_var, 747173u);
  // The loud top, 50 + 864 = 914, is now the lower of the two, and 2^24 / 9140 = 1835.
  EXPECT_EQ(state_.target_gain, 1835);
}

TEST_F(GainTest, SeedingNeedsAPeakOf164) {
  Build(16000);
  struct Case {
    int16_t peak;
    uint32_t initialised;
  } kCases[] = {{163, 0}, {164, 1}, {-164, 1}};
  // 163 x 200 = 32600 stays below the limit of 32768 and 164 x 200 = 32800 passes it. The reset is
  // needed because the seeded mark otherwise stays set.
  for (const Case& c : kCases) {
    InputGainStateReset(&state_);
    Run(Block(c.peak), 1600);
    EXPECT_EQ(state_.levels_initialised, c.initialised) << c.peak;
  }
}

TEST_F(GainTest, SilentBlockChangesOnlyTheCounters) {
  Build(16000);
  // A peak of 0 leaves the block end before the variances grow, so even they keep their start
  // values.
  Run(Block(0), 1600);
  EXPECT_EQ(state_.high_mean, 0);
  EXPECT_EQ(state_.low_mean, 0);
  EXPECT_EQ(state_.high_var, kLevelInitVariance);
  EXPECT_EQ(state_.low_var, kLevelInitVariance);
  EXPECT_EQ(state_.target_gain, 512);
  EXPECT_EQ(state_.gain, 512);
  EXPECT_EQ(state_.block_count, 0u);
  EXPECT_EQ(state_.unit_count, 0u);
}

TEST_F(GainTest, ClipTestFiresAboveFullScaleOnly) {
  Build(16000);
  Run({-32768}, 1);  // 32768 x 512 = 2^24 exactly
  EXPECT_EQ(state_.clipping, 0u);
  EXPECT_EQ(state_.target_gain, 512);
  // Takes effect for the next sample and stays, since two samples do not complete a unit of 160.
  state_.gain = 513;
  Run({32767}, 1);  // 16809471 > 2^24
  EXPECT_EQ(state_.clipping, 1u);
  // (4 x (2^24 / 32767)) / 5 = 2048 / 5 = 409.
  EXPECT_EQ(state_.target_gain, 409);
}

TEST_F(GainTest, OutputSaturatesAndCannotOverflow) {
  Build(16000);
  std::vector<int16_t> input(1600, 0);
  input[0] = 20000;
  input[1] = -20000;
  struct Case {
    int32_t gain;
    int16_t first;
    int16_t second;
  } kCases[] = {{1024, 32767, -32768},      // 40000 and -40000
                {1 << 20, 32767, -32768}};  // far beyond a 32-bit product
  for (const Case& c : kCases) {
    InputGainStateReset(&state_);
    Run(input, 1600);  // the pair now leaves the delay line next
    // Set after the priming run, whose block end may have changed target and clipping. The two
    // silent samples that follow neither clip nor end a unit, so this gain applies to both delayed
    // values.
    state_.gain = state_.target_gain = c.gain;
    state_.clipping = 0;
    const std::vector<int16_t> output = Run(std::vector<int16_t>(2, 0), 2);
    EXPECT_EQ(output[0], c.first) << c.gain;
    EXPECT_EQ(output[1], c.second) << c.gain;
  }
}

TEST_F(GainTest, GainMovesDownwardsBySignedSteps) {
  Build(16000);
  state_.gain = 1000;
  state_.target_gain = 600;
  // Exactly one unit of silence: the gain is updated once, and no block end replaces the target.
  // As an unsigned 32-bit product, -400 x 160 would be 4294903296 and send the gain up by 2684314.
  Run(std::vector<int16_t>(160, 0), 160);
  EXPECT_EQ(state_.gain, 960);  // 1000 + (-400 x 160) / 1600
}

TEST_F(GainTest, ClippingOvershootStopsAtZeroGain) {
  // A unit of 50 ms is half a block: a clipping update overshoots below zero.
  Build(16000, 1, 50);
  ASSERT_EQ(config_.unit_samples, 800u);
  state_.gain = 2000;
  std::vector<int16_t> input(800, 0);
  input[0] = 32767;
  Run(input, 800);
  // Still set because 800 samples do not end the block; it multiplies the step by 5.
  EXPECT_EQ(state_.clipping, 1u);
  EXPECT_EQ(state_.target_gain, 409);
  EXPECT_EQ(state_.gain, 0);  // 2000 + (409 - 2000) x 800 x 5 / 1600 would be -1977
}

TEST_F(GainTest, BlockThatIsNotWholeUnitsEndsAtTheNextUnitEnd) {
  Build(22050);
  ASSERT_EQ(config_.block_samples, 2205u);
  ASSERT_EQ(config_.unit_samples, 220u);
  std::vector<int16_t> input(2200, 0);
  input[0] = 1000;
  // Ten units give 2200 samples, 5 short of the block, so the peak of 1000 is held but not yet
  // evaluated.
  Run(input, 2200);
  EXPECT_EQ(state_.levels_initialised, 0u);
  EXPECT_EQ(state_.block_count, 2200u);
  Run(std::vector<int16_t>(220, 0), 220);  // 2420: the first unit end at or after 2205
  EXPECT_EQ(state_.levels_initialised, 1u);
  EXPECT_EQ(state_.block_count, 0u);
  EXPECT_EQ(state_.target_gain, 915);
}

TEST_F(GainTest, ChunkingDoesNotChangeTheOutput) {
  Build(16000);
  // Blocks of changing loudness, some clipping, with a silent stretch.
  const int16_t kLevels[] = {1000, 100, 8000, 30000, 0, 50, 20000, 32767, 300, 3000};
  std::vector<int16_t> input;
  uint32_t seed = 12345;
  for (int16_t level : kLevels) {
    // Stretches of 1700 samples against blocks of 1600 make the loudness change at a different
    // place in each block.
    for (int i = 0; i < 1700; ++i) {
      seed = seed * 1103515245u + 12345u;
      const int32_t r = static_cast<int32_t>((seed >> 16) % 2001) - 1000;  // -1000 .. 1000
      input.push_back(static_cast<int16_t>(r * level / 1000));
    }
  }
  const std::vector<int16_t> reference = Run(input, 1);
  // A shallow copy: its ring and scratch pointers are shared with state_, so only the scalar
  // fields still show the end of the reference run.
  const InputGainState end = state_;
  size_t gained = 0;  // the fixture must make the gain move
  for (size_t i = 1600; i < input.size(); ++i) gained += reference[i] != input[i - 1600];
  EXPECT_GT(gained, input.size() / 2);
  // 7 does not divide a unit, 160 is one unit, 1599 to 1601 straddle the scratch size, and the
  // larger calls are split inside GainProcess. 17000 is the whole input.
  for (uint32_t chunk : {7u, 160u, 1599u, 1600u, 1601u, 4000u, 17000u}) {
    InputGainStateReset(&state_);
    EXPECT_EQ(Run(input, chunk), reference) << "chunk " << chunk;
    EXPECT_EQ(state_.gain, end.gain) << chunk;
    EXPECT_EQ(state_.target_gain, end.target_gain) << chunk;
    EXPECT_EQ(state_.high_mean, end.high_mean) << chunk;
    EXPECT_EQ(state_.low_var, end.low_var) << chunk;
  }
}

TEST(GainLevelUpdateTest, RateDependsOnKButTheVarianceUpdateDoesNot) {
  struct Case {
    uint32_t k;
    uint16_t p;
    int32_t mean;
    uint32_t var;
    int32_t new_mean;
    uint32_t new_var;
  } kCases[] = {
      {1, 100, 0, 1073741, 50, 719159},  // half-way; 2 x 357913 + 10000 / 3
      {3, 1000, 1000, 1000000, 1000, 666666},
      {3, 8000, 2000, 1000000, 2996, 12666666},  // 85/512 of the way
      {1, 32768, 0, 9, 16384, 357913947},        // 32768 wraps to -32768 in 16 bits; same square
  };
  // In the third case alpha is 256 / 3 = 85, so the mean becomes (427 x 2000 + 85 x 8000) >> 9 =
  // 2996, while the variance is 666666 + 36000000 / 3.
  for (const Case& c : kCases) {
    int32_t mean = c.mean;
    uint32_t var = c.var;
    GainLevelUpdate(c.k, c.p, &mean, &var);
    EXPECT_EQ(mean, c.new_mean) << c.k << " " << c.p;
    EXPECT_EQ(var, c.new_var) << c.k << " " << c.p;
  }
}

}  // namespace
}  // namespace hotword
