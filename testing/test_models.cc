/*
 * Hand-set weights make the results predictable: the gate's two outputs feed its decision spec,
 * while the speaker network's zeroed first layer cancels its input.
 */
#include "testing/test_models.h"

#include "engine/util/bytes.h"

namespace hotword {
namespace testing {

NetSpec ToneGateNet() {
  NetSpec gate;
  gate.layers[0].weights = {1};
  gate.layers[1].out_size = 2;
  // Two rows of 8: row 0 is all zero, so only output 1 follows the input.
  gate.layers[1].weights = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  gate.layers[1].biases = {0, 0};
  gate.layers[1].divisor = 16;
  return gate;
}

DecisionSpec ToneGateDecision() {
  DecisionSpec decision;
  decision.outputs.assign(2, OutputSpec{});
  decision.phrases[0] = PhraseSpec{0.6f, {1}};
  return decision;
}

NetSpec BiasEmbeddingSpeakerNet(uint32_t dim) {
  NetSpec net;
  net.layers.resize(3);
  net.layers[0].out_size = 8;
  net.layers[0].weights.assign(32, 0);
  net.layers[0].biases = {10, 20, 30, 40, 50, 60, 70, 80};
  net.layers[1].in_size = 8;
  net.layers[1].out_size = dim;
  net.layers[1].weights.assign(static_cast<size_t>(8) * dim, 0);
  // Row i picks input i % 8, so values repeat past 8: row 9 reads input 1, whose bias is 20.
  for (uint32_t i = 0; i < dim; ++i) net.layers[1].weights[8 * i + (i % 8)] = 1;
  net.layers[1].biases.assign(dim, 3);
  net.layers[2].in_size = dim;
  // Row padded to a multiple of 8: dim 12 takes 16 weights.
  net.layers[2].weights.assign(static_cast<size_t>(RoundUp(dim, 8)), 0);
  return net;
}

}  // namespace testing
}  // namespace hotword
