#include "engine/network/net_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hotword {
namespace {

constexpr NetKernel kKernels[] = {kNetKernelPortable, kNetKernelSse2, kNetKernelAvx2,
                                  kNetKernelAvx512};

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

// k covers every tail (16-wide, 8-wide, 4-wide steps), rows every remainder of the 8- and 4-row
// blocks.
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
      {4, 1, 0, false},
      {8, 3, 0, false},
      {12, 4, 0, false},
      {16, 5, 3, false},
      {20, 9, 1, false},
      {28, 7, 0, false},
      {36, 8, 5, false},
      {64, 16, 0, false},
      {1604, 6, 3, false},
      {1604, 5, 0, true},
      {1600, 4, 0, true},
      {20, 6, -1, false},
      {12, 2, -1, true},
      {60, 5, 2, false},
      {92, 4, 0, true},
      {128, 3, 1, false},
      {4164, 5, 1, true},
      {4100, 3, 0, false},
      {2048, 4, 0, true},
      // Rows in blocks of 8 and every remainder after them (a block of 4, then one by one).
      {16, 8, 0, false},
      {1600, 8, 0, true},
      {20, 9, 3, false},
      {44, 12, 1, false},
      {28, 13, 0, false},
      {64, 15, 2, false},
      {1604, 16, 0, false},
      {40, 17, 5, false},
      {12, 23, 0, true},
      {36, 24, -1, false},
      {4, 31, 1, false},
      {1596, 128, 0, false},
  };
  ExpectKernelsMatchTheOracle<int16_t>(kCases, sizeof kCases / sizeof kCases[0], -32768, 32767);
}

TEST(NetKernelsTest, EveryKernelGivesThePlainLoopsSumsOverInt8Inputs) {
  const Case kCases[] = {
      {8, 1, 0, false},
      {16, 3, 0, false},
      {24, 4, 1, false},
      {40, 5, 0, false},
      {136, 9, 7, false},
      {128, 4, 0, true},
      {8, 6, -1, false},
      {400, 13, 3, true},
      {56, 5, 1, false},
      {88, 4, 0, true},
      {48, 2, 0, false},
      // Widened once to int16 and run 8 rows at a time up to 1024 inputs; longer ones are not.
      {1024, 9, 0, true},
      {1016, 17, 3, false},
      {1032, 9, 1, false},
      {2056, 5, 0, true},
      {24, 16, 0, false},
      {8, 12, 1, true},
  };
  ExpectKernelsMatchTheOracle<int8_t>(kCases, sizeof kCases / sizeof kCases[0], -128, 127);
}

struct PatchCase {
  uint32_t k;
  uint32_t rows;  // per patch
  uint32_t patches;
  uint32_t stride;  // inputs from one patch to the next (below k: patches overlap)
  uint32_t shared;  // 1: every patch has the same rows (a convolution)
  int pitch_extra;  // pitch = k + pitch_extra
  bool extreme;     // full-scale values only: long sums wrap
};

// Every patch's sums as the oracle gives them for that patch's inputs and rows; the buffers end
// at the last value read.
TEST(NetKernelsTest, EveryKernelGivesThePlainLoopsSumsOverPatches) {
  const PatchCase kCases[] = {
      {64, 16, 25, 64, 0, 0, false},   // the patched reference model's first layer
      {320, 32, 9, 160, 1, 0, false},  // the conv reference model's (overlapping patches)
      {320, 32, 9, 160, 1, 0, true},  {4, 1, 1, 4, 1, 0, false},     {12, 3, 2, 12, 1, 1, false},
      {20, 5, 3, 8, 1, 3, false},  // rows past the 4-row blocks, an odd patch after the pairs
      {28, 6, 4, 28, 1, 0, true},     {36, 7, 5, 40, 1, 2, false},   {44, 9, 7, 12, 0, 1, false},
      {1604, 4, 3, 1604, 1, 0, true}, {1604, 9, 2, 800, 0, 5, true}, {16, 8, 1, 16, 0, 0, false},
  };
  std::mt19937 rng(91);
  for (const PatchCase& t : kCases) {
    const size_t pitch = t.k + static_cast<uint32_t>(t.pitch_extra);
    auto draw = [&](int a, int b) {
      if (t.extreme) return std::uniform_int_distribution<int>(0, 1)(rng) ? b : a;
      return std::uniform_int_distribution<int>(a, b)(rng);
    };
    std::vector<int16_t> x(size_t{t.patches - 1} * t.stride + t.k);
    for (int16_t& v : x) v = static_cast<int16_t>(draw(-32768, 32767));
    const size_t all_rows = t.shared != 0 ? t.rows : size_t{t.rows} * t.patches;
    std::vector<int8_t> w((all_rows - 1) * pitch + t.k);
    for (int8_t& v : w) v = static_cast<int8_t>(draw(-128, 127));
    std::vector<int32_t> want;
    for (uint32_t p = 0; p < t.patches; ++p) {
      const std::vector<int16_t> patch(x.begin() + size_t{p} * t.stride,
                                       x.begin() + size_t{p} * t.stride + t.k);
      const size_t first = t.shared != 0 ? 0 : size_t{p} * t.rows * pitch;
      const std::vector<int8_t> rows(w.begin() + static_cast<std::ptrdiff_t>(first), w.end());
      const std::vector<int32_t> sums = WrappedSums(patch, rows, pitch, t.k, t.rows);
      want.insert(want.end(), sums.begin(), sums.end());
    }
    for (NetKernel kernel : kKernels) {
      if (!NetKernelAvailable(kernel)) continue;
      std::vector<int32_t> dots(want.size(), 0x5A5A5A5A);
      NetPatchDotsInt16(kernel, x.data(), t.stride, w.data(), pitch, t.k, t.rows, t.patches,
                        t.shared, dots.data());
      EXPECT_EQ(dots, want) << "kernel " << kernel << " k " << t.k << " rows " << t.rows
                            << " patches " << t.patches << " stride " << t.stride
                            << (t.shared != 0 ? " shared" : "") << (t.extreme ? " full scale" : "");
    }
  }
}

// bias + dot, rectified unless linear, divided truncating toward zero, saturated: the oracle of
// the requantisation, in 64 bits.
int8_t RequantisedByDivision(int32_t dot, int32_t bias, uint32_t linear, int32_t d) {
  int64_t v = static_cast<int32_t>(static_cast<uint32_t>(dot) + static_cast<uint32_t>(bias));
  if (linear == 0 && v < 0) v = 0;
  const int64_t q = v / d;
  return static_cast<int8_t>(q > 127 ? 127 : q < -128 ? -128 : q);
}

TEST(NetKernelsTest, EveryKernelRequantisesLikeTheDivision) {
  const int32_t kDivisors[] = {
      1,     -1,       2,         -2,   3,       -3,        7,         100,
      -641,  255,      256,       -257, 1 << 30, INT32_MIN, INT32_MAX, INT32_MIN + 1,
      65537, -1000003, 123456789, 46341};
  std::mt19937 rng(5);
  for (int32_t d : kDivisors) {
    const NetDivisor magic = NetDivisorMake(d);
    // Sums where truncation and saturation are easy to get wrong: the int32 ends, 0 and 1 either
    // side, the multiples of d either side of them, and those at the saturation points.
    std::vector<int32_t> sums = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 0, 1, -1};
    for (int64_t m : {int64_t{1}, int64_t{2}, int64_t{127}, int64_t{128}, int64_t{129},
                      int64_t{-128}, int64_t{-129}, int64_t{-1}, int64_t{-2}}) {
      for (int64_t e = -1; e <= 1; ++e) {
        const int64_t n = m * d + e;
        if (n >= INT32_MIN && n <= INT32_MAX) sums.push_back(static_cast<int32_t>(n));
      }
    }
    while (sums.size() % 8 != 3) {  // a remainder after the vectors
      sums.push_back(static_cast<int32_t>(static_cast<uint32_t>(rng())) >> (sums.size() % 32));
    }
    const uint32_t count = static_cast<uint32_t>(sums.size());
    for (uint32_t linear = 0; linear <= 1; ++linear) {
      // The biases: zero, then random (the sums of bias and dot wrap).
      for (int round = 0; round < 2; ++round) {
        std::vector<int32_t> dots(count);
        std::vector<uint8_t> biases(count * 4);
        for (uint32_t i = 0; i < count; ++i) {
          const int32_t bias = round == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(rng()));
          dots[i] =
              static_cast<int32_t>(static_cast<uint32_t>(sums[i]) - static_cast<uint32_t>(bias));
          for (int b = 0; b < 4; ++b) {
            biases[i * 4 + b] = static_cast<uint8_t>(static_cast<uint32_t>(bias) >> (8 * b));
          }
        }
        std::vector<int8_t> want(count);
        for (uint32_t i = 0; i < count; ++i) {
          const int32_t bias =
              static_cast<int32_t>(static_cast<uint32_t>(sums[i]) - static_cast<uint32_t>(dots[i]));
          want[i] = RequantisedByDivision(dots[i], bias, linear, d);
        }
        for (NetKernel kernel : kKernels) {
          if (!NetKernelAvailable(kernel)) continue;
          std::vector<int8_t> got(count, 0x5A);
          NetRequantiseUnchecked(kernel, dots.data(), biases.data(), count, linear, magic,
                                 got.data());
          EXPECT_EQ(got, want) << "kernel " << kernel << " divisor " << d << " linear " << linear;
        }
      }
    }
  }
}

// n / d by the multiplication against the hardware division (64-bit, where INT32_MIN / -1 is
// 2^31); stops at the first difference.
bool DivisionMatches(const NetDivisor& magic, int32_t d, int32_t n) {
  const int64_t want = int64_t{n} / d;
  const int64_t got = NetDivisorDivide(magic, n);
  EXPECT_EQ(got, want) << n << " / " << d;
  return got == want;
}

// Dividends where truncation is easy to get wrong: the int32 ends, 0 and 1 either side, and the
// multiples of d either side of them (the largest, the smallest, and a few in between).
bool DivisionMatchesAtTheEdges(int32_t d) {
  const NetDivisor magic = NetDivisorMake(d);
  const int64_t dd = d;
  const int64_t top = INT32_MAX / dd * dd;  // the multiples of d nearest to the int32 ends
  const int64_t bottom = INT32_MIN / dd * dd;
  const int64_t bases[] = {INT32_MIN, INT32_MAX, 0,      dd,       -dd,        2 * dd,
                           -2 * dd,   top,       bottom, top - dd, bottom + dd};
  for (int64_t base : bases) {
    for (int64_t e = -2; e <= 2; ++e) {
      const int64_t n = base + e;
      if (n < INT32_MIN || n > INT32_MAX) continue;
      if (!DivisionMatches(magic, d, static_cast<int32_t>(n))) return false;
    }
  }
  return true;
}

TEST(NetDivisorTest, DividesLikeTheHardwareForEveryKindOfDivisor) {
  std::vector<int32_t> divisors = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1};
  for (int32_t d = -4096; d <= 4096; ++d) {
    if (d != 0) divisors.push_back(d);
  }
  for (int bit = 12; bit < 31; ++bit) {  // powers of two and their neighbours, both signs
    for (int32_t e = -1; e <= 1; ++e) {
      const int32_t d = static_cast<int32_t>((int64_t{1} << bit) + e);
      divisors.push_back(d);
      divisors.push_back(-d);
    }
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {  // random divisors of every magnitude
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(rng())) >> (i % 31);
    if (d != 0) divisors.push_back(d);
  }
  for (int32_t d : divisors) {
    if (!DivisionMatchesAtTheEdges(d)) return;
    const NetDivisor magic = NetDivisorMake(d);
    for (int i = 0; i < 200; ++i) {
      const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(rng())) >> (i % 32);
      if (!DivisionMatches(magic, d, n)) return;
    }
  }
}

TEST(NetDivisorTest, DividesEverySmallDividendLikeTheHardware) {
  const int32_t kDivisors[] = {1, -1, 2, -2, 3, -3, 7, 100, -641, 1 << 30, INT32_MIN, INT32_MAX};
  for (int32_t d : kDivisors) {
    const NetDivisor magic = NetDivisorMake(d);
    for (int32_t n = -(1 << 18); n <= (1 << 18); ++n) {
      if (!DivisionMatches(magic, d, n)) return;
    }
  }
}

}  // namespace
}  // namespace hotword
