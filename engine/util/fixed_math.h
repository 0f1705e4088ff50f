// Integer replacements for the logarithm and square roots of the run-time path. Pure functions:
// no state, no allocation, no failure.
#ifndef ENGINE_UTIL_FIXED_MATH_H_
#define ENGINE_UTIL_FIXED_MATH_H_

#include <cstdint>

namespace hotword {

constexpr uint32_t kLogTableSize = 129;
constexpr uint32_t kLogOne = 65536;  // 1.0 in Q16
constexpr uint32_t kLn2Q16 = 45426;  // ln 2 in Q16

// entry[i] = log2(1 + i/128) - i/128 in Q16, rounded half up; 0 at both ends, at most 5641.
// Built once per model at open time (engine/frontend/feature_config.h), read only afterwards.
struct LogTable {
  int32_t entry[kLogTableSize];
};

// ln(x) * scale, rounded half up, for x >= 1 (1 gives 0). Inputs of 2^17 and more lose the bits
// below the 16th after the leading one. No wrap-around while scale <= 2954.
uint32_t FixedLog(uint32_t x, uint32_t scale, const LogTable* table);

// The integer nearest to sqrt(x), capped at 65535.
uint16_t ISqrt32(uint32_t x);

// The integer nearest to sqrt(x), capped at 2^32 - 1; equals ISqrt32 for x below 2^32.
uint32_t ISqrt64(uint64_t x);

// The conversions from floating point differ on purpose in what they do outside the range; the
// name says which.

// Truncation toward zero of the table-building steps. A value that is not a number or lies
// outside the target range gives the type's lowest value, as the hardware conversion does.
int32_t TruncateToInt32(double v);
int64_t TruncateToInt64(double v);

// The low 32 bits of a single-precision value truncated to 64 bits as TruncateToInt64 does
// (negative values wrap, NaN and values beyond 2^63 give 0).
uint32_t TruncateLow32(float v);

// Truncation toward zero that saturates: values above the range give INT32_MAX, below it
// INT32_MIN, and NaN gives 0.
int32_t SaturateToInt32(float v);

// The low 16 bits of 32768 * value truncated toward zero, the product taken in single precision;
// a product outside the signed 32-bit range (NaN included) gives 0.
uint16_t Q15FromFraction(float value);

}  // namespace hotword

#endif  // ENGINE_UTIL_FIXED_MATH_H_
