/*
 * Checks which bytes the digest covers, the form of its text and the refusal of short input, using
 * fixed expected texts and single-bit changes.
 */
#include "engine/model/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/util/base64url.h"

namespace hotword {
namespace {

// Relies on the zero byte after the 22 characters to end the string.
std::string Text(const uint8_t* out) { return std::string(reinterpret_cast<const char*>(out)); }

TEST(ModelDigest, TwentyThreeBytesGiveTheDigestOfNothing) {
  uint8_t data[23];
  // The filler is arbitrary: with 23 bytes nothing is hashed, so the text is that of empty input.
  std::memset(data, 0x5a, sizeof(data));
  uint8_t out[kDigestTextSize];
  ASSERT_EQ(ModelComputeDigest(data, 23, out), 1);
  EXPECT_EQ(Text(out), "1B2M2Y8AsgTpgAmY7PhCfg");  // MD5 of zero bytes
  EXPECT_EQ(out[22], 0);
}

TEST(ModelDigest, TwentyTwoBytesOrFewerAreRefusedWithOutUntouched) {
  const uint8_t data[22] = {};
  for (uint32_t size : {0u, 1u, 22u}) {
    uint8_t out[kDigestTextSize];
    // A filler pattern makes a write to out visible on refusal.
    std::memset(out, 0xee, sizeof(out));
    EXPECT_EQ(ModelComputeDigest(data, size, out), 0) << size;
    for (uint8_t b : out) EXPECT_EQ(b, 0xee);
  }
}

// 40 bytes 0 .. 39: the text is the MD5 of bytes 0 .. 16 (computed with hashlib).
TEST(ModelDigest, HashesEverythingButTheLastTwentyThreeBytes) {
  uint8_t data[40];
  for (uint32_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t reference[kDigestTextSize];
  ASSERT_EQ(ModelComputeDigest(data, 40, reference), 1);
  EXPECT_EQ(Text(reference), "G902sKAkyQ2zg1EmByk2kg");
  EXPECT_EQ(reference[22], 0);
  for (char c : Text(reference)) EXPECT_NE(std::strchr(kBase64UrlAlphabet, c), nullptr);

  // Flips one bit at a time. 40 - 23 = 17 bytes are hashed, so changes at 0 .. 16 must alter the
  // text and changes at 17 .. 39 must not.
  for (uint32_t i = 0; i < sizeof(data); ++i) {
    uint8_t changed[40];
    std::memcpy(changed, data, sizeof(data));
    changed[i] ^= 0x01;
    uint8_t out[kDigestTextSize];
    ASSERT_EQ(ModelComputeDigest(changed, 40, out), 1);
    if (i < 17) {
      EXPECT_NE(std::memcmp(out, reference, kDigestTextSize), 0) << i;
    } else {
      EXPECT_EQ(std::memcmp(out, reference, kDigestTextSize), 0) << i;
    }
  }
}

}  // namespace
}  // namespace hotword
