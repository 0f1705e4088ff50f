// Realistic model shapes for benchmarks and fuzz seeds: 16 kHz audio, 25 ms windows, 10 ms steps,
// 40 mel channels, random int8 weights from a fixed seed (the shapes and sizes are what count).
// The divisors keep the activations of typical features inside the int8 range rather than
// saturated, and the softmax divisor keeps the scores soft, so the detection threshold of 0.99
// is rarely reached.
#ifndef TESTING_REFERENCE_MODELS_H_
#define TESTING_REFERENCE_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testing/model_writer.h"

namespace hotword {
namespace testing {

struct ReferenceModel {
  std::string name;
  ModelSpec model_spec;
  uint64_t macs_per_step;  // multiply-adds of every network that runs on each step (main and
                           // gate; the speaker network runs only on detections)
};

// small, medium, patched (locally connected first layer), conv (convolution first layer),
// medium_gate, medium_speaker.
std::vector<ReferenceModel> ReferenceModels();

// A dense layer of out_size rows over in_size inputs with random weights; first is layer 0
// (rows padded to 4 inputs instead of 8).
LayerRecordSpec RandomDenseLayer(uint32_t in_size, uint32_t out_size, bool first, int32_t divisor,
                                 uint32_t* seed);

// Multiply-adds of one forward pass of net (the padded lengths the kernels run; a convolution
// counts its shared rows once per patch).
uint64_t NetMacs(const NetSpec& net);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_REFERENCE_MODELS_H_
