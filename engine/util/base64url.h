// Base64 in the URL-safe alphabet ("-" and "_" for 62 and 63), without "=" padding. Encoder only.
#ifndef ENGINE_UTIL_BASE64URL_H_
#define ENGINE_UTIL_BASE64URL_H_

#include <cstdint>

namespace hotword {

// Upper-case letters, lower-case letters, digits, '-', '_': value 0 first.
extern const char kBase64UrlAlphabet[65];

// Writes ceil(8 * len / 6) characters and a zero byte to dst. Returns the number of characters
// (without the zero byte), or -1 when they and the zero byte do not fit in cap bytes; a failing
// call may already have written characters.
int32_t Base64UrlEncode(const uint8_t* src, uint32_t len, char* dst, int32_t cap);

}  // namespace hotword

#endif  // ENGINE_UTIL_BASE64URL_H_
