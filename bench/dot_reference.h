// The yardstick for the network kernels: int16 inputs times int8 weight rows into int32 sums,
// the first layer's arithmetic, one row at a time as a plain vectorised loop does it: with the
// build's baseline vectors (SSE2 multiply-add of 16-bit pairs on x86-64, a plain loop elsewhere)
// and, where the processor has it, with AVX2.
#ifndef BENCH_DOT_REFERENCE_H_
#define BENCH_DOT_REFERENCE_H_

#include <cstdint>

#include "engine/network/net_kernels.h"

namespace hotword {
namespace bench {

// out[r] = sum over j < k of x[j] * w[r * k + j], for r < rows; k a multiple of 16.
void DotReferenceRows(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows, int32_t* out);

// 1 when DotReferenceRowsAvx2 can run here.
int DotReferenceAvx2Available();

// DotReferenceRows in AVX2; only where DotReferenceAvx2Available().
void DotReferenceRowsAvx2(const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                          int32_t* out);

// The peak of the same arithmetic: the instruction set of kernel (SSE2 for the portable and SSE2
// kernels on x86, the plain loop elsewhere; AVX2; AVX-512 VNNI) at its fastest, 8 rows per load
// of the inputs with their sums in registers, over weights that stay in the L1 cache. The same
// out as DotReferenceRows; k a multiple of 32, rows a multiple of 8.
void DotPeakRows(NetKernel kernel, const int16_t* x, const int8_t* w, uint32_t k, uint32_t rows,
                 int32_t* out);

}  // namespace bench
}  // namespace hotword

#endif  // BENCH_DOT_REFERENCE_H_
