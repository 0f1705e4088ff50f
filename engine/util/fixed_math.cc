#include "engine/util/fixed_math.h"

namespace hotword {

namespace {

int HighestBit32(uint32_t x) { return 31 - __builtin_clz(x); }

}  // namespace

uint32_t FixedLog(uint32_t x, uint32_t scale, const LogTable* table) {
  if (x == 0) return 0;  // below the domain; callers pass x >= 1
  const uint32_t m = static_cast<uint32_t>(HighestBit32(x));
  // The fraction x / 2^m - 1 in Q16: exact for m up to 16, above 2^16 the low bits are dropped
  // (one shift does both: f * 2^16 / 2^m, truncated).
  const uint32_t f = static_cast<uint32_t>((static_cast<uint64_t>(x - (1u << m)) << 16) >> m);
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

// The square roots work on x normalised by an even shift to xn = x * 4^k in [2^62, 2^64), read as
// u = xn / 2^64 in [1/4, 1). A seed of 1/sqrt(u) from the top 10 bits of xn (relative error below
// 2^-10), one Newton step (below 2^-19), then one step on sqrt(xn) itself with the exact
// remainder xn - s^2 (error below 0.02) give an s that is floor(sqrt(xn)) or one more; one test
// of s^2 against xn makes it exact. No loop, no division, no branch on the digits.
constexpr int kSeedBits = 10;
constexpr uint32_t kSeedFirst = 1u << (kSeedBits - 2);  // u >= 1/4: the top two bits are not 00
constexpr uint32_t kSeedCount = (1u << kSeedBits) - kSeedFirst;

constexpr uint64_t FloorSqrt(uint64_t v) {  // digit by digit; builds the table at compile time
  uint64_t r = 0;
  uint64_t b = uint64_t{1} << 62;
  while (b > v) b >>= 2;
  while (b != 0) {
    if (v >= r + b) {
      v -= r + b;
      r = (r >> 1) + b;
    } else {
      r >>= 1;
    }
    b >>= 2;
  }
  return r;
}

// Seed i covers u in [(i + kSeedFirst) / 2^10, (i + kSeedFirst + 1) / 2^10).
struct SqrtSeeds {
  uint16_t y[kSeedCount];  // 1/sqrt(u) at the middle of the interval, Q15 (below 2.0)
  uint32_t c[kSeedCount];  // y^3 of that same y, Q29
};

constexpr SqrtSeeds MakeSqrtSeeds() {
  SqrtSeeds seeds{};
  for (uint32_t i = 0; i < kSeedCount; ++i) {
    const uint64_t twice_middle = 2 * uint64_t{i + kSeedFirst} + 1;  // u = twice_middle / 2^11
    const uint64_t y = FloorSqrt((uint64_t{1} << (31 + kSeedBits)) / twice_middle);
    seeds.y[i] = static_cast<uint16_t>(y);
    seeds.c[i] = static_cast<uint32_t>((y * y * y) >> 16);
  }
  return seeds;
}

constexpr SqrtSeeds kSqrtSeeds = MakeSqrtSeeds();

constexpr uint64_t kMax32 = 0xffffffffull;

uint64_t AtMost32Bits(uint64_t v) { return v > kMax32 ? kMax32 : v; }

// floor(sqrt(xn)) for xn in [2^62, 2^64).
uint64_t FloorSqrtNormalised(uint64_t xn) {
  const uint64_t a = xn >> 32;  // u, Q32
  const uint32_t i = static_cast<uint32_t>(xn >> (64 - kSeedBits)) - kSeedFirst;
  // Newton on 1/sqrt(u): y1 = 1.5 y - 0.5 u y^3, Q31. a * c < 2^63 (u y^3 is about y < 2).
  const uint64_t y1 = 3 * (uint64_t{kSqrtSeeds.y[i]} << 15) - ((a * kSqrtSeeds.c[i]) >> 31);
  // s = u y1 (Q32: sqrt(xn)), then s + (xn - s^2) y1 / 2, rounded up from 3/4 so that the
  // result is floor(sqrt(xn)) or one more. |xn - s^2| < 2^46: the product stays below 2^60.
  uint64_t s = AtMost32Bits((a * y1) >> 31);
  const int64_t r = static_cast<int64_t>(xn - s * s);
  const int64_t step = static_cast<int64_t>(y1 >> 6);  // Q25
  s = AtMost32Bits(static_cast<uint64_t>(static_cast<int64_t>(s) +
                                         (((r >> 12) * step + (int64_t{3} << 44)) >> 46)));
  return s - static_cast<uint64_t>(xn < s * s);
}

}  // namespace

uint16_t ISqrt32(uint32_t x) { return static_cast<uint16_t>(ISqrt64(x)); }

uint32_t ISqrt64(uint64_t x) {
  if (x == 0) return 0;
  const int shift = __builtin_clzll(x) & 62;  // even
  const int k = shift >> 1;
  const uint64_t xn = x << shift;
  const uint64_t f = FloorSqrtNormalised(xn);  // floor(sqrt(x) * 2^k)
  if (k == 0) {  // x >= 2^62: round up when x - f^2 > f, except past 2^32 - 1
    return static_cast<uint32_t>(f + static_cast<uint64_t>((xn - f * f > f) & (f != kMax32)));
  }
  // Nearest integer to sqrt(x) = floor((floor(sqrt(x) 2^k) + 2^(k-1)) / 2^k); an exact half
  // cannot occur. Below 2^32 the root is capped at 65535, as ISqrt32 is.
  const uint64_t rounded = (f + (uint64_t{1} << (k - 1))) >> k;
  return static_cast<uint32_t>(rounded -
                               static_cast<uint64_t>((rounded == 65536) & ((x >> 32) == 0)));
}

int32_t TruncateToInt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return INT32_MIN;
}

int64_t TruncateToInt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
  return INT64_MIN;
}

uint32_t TruncateLow32(float v) {
  return static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(static_cast<double>(v))));
}

int32_t SaturateToInt32(float v) {
  if (v != v) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint16_t Q15FromFraction(float value) {
  const float product = 32768.0f * value;
  if (!(product >= -2147483648.0f && product < 2147483648.0f)) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(product)));
}

}  // namespace hotword
