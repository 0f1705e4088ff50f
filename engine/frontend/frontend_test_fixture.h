// Test support for the front-end state tests: an arena per test and small configurations built
// through FeatureConfigInit.
#ifndef ENGINE_FRONTEND_FRONTEND_TEST_FIXTURE_H_
#define ENGINE_FRONTEND_FRONTEND_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/feature_state.h"
#include "engine/model/arena.h"
#include "engine/model/model_file.h"

namespace hotword {

// 8000 Hz: frames of 32 samples every 16, a 32-point FFT (250 Hz per bin) and 4 mel channels
// from 100 to 3500 Hz; their segments hold bins 1 | 2-3 | 4-5 | 6-8 | 9-13.
constexpr uint32_t kSmallRate = 8000;
constexpr uint32_t kSmallChannels = 4;

inline FeatureParams SmallParams(uint32_t left, uint32_t right, uint32_t stride) {
  FeatureParams p = {};
  p.step_ms = 2;
  p.window_ms = 4;
  p.preemphasis = 0.97f;
  p.context_left = left;
  p.context_right = right;
  p.stride_frames = stride;
  p.mel = {12, kSmallChannels, 3500.0f, 100.0f, 64};
  p.noise_floor = {0.04f, 0.05f, 0};
  p.input_gain = {0, 30.0f, 10.0f, 10, 100.0f, 10};
  return p;
}

// 16000 Hz, 25 ms frames every 10 ms, 40 channels from 125 to 7600 Hz.
inline FeatureParams WideParams(uint32_t left, uint32_t right, uint32_t stride) {
  FeatureParams p = SmallParams(left, right, stride);
  p.step_ms = 10;
  p.window_ms = 25;
  p.mel = {12, 40, 7600.0f, 125.0f, 64};
  return p;
}

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  FeatureConfig* Config(const FeatureParams& params, uint32_t rate = kSmallRate) {
    return FeatureConfigInit(&params, rate, nullptr, &arena_);
  }
  FeatureState* State(const FeatureConfig* cfg, uint32_t extra_frames = 0,
                      PatchLayout geometry = PatchLayout{}) {
    return FeatureStateCreate(extra_frames, &geometry, cfg, nullptr, &arena_);
  }

  Arena arena_;
};

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FRONTEND_TEST_FIXTURE_H_
