// The detector's inner loop: feed a block of samples to the front end, run the networks on every
// stacked window that becomes ready, stop at the first keyword detection. With a gate network the
// gate runs on every step and switches the main network on and off (catching up on the held steps
// when it opens); with a speaker network every detection replays the keyword's steps through it.
#ifndef ENGINE_RUN_H_
#define ENGINE_RUN_H_

#include <cstdint>

#include "engine/detector.h"

namespace hotword {

// The outcome of one DetectorRun call; all zero at its start. The pointers point into the
// detector and are overwritten by the next call.
struct RunResult {
  uint32_t detected;        // a main-network phrase fired on the last step processed
  PhraseState* phrases;     // main decision's phrase states; null until a main step ran
  uint32_t phrase_count;    // 0 until a main step ran
  uint32_t verified;        // speaker check accepted (detectors with slots only)
  int32_t best_speaker;     // best slot, -1 when none is enrolled; 0 when no speaker step ran
  float* speaker_scores;    // per-slot scores of the last check, or null
  uint32_t periodic;        // the periodic countdown ran out without a detection
};

enum DetectorEvent : int32_t {
  kDetectorEventGateClosed = kEventGateClosed,
  kDetectorEventCaughtUp = kEventCaughtUp,
  kDetectorEventGateOpened = kEventGateOpened,
};

// Feeds count samples; *consumed receives how many entered the front end. Returns early after the
// step that detects a phrase; the windows left come out on the next call.
void DetectorRun(Detector* detector, const int16_t* samples, uint32_t count, uint32_t* consumed,
                 RunResult* result);

// The main network on the window of step s in net_input; on a detection the speaker replay.
// 1 when a phrase fired.
int DetectorProcessStep(int64_t s, Detector* detector, RunResult* result);

// One pooled speaker step on the window in net_input.
void SpeakerProcessStep(Detector* detector, RunResult* result);

// One network on one step: forward pass, softmax, decision. 1 when a phrase fired.
int ScoreStep(int64_t s, const int16_t* input, const Net* net, const DecisionConfig* config,
              NetState* net_state, DecisionState* decision_state, uint16_t* posteriors,
              float* softmax, uint32_t* out_phrase_count, PhraseState** out_phrases,
              int32_t** out_durations);

// Calls the model's event callback when one is set.
void DetectorNotify(int32_t event, const Detector* detector);

}  // namespace hotword

#endif  // ENGINE_RUN_H_
