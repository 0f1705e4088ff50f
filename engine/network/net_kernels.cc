// The plain inner-product loops (every target), the dispatch to the fastest kernel, and the
// division by an invariant divisor.
#include "engine/network/net_kernels.h"

#include "engine/network/net_kernels_x86.h"
#include "engine/network/net_padding.h"
#include "engine/util/bytes.h"

namespace hotword {

namespace {

// Sums wrap as 32-bit two's complement: accumulate unsigned, where wrapping is defined. Each
// product fits in int32 (at most 32768 * 128). Plain loops over a multiple of the block so that
// the compiler vectorises them.
int32_t DotInt16(const int16_t* __restrict x, const int8_t* __restrict w, uint32_t blocks) {
  uint32_t sum = 0;
  const uint32_t n = blocks * kInt16Block;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return static_cast<int32_t>(sum);
}

// Takes whole blocks like its int16 twin; here a product is at most 128 * 128 = 16384.
int32_t DotInt8(const int8_t* __restrict x, const int8_t* __restrict w, uint32_t blocks) {
  uint32_t sum = 0;
  const uint32_t n = blocks * kInt8Block;
  for (uint32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(int32_t{x[k]} * int32_t{w[k]});
  return static_cast<int32_t>(sum);
}

}  // namespace

// The vector routine returns how many leading rows it has finished and the plain loop takes over
// from that row, so a kernel may cover all the rows, some or none. The kernel is used as given:
// the caller must know that it is available.
void NetDotsInt16Unchecked(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch,
                           uint32_t k, uint32_t rows, int32_t* dots) {
  uint32_t r = NetDotsVectorInt16(kernel, x, w, pitch, k, rows, dots);
  // The division drops a remainder, so k must be a multiple of the block. The layer code rounds k
  // up and relies on zero-padded inputs to cancel the extra terms.
  for (; r < rows; ++r) dots[r] = DotInt16(x, w + r * pitch, k / kInt16Block);
}

void NetDotsInt8Unchecked(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch,
                          uint32_t k, uint32_t rows, int32_t* dots) {
  uint32_t r = NetDotsVectorInt8(kernel, x, w, pitch, k, rows, dots);
  for (; r < rows; ++r) dots[r] = DotInt8(x, w + r * pitch, k / kInt8Block);
}

// Patch p reads its input at x + p * stride and writes its sums from dots[p * rows] on, so dots
// needs patches * rows entries.
void NetPatchDotsInt16Unchecked(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                                size_t pitch, uint32_t k, uint32_t rows, uint32_t patches,
                                uint32_t shared, int32_t* dots) {
  for (uint32_t p =
           NetPatchDotsVectorInt16(kernel, x, stride, w, pitch, k, rows, patches, shared, dots);
       p < patches; ++p) {
    // Unshared patches continue through the weights: with 3 rows per patch, patch 2 starts at row
    // 6. Shared ones reuse rows 0 to 2.
    const int8_t* patch_rows = shared != 0 ? w : w + size_t{p} * rows * pitch;
    NetDotsInt16Unchecked(kernel, x + p * stride, patch_rows, pitch, k, rows,
                          dots + size_t{p} * rows);
  }
}

// Falls back to the portable kernel when the requested one is unavailable, at the cost of a check
// on each call.
void NetPatchDotsInt16(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                       size_t pitch, uint32_t k, uint32_t rows, uint32_t patches, uint32_t shared,
                       int32_t* dots) {
  NetPatchDotsInt16Unchecked(NetKernelAvailable(kernel) ? kernel : kNetKernelPortable, x, stride, w,
                             pitch, k, rows, patches, shared, dots);
}

void NetRequantiseUnchecked(NetKernel kernel, const int32_t* dots, const uint8_t* biases,
                            uint32_t count, uint32_t linear, const NetDivisor& divisor,
                            int8_t* out) {
  for (uint32_t i = NetRequantiseVector(kernel, dots, biases, count, linear, divisor, out);
       i < count; ++i) {
    int32_t v = NetAddWrapping(LoadLe32Signed(biases + size_t{i} * sizeof(int32_t)), dots[i]);
    // The clamp must precede the division: with divisor -10 a sum of -50 has to give 0, not 5.
    if (linear == 0 && v < 0) v = 0;
    // 64-bit, so the one quotient outside int32 (INT32_MIN / -1 = 2^31) saturates to 127 too.
    const int64_t q = NetDivisorDivide(divisor, v);
    out[i] = static_cast<int8_t>(q > 127 ? 127 : q < -128 ? -128 : q);
  }
}

// Tries the widest instruction set first, so the order of the tests is the preference.
NetKernel NetKernelBest() {
  if (NetKernelAvailable(kNetKernelAvx512)) return kNetKernelAvx512;
  if (NetKernelAvailable(kNetKernelAvx2)) return kNetKernelAvx2;
  if (NetKernelAvailable(kNetKernelSse2)) return kNetKernelSse2;
  return kNetKernelPortable;
}

void NetDotsInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch, uint32_t k,
                  uint32_t rows, int32_t* dots) {
  NetDotsInt16Unchecked(NetKernelAvailable(kernel) ? kernel : kNetKernelPortable, x, w, pitch, k,
                        rows, dots);
}

void NetDotsInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch, uint32_t k,
                 uint32_t rows, int32_t* dots) {
  NetDotsInt8Unchecked(NetKernelAvailable(kernel) ? kernel : kNetKernelPortable, x, w, pitch, k,
                       rows, dots);
}

NetDivisor NetDivisorMake(int32_t divisor) {
  NetDivisor d{};
  // Layers that never divide may carry a divisor of 0, and NetCreate builds this record before its
  // own checks, so zero must return early here.
  if (divisor == 0) return d;
  const uint32_t magnitude = divisor < 0
                                 ? 0u - static_cast<uint32_t>(divisor)  // 2^31 for INT32_MIN
                                 : static_cast<uint32_t>(divisor);
  // The exponent of the next power of two: 10 gives 32 - clz(9) = 4. A magnitude of 1 is handled
  // apart because __builtin_clz(0) is undefined.
  const uint32_t log2_ceil =
      magnitude == 1 ? 0u : 32u - static_cast<uint32_t>(__builtin_clz(magnitude - 1));
  d.shift = static_cast<uint8_t>(31 + log2_ceil);
  // For 10 the shift is 35 and the multiplier 3435973837; 1000 times that, shifted right by 35, is
  // 100. The + 1 rounds the reciprocal up, as a low one would turn exact quotients into one less.
  d.multiplier = static_cast<uint32_t>((uint64_t{1} << d.shift) / magnitude + 1);  // below 2^32
  // The multiplier covers the magnitude only, so the sign is kept separately.
  d.negative = static_cast<uint8_t>(divisor < 0 ? 1 : 0);
  return d;
}

}  // namespace hotword
