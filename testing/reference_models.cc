#include "testing/reference_models.h"

namespace hotword {
namespace testing {
namespace {

constexpr uint32_t kChannels = 40;

int8_t NextWeight(uint32_t* seed) {
  *seed = *seed * 1664525u + 1013904223u;
  return static_cast<int8_t>(static_cast<int32_t>(*seed >> 24) - 128);
}

uint32_t RoundUp(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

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

NetSpec DenseNet(const std::vector<uint32_t>& sizes, uint32_t* seed) {
  NetSpec net;
  net.layers.clear();
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    net.layers.push_back(RandomDenseLayer(sizes[i], sizes[i + 1], i == 0, 256, seed));
  }
  return net;
}

}  // namespace

LayerSpec RandomDenseLayer(uint32_t in_size, uint32_t out_size, bool first, int32_t divisor,
                           uint32_t* seed) {
  LayerSpec layer;
  uint32_t row = RoundUp(in_size, first ? 4 : 8);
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
    const LayerSpec& l = net.layers[i];
    macs += static_cast<uint64_t>(l.weights.size() / l.weight_size);
  }
  return macs;
}

std::vector<ReferenceModel> ReferenceModels() {
  std::vector<ReferenceModel> models;
  uint32_t seed = 12345;

  {  // 16 stacked frames, dense 640 -> 64 -> 64 -> 4.
    ReferenceModel m{"small", {}, 0};
    m.spec.header = Header(15, 0, 4);
    m.spec.main_net = DenseNet({16 * kChannels, 64, 64, 4}, &seed);
    m.macs_per_step = NetMacs(m.spec.main_net);
    models.push_back(m);
  }
  ModelSpec medium;
  {  // 40 stacked frames, dense 1600 -> 128 -> 128 -> 4: about 220k multiply-adds per step.
    ReferenceModel m{"medium", {}, 0};
    m.spec.header = Header(30, 9, 4);
    m.spec.main_net = DenseNet({40 * kChannels, 128, 128, 4}, &seed);
    m.macs_per_step = NetMacs(m.spec.main_net);
    medium = m.spec;
    models.push_back(m);
  }
  {  // The medium model with a small gate network over the same window.
    ReferenceModel m{"medium_gate", medium, 0};
    m.spec.gate_net = DenseNet({40 * kChannels, 32, 2}, &seed);
    DecisionSpec gate;
    gate.outputs.assign(2, OutputSpec{1, 0.0f});
    gate.phrases = {PhraseSpec{0.5f, {1}}};
    gate.history_frames = 1;
    m.spec.header.gate_decision = gate;
    m.spec.header.gate_hold_steps = 50;
    m.macs_per_step = NetMacs(m.spec.main_net) + NetMacs(*m.spec.gate_net);
    models.push_back(m);
  }
  {  // The medium model with a speaker network whose last hidden layer is a 64-value embedding.
    ReferenceModel m{"medium_speaker", medium, 0};
    m.spec.speaker_net = DenseNet({40 * kChannels, 128, 64, 2}, &seed);
    m.spec.header.speaker = SpeakerSpec{0x5EED, 0.7f, std::nullopt};
    m.macs_per_step = NetMacs(m.spec.main_net);
    models.push_back(m);
  }
  return models;
}

}  // namespace testing
}  // namespace hotword
