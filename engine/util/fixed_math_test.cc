#include "engine/util/fixed_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace hotword {
namespace {

// The table as the front-end configuration builds it: log2(1 + i/128) - i/128 in Q16, half up.
LogTable MakeLogTable() {
  LogTable table;
  for (uint32_t i = 0; i < kLogTableSize; ++i) {
    const double x = i * 0.0078125 + 1.0;
    table.entry[i] =
        static_cast<int32_t>((std::log(x) / 0.6931471805599453 - (x - 1.0)) * 65536.0 + 0.5);
  }
  return table;
}

TEST(FixedLogTest, MatchesTheWorkedValues) {
  const LogTable table = MakeLogTable();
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
  EXPECT_EQ(FixedLog(0xffffffffu, 2954, &table), (1453728ull * 2954 + 32768) >> 16);
  EXPECT_EQ(FixedLog(0xffffffffu, 2955, &table),
            ((1453728ull * 2955 + 32768) & 0xffffffffull) >> 16);
}

TEST(FixedLogTest, DropsTheBitsBelowSixteenAfterTheLeadingOne) {
  const LogTable table = MakeLogTable();
  EXPECT_EQ(FixedLog((1u << 20) + 15, 64, &table), FixedLog(1u << 20, 64, &table));
  EXPECT_EQ(FixedLog((1u << 20) + 15, 1000, &table), FixedLog(1u << 20, 1000, &table));
}

TEST(ISqrtTest, RoundsToNearestAndCaps) {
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
  EXPECT_EQ(TruncateToInt32(2147483647.9), INT32_MAX);
  EXPECT_EQ(TruncateToInt32(2147483648.0), INT32_MIN);
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::quiet_NaN()), INT32_MIN);
  EXPECT_EQ(TruncateToInt64(-512.5), -512);
  EXPECT_EQ(TruncateToInt64(1e19), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(-std::numeric_limits<double>::infinity()), INT64_MIN);
}

}  // namespace
}  // namespace hotword
