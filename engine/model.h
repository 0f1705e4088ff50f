// The read-only model: the file's header, the front-end configuration for one sample rate, the
// networks and their decision and speaker settings. Built once by ModelOpen in the model's arena;
// weights, biases and the trailer stay in the caller's model bytes.
#ifndef ENGINE_MODEL_H_
#define ENGINE_MODEL_H_

#include <cstdint>

#include "engine/decision/decision.h"
#include "engine/engine.h"
#include "engine/frontend/feature_config.h"
#include "engine/model/arena.h"
#include "engine/model/model_file.h"
#include "engine/network/net.h"
#include "engine/speaker/speaker.h"

namespace hotword {

// What ModelOpen hands to model construction.
struct ModelOptions {
  uint32_t sample_rate;  // samples per second of the audio that will be fed
  EventCallback event_callback;
  void* callback_context;  // handed back to the callback unchanged
};

struct Model {
  ModelHeader header;              // copy of the file's header
  FeatureConfig feature;           // front end for the model's sample rate
  DecisionConfig* main_decision;   // never null in a built model
  Net* main_net;                   // never null in a built model
  SpeakerConfig* speaker_config;   // present exactly with a speaker network
  Net* speaker_net;
  DecisionConfig* gate_decision;   // present exactly with a gate network
  Net* gate_net;
  EventCallback event_callback;
  void* callback_context;
  uint32_t periodic_samples;  // interval of the periodic flag; always 0 (off)
  uint32_t sample_rate;       // from the ModelOptions: scales the work budget to real time
};

// Builds the model in order: header copy, front end, main network and decision, speaker network
// and settings, gate network and decision. bytes_end bounds every weight and bias read. Null on
// any failure (what was allocated stays in the arena, which the caller releases), including a
// model whose step work, or whose speaker network's work per replayed step, exceeds
// kStepWorkLimit per 10 ms of audio (engine/step_work.h).
Model* ModelAssemble(const ModelOptions* options, const ModelHeader* header,
                     const NetParams* main_params, const NetParams* gate_params,
                     const NetParams* speaker_params, Arena* arena, const uint8_t* bytes_end);

}  // namespace hotword

#endif  // ENGINE_MODEL_H_
