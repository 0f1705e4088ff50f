#include "engine/decision/decision.h"

#include <cstdint>
#include <cstring>

#include "engine/util/bytes.h"
#include "engine/util/fixed_math.h"

namespace hotword {

namespace {

// The smoothed value of a smoother at time position c (0 = oldest kept step).
inline uint16_t HistoryAt(const OutputSmoother* smoother, uint32_t oldest, uint32_t c,
                          uint32_t history_steps) {
  uint32_t slot = oldest + c;
  if (slot >= history_steps) slot -= history_steps;
  return smoother->history[slot];
}

// Zero-filled phrase and output arrays for the counts already set.
int DecisionConfigAlloc(DecisionConfig* config, Arena* arena) {
  return ArenaAllocArrayOf(0, config->phrase_count, 1, 16, &config->phrases, arena) &&
         ArenaAllocArrayOf(0, config->output_count, 1, 16, &config->outputs, arena);
}

// Zero-filled sequence of config->length entries.
int PhraseConfigAlloc(PhraseConfig* config, Arena* arena) {
  if (config->length < 0) return 0;
  return ArenaAllocArrayOf(0, static_cast<uint32_t>(config->length), 1, 2, &config->sequence,
                           arena);
}

}  // namespace

DecisionConfig* DecisionConfigCreate(uint32_t step_ms, uint32_t stride_frames,
                                     const DecisionParams* params, DecisionConfig* destination,
                                     Arena* arena) {
  if (stride_frames == 0) return nullptr;
  DecisionConfig* config = ArenaRecord(destination, arena);
  if (config == nullptr) return nullptr;
  config->phrase_count = params->phrase_count;
  config->output_count = params->output_count;
  uint32_t history = params->history_frames / stride_frames;  // unsigned, truncating
  if (history == 0 || history > static_cast<uint32_t>(INT32_MAX)) history = 1;
  config->history_steps = history;
  config->ms_per_step = static_cast<int64_t>(static_cast<int32_t>(stride_frames)) *
                        static_cast<int64_t>(static_cast<int32_t>(step_ms));
  if (!DecisionConfigAlloc(config, arena)) return nullptr;

  for (uint32_t i = 0; i < config->phrase_count; ++i) {
    const PhraseParams& in = params->phrases[i];
    PhraseConfig* phrase = &config->phrases[i];
    phrase->threshold = Q15FromFraction(in.threshold);
    phrase->length = in.length;
    if (phrase->length == 0) return nullptr;
    if (!PhraseConfigAlloc(phrase, arena)) return nullptr;
    for (int32_t k = 0; k < phrase->length; ++k) {
      const int16_t entry = LoadLe16Signed(in.sequence + 2 * k);
      if (entry < 0 || static_cast<uint32_t>(entry) >= config->output_count) return nullptr;
      phrase->sequence[k] = entry;
    }
  }

  for (uint32_t u = 0; u < config->output_count; ++u) {
    const OutputParams& in = params->outputs[u];
    OutputConfig* output = &config->outputs[u];
    output->floor = Q15FromFraction(in.floor);
    // Signed division of the window taken as int16. Only -32768 / -1 (a stride of 0xFFFFFFFF)
    // leaves the int16 range; like every other window of 32768 frames and more it gives 1.
    const int32_t steps = static_cast<int32_t>(static_cast<int16_t>(in.smooth_frames)) /
                          static_cast<int32_t>(stride_frames);
    output->smooth_steps = (steps <= 0 || steps > INT16_MAX) ? int16_t{1}
                                                             : static_cast<int16_t>(steps);
  }
  return config;
}

namespace {

// The history ring (H) and the raw-posterior ring (W) of a smoother, zero-filled.
int OutputSmootherAlloc(OutputSmoother* smoother, Arena* arena) {
  if (smoother->window < 1) return 0;
  return ArenaAllocArrayOf(0, smoother->history_len, 1, 16, &smoother->history, arena) &&
         ArenaAllocArrayOf(0, static_cast<uint32_t>(smoother->window), 1, 16, &smoother->ring,
                           arena);
}

// count step entries, zero-filled.
int PhraseHistoryAlloc(PhraseHistory* history, Arena* arena) {
  return ArenaAllocArrayOf(0, history->count, 1, 16, &history->steps, arena);
}

// The state's arrays for the counts already set, zero-filled.
int DecisionStateAlloc(DecisionState* state, Arena* arena) {
  return ArenaAllocArrayOf(0, state->output_count, 1, 16, &state->smoothers, arena) &&
         ArenaAllocArrayOf(0, state->history_steps, 1, 16, &state->best_row, arena) &&
         ArenaAllocArrayOf(0, state->backptr_size, 1, 16, &state->backptrs, arena) &&
         ArenaAllocArrayOf(0, state->phrase_count, 1, 16, &state->phrase_states, arena) &&
         ArenaAllocArrayOf(0, state->phrase_count, 1, 16, &state->durations, arena);
}

}  // namespace

DecisionState* DecisionStateCreate(const DecisionConfig* config, Arena* arena) {
  if (config->phrase_count == 0) return nullptr;
  const uint32_t history = config->history_steps;
  uint32_t longest = 1;
  for (uint32_t i = 0; i < config->phrase_count; ++i) {
    const int32_t length = config->phrases[i].length;
    if (length > 0 && static_cast<uint32_t>(length) > longest) {
      longest = static_cast<uint32_t>(length);
    }
  }
  if (longest >= 2 && history > kMaxSearchHistorySteps) return nullptr;
  const uint64_t backptr_size = static_cast<uint64_t>(history) * (longest - 1);
  if (backptr_size * sizeof(uint16_t) > UINT32_MAX) return nullptr;

  DecisionState* state = ArenaRecord<DecisionState>(nullptr, arena, 1);
  if (state == nullptr) return nullptr;
  state->phrase_count = config->phrase_count;
  state->output_count = config->output_count;
  state->history_steps = history;
  state->backptr_size = static_cast<uint32_t>(backptr_size);
  if (!DecisionStateAlloc(state, arena)) return nullptr;

  for (uint32_t u = 0; u < state->output_count; ++u) {
    OutputSmoother* smoother = &state->smoothers[u];
    smoother->history_len = history;
    smoother->window = config->outputs[u].smooth_steps;
    if (!OutputSmootherAlloc(smoother, arena)) return nullptr;
  }
  for (uint32_t i = 0; i < state->phrase_count; ++i) {
    PhraseState* phrase_state = &state->phrase_states[i];
    PhraseHistory* phrase_history = ArenaRecord<PhraseHistory>(nullptr, arena, 1);
    if (phrase_history == nullptr) return nullptr;
    phrase_history->count = longest;
    if (!PhraseHistoryAlloc(phrase_history, arena)) return nullptr;
    phrase_state->history = phrase_history;
  }
  DecisionStateReset(state);
  return state;
}

namespace {

// One raw posterior into the moving average over the last W; the average's low 16 bits, floored,
// into history slot slot.
void OutputSmootherPush(OutputSmoother* smoother, uint16_t posterior, uint16_t floor,
                        uint32_t slot) {
  smoother->sum = smoother->sum - smoother->ring[smoother->pos] + posterior;
  smoother->ring[smoother->pos] = posterior;
  // The sum of W values of 16 bits, W at most 32767, is below 2^31: the 32-bit division gives
  // the same quotient as the 64-bit one, in a fraction of its time.
  uint16_t average = static_cast<uint16_t>(static_cast<uint32_t>(smoother->sum) /
                                           static_cast<uint32_t>(smoother->window));  // low 16 bits
  if (average < floor) average = 0;
  smoother->history[slot] = average;
  smoother->pos =
      static_cast<uint16_t>(smoother->pos + 1 == smoother->window ? 0 : smoother->pos + 1);
}

// The history as the search sees it: n steps, position 0 the oldest at ring slot oldest.
struct SearchWindow {
  uint32_t n;
  uint32_t oldest;
  uint32_t history_steps;  // H, the ring length
};

// The running maxima of the search carry their position in the low 16 bits of a key: the largest
// key holds the largest value and, among equal values, the later position, since the position
// only grows along a row. The maximum is then a selection, with no branch on the data; the loops
// go four positions a pass, which leaves fewer loop instructions around each selection.

// Row 0 over one linear run of the ring: values at positions c .. c + count - 1, best and back
// already offset to position c. top is the key of the positions before c; returns the key after.
uint32_t FirstRowRun(const uint16_t* __restrict values, uint32_t count, uint32_t c, uint32_t top,
                     uint16_t* __restrict best, uint16_t* __restrict back) {
#pragma GCC unroll 4
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = static_cast<uint32_t>(values[i]) << 16 | (c + i);
    top = key >= top ? key : top;
    best[i] = static_cast<uint16_t>(top >> 16);
    back[i] = static_cast<uint16_t>(top);
  }
  return top;
}

// A middle row over one linear run, as FirstRowRun: the key is the 32-bit product of the value
// and the previous row's best above the position; best becomes the low 16 bits of the largest
// product shifted right by 15.
uint64_t MiddleRowRun(const uint16_t* __restrict values, uint32_t count, uint32_t c, uint64_t top,
                      uint16_t* __restrict best, uint16_t* __restrict back) {
#pragma GCC unroll 4
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t product = static_cast<uint32_t>(values[i]) * best[i];
    const uint64_t key = static_cast<uint64_t>(product) << 16 | (c + i);
    top = key >= top ? key : top;
    back[i] = static_cast<uint16_t>(top);
    best[i] = static_cast<uint16_t>(top >> 31);
  }
  return top;
}

// The best monotone path of a phrase of 2 or more states through the n positions, its last state
// at the newest position: writes the step of each state to at and the match's duration, and
// returns the path's score (Q15). Uses the state's best row and back-pointers as scratch.
uint16_t PhrasePathSearch(const PhraseConfig& phrase, const SearchWindow& window, int64_t step,
                          DecisionState* state, int64_t* at, int32_t* duration) {
  const uint32_t length = static_cast<uint32_t>(phrase.length);
  const int16_t* seq = phrase.sequence;
  const uint32_t n = window.n;
  const uint32_t history = window.history_steps;
  // Positions 0 .. first_run - 1 are ring slots oldest ..; the rest are slots 0 ...
  const uint32_t oldest = window.oldest;
  const uint32_t first_run = n < history - oldest ? n : history - oldest;
  const uint32_t second_run = n - first_run;
  uint16_t* best = state->best_row;
  // Row 0: best value of state 0 at or before c; the later position wins a tie.
  const OutputSmoother* first_output = &state->smoothers[seq[0]];
  uint16_t* back = state->backptrs;
  const uint32_t top = FirstRowRun(first_output->history + oldest, first_run, 0, 0, best, back);
  FirstRowRun(first_output->history, second_run, first_run, top, best + first_run,
              back + first_run);
  // Rows 1 .. S - 2, in place: best[c] of the previous row is read before it is replaced.
  for (uint32_t k = 1; k + 1 < length; ++k) {
    const uint16_t* values = state->smoothers[seq[k]].history;
    back = state->backptrs + static_cast<size_t>(k) * history;
    const uint64_t top_product = MiddleRowRun(values + oldest, first_run, 0, 0, best, back);
    MiddleRowRun(values, second_run, first_run, top_product, best + first_run, back + first_run);
  }
  // The last state sits at this step.
  const OutputSmoother* last_output = &state->smoothers[seq[length - 1]];
  const uint16_t score = static_cast<uint16_t>(
      (static_cast<uint32_t>(HistoryAt(last_output, oldest, n - 1, history)) * best[n - 1]) >> 15);
  uint32_t c = n - 1;
  at[length - 1] = step;
  for (uint32_t k = length - 1; k-- > 0;) {
    c = state->backptrs[static_cast<size_t>(k) * history + c];
    at[k] = step - static_cast<int64_t>(n - 1 - c);
  }
  // From the start of state 0's smoothing window to this step.
  int64_t first = static_cast<int64_t>(c) - (first_output->window - 1);
  if (first < 0) first = 0;
  *duration = static_cast<int32_t>(static_cast<int64_t>(n) - first);
  return score;
}

}  // namespace

int DecisionUpdate(const uint16_t* posteriors, int64_t step, const DecisionConfig* config,
                   DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
                   int32_t** out_durations) {
  const uint32_t history = state->history_steps;

  // Smoothing: moving average over the last W raw posteriors, floored, into slot p.
  const uint32_t p = state->history_pos;
  for (uint32_t u = 0; u < state->output_count; ++u) {
    OutputSmootherPush(&state->smoothers[u], posteriors[u], config->outputs[u].floor, p);
  }
  if (state->steps_seen != history) ++state->steps_seen;
  state->history_pos = p + 1 == history ? 0 : p + 1;
  const uint32_t n = state->steps_seen;
  const SearchWindow window{n, n == history ? state->history_pos : 0, history};

  *out_phrase_count = config->phrase_count;
  *out_phrases = state->phrase_states;
  *out_durations = state->durations;

  int any = 0;
  for (uint32_t i = 0; i < config->phrase_count; ++i) {
    const PhraseConfig& phrase = config->phrases[i];
    const uint32_t length = static_cast<uint32_t>(phrase.length);
    PhraseState* phrase_state = &state->phrase_states[i];
    int64_t* at = phrase_state->history->steps;
    int32_t duration = 0;
    uint16_t score = 0;

    if (length > n) {
      for (uint32_t k = 0; k < length; ++k) at[k] = step;
    } else if (length == 1) {
      const OutputSmoother* smoother = &state->smoothers[phrase.sequence[0]];
      at[0] = step;
      duration =
          static_cast<uint32_t>(smoother->window) < n ? smoother->window : static_cast<int32_t>(n);
      score = HistoryAt(smoother, window.oldest, n - 1, history);
    } else {
      score = PhrasePathSearch(phrase, window, step, state, at, &duration);
    }

    state->durations[i] = duration;
    phrase_state->score = score;
    phrase_state->detected = phrase.threshold <= score ? 1u : 0u;
    // 64-bit products, exact for every step count the engine can reach; computed unsigned so
    // that values beyond the signed 64-bit range wrap instead of overflowing.
    const uint64_t end_step = static_cast<uint64_t>(step) + 1;
    const uint64_t ms = static_cast<uint64_t>(config->ms_per_step);
    phrase_state->start_ms =
        static_cast<int64_t>((end_step - static_cast<uint64_t>(duration)) * ms);
    phrase_state->end_ms = static_cast<int64_t>(end_step * ms);
    if (phrase_state->detected) any = 1;
  }
  return any;
}

void OutputSmootherReset(OutputSmoother* smoother) {
  if (smoother->history != nullptr) {
    std::memset(smoother->history, 0, sizeof(uint16_t) * smoother->history_len);
  }
  if (smoother->ring != nullptr && smoother->window > 0) {
    std::memset(smoother->ring, 0, sizeof(uint16_t) * static_cast<uint32_t>(smoother->window));
  }
  smoother->pos = 0;
  smoother->sum = 0;
}

void PhraseHistoryReset(PhraseHistory* history) {
  if (history->steps != nullptr) std::memset(history->steps, 0, sizeof(int64_t) * history->count);
}

void PhraseStateReset(PhraseState* phrase_state) {
  phrase_state->detected = 0;
  phrase_state->score = 0;
  phrase_state->start_ms = -1;
  phrase_state->end_ms = 0;
  if (phrase_state->history != nullptr) PhraseHistoryReset(phrase_state->history);
}

void DecisionStateReset(DecisionState* state) {
  state->steps_seen = 0;
  state->history_pos = 0;
  for (uint32_t u = 0; u < state->output_count; ++u) OutputSmootherReset(&state->smoothers[u]);
  if (state->best_row != nullptr) {
    std::memset(state->best_row, 0, sizeof(uint16_t) * state->history_steps);
  }
  if (state->backptrs != nullptr) {
    std::memset(state->backptrs, 0, sizeof(uint16_t) * state->backptr_size);
  }
  for (uint32_t i = 0; i < state->phrase_count; ++i) PhraseStateReset(&state->phrase_states[i]);
  if (state->durations != nullptr) {
    std::memset(state->durations, 0, sizeof(int32_t) * state->phrase_count);
  }
}

}  // namespace hotword
