#include "engine/util/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hotword {
namespace {

TEST(RoundUpTest, RoundsToTheNextWholeMultiple) {
  struct Case {
    uint64_t n;
    uint64_t multiple;
    uint64_t expected;
  } kCases[] = {
      {0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 8, 8}, {17, 8, 24}, {0xffffffffull, 8, 0x100000000ull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RoundUp(c.n, c.multiple), c.expected) << c.n << " to " << c.multiple;
  }
}

TEST(LoadLe32Test, ReadsLittleEndianAtAnyAlignment) {
  const uint8_t bytes[] = {0xaa, 0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0x80};
  EXPECT_EQ(LoadLe32(bytes + 1), 0x12345678u);  // odd address
  EXPECT_EQ(LoadLe32Signed(bytes + 1), 0x12345678);
  EXPECT_EQ(LoadLe32(bytes + 5), 0x80ffffffu);
  EXPECT_EQ(LoadLe32Signed(bytes + 5), -2130706433);  // the sign bit comes from the last byte
}

TEST(LoadLe16Test, ReadsLittleEndianAtAnyAlignment) {
  const uint8_t bytes[] = {0xaa, 0x34, 0x12, 0xff, 0x80};
  EXPECT_EQ(LoadLe16(bytes + 1), 0x1234u);  // odd address
  EXPECT_EQ(LoadLe16Signed(bytes + 1), 0x1234);
  EXPECT_EQ(LoadLe16(bytes + 3), 0x80ffu);
  EXPECT_EQ(LoadLe16Signed(bytes + 3), -32513);  // the sign bit comes from the second byte
}

}  // namespace
}  // namespace hotword
