// Pre-emphasis and Hann window of one frame, in Q12: out[0] = first * x[0] / 4096 * w[0] / 4096,
// out[i] = (x[i] * 4096 - coeff * x[i-1]) / 4096 * w[i] / 4096 for i >= 1, every product and
// difference in signed 32 bits, every division truncating toward zero, each result wrapped to
// 16 bits. Every sample but the first depends only on x[i-1], x[i] and w[i], so the vector forms
// of frontend_kernels.h (chosen at run time) give this loop's values bit for bit.
#ifndef ENGINE_FRONTEND_FRAMING_H_
#define ENGINE_FRONTEND_FRAMING_H_

#include <cstdint>

namespace hotword {

// The plain loop: reads x[0 .. count), w[0 .. count), writes out[0 .. count).
void FramePreemphWindowPlain(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                             int32_t count, int16_t* out);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FRAMING_H_
