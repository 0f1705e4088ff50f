// Sizes rounded to whole blocks, and words read from byte buffers (model bytes, which promise no
// alignment). Pure functions: no state, no allocation, no failure.
#ifndef ENGINE_UTIL_BYTES_H_
#define ENGINE_UTIL_BYTES_H_

#include <cstdint>

namespace hotword {

// n rounded up to a whole number of multiples (multiple > 0). Wraps modulo 2^64 only within
// multiple - 1 of the top, far beyond any size taken from 32-bit fields.
constexpr uint64_t RoundUp(uint64_t n, uint64_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// The little-endian 16-bit word at p, at any alignment, and the same read as a signed value.
inline uint16_t LoadLe16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline int16_t LoadLe16Signed(const void* p) { return static_cast<int16_t>(LoadLe16(p)); }

// The little-endian 32-bit word at p, at any alignment.
inline uint32_t LoadLe32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The same word read as a two's-complement signed value.
inline int32_t LoadLe32Signed(const void* p) { return static_cast<int32_t>(LoadLe32(p)); }

}  // namespace hotword

#endif  // ENGINE_UTIL_BYTES_H_
