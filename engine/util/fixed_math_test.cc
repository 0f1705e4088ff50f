/*
 * Checks the integer logarithm, the square roots and the float conversions against worked values,
 * and the first two also against slower reference versions kept here. MakeLogTable supplies the
 * table that both logarithm versions read, so a mismatch points at the arithmetic and not at the
 * entries. RootsMatch compares the roots with the digit-by-digit reference and reports back, which
 * lets long sweeps stop at the first mismatch. Random inputs come from generators with fixed
 * seeds, so the runs are repeatable.
 */
#include "engine/util/fixed_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace hotword {
namespace {

// The table as the front-end configuration builds it: log2(1 + i/128) - i/128 in Q16, half up.
LogTable MakeLogTable() {
  LogTable table;
  // The last entry, 128, is needed because the interpolation reads entry[s + 1] and s reaches 127.
  for (uint32_t i = 0; i < kLogTableSize; ++i) {
    const double x = i * 0.0078125 + 1.0;
    // Dividing by ln 2 turns the natural logarithm into log2. On this range log2(x) is not below x
    // - 1, so adding 0.5 and truncating rounds half up.
    table.entry[i] =
        static_cast<int32_t>((std::log(x) / 0.6931471805599453 - (x - 1.0)) * 65536.0 + 0.5);
  }
  return table;
}

TEST(FixedLogTest, MatchesTheWorkedValues) {
  const LogTable table = MakeLogTable();
  // Worked through for x = 3, scale 64: m = 1, f = 32768, s = 64 and the entry is 5568, so log2 is
  // 103872 and ln is 71998 in Q16; times 64, rounded and shifted, that is 70.
  struct Case {
    uint32_t x;
    uint32_t scale;
    uint32_t expected;
  } kCases[] = {
      {1, 64, 0},       {1, 2954, 0},     {2, 64, 44},
      {4, 64, 89},      {3, 64, 70},      {100, 64, 295},
      {65535, 64, 710}, {65536, 64, 710}, {0xffffffffu, 64, 1420},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FixedLog(c.x, c.scale, &table), c.expected) << "x = " << c.x;
  }
}

TEST(FixedLogTest, ProductWithTheScaleWrapsModulo2To32) {
  // 2^32 - 1 has Ln = 1453728 (Q16); scale 2954 is the largest that does not wrap there.
  const LogTable table = MakeLogTable();
  // Scale 2954 gives 65526, close to the top of 16 bits; one step more overflows the 32-bit
  // product and leaves 12. The expected values are computed in 64 bits, so the wrap has to be
  // written out as a mask.
  EXPECT_EQ(FixedLog(0xffffffffu, 2954, &table), (1453728ull * 2954 + 32768) >> 16);
  EXPECT_EQ(FixedLog(0xffffffffu, 2955, &table),
            ((1453728ull * 2955 + 32768) & 0xffffffffull) >> 16);
}

TEST(FixedLogTest, DropsTheBitsBelowSixteenAfterTheLeadingOne) {
  const LogTable table = MakeLogTable();
  // With m = 20 the fraction is 15 * 2^16 / 2^20, which truncates to 0. An offset of 16 would be
  // the first to change it.
  EXPECT_EQ(FixedLog((1u << 20) + 15, 64, &table), FixedLog(1u << 20, 64, &table));
  EXPECT_EQ(FixedLog((1u << 20) + 15, 1000, &table), FixedLog(1u << 20, 1000, &table));
}

// FixedLog as first written, with the fraction shifted one way or the other: the oracle of the
// one-shift form.
uint32_t ReferenceFixedLog(uint32_t x, uint32_t scale, const LogTable* table) {
  // x must not be 0, for which __builtin_clz is undefined; the callers start at 1 or set the low
  // bit.
  const uint32_t m = static_cast<uint32_t>(31 - __builtin_clz(x));
  uint32_t f = x - (1u << m);
  if (m <= 16) {
    f <<= (16 - m);
  } else {
    f >>= (m - 16);
  }
  const uint32_t s = f >> 9;
  const int32_t r = static_cast<int32_t>(f & 511);
  const int32_t c = ((table->entry[s + 1] - table->entry[s]) * r) >> 16;
  const uint32_t log2_q16 = m * kLogOne + f + static_cast<uint32_t>(table->entry[s] + c);
  const uint32_t ln_q16 =
      static_cast<uint32_t>((static_cast<uint64_t>(log2_q16) * kLn2Q16 + 32768) >> 16);
  return (ln_q16 * scale + 32768u) >> 16;
}

TEST(FixedLogTest, MatchesTheTwoWayShiftOfTheFraction) {
  const LogTable table = MakeLogTable();
  // The range takes in both branches of the reference: m up to 16 shifts the fraction left, 17 to
  // 19 shifts it right.
  for (uint32_t x = 1; x < (1u << 20); ++x) {
    ASSERT_EQ(FixedLog(x, 1000, &table), ReferenceFixedLog(x, 1000, &table)) << "x = " << x;
  }
  std::mt19937 random(7);
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t x = (static_cast<uint32_t>(random()) >> (random() % 32)) | 1u;
    // Scales run up to 4095, past the 2954 limit, so wrapped products are compared as well.
    const uint32_t scale = static_cast<uint32_t>(random() % 4096);
    ASSERT_EQ(FixedLog(x, scale, &table), ReferenceFixedLog(x, scale, &table)) << "x = " << x;
  }
}

// The digit-by-digit root, rounded and capped: the oracle of the multiply-only root.
template <typename T>
T ReferenceRoundedSqrt(T x, T max) {
  // x must be nonzero here too. The count of leading zeros has to match the width of T, or the
  // starting digit would be wrong.
  const int highest_bit =
      static_cast<int>(sizeof(T) * 8 - 1) -
      (sizeof(T) == 8 ? __builtin_clzll(x) : __builtin_clz(static_cast<uint32_t>(x)));
  // Clearing the low bit of the position makes b the largest power of four not above x. For x = 7,
  // b goes 4, 1, 0: the first step leaves x = 3 and r = 4, the second halves r to 2.
  T b = static_cast<T>(T{1} << (highest_bit & ~1));
  T r = 0;
  while (b != 0) {
    if (x >= r + b) {
      x -= r + b;
      r = static_cast<T>((r >> 1) + b);
    } else {
      r >>= 1;
    }
    b >>= 2;
  }
  // x now holds the remainder. A remainder above r means the input exceeds r^2 + r, so r + 1 is
  // nearer: 7 leaves 3 over root 2 and gives 3, while 6 leaves 2 and stays at 2. The test against
  // max applies the cap.
  if (x > r && r != max) ++r;
  return r;
}

uint16_t ReferenceISqrt32(uint32_t x) {
  return x == 0 ? 0 : static_cast<uint16_t>(ReferenceRoundedSqrt<uint32_t>(x, 65535u));
}

uint32_t ReferenceISqrt64(uint64_t x) {
  // Small values take the 32-bit path so that its cap of 65535 applies: 2^32 - 1 must give 65535,
  // although 65536 is nearer.
  if ((x >> 32) == 0) return ReferenceISqrt32(static_cast<uint32_t>(x));
  return static_cast<uint32_t>(ReferenceRoundedSqrt<uint64_t>(x, 0xffffffffull));
}

// Both roots against the oracle at x; returns false (after one failure) so loops can stop.
bool RootsMatch(uint64_t x) {
  EXPECT_EQ(ISqrt64(x), ReferenceISqrt64(x)) << "x = " << x;
  if ((x >> 32) == 0) {
    EXPECT_EQ(ISqrt32(static_cast<uint32_t>(x)), ReferenceISqrt32(static_cast<uint32_t>(x)))
        << "x = " << x;
  }
  // HasFailure looks at the whole running test, so an earlier failure also yields false.
  return !::testing::Test::HasFailure();
}

TEST(ISqrtTest, MatchesTheDigitByDigitRootOnEveryValueBelow2To22) {
  for (uint64_t x = 0; x < (1u << 22); ++x) {
    if (!RootsMatch(x)) return;
  }
}

TEST(ISqrtTest, MatchesTheDigitByDigitRootAtPowersOfTwoSquaresAndHalves) {
  // Every power of two +- 64; r^2 +- 1 and r^2 + r +- 1 (the rounding boundary) for r at every
  // bit length and next to 2^16 and 2^32, where the caps sit.
  for (int bit = 0; bit < 64; ++bit) {
    for (int64_t d = -64; d <= 64; ++d) {
      // A negative d wraps to a subtraction. At bit 0 this passes below zero and so also tries
      // values just under 2^64.
      if (!RootsMatch((uint64_t{1} << bit) + static_cast<uint64_t>(d))) return;
    }
  }
  std::mt19937_64 random(11);
  auto check_root = [](uint64_t r) {
    // r^2 + r is the last input that rounds down to r, and one more rounds up. Even for r = 2^32 -
    // 1 these sums fit in 64 bits.
    for (uint64_t base : {r * r, r * r + r}) {
      for (uint64_t x : {base - 1, base, base + 1}) {
        if (!RootsMatch(x)) return false;
      }
    }
    return true;
  };
  for (uint64_t r : {65534ull, 65535ull, 65536ull, 65537ull, 0xfffffffeull, 0xffffffffull}) {
    if (!check_root(r)) return;
  }
  for (int i = 0; i < 200000; ++i) {
    // The shift varies r from 32 bits down to 1; the low bit keeps out r = 0, where base - 1 would
    // wrap.
    const uint64_t r = (random() >> (32 + i % 32)) | 1u;
    if (!check_root(r)) return;
  }
}

TEST(ISqrtTest, MatchesTheDigitByDigitRootAtTheEdgesOfEverySeedInterval) {
  // The seed of the normalised root changes every 2^54 of x * 4^k.
  for (uint64_t i = 256; i <= 1024; ++i) {
    for (int k = 0; k <= 25; k += 5) {  // x * 4^-k, still above 2^8
      // Dividing an edge by 4^k leaves its normalised form unchanged, so the same seed boundary is
      // met with different final shifts. For i = 1024 and k = 0 the edge is 2^64, which wraps to
      // 0, and d then covers both ends of the range.
      const uint64_t edge = i << (54 - 2 * k);
      for (int64_t d = -16; d <= 16; ++d) {
        if (!RootsMatch(edge + static_cast<uint64_t>(d))) return;
      }
    }
  }
}

TEST(ISqrtTest, MatchesTheDigitByDigitRootOnRandomValuesOfEveryMagnitude) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 20000000; ++i) {
    const uint64_t x = random() >> (i % 64);
    // The plain comparison keeps the assertion macro out of the 20 million passing rounds; it runs
    // just to report a mismatch.
    if (ISqrt64(x) != ReferenceISqrt64(x)) {
      ASSERT_EQ(ISqrt64(x), ReferenceISqrt64(x)) << "x = " << x;
    }
  }
}

TEST(ISqrtTest, RoundsToNearestAndCaps) {
  // The pairs 2 and 3, 6 and 7, 12 and 13 straddle r^2 + r for r = 1, 2, 3. The last two rows
  // would round to 65536 without the cap.
  struct Case {
    uint32_t x;
    uint16_t expected;
  } kCases[] = {
      {0, 0},
      {1, 1},
      {2, 1},
      {3, 2},
      {6, 2},
      {7, 3},
      {12, 3},
      {13, 4},
      {1026041, 1013},
      {692707, 832},
      {65535u * 65535u, 65535},
      {65535u * 65535u + 65535u, 65535},
      {65535u * 65535u + 65536u, 65535},
      {0xffffffffu, 65535},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ISqrt32(c.x), c.expected) << "x = " << c.x;
    EXPECT_EQ(ISqrt64(c.x), c.expected) << "x = " << c.x;
  }
}

TEST(ISqrtTest, SixtyFourBitRootRoundsToNearestAndCaps) {
  struct Case {
    uint64_t x;
    uint32_t expected;
  } kCases[] = {
      {1ull << 32, 65536},
      {(1ull << 32) + 65536, 65536},  // remainder equal to the root: rounds down
      {(1ull << 32) + 65537, 65537},  // above the root: rounds up
      {65537ull * 65537ull, 65537},
      {0xfffffffe00000001ull, 0xffffffffu},  // (2^32 - 1)^2
      {0xffffffffffffffffull, 0xffffffffu},  // nearest would be 2^32
  };
  for (const Case& c : kCases) EXPECT_EQ(ISqrt64(c.x), c.expected) << "x = " << c.x;
}

TEST(TruncateTest, TruncatesTowardZeroAndMapsTheUnrepresentableToTheLowestValue) {
  EXPECT_EQ(TruncateToInt32(655.36), 655);
  EXPECT_EQ(TruncateToInt32(-1.9), -1);
  // The value lies above INT32_MAX but truncates to it, so the accepted range must extend up to
  // 2^31 itself.
  EXPECT_EQ(TruncateToInt32(2147483647.9), INT32_MAX);
  EXPECT_EQ(TruncateToInt32(2147483648.0), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::quiet_NaN()), INT32_MIN);
  EXPECT_EQ(TruncateToInt64(-512.5), -512);
  EXPECT_EQ(TruncateToInt64(1e19), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(-std::numeric_limits<double>::infinity()), INT64_MIN);
}

TEST(TruncateTest, Low32KeepsTheLowWordOfThe64BitTruncation) {
  struct Case {
    float v;
    uint32_t expected;
  } kCases[] = {
      {655.36f, 655u},
      {-1.5f, 0xffffffffu},          // -1 wraps
      {4294967296.0f, 0u},           // 2^32: the low word is 0
      {6442450944.0f, 0x80000000u},  // 1.5 x 2^32
      {1e19f, 0u},                   // beyond 2^63: INT64_MIN, whose low word is 0
      {std::numeric_limits<float>::quiet_NaN(), 0u},
  };
  for (const Case& c : kCases) EXPECT_EQ(TruncateLow32(c.v), c.expected) << "v = " << c.v;
}

TEST(SaturateTest, TruncatesTowardZeroAndSaturatesOutsideTheRangeWithNaNAsZero) {
  const float inf = std::numeric_limits<float>::infinity();
  // -2^31 is exactly representable and in range, so it converts directly, whereas +2^31 is already
  // one too many and saturates.
  struct Case {
    float v;
    int32_t expected;
  } kCases[] = {
      {76.8f, 76},
      {-1.9f, -1},
      {2147483648.0f, INT32_MAX},
      {inf, INT32_MAX},
      {-2147483648.0f, INT32_MIN},
      {-inf, INT32_MIN},
      {-3e9f, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(SaturateToInt32(c.v), c.expected) << "v = " << c.v;
}

TEST(Q15FromFractionTest, KeepsTheLow16BitsOfTheTruncatedProductAndZeroOutsideTheRange) {
  // 2.5 gives 81920, whose low 16 bits are 16384, the same result as 0.5. 1.0 gives 32768 and is
  // not clamped to 32767.
  struct Case {
    float value;
    uint16_t expected;
  } kCases[] = {
      {0.5f, 16384},  {0.99999f, 32767},
      {1.0f, 32768},  {-0.5f, 49152},  // -16384 mod 2^16
      {2.5f, 16384},  {1e-6f, 0},
      {70000.0f, 0},  // 2^31 and above: out of range
      {-70000.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Q15FromFraction(c.value), c.expected) << "value = " << c.value;
  }
}

}  // namespace
}  // namespace hotword
