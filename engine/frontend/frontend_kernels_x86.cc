// The AVX2 and AVX-512 forms of the front end's per-frame loops, compiled as target regions and
// chosen at run time by frontend_kernels.cc. Each gives its plain loop's values bit for bit;
// what a vector does not cover runs through the plain loop itself.
#include "engine/frontend/frontend_kernels.h"

#if HOTWORD_FRONTEND_X86

#include <immintrin.h>

#include "engine/frontend/framing.h"
#include "engine/frontend/spectrum.h"
#include "engine/frontend/window.h"
#include "engine/util/fixed_math.h"

#define HOTWORD_AVX2 __attribute__((target("avx2")))
#define HOTWORD_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512cd,avx512dq,avx512vl")))

#if !defined(__clang__)
// GCC 12's AVX-512 intrinsics fill their unused merge operands from a self-initialised
// "undefined" vector, which -Wuninitialized reports inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace hotword {
namespace {

// ---- Pre-emphasis and window ----------------------------------------------------------------
// Per sample i >= 1: (x[i] * 4096 - coeff * x[i-1]) is exact in 32 bits (at most 2^27 + 2^30);
// the products by the window wrap as the plain loop's int32 arithmetic does; each division by
// 4096 truncates toward zero, so negative values are raised by 4095 before the shift.

HOTWORD_AVX2 __m256i DivideBy4096Avx2(__m256i v) {
  const __m256i bias = _mm256_srli_epi32(_mm256_srai_epi32(v, 31), 20);  // 4095 where v < 0
  return _mm256_srai_epi32(_mm256_add_epi32(v, bias), 12);
}

HOTWORD_AVX512 __m512i DivideBy4096Avx512(__m512i v) {
  const __m512i bias = _mm512_srli_epi32(_mm512_srai_epi32(v, 31), 20);
  return _mm512_srai_epi32(_mm512_add_epi32(v, bias), 12);
}

// ---- Square roots -----------------------------------------------------------------------------
// The nearest integer n to sqrt(x) is the one with n^2 - n < x <= n^2 + n (an exact half cannot
// occur). x in double precision (one rounding), its square root (one more) and the nearest
// integer r of that lie within 0.5 + 2^-20 of sqrt(x) for every x below 2^64 (the relative error
// of the two roundings is below 1.5 x 2^-53 and sqrt(x) < 2^32), so r is n - 1, n or n + 1, and
// the two exact tests of x against r^2 - r and r^2 + r (r below 2^32, so r^2 is exact in 64 bits
// and r^2 + r < 2^64) find n. r = 2^32 is taken as 2^32 - 1, which the cap gives anyway. Then
// the caps: 2^32 - 1 at the top, and 65535 for x below 2^32 (whose nearest root may be 65536).

constexpr uint64_t kRootMax = 0xffffffffull;

// x read as unsigned, 4 lanes; returns the capped nearest roots in the low dword of each lane.
HOTWORD_AVX2 __m256i RootsAvx2(__m256i x) {
  const __m256i exponent52 = _mm256_set1_epi64x(0x4330000000000000ll);  // the bits of 2^52
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  // x = hi * 2^32 + lo, each half exact as a double by the 2^52 trick; the sum rounds once.
  const __m256d hi = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(x, 32), exponent52)), two52);
  const __m256d lo = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_blend_epi32(x, exponent52, 0xAA)), two52);
  const __m256d d = _mm256_add_pd(_mm256_mul_pd(hi, _mm256_set1_pd(4294967296.0)), lo);
  // sqrt(d) + 2^52 rounds to the nearest integer in the low mantissa bits (the root is < 2^33).
  __m256i r = _mm256_sub_epi64(
      _mm256_castpd_si256(_mm256_add_pd(_mm256_sqrt_pd(d), two52)), exponent52);
  const __m256i max = _mm256_set1_epi64x(static_cast<int64_t>(kRootMax));
  r = _mm256_blendv_epi8(r, max, _mm256_cmpgt_epi64(r, max));  // both below 2^63: signed is fine
  const __m256i square = _mm256_mul_epu32(r, r);
  const __m256i sign = _mm256_set1_epi64x(INT64_MIN);  // unsigned order through the signed one
  const __m256i xs = _mm256_xor_si256(x, sign);
  const __m256i up = _mm256_andnot_si256(
      _mm256_cmpeq_epi64(r, max),
      _mm256_cmpgt_epi64(xs, _mm256_xor_si256(_mm256_add_epi64(square, r), sign)));
  const __m256i down = _mm256_andnot_si256(
      _mm256_or_si256(_mm256_cmpeq_epi64(r, _mm256_setzero_si256()),
                      _mm256_cmpgt_epi64(xs, _mm256_xor_si256(_mm256_sub_epi64(square, r), sign))),
      _mm256_set1_epi64x(-1));
  // up and down are all-ones masks (-1): r + 1 is r - up, r - 1 is r + down.
  r = _mm256_add_epi64(_mm256_sub_epi64(r, up), down);
  const __m256i small = _mm256_cmpeq_epi64(_mm256_srli_epi64(x, 32), _mm256_setzero_si256());
  const __m256i over = _mm256_and_si256(small, _mm256_cmpeq_epi64(r, _mm256_set1_epi64x(65536)));
  return _mm256_add_epi64(r, over);
}

HOTWORD_AVX512 __m512i RootsAvx512(__m512i x) {
  __m512i r = _mm512_cvtpd_epu64(_mm512_sqrt_pd(_mm512_cvtepu64_pd(x)));  // nearest, as above
  const __m512i max = _mm512_set1_epi64(static_cast<int64_t>(kRootMax));
  r = _mm512_min_epu64(r, max);
  const __m512i square = _mm512_mul_epu32(r, r);
  const __mmask8 up = _mm512_cmpgt_epu64_mask(x, _mm512_add_epi64(square, r)) &
                      _mm512_cmpneq_epu64_mask(r, max);
  const __mmask8 down = _mm512_cmple_epu64_mask(x, _mm512_sub_epi64(square, r)) &
                        _mm512_test_epi64_mask(r, r);
  const __m512i one = _mm512_set1_epi64(1);
  r = _mm512_mask_add_epi64(r, up, r, one);
  r = _mm512_mask_sub_epi64(r, down, r, one);
  const __mmask8 over = _mm512_cmpeq_epu64_mask(r, _mm512_set1_epi64(65536)) &
                        _mm512_cmplt_epu64_mask(x, _mm512_set1_epi64(int64_t{1} << 32));
  return _mm512_mask_sub_epi64(r, over, r, one);
}

// ---- Features ---------------------------------------------------------------------------------
// q = (m + d/2) / d for a power-of-two d is a shift (the sum wraps in 32 bits as the plain one
// does). FixedLog of q, per lane: the highest bit e of q, the fraction f = (q - 2^e) scaled to
// Q16 (shifted left by 16 - e or right by e - 16, the shift by a negative count giving 0), the
// two table entries around f, and the two roundings in 32 bits: Ln = (L2 * 45426 + 32768) >> 16
// with L2 < 2^22 is a * 45426 + ((b * 45426 + 32768) >> 16) for L2 = a * 2^16 + b, b * 45426 +
// 32768 being below 2^32; then (Ln * scale + 32768) >> 16 modulo 2^32 as in FixedLog. Lanes with
// q <= 1 give 0; their q is raised to 2 first so that every table index stays in 0 .. 128.

// 0 .. 31 when d = 2^shift, else -1.
int32_t DivisorShift(uint32_t d) {
  if (d == 0 || (d & (d - 1)) != 0) return -1;
  return __builtin_ctz(d);
}

HOTWORD_AVX2 __m256i FeaturesOf8Avx2(__m256i m, __m128i shift, __m256i half, uint32_t scale,
                                     const int32_t* table) {
  const __m256i q = _mm256_srl_epi32(_mm256_add_epi32(m, half), shift);
  const __m256i small = _mm256_cmpeq_epi32(_mm256_srli_epi32(q, 1), _mm256_setzero_si256());
  const __m256i x = _mm256_max_epu32(q, _mm256_set1_epi32(2));
  // The highest bit: below 2^24 the value converts to float exactly; above, its top 24 bits do.
  const __m256i big = _mm256_cmpgt_epi32(_mm256_srli_epi32(x, 24), _mm256_setzero_si256());
  const __m256i v = _mm256_blendv_epi8(x, _mm256_srli_epi32(x, 8), big);
  const __m256i biased = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(v)), 23);
  const __m256i e = _mm256_add_epi32(_mm256_sub_epi32(biased, _mm256_set1_epi32(127)),
                                     _mm256_and_si256(big, _mm256_set1_epi32(8)));
  const __m256i sixteen = _mm256_set1_epi32(16);
  const __m256i rest = _mm256_sub_epi32(x, _mm256_sllv_epi32(_mm256_set1_epi32(1), e));
  const __m256i f = _mm256_or_si256(_mm256_sllv_epi32(rest, _mm256_sub_epi32(sixteen, e)),
                                    _mm256_srlv_epi32(rest, _mm256_sub_epi32(e, sixteen)));
  const __m256i s = _mm256_srli_epi32(f, 9);
  const __m256i r = _mm256_and_si256(f, _mm256_set1_epi32(511));
  const __m256i t0 = _mm256_i32gather_epi32(table, s, 4);
  const __m256i t1 = _mm256_i32gather_epi32(table + 1, s, 4);
  const __m256i c = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(t1, t0), r), 16);
  const __m256i log2 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(e, 16), f),
                                        _mm256_add_epi32(t0, c));
  const __m256i ln2 = _mm256_set1_epi32(static_cast<int32_t>(kLn2Q16));
  const __m256i round = _mm256_set1_epi32(32768);
  const __m256i low = _mm256_and_si256(log2, _mm256_set1_epi32(0xFFFF));
  const __m256i ln = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_srli_epi32(log2, 16), ln2),
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(low, ln2), round), 16));
  const __m256i scaled = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(ln, _mm256_set1_epi32(static_cast<int32_t>(scale))),
                       round),
      16);
  return _mm256_andnot_si256(small, _mm256_min_epu32(scaled, _mm256_set1_epi32(32767)));
}

// Entry s (0 .. 127) of a 128-entry table held in eight registers of 16: vpermt2d picks from a
// pair of registers (bits 0 .. 4 of s), bits 5 and 6 pick the pair.
HOTWORD_AVX512 __m512i TableEntriesAvx512(const __m512i* table, __m512i s) {
  const __mmask16 bit5 = _mm512_test_epi32_mask(s, _mm512_set1_epi32(32));
  const __mmask16 bit6 = _mm512_test_epi32_mask(s, _mm512_set1_epi32(64));
  const __m512i low = _mm512_mask_blend_epi32(bit5, _mm512_permutex2var_epi32(table[0], s, table[1]),
                                              _mm512_permutex2var_epi32(table[2], s, table[3]));
  const __m512i high = _mm512_mask_blend_epi32(bit5, _mm512_permutex2var_epi32(table[4], s, table[5]),
                                               _mm512_permutex2var_epi32(table[6], s, table[7]));
  return _mm512_mask_blend_epi32(bit6, low, high);
}

HOTWORD_AVX512 __m512i FeaturesOf16Avx512(__m512i m, __m128i shift, __m512i half, uint32_t scale,
                                          const __m512i* low_table, const __m512i* high_table) {
  const __m512i q = _mm512_srl_epi32(_mm512_add_epi32(m, half), shift);
  const __mmask16 small = _mm512_cmplt_epu32_mask(q, _mm512_set1_epi32(2));
  const __m512i x = _mm512_max_epu32(q, _mm512_set1_epi32(2));
  const __m512i e = _mm512_sub_epi32(_mm512_set1_epi32(31), _mm512_lzcnt_epi32(x));
  const __m512i sixteen = _mm512_set1_epi32(16);
  const __m512i rest = _mm512_sub_epi32(x, _mm512_sllv_epi32(_mm512_set1_epi32(1), e));
  const __m512i f = _mm512_or_si512(_mm512_sllv_epi32(rest, _mm512_sub_epi32(sixteen, e)),
                                    _mm512_srlv_epi32(rest, _mm512_sub_epi32(e, sixteen)));
  const __m512i s = _mm512_srli_epi32(f, 9);
  const __m512i r = _mm512_and_si512(f, _mm512_set1_epi32(511));
  const __m512i t0 = TableEntriesAvx512(low_table, s);
  const __m512i t1 = TableEntriesAvx512(high_table, s);
  const __m512i c = _mm512_srai_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(t1, t0), r), 16);
  const __m512i log2 = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(e, 16), f),
                                        _mm512_add_epi32(t0, c));
  const __m512i ln2 = _mm512_set1_epi32(static_cast<int32_t>(kLn2Q16));
  const __m512i round = _mm512_set1_epi32(32768);
  const __m512i low = _mm512_and_si512(log2, _mm512_set1_epi32(0xFFFF));
  const __m512i ln = _mm512_add_epi32(
      _mm512_mullo_epi32(_mm512_srli_epi32(log2, 16), ln2),
      _mm512_srli_epi32(_mm512_add_epi32(_mm512_mullo_epi32(low, ln2), round), 16));
  const __m512i scaled = _mm512_srli_epi32(
      _mm512_add_epi32(_mm512_mullo_epi32(ln, _mm512_set1_epi32(static_cast<int32_t>(scale))),
                       round),
      16);
  return _mm512_maskz_min_epu32(static_cast<__mmask16>(~small), scaled,
                                _mm512_set1_epi32(32767));
}

}  // namespace

// Pre-emphasis by pmaddwd: the pairs (x[i], x[i-1]) times (4096, -coeff) give the 32-bit sums
// exactly (-coeff must fit 16 bits; the one coefficient whose negation does not, -32768, goes
// through the plain loop). The pairs come from unpacking x[i ..] with x[i-1 ..] within each
// 128-bit lane, the window is unpacked the same way (sign-extended), and packing the two halves
// back restores the order of the samples.
constexpr int32_t kMaddSpan = 32767;

HOTWORD_AVX2 void FramePreemphWindowAvx2(const int16_t* x, const int16_t* w, int32_t coeff,
                                         int32_t first, int32_t count, int16_t* out) {
  if (count <= 16 || coeff < -kMaddSpan || coeff > kMaddSpan) {
    FramePreemphWindowPlain(x, w, coeff, first, count, out);
    return;
  }
  out[0] = static_cast<int16_t>(first * x[0] / 4096 * w[0] / 4096);
  const __m256i factors = _mm256_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(-coeff)) << 16) | 4096u));
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  int32_t i = 1;
  for (; count - i >= 16; i += 16) {
    const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i - 1));
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    const __m256i wsign = _mm256_srai_epi16(wv, 15);
    const __m256i lo = DivideBy4096Avx2(_mm256_mullo_epi32(
        DivideBy4096Avx2(_mm256_madd_epi16(_mm256_unpacklo_epi16(now, before), factors)),
        _mm256_unpacklo_epi16(wv, wsign)));
    const __m256i hi = DivideBy4096Avx2(_mm256_mullo_epi32(
        DivideBy4096Avx2(_mm256_madd_epi16(_mm256_unpackhi_epi16(now, before), factors)),
        _mm256_unpackhi_epi16(wv, wsign)));
    // The low 16 bits of each value (packus does not saturate values below 65536).
    const __m256i packed =
        _mm256_packus_epi32(_mm256_and_si256(lo, low16), _mm256_and_si256(hi, low16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  // The rest from sample i - 1 on: the plain loop's first sample is put back as it was.
  const int16_t kept = out[i - 1];
  FramePreemphWindowPlain(x + i - 1, w + i - 1, coeff, first, count - i + 1, out + i - 1);
  out[i - 1] = kept;
}

HOTWORD_AVX512 void FramePreemphWindowAvx512(const int16_t* x, const int16_t* w, int32_t coeff,
                                             int32_t first, int32_t count, int16_t* out) {
  if (count <= 32 || coeff < -kMaddSpan || coeff > kMaddSpan) {
    FramePreemphWindowAvx2(x, w, coeff, first, count, out);
    return;
  }
  out[0] = static_cast<int16_t>(first * x[0] / 4096 * w[0] / 4096);
  const __m512i factors = _mm512_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(-coeff)) << 16) | 4096u));
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  int32_t i = 1;
  for (; count - i >= 32; i += 32) {
    const __m512i now = _mm512_loadu_si512(x + i);
    const __m512i before = _mm512_loadu_si512(x + i - 1);
    const __m512i wv = _mm512_loadu_si512(w + i);
    const __m512i wsign = _mm512_srai_epi16(wv, 15);
    const __m512i lo = DivideBy4096Avx512(_mm512_mullo_epi32(
        DivideBy4096Avx512(_mm512_madd_epi16(_mm512_unpacklo_epi16(now, before), factors)),
        _mm512_unpacklo_epi16(wv, wsign)));
    const __m512i hi = DivideBy4096Avx512(_mm512_mullo_epi32(
        DivideBy4096Avx512(_mm512_madd_epi16(_mm512_unpackhi_epi16(now, before), factors)),
        _mm512_unpackhi_epi16(wv, wsign)));
    const __m512i packed =
        _mm512_packus_epi32(_mm512_and_si512(lo, low16), _mm512_and_si512(hi, low16));
    _mm512_storeu_si512(out + i, packed);
  }
  const int16_t kept = out[i - 1];
  FramePreemphWindowAvx2(x + i - 1, w + i - 1, coeff, first, count - i + 1, out + i - 1);
  out[i - 1] = kept;
}

HOTWORD_AVX2 void MelMagnitudesAvx2(const int64_t* sums, uint32_t count, uint32_t* magnitudes) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
  uint32_t c = 0;
  for (; count - c >= 4; c += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + c));
    const __m256i roots = _mm256_permutevar8x32_epi32(RootsAvx2(x), even);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitudes + c), _mm256_castsi256_si128(roots));
  }
  for (; c < count; ++c) magnitudes[c] = ISqrt64(static_cast<uint64_t>(sums[c]));
}

HOTWORD_AVX512 void MelMagnitudesAvx512(const int64_t* sums, uint32_t count,
                                        uint32_t* magnitudes) {
  for (uint32_t c = 0; c < count; c += 8) {
    const uint32_t left = count - c;
    const __mmask8 mask =
        left >= 8 ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << left) - 1);
    const __m512i x = _mm512_maskz_loadu_epi64(mask, sums + c);
    _mm512_mask_cvtepi64_storeu_epi32(magnitudes + c, mask, RootsAvx512(x));
  }
}

HOTWORD_AVX2 void FeaturesAvx2(const uint32_t* magnitudes, uint32_t count, const FeatureConfig* cfg,
                               int16_t* features) {
  const int32_t shift = DivisorShift(cfg->magnitude_divisor);
  uint32_t c = 0;
  if (shift >= 0) {
    const __m128i by = _mm_cvtsi32_si128(shift);
    const __m256i half = _mm256_set1_epi32(static_cast<int32_t>(cfg->magnitude_divisor / 2));
    const int32_t* table = cfg->log_table->entry;
    for (; count - c >= 8; c += 8) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudes + c));
      const __m256i f = FeaturesOf8Avx2(m, by, half, cfg->log_scale, table);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(f, f), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(features + c), _mm256_castsi256_si128(packed));
    }
  }
  for (; c < count; ++c) features[c] = FeatureFromMagnitude(magnitudes[c], cfg);
}

HOTWORD_AVX512 void FeaturesAvx512(const uint32_t* magnitudes, uint32_t count,
                                   const FeatureConfig* cfg, int16_t* features) {
  const int32_t shift = DivisorShift(cfg->magnitude_divisor);
  if (shift < 0) {
    for (uint32_t c = 0; c < count; ++c) features[c] = FeatureFromMagnitude(magnitudes[c], cfg);
    return;
  }
  const __m128i by = _mm_cvtsi32_si128(shift);
  const __m512i half = _mm512_set1_epi32(static_cast<int32_t>(cfg->magnitude_divisor / 2));
  const int32_t* table = cfg->log_table->entry;
  // t[0 .. 127] and t[1 .. 128], for the entries below and above each fraction.
  __m512i low_table[8];
  __m512i high_table[8];
  for (int i = 0; i < 8; ++i) {
    low_table[i] = _mm512_loadu_si512(table + 16 * i);
    high_table[i] = _mm512_loadu_si512(table + 1 + 16 * i);
  }
  for (uint32_t c = 0; c < count; c += 16) {
    const uint32_t left = count - c;
    const __mmask16 mask =
        left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
    const __m512i m = _mm512_maskz_loadu_epi32(mask, magnitudes + c);
    const __m512i f = FeaturesOf16Avx512(m, by, half, cfg->log_scale, low_table, high_table);
    _mm512_mask_cvtepi32_storeu_epi16(features + c, mask, f);
  }
}

// ---- Noise floor ------------------------------------------------------------------------------
// The 64-bit products of the plain loop by mul_epu32 (32 x 32 -> 64 bits, exact): the even
// channels from the low dword of each 64-bit lane, the odd ones shifted down into it. After the
// shift by 14 the low dword of each lane is the plain loop's truncation to 32 bits; the odd
// results are shifted back up and blended in. The unsigned comparison and the selections are
// masks.

HOTWORD_AVX2 void NoiseFloorAvx2(const NoiseFloorConfig* config, uint32_t count,
                                 uint32_t* estimates, uint32_t* x) {
  const __m256i smoothing = _mm256_set1_epi64x(config->smoothing);
  const __m256i keep = _mm256_set1_epi64x(config->one_minus_smoothing);
  const __m256i ratio = _mm256_set1_epi64x(config->floor_ratio);
  const __m256i clamp = _mm256_set1_epi32(config->clamp != 0 ? -1 : 0);
  uint32_t c = 0;
  for (; count - c >= 8; c += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + c));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(estimates + c));
    const __m256i v_odd = _mm256_srli_epi64(v, 32);
    const __m256i e_odd = _mm256_srli_epi64(e, 32);
    const __m256i even = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(keep, e), _mm256_mul_epu32(smoothing, v)), 14);
    const __m256i odd = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(keep, e_odd), _mm256_mul_epu32(smoothing, v_odd)), 14);
    const __m256i estimate = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    const __m256i floor_even = _mm256_srli_epi64(_mm256_mul_epu32(v, ratio), 14);
    const __m256i floor_odd = _mm256_srli_epi64(_mm256_mul_epu32(v_odd, ratio), 14);
    const __m256i floor = _mm256_blend_epi32(floor_even, _mm256_slli_epi64(floor_odd, 32), 0xAA);
    const __m256i not_below = _mm256_cmpeq_epi32(_mm256_max_epu32(v, estimate), v);
    const __m256i kept = _mm256_max_epu32(_mm256_sub_epi32(v, estimate), floor);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + c),
                        _mm256_blendv_epi8(floor, kept, not_below));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(estimates + c),
                        _mm256_blendv_epi8(estimate, v, _mm256_andnot_si256(not_below, clamp)));
  }
  NoiseFloorApplyChannels(config, count - c, estimates + c, x + c);
}

HOTWORD_AVX512 void NoiseFloorAvx512(const NoiseFloorConfig* config, uint32_t count,
                                     uint32_t* estimates, uint32_t* x) {
  const __m512i smoothing = _mm512_set1_epi64(config->smoothing);
  const __m512i keep = _mm512_set1_epi64(config->one_minus_smoothing);
  const __m512i ratio = _mm512_set1_epi64(config->floor_ratio);
  const __mmask16 clamp = config->clamp != 0 ? static_cast<__mmask16>(0xFFFF) : 0;
  const __mmask16 odd_lanes = 0xAAAA;
  for (uint32_t c = 0; c < count; c += 16) {
    const uint32_t left = count - c;
    const __mmask16 mask =
        left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
    const __m512i v = _mm512_maskz_loadu_epi32(mask, x + c);
    const __m512i e = _mm512_maskz_loadu_epi32(mask, estimates + c);
    const __m512i v_odd = _mm512_srli_epi64(v, 32);
    const __m512i e_odd = _mm512_srli_epi64(e, 32);
    const __m512i even = _mm512_srli_epi64(
        _mm512_add_epi64(_mm512_mul_epu32(keep, e), _mm512_mul_epu32(smoothing, v)), 14);
    const __m512i odd = _mm512_srli_epi64(
        _mm512_add_epi64(_mm512_mul_epu32(keep, e_odd), _mm512_mul_epu32(smoothing, v_odd)), 14);
    const __m512i estimate = _mm512_mask_blend_epi32(odd_lanes, even, _mm512_slli_epi64(odd, 32));
    const __m512i floor_even = _mm512_srli_epi64(_mm512_mul_epu32(v, ratio), 14);
    const __m512i floor_odd = _mm512_srli_epi64(_mm512_mul_epu32(v_odd, ratio), 14);
    const __m512i floor =
        _mm512_mask_blend_epi32(odd_lanes, floor_even, _mm512_slli_epi64(floor_odd, 32));
    const __mmask16 below = _mm512_cmplt_epu32_mask(v, estimate);
    const __m512i kept = _mm512_max_epu32(_mm512_sub_epi32(v, estimate), floor);
    _mm512_mask_storeu_epi32(x + c, mask, _mm512_mask_blend_epi32(below, kept, floor));
    _mm512_mask_storeu_epi32(estimates + c, mask,
                             _mm512_mask_blend_epi32(below & clamp, estimate, v));
  }
}

}  // namespace hotword

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // HOTWORD_FRONTEND_X86
