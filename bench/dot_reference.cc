#include "bench/dot_reference.h"

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define HOTWORD_BENCH_X86 1
#include <immintrin.h>
#else
#define HOTWORD_BENCH_X86 0
#endif

namespace hotword {
namespace bench {

#if HOTWORD_BENCH_X86

void DotReferenceRows(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows, int32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t r = 0; r < rows; ++r, w += k) {
    __m128i acc0 = zero;
    __m128i acc1 = zero;
    for (uint32_t j = 0; j < k; j += 16) {
      const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j));
      const __m128i sign = _mm_cmpgt_epi8(zero, wv);
      const __m128i lo = _mm_unpacklo_epi8(wv, sign);
      const __m128i hi = _mm_unpackhi_epi8(wv, sign);
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)), lo));
      acc1 = _mm_add_epi32(
          acc1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j + 8)), hi));
    }
    __m128i acc = _mm_add_epi32(acc0, acc1);
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    out[r] = _mm_cvtsi128_si32(acc);
  }
}

int DotReferenceAvx2Available() { return __builtin_cpu_supports("avx2") ? 1 : 0; }

__attribute__((target("avx2"))) void DotReferenceRowsAvx2(const int16_t* x, const int8_t* w,
                                                          uint32_t k, uint32_t rows, int32_t* out) {
  for (uint32_t r = 0; r < rows; ++r, w += k) {
    __m256i acc = _mm256_setzero_si256();
    for (uint32_t j = 0; j < k; j += 16) {
      const __m256i wv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xv, wv));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    out[r] = _mm_cvtsi128_si32(sum);
  }
}

#else

void DotReferenceRows(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows, int32_t* out) {
  for (uint32_t r = 0; r < rows; ++r, w += k) {
    uint32_t sum = 0;  // wraps, as the engine's sums do
    for (uint32_t j = 0; j < k; ++j) sum += static_cast<uint32_t>(int32_t{x[j]} * int32_t{w[j]});
    out[r] = static_cast<int32_t>(sum);
  }
}

int DotReferenceAvx2Available() { return 0; }

void DotReferenceRowsAvx2(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                          int32_t* out) {
  DotReferenceRows(x, w, k, rows, out);
}

#endif

}  // namespace bench
}  // namespace hotword
