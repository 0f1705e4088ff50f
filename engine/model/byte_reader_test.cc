/*
 * Checks the two primitive reads at the edges of a short buffer, including what they leave
 * unchanged.
 */
#include "engine/model/byte_reader.h"

#include <gtest/gtest.h>

namespace hotword {
namespace {

TEST(ByteReaderTest, ReadBytesCopiesOnlyWhatIsLeft) {
  const uint8_t data[4] = {1, 2, 3, 4};
  // Reading 0 bytes at the very end succeeds, while 1 byte there fails. The 0xFFFFFFFF case guards
  // against a wrapping pos + n.
  struct Case {
    uint32_t pos, n;
    int result;
    uint32_t pos_after;
  } kCases[] = {{0, 4, 1, 4}, {1, 3, 1, 4}, {1, 4, 0, 1},
                {4, 0, 1, 4}, {4, 1, 0, 4}, {0, 0xFFFFFFFFu, 0, 0}};
  for (const Case& c : kCases) {
    ByteReader reader{data, 4, c.pos};
    // The 9s do not occur in data, so an untouched destination can be told from a copied one.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ReadBytes(out, c.n, &reader), c.result) << c.pos << " " << c.n;
    EXPECT_EQ(reader.pos, c.pos_after);
    if (c.result && c.n > 0) {
      EXPECT_EQ(out[0], data[c.pos]);
    }
    if (!c.result) {
      EXPECT_EQ(out[0], 9);
    }
  }
}

TEST(ByteReaderTest, PeekByteNeverMoves) {
  const uint8_t data[2] = {7, 8};
  ByteReader reader{data, 2, 1};
  uint8_t b = 0;
  EXPECT_EQ(PeekByte(&b, &reader), 1);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(reader.pos, 1u);
  reader.pos = 2;
  // Cleared so that the 8 from the first peek cannot hide a write.
  b = 0;
  EXPECT_EQ(PeekByte(&b, &reader), 0);
  EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace hotword
