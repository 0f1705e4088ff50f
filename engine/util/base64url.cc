#include "engine/util/base64url.h"

namespace hotword {

const char kBase64UrlAlphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int32_t Base64UrlEncode(const uint8_t* src, uint32_t len, char* dst, int32_t cap) {
  uint32_t bits = 0;     // the pending bits, in the low end
  uint32_t pending = 0;  // how many, 0 .. 13
  int32_t index = 0;
  for (uint32_t i = 0; i < len; ++i) {
    bits = (bits << 8 | src[i]) & 0x1fffu;  // never more than 13 bits are pending
    pending += 8;
    while (pending >= 6) {
      if (index >= cap) return -1;
      pending -= 6;
      dst[index++] = kBase64UrlAlphabet[(bits >> pending) & 0x3fu];
    }
  }
  if (pending > 0) {  // 2 or 4 bits, filled up with zero low bits
    if (index >= cap) return -1;
    dst[index++] = kBase64UrlAlphabet[(bits << (6 - pending)) & 0x3fu];
  }
  if (index >= cap) return -1;
  dst[index] = '\0';
  return index;
}

}  // namespace hotword
