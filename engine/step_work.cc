#include "engine/step_work.h"

#include "engine/engine.h"
#include "engine/util/bytes.h"

namespace hotword {
namespace {

// What each kind of work costs in kernel multiply-adds (one int16 x int8 or int8 x int8 product
// of the AVX2 kernels over weights in the cache, about 0.03-0.04 ns on the machine the budget was
// set on). Measured with the models at the limit of bench/engine_bench.cc, each filling the
// budget with one kind of work (bench/README.md), and rounded up.
constexpr uint64_t kRowWork = 320;   // per computed row: bias, requantisation, the calls
constexpr uint64_t kStreamWork = 3;  // per weight byte beyond the cached ones, every step
constexpr uint64_t kCachedWeightBytes = uint64_t{1} << 20;  // a network's weights that stay
                                                            // in the cache from step to step
constexpr uint64_t kPoolWork = 4;                           // per value compared by max pooling
constexpr uint64_t kNetWork = 256;        // per network: the calls, logits and softmax set-up
constexpr uint64_t kSoftmaxWork = 512;    // per output: a float division and an exp
constexpr uint64_t kSmoothWork = 256;     // per smoothed output: a 64-bit division, the rings
constexpr uint64_t kSearchWork = 48;      // per state and history position of the search
constexpr uint64_t kPhraseWork = 256;     // per phrase: results, times, the backtrack set-up
constexpr uint64_t kSampleWork = 32;      // per sample: gain stage, pre-emphasis and window
constexpr uint64_t kFftWork = 48;         // per FFT size x log2(FFT size)
constexpr uint64_t kBinWork = 4;          // per power bin and per mel weight
constexpr uint64_t kChannelWork = 128;    // per channel: root, noise floor, logarithm
constexpr uint64_t kFrameWork = 1024;     // per frame: the stages' calls
constexpr uint64_t kWindowValueWork = 2;  // per value of the stacked window copied out
constexpr uint64_t kEmbeddingWork = 32;   // per embedding value: pooling (a division), sums
constexpr uint64_t kSlotWork = 256;       // per speaker slot: root, score

// A detection's whole speaker replay may take the budget of this many network steps.
constexpr uint64_t kReplayBudgetSteps = 100;

uint64_t Add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t Mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A weighted layer as the kernels run it: rows dot products of length k over distinct_rows
// weight rows (fewer when rows share them) that lie pitch bytes apart.
struct LayerRows {
  uint64_t rows;
  uint64_t k;
  uint64_t distinct_rows;
  uint64_t pitch;
};

// Bytes of weights the rows read: rows closer than k bytes overlap.
uint64_t WeightBytes(const LayerRows& l) {
  if (l.distinct_rows == 0) return 0;
  const uint64_t apart = Add(Mul(l.distinct_rows - 1, l.pitch), l.k);
  const uint64_t whole = Mul(l.distinct_rows, l.k);
  return apart < whole ? apart : whole;
}

// The rows of layer i of net; all zero for a layer without weights at its position.
LayerRows RowsOf(const Net* net, uint32_t i) {
  const LayerSpec& layer = net->layers[i];
  const uint64_t pitch = LayerSpecRowPitch(layer);
  const uint64_t patch_rows = uint64_t{layer.num_patches} * layer.units_per_patch;
  const uint64_t patch_k = RoundUp(layer.patch_area, 4);
  if (i + 1 == net->layer_count || (i != 0 && layer.kind == kLayerDense)) {
    return {layer.out_size, RoundUp(layer.in_size, 8), layer.out_size, pitch};
  }
  if (i != 0) return {0, 0, 0, 0};
  switch (layer.kind) {
    case kLayerDense:
      return {layer.out_size, RoundUp(layer.in_size, 4), layer.out_size, pitch};
    case kLayerLocal:
      return {patch_rows, patch_k, patch_rows, pitch};
    case kLayerConv:  // the rows are shared, not their work: every patch runs them again
      return {patch_rows, patch_k, layer.num_patches > 0 ? layer.units_per_patch : 0u, pitch};
    default:
      return {0, 0, 0, 0};
  }
}

uint64_t Log2Ceil(uint64_t n) {
  uint64_t bits = 0;
  while ((uint64_t{1} << bits) < n && bits < 63) ++bits;
  return bits;
}

}  // namespace

uint64_t NetStepWork(const Net* net) {
  if (net == nullptr) return 0;
  uint64_t work = kNetWork;
  uint64_t weight_bytes = 0;
  for (uint32_t i = 0; i < net->layer_count; ++i) {
    const LayerSpec& layer = net->layers[i];
    const LayerRows rows = RowsOf(net, i);
    work = Add(work, Mul(rows.rows, Add(rows.k, kRowWork)));
    weight_bytes = Add(weight_bytes, WeightBytes(rows));
    if (i + 1 == net->layer_count) {
      work = Add(work, Mul(layer.out_size, kSoftmaxWork));
    } else if (i != 0 && layer.kind == kLayerMaxPool) {
      const uint64_t patch_rows = uint64_t{layer.num_patches} * layer.units_per_patch;
      const uint64_t vectors = layer.kf > 1 ? layer.kf : 1;
      work = Add(work,
                 Add(Mul(Mul(patch_rows, vectors), kPoolWork), Mul(layer.num_patches, kRowWork)));
    }
    // Any other kind computes nothing at its position.
  }
  // Weights beyond what the cache keeps stream from memory on every step.
  if (weight_bytes > kCachedWeightBytes) {
    work = Add(work, Mul(weight_bytes - kCachedWeightBytes, kStreamWork));
  }
  return work;
}

uint64_t DecisionStepWork(const DecisionConfig* config) {
  if (config == nullptr) return 0;
  uint64_t work = Mul(config->output_count, kSmoothWork);
  for (uint32_t i = 0; i < config->phrase_count; ++i) {
    const uint64_t states = static_cast<uint32_t>(config->phrases[i].length);
    // Rows 0 .. S - 2 over every position, then the backtrack through S states.
    const uint64_t search = states > 1 ? Mul(states - 1, config->history_steps) : 0;
    work = Add(work, Add(kPhraseWork, Mul(Add(search, states), kSearchWork)));
  }
  return work;
}

uint64_t WindowStepWork(const FeatureConfig* cfg) {
  return Mul(cfg->stacked_size, kWindowValueWork);
}

uint64_t FrontendStepWork(const FeatureConfig* cfg) {
  const MelBank& bank = cfg->mel_bank;
  const uint64_t fft = cfg->fft.fft_size;
  const uint64_t bins =
      bank.end_bin > bank.first_bin ? static_cast<uint64_t>(bank.end_bin - bank.first_bin) : 0;
  const uint64_t weights = bank.num_weights > 0 ? static_cast<uint64_t>(bank.num_weights) : 0;
  uint64_t frame = kFrameWork;
  // The step's new samples pass the gain stage; every frame windows window_samples of them.
  frame = Add(frame, Mul(static_cast<uint64_t>(cfg->step_samples) +
                             static_cast<uint64_t>(cfg->window_samples),
                         kSampleWork));
  frame = Add(frame, Mul(Mul(fft, Log2Ceil(fft)), kFftWork));
  frame = Add(frame, Mul(bins + weights + bank.num_segments, kBinWork));
  frame = Add(frame, Mul(bank.num_channels, kChannelWork));
  return Add(Mul(frame, cfg->stride_frames), WindowStepWork(cfg));
}

uint64_t HeldSteps(const Model* model) {
  const FeatureConfig& cfg = model->feature;
  const uint64_t frames =
      uint64_t{model->header.extra_frames} + cfg.context_left + cfg.context_right + 1;
  const uint64_t stride = cfg.stride_frames > 0 ? cfg.stride_frames : 1;
  return frames / stride + 1;
}

uint64_t ModelStepWork(const Model* model) {
  const uint64_t main =
      Add(Add(NetStepWork(model->main_net), DecisionStepWork(model->main_decision)),
          WindowStepWork(&model->feature));
  uint64_t work = FrontendStepWork(&model->feature);
  if (model->gate_net == nullptr) return Add(work, main);
  work = Add(work, Add(NetStepWork(model->gate_net), DecisionStepWork(model->gate_decision)));
  // The gate opens at a step, replays up to R held steps, lets h more through and closes at the
  // next negative step; the soonest it opens again is the step after. Over those h + 2 steps the
  // main network runs R + h times (and at most once per step while the gate stays open).
  const int32_t hold_steps = static_cast<int32_t>(model->header.gate_hold_steps);
  const uint64_t h = hold_steps > 0 ? static_cast<uint64_t>(hold_steps) : 0;
  const uint64_t runs = Add(HeldSteps(model), h);
  const uint64_t period = h + 2;
  const uint64_t per_period = runs > period ? runs : period;
  const uint64_t replays = Mul(main, per_period);
  return Add(work, replays == UINT64_MAX ? replays : (replays + period - 1) / period);
}

uint64_t SpeakerStepWork(const Model* model, uint32_t speaker_slots) {
  const Net* net = model->speaker_net;
  if (net == nullptr || net->layer_count < 2) return 0;
  const uint64_t dim = net->layers[net->layer_count - 2].out_size;
  uint64_t work = Add(NetStepWork(net), WindowStepWork(&model->feature));
  work = Add(work, Mul(dim, kEmbeddingWork));
  return Add(work, Mul(speaker_slots, Add(Mul(dim, 2), kSlotWork)));
}

uint64_t SpeakerReplaySteps(const Model* model) {
  if (model->speaker_net == nullptr) return 0;
  // A replay rewinds by the keyword's duration, at most the history, and never past the ring.
  const uint64_t history = model->main_decision->history_steps;
  const uint64_t held = HeldSteps(model);
  return (history < held ? history : held) + 1;
}

int ModelWorkFits(const Model* model) {
  return StepWorkFits(ModelStepWork(model), &model->feature, model->sample_rate) &&
         SpeakerWorkFits(model, 0);
}

int SpeakerWorkFits(const Model* model, uint32_t speaker_slots) {
  const uint64_t step = SpeakerStepWork(model, speaker_slots);
  const uint64_t replay = Mul(step, SpeakerReplaySteps(model));
  return StepWorkFits(step, &model->feature, model->sample_rate) &&
         StepWorkFits(replay / kReplayBudgetSteps, &model->feature, model->sample_rate);
}

int StepWorkFits(uint64_t work, const FeatureConfig* cfg, uint32_t sample_rate) {
  // A step covers step_samples x stride_frames samples; 10 ms are sample_rate / 100 of them:
  // work x sample_rate / 100 <= kStepWorkLimit x step samples, exactly, in 128 bits.
  __extension__ typedef unsigned __int128 Wide;
  if (cfg->step_samples <= 0) return 0;
  const Wide step_samples = Wide{static_cast<uint32_t>(cfg->step_samples)} * cfg->stride_frames;
  return Wide{work} * sample_rate <= Wide{kStepWorkLimit} * 100 * step_samples ? 1 : 0;
}

}  // namespace hotword
