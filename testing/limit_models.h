// Models built right at the work budget (kStepWorkLimit), one family per kind of work that can
// fill it: each family grows one size of a model shape, and the model at the limit is the one of
// the largest size that still opens (found by bisection against the caller's open test). The
// benchmark runs them to show that whatever fills the budget, the engine stays faster than real
// time by the margin the budget promises; the tests check the step just past the limit is refused.
#ifndef TESTING_LIMIT_MODELS_H_
#define TESTING_LIMIT_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testing/model_writer.h"

namespace hotword {
namespace testing {

struct LimitFamily {
  std::string name;
  std::string grows;                  // what the size is
  ModelSpec (*build)(uint32_t size);  // the model of one size; larger sizes do more work
  uint32_t low;                       // a size that opens
  uint32_t high;                      // a size that is refused
  bool speaker;                       // the work is the speaker network's, per replayed step
};

// dense:    main network 1600 -> size -> 4, every weight its own (they stream from memory);
// shared:   a convolution of one 256-input row shared by every unit (weights of pitch 0),
//           size patches of 64 units, the shape of a hostile file a few hundred bytes long;
// patches:  a locally connected first layer of size patches of 4 inputs, 16 units each (the
//           per-row work of the kernels);
// pooling:  max pooling over size groups of 255 vectors of 64 values, all reading the same
//           vectors;
// search:   8 phrases of 64 states over a history of size steps;
// frontend: 1 ms steps, windows of size ms (the FFT grows in powers of two);
// speaker:  a speaker network 1600 -> size -> 64 -> 2 beside the medium model.
std::vector<LimitFamily> LimitFamilies();

// The largest size in [family.low, family.high) for which opens(model file) holds, by
// bisection (opens must hold at low and fail at high).
uint32_t LimitSize(const LimitFamily& family, bool (*opens)(const std::vector<uint8_t>& bytes));

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_LIMIT_MODELS_H_
