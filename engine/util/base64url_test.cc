/*
 * Pins the encoder down from three sides: known input and text pairs, characters from both ends of
 * the alphabet, and the smallest cap that succeeds. The tests encode into small local buffers and
 * check the returned count against the text or length expected. They share no state, so their
 * order does not matter.
 */
#include "engine/util/base64url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace hotword {
namespace {

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// RFC 4648 section 10 vectors, without the padding this encoder never writes.
TEST(Base64Url, EncodesTheRfc4648VectorsWithoutPadding) {
  struct Case {
    const char* input;
    const char* text;
  } kCases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : kCases) {
    char dst[16];
    // The fill leaves no zero byte in dst, so the string read back below ends in the right place
    // only if the encoder writes its own terminator.
    std::memset(dst, 'x', sizeof(dst));
    const int32_t n =
        Base64UrlEncode(Bytes(c.input), static_cast<uint32_t>(std::strlen(c.input)), dst, 16);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.text))) << c.input;
    EXPECT_EQ(std::string(dst), c.text);
  }
}

TEST(Base64Url, ValuesSixtyTwoAndSixtyThreeAreDashAndUnderscore) {
  EXPECT_EQ(kBase64UrlAlphabet[62], '-');
  EXPECT_EQ(kBase64UrlAlphabet[63], '_');
  const uint8_t kInput[] = {0xfb, 0xff, 0xf8};  // 111110 111111 111111 111000
  char dst[9];
  EXPECT_EQ(Base64UrlEncode(kInput, 2, dst, 9), 3);
  EXPECT_STREQ(dst, "-_8");
  // The lone byte 0xf8 splits into 111110 and 00; the two left-over bits are filled up to 000000,
  // hence 'A' after '-'.
  EXPECT_EQ(Base64UrlEncode(kInput + 2, 1, dst, 9), 2);
  EXPECT_STREQ(dst, "-A");
  const uint8_t kCounting[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87};
  EXPECT_EQ(Base64UrlEncode(kCounting, 6, dst, 9), 8);  // values 0 .. 7
  EXPECT_STREQ(dst, "ABCDEFGH");
}

// len bytes need ceil(8 * len / 6) characters and one byte more for the zero.
TEST(Base64Url, RefusesACapWithoutRoomForTheZeroByte) {
  const uint8_t kInput[17] = {};
  for (uint32_t len = 0; len <= 17; ++len) {
    const int32_t chars = static_cast<int32_t>((8 * len + 5) / 6);
    char dst[32];
    EXPECT_EQ(Base64UrlEncode(kInput, len, dst, chars + 1), chars) << len;
    EXPECT_EQ(dst[chars], '\0');
    EXPECT_EQ(Base64UrlEncode(kInput, len, dst, chars), -1) << len;
    if (chars > 0) {
      EXPECT_EQ(Base64UrlEncode(kInput, len, dst, chars - 1), -1) << len;
    }
  }
  char dst[1] = {'x'};
  // With len 0 no source byte is read, and the call fails on the terminator alone, leaving dst
  // untouched.
  EXPECT_EQ(Base64UrlEncode(nullptr, 0, dst, 0), -1);
  EXPECT_EQ(dst[0], 'x');
  EXPECT_EQ(Base64UrlEncode(kInput, 1, dst, -5), -1);
}

}  // namespace
}  // namespace hotword
