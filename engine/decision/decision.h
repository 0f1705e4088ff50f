// The keyword decision stage. Every network output is smoothed by its own moving average and
// floored; the smoothed values of the last H steps are kept, and for each phrase a monotone path
// through its sequence of outputs is searched over that history. The path's score is the product
// of the smoothed values along it (Q15, each product shifted right by 15); the phrase fires when
// the score reaches its threshold.
//
// All Q15 values are unsigned 16-bit with 32768 = 1.0 (kPosteriorOne).
#ifndef ENGINE_DECISION_DECISION_H_
#define ENGINE_DECISION_DECISION_H_

#include <cstdint>

#include "engine/engine.h"
#include "engine/model/arena.h"
#include "engine/model/decision_params.h"

// The best match of one phrase: the step index at which each state sits.
struct PhraseHistory {
  uint32_t count;   // Smax, the longest phrase length of the configuration
  int64_t* steps;   // step index of state k of the best match; only [0, S) is written
};

namespace hotword {

// Back-pointers are 16 bits: the search addresses history positions 0 .. 65535. A state whose
// phrases need back-pointers (some phrase of 2 or more states) is refused above this.
constexpr uint32_t kMaxSearchHistorySteps = 65536;

struct PhraseConfig {
  uint16_t threshold;       // Q15; the phrase fires when threshold <= score
  int32_t length;           // S, states of the phrase, 1 .. 32767
  int16_t* sequence;        // S output indices (0 .. output_count - 1), in the model's arena
};

struct OutputConfig {
  int16_t smooth_steps;  // W, moving-average window in network steps, at least 1
  uint16_t floor;        // Q15; smoothed values below it count as 0
};

// Read-only, lives with the model.
struct DecisionConfig {
  uint32_t phrase_count;
  uint32_t output_count;    // outputs 0 .. output_count - 1 are smoothed
  PhraseConfig* phrases;    // phrase_count entries, null when 0
  OutputConfig* outputs;    // output_count entries, null when 0
  uint32_t history_steps;   // H, network steps searched, at least 1
  int64_t ms_per_step;      // milliseconds of audio per network step
};

struct OutputSmoother {
  uint32_t history_len;  // H
  uint16_t* history;     // ring of H smoothed values (Q15), slot DecisionState.history_pos
  int32_t window;        // W, steps
  uint16_t* ring;        // the last W raw posteriors (Q15); starts as W zeros
  uint16_t pos;          // next slot of ring
  int64_t sum;           // sum of ring
};

// PhraseState is part of the public interface (DetectionResult points at an array of them), so
// it and the PhraseHistory it points to are the C types of engine/engine.h.
using ::PhraseHistory;
using ::PhraseState;

// Mutable, one per configuration per detector.
struct DecisionState {
  uint32_t phrase_count;
  uint32_t output_count;
  uint32_t steps_seen;        // n, steps in the history, at most H
  uint32_t history_pos;       // slot written by the next step, 0 .. H - 1
  OutputSmoother* smoothers;  // output_count entries
  uint32_t history_steps;     // H
  uint16_t* best_row;         // H, one row of the path search (Q15)
  uint32_t backptr_size;      // H * (Smax - 1)
  uint16_t* backptrs;         // rows 0 .. Smax - 2 of positions, row j at j * H
  PhraseState* phrase_states; // phrase_count entries
  int32_t* durations;         // phrase_count, steps of each phrase's match, never negative
};

// Builds the configuration from the file's settings; null when stride_frames is 0, a phrase has
// length 0, a sequence entry is not an output index, or an allocation fails.
DecisionConfig* DecisionConfigCreate(uint32_t step_ms, uint32_t stride_frames,
                                     const DecisionParams* params, DecisionConfig* destination,
                                     Arena* arena);

// A new, reset state; null without phrases, with H above kMaxSearchHistorySteps while some phrase
// has 2 or more states, or when an allocation fails.
DecisionState* DecisionStateCreate(const DecisionConfig* config, Arena* arena);

// One network step: posteriors holds at least output_count Q15 values. Writes the phrase count,
// the state's phrase states and durations to the out-parameters (valid until the state is
// reset or updated again). Returns 1 when any phrase fired at this step, else 0. Allocates
// nothing.
int DecisionUpdate(const uint16_t* posteriors, int64_t step, const DecisionConfig* config,
                   DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
                   int32_t** out_durations);

void DecisionStateReset(DecisionState* state);
void OutputSmootherReset(OutputSmoother* smoother);
void PhraseHistoryReset(PhraseHistory* history);
void PhraseStateReset(PhraseState* phrase_state);

}  // namespace hotword

#endif  // ENGINE_DECISION_DECISION_H_
