#include "engine/util/fixed_math.h"

namespace hotword {

namespace {

int HighestBit32(uint32_t x) { return 31 - __builtin_clz(x); }
int HighestBit64(uint64_t x) { return 63 - __builtin_clzll(x); }

}  // namespace

uint32_t FixedLog(uint32_t x, uint32_t scale, const LogTable* table) {
  if (x == 0) return 0;  // below the domain; callers pass x >= 1
  const uint32_t m = static_cast<uint32_t>(HighestBit32(x));
  uint32_t f = x - (1u << m);
  // The fraction x / 2^m - 1 in Q16; above 2^16 the low bits are dropped.
  if (m <= 16) {
    f <<= (16 - m);
  } else {
    f >>= (m - 16);
  }
  const uint32_t s = f >> 9;
  const int32_t r = static_cast<int32_t>(f & 511);
  const int32_t t0 = table->entry[s];
  const int32_t t1 = table->entry[s + 1];
  // The interpolation between the two entries is scaled by r / 65536 (shift 16, not 9) and
  // rounds toward minus infinity: only -2 .. 1 come out.
  const int32_t c = ((t1 - t0) * r) >> 16;
  const uint32_t log2_q16 = m * kLogOne + f + static_cast<uint32_t>(t0 + c);
  const uint32_t ln_q16 =
      static_cast<uint32_t>((static_cast<uint64_t>(log2_q16) * kLn2Q16 + 32768) >> 16);
  return (ln_q16 * scale + 32768u) >> 16;  // modulo 2^32 on purpose
}

namespace {

// Digit-by-digit square root of x, rounded to the nearest integer and capped at max.
template <typename T>
T RoundedSqrt(T x, int highest_bit, T max) {
  T b = static_cast<T>(T{1} << (highest_bit & ~1));  // the largest power of four not above x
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
  // x now holds x0 - r^2; above r means sqrt(x0) > r + 0.5.
  if (x > r && r != max) ++r;
  return r;
}

}  // namespace

uint16_t ISqrt32(uint32_t x) {
  if (x == 0) return 0;
  return static_cast<uint16_t>(RoundedSqrt<uint32_t>(x, HighestBit32(x), 65535u));
}

uint32_t ISqrt64(uint64_t x) {
  if ((x >> 32) == 0) return ISqrt32(static_cast<uint32_t>(x));
  return static_cast<uint32_t>(RoundedSqrt<uint64_t>(x, HighestBit64(x), 0xffffffffull));
}

int32_t TruncateToInt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return INT32_MIN;
}

int64_t TruncateToInt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
  return INT64_MIN;
}

}  // namespace hotword
