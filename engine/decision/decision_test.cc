/*
 * Drives configuration, state creation and DecisionUpdate with hand-made posteriors and checks
 * scores, paths, durations and times. Settings are first encoded in the reader's byte form, then
 * turned into a config, then into a state, and steps are fed in order, since the smoothing and the
 * history carry over from one step to the next. Small cases have results worked out by hand.
 * Longer runs are compared with two separate computations of the best path: an enumeration of
 * monotone paths, which checks the score, and a plain loop, which also checks back-pointers and
 * scratch rows.
 */
#include "engine/decision/decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/decision/softmax.h"

namespace hotword {
namespace {

// The size of sequence becomes the phrase length, so an empty sequence gives a phrase of length 0.
struct PhraseSetting {
  float threshold;
  std::vector<int16_t> sequence;
};

// smooth_frames counts frames, not steps. DecisionConfigCreate reads it as int16, so 0x8000 and
// above count as negative.
struct OutputSetting {
  uint16_t smooth_frames;
  float floor;
};

// DecisionParams as the reader leaves them: sequences point at little-endian int16 bytes.
struct ParamsHolder {
  // Owns the storage that the sequence pointers in phrases refer to.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<PhraseParams> phrases;
  std::vector<OutputParams> outputs;
  // Holds raw pointers into phrases and outputs, so a holder must be used where it was built: a
  // copy would still point into the original's vectors.
  DecisionParams params{};

  ParamsHolder(uint32_t history_frames, const std::vector<PhraseSetting>& phrase_settings,
               const std::vector<OutputSetting>& output_settings) {
    for (const PhraseSetting& p : phrase_settings) {
      std::vector<uint8_t> b;
      for (int16_t v : p.sequence) {
        // Going through uint16_t gives a negative index a well-defined byte pair: -1 becomes
        // 0xFFFF and is stored as FF FF, which reads back as -1.
        const uint16_t u = static_cast<uint16_t>(v);
        b.push_back(static_cast<uint8_t>(u & 0xFF));
        b.push_back(static_cast<uint8_t>(u >> 8));
      }
      bytes.push_back(b);
    }
    // A second pass, so that the data pointers are taken once bytes has its final size and no
    // later push_back moves the vectors they come from.
    for (size_t i = 0; i < phrase_settings.size(); ++i) {
      phrases.push_back({phrase_settings[i].threshold,
                         static_cast<uint16_t>(phrase_settings[i].sequence.size()),
                         bytes[i].empty() ? nullptr : bytes[i].data()});
    }
    for (const OutputSetting& o : output_settings) outputs.push_back({o.smooth_frames, o.floor});
    params.phrase_count = static_cast<uint32_t>(phrases.size());
    params.output_count = static_cast<uint32_t>(outputs.size());
    // Taken after the last push_back, because growing a vector moves its elements and would leave
    // these pointers dangling. With a count of 0 the null is not read.
    params.phrases = phrases.empty() ? nullptr : phrases.data();
    params.outputs = outputs.empty() ? nullptr : outputs.data();
    params.history_frames = history_frames;
  }
};

// Config and Build draw on arena_, and nothing is handed back before TearDown. A second Build in
// the same test therefore leaves the earlier config and state in the arena and only redirects
// config_ and state_.
class DecisionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an arena that
  // failed to initialise.
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  // stride 1: windows and history are in steps already.
  DecisionConfig* Config(uint32_t history, const std::vector<PhraseSetting>& phrases,
                         const std::vector<OutputSetting>& outputs, uint32_t step_ms = 10,
                         uint32_t stride = 1) {
    // The holder dies on return. The config outlives it because creation converts the numbers and
    // copies the sequences into the arena.
    ParamsHolder holder(history, phrases, outputs);
    return DecisionConfigCreate(step_ms, stride, &holder.params, nullptr, &arena_);
  }

  // Builds config and state; every output gets window `window` and no floor.
  void Build(uint32_t history, const std::vector<PhraseSetting>& phrases, uint32_t output_count,
             uint16_t window = 1, uint32_t step_ms = 10, uint32_t stride = 1) {
    // Build returns void because gtest's ASSERT macros can only be used in functions that return
    // nothing; Step returns a value and so has to use EXPECT.
    config_ = Config(history, phrases, std::vector<OutputSetting>(output_count, {window, 0.0f}),
                     step_ms, stride);
    ASSERT_NE(config_, nullptr);
    state_ = DecisionStateCreate(config_, &arena_);
    ASSERT_NE(state_, nullptr);
  }

  // posteriors needs at least one value per output. The step index is the caller's own: the state
  // does not track it, so a test may start at 0, 5 or 1000 as long as it goes up by one per call.
  int Step(const std::vector<uint16_t>& posteriors, int64_t step) {
    uint32_t count = 0;
    PhraseState* phrases = nullptr;
    int32_t* durations = nullptr;
    const int fired =
        DecisionUpdate(posteriors.data(), step, config_, state_, &count, &phrases, &durations);
    // The out-parameters are the state's own arrays rather than copies, which is why Phrase, Steps
    // and the tests can read results from state_ afterwards.
    EXPECT_EQ(count, config_->phrase_count);
    EXPECT_EQ(phrases, state_->phrase_states);
    EXPECT_EQ(durations, state_->durations);
    return fired;
  }

  const PhraseState& Phrase(uint32_t i) const { return state_->phrase_states[i]; }
  // Copies only the first S entries. The array is as long as the longest phrase of the config, and
  // for a shorter phrase the entries past S are not written.
  std::vector<int64_t> Steps(uint32_t i) const {
    const PhraseState& p = Phrase(i);
    return std::vector<int64_t>(p.history->steps,
                                p.history->steps + config_->phrases[i].length);
  }

  Arena arena_;
  DecisionConfig* config_ = nullptr;
  DecisionState* state_ = nullptr;
};

// With a destination given, the record is filled in place and returned, while its arrays still
// come from the arena.
TEST_F(DecisionTest, ConfigConvertsFileSettings) {
  ParamsHolder holder(10, {{0.5f, {1, 0}}, {1.0f, {1}}}, {{7, 0.25f}, {2, 0.0f}});
  DecisionConfig destination;
  DecisionConfig* config = DecisionConfigCreate(10, 3, &holder.params, &destination, &arena_);
  ASSERT_EQ(config, &destination);
  EXPECT_EQ(config->phrase_count, 2u);
  EXPECT_EQ(config->output_count, 2u);
  EXPECT_EQ(config->history_steps, 3u);  // 10 / 3
  // 10 ms per frame times a stride of 3 frames.
  EXPECT_EQ(config->ms_per_step, 30);
  EXPECT_EQ(config->phrases[0].threshold, 16384);
  // 1.0 is 32768, one more than int16 can hold; it fits only because thresholds are unsigned.
  EXPECT_EQ(config->phrases[1].threshold, 0x8000);
  ASSERT_EQ(config->phrases[0].length, 2);
  EXPECT_EQ(config->phrases[0].sequence[0], 1);
  EXPECT_EQ(config->phrases[0].sequence[1], 0);
  // The sequence is a copy in the arena, not a pointer into the model bytes.
  EXPECT_NE(static_cast<const void*>(config->phrases[0].sequence),
            static_cast<const void*>(holder.bytes[0].data()));
  EXPECT_EQ(config->outputs[0].smooth_steps, 2);  // 7 / 3
  EXPECT_EQ(config->outputs[0].floor, 8192);
  EXPECT_EQ(config->outputs[1].smooth_steps, 1);  // 2 / 3 = 0 keeps 1
}

// The fraction is multiplied by 32768, truncated, and cut to 16 bits. 0.99999 gives 32767.67 and
// so 32767; 2.0 gives 65536, whose low 16 bits are 0; -0.5 gives -16384, which is 0xC000 as
// unsigned.
TEST_F(DecisionTest, ConfigFractionsBecomeLow16BitsOfTruncatedQ15) {
  struct Case {
    float value;
    uint16_t expected;
  } kCases[] = {
      {0.0f, 0},      {0.5f, 16384},  {0.99999f, 32767}, {1.0f, 0x8000},
      {1.5f, 49152},  {2.0f, 0},      {-0.5f, 0xC000},   {1.0e6f, 0},  // outside int32: 0
      {NAN, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The same value goes in as threshold and as floor, since both take the same conversion.
    DecisionConfig* config = Config(1, {{c.value, {0}}}, {{1, c.value}});
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->phrases[0].threshold, c.expected);
    EXPECT_EQ(config->outputs[0].floor, c.expected);
  }
}

// Only configs are built here. A history of 0x7FFFFFFF steps costs nothing at this point, because
// the rings are allocated by DecisionStateCreate. In the row with stride 2, the window 0xFFFF is
// read as -1, and -1 / 2 truncates to 0, which is raised to 1.
TEST_F(DecisionTest, ConfigDividesWindowsByTheStrideAndKeepsAtLeastOne) {
  struct Case {
    uint32_t history_frames;
    uint16_t smooth_frames;
    uint32_t stride;
    uint32_t history_steps;
    int16_t smooth_steps;
  } kCases[] = {
      {10, 7, 3, 3, 2},
      {2, 2, 3, 1, 1},
      {0, 0, 1, 1, 1},
      {0x7FFFFFFF, 0x7FFF, 1, 0x7FFFFFFF, 0x7FFF},
      {0x80000000u, 0x8000, 1, 1, 1},  // history beyond int32; window -32768
      {0xFFFFFFFFu, 0xFFFF, 2, 0x7FFFFFFF, 1},
      // A stride of 0xFFFFFFFF divides as -1: -2 / -1 = 2, and -32768 / -1 would not fit.
      {0, 0xFFFE, 0xFFFFFFFFu, 1, 2},
      {0, 0x8000, 0xFFFFFFFFu, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.smooth_frames);
    DecisionConfig* config = Config(c.history_frames, {{0.5f, {0}}}, {{c.smooth_frames, 0.0f}},
                                    10, c.stride);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->history_steps, c.history_steps);
    EXPECT_EQ(config->outputs[0].smooth_steps, c.smooth_steps);
  }
}

TEST_F(DecisionTest, ConfigRefusesUnusableSettings) {
  struct Case {
    const char* name;
    uint32_t stride;
    std::vector<int16_t> sequence;
  } kCases[] = {
      {"stride 0", 0, {0}},
      {"empty phrase", 1, {}},
      {"negative output index", 1, {0, -1}},
      {"output index past the outputs", 1, {2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Two outputs make 2 the first index out of range. In {0, -1} the first entry is valid, so the
    // refusal shows that later entries are checked too.
    EXPECT_EQ(Config(4, {{0.5f, c.sequence}}, {{1, 0.0f}, {1, 0.0f}}, 10, c.stride), nullptr);
  }
  // The counterpart that must succeed: the same settings with the highest valid index, 1, so the
  // nulls above come from the varied field alone.
  EXPECT_NE(Config(4, {{0.5f, {1}}}, {{1, 0.0f}, {1, 0.0f}}), nullptr);

  // These settings are valid, so a null can only mean that the config and its arrays did not fit
  // into the 64 bytes.
  alignas(16) uint8_t small[64];
  Arena fixed;
  ArenaInitFixed(&fixed, small, sizeof(small));
  ParamsHolder holder(4, {{0.5f, {0, 0, 0}}}, {{1, 0.0f}});
  EXPECT_EQ(DecisionConfigCreate(10, 1, &holder.params, nullptr, &fixed), nullptr);
}

TEST_F(DecisionTest, StateIsSizedForTheLongestPhraseAndStartsReset) {
  Build(4, {{0.5f, {0, 1, 0}}, {0.5f, {1}}}, 2, 3);
  EXPECT_EQ(state_->history_steps, 4u);
  EXPECT_EQ(state_->backptr_size, 8u);  // 4 * (3 - 1)
  EXPECT_EQ(state_->steps_seen, 0u);
  EXPECT_EQ(state_->smoothers[1].window, 3);
  EXPECT_EQ(state_->smoothers[1].history_len, 4u);
  for (uint32_t i = 0; i < 2; ++i) {
    // Allocation leaves zeros and only a reset writes -1, so this shows that creation ends with a
    // reset.
    EXPECT_EQ(Phrase(i).start_ms, -1);
    // Both phrases get room for 3 states, the longest length, although the second has just one.
    EXPECT_EQ(Phrase(i).history->count, 3u);
  }
}

// With 65536 steps the last position is 65535, the largest a 16-bit back-pointer can hold. Phrases
// of one state need H * (1 - 1) = 0 back-pointers, so the limit does not apply to them.
TEST_F(DecisionTest, StateRefusesWhatTheSearchCannotAddress) {
  struct Case {
    const char* name;
    uint32_t history;
    std::vector<PhraseSetting> phrases;
    bool built;
  } kCases[] = {
      {"no phrases", 4, {}, false},
      {"history the back-pointers just address", 65536, {{0.5f, {0, 0}}}, true},
      {"history beyond 16-bit back-pointers", 65537, {{0.5f, {0, 0}}}, false},
      {"long history without back-pointers", 65537, {{0.5f, {0}}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecisionConfig* config = Config(c.history, c.phrases, {{1, 0.0f}});
    // A config without phrases is valid in itself; it is the state that refuses it.
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(DecisionStateCreate(config, &arena_) != nullptr, c.built);
  }
}

TEST_F(DecisionTest, WorkedExampleFindsTheBestPath) {
  Build(4, {{0.5f, {0, 1}}}, 2, 1, 30);
  const uint16_t v0[4] = {8192, 32768, 16384, 0};
  const uint16_t v1[4] = {0, 0, 16384, 32768};
  int fired = 0;
  // Keeps only the result of the last call, the one at which output 1 reaches its peak.
  for (int64_t s = 0; s < 4; ++s) fired = Step({v0[s], v1[s]}, s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Phrase(0).detected, 1u);
  EXPECT_EQ(Phrase(0).score, 32768u);
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{1, 3}));
  // State 0 sits at position 1 with a window of 1, so the match covers 4 - 1 = 3 steps. It starts
  // at (4 - 3) * 30 = 30 ms and ends at 4 * 30 = 120 ms.
  EXPECT_EQ(state_->durations[0], 3);
  EXPECT_EQ(Phrase(0).start_ms, 30);
  EXPECT_EQ(Phrase(0).end_ms, 120);
  // A phrase of two states has no middle rows, so after the call best_row still holds row 0, the
  // running maximum of output 0.
  const uint16_t best[4] = {8192, 32768, 32768, 32768};
  const uint16_t back0[4] = {0, 1, 1, 1};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(state_->best_row[c], best[c]);
    EXPECT_EQ(state_->backptrs[c], back0[c]);
  }
}

TEST_F(DecisionTest, EqualValuesPutTheStateAtTheLaterPosition) {
  Build(2, {{0.5f, {0, 1}}}, 2);
  Step({16384, 0}, 7);
  Step({16384, 32768}, 8);
  EXPECT_EQ(state_->backptrs[1], 1);
  // Two states may share a step, because a path must not go back but need not advance. Position 1
  // is step 8 here, and the score is 16384 * 32768 >> 15 = 16384.
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{8, 8}));
  EXPECT_EQ(Phrase(0).score, 16384u);
  EXPECT_EQ(state_->durations[0], 1);

  // Equal products in a middle row: the later position as well.
  Build(3, {{0.5f, {0, 1, 2}}}, 3);
  // In row 1 the products at the three positions are all 32768 * 32768, so only the tie rule
  // decides.
  Step({32768, 32768, 0}, 6);
  Step({32768, 32768, 0}, 7);
  Step({32768, 32768, 32768}, 8);
  EXPECT_EQ(Phrase(0).score, 32768u);
  EXPECT_EQ(state_->backptrs[3 + 2], 2);  // row 1, position 2
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{8, 8, 8}));
}

// Step 3 overwrites slot 0, so the oldest value is in slot 1 and positions 0, 1, 2 lie in slots 1,
// 2, 0. The search has to cross the end of the ring in two runs, carrying the running maximum from
// the first to the second.
TEST_F(DecisionTest, ThreeStatesFollowTheirOutputsThroughAWrappedHistory) {
  Build(3, {{0.5f, {0, 1, 2}}}, 3, 1, 10);
  Step({0, 0, 32768}, 0);  // pushed out of the history by step 3
  Step({32768, 0, 0}, 1);
  Step({0, 32768, 0}, 2);
  EXPECT_EQ(Step({0, 0, 32768}, 3), 1);
  EXPECT_EQ(Phrase(0).score, 32768u);
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(state_->durations[0], 3);
  EXPECT_EQ(Phrase(0).start_ms, 10);
  EXPECT_EQ(Phrase(0).end_ms, 40);
}

// The best monotone path by enumeration: the score of a path is the running Q15 product.
uint32_t BestPathScore(const std::vector<std::vector<uint16_t>>& v, const std::vector<int16_t>& o,
                       size_t k, size_t from, uint32_t acc) {
  const size_t n = v.size();
  const size_t last = o.size() - 1;
  if (last == 0) return v[n - 1][o[0]];
  // The last state has no choice of position: it is tied to the newest step.
  if (k == last) return (static_cast<uint32_t>(v[n - 1][o[k]]) * acc) >> 15;
  uint32_t best = 0;
  // Starts at from itself, and the recursion passes c rather than c + 1, so neighbouring states
  // may share a position as they may in the search.
  for (size_t c = from; c < n; ++c) {
    // Shifts after each factor, as the search does. Shifting once at the end would truncate
    // differently and break the exact comparison.
    const uint32_t next = k == 0 ? v[c][o[0]] : (static_cast<uint32_t>(v[c][o[k]]) * acc) >> 15;
    const uint32_t score = BestPathScore(v, o, k + 1, c, next);
    if (score > best) best = score;
  }
  return best;
}

TEST_F(DecisionTest, SearchMatchesEnumeratedPaths) {
  const uint32_t kHistory = 5;
  const std::vector<std::vector<int16_t>> sequences = {{0, 1}, {2, 0, 1}, {1, 1, 2, 0}, {2}};
  std::vector<PhraseSetting> phrases;
  for (const auto& s : sequences) phrases.push_back({0.5f, s});
  // With windows of 1 and no floor the smoothed values equal the raw posteriors, so kept can stand
  // in for the state's history.
  Build(kHistory, phrases, 3);
  // Nothing exceeds 32768. Products then stay at or below 32768 after the shift and lose nothing
  // when stored in 16 bits, which the enumeration with its 32-bit accumulator relies on.
  const uint16_t kValues[] = {0, 8192, 16384, 32768, 12345, 16384};
  uint32_t seed = 12345;
  std::vector<std::vector<uint16_t>> kept;  // the newest kHistory posteriors, oldest first
  for (int64_t s = 0; s < 40; ++s) {
    std::vector<uint16_t> posteriors(3);
    for (uint16_t& p : posteriors) {
      seed = seed * 1103515245u + 12345u;
      // Uses the upper bits, since the low bits of such a generator repeat after short periods.
      // The fixed seed keeps runs reproducible.
      p = kValues[(seed >> 16) % 6];
    }
    kept.push_back(posteriors);
    if (kept.size() > kHistory) kept.erase(kept.begin());
    Step(posteriors, s);
    const int64_t n = static_cast<int64_t>(kept.size());
    for (uint32_t i = 0; i < sequences.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << s << " phrase " << i);
      const auto& o = sequences[i];
      if (static_cast<int64_t>(o.size()) > n) {
        EXPECT_EQ(Phrase(i).score, 0u);
        continue;
      }
      EXPECT_EQ(Phrase(i).score, BestPathScore(kept, o, 0, 0, 0));
      // The reported path is monotone, ends at this step and scores what was reported.
      const std::vector<int64_t> h = Steps(i);
      EXPECT_EQ(h.back(), s);
      uint32_t acc = 0;
      for (size_t k = 0; k < o.size(); ++k) {
        if (k > 0) {
          EXPECT_LE(h[k - 1], h[k]);
        }
        // Turns a step index into a position in kept. At s = 9 with n = 5 the oldest kept step is
        // 5, so step 7 is position 2.
        const int64_t c = h[k] - (s - (n - 1));
        ASSERT_GE(c, 0);
        const uint16_t v = kept[static_cast<size_t>(c)][o[k]];
        // Multiplies along the reported path again: a correct score alone would not show that the
        // path belongs to it.
        acc = k == 0 ? v : (static_cast<uint32_t>(v) * acc) >> 15;
      }
      EXPECT_EQ(acc, Phrase(i).score);
      if (o.size() > 1) {
        EXPECT_EQ(state_->durations[i], s + 1 - h[0]);  // windows of 1
      }
    }
  }
}

// The path search as a plain loop over the ring, one position at a time, with the running maxima
// as comparisons: best gets the last row's values and back rows 0 .. S - 2 (row k at k * H).
struct PlainSearch {
  uint16_t score;
  std::vector<int64_t> at;
  int32_t duration;
  // Only the first n entries are filled; the rest stay 0 and are not compared.
  std::vector<uint16_t> best;
  std::vector<uint16_t> back;
};

// Call after DecisionUpdate: it reads the smoothed values and uses the advanced history_pos, which
// in a full ring is the slot of the oldest step. The phrase needs at least two states and no more
// states than there are steps.
PlainSearch PlainPathSearch(const DecisionState& state, const PhraseConfig& phrase, int64_t step) {
  const uint32_t history = state.history_steps;
  const uint32_t n = state.steps_seen;
  const uint32_t oldest = n == history ? state.history_pos : 0;
  const uint32_t length = static_cast<uint32_t>(phrase.length);
  auto value = [&](uint32_t k, uint32_t c) {
    uint32_t slot = oldest + c;
    // One subtraction is enough, since oldest is below H and c is below n, which is at most H.
    if (slot >= history) slot -= history;
    return state.smoothers[phrase.sequence[k]].history[slot];
  };
  PlainSearch out{0, std::vector<int64_t>(length), 0, std::vector<uint16_t>(history),
                  std::vector<uint16_t>(static_cast<size_t>(history) * (length - 1))};
  uint16_t top = 0;
  uint16_t top_at = 0;
  for (uint32_t c = 0; c < n; ++c) {
    // Comparing with >= lets the later position win a tie. Starting from 0, a row of zeros
    // therefore records its own position at each c.
    if (value(0, c) >= top) {
      top = value(0, c);
      top_at = static_cast<uint16_t>(c);
    }
    out.best[c] = top;
    out.back[c] = top_at;
  }
  for (uint32_t k = 1; k + 1 < length; ++k) {
    uint32_t top_product = 0;
    top_at = 0;
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t product = static_cast<uint32_t>(value(k, c)) * out.best[c];
      // Compares the full products, not the shifted ones. 49152 and 32768 both shift to 1, yet the
      // larger one must keep its position even when it comes first.
      if (product >= top_product) {
        top_product = product;
        top_at = static_cast<uint16_t>(c);
      }
      out.back[static_cast<size_t>(k) * history + c] = top_at;
      // Must follow the product above: until this write, best[c] still belongs to the previous
      // row.
      out.best[c] = static_cast<uint16_t>(top_product >> 15);
    }
  }
  out.score = static_cast<uint16_t>(
      (static_cast<uint32_t>(value(length - 1, n - 1)) * out.best[n - 1]) >> 15);
  uint32_t c = n - 1;
  out.at[length - 1] = step;
  for (uint32_t k = length - 1; k-- > 0;) {
    // Row k at position c names where state k sits when state k + 1 is at c, so the path is
    // recovered from the end backwards.
    c = out.back[static_cast<size_t>(k) * history + c];
    out.at[k] = step - static_cast<int64_t>(n - 1 - c);
  }
  // The match begins where state 0's averaging window begins. Position 1 with a window of 3 gives
  // -1, which is clamped to the oldest kept step.
  int64_t first = static_cast<int64_t>(c) - (state.smoothers[phrase.sequence[0]].window - 1);
  if (first < 0) first = 0;
  out.duration = static_cast<int32_t>(static_cast<int64_t>(n) - first);
  return out;
}

// Random histories of every ring position, full and partly filled, against the plain loop: the
// score, the path, the duration, every back-pointer and the last row agree bit for bit.
TEST_F(DecisionTest, SearchMatchesThePlainLoopOnRandomHistories) {
  struct Values {
    const char* name;
    std::vector<uint16_t> pool;  // drawn from; empty for any 16-bit value
  } kValues[] = {
      {"any 16-bit value", {}},
      {"many ties", {0, 0, 1, 16384, 32768, 0xFFFF}},
      {"zeros", {0}},
      {"all 0xFFFF", {0xFFFF}},
      {"one value", {20000}},
      {"zeros and 0xFFFF", {0, 0xFFFF}},
  };
  struct Shape {
    uint32_t history;
    // Lengths go up to 6, so the histories of 2 and 3 also meet phrases that can never fit, and
    // the window of 40 often reaches back past the oldest step.
    uint16_t window;
  } kShapes[] = {{2, 1}, {3, 2}, {7, 1}, {16, 3}, {100, 3}, {130, 40}};
  uint32_t seed = 2024;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // Drops the 8 weakest bits; the 24 left still cover a full 16-bit draw.
    return seed >> 8;
  };
  for (const Shape& shape : kShapes) {
    for (uint32_t length = 2; length <= 6; ++length) {
      std::vector<int16_t> sequence;
      for (uint32_t k = 0; k < length; ++k) sequence.push_back(static_cast<int16_t>(next() % 4));
      Build(shape.history, {{0.5f, sequence}}, 4, shape.window);
      const uint32_t h = shape.history;
      for (const Values& values : kValues) {
        auto draw = [&]() {
          const uint32_t r = next();
          return values.pool.empty() ? static_cast<uint16_t>(r)
                                     : values.pool[r % values.pool.size()];
        };
        // Every fill of a partly filled ring (oldest at slot 0), then the full ring with the
        // oldest at every slot.
        for (uint32_t trial = 0; trial < 2 * h; ++trial) {
          const bool full = trial >= h;
          SCOPED_TRACE(testing::Message() << "H " << h << " S " << length << " "
                                          << values.name << (full ? " oldest " : " steps ")
                                          << (full ? (trial - h + 1) % h : trial + 1));
          // Clears the raw rings and sums, so the coming step's average depends only on its own
          // posterior and the window.
          DecisionStateReset(state_);
          for (uint32_t u = 0; u < 4; ++u) {
            // Writes the smoothed history directly, since the search reads nothing else from the
            // smoothers but the window. All slots are filled even for a short history, so a read
            // beyond the n valid positions would meet random values instead of zeros.
            for (uint32_t slot = 0; slot < h; ++slot) state_->smoothers[u].history[slot] = draw();
          }
          // Sets the counters as they stand before the step. With H = 7, trial 3 gives 4 steps
          // afterwards with the oldest in slot 0; trial 9 writes slot 2 of a full ring, leaving
          // the oldest in slot 3.
          state_->steps_seen = full ? h : trial;
          state_->history_pos = full ? trial - h : trial;
          const std::vector<uint16_t> posteriors = {draw(), draw(), draw(), draw()};
          const int64_t step = 1000 + trial;
          Step(posteriors, step);
          const uint32_t n = state_->steps_seen;
          // Here the search does not run, so there are no rows to compare.
          if (length > n) {
            EXPECT_EQ(Phrase(0).score, 0u);
            EXPECT_EQ(Steps(0), std::vector<int64_t>(length, step));
            continue;
          }
          const PlainSearch want = PlainPathSearch(*state_, config_->phrases[0], step);
          ASSERT_EQ(Phrase(0).score, want.score);
          ASSERT_EQ(Steps(0), want.at);
          ASSERT_EQ(state_->durations[0], want.duration);
          for (uint32_t k = 0; k + 1 < length; ++k) {
            // Rows are H entries apart even when only n are in use, and only those n are compared.
            for (uint32_t c = 0; c < n; ++c) {
              const size_t i = static_cast<size_t>(k) * h + c;
              ASSERT_EQ(state_->backptrs[i], want.back[i]) << "row " << k << " position " << c;
            }
          }
          for (uint32_t c = 0; c < n; ++c) {
            ASSERT_EQ(state_->best_row[c], want.best[c]) << "position " << c;
          }
        }
      }
    }
  }
}

TEST_F(DecisionTest, ThresholdsCompareUnsignedAgainstTheScore) {
  // Phrase 0: threshold 0, two states; phrase 1: threshold 1.0, one state.
  Build(4, {{0.0f, {0, 0}}, {1.0f, {0}}}, 1);
  EXPECT_EQ(Step({32767}, 0), 1);  // n = 1: phrase 0 scores 0 and still fires
  EXPECT_EQ(Phrase(0).score, 0u);
  EXPECT_EQ(Phrase(0).detected, 1u);
  // 32767 is just short of the threshold 32768. Read as a signed 16-bit number that threshold
  // would be -32768, and the phrase would fire.
  EXPECT_EQ(Phrase(1).score, 32767u);
  EXPECT_EQ(Phrase(1).detected, 0u);
  Step({32768}, 1);
  EXPECT_EQ(Phrase(1).score, 32768u);
  EXPECT_EQ(Phrase(1).detected, 1u);

  // Built again with the single phrase, so that the return value depends on it alone; phrase 0
  // above fires at any score.
  Build(4, {{1.0f, {0}}}, 1);
  EXPECT_EQ(Step({32767}, 0), 0);
  EXPECT_EQ(Step({32768}, 1), 1);
}

TEST_F(DecisionTest, FloorZeroesSmoothedValuesBelowIt) {
  struct Case {
    uint16_t posterior;
    uint32_t score;
  } kCases[] = {{8191, 0}, {8192, 8192}, {40000, 40000}};
  // Goes through Config because Build sets the floors to 0. The floor 0.25 is 8192 and is itself
  // kept, while 8191 drops to 0; 40000 shows that values above 1.0 pass unchanged.
  config_ = Config(1, {{0.0f, {0}}}, {{1, 0.25f}});
  ASSERT_NE(config_, nullptr);
  state_ = DecisionStateCreate(config_, &arena_);
  ASSERT_NE(state_, nullptr);
  int64_t step = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posterior);
    Step({c.posterior}, step++);
    EXPECT_EQ(Phrase(0).score, c.score);
  }
}

// With H = 1 the step count stays at 1, so the two-state phrase never has room. Its duration of 0
// puts start and end at the same time, 180 ms for s = 5.
TEST_F(DecisionTest, PhraseLongerThanTheStepsSeenScoresNothing) {
  Build(1, {{0.5f, {0, 0}}, {0.5f, {0}}}, 1, 1, 30);
  for (int64_t s = 5; s < 8; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Step({32768}, s), 1);  // the single-state phrase scores the newest value
    EXPECT_EQ(Phrase(0).score, 0u);
    EXPECT_EQ(Phrase(0).detected, 0u);
    EXPECT_EQ(Steps(0), (std::vector<int64_t>{s, s}));
    EXPECT_EQ(state_->durations[0], 0);
    EXPECT_EQ(Phrase(0).start_ms, (s + 1) * 30);
    EXPECT_EQ(Phrase(0).end_ms, (s + 1) * 30);
    EXPECT_EQ(Phrase(1).score, 32768u);
  }
}

// The sum is divided by the full window from the first step on: 30000 / 3 = 10000. The raw ring is
// separate from the history, so a window of 3 still averages three steps when H is 1, while the
// duration is limited to 1.
TEST_F(DecisionTest, MovingAverageCountsMissingStepsAsZero) {
  struct Case {
    const char* name;
    uint16_t window;
    uint32_t history;
    std::vector<uint16_t> posteriors;
    std::vector<uint32_t> scores;
    std::vector<int32_t> durations;  // min(W, n) for a single state
  } kCases[] = {
      {"window 3", 3, 4, {30000, 30000, 30000, 0, 0}, {10000, 20000, 30000, 20000, 10000},
       {1, 2, 3, 3, 3}},
      {"window longer than the history", 3, 1, {30000, 30000, 30000, 0}, {10000, 20000, 30000,
       20000}, {1, 1, 1, 1}},
      {"window 1 follows the input", 1, 2, {5, 32768, 7}, {5, 32768, 7}, {1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c.history, {{0.5f, {0}}}, 1, c.window);
    for (size_t s = 0; s < c.posteriors.size(); ++s) {
      Step({c.posteriors[s]}, static_cast<int64_t>(s));
      EXPECT_EQ(Phrase(0).score, c.scores[s]);
      EXPECT_EQ(state_->durations[0], c.durations[s]);
    }
  }
}

TEST_F(DecisionTest, MovingAverageOfTheLongestWindowAtFullScaleIsExact) {
  // 32767 values of 0xFFFF: the largest sum the average divides, just below 2^31.
  Build(1, {{0.5f, {0}}}, 1, 32767);
  const int64_t kWindow = 32767;
  for (int64_t s = 0; s < kWindow + 3; ++s) {
    const uint16_t posterior = s < kWindow ? 0xFFFF : 0;
    Step({posterior}, s);
    // Number of 0xFFFF values in the window: it grows by one per step, then each zero pushes one
    // out. At s = 32767, the first zero, 32766 remain.
    const int64_t full = s < kWindow ? s + 1 : kWindow - (s + 1 - kWindow);
    const int64_t sum = full * 0xFFFF;
    ASSERT_EQ(state_->smoothers[0].sum, sum) << "step " << s;
    ASSERT_EQ(Phrase(0).score, static_cast<uint16_t>(sum / kWindow)) << "step " << s;
  }
  EXPECT_EQ(Phrase(0).score, static_cast<uint16_t>(32764 * 0xFFFFll / kWindow));
}

// Compares how far back the match reaches with where state 0 itself sits; the thresholds of 0 play
// no part in the checks.
TEST_F(DecisionTest, DurationStartsAtTheFirstStateSmoothingWindow) {
  // Window 2 on output 0: the match reaches back one step before state 0's position.
  Build(4, {{0.0f, {0, 1}}}, 2, 2, 10);
  Step({0, 0}, 0);
  Step({32768, 0}, 1);
  Step({0, 32768}, 2);
  Step({0, 32768}, 3);
  // v0 = (0, 16384, 16384, 0), v1 = (0, 0, 16384, 32768): state 0 at position 2 (later tie).
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Phrase(0).score, 16384u);
  EXPECT_EQ(state_->durations[0], 3);  // first = 2 - 1 = 1, n - first = 3
  EXPECT_EQ(Phrase(0).start_ms, 10);
  EXPECT_EQ(Phrase(0).end_ms, 40);

  // A window reaching back before the oldest kept step starts the match at position 0.
  Build(2, {{0.0f, {0, 1}}}, 2, 3, 10);
  Step({30000, 0}, 0);
  Step({0, 30000}, 1);
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{1, 1}));  // v0 = (10000, 10000), later tie
  EXPECT_EQ(state_->durations[0], 2);                  // first = 1 - 2 < 0 gives 0
  EXPECT_EQ(Phrase(0).start_ms, 0);
}

TEST_F(DecisionTest, SingleOutputModelFiresAtEveryStep) {
  Build(1, {{0.5f, {0}}}, 1, 1, 10);
  // A softmax over a single output is 1.0 whatever the logit, so the score is 32768 at each step.
  const int32_t logits[1] = {-42};
  uint16_t posterior[1];
  float scratch[1];
  for (int64_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    SoftmaxToFixed(logits, 1, 3, kPosteriorOne, posterior, scratch);
    uint32_t count = 0;
    PhraseState* phrases = nullptr;
    int32_t* durations = nullptr;
    EXPECT_EQ(DecisionUpdate(posterior, s, config_, state_, &count, &phrases, &durations), 1);
    EXPECT_EQ(phrases[0].score, 32768u);
    EXPECT_EQ(durations[0], 1);
    // With a duration of one step, successive matches adjoin: each starts where the one before
    // ended.
    EXPECT_EQ(phrases[0].start_ms, s * 10);
    EXPECT_EQ(phrases[0].end_ms, (s + 1) * 10);
  }
}

TEST_F(DecisionTest, ResetStartsTheHistoryAndSmoothingAgain) {
  Build(4, {{0.5f, {0, 0}}}, 1, 3, 10);
  // Six steps fill both the window of 3 and the history of 4, so there is something left over for
  // the reset to clear.
  for (int64_t s = 0; s < 6; ++s) Step({30000}, s);
  EXPECT_EQ(Phrase(0).detected, 1u);
  DecisionStateReset(state_);
  EXPECT_EQ(state_->steps_seen, 0u);
  EXPECT_EQ(state_->history_pos, 0u);
  EXPECT_EQ(state_->smoothers[0].sum, 0);
  EXPECT_EQ(Phrase(0).detected, 0u);
  EXPECT_EQ(Phrase(0).score, 0u);
  EXPECT_EQ(Phrase(0).start_ms, -1);
  EXPECT_EQ(Phrase(0).end_ms, 0);
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(state_->durations[0], 0);
  Step({30000}, 0);
  // A raw ring or sum surviving the reset would show up here as a larger average.
  EXPECT_EQ(state_->smoothers[0].history[0], 10000);  // 30000 / 3, as after creation
  EXPECT_EQ(Phrase(0).score, 0u);                      // n = 1 < 2 states
  Step({30000}, 1);
  EXPECT_EQ(Steps(0), (std::vector<int64_t>{1, 1}));     // state 0 at the larger, later value
  // The second average is (30000 + 30000) / 3 = 20000, and both states take it, which gives 12207.
  EXPECT_EQ(Phrase(0).score, (20000u * 20000u) >> 15);
}

}  // namespace
}  // namespace hotword
