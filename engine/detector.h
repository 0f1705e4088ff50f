// The mutable run-time state of one listener on a model: front end, network activations,
// posteriors, decision states, gate state, the speaker embedding and the speaker slots. Built by
// DetectorOpen in the detector's arena; the detector only reads its model.
#ifndef ENGINE_DETECTOR_H_
#define ENGINE_DETECTOR_H_

#include <cstdint>

#include "engine/decision/decision.h"
#include "engine/frontend/feature_state.h"
#include "engine/model.h"
#include "engine/model/arena.h"
#include "engine/network/net.h"
#include "engine/speaker/speaker.h"

namespace hotword {

constexpr uint32_t kMaxNetOutputs = 255;  // output counts are held in bytes

struct Detector {
  const Model* model;
  FeatureState feature;
  uint32_t net_input_size;  // int16 elements of the network input
  int16_t* net_input;       // the stacked window of the current step, padded to 4, zero-filled
  int32_t countdown;        // samples left until the periodic flag
  uint8_t main_output_count;
  DecisionState* main_decision_state;
  NetState* main_net_state;
  uint16_t* main_posteriors;  // Q15
  float* main_softmax;        // softmax work space
  int64_t last_detect;        // last step with a main detection; -1 when none
  uint32_t gate_open;         // 1 while the gate holds the main network on
  int64_t gate_step;          // last step the gate network scored; -1 when none
  int32_t gate_hold;          // steps the gate stays open after its last positive step
  DecisionState* gate_decision_state;  // null without a gate network
  NetState* gate_net_state;
  uint8_t gate_output_count;  // 0 without a gate
  uint16_t* gate_posteriors;  // Q15
  float* gate_softmax;
  SpeakerEmbedding* embedding;  // null without a speaker network
  NetState* speaker_net_state;
  uint32_t speaker_slots;
  SpeakerVector** speaker_vectors;  // speaker_slots voice prints; null for 0 slots
  int64_t segment_start;  // keyword segment pooled into the embedding; -1 when none
};

// Builds a detector on model, reset. Null on any failure, including a network with more than
// 255 outputs, a decision reading more outputs than its network has, a network input smaller
// than what the front end writes or what any network's first layer reads, and speaker slots
// that make a replayed speaker step exceed the work budget (engine/step_work.h).
Detector* DetectorAssemble(const Model* model, uint32_t speaker_slots, Arena* arena);

// Every run-time part back to its start state; voice prints and slots are left alone.
void DetectorReset(Detector* detector);

}  // namespace hotword

#endif  // ENGINE_DETECTOR_H_
