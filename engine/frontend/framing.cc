#include "engine/frontend/framing.h"

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define HOTWORD_FRAME_X86 1
#include <immintrin.h>
#else
#define HOTWORD_FRAME_X86 0
#endif

namespace hotword {

void FramePreemphWindowPlain(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                             int32_t count, int16_t* out) {
  if (count <= 0) return;
  out[0] = static_cast<int16_t>(first * x[0] / 4096 * w[0] / 4096);
  for (int32_t i = 1; i < count; ++i) {
    const int32_t emphasised = (x[i] * 4096 - coeff * x[i - 1]) / 4096;
    out[i] = static_cast<int16_t>(emphasised * w[i] / 4096);
  }
}

#if HOTWORD_FRAME_X86
namespace {

#define HOTWORD_AVX2 __attribute__((target("avx2")))

// v / 4096 truncated toward zero: negative values are raised by 4095 before the shift.
HOTWORD_AVX2 __m256i DivideBy4096(__m256i v) {
  const __m256i bias = _mm256_srli_epi32(_mm256_srai_epi32(v, 31), 20);  // 4095 where v < 0
  return _mm256_srai_epi32(_mm256_add_epi32(v, bias), 12);
}

HOTWORD_AVX2 __m256i Widen(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// count > 8.
HOTWORD_AVX2 void Avx2Frame(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                            int32_t count, int16_t* out) {
  out[0] = static_cast<int16_t>(first * x[0] / 4096 * w[0] / 4096);
  const __m256i c = _mm256_set1_epi32(coeff);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  int32_t i = 1;
  for (; count - i >= 8; i += 8) {
    // x * 4096 is exact in 32 bits; the products wrap as the plain loop's int32 arithmetic.
    const __m256i sum = _mm256_sub_epi32(_mm256_slli_epi32(Widen(x + i), 12),
                                         _mm256_mullo_epi32(c, Widen(x + i - 1)));
    const __m256i windowed = DivideBy4096(_mm256_mullo_epi32(DivideBy4096(sum), Widen(w + i)));
    // The low 16 bits of each value, packed in order.
    const __m256i packed =
        _mm256_packus_epi32(_mm256_and_si256(windowed, low16), _mm256_setzero_si256());
    const __m256i ordered = _mm256_permute4x64_epi64(packed, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(ordered));
  }
  for (; i < count; ++i) {
    const int32_t emphasised = (x[i] * 4096 - coeff * x[i - 1]) / 4096;
    out[i] = static_cast<int16_t>(emphasised * w[i] / 4096);
  }
}

#undef HOTWORD_AVX2

}  // namespace

int FrameAvx2Available() { return __builtin_cpu_supports("avx2") ? 1 : 0; }

void FramePreemphWindowAvx2(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                            int32_t count, int16_t* out) {
  if (!FrameAvx2Available() || count <= 8) {
    FramePreemphWindowPlain(x, w, coeff, first, count, out);
    return;
  }
  Avx2Frame(x, w, coeff, first, count, out);
}
#else
void FramePreemphWindowAvx2(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                            int32_t count, int16_t* out) {
  FramePreemphWindowPlain(x, w, coeff, first, count, out);
}

int FrameAvx2Available() { return 0; }
#endif

// The AVX2 entry already falls back to the plain loop where the processor lacks AVX2 (or the frame
// is short), so the processor is asked once per frame.
void FramePreemphWindow(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                        int32_t count, int16_t* out) {
  FramePreemphWindowAvx2(x, w, coeff, first, count, out);
}

}  // namespace hotword
