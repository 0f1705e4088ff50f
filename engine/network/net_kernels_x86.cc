// The vector kernels: SSE2 (x86, and WebAssembly built with -msse2), AVX2 and AVX-512 VNNI
// (x86 only, chosen at run time), and which of them this processor can run.
#include "engine/network/net_kernels_x86.h"

#include <cstring>

// SSE2 intrinsics compile here: x86, or WebAssembly built with -msse2 (emscripten maps them
// onto its 128-bit SIMD).
#if defined(__SSE2__)
#define HOTWORD_NET_SSE2 1
#include <emmintrin.h>
#else
#define HOTWORD_NET_SSE2 0
#endif
// x86 with the AVX2 kernels chosen at run time (target attributes, __builtin_cpu_supports).
#if HOTWORD_NET_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define HOTWORD_NET_X86 1
#include <immintrin.h>
#else
#define HOTWORD_NET_X86 0
#endif

namespace hotword {

namespace {

#if HOTWORD_NET_SSE2
// The vector kernels take 4 rows at a time, so that one load of the inputs serves 4 rows. The
// 16-bit pair products of _mm_madd_epi16 cannot overflow with an int8 operand (|pair| <= 2^23);
// the 32-bit lane sums wrap like the plain loop's.

__m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
__m128i Load32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(v);
}

// The lane sums of R accumulators into dots[0 .. R).
template <int R>
void StoreSums(const __m128i* acc, int32_t* dots) {
  if (R == 4) {
    const __m128i t0 =
        _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
    const __m128i t1 =
        _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
    const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(dots)), sums);
    return;
  }
  for (int r = 0; r < R; ++r) {
    __m128i a = _mm_add_epi32(acc[r], _mm_shuffle_epi32(acc[r], 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    dots[r] = _mm_cvtsi128_si32(a);
  }
}

// 8 int8 values of the low half of v widened to int16 (sign is 0 > v, byte by byte).
__m128i WidenLow(__m128i v, __m128i sign) { return _mm_unpacklo_epi8(v, sign); }
__m128i WidenHigh(__m128i v, __m128i sign) { return _mm_unpackhi_epi8(v, sign); }

// The R rows' starts.
template <int R>
void RowStarts(const int8_t* w, size_t pitch, const int8_t** rows) {
  for (int r = 0; r < R; ++r) rows[r] = w + r * pitch;
}

// 16 inputs widened to int16 as two vectors of 8, and 8 inputs as one.
void Sse2Inputs16(const int16_t* x, __m128i* x0, __m128i* x1) {
  *x0 = Load128(x);
  *x1 = Load128(x + 8);
}
void Sse2Inputs16(const int8_t* x, __m128i* x0, __m128i* x1) {
  const __m128i v = Load128(x);
  const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
  *x0 = WidenLow(v, sign);
  *x1 = WidenHigh(v, sign);
}
__m128i Sse2Inputs8(const int16_t* x) { return Load128(x); }
__m128i Sse2Inputs8(const int8_t* x) {
  const __m128i v = Load64(x);
  return WidenLow(v, _mm_cmpgt_epi8(_mm_setzero_si128(), v));
}

// Steps of 16, then 8, then (int16 inputs, whose k is a multiple of 4 only) 4 elements.
template <int R, typename In>
void Sse2Dots(const In* x, const int8_t* w, size_t pitch, uint32_t k, int32_t* dots) {
  const __m128i zero = _mm_setzero_si128();
  const int8_t* row[R];
  RowStarts<R>(w, pitch, row);
  __m128i acc[R];
  for (int r = 0; r < R; ++r) acc[r] = zero;
  const uint32_t whole = k - k % 16;
  uint32_t j = 0;
  for (; j < whole; j += 16) {
    __m128i x0;
    __m128i x1;
    Sse2Inputs16(x + j, &x0, &x1);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load128(row[r] + j);
      const __m128i sign = _mm_cmpgt_epi8(zero, wv);
      const __m128i p0 = _mm_madd_epi16(x0, WidenLow(wv, sign));
      const __m128i p1 = _mm_madd_epi16(x1, WidenHigh(wv, sign));
      acc[r] = _mm_add_epi32(acc[r], _mm_add_epi32(p0, p1));
    }
  }
  if (k - j >= 8) {
    const __m128i x0 = Sse2Inputs8(x + j);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load64(row[r] + j);
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(x0, WidenLow(wv, _mm_cmpgt_epi8(zero, wv))));
    }
    j += 8;
  }
  if constexpr (sizeof(In) == 2) {
    if (k - j >= 4) {  // 4 inputs and 4 weights; the upper lanes are zero
      const __m128i x0 = Load64(x + j);
      for (int r = 0; r < R; ++r) {
        const __m128i wv = Load32(row[r] + j);
        acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(x0, WidenLow(wv, _mm_cmpgt_epi8(zero, wv))));
      }
    }
  }
  StoreSums<R>(acc, dots);
}

#endif  // HOTWORD_NET_SSE2

#if HOTWORD_NET_X86
#define HOTWORD_AVX2 __attribute__((target("avx2")))
// The AVX2 steps are inlined into the kernel that calls them, so that the sums and row pointers
// stay in registers across the loop instead of going through memory at every step.
#define HOTWORD_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

HOTWORD_AVX2_INLINE __m256i Load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// 16 and 8 inputs widened to int16.
HOTWORD_AVX2_INLINE __m256i Inputs256(const int16_t* x) { return Load256(x); }
HOTWORD_AVX2_INLINE __m256i Inputs256(const int8_t* x) { return _mm256_cvtepi8_epi16(Load128(x)); }
HOTWORD_AVX2_INLINE __m128i Inputs128(const int16_t* x) { return Load128(x); }
HOTWORD_AVX2_INLINE __m128i Inputs128(const int8_t* x) { return _mm_cvtepi8_epi16(Load64(x)); }

// The lane sums of R accumulators (R = 1, 4 or 8) into dots[0 .. R): pairwise adds of the lanes,
// which wrap like every other add here.
template <int R>
HOTWORD_AVX2_INLINE void StoreWideSums(const __m256i (&acc)[R], int32_t* dots) {
  if constexpr (R == 1) {
    __m128i a = _mm_add_epi32(_mm256_castsi256_si128(acc[0]), _mm256_extracti128_si256(acc[0], 1));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    dots[0] = _mm_cvtsi128_si32(a);
  } else {
    // [r0 r1 r2 r3 | r0 r1 r2 r3]: rows 0-3, each lane the sum of half of a row's lanes.
    const __m256i low =
        _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    if constexpr (R == 4) {
      const __m128i sums =
          _mm_add_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
      _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(dots)), sums);
    } else {
      static_assert(R == 8, "blocks of 1, 4 or 8 rows");
      const __m256i high =
          _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
      const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                                            _mm256_permute2x128_si256(low, high, 0x31));
      _mm256_storeu_si256(static_cast<__m256i*>(static_cast<void*>(dots)), sums);
    }
  }
}

// The AVX2 steps from element j on, with acc holding the sums of the elements before j (the
// AVX-512 kernel hands over its remainder of fewer than 32 elements this way). The elements past
// the last whole step of 16 go first, 8 and then (int16 inputs, whose k is a multiple of 4 only)
// 4 at a time into the low halves of acc, so that nothing but the sums is live after the loop.
template <int R, typename In>
HOTWORD_AVX2_INLINE void Avx2Rest(const In* x, const int8_t* const (&row)[R], uint32_t j,
                                  uint32_t k, __m256i (&acc)[R], int32_t* dots) {
  const uint32_t whole = j + (k - j) / 16 * 16;
  uint32_t t = whole;
  if (k - t >= 8) {
    const __m128i x0 = Inputs128(x + t);
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
      const __m128i wv = _mm_cvtepi8_epi16(Load64(row[r] + t));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_zextsi128_si256(_mm_madd_epi16(x0, wv)));
    }
    t += 8;
  }
  if constexpr (sizeof(In) == 2) {
    if (k - t >= 4) {
      const __m128i x0 = Load64(x + t);
      _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
        const __m128i wv = _mm_cvtepi8_epi16(Load32(row[r] + t));
        acc[r] = _mm256_add_epi32(acc[r], _mm256_zextsi128_si256(_mm_madd_epi16(x0, wv)));
      }
    }
  }
  for (; j < whole; j += 16) {
    const __m256i xv = Inputs256(x + j);
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
      const __m256i wv = _mm256_cvtepi8_epi16(Load128(row[r] + j));
      acc[r] = _mm256_add_epi32(_mm256_madd_epi16(xv, wv), acc[r]);
    }
  }
  StoreWideSums<R>(acc, dots);
}

// The rows' starts.
template <int R>
HOTWORD_AVX2_INLINE void Avx2RowStarts(const int8_t* w, size_t pitch, const int8_t* (&row)[R]) {
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) row[r] = w + r * pitch;
}

template <int R, typename In>
HOTWORD_AVX2 void Avx2Dots(const In* x, const int8_t* w, size_t pitch, uint32_t k, int32_t* dots) {
  const int8_t* row[R];
  Avx2RowStarts<R>(w, pitch, row);
  __m256i acc[R];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  Avx2Rest<R>(x, row, 0, k, acc, dots);
}

// Every row with AVX2: blocks of 8 rows over int16 inputs (one load of the inputs for 8 rows),
// then of 4, then one by one. Over int8 inputs, whose widening takes a register more, 8 rows do
// not fit the 16 vector registers with their sums, so the blocks are of 4.
template <typename In>
HOTWORD_AVX2 uint32_t Avx2AllDots(const In* x, const int8_t* w, size_t pitch, uint32_t k,
                                  uint32_t rows, int32_t* dots) {
  uint32_t r = 0;
  if constexpr (sizeof(In) == 2) {
    for (; rows - r >= 8; r += 8) Avx2Dots<8>(x, w + r * pitch, pitch, k, dots + r);
  }
  for (; rows - r >= 4; r += 4) {
    Avx2Dots<4>(x, w + r * pitch, pitch, k, dots + r);
  }
  for (; r < rows; ++r) Avx2Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  return r;
}

// The products of 8 inputs of each of two patches (int16, or 4 in the low lanes) with 8 int8
// weights of each row (in the low bytes of w), added into the low halves of the sums.
template <int R>
HOTWORD_AVX2_INLINE void Avx2PairHalfStep(__m128i xv0, __m128i xv1, const __m128i (&w)[R],
                                          __m256i (&acc0)[R], __m256i (&acc1)[R]) {
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
    const __m128i wv = _mm_cvtepi8_epi16(w[r]);
    acc0[r] = _mm256_add_epi32(acc0[r], _mm256_zextsi128_si256(_mm_madd_epi16(xv0, wv)));
    acc1[r] = _mm256_add_epi32(acc1[r], _mm256_zextsi128_si256(_mm_madd_epi16(xv1, wv)));
  }
}

// The dot products of R rows with the inputs of two patches, x0 and x1: one widening load of
// each row's weights serves both patches (the rows of a convolution are the same for every
// patch). As in Avx2Rest, the 8 and 4 elements past the steps of 16 go first, into the low
// halves, so that nothing but the sums is live after the loop.
template <int R>
HOTWORD_AVX2 void Avx2PatchPairDots(const int16_t* x0, const int16_t* x1, const int8_t* w,
                                    size_t pitch, uint32_t k, int32_t* dots0, int32_t* dots1) {
  const int8_t* row[R];
  Avx2RowStarts<R>(w, pitch, row);
  __m256i acc0[R];
  __m256i acc1[R];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
    acc0[r] = _mm256_setzero_si256();
    acc1[r] = _mm256_setzero_si256();
  }
  const uint32_t whole = k / 16 * 16;
  uint32_t t = whole;
  if (k - t >= 8) {
    __m128i wv[R];
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) wv[r] = Load64(row[r] + t);
    Avx2PairHalfStep<R>(Load128(x0 + t), Load128(x1 + t), wv, acc0, acc1);
    t += 8;
  }
  if (k - t >= 4) {
    __m128i wv[R];
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) wv[r] = Load32(row[r] + t);
    Avx2PairHalfStep<R>(Load64(x0 + t), Load64(x1 + t), wv, acc0, acc1);
  }
  for (uint32_t j = 0; j < whole; j += 16) {
    const __m256i xv0 = Load256(x0 + j);
    const __m256i xv1 = Load256(x1 + j);
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
      const __m256i wv = _mm256_cvtepi8_epi16(Load128(row[r] + j));
      acc0[r] = _mm256_add_epi32(_mm256_madd_epi16(xv0, wv), acc0[r]);
      acc1[r] = _mm256_add_epi32(_mm256_madd_epi16(xv1, wv), acc1[r]);
    }
  }
  StoreWideSums<R>(acc0, dots0);
  StoreWideSums<R>(acc1, dots1);
}

// The first patches of a first layer in one call: patch p's inputs at x + p * stride, the same
// rows w for every patch (shared), its sums at dots + p * rows. Shared rows run two patches per
// load of the weights, 4 rows at a time (8 sums of two patches and their inputs fill the 16
// vector registers). Returns how many patches it ran: the pairs of a convolution, none of a
// locally connected layer; the caller runs the rest patch by patch (Avx2AllDots, 8 rows per load
// of the inputs).
HOTWORD_AVX2 uint32_t Avx2PatchDots(const int16_t* x, size_t stride, const int8_t* w, size_t pitch,
                                    uint32_t k, uint32_t rows, uint32_t patches, uint32_t shared,
                                    int32_t* dots) {
  uint32_t p = 0;
  if (shared != 0) {
    for (; patches - p >= 2; p += 2) {
      const int16_t* x0 = x + p * stride;
      const int16_t* x1 = x0 + stride;
      int32_t* dots0 = dots + size_t{p} * rows;
      int32_t* dots1 = dots0 + rows;
      uint32_t r = 0;
      for (; rows - r >= 4; r += 4) {
        Avx2PatchPairDots<4>(x0, x1, w + r * pitch, pitch, k, dots0 + r, dots1 + r);
      }
      for (; r < rows; ++r)
        Avx2PatchPairDots<1>(x0, x1, w + r * pitch, pitch, k, dots0 + r, dots1 + r);
    }
  }
  return p;
}

// Inputs of int8 layers up to this length are widened to int16 once, and their rows then run as
// int16 rows do, 8 per load of the inputs with no widening of the inputs in the loop.
constexpr uint32_t kAvx2WidenedInputs = 1024;

HOTWORD_AVX2 uint32_t Avx2AllDotsWidened(const int8_t* x, const int8_t* w, size_t pitch, uint32_t k,
                                         uint32_t rows, int32_t* dots) {
  if (k > kAvx2WidenedInputs) return Avx2AllDots(x, w, pitch, k, rows, dots);
  alignas(32) int16_t wide[kAvx2WidenedInputs];
  uint32_t j = 0;
  for (; k - j >= 16; j += 16) {
    _mm256_store_si256(static_cast<__m256i*>(static_cast<void*>(wide + j)), Inputs256(x + j));
  }
  if (k - j >= 8)
    _mm_store_si128(static_cast<__m128i*>(static_cast<void*>(wide + j)), Inputs128(x + j));
  return Avx2AllDots(static_cast<const int16_t*>(wide), w, pitch, k, rows, dots);
}

// floor(n * multiplier / 2^shift) + (n < 0 ? 1 : 0), NetDivisorDivide before its negation, for
// the dividends n in the low halves of the 64-bit lanes of n (the high halves are not read), in
// the low halves of the result. That quotient is n / |d| truncated, so it fits int32 exactly and
// its low half is all of it. mult holds the multiplier as int32 in every lane. The multiplier is
// at least 2^31 (|d| is at most 2^ceil(log2 |d|)), so n * multiplier = n * (multiplier - 2^32) +
// n * 2^32, the first a signed 32 x 32-bit product; the sum is exact in 64 bits, and floor
// division of p < 0 by 2^shift is ~(~p >> shift).
HOTWORD_AVX2_INLINE __m256i Avx2Quotients(__m256i n, __m256i mult, __m128i shift) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i n_high = _mm256_slli_epi64(n, 32);  // n * 2^32
  const __m256i p = _mm256_add_epi64(_mm256_mul_epi32(n, mult), n_high);
  const __m256i sign = _mm256_cmpgt_epi64(zero, p);
  const __m256i q = _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(p, sign), shift), sign);
  return _mm256_sub_epi64(q, _mm256_cmpgt_epi64(zero, n_high));  // + 1 for n < 0
}

// The same for dividends n >= 0 (rectified sums): the unsigned 32 x 32-bit product is exact.
HOTWORD_AVX2_INLINE __m256i Avx2QuotientsOfNonNegative(__m256i n, __m256i mult, __m128i shift) {
  return _mm256_srl_epi64(_mm256_mul_epu32(n, mult), shift);
}

HOTWORD_AVX2 uint32_t Avx2Requantise(const int32_t* dots, const uint8_t* biases, uint32_t count,
                                     uint32_t linear, const NetDivisor& divisor, int8_t* out) {
  const uint32_t whole = count / 8 * 8;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mult = _mm256_set1_epi32(static_cast<int32_t>(divisor.multiplier));
  const __m128i shift = _mm_cvtsi32_si128(divisor.shift);
  // The one quotient whose negation leaves int32, INT32_MIN (d = -1), is raised by one first:
  // its negation 2^31 - 1 saturates to 127 as 2^31 would.
  const __m256i lowest_negatable = _mm256_set1_epi32(INT32_MIN + 1);
  for (uint32_t i = 0; i < whole; i += 8) {
    // The biases are little-endian int32, as x86 loads them.
    __m256i v = _mm256_add_epi32(Load256(dots + i), Load256(biases + size_t{i} * 4));
    __m256i even;
    __m256i odd;
    if (linear == 0) {
      v = _mm256_max_epi32(v, zero);
      even = Avx2QuotientsOfNonNegative(v, mult, shift);
      odd = Avx2QuotientsOfNonNegative(_mm256_srli_epi64(v, 32), mult, shift);
    } else {
      even = Avx2Quotients(v, mult, shift);
      odd = Avx2Quotients(_mm256_srli_epi64(v, 32), mult, shift);
    }
    __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    if (divisor.negative) q = _mm256_sub_epi32(zero, _mm256_max_epi32(q, lowest_negatable));
    // Saturating packs: [q0..q3 x3 | q4..q7 x3] as int8 in the first 4 bytes of each half.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q, q), zero);
    const __m128i both =
        _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(static_cast<__m128i*>(static_cast<void*>(out + i)), both);
  }
  return whole;
}

// AVX-512 with VNNI: 32 products per vpdpwssd, which adds its pair sums into the 32-bit lanes
// with the same wrap as _mm512_madd_epi16 and an add.
#define HOTWORD_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vnni")))
#if !defined(__clang__)
// GCC 12's AVX-512 intrinsics fill their unused merge operands from a self-initialised
// "undefined" vector, which -Wuninitialized reports inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// 32 inputs widened to int16.
HOTWORD_AVX512 __m512i Inputs512(const int16_t* x) { return _mm512_loadu_si512(x); }
HOTWORD_AVX512 __m512i Inputs512(const int8_t* x) { return _mm512_cvtepi8_epi16(Load256(x)); }

// The 32-element blocks of the rows; the rest goes to the AVX2 kernel with the folded sums.
template <int R, typename In>
HOTWORD_AVX512 void Avx512Dots(const In* x, const int8_t* w, size_t pitch, uint32_t k,
                               int32_t* dots) {
  const int8_t* row[R];
  Avx2RowStarts<R>(w, pitch, row);
  __m512i wide[R];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) wide[r] = _mm512_setzero_si512();
  const uint32_t whole = k / 32 * 32;
  for (uint32_t j = 0; j < whole; j += 32) {
    const __m512i xv = Inputs512(x + j);
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
      const __m512i wv = _mm512_cvtepi8_epi16(Load256(row[r] + j));
      wide[r] = _mm512_dpwssd_epi32(wide[r], xv, wv);
    }
  }
  __m256i acc[R];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
    acc[r] =
        _mm256_add_epi32(_mm512_castsi512_si256(wide[r]), _mm512_extracti64x4_epi64(wide[r], 1));
  }
  Avx2Rest<R>(x, row, whole, k, acc, dots);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef HOTWORD_AVX512
#undef HOTWORD_AVX2_INLINE
#undef HOTWORD_AVX2
#endif  // HOTWORD_NET_X86

// rows dot products with one vector kernel, 4 rows at a time, then one by one; the rows computed.
template <typename In>
uint32_t VectorDots(NetKernel kernel, const In* x, const int8_t* w, size_t pitch, uint32_t k,
                    uint32_t rows, int32_t* dots) {
  uint32_t r = 0;
#if HOTWORD_NET_X86
  if (kernel == kNetKernelAvx512) {
    for (; rows - r >= 4; r += 4) Avx512Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Avx512Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
  if (kernel == kNetKernelAvx2) {
    if constexpr (sizeof(In) == 1) {
      r = Avx2AllDotsWidened(x, w, pitch, k, rows, dots);
    } else {
      r = Avx2AllDots(x, w, pitch, k, rows, dots);
    }
  }
#endif
#if HOTWORD_NET_SSE2
  if (kernel == kNetKernelSse2) {
    for (; rows - r >= 4; r += 4) Sse2Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Sse2Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
#else
  (void)kernel;
  (void)x;
  (void)w;
  (void)pitch;
  (void)k;
  (void)rows;
  (void)dots;
#endif
  return r;
}

}  // namespace

uint32_t NetDotsVectorInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch,
                            uint32_t k, uint32_t rows, int32_t* dots) {
  return VectorDots(kernel, x, w, pitch, k, rows, dots);
}

uint32_t NetDotsVectorInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch,
                           uint32_t k, uint32_t rows, int32_t* dots) {
  return VectorDots(kernel, x, w, pitch, k, rows, dots);
}

uint32_t NetPatchDotsVectorInt16(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                                 size_t pitch, uint32_t k, uint32_t rows, uint32_t patches,
                                 uint32_t shared, int32_t* dots) {
#if HOTWORD_NET_X86
  if (kernel == kNetKernelAvx2)
    return Avx2PatchDots(x, stride, w, pitch, k, rows, patches, shared, dots);
#endif
  (void)kernel;
  (void)x;
  (void)stride;
  (void)w;
  (void)pitch;
  (void)k;
  (void)rows;
  (void)patches;
  (void)shared;
  (void)dots;
  return 0;
}

uint32_t NetRequantiseVector(NetKernel kernel, const int32_t* dots, const uint8_t* biases,
                             uint32_t count, uint32_t linear, const NetDivisor& divisor,
                             int8_t* out) {
#if HOTWORD_NET_X86
  if (kernel == kNetKernelAvx2 || kernel == kNetKernelAvx512) {
    return Avx2Requantise(dots, biases, count, linear, divisor, out);
  }
#endif
  (void)kernel;
  (void)dots;
  (void)biases;
  (void)count;
  (void)linear;
  (void)divisor;
  (void)out;
  return 0;
}

int NetKernelAvailable(NetKernel kernel) {
  switch (kernel) {
    case kNetKernelPortable:
      return 1;
#if HOTWORD_NET_SSE2
    case kNetKernelSse2:
      return 1;
#endif
#if HOTWORD_NET_X86
    case kNetKernelAvx2:
      return __builtin_cpu_supports("avx2") ? 1 : 0;
    case kNetKernelAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                     __builtin_cpu_supports("avx512vnni")
                 ? 1
                 : 0;
#endif
    default:
      return 0;
  }
}

}  // namespace hotword
