/*
 * Checks the noise-floor step with hand-worked single values, then against a branching reference
 * over random frames. Both steps overwrite magnitudes and estimates in place, so inputs are copied
 * before a call and estimates carry over from frame to frame. States come from the fixture's heap
 * arena and are given up together in TearDown.
 */
#include "engine/frontend/noise_floor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/model/arena.h"

namespace hotword {
namespace {

class NoiseFloorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }
  Arena arena_;
};

// The Q14 values of smoothing 0.04 and floor ratio 0.05.
constexpr NoiseFloorConfig kDefaults = {655, 15729, 819, 0};
// Differs from the defaults only in clamp, which matters only for a magnitude below its updated
// estimate. The smoothing shares sum to 16384, so a magnitude equal to its estimate leaves the
// estimate unchanged.
constexpr NoiseFloorConfig kClamped = {655, 15729, 819, 1};

// The first case shows the order: 655 * 1000 >> 14 = 39 becomes the estimate, and 1000 - 39 = 961
// remains. Subtracting the old estimate of 0 would leave 1000.
TEST_F(NoiseFloorTest, UpdatesTheEstimateBeforeSubtractingIt) {
  struct Case {
    NoiseFloorConfig config;
    uint32_t estimate, x;
    uint32_t want_estimate, want_x;
  } kCases[] = {
      {kDefaults, 0, 1000, 39, 961},      // estimate 39, floor 49
      {kDefaults, 1000, 10, 960, 0},      // below the estimate: only the floor (0) is left
      {kClamped, 1000, 10, 10, 0},        // and with clamp the estimate drops to the value
      {kDefaults, 1000, 1000, 1000, 49},  // at the estimate: the floor, 5% of the value
      {kDefaults, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    NoiseFloorState* state = NoiseFloorStateCreate(1, nullptr, &arena_);
    ASSERT_NE(state, nullptr);
    state->estimates[0] = c.estimate;
    uint32_t x = c.x;
    NoiseFloorApply(&c.config, state, &x);
    EXPECT_EQ(state->estimates[0], c.want_estimate) << c.estimate << " " << c.x;
    EXPECT_EQ(x, c.want_x) << c.estimate << " " << c.x;
  }
}

TEST_F(NoiseFloorTest, ChannelsAreIndependentAndResetToZero) {
  NoiseFloorState* state = NoiseFloorStateCreate(3, nullptr, &arena_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->channel_count, 3u);
  uint32_t x[3] = {1000, 0, 1000};
  // Only channel 2 starts with an estimate, so equal magnitudes in channels 0 and 2 must give
  // different results.
  state->estimates[2] = 1000;
  NoiseFloorApply(&kDefaults, state, x);
  EXPECT_EQ(x[0], 961u);
  EXPECT_EQ(x[1], 0u);
  EXPECT_EQ(x[2], 49u);
  EXPECT_EQ(state->estimates[0], 39u);
  NoiseFloorStateReset(state);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(state->estimates[c], 0u);
}

// The step with branches, as first written: the oracle of the branch-free one.
void ReferenceNoiseFloor(const NoiseFloorConfig& config, uint32_t* estimates, uint32_t* x,
                         uint32_t count) {
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t value = x[c];
    // The products need 64 bits; with shares summing to 16384 the result is a weighted mean and
    // fits 32 bits again.
    const uint32_t estimate =
        static_cast<uint32_t>((uint64_t{config.one_minus_smoothing} * estimates[c] +
                               uint64_t{config.smoothing} * value) >>
                              14);
    estimates[c] = estimate;
    const uint32_t floor = static_cast<uint32_t>((value * uint64_t{config.floor_ratio}) >> 14);
    // Comparing first keeps the unsigned difference from wrapping. Equality belongs here too: the
    // difference is 0, so the floor wins.
    if (value >= estimate) {
      x[c] = value - estimate > floor ? value - estimate : floor;
    } else {
      x[c] = floor;
      // Replaces the smoothed estimate stored above, after it has decided the branch.
      if (config.clamp != 0) estimates[c] = value;
    }
  }
}

TEST_F(NoiseFloorTest, MatchesTheStepWithBranchesOnRandomMagnitudes) {
  constexpr uint32_t kChannels = 40;
  std::mt19937 random(21);
  for (int run = 0; run < 200; ++run) {
    NoiseFloorConfig config;
    // The modulus 16385 lets the share reach both ends, 0 and 16384 (1.0 in Q14).
    config.smoothing = static_cast<uint32_t>(random() % 16385);
    config.one_minus_smoothing = 16384 - config.smoothing;
    config.floor_ratio = static_cast<uint32_t>(random() % 16385);
    config.clamp = static_cast<uint32_t>(run % 2);
    NoiseFloorState* state = NoiseFloorStateCreate(kChannels, nullptr, &arena_);
    ASSERT_NE(state, nullptr);
    // Starts at zero like the new state's estimates, so both sides share the same history.
    std::vector<uint32_t> estimates(kChannels, 0);
    for (int frame = 0; frame < 50; ++frame) {
      std::vector<uint32_t> x(kChannels);
      // Magnitudes of every size, so that they fall on both sides of their estimates.
      for (uint32_t& v : x) v = static_cast<uint32_t>(random()) >> (random() % 32);
      std::vector<uint32_t> want = x;
      ReferenceNoiseFloor(config, estimates.data(), want.data(), kChannels);
      NoiseFloorApply(&config, state, x.data());
      ASSERT_EQ(x, want) << "run " << run << " frame " << frame;
      // Estimates are compared every frame as well, since a wrong one might not show in that
      // frame's output.
      ASSERT_EQ(std::vector<uint32_t>(state->estimates, state->estimates + kChannels), estimates);
    }
  }
}

TEST_F(NoiseFloorTest, RefusesMoreChannelsThanTheCountHolds) {
  // 65535 is the largest count 16 bits hold; 65536 would be stored as 0 channels, so it is refused
  // before anything is allocated.
  EXPECT_NE(NoiseFloorStateCreate(65535, nullptr, &arena_), nullptr);
  EXPECT_EQ(NoiseFloorStateCreate(65536, nullptr, &arena_), nullptr);
}

}  // namespace
}  // namespace hotword
