/*
 * Builds models whose load on the engine grows along one dimension, and finds how far each can
 * grow before it is refused. A family pairs a builder function with a size range. LimitSize
 * bisects that range, building a whole model for each size, serialising it with WriteModel and
 * handing the bytes to the caller's predicate. The builders keep no shared state: each starts from
 * its own constant seed and passes it from layer to layer.
 */
#include "testing/limit_models.h"

#include "engine/util/bytes.h"
#include "testing/reference_models.h"

namespace hotword {
namespace testing {
namespace {

constexpr int32_t kFirstDivisor = 1 << 17;
constexpr int32_t kSoftmaxDivisor = 1 << 14;
constexpr uint8_t kKindLocal = 1;
constexpr uint8_t kKindConv = 2;
constexpr uint8_t kKindMaxPool = 3;
constexpr uint8_t kPitchZero = 3;  // a weight size whose row pitch is 0: every row is the first

// Returns a copy that callers may alter, or a default spec if no reference model has that name.
ModelSpec Medium() {
  for (ReferenceModel& m : ReferenceModels()) {
    if (m.name == "medium") return m.model_spec;
  }
  return ModelSpec{};
}

// A first layer over patches of kt frames of one channel: units rows of kt inputs, the weights
// shared by every patch (conv, one row of pitch 0) or one row per output (local).
LayerRecordSpec PatchLayer(uint8_t kind, uint8_t kt, uint16_t units, uint32_t patches,
                           uint32_t* seed) {
  const uint32_t row = static_cast<uint32_t>(RoundUp(kt, 4));
  const bool conv = kind == kKindConv;
  LayerRecordSpec layer =
      RandomDenseLayer(row, conv ? 1 : units * patches, true, kFirstDivisor, seed);
  if (conv) {
    // Pads the single row to the next multiple of 3, adding a full 3 when it already is one: a row
    // of 256 becomes 258, a row of 4 becomes 6.
    layer.weights.resize(row + kPitchZero - row % kPitchZero);
    layer.weight_size = kPitchZero;
    layer.biases.resize(units, 64);
  }
  // The input stays at kt values however many patches there are, so all patches read the same
  // frames and only the output grows.
  layer.in_size = kt;
  layer.out_size = units * patches;
  layer.kind = kind;
  layer.patch = PatchSpec{kt, 1, kt, 1, units};
  return layer;
}

// One channel, a window of frames frames; the last layer reads 8 values of the one before.
ModelSpec OneChannel(uint32_t frames) {
  ModelSpec m;
  m.header.feature.context_left = frames - 1;
  return m;
}

// Its fixed 8 inputs keep this layer's cost constant while the layer before it grows.
LayerRecordSpec LastLayer(uint32_t* seed) {
  return RandomDenseLayer(8, 1, false, kSoftmaxDivisor, seed);
}

ModelSpec Dense(uint32_t size) {
  uint32_t seed = 1;
  ModelSpec m = Medium();
  m.main_net.layers = {RandomDenseLayer(1600, size, true, kFirstDivisor, &seed),
                       RandomDenseLayer(size, 4, false, kSoftmaxDivisor, &seed)};
  return m;
}

// Work grows but the stored weights do not: at size 1000, 64,000 outputs of 255 inputs each come
// from one 258-byte row.
ModelSpec Shared(uint32_t size) {
  uint32_t seed = 2;
  ModelSpec m = OneChannel(255);
  m.main_net.layers = {PatchLayer(kKindConv, 255, 64, size, &seed), LastLayer(&seed)};
  return m;
}

ModelSpec Patches(uint32_t size) {
  uint32_t seed = 3;
  ModelSpec m = OneChannel(4);
  m.main_net.layers = {PatchLayer(kKindLocal, 4, 16, size, &seed), LastLayer(&seed)};
  return m;
}

ModelSpec Pooling(uint32_t size) {
  uint32_t seed = 4;
  ModelSpec m = OneChannel(4);
  LayerRecordSpec pool;
  pool.weights.clear();
  pool.biases.clear();
  // Must equal the convolution's output, 255 patches of 64 units, or 16,320 values.
  pool.in_size = 255 * 64;
  pool.out_size = size * 64;
  pool.kind = kKindMaxPool;
  pool.patch = PatchSpec{1, 255, 1, 0, 64};  // 255 vectors of 64 per group, groups do not step
  m.main_net.layers = {PatchLayer(kKindConv, 4, 64, 255, &seed), pool, LastLayer(&seed)};
  return m;
}

ModelSpec Search(uint32_t size) {
  ModelSpec m;
  m.header.main_decision.phrases.assign(8, PhraseSpec{0.99f, std::vector<int16_t>(64, 0)});
  m.header.main_decision.history_frames = size;
  return m;
}

ModelSpec Frontend(uint32_t size) {
  uint32_t seed = 5;
  ModelSpec m = Medium();
  m.header.feature.step_ms = 1;
  m.header.feature.window_ms = size;
  // Without context the first layer sees a single frame, hence 40 inputs below instead of the 1600
  // in Dense.
  m.header.feature.context_left = 0;
  m.header.feature.context_right = 0;
  m.main_net.layers = {RandomDenseLayer(40, 8, true, kFirstDivisor, &seed),
                       RandomDenseLayer(8, 4, false, kSoftmaxDivisor, &seed)};
  return m;
}

ModelSpec Speaker(uint32_t size) {
  uint32_t seed = 6;
  ModelSpec m = Medium();
  m.speaker_net = NetSpec{};
  m.speaker_net->layers = {RandomDenseLayer(1600, size, true, kFirstDivisor, &seed),
                           RandomDenseLayer(size, 64, false, 512, &seed),
                           RandomDenseLayer(64, 2, false, kSoftmaxDivisor, &seed)};
  m.header.speaker = SpeakerSpec{0x5EED, 0.7f, std::nullopt};
  return m;
}

}  // namespace

std::vector<LimitFamily> LimitFamilies() {
  return {
      {"dense", "first-layer rows", Dense, 128, 65536, false},
      {"shared", "patches", Shared, 1, 65535, false},
      {"patches", "patches", Patches, 1, 65535, false},
      {"pooling", "groups", Pooling, 1, 65535, false},
      {"search", "history steps", Search, 1, 65536, false},
      {"frontend", "window ms", Frontend, 25, 2048, false},
      {"speaker", "first-layer rows", Speaker, 128, 65536, true},
  };
}

uint32_t LimitSize(const LimitFamily& family, bool (*opens)(const std::vector<uint8_t>& bytes)) {
  // Neither end is tried: the caller gets low back if every probe is refused, and high - 1 if
  // every probe opens. The result is the true limit only if acceptance never returns once a size
  // is refused.
  uint32_t low = family.low;    // opens
  uint32_t high = family.high;  // refused
  while (high - low > 1) {
    // Halving the difference avoids overflow of low + high. For the window family, 25 + 2023 / 2
    // gives 1036 as the first probe.
    const uint32_t mid = low + (high - low) / 2;
    if (opens(WriteModel(family.build(mid)))) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace testing
}  // namespace hotword
