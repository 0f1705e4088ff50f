/*
 * Multiplies rows of int8 weights by one vector of int16 inputs and writes one int32 sum per row,
 * in several loops that give the same sums at different speeds. The reference loops finish one row
 * before the next; the peak loops load the inputs once for a block of rows and keep a running sum
 * for each. DotPeakRows cuts the matrix into blocks of 8 rows and picks the block routine for the
 * kernel it is given. On x86 each routine widens weights to 16 bits, adds products in vector lanes
 * and folds the lanes at the end. Elsewhere everything comes down to one scalar loop. No state
 * outlives a call.
 */
#include "bench/dot_reference.h"

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define HOTWORD_BENCH_X86 1
#include <immintrin.h>
#else
// Defined as 0 rather than left undefined, because the code below tests its value with #if.
#define HOTWORD_BENCH_X86 0
#endif

namespace hotword {
namespace bench {

#if HOTWORD_BENCH_X86

// Each step consumes 16 weights with no scalar tail, so a k that is not a multiple of 16 would
// read past the row. w moves on by k per row, while x is read again from its start.
void DotReferenceRows(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows, int32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t r = 0; r < rows; ++r, w += k) {
    __m128i acc0 = zero;
    __m128i acc1 = zero;
    for (uint32_t j = 0; j < k; j += 16) {
      const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j));
      // SSE2 has no widening load for signed bytes, so the compare makes 0xFF for negative weights
      // and 0 for others, and interleaving puts that in the high byte. Weight -3 is 0xFD and
      // becomes 0xFFFD, still -3.
      const __m128i sign = _mm_cmpgt_epi8(zero, wv);
      const __m128i lo = _mm_unpacklo_epi8(wv, sign);
      const __m128i hi = _mm_unpackhi_epi8(wv, sign);
      // The multiply-add sums neighbouring products into 32 bits. The largest pair, 2 * 32768 *
      // 128 = 8388608, fits easily; only the running sums can overflow, and they wrap.
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)), lo));
      acc1 = _mm_add_epi32(
          acc1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j + 8)), hi));
    }
    __m128i acc = _mm_add_epi32(acc0, acc1);
    // Folds four lanes into lane 0: 0x4E swaps the 64-bit halves, 0xB1 swaps neighbours. Lanes 1,
    // 2, 3, 4 become 4, 6, 4, 6 and then 10 in every lane.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    out[r] = _mm_cvtsi128_si32(acc);
  }
}

int DotReferenceAvx2Available() { return __builtin_cpu_supports("avx2") ? 1 : 0; }

// The target attribute enables AVX2 for this function alone, so the rest of the file still runs on
// a baseline processor.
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
    // Adds the upper 128 bits to the lower, then folds four lanes as DotReferenceRows does.
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    out[r] = _mm_cvtsi128_si32(sum);
  }
}

// The peak loops: R rows per load of the inputs, their sums in registers, one block of rows per
// call (NAME; inlined into the loop over the blocks, the compiler's register allocation spills a
// sum). INPUTS(xj) loads W inputs, STEP(acc, xv, wj) adds the W products of them and of weights
// wj to acc; SUMS(acc, out) stores the R lane sums.
#define HOTWORD_PEAK_BLOCK(NAME, TARGET, Vec, R, W, ZERO, INPUTS, STEP, SUMS)               \
  TARGET __attribute__((noinline)) void NAME(const int16_t* x, const int8_t* w, uint32_t k, \
                                             int32_t* out) {                                \
    const int8_t* row[R];                                                                   \
    _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) row[i] = w + i * size_t{k};         \
    Vec acc[R];                                                                             \
    _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) acc[i] = ZERO;                      \
    for (uint32_t j = 0; j < k; j += W) {                                                   \
      const auto xv = INPUTS(x + j);                                                        \
      _Pragma("GCC unroll 8") for (int i = 0; i < R; ++i) { STEP(acc[i], xv, row[i] + j); } \
    }                                                                                       \
    SUMS(acc, out);                                                                         \
  }

// Lets a 128-bit block take 16 inputs per step like the AVX2 one: low meets the weights from
// unpacklo, high those from unpackhi.
struct Inputs16 {
  __m128i low;
  __m128i high;
};
#define HOTWORD_PEAK_SSE2_INPUTS(xj)                                \
  Inputs16 {                                                        \
    _mm_loadu_si128(reinterpret_cast<const __m128i*>(xj)),          \
        _mm_loadu_si128(reinterpret_cast<const __m128i*>((xj) + 8)) \
  }
#define HOTWORD_PEAK_SSE2(acc, xv, wj)                                                             \
  {                                                                                                \
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wj));                      \
    const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), wv);                                  \
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(xv.low, _mm_unpacklo_epi8(wv, sign)),    \
                                           _mm_madd_epi16(xv.high, _mm_unpackhi_epi8(wv, sign)))); \
  }

// The lane sums of 4 accumulators into out[0 .. 4).
void Sums4(const __m128i (&acc)[4], int32_t* out) {
  // Transposes while adding. With a and b the first two accumulators, t0 holds a0+a2, b0+b2,
  // a1+a3, b1+b3; the 64-bit unpacks below pair its halves with those of t1, leaving one full sum
  // per row in row order.
  const __m128i t0 =
      _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
  const __m128i t1 =
      _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
}

// TARGET is empty because SSE2 is already the baseline here. A block has 4 rows, so DotPeakRows
// calls it twice for its 8.
HOTWORD_PEAK_BLOCK(PeakBlockSse2, , __m128i, 4, 16, _mm_setzero_si128(), HOTWORD_PEAK_SSE2_INPUTS,
                   HOTWORD_PEAK_SSE2, Sums4)

#define HOTWORD_PEAK_AVX2_INPUTS(xj) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj))
#define HOTWORD_PEAK_AVX2(acc, xv, wj)                                                      \
  acc = _mm256_add_epi32(                                                                   \
      _mm256_madd_epi16(                                                                    \
          xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wj)))), \
      acc)

__attribute__((target("avx2"))) void Sums8(const __m256i (&acc)[8], int32_t* out) {
  // hadd works within each 128-bit half, so low holds partial sums of rows 0 to 3 twice, once per
  // half, and high the same for rows 4 to 7. The permutes 0x20 and 0x31 gather the lower and the
  // upper halves, and their sum is rows 0 to 7 in order.
  const __m256i low =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  const __m256i high =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                                       _mm256_permute2x128_si256(low, high, 0x31)));
}

#if defined(__x86_64__)
// The AVX2 block in assembly: the compiler's allocation of the intrinsics above stores one sum
// per step, and the peak must be the loop at its fastest. Per 16 elements: one load of the
// inputs, and per row one widening load of the weights, one vpmaddwd and one vpaddd.
__attribute__((target("avx2"), noinline)) void PeakBlockAvx2(const int16_t* x, const int8_t* w,
                                                             uint32_t k, int32_t* out) {
  // Widened to size_t so that the row offsets do not wrap at 32 bits.
  const size_t pitch = k;
  const int8_t* w0 = w;
  const int8_t* w1 = w + pitch;
  const int8_t* w2 = w + 2 * pitch;
  const int8_t* w3 = w + 3 * pitch;
  const int8_t* w4 = w + 4 * pitch;
  const int8_t* w5 = w + 5 * pitch;
  const int8_t* w6 = w + 6 * pitch;
  const int8_t* w7 = w + 7 * pitch;
  // These eight take ymm0 to ymm7: the asm clobbers the other eight registers that its x
  // constraint could choose, which leaves none to spare.
  __m256i acc[8];
  for (__m256i& a : acc) a = _mm256_setzero_si256();
  size_t j = 0;
  const size_t end = k;
// T names the scratch register. Row 7 can reuse ymm9 because row 0 has already added its products
// from there.
#define HOTWORD_PEAK_ROW(W, ACC, T)      \
  "vpmovsxbw (%[" W "],%[j]), %%ymm" T   \
  "\n\t"                                 \
  "vpmaddwd %%ymm8, %%ymm" T ", %%ymm" T \
  "\n\t"                                 \
  "vpaddd %%ymm" T ", %[" ACC "], %[" ACC "]\n\t"
  // j counts elements, so it is scaled by 2 for the inputs and by 1 for the weights. The test
  // comes last, so the body runs at least once and k must not be 0. The memory clobber is needed
  // because the arrays are reached only through pointers in registers.
  asm("1:\n\t"
      "vmovdqu (%[x],%[j],2), %%ymm8\n\t"
      HOTWORD_PEAK_ROW("w0", "a0", "9") HOTWORD_PEAK_ROW("w1", "a1", "10")
      HOTWORD_PEAK_ROW("w2", "a2", "11") HOTWORD_PEAK_ROW("w3", "a3", "12")
      HOTWORD_PEAK_ROW("w4", "a4", "13") HOTWORD_PEAK_ROW("w5", "a5", "14")
      HOTWORD_PEAK_ROW("w6", "a6", "15") HOTWORD_PEAK_ROW("w7", "a7", "9")
      "add $16, %[j]\n\t"
      "cmp %[end], %[j]\n\t"
      "jb 1b\n\t"
      : [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [a2] "+x"(acc[2]), [a3] "+x"(acc[3]),
        [a4] "+x"(acc[4]), [a5] "+x"(acc[5]), [a6] "+x"(acc[6]), [a7] "+x"(acc[7]), [j] "+r"(j)
      : [x] "r"(x), [w0] "r"(w0), [w1] "r"(w1), [w2] "r"(w2), [w3] "r"(w3), [w4] "r"(w4),
        [w5] "r"(w5), [w6] "r"(w6), [w7] "r"(w7), [end] "r"(end)
      : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
#undef HOTWORD_PEAK_ROW
  Sums8(acc, out);
}
#else
// 32-bit x86 lacks ymm8 to ymm15 and 64-bit index registers, so the block is built from intrinsics
// there.
HOTWORD_PEAK_BLOCK(PeakBlockAvx2, __attribute__((target("avx2"))), __m256i, 8, 16,
                   _mm256_setzero_si256(), HOTWORD_PEAK_AVX2_INPUTS, HOTWORD_PEAK_AVX2, Sums8)
#endif

#define HOTWORD_BENCH_VNNI __attribute__((target("avx2,avx512f,avx512bw,avx512vnni")))
#if !defined(__clang__)
// GCC 12's AVX-512 intrinsics fill their unused merge operands from a self-initialised
// "undefined" vector, which -Wuninitialized reports inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define HOTWORD_PEAK_VNNI_INPUTS(xj) _mm512_loadu_si512(xj)
#define HOTWORD_PEAK_VNNI(acc, xv, wj) \
  acc = _mm512_dpwssd_epi32(           \
      acc, xv, _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wj))))

HOTWORD_BENCH_VNNI void Sums8(const __m512i (&acc)[8], int32_t* out) {
  // Adds the upper 256 bits of each accumulator to the lower, then hands over to the AVX2
  // overload.
  __m256i half[8];
  for (int i = 0; i < 8; ++i) {
    half[i] =
        _mm256_add_epi32(_mm512_castsi512_si256(acc[i]), _mm512_extracti64x4_epi64(acc[i], 1));
  }
  Sums8(half, out);
}

// Takes 32 weights per step, hence the stricter multiple of 32 for k. The VNNI instruction does
// the multiply-add and the accumulation in one, without saturating, so its sums wrap like the
// others.
HOTWORD_PEAK_BLOCK(PeakBlockAvx512, HOTWORD_BENCH_VNNI, __m512i, 8, 32, _mm512_setzero_si512(),
                   HOTWORD_PEAK_VNNI_INPUTS, HOTWORD_PEAK_VNNI, Sums8)
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef HOTWORD_BENCH_VNNI

void DotPeakRows(NetKernel kernel, const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                 int32_t* out) {
  // Each pass writes 8 sums whatever is left, so rows must be a multiple of 8. Nothing here checks
  // the processor: the caller must pass a kernel that it can run.
  for (uint32_t r = 0; r < rows; r += 8) {
    const int8_t* block = w + size_t{r} * k;
    if (kernel == kNetKernelAvx512) {
      PeakBlockAvx512(x, block, k, out + r);
    } else if (kernel == kNetKernelAvx2) {
      PeakBlockAvx2(x, block, k, out + r);
    } else {
      PeakBlockSse2(x, block, k, out + r);
      PeakBlockSse2(x, block + 4 * size_t{k}, k, out + r + 4);
    }
  }
}

#else

// The kernel is ignored, as there is only the scalar loop to run.
void DotPeakRows(NetKernel, const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                 int32_t* out) {
  DotReferenceRows(x, w, k, rows, out);
}

void DotReferenceRows(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows, int32_t* out) {
  for (uint32_t r = 0; r < rows; ++r, w += k) {
    uint32_t sum = 0;  // wraps, as the engine's sums do
    // Each product fits in int32 (at most 32768 * 128 = 4194304). Adding as unsigned makes
    // overflow wrap, where a signed sum would be undefined.
    for (uint32_t j = 0; j < k; ++j) sum += static_cast<uint32_t>(int32_t{x[j]} * int32_t{w[j]});
    out[r] = static_cast<int32_t>(sum);
  }
}

// Tells callers to leave out the AVX2 measurement; the function below still exists so that they
// link, and gives the same sums.
int DotReferenceAvx2Available() { return 0; }

void DotReferenceRowsAvx2(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                          int32_t* out) {
  DotReferenceRows(x, w, k, rows, out);
}

#endif

}  // namespace bench
}  // namespace hotword
