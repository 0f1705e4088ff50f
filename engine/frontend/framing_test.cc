/*
 * Runs the plain loop and each available vector form on the same random frames and requires equal
 * output, sample for sample. The generator has a fixed seed, so a failure repeats on the same
 * processor.
 */
#include "engine/frontend/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/frontend/frontend_kernels.h"

namespace hotword {
namespace {

// Every vector form this processor has against the plain loop on frames of every length up to
// 40 and the usual ones, with random, full-scale and alternating samples, Q12 windows and any
// 16-bit coefficient.
TEST(Framing, EveryVectorFormGivesThePlainLoopsSamples) {
  std::vector<uint32_t> paths;
  for (uint32_t path : {kFrontendPathAvx2, kFrontendPathAvx512}) {
    if (FrontendPathAvailable(path)) paths.push_back(path);
  }
  if (paths.empty()) GTEST_SKIP() << "no vector form here";
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<int> q12(0, 4096);
  // Each pair is coeff and first. {0, 4096} passes samples through unchanged, {4096, 0} leaves
  // pure differences, and the last three reach the int16 limits or negative factors.
  const int32_t coeffs[][2] = {{3973, 123},     {0, 4096},       {4096, 0}, {3891, 205},
                               {32767, -28671}, {-32768, 32767}, {-1, 4097}};
  std::vector<int32_t> counts;
  // Short lengths in a row cover frames smaller than a vector and every size of remainder.
  for (int32_t n = 1; n <= 40; ++n) counts.push_back(n);
  for (int32_t n : {160, 400, 441, 1103}) counts.push_back(n);
  for (uint32_t path : paths) {
    for (int32_t count : counts) {
      for (const auto& c : coeffs) {
        for (int kind = 0; kind < 3; ++kind) {
          std::vector<int16_t> x(count), w(count);
          for (int32_t i = 0; i < count; ++i) {
            // Kind 0 is random, kind 1 picks a full-scale value of random sign, and kind 2
            // alternates the extremes under a window of 4096, which is 1.0 in Q12.
            const int v = kind == 0   ? sample(rng)
                          : kind == 1 ? (sample(rng) < 0 ? -32768 : 32767)
                                      : (i & 1 ? -32768 : 32767);
            x[i] = static_cast<int16_t>(v);
            w[i] = static_cast<int16_t>(kind == 2 ? 4096 : q12(rng));
          }
          // The filler makes a skipped sample stand out.
          std::vector<int16_t> want(count), got(count, 0x5a5a);
          FramePreemphWindowPlain(x.data(), w.data(), c[0], c[1], count, want.data());
          FramePreemphWindowOn(path, x.data(), w.data(), c[0], c[1], count, got.data());
          ASSERT_EQ(got, want) << "path " << path << " count " << count << " coeff " << c[0]
                               << " kind " << kind;
        }
      }
    }
  }
}

}  // namespace
}  // namespace hotword
