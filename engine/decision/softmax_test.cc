/*
 * Runs SoftmaxToFixed over a table of small logit sets and compares the fixed-point output
 * exactly, while the float probabilities left in scratch only have to add up to 1 within 1e-6. A
 * second test covers the empty input.
 */
#include "engine/decision/softmax.h"

#include <gtest/gtest.h>

#include <vector>

namespace hotword {
namespace {

TEST(SoftmaxTest, ConvertsLogitsToTruncatedFixedPoint) {
  struct Case {
    const char* name;
    std::vector<int32_t> logits;
    int32_t divisor;
    uint16_t scale;
    // Worked by hand for {10, 0, -25} / -10: the quotients are -1, 0 and 2.5, the exponentials
    // after subtracting 2.5 are about 0.0302, 0.0821 and 1, and their sum is about 1.1123. The
    // first share, 0.02715, times 32768 is about 889.6 and is cut to 889.
    std::vector<uint16_t> expected;
  } kCases[] = {
      {"even split", {0, 0}, 1, kPosteriorOne, {16384, 16384}},
      {"second exponential underflows to 0", {200, 0}, 1, kPosteriorOne, {32768, 0}},
      {"single output is certain", {-123456}, 7, kPosteriorOne, {32768}},
      {"negative divisor flips the order", {10, 0, -25}, -10, kPosteriorOne, {889, 2418, 29460}},
      {"other scale truncates", {10, 0, -25}, -10, 1000, {27, 73, 899}},
      {"full 16-bit scale", {5}, 1, 0xFFFF, {0xFFFF}},
      {"extreme logits stay finite", {INT32_MAX, INT32_MIN}, 1, kPosteriorOne, {32768, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.logits.size());
    // Neither fill value is a valid result here, so an element that is never written fails a
    // comparison below.
    std::vector<uint16_t> out(n, 0xABCD);
    std::vector<float> scratch(n, -1.0f);
    SoftmaxToFixed(c.logits.data(), n, c.divisor, c.scale, out.data(), scratch.data());
    EXPECT_EQ(out, c.expected);
    float total = 0.0f;
    for (float p : scratch) total += p;
    EXPECT_NEAR(total, 1.0f, 1e-6f);  // scratch ends up holding the probabilities
  }
}

TEST(SoftmaxTest, NoOutputsTouchesNothing) {
  const int32_t logits[1] = {3};
  uint16_t out[1] = {7};
  float scratch[1] = {2.0f};
  SoftmaxToFixed(logits, 0, 1, kPosteriorOne, out, scratch);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(scratch[0], 2.0f);
}

}  // namespace
}  // namespace hotword
