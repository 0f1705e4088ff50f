#include "engine/network/net.h"

#include <cstring>

#include "engine/network/net_kernels.h"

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

// Inner products run over whole blocks: 4 products for int16 inputs, 8 for int8 inputs. Inputs,
// slots and weight blocks are padded with zeros to these multiples, so no remainder step is needed.
constexpr uint32_t kInt16Block = 4;
constexpr uint32_t kInt8Block = 8;
constexpr uint32_t kSlotPad = 8;  // slots and logits are padded to 8 entries

uint64_t RoundUp(uint64_t n, uint64_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// Weights from the start of one row to the next: row_stride in bytes over the file's element
// size; any element size other than 1, 2, 4 or 8 gives 0 (every row is the first row).
uint32_t RowPitch(const LayerSpec& layer) {
  switch (layer.weight_size) {
    case 1:
      return layer.row_stride;
    case 2:
      return layer.row_stride / 2;
    case 4:
      return layer.row_stride / 4;
    case 8:
      return layer.row_stride / 8;
    default:
      return 0;
  }
}

// Sums wrap as 32-bit two's complement: accumulate unsigned, where wrapping is defined. Each
// product fits in int32 (at most 32768 * 128). Plain loops over a multiple of the block so that
// the compiler vectorises them.
int32_t DotInt16(const int16_t* __restrict x, const int8_t* __restrict w, uint32_t blocks) {
  uint32_t sum = 0;
  const uint32_t n = blocks * kInt16Block;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return static_cast<int32_t>(sum);
}

int32_t DotInt8(const int8_t* __restrict x, const int8_t* __restrict w, uint32_t blocks) {
  uint32_t sum = 0;
  const uint32_t n = blocks * kInt8Block;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return static_cast<int32_t>(sum);
}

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

template <int R>
void Sse2DotsInt16(const int16_t* x, const int8_t* w, size_t pitch, uint32_t k, int32_t* dots) {
  const __m128i zero = _mm_setzero_si128();
  const int8_t* row[R];
  RowStarts<R>(w, pitch, row);
  __m128i acc[R];
  for (int r = 0; r < R; ++r) acc[r] = zero;
  const uint32_t whole = k - k % 16;
  uint32_t j = 0;
  for (; j < whole; j += 16) {
    const __m128i x0 = Load128(x + j);
    const __m128i x1 = Load128(x + j + 8);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load128(row[r] + j);
      const __m128i sign = _mm_cmpgt_epi8(zero, wv);
      const __m128i p0 = _mm_madd_epi16(x0, WidenLow(wv, sign));
      const __m128i p1 = _mm_madd_epi16(x1, WidenHigh(wv, sign));
      acc[r] = _mm_add_epi32(acc[r], _mm_add_epi32(p0, p1));
    }
  }
  if (k - j >= 8) {
    const __m128i x0 = Load128(x + j);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load64(row[r] + j);
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(x0, WidenLow(wv, _mm_cmpgt_epi8(zero, wv))));
    }
    j += 8;
  }
  if (k - j >= 4) {  // 4 inputs and 4 weights; the upper lanes are zero
    const __m128i x0 = Load64(x + j);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load32(row[r] + j);
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(x0, WidenLow(wv, _mm_cmpgt_epi8(zero, wv))));
    }
  }
  StoreSums<R>(acc, dots);
}

template <int R>
void Sse2DotsInt8(const int8_t* x, const int8_t* w, size_t pitch, uint32_t k, int32_t* dots) {
  const __m128i zero = _mm_setzero_si128();
  const int8_t* row[R];
  RowStarts<R>(w, pitch, row);
  __m128i acc[R];
  for (int r = 0; r < R; ++r) acc[r] = zero;
  const uint32_t whole = k - k % 16;
  uint32_t j = 0;
  for (; j < whole; j += 16) {
    const __m128i xv = Load128(x + j);
    const __m128i xsign = _mm_cmpgt_epi8(zero, xv);
    const __m128i x0 = WidenLow(xv, xsign);
    const __m128i x1 = WidenHigh(xv, xsign);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load128(row[r] + j);
      const __m128i sign = _mm_cmpgt_epi8(zero, wv);
      const __m128i p0 = _mm_madd_epi16(x0, WidenLow(wv, sign));
      const __m128i p1 = _mm_madd_epi16(x1, WidenHigh(wv, sign));
      acc[r] = _mm_add_epi32(acc[r], _mm_add_epi32(p0, p1));
    }
  }
  if (k - j >= 8) {
    const __m128i xv = Load64(x + j);
    const __m128i x0 = WidenLow(xv, _mm_cmpgt_epi8(zero, xv));
    for (int r = 0; r < R; ++r) {
      const __m128i wv = Load64(row[r] + j);
      acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(x0, WidenLow(wv, _mm_cmpgt_epi8(zero, wv))));
    }
  }
  StoreSums<R>(acc, dots);
}

#endif  // HOTWORD_NET_SSE2

#if HOTWORD_NET_X86
#define HOTWORD_AVX2 __attribute__((target("avx2")))

HOTWORD_AVX2 __m256i Load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The two halves of each 256-bit accumulator folded onto its 128-bit tail sums.
template <int R>
HOTWORD_AVX2 void StoreWideSums(const __m256i* acc, __m128i* tail, int32_t* dots) {
  for (int r = 0; r < R; ++r) {
    tail[r] = _mm_add_epi32(tail[r], _mm_add_epi32(_mm256_castsi256_si128(acc[r]),
                                                   _mm256_extracti128_si256(acc[r], 1)));
  }
  StoreSums<R>(tail, dots);
}

// The AVX2 kernels from element j on, with acc holding the sums of the elements before j (the
// AVX-512 kernels hand over their remainders of fewer than 32 elements this way).
template <int R>
HOTWORD_AVX2 void Avx2Rest(const int16_t* x, const int8_t* const* row, uint32_t j, uint32_t k,
                           __m256i* acc, int32_t* dots) {
  __m128i tail[R];
  for (int r = 0; r < R; ++r) tail[r] = _mm_setzero_si128();
  for (; k - j >= 16; j += 16) {
    const __m256i xv = Load256(x + j);
    for (int r = 0; r < R; ++r) {
      const __m256i wv = _mm256_cvtepi8_epi16(Load128(row[r] + j));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(xv, wv));
    }
  }
  if (k - j >= 8) {
    const __m128i x0 = Load128(x + j);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = _mm_cvtepi8_epi16(Load64(row[r] + j));
      tail[r] = _mm_add_epi32(tail[r], _mm_madd_epi16(x0, wv));
    }
    j += 8;
  }
  if (k - j >= 4) {
    const __m128i x0 = Load64(x + j);
    for (int r = 0; r < R; ++r) {
      const __m128i wv = _mm_cvtepi8_epi16(Load32(row[r] + j));
      tail[r] = _mm_add_epi32(tail[r], _mm_madd_epi16(x0, wv));
    }
  }
  StoreWideSums<R>(acc, tail, dots);
}

template <int R>
HOTWORD_AVX2 void Avx2Rest(const int8_t* x, const int8_t* const* row, uint32_t j, uint32_t k,
                           __m256i* acc, int32_t* dots) {
  __m128i tail[R];
  for (int r = 0; r < R; ++r) tail[r] = _mm_setzero_si128();
  for (; k - j >= 16; j += 16) {
    const __m256i xv = _mm256_cvtepi8_epi16(Load128(x + j));
    for (int r = 0; r < R; ++r) {
      const __m256i wv = _mm256_cvtepi8_epi16(Load128(row[r] + j));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(xv, wv));
    }
  }
  if (k - j >= 8) {
    const __m128i x0 = _mm_cvtepi8_epi16(Load64(x + j));
    for (int r = 0; r < R; ++r) {
      const __m128i wv = _mm_cvtepi8_epi16(Load64(row[r] + j));
      tail[r] = _mm_add_epi32(tail[r], _mm_madd_epi16(x0, wv));
    }
  }
  StoreWideSums<R>(acc, tail, dots);
}

template <int R, typename In>
HOTWORD_AVX2 void Avx2Dots(const In* x, const int8_t* w, size_t pitch, uint32_t k, int32_t* dots) {
  const int8_t* row[R];
  RowStarts<R>(w, pitch, row);
  __m256i acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  Avx2Rest<R>(x, row, 0, k, acc, dots);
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
  RowStarts<R>(w, pitch, row);
  __m512i wide[R];
  for (int r = 0; r < R; ++r) wide[r] = _mm512_setzero_si512();
  uint32_t j = 0;
  for (; k - j >= 32; j += 32) {
    const __m512i xv = Inputs512(x + j);
    for (int r = 0; r < R; ++r) {
      const __m512i wv = _mm512_cvtepi8_epi16(Load256(row[r] + j));
      wide[r] = _mm512_dpwssd_epi32(wide[r], xv, wv);
    }
  }
  __m256i acc[R];
  for (int r = 0; r < R; ++r) {
    acc[r] =
        _mm256_add_epi32(_mm512_castsi512_si256(wide[r]), _mm512_extracti64x4_epi64(wide[r], 1));
  }
  Avx2Rest<R>(x, row, j, k, acc, dots);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef HOTWORD_AVX512
#undef HOTWORD_AVX2
#endif  // HOTWORD_NET_X86

// rows dot products of one kernel: 4 rows at a time, then one by one. kernel is available.
void DotsInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch, uint32_t k,
               uint32_t rows, int32_t* dots) {
  uint32_t r = 0;
#if HOTWORD_NET_X86
  if (kernel == kNetKernelAvx512) {
    for (; rows - r >= 4; r += 4) Avx512Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Avx512Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
  if (kernel == kNetKernelAvx2) {
    for (; rows - r >= 4; r += 4) Avx2Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Avx2Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
#endif
#if HOTWORD_NET_SSE2
  if (kernel == kNetKernelSse2) {
    for (; rows - r >= 4; r += 4) Sse2DotsInt16<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Sse2DotsInt16<1>(x, w + r * pitch, pitch, k, dots + r);
  }
#else
  (void)kernel;
#endif
  for (; r < rows; ++r) dots[r] = DotInt16(x, w + r * pitch, k / kInt16Block);
}

void DotsInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch, uint32_t k,
              uint32_t rows, int32_t* dots) {
  uint32_t r = 0;
#if HOTWORD_NET_X86
  if (kernel == kNetKernelAvx512) {
    for (; rows - r >= 4; r += 4) Avx512Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Avx512Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
  if (kernel == kNetKernelAvx2) {
    for (; rows - r >= 4; r += 4) Avx2Dots<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Avx2Dots<1>(x, w + r * pitch, pitch, k, dots + r);
  }
#endif
#if HOTWORD_NET_SSE2
  if (kernel == kNetKernelSse2) {
    for (; rows - r >= 4; r += 4) Sse2DotsInt8<4>(x, w + r * pitch, pitch, k, dots + r);
    for (; r < rows; ++r) Sse2DotsInt8<1>(x, w + r * pitch, pitch, k, dots + r);
  }
#else
  (void)kernel;
#endif
  for (; r < rows; ++r) dots[r] = DotInt8(x, w + r * pitch, k / kInt8Block);
}

// Biases lie in the model bytes with no alignment promise beyond the file's own.
int32_t BiasAt(const int32_t* biases, uint32_t row) {
  int32_t b;
  std::memcpy(&b, biases + row, sizeof b);
  return b;
}

int32_t AddWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// bias + dot, rectified unless linear, divided truncating toward zero, saturated to int8. The
// quotient is 64-bit, so the one outside int32 (INT32_MIN / -1 = 2^31) saturates to 127 too.
int8_t Requantise(int32_t v, uint32_t linear, const NetDivisor& divisor) {
  if (linear == 0 && v < 0) v = 0;
  const int64_t q = NetDivisorDivide(divisor, v);  // v / divisor, truncated toward zero
  if (q > 127) return 127;
  if (q < -128) return -128;
  return static_cast<int8_t>(q);
}

// Rows are computed in runs of this many dot products.
constexpr uint32_t kRowRun = 16;

// Outputs first .. first + count - 1 of a requantising layer from rows row .. row + count - 1
// (int16 inputs).
void RequantisedRowsInt16(NetKernel kernel, const int16_t* x, const LayerSpec& layer, uint32_t k,
                          uint32_t row, uint32_t count, int8_t* out) {
  const size_t pitch = RowPitch(layer);
  const NetDivisor divisor = layer.divisor_magic;
  int32_t dots[kRowRun];
  for (uint32_t i = 0; i < count; i += kRowRun) {
    const uint32_t n = count - i < kRowRun ? count - i : kRowRun;
    DotsInt16(kernel, x, layer.weights + (row + i) * pitch, pitch, k, n, dots);
    for (uint32_t d = 0; d < n; ++d) {
      const int32_t v = AddWrapping(BiasAt(layer.biases, row + i + d), dots[d]);
      out[i + d] = Requantise(v, layer.linear, divisor);
    }
  }
}

void DenseInt8Layer(NetKernel kernel, const int8_t* input, const LayerSpec& layer, int8_t* output) {
  const size_t pitch = RowPitch(layer);
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt8Block));
  const NetDivisor divisor = layer.divisor_magic;
  int32_t dots[kRowRun];
  for (uint32_t o = 0; o < layer.out_size; o += kRowRun) {
    const uint32_t n = layer.out_size - o < kRowRun ? layer.out_size - o : kRowRun;
    DotsInt8(kernel, input, layer.weights + o * pitch, pitch, k, n, dots);
    for (uint32_t d = 0; d < n; ++d) {
      const int32_t v = AddWrapping(BiasAt(layer.biases, o + d), dots[d]);
      output[o + d] = Requantise(v, layer.linear, divisor);
    }
  }
}

void LastLayer(NetKernel kernel, const int8_t* input, const LayerSpec& layer, int32_t* logits) {
  const size_t pitch = RowPitch(layer);
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt8Block));
  DotsInt8(kernel, input, layer.weights, pitch, k, layer.out_size, logits);
  for (uint32_t o = 0; o < layer.out_size; ++o) {
    logits[o] = AddWrapping(BiasAt(layer.biases, o), logits[o]);
  }
}

// Layer 0 with the given kernel.
void FirstLayer(NetKernel kernel, const int16_t* input, const LayerSpec& layer,
                uint16_t patch_stride, int8_t* output) {
  if (layer.kind == kLayerDense) {
    const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt16Block));
    RequantisedRowsInt16(kernel, input, layer, k, 0, layer.out_size, output);
    return;
  }
  if (layer.kind != kLayerLocal && layer.kind != kLayerConv) return;
  // Local layers continue their rows from patch to patch; convolutions start again at row 0.
  const bool shared = layer.kind == kLayerConv;
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.patch_area, kInt16Block));
  const uint32_t units = layer.units_per_patch;
  for (uint32_t p = 0; p < layer.num_patches; ++p) {
    const int16_t* patch = input + static_cast<size_t>(p) * patch_stride;
    const uint32_t first_row = shared ? 0 : p * units;
    RequantisedRowsInt16(kernel, patch, layer, k, first_row, units,
                         output + static_cast<size_t>(p) * units);
  }
}

// Group g of output: element-wise maximum of the kf vectors starting at g * stride_f vectors.
void MaxPoolLayer(const int8_t* input, const LayerSpec& layer, int8_t* output) {
  const size_t units = layer.units_per_patch;
  const size_t group_step = static_cast<size_t>(layer.stride_f) * units;
  for (size_t g = 0; g < layer.num_patches; ++g) {
    const int8_t* group = input + g * group_step;
    int8_t* out = output + g * units;
    for (size_t j = 0; j < units; ++j) out[j] = group[j];
    for (size_t v = 1; v < layer.kf; ++v) {
      const int8_t* vec = group + v * units;
      for (size_t j = 0; j < units; ++j) out[j] = vec[j] > out[j] ? vec[j] : out[j];
    }
  }
}

bool RequantisesAt(uint32_t kind, bool first, bool last) {
  if (last) return false;
  if (first) return kind == kLayerDense || kind == kLayerLocal || kind == kLayerConv;
  return kind == kLayerDense;
}

// Weight rows and biases that the kernel reads: rows rows of k weights each, row r starting at
// r * pitch, and one int32 bias per row; all must end at or before bytes_end.
bool RowsInsideModel(const LayerSpec& layer, uint64_t rows, uint64_t k, const uint8_t* bytes_end) {
  if (rows == 0) return true;
  if (layer.weights == nullptr || layer.biases == nullptr) return false;
  const uintptr_t end = reinterpret_cast<uintptr_t>(bytes_end);
  const uintptr_t weights = reinterpret_cast<uintptr_t>(layer.weights);
  const uintptr_t biases = reinterpret_cast<uintptr_t>(layer.biases);
  if (weights > end || biases > end) return false;
  uint64_t last_row = 0;
  if (__builtin_mul_overflow(rows - 1, uint64_t{RowPitch(layer)}, &last_row)) return false;
  uint64_t weight_bytes = 0;
  if (__builtin_add_overflow(last_row, k, &weight_bytes)) return false;
  if (weight_bytes > end - weights) return false;
  return rows * sizeof(int32_t) <= end - biases;  // rows < 2^33: no overflow
}

// Copies one layer and derives its patch geometry. Returns false for a derivation that divides
// by zero.
bool LayerSpecFill(const LayerParams& p, LayerSpec* layer) {
  layer->weight_count = p.weight_count;
  layer->weights = reinterpret_cast<const int8_t*>(p.weights);
  layer->bias_count = p.bias_count;
  layer->biases = static_cast<const int32_t*>(static_cast<const void*>(p.biases));
  layer->divisor = p.divisor;
  layer->divisor_magic = NetDivisorMake(static_cast<int32_t>(p.divisor));
  layer->in_size = p.in_size;
  layer->out_size = p.out_size;
  layer->row_stride = p.row_stride;
  layer->weight_size = p.weight_size;
  layer->bias_size = p.bias_size;
  layer->linear = p.linear;
  layer->kind = p.kind;
  layer->units_per_patch = p.patch.units_per_patch;
  if (p.patch_size != 0) {
    if (layer->kind == kLayerDense) layer->kind = kLayerLocal;
    layer->kt = layer->kf = layer->stride_t = layer->stride_f = p.patch_size;
  } else if (layer->kind != kLayerDense) {
    layer->kt = p.patch.kt;
    layer->kf = p.patch.kf;
    layer->stride_t = p.patch.stride_t;
    layer->stride_f = p.patch.stride_f;
  }
  if (layer->kind == kLayerDense) return true;
  const uint32_t area = uint32_t{layer->kt} * layer->kf;
  layer->patch_area = static_cast<uint16_t>(area);
  const uint32_t units = layer->units_per_patch;
  if (units != 0) {
    layer->num_patches = static_cast<uint16_t>(layer->out_size / units);
    return true;
  }
  if (area == 0) return false;
  const uint32_t patches = layer->in_size / area;
  if (patches == 0) return false;
  layer->num_patches = static_cast<uint16_t>(patches);
  layer->units_per_patch = static_cast<uint16_t>(layer->out_size / patches);
  return true;
}

// The limits a layer must meet for the forward pass to run it without dividing by zero or
// reading outside the model bytes or its input slot.
bool LayerRunsSafely(const LayerSpec& layer, const LayerSpec* previous, bool last,
                     const uint8_t* bytes_end) {
  const bool first = previous == nullptr;
  if ((last || RequantisesAt(layer.kind, first, last)) && layer.divisor == 0) return false;
  if (first) {
    const uint64_t patch_k = RoundUp(layer.patch_area, kInt16Block);
    switch (layer.kind) {
      case kLayerDense:
        return RowsInsideModel(layer, layer.out_size, RoundUp(layer.in_size, kInt16Block),
                               bytes_end);
      case kLayerLocal:
        return RowsInsideModel(layer, uint64_t{layer.num_patches} * layer.units_per_patch, patch_k,
                               bytes_end);
      case kLayerConv:
        return RowsInsideModel(layer, layer.units_per_patch, patch_k, bytes_end);
      default:
        return true;  // computes nothing
    }
  }
  const uint64_t slot = RoundUp(previous->out_size, kSlotPad);
  if (last || layer.kind == kLayerDense) {
    const uint64_t k = RoundUp(layer.in_size, kInt8Block);
    return k <= slot && RowsInsideModel(layer, layer.out_size, k, bytes_end);
  }
  if (layer.kind == kLayerMaxPool) {
    const uint64_t units = layer.units_per_patch;
    if (units == 0 || layer.num_patches == 0) return true;  // reads nothing
    const uint64_t vectors = layer.kf > 1 ? layer.kf : 1;
    const uint64_t reach =
        (uint64_t{layer.num_patches} - 1) * layer.stride_f * units + vectors * units;
    return reach <= slot;
  }
  return true;  // a hidden layer of another kind computes nothing
}

}  // namespace

int NetAllocLayers(Net* net, Arena* arena) {
  return ArenaAllocArrayOf<LayerSpec>(0, net->layer_count, 1, 16, &net->layers, arena);
}

Net* NetCreate(const NetParams* params, Net* destination, Arena* arena, const uint8_t* bytes_end) {
  if (params == nullptr || params->layer_count < 2 || params->layers == nullptr) return nullptr;
  Net* net = ArenaRecord<Net>(destination, arena);
  if (net == nullptr) return nullptr;
  net->layer_count = params->layer_count;
  net->layers = nullptr;
  net->reserved3 = params->reserved3;
  net->reserved4 = params->reserved4;
  net->reserved5 = params->reserved5;
  if (!NetAllocLayers(net, arena)) return nullptr;
  for (uint32_t i = 0; i < net->layer_count; ++i) {
    LayerSpec* layer = &net->layers[i];
    if (!LayerSpecFill(params->layers[i], layer)) return nullptr;
    const LayerSpec* previous = i == 0 ? nullptr : &net->layers[i - 1];
    if (!LayerRunsSafely(*layer, previous, i + 1 == net->layer_count, bytes_end)) return nullptr;
  }
  return net;
}

int NetStateAlloc(NetState* state, Arena* arena) {
  return ArenaAllocArrayOf<int32_t>(0, state->out_size, kSlotPad, 16, &state->logits, arena) &&
         ArenaAllocArrayOf<int8_t>(0, state->hidden_total, kSlotPad, 16, &state->hidden, arena) &&
         ArenaAllocArrayOf<int8_t*>(0, state->hidden_count, 1, 16, &state->hidden_ptrs, arena);
}

NetState* NetStateCreate(const Net* net, Arena* arena) {
  if (net == nullptr || net->layer_count < 2) return nullptr;
  const uint32_t hidden_count = net->layer_count - 1;
  uint64_t hidden_total = 0;
  for (uint32_t i = 0; i < hidden_count; ++i) {
    hidden_total += RoundUp(net->layers[i].out_size, kSlotPad);
    if (hidden_total > UINT32_MAX) return nullptr;
  }
  NetState* state = ArenaRecord<NetState>(nullptr, arena);
  if (state == nullptr) return nullptr;
  state->out_size = net->layers[hidden_count].out_size;
  state->logits = nullptr;
  state->hidden_total = static_cast<uint32_t>(hidden_total);
  state->hidden = nullptr;
  state->hidden_count = hidden_count;
  state->hidden_ptrs = nullptr;
  if (!NetStateAlloc(state, arena)) return nullptr;
  int8_t* slot = state->hidden;
  for (uint32_t i = 0; i < hidden_count; ++i) {
    state->hidden_ptrs[i] = slot;
    slot += RoundUp(net->layers[i].out_size, kSlotPad);
  }
  const LayerSpec& first = net->layers[0];
  if (first.kind == kLayerDense) {
    state->patch_stride = 0;
  } else if (first.kf > first.stride_f) {  // patches overlap along the channels: column layout
    state->patch_stride = static_cast<uint16_t>(first.stride_f * RoundUp(first.kt, kSlotPad));
  } else {
    state->patch_stride = static_cast<uint16_t>(RoundUp(first.patch_area, kSlotPad));
  }
  NetStateReset(state);
  return state;
}

void NetStateReset(NetState* state) {
  if (state->logits != nullptr) {
    // The arena granted this size in 32 bits, so it fits a 32-bit size_t too.
    std::memset(state->logits, 0,
                static_cast<size_t>(RoundUp(state->out_size, kSlotPad)) * sizeof(int32_t));
  }
  if (state->hidden != nullptr) std::memset(state->hidden, 0, state->hidden_total);
}

uint32_t NetOutputCount(const Net* net) { return net->layers[net->layer_count - 1].out_size; }

uint32_t NetInputSize(const Net* net) { return net->layers[0].in_size; }

uint32_t NetOutputDivisor(const Net* net) { return net->layers[net->layer_count - 1].divisor; }

void NetForwardFirstLayer(const int16_t* input, const LayerSpec* layer, uint16_t patch_stride,
                          int8_t* output) {
  FirstLayer(NetKernelBest(), input, *layer, patch_stride, output);
}

void NetForward(const int16_t* input, const Net* net, NetState* state) {
  const NetKernel kernel = NetKernelBest();
  const uint32_t last = net->layer_count - 1;
  FirstLayer(kernel, input, net->layers[0], state->patch_stride, state->hidden_ptrs[0]);
  for (uint32_t i = 1; i < last; ++i) {
    const LayerSpec& layer = net->layers[i];
    if (layer.kind == kLayerDense) {
      DenseInt8Layer(kernel, state->hidden_ptrs[i - 1], layer, state->hidden_ptrs[i]);
    } else if (layer.kind == kLayerMaxPool) {
      MaxPoolLayer(state->hidden_ptrs[i - 1], layer, state->hidden_ptrs[i]);
    }
  }
  LastLayer(kernel, state->hidden_ptrs[last - 1], net->layers[last], state->logits);
}

NetDivisor NetDivisorMake(int32_t divisor) {
  NetDivisor d{};
  if (divisor == 0) return d;
  const uint32_t magnitude = divisor < 0
                                 ? 0u - static_cast<uint32_t>(divisor)  // 2^31 for INT32_MIN
                                 : static_cast<uint32_t>(divisor);
  const uint32_t log2_ceil =
      magnitude == 1 ? 0u : 32u - static_cast<uint32_t>(__builtin_clz(magnitude - 1));
  d.shift = static_cast<uint8_t>(31 + log2_ceil);
  d.multiplier = static_cast<uint32_t>((uint64_t{1} << d.shift) / magnitude + 1);  // below 2^32
  d.negative = static_cast<uint8_t>(divisor < 0 ? 1 : 0);
  return d;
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

NetKernel NetKernelBest() {
  if (NetKernelAvailable(kNetKernelAvx512)) return kNetKernelAvx512;
  if (NetKernelAvailable(kNetKernelAvx2)) return kNetKernelAvx2;
  if (NetKernelAvailable(kNetKernelSse2)) return kNetKernelSse2;
  return kNetKernelPortable;
}

void NetDotsInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch, uint32_t k,
                  uint32_t rows, int32_t* dots) {
  DotsInt16(NetKernelAvailable(kernel) ? kernel : kNetKernelPortable, x, w, pitch, k, rows, dots);
}

void NetDotsInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch, uint32_t k,
                 uint32_t rows, int32_t* dots) {
  DotsInt8(NetKernelAvailable(kernel) ? kernel : kNetKernelPortable, x, w, pitch, k, rows, dots);
}

}  // namespace hotword
