// The fast real FFT's kernels: fft_fast_kernels.inc compiled once per instruction set, SSE2 in
// the build's baseline and, on x86, AVX2 and AVX-512 (F, BW) as target regions chosen at run
// time by fft_fast.cc.
#include <cstddef>
#include <cstdint>

#include "engine/frontend/fft_fast.h"

#if HOTWORD_FFT_SSE2
#include <emmintrin.h>
#endif
#if HOTWORD_FFT_X86
#include <immintrin.h>
#endif

#define HOTWORD_FFT_INLINE inline __attribute__((always_inline))

namespace hotword {

#if HOTWORD_FFT_SSE2
namespace fft_sse2 {

// Each 32-bit lane holds one kiss_fft_cpx, that is two int16 parts, so a vector here is four
// complex values. The kernels included below see the hardware through these names, so the wider
// structs must keep the same meaning for each name.
struct Lanes4 {
  using T = __m128i;
  static constexpr uint32_t kLanes = 4;
  // The unaligned form accepts any address; 16 bytes are read.
  static T Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, T x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }
  static T Set32(int32_t v) { return _mm_set1_epi32(v); }
  static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
  static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
  static T And(T a, T b) { return _mm_and_si128(a, b); }
  static T Or(T a, T b) { return _mm_or_si128(a, b); }
  static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
  // The arithmetic shift rounds toward minus infinity, not toward zero: -3 becomes -2.
  static T Half16(T x) { return _mm_srai_epi16(x, 1); }
  // Each 32-bit lane becomes a.low * b.low + a.high * b.high. The sum fits int32 except when all
  // four inputs are -32768, where 2^31 wraps to INT32_MIN.
  static T Madd(T a, T b) { return _mm_madd_epi16(a, b); }
  static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
  // Bits 15 to 30 land in the low half of the lane. Zeros come in from the top, which does no harm
  // when just the low 16 bits are kept, as Merge does with lo.
  static T Srl32By15(T x) { return _mm_srli_epi32(x, 15); }
  // The same bits 15 to 30 land in the high half, ready to be the hi of Merge. For x = 98304,
  // Srl32By15 gives 3 in the low half and this gives 3 in the high half, so two products scaled
  // down by 2^15 can be joined without a further shift.
  static T Sll32By1(T x) { return _mm_slli_epi32(x, 1); }
  // The low 16 bits of each 32-bit word of lo with the high 16 bits of hi.
  static T Merge(T lo, T hi) {
    // SSE2 has no 16-bit blend, so the halves are picked with a mask; andnot keeps hi where the
    // mask is clear.
    const T mask = _mm_set1_epi32(0xFFFF);
    return _mm_or_si128(_mm_and_si128(mask, lo), _mm_andnot_si128(mask, hi));
  }
  // Exchanges the two int16 of each value. One shuffle reaches only four of the eight words, hence
  // the pair.
  static T Swap(T x) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1); }
  // (x * c + 2^14) >> 15 per int16 (what pmulhrsw gives): the high word of x * 2c, plus the top
  // bit of its low word.
  static T Scale(T x, int16_t c) {
    // The doubled factor must still fit int16, so c has to lie in -16384 .. 16383. With x = 3 and
    // c = 8192 the product x * 2c is 49152: its high word is 0, its low word has the top bit set,
    // and the result is 1, as (24576 + 16384) >> 15 gives.
    const T c2 = _mm_set1_epi16(static_cast<int16_t>(2 * c));
    return _mm_add_epi16(_mm_mulhi_epi16(x, c2), _mm_srli_epi16(_mm_mullo_epi16(x, c2), 15));
  }
  // Reverses whole 32-bit values, so the two parts within each keep their order.
  static T Reverse(T x) { return _mm_shuffle_epi32(x, 0x1B); }
  static T UnpackLo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }
  // Writes the low two values, 8 bytes, and leaves the memory after them alone.
  static void Store64(kiss_fft_cpx* p, T x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x); }
  // Quarter q (4 values) to out + dest[4 q].
  static void StoreQuarters(T z, kiss_fft_cpx* out, const int32_t* dest) {
    // The dest entries count complex values, not bytes. Four entries belong to each quarter even
    // though one is read here, so the wider forms step by 4 per quarter.
    Store(out + dest[0], z);
  }
  // Quarter q's two halves to out + dest[4 q] and out + dest[4 q + 1].
  static void StoreHalves(T z, kiss_fft_cpx* out, const int32_t* dest) {
    Store64(out + dest[0], z);
    Store64(out + dest[1], _mm_unpackhi_epi64(z, z));
  }
  // Two values from p fill the low half and two from q the high half; no more than 8 bytes are
  // read at either address.
  static T LoadPairs(const kiss_fft_cpx* p, const kiss_fft_cpx* q) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
  }
  static void StorePairs(kiss_fft_cpx* p, kiss_fft_cpx* q, T x) {
    Store64(p, x);
    Store64(q, _mm_unpackhi_epi64(x, x));
  }
};

// Defined just around the include, so that the next inclusion can set another width. The
// surrounding namespace keeps this copy of Run apart from the others.
#define HOTWORD_FFT_LANES 4
#include "engine/frontend/fft_fast_kernels.inc"
#undef HOTWORD_FFT_LANES

}  // namespace fft_sse2

void FastFftRunSse2(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq) {
  fft_sse2::Run(fft, time, freq);
}
#endif  // HOTWORD_FFT_SSE2

#if HOTWORD_FFT_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace fft_avx2 {

using Lanes4 = fft_sse2::Lanes4;

// Most 256-bit integer instructions work on two separate 128-bit halves. The unpacks therefore
// give a0 b0 a1 b1 then a4 b4 a5 b5, not the first four values of a and b, and code that uses them
// must place each quarter itself, as StoreQuarters allows.
struct Lanes8 {
  using T = __m256i;
  static constexpr uint32_t kLanes = 8;
  static T Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, T x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }
  static T Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
  static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T Or(T a, T b) { return _mm256_or_si256(a, b); }
  static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
  static T Half16(T x) { return _mm256_srai_epi16(x, 1); }
  static T Madd(T a, T b) { return _mm256_madd_epi16(a, b); }
  static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
  static T Srl32By15(T x) { return _mm256_srli_epi32(x, 15); }
  static T Sll32By1(T x) { return _mm256_slli_epi32(x, 1); }
  // The 8-bit mask is applied to both 128-bit halves; its set bits take the odd words, the high
  // half of each lane, from hi.
  static T Merge(T lo, T hi) { return _mm256_blend_epi16(lo, hi, 0xAA); }
  static T Swap(T x) {
    // The byte shuffle indexes within its own 128-bit half, so the second sixteen indices repeat
    // the first.
    const T order = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                     1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, order);
  }
  // This instruction rounds by itself, so c is not doubled and can use the whole int16 range,
  // unlike in Lanes4.
  static T Scale(T x, int16_t c) { return _mm256_mulhrs_epi16(x, _mm256_set1_epi16(c)); }
  static T Reverse(T x) {
    // A permute across the halves is needed: the in-half shuffle of Lanes4 would leave the two
    // halves in their old places.
    return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  }
  static T UnpackLo32(T a, T b) { return _mm256_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm256_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm256_unpackhi_epi64(a, b); }
  static void StoreQuarters(T z, kiss_fft_cpx* out, const int32_t* dest) {
    Lanes4::StoreQuarters(_mm256_castsi256_si128(z), out, dest);
    Lanes4::StoreQuarters(_mm256_extracti128_si256(z, 1), out, dest + 4);
  }
  static void StoreHalves(T z, kiss_fft_cpx* out, const int32_t* dest) {
    // With two quarters the entries read are dest[0], dest[1], dest[4] and dest[5].
    Lanes4::StoreHalves(_mm256_castsi256_si128(z), out, dest);
    Lanes4::StoreHalves(_mm256_extracti128_si256(z, 1), out, dest + 4);
  }
  // Runs of 4 values from p and p + stride (a stage with m = 4 butterflies per block).
  static T LoadRuns(const kiss_fft_cpx* p, size_t stride, uint32_t /*m*/) {
    // Eight lanes hold exactly two runs of 4, so m is not consulted. With stride 16 the lanes are
    // p[0 .. 3] and p[16 .. 19]. The cast leaves the upper half undefined until the insert fills
    // it.
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Lanes4::Load(p)),
                                   Lanes4::Load(p + stride), 1);
  }
  // The inverse of LoadRuns; a stride below 4 would make the second store overwrite part of the
  // first.
  static void StoreRuns(kiss_fft_cpx* p, size_t stride, uint32_t /*m*/, T x) {
    Lanes4::Store(p, _mm256_castsi256_si128(x));
    Lanes4::Store(p + stride, _mm256_extracti128_si256(x, 1));
  }
};

#define HOTWORD_FFT_LANES 8
#include "engine/frontend/fft_fast_kernels.inc"
#undef HOTWORD_FFT_LANES

}  // namespace fft_avx2

// Lies inside the target region, so the compiler may use AVX2 anywhere in it; call it only after
// the processor has been checked.
void FastFftRunAvx2(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq) {
  fft_avx2::Run(fft, time, freq);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw")
// GCC 12's AVX-512 intrinsics fill their unused merge operands from a self-initialised
// "undefined" vector, which -Wuninitialized reports inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace fft_avx512 {

using Lanes4 = fft_sse2::Lanes4;
using Lanes8 = fft_avx2::Lanes8;

// The narrower structs can be reused here because a function may be inlined into a caller whose
// target has all its instruction sets and more.
struct Lanes16 {
  using T = __m512i;
  static constexpr uint32_t kLanes = 16;
  static T Load(const void* p) { return _mm512_loadu_si512(p); }
  static void Store(void* p, T x) { _mm512_storeu_si512(p, x); }
  static T Set32(int32_t v) { return _mm512_set1_epi32(v); }
  static T Add16(T a, T b) { return _mm512_add_epi16(a, b); }
  static T Sub16(T a, T b) { return _mm512_sub_epi16(a, b); }
  static T And(T a, T b) { return _mm512_and_si512(a, b); }
  static T Or(T a, T b) { return _mm512_or_si512(a, b); }
  static T Xor(T a, T b) { return _mm512_xor_si512(a, b); }
  static T Half16(T x) { return _mm512_srai_epi16(x, 1); }
  static T Madd(T a, T b) { return _mm512_madd_epi16(a, b); }
  static T Add32(T a, T b) { return _mm512_add_epi32(a, b); }
  static T Srl32By15(T x) { return _mm512_srli_epi32(x, 15); }
  static T Sll32By1(T x) { return _mm512_slli_epi32(x, 1); }
  // One mask bit per word, 32 in all; the set odd bits take the high halves from hi.
  static T Merge(T lo, T hi) { return _mm512_mask_blend_epi16(0xAAAAAAAAu, lo, hi); }
  // Rotating a lane by half its width exchanges its two int16, with no index table.
  static T Swap(T x) { return _mm512_rol_epi32(x, 16); }
  static T Scale(T x, int16_t c) { return _mm512_mulhrs_epi16(x, _mm512_set1_epi16(c)); }
  static T Reverse(T x) {
    // The index vector comes first here, while the AVX2 permute in Lanes8 takes it second.
    return _mm512_permutexvar_epi32(
        _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), x);
  }
  static T UnpackLo32(T a, T b) { return _mm512_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm512_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm512_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm512_unpackhi_epi64(a, b); }
  static void StoreQuarters(T z, kiss_fft_cpx* out, const int32_t* dest) {
    // The quarter number must be a compile-time constant, so the four stores are written out.
    Lanes4::StoreQuarters(_mm512_extracti32x4_epi32(z, 0), out, dest);
    Lanes4::StoreQuarters(_mm512_extracti32x4_epi32(z, 1), out, dest + 4);
    Lanes4::StoreQuarters(_mm512_extracti32x4_epi32(z, 2), out, dest + 8);
    Lanes4::StoreQuarters(_mm512_extracti32x4_epi32(z, 3), out, dest + 12);
  }
  static void StoreHalves(T z, kiss_fft_cpx* out, const int32_t* dest) {
    Lanes4::StoreHalves(_mm512_extracti32x4_epi32(z, 0), out, dest);
    Lanes4::StoreHalves(_mm512_extracti32x4_epi32(z, 1), out, dest + 4);
    Lanes4::StoreHalves(_mm512_extracti32x4_epi32(z, 2), out, dest + 8);
    Lanes4::StoreHalves(_mm512_extracti32x4_epi32(z, 3), out, dest + 12);
  }
  // Runs of m values (4 or 8) from p, p + stride, ... (a stage with m butterflies per block).
  static T LoadRuns(const kiss_fft_cpx* p, size_t stride, uint32_t m) {
    // Sixteen lanes are two runs of 8 or four runs of 4. With m = 4 and stride 32 the runs start
    // at p, p + 32, p + 64 and p + 96. Any m other than 8 is handled as 4.
    if (m == 8) {
      return _mm512_inserti64x4(_mm512_castsi256_si512(Lanes8::Load(p)), Lanes8::Load(p + stride),
                                1);
    }
    const T low = _mm512_castsi256_si512(Lanes8::LoadRuns(p, stride, 4));
    return _mm512_inserti64x4(low, Lanes8::LoadRuns(p + 2 * stride, stride, 4), 1);
  }
  static void StoreRuns(kiss_fft_cpx* p, size_t stride, uint32_t m, T x) {
    // Must split the lanes just as LoadRuns joined them, or values would return to the wrong
    // block.
    if (m == 8) {
      Lanes8::Store(p, _mm512_castsi512_si256(x));
      Lanes8::Store(p + stride, _mm512_extracti64x4_epi64(x, 1));
      return;
    }
    Lanes8::StoreRuns(p, stride, 4, _mm512_castsi512_si256(x));
    Lanes8::StoreRuns(p + 2 * stride, stride, 4, _mm512_extracti64x4_epi64(x, 1));
  }
};

#define HOTWORD_FFT_LANES 16
#include "engine/frontend/fft_fast_kernels.inc"
#undef HOTWORD_FFT_LANES

}  // namespace fft_avx512

// Needs a processor with AVX-512 F and BW as well as AVX2.
void FastFftRunAvx512(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq) {
  fft_avx512::Run(fft, time, freq);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif  // HOTWORD_FFT_X86

}  // namespace hotword
