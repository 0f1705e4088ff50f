#include "testing/reference_models.h"

#include "engine/util/bytes.h"

namespace hotword {
namespace testing {
namespace {

constexpr uint32_t kChannels = 40;
constexpr uint32_t kFrames = 40;  // stacked frames of the medium and patched models

// Features run to a few thousand, int8 activations to about a hundred: these divisors bring
// the sums of random rows back to the int8 range. The last one is the softmax divisor.
constexpr int32_t kFirstDivisor = 1 << 17;
constexpr int32_t kHiddenDivisor = 1 << 9;
constexpr int32_t kSoftmaxDivisor = 1 << 14;

constexpr uint8_t kKindLocal = 1;
constexpr uint8_t kKindConv = 2;

int8_t NextWeight(uint32_t* seed) {
  *seed = *seed * 1664525u + 1013904223u;
  return static_cast<int8_t>(static_cast<int32_t>(*seed >> 24) - 128);
}

HeaderSpec Header(uint32_t context_left, uint32_t context_right, uint32_t outputs) {
  HeaderSpec header;
  FeatureSpec& f = header.feature;
  f.step_ms = 10;
  f.window_ms = 25;
  f.preemphasis = 0.97f;
  f.context_left = context_left;
  f.context_right = context_right;
  f.stride_frames = 1;
  f.mel.num_channels = kChannels;
  f.mel.lower_hz = 125.0f;
  f.mel.upper_hz = 7600.0f;
  f.mel.log_scale = 1000;
  DecisionSpec& d = header.main_decision;
  d.outputs.assign(outputs, OutputSpec{3, 0.05f});
  PhraseSpec phrase;
  phrase.threshold = 0.99f;  // random weights: rarely fires
  phrase.sequence.clear();
  for (uint32_t k = 1; k < outputs; ++k) phrase.sequence.push_back(static_cast<int16_t>(k));
  d.phrases = {phrase};
  d.history_frames = 100;
  header.extra_frames = 100;
  return header;
}

// Dense layers over sizes[0] inputs: sizes[1] .. sizes[n - 2] hidden, sizes[n - 1] outputs.
std::vector<LayerRecordSpec> DenseLayers(const std::vector<uint32_t>& sizes, bool from_input,
                                         uint32_t* seed) {
  std::vector<LayerRecordSpec> layers;
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    const bool first = from_input && i == 0;
    const bool last = i + 2 == sizes.size();
    const int32_t divisor = last ? kSoftmaxDivisor : first ? kFirstDivisor : kHiddenDivisor;
    layers.push_back(RandomDenseLayer(sizes[i], sizes[i + 1], first, divisor, seed));
  }
  return layers;
}

NetSpec DenseNet(const std::vector<uint32_t>& sizes, uint32_t* seed) {
  NetSpec net;
  net.layers = DenseLayers(sizes, true, seed);
  return net;
}

// A first layer of kind over kt x kf patches stepping stride_t x stride_f, units outputs per
// patch, patches patches; rows of kt * kf weights padded to 4, one row per output (local) or
// per unit (conv).
LayerRecordSpec RandomPatchLayer(uint8_t kind, uint8_t kt, uint8_t kf, uint8_t stride_t,
                                 uint8_t stride_f, uint16_t units, uint32_t patches,
                                 uint32_t* seed) {
  const uint32_t out_size = units * patches;
  const uint32_t rows = kind == kKindConv ? units : out_size;
  const uint32_t row = static_cast<uint32_t>(RoundUp(uint32_t{kt} * kf, 4));
  LayerRecordSpec layer = RandomDenseLayer(row, rows, true, kFirstDivisor / 4, seed);
  layer.in_size = kFrames * kChannels;
  layer.out_size = out_size;
  layer.row_stride = row;
  layer.kind = kind;
  layer.patch = PatchSpec{kt, kf, stride_t, stride_f, units};
  return layer;
}

}  // namespace

LayerRecordSpec RandomDenseLayer(uint32_t in_size, uint32_t out_size, bool first, int32_t divisor,
                                 uint32_t* seed) {
  LayerRecordSpec layer;
  uint32_t row = static_cast<uint32_t>(RoundUp(in_size, first ? 4 : 8));
  layer.weights.resize(static_cast<size_t>(row) * out_size);
  for (int8_t& w : layer.weights) w = NextWeight(seed);
  layer.biases.resize(out_size);
  for (int32_t& b : layer.biases) b = NextWeight(seed) * 64;
  layer.divisor = divisor;
  layer.in_size = in_size;
  layer.out_size = out_size;
  return layer;
}

uint64_t NetMacs(const NetSpec& net) {
  uint64_t macs = 0;
  for (size_t i = 0; i < net.layers.size(); ++i) {
    const LayerRecordSpec& l = net.layers[i];
    const bool patched =
        i == 0 && l.patch && l.kind && (*l.kind == kKindLocal || *l.kind == kKindConv);
    uint64_t row = RoundUp(l.in_size, i == 0 ? 4 : 8);
    if (patched) row = RoundUp(uint32_t{*l.patch->kt} * *l.patch->kf, 4);
    macs += row * l.out_size;
  }
  return macs;
}

std::vector<ReferenceModel> ReferenceModels() {
  std::vector<ReferenceModel> models;
  uint32_t seed = 12345;

  {  // 16 stacked frames, dense 640 -> 64 -> 64 -> 4.
    ReferenceModel m{"small", {}, 0};
    m.model_spec.header = Header(15, 0, 4);
    m.model_spec.main_net = DenseNet({16 * kChannels, 64, 64, 4}, &seed);
    m.macs_per_step = NetMacs(m.model_spec.main_net);
    models.push_back(m);
  }
  ModelSpec medium;
  {  // 40 stacked frames, dense 1600 -> 128 -> 128 -> 4: about 222k multiply-adds per step.
    ReferenceModel m{"medium", {}, 0};
    m.model_spec.header = Header(30, 9, 4);
    m.model_spec.main_net = DenseNet({kFrames * kChannels, 128, 128, 4}, &seed);
    m.macs_per_step = NetMacs(m.model_spec.main_net);
    medium = m.model_spec;
    models.push_back(m);
  }
  {  // 40 frames cut into 5 x 5 tiles of 8 frames by 8 channels, 16 outputs each (locally
     // connected), then dense 400 -> 128 -> 128 -> 4: about 93k multiply-adds per step.
    ReferenceModel m{"patched", {}, 0};
    m.model_spec.header = Header(30, 9, 4);
    m.model_spec.main_net.layers = {RandomPatchLayer(kKindLocal, 8, 8, 8, 8, 16, 25, &seed)};
    for (LayerRecordSpec& l : DenseLayers({400, 128, 128, 4}, false, &seed)) {
      m.model_spec.main_net.layers.push_back(l);
    }
    m.macs_per_step = NetMacs(m.model_spec.main_net);
    models.push_back(m);
  }
  {  // A convolution over all 40 frames of 8 channels stepping 4 channels (9 overlapping
     // patches, the column layout), 32 shared units, then dense 288 -> 128 -> 128 -> 4: about
     // 145k multiply-adds per step.
    ReferenceModel m{"conv", {}, 0};
    m.model_spec.header = Header(30, 9, 4);
    m.model_spec.main_net.layers = {RandomPatchLayer(kKindConv, kFrames, 8, kFrames, 4, 32, 9, &seed)};
    for (LayerRecordSpec& l : DenseLayers({288, 128, 128, 4}, false, &seed)) {
      m.model_spec.main_net.layers.push_back(l);
    }
    m.macs_per_step = NetMacs(m.model_spec.main_net);
    models.push_back(m);
  }
  {  // The medium model with a small gate network over the same window.
    ReferenceModel m{"medium_gate", medium, 0};
    m.model_spec.gate_net = DenseNet({kFrames * kChannels, 32, 2}, &seed);
    DecisionSpec gate;
    gate.outputs.assign(2, OutputSpec{1, 0.0f});
    gate.phrases = {PhraseSpec{0.5f, {1}}};
    gate.history_frames = 1;
    m.model_spec.header.gate_decision = gate;
    m.model_spec.header.gate_hold_steps = 50;
    m.macs_per_step = NetMacs(m.model_spec.main_net) + NetMacs(*m.model_spec.gate_net);
    models.push_back(m);
  }
  {  // The medium model with a speaker network whose last hidden layer is a 64-value embedding.
    ReferenceModel m{"medium_speaker", medium, 0};
    m.model_spec.speaker_net = DenseNet({kFrames * kChannels, 128, 64, 2}, &seed);
    m.model_spec.header.speaker = SpeakerSpec{0x5EED, 0.7f, std::nullopt};
    m.macs_per_step = NetMacs(m.model_spec.main_net);
    models.push_back(m);
  }
  return models;
}

}  // namespace testing
}  // namespace hotword
