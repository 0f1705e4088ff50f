/*
 * Checks the configuration builder as a whole and its window, logarithm, noise-floor and gain
 * parts on their own. The whole-configuration tests start from DefaultParams, change a few fields
 * and build from a heap arena that the fixture owns. The part tests mostly pass their own
 * destination and no arena. Expected values are worked out by hand from the Q formats, and the
 * refusal tables aim each row at one particular check.
 */
#include "engine/frontend/feature_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/model/arena.h"
#include "engine/util/fixed_math.h"

namespace hotword {
namespace {

// A valid baseline at 16 kHz, with the gain stage disabled. Tests that expect a refusal change it
// just enough to trip one check.
FeatureParams DefaultParams() {
  FeatureParams p = {};
  p.step_ms = 10;
  p.window_ms = 25;
  p.preemphasis = 0.97f;
  p.context_left = 2;
  p.context_right = 1;
  p.stride_frames = 1;
  p.mel = {12, 40, 7600.0f, 125.0f, 64};
  p.noise_floor = {0.04f, 0.05f, 0};
  p.input_gain = {0, 30.0f, 10.0f, 10, 100.0f, 10};
  return p;
}

// Each test gets a new fixture object and so its own arena; everything built from it dies in
// TearDown, after the last use of the config.
class FeatureConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }
  Arena arena_;
};

TEST_F(FeatureConfigTest, DefaultsAt16kHz) {
  const FeatureParams params = DefaultParams();
  // The null destination makes the record itself come from the arena, which is why its alignment
  // is checked next.
  FeatureConfig* config = FeatureConfigInit(&params, 16000, nullptr, &arena_);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(config) % 16, 0u);
  EXPECT_EQ(config->window_samples, 400);
  EXPECT_EQ(config->step_samples, 160);
  EXPECT_EQ(config->step_ms, 10u);
  // 400 samples need the next power of two, 512, and 4096 / 512 gives the divisor 8.
  EXPECT_EQ(config->fft.fft_size, 512u);
  EXPECT_EQ(config->magnitude_divisor, 8u);
  EXPECT_EQ(config->preemph_coeff, 3973);
  EXPECT_EQ(config->preemph_first, 123);
  EXPECT_EQ(config->log_scale, 64u);
  EXPECT_EQ(config->log_table_size, kLogTableSize);
  // Bins are 16000 / 512 = 31.25 Hz apart, so the 125 and 7600 Hz of the parameters fall at bins 4
  // and 243.2.
  EXPECT_EQ(config->mel_bank.first_bin, 5);
  EXPECT_EQ(config->mel_bank.end_bin, 244);
  // Two frames before, the current one and one after make 4, each with 40 channels.
  EXPECT_EQ(config->stacked_size, 4u * 40u);
  EXPECT_EQ(config->context_left, 2u);
  EXPECT_EQ(config->context_right, 1u);
  EXPECT_EQ(config->stride_frames, 1u);
  EXPECT_EQ(config->noise_floor.smoothing, 655u);
  EXPECT_EQ(config->noise_floor.one_minus_smoothing, 15729u);
  EXPECT_EQ(config->noise_floor.floor_ratio, 819u);
  EXPECT_EQ(config->noise_floor.clamp, 0u);
  EXPECT_EQ(config->input_gain.block_samples, 1600u);
  EXPECT_EQ(config->input_gain.delay_samples, 1600u);
  EXPECT_EQ(config->input_gain.unit_samples, 160u);
  // 30 x 512, and 10 x 512 for the second cap.
  EXPECT_EQ(config->input_gain.max_gain_a, 15360u);
  EXPECT_EQ(config->input_gain.max_gain_b, 5120u);
  EXPECT_EQ(config->input_gain.level_multiplier, 10u);
}

// The rows cover both branches of the divisor and windows on either side of a power of two: 4096
// samples keep an FFT of 4096, 4112 move up to 8192.
TEST_F(FeatureConfigTest, FrameSizesFftSizeAndDivisorFollowTheSampleRate) {
  struct Case {
    uint32_t sample_rate;
    uint32_t window_ms;
    uint32_t step_ms;
    int32_t window_samples;
    int32_t step_samples;
    uint32_t fft_size;
    uint32_t divisor;
  } kCases[] = {
      {16000, 25, 10, 400, 160, 512, 8},
      {22050, 25, 10, 551, 221, 1024, 4},
      {44100, 25, 10, 1103, 441, 2048, 2},
      {16000, 200, 10, 3200, 160, 4096, 1},  // 2049 .. 4096 samples
      {16000, 256, 10, 4096, 160, 4096, 1},
      {16000, 257, 10, 4112, 160, 8192, 2},     // 4097 .. 8192
      {16000, 2048, 10, 32768, 160, 32768, 8},  // the largest window the bank accepts
      {16000, 1, 10, 16, 160, 16, 256},
  };
  for (const Case& c : kCases) {
    FeatureParams params = DefaultParams();
    params.window_ms = c.window_ms;
    params.step_ms = c.step_ms;
    params.mel.upper_hz = 7000.0f;
    FeatureConfig config;
    // The caller's own record must come back as the result. Only its tables come from the arena,
    // where they pile up over the cases until TearDown. ASSERT stops at the first failure, since
    // the record would then be only partly filled.
    ASSERT_EQ(FeatureConfigInit(&params, c.sample_rate, &config, &arena_), &config)
        << c.sample_rate << " Hz, " << c.window_ms << " ms";
    EXPECT_EQ(config.window_samples, c.window_samples);
    EXPECT_EQ(config.step_samples, c.step_samples);
    EXPECT_EQ(config.fft.fft_size, c.fft_size);
    EXPECT_EQ(config.magnitude_divisor, c.divisor);
  }
}

// Each row leaves the other values acceptable, so a null result points at the named cause. The two
// context rows differ: 0xffffffff + 2 frames already exceed 32 bits, while 0x7fffffff + 2 frames
// fit and only the product with 40 channels does not. The limit of 32768 samples is not tested in
// FeatureConfigInit itself; it comes from the mel bank it calls.
TEST_F(FeatureConfigTest, RefusesWhatTheFrontEndCannotRun) {
  struct Case {
    const char* what;
    uint32_t sample_rate;
    uint32_t window_ms;
    uint32_t step_ms;
    uint32_t context_left;
    uint32_t num_channels;
    float delay_ms;
  } kCases[] = {
      {"window of 0 samples", 16000, 0, 10, 2, 40, 100.0f},
      {"window of 1 sample", 40, 25, 25, 2, 40, 100.0f},
      {"step of 0 samples", 16000, 25, 0, 2, 40, 100.0f},
      {"window above 32768 samples", 16000, 2100, 10, 2, 40, 100.0f},
      {"context sum beyond 32 bits", 16000, 25, 10, 0xffffffffu, 40, 100.0f},
      {"stacked size beyond 32 bits", 16000, 25, 10, 0x7fffffffu, 40, 100.0f},
      {"gain delay of 0 samples", 16000, 25, 10, 2, 40, 0.0f},
  };
  for (const Case& c : kCases) {
    FeatureParams params = DefaultParams();
    params.window_ms = c.window_ms;
    params.step_ms = c.step_ms;
    params.context_left = c.context_left;
    params.mel.num_channels = c.num_channels;
    // The baseline leaves the gain stage disabled, so the last row shows that a zero delay is
    // refused even then.
    params.input_gain.delay_ms = c.delay_ms;
    EXPECT_EQ(FeatureConfigInit(&params, c.sample_rate, nullptr, &arena_), nullptr) << c.what;
  }
  Arena empty;
  // An arena with no bytes at all, so the first allocation, that of the record, fails.
  ArenaInitFixed(&empty, nullptr, 0);
  const FeatureParams params = DefaultParams();
  EXPECT_EQ(FeatureConfigInit(&params, 16000, nullptr, &empty), nullptr);
}

TEST(WindowInitTest, HannAtHalfSampleOffsets) {
  int16_t window[400];
  int16_t coeff = 0;
  int16_t first = 0;
  ASSERT_EQ(WindowInit(400, &coeff, &first, window, 0.97f), 1);
  // Entry 0 is about 0.06 before rounding and entry 1 about 0.57, hence 0 and 1.
  EXPECT_EQ(window[0], 0);
  EXPECT_EQ(window[1], 1);
  EXPECT_EQ(window[199], 4096);
  EXPECT_EQ(window[200], 4096);
  EXPECT_EQ(window[399], 0);
  int32_t sum = 0;
  for (int i = 0; i < 400; ++i) {
    sum += window[i];
    EXPECT_EQ(window[i], window[399 - i]) << i;
  }
  // A Hann window averages one half, so the sum is 400 x 2048; the rounding errors cancel here.
  EXPECT_EQ(sum, 819200);

  // The shortest window the configuration accepts: both samples sit halfway up the curve.
  int16_t two[2];
  WindowInit(2, &coeff, &first, two, 0.97f);
  EXPECT_EQ(two[0], 2048);
  EXPECT_EQ(two[1], 2048);
  // An odd length puts its middle sample exactly on the peak.
  int16_t three[3];
  WindowInit(3, &coeff, &first, three, 0.97f);
  EXPECT_EQ(three[0], 1024);
  EXPECT_EQ(three[1], 4096);
  EXPECT_EQ(three[2], 1024);
}

// 0.95 gives 3891.2 and 204.8, stored as 3891 and 205; alpha 0 and 1 show the two ends of the
// range.
TEST(WindowInitTest, PreEmphasisPairInQ12) {
  struct Case {
    float alpha;
    int16_t coeff;
    int16_t first;
  } kCases[] = {{0.97f, 3973, 123}, {0.95f, 3891, 205}, {0.0f, 0, 4096}, {1.0f, 4096, 0}};
  for (const Case& c : kCases) {
    // Starting at -1 proves that an expected 0 was really written.
    int16_t coeff = -1;
    int16_t first = -1;
    // A length of 0 skips the window loop, which is what allows the null window pointer.
    WindowInit(0, &coeff, &first, nullptr, c.alpha);
    EXPECT_EQ(coeff, c.coeff) << c.alpha;
    EXPECT_EQ(first, c.first) << c.alpha;
  }
}

TEST(LogTableTest, EntriesFollowTheFormula) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  uint32_t size = 0;
  const LogTable* table = LogTableCreate(&arena, &size);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(size, 129u);
  EXPECT_EQ(table->entry[0], 0);
  EXPECT_EQ(table->entry[1], 224);
  EXPECT_EQ(table->entry[2], 442);
  // log2(1.5) - 0.5 is about 0.08496, and 65536 times that is 5568.1.
  EXPECT_EQ(table->entry[64], 5568);  // what the formula gives
  EXPECT_EQ(table->entry[127], 142);
  EXPECT_EQ(table->entry[128], 0);
  int largest = 0;
  for (uint32_t i = 1; i < kLogTableSize; ++i) {
    if (table->entry[i] > table->entry[largest]) largest = static_cast<int>(i);
  }
  // The curve peaks where x = 1 / ln 2, about 1.4427, which is 56.7 steps of 1/128 above 1; the
  // nearest entry is 57.
  EXPECT_EQ(largest, 57);
  EXPECT_EQ(table->entry[57], 5641);
  // The built table drives FixedLog: L2(3) = 65536 + 32768 + t[64] = 103872.
  EXPECT_EQ(FixedLog(3, 64, table), 70u);
  // The results match natural logarithms times the scale of 64: ln 3 gives 70.3 and ln 100 gives
  // 294.7, rounded to 70 and 295.
  EXPECT_EQ(FixedLog(100, 64, table), 295u);
  ArenaRelease(&arena);

  Arena empty;
  ArenaInitFixed(&empty, nullptr, 0);
  size = 7;
  EXPECT_EQ(LogTableCreate(&empty, &size), nullptr);
  EXPECT_EQ(size, 7u);  // written only on success
}

TEST(NoiseFloorConfigTest, DefaultsInQ14) {
  const NoiseFloorParams params = {0.04f, 0.05f, 0};
  NoiseFloorConfig config;
  // No arena is needed when the caller supplies the destination.
  ASSERT_EQ(NoiseFloorConfigInit(&params, &config, nullptr), &config);
  // 0.04 x 16384 is 655.36 and is truncated, 0.96 x 16384 is 15728.64 and is rounded up; 0.05 x
  // 16384 is 819.2 and is truncated.
  EXPECT_EQ(config.smoothing, 655u);
  EXPECT_EQ(config.one_minus_smoothing, 15729u);
  EXPECT_EQ(config.floor_ratio, 819u);
  EXPECT_EQ(config.clamp, 0u);
}

// The two rows at 22050 Hz differ only in the enabled flag, which isolates the rounding of the
// delay to whole units.
TEST(InputGainConfigTest, SamplesFollowTheRateAndTheDelayIsWholeUnits) {
  struct Case {
    uint32_t sample_rate;
    uint32_t enabled;
    uint32_t block;
    uint32_t delay;
    uint32_t unit;
  } kCases[] = {
      {16000, 1, 1600, 1600, 160},
      {44100, 1, 4410, 4410, 441},
      {22050, 1, 2205, 2420, 220},  // 2205 raised to the next multiple of 220
      {22050, 0, 2205, 2205, 220},  // disabled: the delay is kept
  };
  for (const Case& c : kCases) {
    InputGainParams params = {c.enabled, 30.0f, 10.0f, 10, 100.0f, 10};
    InputGainConfig config;
    ASSERT_EQ(InputGainConfigInit(c.sample_rate, &params, &config, nullptr), &config)
        << c.sample_rate;
    EXPECT_EQ(config.block_samples, c.block);
    EXPECT_EQ(config.delay_samples, c.delay);
    EXPECT_EQ(config.unit_samples, c.unit);
    EXPECT_EQ(config.max_gain_a, 15360u);
    EXPECT_EQ(config.max_gain_b, 5120u);
    EXPECT_EQ(config.enabled, c.enabled);
  }
}

// The 9 Hz row uses 1000 ms for both delay and unit, so each comes to 9 samples and only
// block_samples, 9 / 10, is zero. The row with 0.05 ms reaches 0 through the division by 1000,
// although the parameter itself is not zero.
TEST(InputGainConfigTest, RefusesAStageThatCannotRun) {
  struct Case {
    const char* what;
    uint32_t sample_rate;
    InputGainParams params;
  } kCases[] = {
      {"no delay, disabled", 16000, {0, 30.0f, 10.0f, 10, 0.0f, 10}},
      {"no delay, enabled", 16000, {1, 30.0f, 10.0f, 10, 0.0f, 10}},
      {"delay below one sample", 16000, {0, 30.0f, 10.0f, 10, 0.05f, 10}},
      {"unit of 0 ms", 16000, {1, 30.0f, 10.0f, 10, 100.0f, 0}},
      {"level multiplier 0", 16000, {1, 30.0f, 10.0f, 0, 100.0f, 10}},
      {"sample rate below 10", 9, {1, 30.0f, 10.0f, 10, 1000.0f, 1000}},
  };
  for (const Case& c : kCases) {
    InputGainConfig config;
    EXPECT_EQ(InputGainConfigInit(c.sample_rate, &c.params, &config, nullptr), nullptr) << c.what;
  }
  // A disabled stage needs neither a unit nor a multiplier.
  const InputGainParams disabled = {0, 30.0f, 10.0f, 0, 100.0f, 0};
  InputGainConfig config;
  // Its 100 ms delay is still required; the remainder by the zero unit is never taken because the
  // stage is off.
  EXPECT_EQ(InputGainConfigInit(16000, &disabled, &config, nullptr), &config);
}

}  // namespace
}  // namespace hotword
