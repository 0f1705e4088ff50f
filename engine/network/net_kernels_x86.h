// The vector forms of the inner products (SSE2, AVX2, AVX-512 VNNI), for the dispatch of
// net_kernels.cc. Internal to the network component.
#ifndef ENGINE_NETWORK_NET_KERNELS_X86_H_
#define ENGINE_NETWORK_NET_KERNELS_X86_H_

#include <cstddef>
#include <cstdint>

#include "engine/network/net_kernels.h"

namespace hotword {

// The rows dot products of NetDotsInt16 with an available vector kernel, 4 rows at a time, then
// one by one. Returns the rows computed: rows, or 0 for a kernel without a vector form in this
// build (the plain loop then computes them).
uint32_t NetDotsVectorInt16(NetKernel kernel, const int16_t* x, const int8_t* w, size_t pitch,
                            uint32_t k, uint32_t rows, int32_t* dots);

// The same over int8 inputs.
uint32_t NetDotsVectorInt8(NetKernel kernel, const int8_t* x, const int8_t* w, size_t pitch,
                           uint32_t k, uint32_t rows, int32_t* dots);

// The first patches of NetPatchDotsInt16Unchecked with an available vector kernel that has a
// form for them (AVX2: the pairs of patches of shared rows); returns how many (the rest then run
// patch by patch).
uint32_t NetPatchDotsVectorInt16(NetKernel kernel, const int16_t* x, size_t stride, const int8_t* w,
                                 size_t pitch, uint32_t k, uint32_t rows, uint32_t patches,
                                 uint32_t shared, int32_t* dots);

// The first outputs of NetRequantiseUnchecked, 8 at a time with an available AVX2 or AVX-512
// kernel; returns how many (a multiple of 8; 0 for other kernels).
uint32_t NetRequantiseVector(NetKernel kernel, const int32_t* dots, const uint8_t* biases,
                             uint32_t count, uint32_t linear, const NetDivisor& divisor,
                             int8_t* out);

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_KERNELS_X86_H_
