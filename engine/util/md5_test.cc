/*
 * Checks MD5 against known digests, through the one-shot call, through split updates and through
 * the function table. The results go through Hex, so a mismatch prints as readable text. The split
 * test compares all ways of feeding an input with one expected digest, which catches errors in how
 * a partly filled block is carried between updates.
 */
#include "engine/util/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace hotword {
namespace {

// Each snprintf writes two digits and a terminator, which the next pair overwrites; the last
// terminator lands in text[32], hence the extra byte.
std::string Hex(const uint8_t* digest) {
  char text[2 * kMd5DigestSize + 1];
  for (uint32_t i = 0; i < kMd5DigestSize; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Md5, MatchesTheRfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* hex;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    uint8_t out[kMd5DigestSize];
    // Compares pointers: Md5Hash must return the buffer it was given.
    EXPECT_EQ(Md5Hash(Bytes(c.input), static_cast<uint32_t>(std::strlen(c.input)), out), out);
    EXPECT_EQ(Hex(out), c.hex) << '"' << c.input << '"';
  }
}

// Inputs around the padding boundaries and across several blocks, fed in one piece and split
// into two or three updates at various points (including empty updates).
TEST(Md5, PaddingBoundariesGiveTheSameDigestHoweverTheInputIsSplit) {
  struct Case {
    uint32_t len;
    const char* hex;  // of bytes (i * 7 + 3) & 0xff, i = 0 .. len - 1
  } kCases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},  {127, "acce2474d6cc8302120d09c818d17ef7"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"}, {129, "03fefbbcebe2959cf2270241aafe0250"},
      {200, "4c79b81ac94bad7a875519ce6b964c66"},
  };
  uint8_t data[200];
  for (uint32_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Used for both the first and the second piece; the third takes what is left. For len 65, pieces
  // of 1 and 64 leave an empty third update.
  const uint32_t kSplits[] = {0, 1, 8, 55, 56, 63, 64, 65, 100, 128};
  for (const Case& c : kCases) {
    uint8_t out[kMd5DigestSize];
    EXPECT_EQ(Hex(Md5Hash(data, c.len, out)), c.hex) << c.len;
    for (uint32_t first : kSplits) {
      if (first > c.len) continue;
      for (uint32_t second : kSplits) {
        // Keeps the third length from wrapping below zero, since the arithmetic is unsigned.
        if (first + second > c.len) continue;
        Md5Context ctx;
        Md5Init(&ctx);
        Md5Update(&ctx, data, first);
        Md5Update(&ctx, data + first, second);
        Md5Update(&ctx, data + first + second, c.len - first - second);
        // Checked before Md5Final, which adds the padding and length to count.
        EXPECT_EQ(ctx.count, c.len);
        EXPECT_EQ(Hex(Md5Final(&ctx)), c.hex) << c.len << " split " << first << "+" << second;
      }
    }
  }
}

TEST(Md5, FinalCountsThePaddingAndLeavesTheDigestAtTheStartOfTheBlock) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, Bytes("abc"), 3);
  const uint8_t* digest = Md5Final(&ctx);
  EXPECT_EQ(digest, ctx.block);
  // 3 input bytes, 53 of padding and 8 of length make one block.
  EXPECT_EQ(ctx.count, 64u);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, TheTableDispatchesToMd5) {
  EXPECT_EQ(kMd5Vtab.digest_size, 16u);
  Md5Context ctx;
  std::memset(&ctx, 0xa5, sizeof(ctx));  // the block is not cleared by init, nor need it be
  kMd5Vtab.init(&ctx);
  EXPECT_EQ(ctx.vtab, &kMd5Vtab);
  // The two pieces join to "message digest", so the expected value is the one in the RFC table
  // above.
  ctx.vtab->update(&ctx, Bytes("message "), 8);
  ctx.vtab->update(&ctx, Bytes("digest"), 6);
  EXPECT_EQ(Hex(ctx.vtab->final(&ctx)), "f96b697d7cb7938d525a2f31aaf161d0");
  uint8_t out[kMd5DigestSize];
  EXPECT_EQ(Hex(kMd5Vtab.hash(Bytes("a"), 1, out)), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
}  // namespace hotword
