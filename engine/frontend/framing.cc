/*
 * The scalar loop for one frame: the first sample is scaled alone, having no predecessor, and a
 * count of zero or less writes nothing.
 */
#include "engine/frontend/framing.h"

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

}  // namespace hotword
