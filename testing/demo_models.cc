#include "testing/demo_models.h"

#include <cmath>
#include <cstdlib>

#include "testing/demo_audio.h"

namespace hotword {
namespace testing {
namespace {

constexpr uint32_t kChannels = 40;
constexpr float kLowerHz = 300.0f;
constexpr float kUpperHz = 5000.0f;
constexpr uint32_t kLogScale = 64;  // a feature is 64 ln(magnitude)

// Two detectors of a tone on one channel, over the features of one frame:
// - contrast: the channel weighs 6, the six channels two to four away on either side -1 each.
//   A pure tone on the channel's centre stands 300 to 600 above those neighbours, so its sum
//   is 1300 and more even over babble; bias -600 and divisor 5 put it at the ceiling 127. A
//   babble formant gives 1000 to 1800 (more at high sample rates, whose spectra are sparser),
//   so contrast alone does not tell them apart;
// - level: the channel alone, less 500, so 0 .. 127. The chime's tones reach 590 to 660 at
//   every rate (their decay included), the babble's loudest frames 350 to 480.
// The output's logit adds the contrast and twice the level, less 200: a tone gives 115 and
// more, babble -73 and less.
constexpr int8_t kCentreWeight = 6;
constexpr int8_t kSurroundWeight = -1;
constexpr int32_t kContrastBias = -600;
constexpr int32_t kContrastDivisor = 5;
constexpr int32_t kLevelBias = -500;
constexpr uint32_t kRowStride = 40;  // in_size 40 rounded up to 4, one byte per weight

void SetContrastRow(uint32_t channel, uint32_t row, LayerRecordSpec* layer) {
  layer->weights[row * kRowStride + channel] = kCentreWeight;
  for (int d = 2; d <= 4; ++d) {
    for (int side : {-1, 1}) {
      int c = static_cast<int>(channel) + side * d;
      if (c >= 0 && c < static_cast<int>(kChannels)) {
        layer->weights[row * kRowStride + static_cast<uint32_t>(c)] = kSurroundWeight;
      }
    }
  }
  layer->biases[row] = kContrastBias;
}

// The level row outputs (weight x feature + bias) / divisor of the layer; its weight makes up
// for that divisor.
void SetLevelRow(uint32_t channel, uint32_t row, int8_t weight, int32_t bias,
                 LayerRecordSpec* layer) {
  layer->weights[row * kRowStride + channel] = weight;
  layer->biases[row] = bias;
}

// A first layer over 40 channels with rows rows, all weights 0.
LayerRecordSpec FirstLayer(uint32_t rows, int32_t divisor) {
  LayerRecordSpec layer;
  layer.in_size = kChannels;
  layer.out_size = rows;
  layer.weights.assign(rows * kRowStride, 0);
  layer.biases.assign(rows, 0);
  layer.divisor = divisor;
  return layer;
}

float HzToMel(double hz) { return static_cast<float>(1127.0 * std::log(1.0 + hz / 700.0)); }

}  // namespace

uint32_t ChimeModelChannel(double hz) {
  // The filterbank's centres: N + 1 equal mel steps above the lower edge, channel k at step k + 1.
  const float m_lo = HzToMel(kLowerHz);
  const float step = (HzToMel(kUpperHz) - m_lo) / static_cast<float>(kChannels + 1);
  const float m = HzToMel(hz);
  uint32_t best = 0;
  for (uint32_t k = 1; k < kChannels; ++k) {
    const float centre = static_cast<float>(k + 1) * step + m_lo;
    const float best_centre = static_cast<float>(best + 1) * step + m_lo;
    if (std::fabs(centre - m) < std::fabs(best_centre - m)) best = k;
  }
  return best;
}

ModelSpec ChimeModelSpec() {
  ModelSpec model;
  FeatureSpec& feature = model.header.feature;
  feature.step_ms = 10;
  feature.window_ms = 25;
  feature.preemphasis = 0.5f;
  feature.context_left = 0;
  feature.context_right = 0;
  feature.stride_frames = 1;
  feature.mel.num_channels = kChannels;
  feature.mel.lower_hz = kLowerHz;
  feature.mel.upper_hz = kUpperHz;
  feature.mel.log_scale = kLogScale;
  // Each magnitude keeps at least all of itself: the noise floor subtracts nothing.
  feature.noise_floor.floor_ratio = 1.0f;

  // Layer 0: contrast and level of the high tone ("ding"), then of the low tone ("dong"). The
  // layer divides by 5, so the level rows weigh 5 to output the plain level.
  // Layer 1: logits 0 "ding", 1 "dong" (contrast + 2 level - 200 of their tone), 2 background
  // = 0. The softmax divides by 6: a logit of 115 gives a posterior above 0.99, one of 0 one half
  // against background, -73 less than 0.0001.
  NetSpec& net = model.main_net;
  net.layers.resize(2);
  LayerRecordSpec& tones = net.layers[0];
  tones = FirstLayer(4, kContrastDivisor);
  const uint32_t high = ChimeModelChannel(kChimeHighHz);
  const uint32_t low = ChimeModelChannel(kChimeLowHz);
  SetContrastRow(high, 0, &tones);
  SetLevelRow(high, 1, kContrastDivisor, kLevelBias * kContrastDivisor, &tones);
  SetContrastRow(low, 2, &tones);
  SetLevelRow(low, 3, kContrastDivisor, kLevelBias * kContrastDivisor, &tones);
  LayerRecordSpec& out = net.layers[1];
  out.in_size = 4;
  out.out_size = 3;
  out.weights = {1, 2, 0, 0, 0, 0, 0, 0,  // row stride 8
                 0, 0, 1, 2, 0, 0, 0, 0,  //
                 0, 0, 0, 0, 0, 0, 0, 0};
  out.biases = {-200, -200, 0};
  out.divisor = 6;

  // Both tone outputs smoothed over 6 frames, averages below 0.2 counted as 0; the phrase is
  // "ding" followed by "dong" within 50 frames, detected at a score of one half.
  DecisionSpec& decision = model.header.main_decision;
  decision.outputs = {OutputSpec{6, 0.2f}, OutputSpec{6, 0.2f}, OutputSpec{1, 0.0f}};
  decision.phrases = {PhraseSpec{0.5f, {0, 1}}};
  decision.history_frames = 50;

  model.trailer = TrailerSpec{};  // the 23-byte digest trailer
  return model;
}

ModelSpec ChimeSpeakerModelSpec() {
  ModelSpec model = ChimeModelSpec();
  // Two layers, so the embedding is layer 0's output: element 0 the level of voice A's
  // signature channel less 450, element 1 that of voice B's (0 .. 127). A signature reaches
  // 520 to 600 there, babble under a chime 410 at most.
  NetSpec net;
  net.layers.resize(2);
  net.layers[0] = FirstLayer(2, 1);
  SetLevelRow(ChimeModelChannel(kVoiceAHz), 0, 1, -450, &net.layers[0]);
  SetLevelRow(ChimeModelChannel(kVoiceBHz), 1, 1, -450, &net.layers[0]);
  net.layers[1].in_size = 2;
  net.layers[1].out_size = 1;
  net.layers[1].weights.assign(8, 0);
  net.layers[1].biases = {0};
  model.speaker_net = net;
  model.header.speaker = SpeakerSpec{0xC41E5EEDull, 0.6f, uint8_t{0}};  // mean pooling
  return model;
}

}  // namespace testing
}  // namespace hotword
