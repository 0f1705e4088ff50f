#include "engine/frontend/frontend_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/frontend/frontend_test_fixture.h"
#include "engine/frontend/spectrum.h"
#include "engine/frontend/window.h"
#include "engine/util/fixed_math.h"

namespace hotword {
namespace {

// The vector paths this processor has; the plain loop is the oracle of each.
std::vector<uint32_t> VectorPaths() {
  std::vector<uint32_t> paths;
  for (uint32_t path : {kFrontendPathAvx2, kFrontendPathAvx512}) {
    if (FrontendPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

const char* PathName(uint32_t path) {
  return path == kFrontendPathAvx512 ? "avx512" : path == kFrontendPathAvx2 ? "avx2" : "plain";
}

TEST(FrontendKernels, ThePlainPathAlwaysRunsAndTheBestIsAvailable) {
  EXPECT_EQ(FrontendPathAvailable(kFrontendPathPlain), 1);
  EXPECT_EQ(FrontendPathAvailable(FrontendBestPath()), 1);
  EXPECT_EQ(FrontendPathAvailable(7), 0);
  for (uint32_t path : VectorPaths()) EXPECT_GE(FrontendBestPath(), path);
}

// Roots of xs on path, batch by batch of every length from 1 to 13 (so every tail is run), with
// the plain ISqrt64 of each value as the oracle.
void ExpectRootsMatch(uint32_t path, const std::vector<uint64_t>& xs) {
  std::vector<int64_t> sums(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) sums[i] = static_cast<int64_t>(xs[i]);
  size_t at = 0;
  for (uint32_t batch = 1; at < xs.size(); batch = batch % 13 + 1) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(batch, xs.size() - at));
    std::vector<uint32_t> got(n + 1, 0xA5A5A5A5u);
    MelMagnitudesCompute(path, sums.data() + at, n, got.data());
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], ISqrt64(xs[at + i])) << PathName(path) << " x " << xs[at + i];
    }
    ASSERT_EQ(got[n], 0xA5A5A5A5u) << "written past the count";
    at += n;
  }
}

// Every place where the nearest root changes or the caps act: around n^2 - n, n^2 and n^2 + n
// for n near every power of two (and random n of every size), the caps at 65535 below 2^32 and
// 2^32 - 1 at the top, every x below 2^16, and random x of every bit length.
std::vector<uint64_t> RootCases() {
  std::vector<uint64_t> xs;
  for (uint64_t x = 0; x < (1u << 16); ++x) xs.push_back(x);
  std::mt19937_64 rng(5);
  // x from n^2 - n - 2 to n^2 + n + 2, the values that fit 64 bits.
  auto around = [&xs](uint64_t n) {
    uint64_t sq = 0;
    if (__builtin_mul_overflow(n, n, &sq)) return;
    for (const int64_t side : {-1, 0, 1}) {
      for (int64_t d = -2; d <= 2; ++d) {
        const int64_t offset = side * static_cast<int64_t>(n) + d;
        uint64_t x = 0;
        const bool out = offset < 0 ? __builtin_sub_overflow(sq, static_cast<uint64_t>(-offset), &x)
                                    : __builtin_add_overflow(sq, static_cast<uint64_t>(offset), &x);
        if (!out) xs.push_back(x);
      }
    }
  };
  for (int k = 1; k <= 32; ++k) {
    const uint64_t p = uint64_t{1} << k;
    for (uint64_t n : {p - 2, p - 1, p, p + 1}) around(n);
    for (int i = 0; i < 64; ++i) around((p >> 1) + rng() % (p >> 1));
  }
  for (int b = 1; b <= 64; ++b) {
    const uint64_t top = uint64_t{1} << (b - 1);
    for (int i = 0; i < 256; ++i) xs.push_back(top | (rng() & (top - 1)));
  }
  const uint64_t top = 0xffffffffull;
  for (uint64_t x : {top, uint64_t{65535} * 65535, uint64_t{65535} * 65535 + 65535,
                     uint64_t{65535} * 65535 + 65536, top + 1, UINT64_MAX, UINT64_MAX - 1,
                     top * top, top * top + top, top * top + top + 1}) {
    xs.push_back(x);
  }
  return xs;
}

TEST(FrontendKernels, EveryPathRoundsEveryRootAsTheDigitByDigitRoot) {
  const std::vector<uint32_t> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path here";
  const std::vector<uint64_t> xs = RootCases();
  for (uint32_t path : paths) ExpectRootsMatch(path, xs);
}

// Every 32-bit value (a few minutes per path); run by hand after a change to the roots.
TEST(FrontendKernels, DISABLED_EveryPathGivesEvery32BitRoot) {
  for (uint32_t path : VectorPaths()) {
    std::vector<int64_t> sums(1 << 16);
    std::vector<uint32_t> got(1 << 16);
    for (uint64_t high = 0; high < (1u << 16); ++high) {
      for (uint64_t low = 0; low < (1u << 16); ++low) sums[low] = static_cast<int64_t>(high << 16 | low);
      MelMagnitudesCompute(path, sums.data(), 1u << 16, got.data());
      for (uint32_t i = 0; i < (1u << 16); ++i) {
        ASSERT_EQ(got[i], ISqrt64(static_cast<uint64_t>(sums[i]))) << PathName(path) << " " << sums[i];
      }
    }
  }
}

// Magnitudes and estimates for the noise floor: zeros, full scale, values on both sides of the
// estimates by a little (estimates near the 32-bit wrap among them) and random values of every
// bit length.
uint32_t NoiseFloorValue(std::mt19937* rng) {
  const uint32_t r = static_cast<uint32_t>((*rng)());
  switch ((*rng)() % 6) {
    case 0:
      return 0;
    case 1:
      return UINT32_MAX - r % 4;
    case 2:
      return r % 64;
    default:
      return r >> ((*rng)() % 32);
  }
}

// Every path gives the plain loop's magnitudes and estimates, frame after frame, for every
// channel count up to 70 (every tail of every vector width), with clamp on and off, the
// reference Q14 values and extremes whose 64-bit sums wrap.
TEST(FrontendKernels, EveryPathFloorsAsThePlainLoop) {
  const std::vector<uint32_t> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path here";
  const NoiseFloorConfig configs[] = {
      {655, 15729, 819, 0},
      {655, 15729, 819, 1},
      {16384, 0, 16384, 1},
      {0, 16384, 0, 0},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, 0},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, 1},
      {0x80000000u, 0x7fffffffu, 0xC0000000u, 1},
  };
  std::mt19937 rng(21);
  for (uint32_t path : paths) {
    for (const NoiseFloorConfig& config : configs) {
      for (uint32_t count = 0; count <= 70; ++count) {
        std::vector<uint32_t> want_estimates(count + 1), got_estimates(count + 1);
        for (uint32_t c = 0; c < count; ++c) want_estimates[c] = NoiseFloorValue(&rng);
        want_estimates[count] = 0xA5A5A5A5u;  // past the count: never written
        std::copy(want_estimates.begin(), want_estimates.end(), got_estimates.begin());
        NoiseFloorState want_state = {static_cast<uint16_t>(count), want_estimates.data()};
        NoiseFloorState got_state = {static_cast<uint16_t>(count), got_estimates.data()};
        for (int frame = 0; frame < 6; ++frame) {
          std::vector<uint32_t> want(count + 1, 0x5A5A5A5Au);
          for (uint32_t c = 0; c < count; ++c) {
            // Every other frame, values a step away from the estimates.
            const uint32_t step = static_cast<uint32_t>(rng() % 5) - 2;
            want[c] = frame % 2 ? want_estimates[c] + step : NoiseFloorValue(&rng);
          }
          std::vector<uint32_t> got = want;
          NoiseFloorApply(&config, &want_state, want.data());
          NoiseFloorApplyOn(path, &config, &got_state, got.data());
          ASSERT_EQ(got, want) << PathName(path) << " count " << count << " frame " << frame
                               << " clamp " << config.clamp << " smoothing " << config.smoothing;
          ASSERT_EQ(got_estimates, want_estimates)
              << PathName(path) << " count " << count << " frame " << frame;
        }
      }
    }
  }
}

class FrontendKernelsTest : public FrontendTest {};

// Features of magnitudes of every bit length and at the edges (0, 1, the rounding of the
// divisor, the 32-bit wrap of m + d/2, full scale), for every power-of-two divisor a model can
// have and two others, and log scales up to the 32-bit wrap of the scaling.
TEST_F(FrontendKernelsTest, EveryPathGivesThePlainFeatures) {
  const std::vector<uint32_t> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path here";
  uint32_t size = 0;
  LogTable* table = LogTableCreate(&arena_, &size);
  ASSERT_NE(table, nullptr);
  std::mt19937 rng(9);
  std::vector<uint32_t> ms;
  for (uint32_t m = 0; m < 5000; ++m) ms.push_back(m);
  for (int b = 1; b <= 32; ++b) {
    const uint32_t top = 1u << (b - 1);
    for (int i = 0; i < 200; ++i) ms.push_back(top | (static_cast<uint32_t>(rng()) & (top - 1)));
    ms.push_back(top - 1);
    ms.push_back(top);
  }
  for (uint32_t m : {0xffffffffu, 0xfffffffeu, 0xfffffff0u, 0x80000000u, 0x7fffffffu}) {
    ms.push_back(m);
  }
  const uint32_t divisors[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 2048, 3, 12};
  const uint32_t scales[] = {64, 1000, 2954, 0, 1, 3000, 65535, 0xffffffffu};
  FeatureConfig cfg = {};
  cfg.log_table = table;
  for (uint32_t path : paths) {
    for (uint32_t d : divisors) {
      for (uint32_t scale : scales) {
        cfg.magnitude_divisor = d;
        cfg.log_scale = scale;
        for (uint32_t count : {uint32_t{1}, uint32_t{7}, uint32_t{17}, uint32_t{40},
                               static_cast<uint32_t>(ms.size())}) {
          for (size_t at = 0; at + count <= ms.size(); at += count) {
            std::vector<int16_t> want(count), got(count + 1, 0x5a5a);
            for (uint32_t c = 0; c < count; ++c) want[c] = FeatureFromMagnitude(ms[at + c], &cfg);
            FeaturesCompute(path, ms.data() + at, count, &cfg, got.data());
            ASSERT_EQ(got[count], 0x5a5a) << "written past the count";
            got.pop_back();
            ASSERT_EQ(got, want) << PathName(path) << " d " << d << " scale " << scale << " at "
                                 << at << " count " << count;
          }
        }
      }
    }
  }
}

// A table with other entries (every entry read, each pair's difference in any direction) gives
// the plain features too: the vector paths look the entries up, they do not assume them.
TEST_F(FrontendKernelsTest, EveryPathReadsTheModelsLogTable) {
  const std::vector<uint32_t> paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path here";
  LogTable table;
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < kLogTableSize; ++i) table.entry[i] = static_cast<int32_t>(rng() % 6000);
  FeatureConfig cfg = {};
  cfg.log_table = &table;
  cfg.magnitude_divisor = 8;
  cfg.log_scale = 1000;
  std::vector<uint32_t> ms(4096);
  for (uint32_t& m : ms) m = static_cast<uint32_t>(rng() >> (rng() % 32));
  for (uint32_t path : paths) {
    std::vector<int16_t> want(ms.size()), got(ms.size());
    for (size_t c = 0; c < ms.size(); ++c) want[c] = FeatureFromMagnitude(ms[c], &cfg);
    FeaturesCompute(path, ms.data(), static_cast<uint32_t>(ms.size()), &cfg, got.data());
    ASSERT_EQ(got, want) << PathName(path);
  }
}

// The front end with its path forced gives the plain path's windows over a stream of speech-
// like audio at 16000 Hz (a gliding tone over noise, with a full-scale stretch and silence).
TEST_F(FrontendKernelsTest, FrontEndOnEveryPathGivesThePlainWindows) {
  FeatureConfig* cfg = Config(WideParams(2, 2, 1), 16000);
  ASSERT_NE(cfg, nullptr);
  std::mt19937 rng(8);
  std::vector<int16_t> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    double v = 8000 * std::sin(6.283 * (200 + 3000 * t) * t) + static_cast<double>(rng() % 400) - 200;
    if (i >= 4000 && i < 5000) v = (i & 8) ? 32767 : -32768;
    if (i >= 9000 && i < 11000) v = 0;
    audio[i] = static_cast<int16_t>(v);
  }
  auto windows = [&](uint32_t path) {
    FeatureState* fs = State(cfg);
    EXPECT_NE(fs, nullptr);
    fs->kernel_path = path;
    std::vector<int16_t> all;
    std::vector<int16_t> out(cfg->stacked_size);
    int64_t step = 0;
    size_t at = 0;
    while (at < audio.size()) {
      at += FrontendFeedSamples(audio.data() + at, static_cast<uint32_t>(audio.size() - at), cfg, fs);
      while (FrontendNextWindow(cfg, fs, out.data(), nullptr, &step)) {
        all.insert(all.end(), out.begin(), out.end());
      }
    }
    return all;
  };
  const std::vector<int16_t> want = windows(kFrontendPathPlain);
  ASSERT_GT(want.size(), 90u * cfg->stacked_size);
  for (uint32_t path : VectorPaths()) EXPECT_EQ(windows(path), want) << PathName(path);
}

TEST_F(FrontendKernelsTest, TheFrontEndRunsTheFastestPath) {
  FeatureConfig* cfg = Config(WideParams(2, 2, 1), 16000);
  ASSERT_NE(cfg, nullptr);
  FeatureState* fs = State(cfg);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->kernel_path, FrontendBestPath());
}

}  // namespace
}  // namespace hotword
