#include "engine/network/net_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hotword {
namespace {

constexpr NetKernel kKernels[] = {kNetKernelPortable, kNetKernelSse2, kNetKernelAvx2};

// The oracle: exact sums reduced modulo 2^32.
template <typename In>
std::vector<int32_t> WrappedSums(const std::vector<In>& x, const std::vector<int8_t>& w,
                                 size_t pitch, uint32_t k, uint32_t rows) {
  std::vector<int32_t> sums(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    int64_t sum = 0;
    for (uint32_t j = 0; j < k; ++j) sum += int64_t{x[j]} * w[r * pitch + j];
    sums[r] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
  }
  return sums;
}

struct Case {
  uint32_t k;
  uint32_t rows;
  int pitch_extra;  // pitch = k + pitch_extra; -1 stands for pitch 0 (every row the first)
  bool extreme;     // full-scale values only: long sums wrap
};

// k covers every tail (16-wide, 8-wide, 4-wide steps), rows every remainder of the 4-row runs.
// The buffers end exactly at the last value a row reads, so that a sanitised build catches a read
// past the end.
template <typename In>
void ExpectKernelsMatchTheOracle(const Case* cases, size_t count, int lo, int hi) {
  std::mt19937 rng(77);
  for (size_t c = 0; c < count; ++c) {
    const Case& t = cases[c];
    const size_t pitch = t.pitch_extra < 0 ? 0 : t.k + static_cast<uint32_t>(t.pitch_extra);
    auto draw = [&](int a, int b) {
      if (t.extreme) return std::uniform_int_distribution<int>(0, 1)(rng) ? b : a;
      return std::uniform_int_distribution<int>(a, b)(rng);
    };
    std::vector<In> x(t.k);
    for (In& v : x) v = static_cast<In>(draw(lo, hi));
    std::vector<int8_t> w((t.rows - 1) * pitch + t.k);
    for (int8_t& v : w) v = static_cast<int8_t>(draw(-128, 127));
    const std::vector<int32_t> want = WrappedSums(x, w, pitch, t.k, t.rows);
    for (NetKernel kernel : kKernels) {
      if (!NetKernelAvailable(kernel)) continue;
      std::vector<int32_t> dots(t.rows, 0x5A5A5A5A);
      if constexpr (sizeof(In) == 2) {
        NetDotsInt16(kernel, x.data(), w.data(), pitch, t.k, t.rows, dots.data());
      } else {
        NetDotsInt8(kernel, x.data(), w.data(), pitch, t.k, t.rows, dots.data());
      }
      EXPECT_EQ(dots, want) << "kernel " << kernel << " k " << t.k << " rows " << t.rows
                            << " pitch " << pitch << (t.extreme ? " full scale" : "");
    }
  }
}

TEST(NetKernelsTest, EveryKernelGivesThePlainLoopsSumsOverInt16Inputs) {
  const Case kCases[] = {
      {4, 1, 0, false},    {8, 3, 0, false},   {12, 4, 0, false},  {16, 5, 3, false},
      {20, 9, 1, false},   {28, 7, 0, false},  {36, 8, 5, false},  {64, 16, 0, false},
      {1604, 6, 3, false}, {1604, 5, 0, true}, {1600, 4, 0, true}, {20, 6, -1, false},
      {12, 2, -1, true},
  };
  ExpectKernelsMatchTheOracle<int16_t>(kCases, sizeof kCases / sizeof kCases[0], -32768, 32767);
}

TEST(NetKernelsTest, EveryKernelGivesThePlainLoopsSumsOverInt8Inputs) {
  const Case kCases[] = {
      {8, 1, 0, false},   {16, 3, 0, false}, {24, 4, 1, false}, {40, 5, 0, false},
      {136, 9, 7, false}, {128, 4, 0, true}, {8, 6, -1, false}, {400, 13, 3, true},
  };
  ExpectKernelsMatchTheOracle<int8_t>(kCases, sizeof kCases / sizeof kCases[0], -128, 127);
}

TEST(NetKernelsTest, TheForwardPassKernelIsAvailable) {
  EXPECT_TRUE(NetKernelAvailable(NetKernelBest()));
  EXPECT_TRUE(NetKernelAvailable(kNetKernelPortable));
}

}  // namespace
}  // namespace hotword
