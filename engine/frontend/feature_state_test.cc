/*
 * Checks the detector's front-end state at its edges: the sizes creation derives from a
 * configuration, the configurations and patch geometries it refuses, and the way samples enter and
 * leave the sample ring. Most tests build a configuration and a state through the fixture, then
 * compare the state's fields with hand-computed numbers. The frame-cutting test instead assembles
 * a bare state around a tiny ring, so that its arithmetic can be followed by hand. Layout checks
 * depend on the window length T and the channel count N, so the expected values hold only for the
 * parameters given beside them.
 */
#include "engine/frontend/feature_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/frontend/frontend_test_fixture.h"

namespace hotword {
namespace {

using FeatureStateTest = FrontendTest;

// Only the four inputs of the derivation are set. The derived counts and sizes stay 0, because
// FeatureStateCreate copies just these four and computes the rest itself.
PatchLayout Geometry(uint8_t kt, uint8_t kf, uint8_t stride_t, uint8_t stride_f) {
  PatchLayout g = {};
  g.kt = kt;
  g.kf = kf;
  g.stride_t = stride_t;
  g.stride_f = stride_f;
  return g;
}

// The sample ring's capacity is the window rounded up to whole steps: 400 samples at a step of 160
// need 3 steps, so 480. A window equal to the step stays at 160.
TEST_F(FeatureStateTest, RingsHoldAWindowOfSamplesAndAStackPlusHistory) {
  struct Case {
    uint32_t window_ms, step_ms;
    uint32_t extra_frames;
    uint32_t want_capacity, want_fft;
  } kCases[] = {
      {25, 10, 0, 480, 512},  // 400 samples every 160
      {10, 10, 7, 160, 256},  // 160 every 160
  };
  for (const Case& c : kCases) {
    FeatureParams params = WideParams(2, 1, 1);
    params.window_ms = c.window_ms;
    params.step_ms = c.step_ms;
    FeatureConfig* cfg = Config(params, 16000);
    ASSERT_NE(cfg, nullptr);
    FeatureState* fs = State(cfg, c.extra_frames);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fs) % 16, 0u);
    EXPECT_EQ(fs->audio_ring->capacity, c.want_capacity);
    EXPECT_EQ(fs->audio_ring->storage_len, 2 * c.want_capacity);
    EXPECT_EQ(fs->audio_ring->headroom, 1u);
    // T is 2 + 1 + 1 = 4 frames of 40 features. With 7 extra frames the ring holds (7 + 4) * 40 =
    // 440 entries, and with none it holds 160.
    EXPECT_EQ(fs->feature_ring->capacity, (c.extra_frames + 4) * 40);
    EXPECT_EQ(fs->feature_ring->storage_len, fs->feature_ring->capacity);
    EXPECT_EQ(fs->feature_ring->headroom, 0u);
    EXPECT_EQ(fs->num_channels, 40u);
    EXPECT_EQ(fs->noise_floor.channel_count, 40u);
    EXPECT_EQ(fs->mel_headroom, 1u);
    EXPECT_EQ(fs->spectrum.time_len, c.want_fft);
    EXPECT_EQ(fs->step_index, 0);
    EXPECT_EQ(fs->end_of_input, 0u);
    EXPECT_EQ(Int16RingFill(fs->audio_ring), 0u);
    EXPECT_EQ(Int16RingFill(fs->feature_ring), 0u);
  }
}

// No frame is cut between the feeds, so no space comes free: the first full feed takes 480 of its
// 1000 samples and the next takes none.
TEST_F(FeatureStateTest, FeedIsCutToTheFreeSpaceOfTheSampleRing) {
  FeatureConfig* cfg = Config(WideParams(2, 1, 1), 16000);
  ASSERT_NE(cfg, nullptr);
  FeatureState* fs = State(cfg);
  ASSERT_NE(fs, nullptr);
  std::vector<int16_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i);
  EXPECT_EQ(FrontendFeedSamples(block.data(), 0, cfg, fs), 0u);
  EXPECT_EQ(FrontendFeedSamples(block.data(), 1000, cfg, fs), 480u);
  EXPECT_EQ(FrontendFeedSamples(block.data(), 1000, cfg, fs), 0u);
  // A disabled gain stage passes the samples unchanged, mirrored.
  EXPECT_EQ(fs->audio_ring->data[479], 479);
  EXPECT_EQ(fs->audio_ring->data[480 + 479], 479);
}

// A hand-made two-sample frame over a mirrored ring of capacity 4 whose read position is 3, so
// the frame's samples sit at positions 3 and 0 and are read through the mirror.
TEST_F(FeatureStateTest, ExtractFrameTruncatesTowardZeroAndWrapsToSixteenBits) {
  // In the second case the second sample becomes 32767 + 3973 * 32768 / 4096 = 32767 + 31784 =
  // 64551 before the wrap. The first sample has no predecessor and is scaled by preemph_first
  // alone: -32768 * 123 / 4096 = -984.
  struct Case {
    int16_t x0, x1, w0, w1;
    int16_t want0, want1;
  } kCases[] = {
      {0, -1, 4096, 2048, 0, 0},  // (-4096 / 4096) x 2048 / 4096 truncates to 0, not -1
      {-32768, 32767, 4096, 4096, -984, -985},  // 64551 wraps to -985
      {4096, 4096, 2048, 4096, 61, 123},        // 123 x 4096 / 4096 x 2048 / 4096 = 61
  };
  for (const Case& c : kCases) {
    int16_t window[2] = {c.w0, c.w1};
    // Only the fields FrontendExtractFrame reads are filled in. If it starts to read another one,
    // this test must set it too.
    FeatureConfig cfg = {};
    cfg.window_samples = 2;
    cfg.step_samples = 1;
    cfg.window = window;
    cfg.preemph_coeff = 3973;
    cfg.preemph_first = 123;
    Int16Ring ring = {};
    ring.capacity = 4;
    ring.storage_len = 8;
    ring.headroom = 1;
    ASSERT_EQ(Int16RingAlloc(&ring, &arena_), 1);
    Int16RingReset(&ring);
    // Writing and consuming three samples moves the read position to 3, the last slot before the
    // wrap. The values 5, 6 and 7 would show up in out if the frame were read from the wrong
    // place.
    const int16_t lead[3] = {5, 6, 7};
    Int16RingWriteMirrored(&ring, lead, 3);
    Int16RingConsume(&ring, 3);
    const int16_t frame[2] = {c.x0, c.x1};
    Int16RingWriteMirrored(&ring, frame, 2);
    FeatureState fs = {};
    fs.audio_ring = &ring;
    int16_t out[2] = {};
    FrontendExtractFrame(&cfg, &fs, out);
    EXPECT_EQ(out[0], c.want0) << c.x0 << " " << c.x1;
    EXPECT_EQ(out[1], c.want1) << c.x0 << " " << c.x1;
    EXPECT_EQ(Int16RingFill(&ring), 1u);  // the step is consumed, the overlap stays
    // One step from position 3 in a ring of 4 wraps to 0.
    EXPECT_EQ(ring.read, 0u);
  }
}

TEST_F(FeatureStateTest, CreateRefusesWhatTheFrontEndCannotRun) {
  FeatureConfig* good = Config(WideParams(4, 4, 1), 16000);  // T = 9, N = 40
  ASSERT_NE(good, nullptr);
  // The unmodified configuration must succeed, otherwise the refusals below would prove nothing
  // about the field each case changes.
  ASSERT_NE(State(good), nullptr);
  // The configuration cases use the plain geometry, so the geometry cannot be what refuses them.
  // In the last case the channel stride equals kf, so the patches are not turned into columns, and
  // 13 patches of 3 cover just 39 of 40 channels.
  struct Case {
    const char* what;
    int32_t step_samples;    // 0: keep
    int32_t window_samples;  // 0: keep
    uint32_t channels;       // 1000: keep
    uint32_t stride;         // 1000: keep
    PatchLayout geometry;
  } kCases[] = {
      {"step 0", -1, 0, 1000, 1000, {}},
      {"window below the step", 0, 159, 1000, 1000, {}},
      {"no channels", 0, 0, 0, 1000, {}},
      {"stride 0", 0, 0, 1000, 0, {}},
      {"stride above T", 0, 0, 1000, 10, {}},
      {"patch without channels", 0, 0, 1000, 1000, Geometry(3, 0, 3, 0)},
      {"overlapping frames", 0, 0, 1000, 1000, Geometry(3, 4, 2, 4)},
      {"overlapping channels", 0, 0, 1000, 1000, Geometry(3, 4, 3, 2)},
      {"frames do not tile T", 0, 0, 1000, 1000, Geometry(2, 4, 2, 4)},
      {"channels do not tile N", 0, 0, 1000, 1000, Geometry(3, 3, 3, 3)},
      {"T-frame patches that do not tile N", 0, 0, 1000, 1000, Geometry(9, 3, 9, 3)},
  };
  for (const Case& c : kCases) {
    FeatureConfig cfg = *good;
    // Since 0 means keep, the table writes a step of 0 as -1.
    if (c.step_samples != 0) cfg.step_samples = c.step_samples == -1 ? 0 : c.step_samples;
    if (c.window_samples != 0) cfg.window_samples = c.window_samples;
    if (c.channels != 1000) cfg.mel_bank.num_channels = c.channels;
    if (c.stride != 1000) cfg.stride_frames = c.stride;
    EXPECT_EQ(FeatureStateCreate(0, &c.geometry, &cfg, nullptr, &arena_), nullptr) << c.what;
  }
}

TEST_F(FeatureStateTest, FirstLayerGeometryChoosesTheInputLayout) {
  FeatureConfig* cfg = Config(WideParams(4, 4, 1), 16000);  // T = 9, N = 40
  ASSERT_NE(cfg, nullptr);
  // Patch sizes round up to a multiple of 8: 3 * 4 = 12 becomes 16, a column of 9 becomes 16, and
  // 9 * 4 = 36 becomes 40. The input size follows, as in 3 time patches * 10 channel patches * 16
  // = 480.
  struct Case {
    PatchLayout geometry;
    uint8_t kt, kf, time_patches, freq_patches;
    uint16_t patch_stride, row_size;
    uint32_t input_size;
  } kCases[] = {
      {Geometry(0, 0, 0, 0), 0, 0, 0, 0, 0, 0, 360},      // plain
      {Geometry(3, 4, 3, 4), 3, 4, 3, 10, 16, 160, 480},  // 30 tiling patches of 16
      {Geometry(9, 3, 9, 1), 9, 1, 1, 40, 16, 640, 640},  // overlapping T-frame: columns
      {Geometry(9, 4, 9, 4), 9, 4, 1, 10, 40, 400, 400},  // T-frame patches that tile
  };
  for (const Case& c : kCases) {
    FeatureState* fs = State(cfg, 0, c.geometry);
    ASSERT_NE(fs, nullptr) << int{c.geometry.kt};
    const PatchLayout& p = fs->patch;
    EXPECT_EQ(p.kt, c.kt);
    EXPECT_EQ(p.kf, c.kf);
    EXPECT_EQ(p.time_patches, c.time_patches);
    EXPECT_EQ(p.freq_patches, c.freq_patches);
    EXPECT_EQ(p.patch_stride, c.patch_stride);
    EXPECT_EQ(p.row_size, c.row_size);
    EXPECT_EQ(FeatureStateInputSize(cfg, fs), c.input_size);
    // After derivation the strides equal the patch size, including the column case, where kf and
    // stride_f both become 1.
    if (c.kt != 0) {
      EXPECT_EQ(p.stride_t, c.kt);
      EXPECT_EQ(p.stride_f, c.kf);
    }
  }
}

}  // namespace
}  // namespace hotword
