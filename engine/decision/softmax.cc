#include "engine/decision/softmax.h"

#include <cmath>

namespace hotword {

void SoftmaxToFixed(const int32_t* logits, uint32_t n, int32_t divisor, uint16_t scale,
                    uint16_t* out, float* scratch) {
  if (n == 0) return;
  const float d = static_cast<float>(divisor);
  float m = static_cast<float>(logits[0]) / d;
  for (uint32_t i = 0; i < n; ++i) {
    scratch[i] = static_cast<float>(logits[i]) / d;
    if (scratch[i] > m) m = scratch[i];
  }
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    scratch[i] = std::exp(scratch[i] - m);  // float overload: single precision
    sum += scratch[i];                      // index order
  }
  // sum >= 1 (the largest term is exp(0)), so every p lies in 0 .. 1 and p * scale fits.
  const float s = static_cast<float>(scale);
  for (uint32_t i = 0; i < n; ++i) {
    scratch[i] = scratch[i] / sum;
    out[i] = static_cast<uint16_t>(static_cast<uint32_t>(scratch[i] * s));  // truncates
  }
}

}  // namespace hotword
