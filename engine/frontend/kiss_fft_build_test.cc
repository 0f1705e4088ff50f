// The FFT dependency must be the 16-bit fixed-point build (spectrum.h holds its 16-bit scalars at
// compile time): its configuration placed in caller memory after a sizing call, and a forward
// transform scaled by 1 / nfft.
#include <gtest/gtest.h>
#include <kiss_fftr.h>  // the package exports include/kissfft as its include directory

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kFftSize = 64;
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kToleranceLsb = 2;

TEST(KissFftBuild, SizingCallThenPlacementInCallerMemory) {
  size_t len = 0;
  EXPECT_EQ(kiss_fftr_alloc(kFftSize, 0, nullptr, &len), nullptr);
  ASSERT_GT(len, 0u);

  std::vector<uint64_t> memory((len + 7) / 8);
  size_t short_len = len - 1;
  EXPECT_EQ(kiss_fftr_alloc(kFftSize, 0, memory.data(), &short_len), nullptr);

  size_t exact_len = len;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kFftSize, 0, memory.data(), &exact_len);
  EXPECT_EQ(static_cast<void*>(cfg), static_cast<void*>(memory.data()));
}

class KissFftTransform : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t len = 0;
    kiss_fftr_alloc(kFftSize, 0, nullptr, &len);
    memory_.resize((len + 7) / 8);
    cfg_ = kiss_fftr_alloc(kFftSize, 0, memory_.data(), &len);
    ASSERT_NE(cfg_, nullptr);
  }
  void Transform(const int16_t* time) { kiss_fftr(cfg_, time, out_); }

  std::vector<uint64_t> memory_;
  kiss_fftr_cfg cfg_ = nullptr;
  kiss_fft_cpx out_[kBins] = {};
};

TEST_F(KissFftTransform, ConstantLandsInBinZeroUnscaledByLength) {
  int16_t time[kFftSize];
  for (int16_t& v : time) v = 1000;
  Transform(time);
  EXPECT_NEAR(out_[0].r, 1000, kToleranceLsb);
  for (int b = 1; b < kBins; ++b) {
    EXPECT_LE(std::abs(out_[b].r), kToleranceLsb) << "bin " << b;
    EXPECT_LE(std::abs(out_[b].i), kToleranceLsb) << "bin " << b;
  }
}

TEST_F(KissFftTransform, CosineSplitsItsAmplitudeOverBinAndMirror) {
  // 8000 * cos(2 pi 4 n / 64), exact values for the eight phases of the period 16.
  static const int16_t kPeriod[16] = {8000,  7391,  5657,  3061,  0, -3061, -5657, -7391,
                                      -8000, -7391, -5657, -3061, 0, 3061,  5657,  7391};
  int16_t time[kFftSize];
  for (int n = 0; n < kFftSize; ++n) time[n] = kPeriod[n % 16];
  Transform(time);
  EXPECT_NEAR(out_[4].r, 4000, kToleranceLsb);
  EXPECT_NEAR(out_[4].i, 0, kToleranceLsb);
  for (int b = 0; b < kBins; ++b) {
    if (b == 4) continue;
    EXPECT_LE(std::abs(out_[b].r), kToleranceLsb) << "bin " << b;
    EXPECT_LE(std::abs(out_[b].i), kToleranceLsb) << "bin " << b;
  }
}

}  // namespace
