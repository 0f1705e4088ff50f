// Turns the last layer's 32-bit logits into Q15 posteriors. The only floating point of the audio
// path; every step is single precision.
#ifndef ENGINE_DECISION_SOFTMAX_H_
#define ENGINE_DECISION_SOFTMAX_H_

#include <cstdint>

namespace hotword {

// Q15 as the decision stage reads it: unsigned 16-bit, 32768 (0x8000) = 1.0.
constexpr uint16_t kPosteriorOne = 0x8000;

// out[i] = low 16 bits of trunc(softmax(logits / divisor)[i] * scale); scratch receives the n
// probabilities. Both arrays hold at least n values; n = 0 touches nothing. divisor must not be
// 0 (the network refuses such a last layer when it is built).
void SoftmaxToFixed(const int32_t* logits, uint32_t n, int32_t divisor, uint16_t scale,
                    uint16_t* out, float* scratch);

}  // namespace hotword

#endif  // ENGINE_DECISION_SOFTMAX_H_
