// The inner products of the weighted layers, in every form this build can run them: a plain
// loop (every target), SSE2 (x86-64) and AVX2 (x86-64 processors that have it, chosen at run
// time; the build needs no -mavx2). All forms give the same sums: 32-bit two's-complement
// arithmetic wraps, so the order of the additions does not change the result.
#ifndef ENGINE_NETWORK_NET_KERNELS_H_
#define ENGINE_NETWORK_NET_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace hotword {

enum NetKernel : uint32_t {
  kNetKernelPortable = 0,
  kNetKernelSse2 = 1,
  kNetKernelAvx2 = 2,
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

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_KERNELS_H_
