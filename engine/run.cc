/*
 * Moves audio through the detector: samples enter the front end, each ready window is written to
 * net_input, and ScoreStep turns it into a decision. The gate, main and speaker networks all read
 * that one buffer, so a window must be finished with before NextWindow is called again. Replays
 * rewind the front end and pull the same steps out a second time; gate_step, last_detect and
 * segment_start record what has been covered, so that no network state counts a step twice.
 */
#include "engine/run.h"

#include <cstring>

#include "engine/decision/softmax.h"
#include "engine/frontend/int16_ring.h"
#include "engine/frontend/window.h"

namespace hotword {
namespace {

// The next stacked window into the network input; 0 when none is ready.
int NextWindow(Detector* detector, int64_t* step) {
  return FrontendNextWindow(&detector->model->feature, &detector->feature, detector->net_input,
                            nullptr, step);
}

// The gate rule for the window of step s.
void GateStep(int64_t s, Detector* detector, RunResult* result) {
  const Model* model = detector->model;
  // gate_step is the newest step the gate has scored, so older ones go straight to the main
  // network and leave the gate's state alone. If the gate opens at step 40 and a detection at 35
  // ends the replay, 36 to 39 arrive here later and 40 takes the next branch.
  if (s < detector->gate_step) {  // steps of a catch-up that a detection interrupted
    DetectorProcessStep(s, detector, result);
    return;
  }
  if (s == detector->gate_step) {
    DetectorNotify(kEventCaughtUp, detector);
    DetectorProcessStep(s, detector, result);
    return;
  }
  detector->gate_step = s;
  uint32_t phrase_count = 0;
  PhraseState* phrases = nullptr;
  int32_t* durations = nullptr;
  // Phrase outputs go to locals, so a gate phrase never appears in the caller's result.
  int g = ScoreStep(s, detector->net_input, model->gate_net, model->gate_decision,
                    detector->gate_net_state, detector->gate_decision_state,
                    detector->gate_posteriors, detector->gate_softmax, &phrase_count, &phrases,
                    &durations);
  if (g) {
    uint32_t was_open = detector->gate_open;
    detector->gate_open = 1;
    // Every firing refills the hold. With 3 hold steps and a last firing at step 10, steps 11 to
    // 13 still reach the main network and step 14 closes the gate.
    detector->gate_hold = static_cast<int32_t>(model->header.gate_hold_steps);
    if (was_open) {
      DetectorProcessStep(s, detector, result);
      return;
    }
    DetectorNotify(kEventGateOpened, detector);
    // The live window is not scored by the main network yet: the replay overwrites net_input and
    // brings that step back in order as its last one.
    FrontendRewindAll(&model->feature, &detector->feature);
    // Catch up on every held step up to the live one; a detection ends the call first.
    int64_t r = 0;
    while (NextWindow(detector, &r)) {
      int detected = DetectorProcessStep(r, detector, result);
      // Tested before detected, so a phrase on the live step itself still sends the caught-up
      // event.
      if (r == detector->gate_step) {
        DetectorNotify(kEventCaughtUp, detector);
        return;
      }
      if (detected) return;
    }
    return;  // no window came out: end the replay rather than reuse a stale input
  }
  if (!detector->gate_open) return;
  if (detector->gate_hold > 0) {
    detector->gate_hold -= 1;
    DetectorProcessStep(s, detector, result);
    return;
  }
  detector->gate_open = 0;
  // A segment start is clamped to 0 or more, so -1 matches none and the next detection begins a
  // new segment.
  detector->last_detect = -1;
  detector->segment_start = -1;
  DecisionStateReset(detector->main_decision_state);
  DetectorNotify(kEventGateClosed, detector);
}

}  // namespace

int ScoreStep(int64_t s, const int16_t* input, const Net* net, const DecisionConfig* config,
              NetState* net_state, DecisionState* decision_state, uint16_t* posteriors,
              float* softmax, uint32_t* out_phrase_count, PhraseState** out_phrases,
              int32_t** out_durations) {
  NetForward(input, net, net_state);
  SoftmaxToFixed(net_state->logits, NetOutputCount(net),
                 static_cast<int32_t>(NetOutputDivisor(net)), 0x8000, posteriors, softmax);
  return DecisionUpdate(posteriors, s, config, decision_state, out_phrase_count, out_phrases,
                        out_durations);
}

void SpeakerProcessStep(Detector* detector, RunResult* result) {
  const Model* model = detector->model;
  const Net* net = model->speaker_net;
  NetForward(detector->net_input, net, detector->speaker_net_state);
  // Index layer_count - 2 is the layer before the output, for example 2 of 0 to 3; the network
  // needs at least two layers.
  SpeakerAccumulate(detector->speaker_net_state->hidden_ptrs[net->layer_count - 2],
                    model->speaker_config, detector->embedding);
  // Verification repeats after each pooled step and overwrites the last outcome, so the final one
  // covers the whole replay. Without voice prints the embedding is still pooled.
  if (detector->speaker_vectors != nullptr) {
    result->verified = static_cast<uint32_t>(
        SpeakerVerify(model->speaker_config, detector->speaker_vectors, detector->embedding,
                      &result->best_speaker, &result->speaker_scores));
  }
}

int DetectorProcessStep(int64_t s, Detector* detector, RunResult* result) {
  const Model* model = detector->model;
  int32_t* durations = nullptr;
  int detected = ScoreStep(s, detector->net_input, model->main_net, model->main_decision,
                           detector->main_net_state, detector->main_decision_state,
                           detector->main_posteriors, detector->main_softmax,
                           &result->phrase_count, &result->phrases, &durations);
  result->detected = static_cast<uint32_t>(detected);
  if (!detected) return 0;
  if (model->speaker_config == nullptr) {
    detector->last_detect = s;
    return 1;
  }
  int64_t d = durations != nullptr && result->phrase_count > 0 ? durations[0] : 0;
  int64_t start = s - d < 0 ? 0 : s - d;
  int64_t m;
  // A detection at step 50 with duration 20 starts at 30 and rewinds 20 steps. One at 53 with
  // duration 23 also starts at 30, so only 53 - 50 = 3 steps join the existing pool.
  if (start != detector->segment_start) {  // a new keyword segment
    SpeakerEmbeddingReset(detector->embedding);
    detector->segment_start = start;
    m = d;
  } else {  // the same segment goes on: the steps after the previous detection
    m = s - detector->last_detect;
  }
  // With nothing to rewind, net_input still holds the window of step s, which is pooled alone.
  if (m <= 0) {
    SpeakerProcessStep(detector, result);
  } else {
    FrontendRewind(&model->feature, &detector->feature, m);
    int64_t r = 0;
    while (NextWindow(detector, &r)) {
      SpeakerProcessStep(detector, result);
      // Stopping at s leaves the front end where the caller's loop expects it; going further would
      // use up windows the main network has not scored.
      if (r >= s) break;
    }
  }
  // Updated last, because m above is measured from the previous detection.
  detector->last_detect = s;
  return 1;
}

void DetectorNotify(int32_t event, const Detector* detector) {
  const Model* model = detector->model;
  if (model->event_callback != nullptr) model->event_callback(event, model->callback_context);
}

void DetectorRun(Detector* detector, const int16_t* samples, uint32_t count, uint32_t* consumed,
                 RunResult* result) {
  std::memset(result, 0, sizeof(*result));
  *consumed = 0;
  const Model* model = detector->model;
  for (;;) {
    uint32_t accepted = FrontendFeedSamples(samples + *consumed, count - *consumed,
                                            &model->feature, &detector->feature);
    *consumed += accepted;
    int64_t s = 0;
    while (NextWindow(detector, &s)) {
      if (detector->gate_decision_state == nullptr) {
        DetectorProcessStep(s, detector, result);
      } else {
        GateStep(s, detector, result);
      }
      if (result->detected) goto done;
    }
    // Checked after draining, so a call with count 0 still processes windows left behind by an
    // earlier detection.
    if (*consumed >= count) break;
    // Cutting frames above makes room, so an empty feed is retried; only a sample ring that is
    // still full (which the front end never leaves after it runs out of windows) ends the call.
    if (accepted == 0 && Int16RingFree(detector->feature.audio_ring) == 0) break;
  }
done:
  result->periodic = 0;
  if (model->periodic_samples != 0) {
    // Samples count down even when a phrase fires, but the report then waits. A countdown of 100
    // less 160 stays at -60 until a call without a detection reports it and restarts from the full
    // period, dropping the overshoot.
    detector->countdown -= static_cast<int32_t>(*consumed);
    if (detector->countdown <= 0 && !result->detected) {
      result->periodic = 1;
      detector->countdown = static_cast<int32_t>(model->periodic_samples);
    }
  }
}

}  // namespace hotword

