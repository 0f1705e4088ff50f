/*
 * Builds a listener's run-time state in an arena and puts it into its start state.
 * DetectorAssemble derives the front end's patch layout and the input size from the main network's
 * first layer, creates the decision and network states, then allocates the shared buffers once
 * their counts are known. Speaker parts follow, because their pointers go into one of those
 * buffers. The finished input buffer is then checked against everything that writes or reads it,
 * and DetectorReset runs last. Any failure returns null, and nothing already taken from the arena
 * is given back here.
 */
#include "engine/detector.h"

#include <cstring>

#include "engine/step_work.h"
#include "engine/util/bytes.h"

namespace hotword {
namespace {

// int16 elements of the network input that a network's first layer reads.
uint64_t FirstLayerReads(const Net* net, const NetState* state) {
  // For patch layers the reach is the start of the last patch plus one padded patch, not the patch
  // count times the area, since patches may overlap or leave gaps. With 3 patches, a stride of 40
  // and an area of 30 that is 2 * 40 + 32 = 112 elements.
  const LayerSpec& first = net->layers[0];
  if (first.kind == kLayerDense) return RoundUp(first.in_size, 4);
  if (first.kind != kLayerLocal && first.kind != kLayerConv) return 0;  // computes nothing
  // Without this return, num_patches - 1 would turn into a huge unsigned count.
  if (first.num_patches == 0) return 0;
  return static_cast<uint64_t>(first.num_patches - 1) * state->patch_stride +
         RoundUp(first.patch_area, 4);
}

// The network input, posterior, softmax and slot arrays for the counts already set. 1, or 0.
int DetectorAllocBuffers(Detector* detector, Arena* arena) {
  // The chain stops at the first allocation that fails. The output counts and speaker_slots must
  // be set before the call, as they size the arrays.
  return ArenaAllocArrayOf(0, detector->net_input_size, 4, 16, &detector->net_input, arena) &&
         ArenaAllocArrayOf(0, detector->main_output_count, 1, 16, &detector->main_posteriors,
                           arena) &&
         ArenaAllocArrayOf(0, detector->main_output_count, 1, 16, &detector->main_softmax, arena) &&
         ArenaAllocArrayOf(0, detector->gate_output_count, 1, 16, &detector->gate_posteriors,
                           arena) &&
         ArenaAllocArrayOf(0, detector->gate_output_count, 1, 16, &detector->gate_softmax, arena) &&
         ArenaAllocArrayOf(0, detector->speaker_slots, 1, 16, &detector->speaker_vectors, arena);
}

}  // namespace

Detector* DetectorAssemble(const Model* model, uint32_t speaker_slots, Arena* arena) {
  // Each replayed speaker step compares the embedding with every slot.
  if (!SpeakerWorkFits(model, speaker_slots)) return nullptr;
  // Members that the optional gate and speaker branches skip are later tested for null, so this
  // code needs the block to start out zeroed.
  Detector* detector = static_cast<Detector*>(ArenaAlloc(arena, 16, sizeof(Detector), 1));
  if (detector == nullptr) return nullptr;
  detector->model = model;

  const LayerSpec& first = model->main_net->layers[0];
  PatchLayout layout = {};
  // A dense first layer has no patches, so its layout stays all zero.
  if (first.kind != kLayerDense) {
    layout.kt = first.kt;
    layout.kf = first.kf;
    layout.stride_t = first.stride_t;
    layout.stride_f = first.stride_f;
  }
  // The feature state is embedded in the detector, so the returned pointer serves only as a
  // success flag.
  if (FeatureStateCreate(model->header.extra_frames, &layout, &model->feature,
                         &detector->feature, arena) == nullptr) {
    return nullptr;
  }
  detector->main_decision_state = DecisionStateCreate(model->main_decision, arena);
  if (detector->main_decision_state == nullptr) return nullptr;
  detector->main_net_state = NetStateCreate(model->main_net, arena);
  if (detector->main_net_state == nullptr) return nullptr;

  uint32_t main_outputs = NetOutputCount(model->main_net);
  // Checked before the narrowing cast: 256 outputs would be stored as 0.
  if (main_outputs > kMaxNetOutputs) return nullptr;
  if (model->main_decision->output_count > main_outputs) return nullptr;
  detector->main_output_count = static_cast<uint8_t>(main_outputs);

  // Each patch is padded to a multiple of 8, so 10 patches of area 30 take 10 * 32 = 320 elements.
  uint64_t input_size = first.kind != kLayerDense
                            ? RoundUp(first.patch_area, 8) * first.num_patches
                            : NetInputSize(model->main_net);
  // Keeps the cast below lossless and leaves room to round up to a multiple of 4 within 32 bits.
  if (input_size > UINT32_MAX / 2) return nullptr;
  detector->net_input_size = static_cast<uint32_t>(input_size);

  if (model->gate_decision != nullptr) {
    uint32_t gate_outputs = NetOutputCount(model->gate_net);
    if (gate_outputs > kMaxNetOutputs) return nullptr;
    if (model->gate_decision->output_count > gate_outputs) return nullptr;
    detector->gate_output_count = static_cast<uint8_t>(gate_outputs);
    detector->gate_decision_state = DecisionStateCreate(model->gate_decision, arena);
    if (detector->gate_decision_state == nullptr) return nullptr;
    detector->gate_net_state = NetStateCreate(model->gate_net, arena);
    if (detector->gate_net_state == nullptr) return nullptr;
  }
  detector->speaker_slots = speaker_slots;
  // Has to come after both output counts are set and before the loop below stores into
  // speaker_vectors.
  if (!DetectorAllocBuffers(detector, arena)) return nullptr;

  if (model->speaker_config != nullptr) {
    const Net* net = model->speaker_net;
    // The embedding is as wide as the output of the layer before the last, so the speaker network
    // must have at least two layers.
    uint32_t dim = net->layers[net->layer_count - 2].out_size;
    detector->embedding = SpeakerEmbeddingCreate(model->speaker_config, dim, speaker_slots, arena);
    if (detector->embedding == nullptr) return nullptr;
    detector->speaker_net_state = NetStateCreate(net, arena);
    if (detector->speaker_net_state == nullptr) return nullptr;
    for (uint32_t i = 0; i < speaker_slots; ++i) {
      // Each voice print is created from the embedding as well as the configuration, so the
      // embedding has to exist first.
      detector->speaker_vectors[i] =
          SpeakerVectorCreate(model->speaker_config, detector->embedding, arena);
      if (detector->speaker_vectors[i] == nullptr) return nullptr;
    }
  }

  // The network input must hold what the front end writes each step and what the first layer
  // of every network reads from it (the gate and speaker networks read the same input).
  uint64_t input_elements = RoundUp(detector->net_input_size, 4);
  if (input_elements < FeatureStateInputSize(&model->feature, &detector->feature)) return nullptr;
  // These checks wait until now because patch_stride comes from the network states created above.
  if (input_elements < FirstLayerReads(model->main_net, detector->main_net_state)) return nullptr;
  if (model->gate_net != nullptr &&
      input_elements < FirstLayerReads(model->gate_net, detector->gate_net_state)) {
    return nullptr;
  }
  if (model->speaker_net != nullptr &&
      input_elements < FirstLayerReads(model->speaker_net, detector->speaker_net_state)) {
    return nullptr;
  }

  // Needs the model pointer and the final buffer sizes, so it comes after all of them are set.
  DetectorReset(detector);
  return detector;
}

void DetectorReset(Detector* detector) {
  FeatureStateReset(&detector->feature);
  if (detector->net_input != nullptr) {
    // The arena granted this size in 32 bits, so it fits a 32-bit size_t too.
    std::memset(detector->net_input, 0,
                static_cast<size_t>(RoundUp(detector->net_input_size, 4)) * sizeof(int16_t));
  }
  detector->countdown = static_cast<int32_t>(detector->model->periodic_samples);
  if (detector->main_decision_state != nullptr) DecisionStateReset(detector->main_decision_state);
  if (detector->main_net_state != nullptr) NetStateReset(detector->main_net_state);
  // One null test covers both arrays, since they are allocated together with the same count.
  if (detector->main_posteriors != nullptr) {
    std::memset(detector->main_posteriors, 0, detector->main_output_count * sizeof(uint16_t));
    std::memset(detector->main_softmax, 0, detector->main_output_count * sizeof(float));
  }
  detector->last_detect = -1;
  detector->gate_open = 0;
  detector->gate_step = -1;
  detector->gate_hold = 0;
  if (detector->gate_decision_state != nullptr) DecisionStateReset(detector->gate_decision_state);
  if (detector->gate_net_state != nullptr) NetStateReset(detector->gate_net_state);
  if (detector->gate_posteriors != nullptr) {
    std::memset(detector->gate_posteriors, 0, detector->gate_output_count * sizeof(uint16_t));
    std::memset(detector->gate_softmax, 0, detector->gate_output_count * sizeof(float));
  }
  if (detector->embedding != nullptr) SpeakerEmbeddingReset(detector->embedding);
  if (detector->speaker_net_state != nullptr) NetStateReset(detector->speaker_net_state);
  // Goes together with the embedding reset above: once the pooled data is cleared, no segment may
  // still count as pooled.
  detector->segment_start = -1;
}

}  // namespace hotword
