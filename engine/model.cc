/*
 * Turns a model file's header and network parameters into one Model whose record and parts are
 * drawn from the caller's arena. The front end is set up first, then each network with the
 * decision or speaker settings that go with it, and the work check runs last because it judges the
 * assembled whole. The first stage to fail ends the build with null, so no later stage works from
 * a half-built one.
 */
#include "engine/model.h"

#include "engine/step_work.h"

namespace hotword {

Model* ModelAssemble(const ModelOptions* options, const ModelHeader* header,
                     const NetParams* main_params, const NetParams* gate_params,
                     const NetParams* speaker_params, Arena* arena, const uint8_t* bytes_end) {
  // Mismatches are refused before anything is allocated. The test is one-way: speaker or gate
  // settings in the header without matching parameters pass, and that network is left out.
  if (main_params == nullptr) return nullptr;
  if (speaker_params != nullptr && header->speaker == nullptr) return nullptr;
  if (gate_params != nullptr && header->gate_decision == nullptr) return nullptr;

  // Zeroed, so speaker_net, gate_net and their settings stay null when no parameters came for
  // them.
  Model* model = static_cast<Model*>(ArenaAlloc(arena, 16, sizeof(Model), 1));
  if (model == nullptr) return nullptr;
  model->event_callback = options->event_callback;
  model->callback_context = options->callback_context;
  model->header = *header;
  const FeatureParams& feature = model->header.feature;

  if (FeatureConfigInit(&feature, options->sample_rate, &model->feature, arena) == nullptr) {
    return nullptr;
  }
  model->main_net = NetCreate(main_params, nullptr, arena, bytes_end);
  if (model->main_net == nullptr) return nullptr;
  model->main_decision = DecisionConfigCreate(feature.step_ms, feature.stride_frames,
                                              &model->header.main_decision, nullptr, arena);
  if (model->main_decision == nullptr) return nullptr;

  if (speaker_params != nullptr) {
    model->speaker_net = NetCreate(speaker_params, nullptr, arena, bytes_end);
    if (model->speaker_net == nullptr) return nullptr;
    model->speaker_config = SpeakerConfigCreate(model->header.speaker, arena);
    if (model->speaker_config == nullptr) return nullptr;
  }
  if (gate_params != nullptr) {
    model->gate_net = NetCreate(gate_params, nullptr, arena, bytes_end);
    if (model->gate_net == nullptr) return nullptr;
    model->gate_decision = DecisionConfigCreate(feature.step_ms, feature.stride_frames,
                                                model->header.gate_decision, nullptr, arena);
    if (model->gate_decision == nullptr) return nullptr;
  }
  model->periodic_samples = 0;
  // Must be set before ModelWorkFits, which scales the work budget by it.
  model->sample_rate = options->sample_rate;
  // Refused when one step, or one replayed speaker step, asks for more than the work budget.
  if (!ModelWorkFits(model)) return nullptr;
  return model;
}

}  // namespace hotword
