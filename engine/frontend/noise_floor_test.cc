#include "engine/frontend/noise_floor.h"

#include <gtest/gtest.h>

#include <cstdint>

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
constexpr NoiseFloorConfig kClamped = {655, 15729, 819, 1};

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
  state->estimates[2] = 1000;
  NoiseFloorApply(&kDefaults, state, x);
  EXPECT_EQ(x[0], 961u);
  EXPECT_EQ(x[1], 0u);
  EXPECT_EQ(x[2], 49u);
  EXPECT_EQ(state->estimates[0], 39u);
  NoiseFloorStateReset(state);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(state->estimates[c], 0u);
}

TEST_F(NoiseFloorTest, RefusesMoreChannelsThanTheCountHolds) {
  EXPECT_NE(NoiseFloorStateCreate(65535, nullptr, &arena_), nullptr);
  EXPECT_EQ(NoiseFloorStateCreate(65536, nullptr, &arena_), nullptr);
}

}  // namespace
}  // namespace hotword
