// Small networks that tests of the whole engine share: a gate that opens on a loud tone and a
// speaker network whose embedding comes from its biases.
#ifndef TESTING_TEST_MODELS_H_
#define TESTING_TEST_MODELS_H_

#include <cstdint>

#include "testing/model_writer.h"

namespace hotword {
namespace testing {

// Gate over a one-channel window: the posterior of output 1 is near 1.0 for a loud 300 Hz tone
// and 0.5 for silence; its decision fires on output 1 above 0.6.
NetSpec ToneGateNet();
DecisionSpec ToneGateDecision();

// A three-layer speaker network over any window whose embedding (dim values, layer 1) comes from
// its biases, so every utterance pools the same vector.
NetSpec BiasEmbeddingSpeakerNet(uint32_t dim);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_TEST_MODELS_H_
