// The inner products of the weighted layers, in every form this build can run them: a plain
// loop (every target), SSE2 (x86-64, and WebAssembly built with -msse2), AVX2 and AVX-512 with
// VNNI (x86-64 processors that have them, chosen at run time; the build needs no -mavx2). All forms
// give the same sums: 32-bit two's-complement arithmetic wraps, so the order of the additions does
// not change the result.
#ifndef ENGINE_NETWORK_NET_KERNELS_H_
#define ENGINE_NETWORK_NET_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace hotword {

enum NetKernel : uint32_t {
  kNetKernelPortable = 0,
  kNetKernelSse2 = 1,
  kNetKernelAvx2 = 2,
  kNetKernelAvx512 = 3,  // AVX-512 F, BW and VNNI
};

// 1 when this build on this processor can run kernel, else 0.
int NetKernelAvailable(NetKernel kernel);

// The fastest kernel available; what the forward pass uses.
NetKernel NetKernelBest();

// dots[r] = sum over j < k of x[j] * w[r * pitch + j], for r < rows. k is a multiple of 4; only
// x[0 .. k) and the k weights of each row are read. An unavailable kernel runs the plain loop.
void NetDotsInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch, uint32_t k,
                  uint32_t rows, int32_t* dots);

// The same over int8 inputs; k is a multiple of 8.
void NetDotsInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch, uint32_t k,
                 uint32_t rows, int32_t* dots);

// NetDotsInt16 and NetDotsInt8 for a kernel known to be available (NetKernelBest's): the forward
// pass calls these without checking the processor again.
void NetDotsInt16Unchecked(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch,
                           uint32_t k, uint32_t rows, int32_t* dots);
void NetDotsInt8Unchecked(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch,
                          uint32_t k, uint32_t rows, int32_t* dots);

// The dot products of a patched first layer: for p < patches and r < rows, dots[p * rows + r] is
// NetDotsInt16's row r over the inputs of patch p, x + p * stride, where the rows are w's first
// rows for every patch when shared is not 0 (a convolution) and the rows from p * rows on
// otherwise (locally connected).
void NetPatchDotsInt16(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                       size_t pitch, uint32_t k, uint32_t rows, uint32_t patches, uint32_t shared,
                       int32_t* dots);
void NetPatchDotsInt16Unchecked(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                                size_t pitch, uint32_t k, uint32_t rows, uint32_t patches,
                                uint32_t shared, int32_t* dots);

// Division of int32 dividends by one invariant int32 divisor d, truncating toward zero (C++ `/`),
// as a multiplication: with D = |d| and l = ceil(log2 D), shift = 31 + l and multiplier =
// floor(2^shift / D) + 1 (below 2^32), floor(n * multiplier / 2^shift) + (n < 0 ? 1 : 0) is
// n / D truncated for every int32 n, negated when d < 0. The product fits in int64, and the one
// quotient outside int32, INT32_MIN / -1, comes out as 2^31.
struct NetDivisor {
  uint32_t multiplier;  // floor(2^shift / |d|) + 1; 0 for d = 0 (nothing may divide by it)
  uint8_t shift;        // 31 + ceil(log2 |d|): 31 .. 62
  uint8_t negative;     // 1 when d < 0
};

// The multiplication for divisor; all zero for 0.
NetDivisor NetDivisorMake(int32_t divisor);

// n / d truncated toward zero, in 64 bits (d as given to NetDivisorMake, not 0).
inline int64_t NetDivisorDivide(const NetDivisor& d, int32_t n) {
  const int64_t product = int64_t{n} * int64_t{d.multiplier};  // |product| <= 2^63 - 2^31
  const int64_t q = (product >> d.shift) + (n < 0 ? 1 : 0);    // floor, then up for n < 0
  return d.negative ? -q : q;
}

// Wrapping 32-bit addition (two's complement).
inline int32_t NetAddWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// out[i] = bias_i + dots[i] (wrapping), rectified (negative sums become 0) unless linear, divided
// by divisor truncating toward zero, saturated to -128 .. 127, for i < count; bias_i is the
// little-endian int32 at biases + 4 i. The kernel as for NetDotsInt16Unchecked (available).
void NetRequantiseUnchecked(NetKernel kernel, const int32_t* dots, const uint8_t* biases,
                            uint32_t count, uint32_t linear, const NetDivisor& divisor,
                            int8_t* out);

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_KERNELS_H_
