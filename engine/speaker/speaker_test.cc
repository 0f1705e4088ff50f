/*
 * Pins the integer arithmetic of speaker enrolment and verification with hand-worked numbers. A
 * config fixes threshold and pooling mode, an embedding accumulates int8 steps and pools them into
 * one vector, and that vector is either averaged into a stored one or scored against several.
 * Objects built in the fixture's arena stay alive until the test ends, so the tests never free
 * them singly. Most expectations depend on truncation, 16-bit wrapping or rounded square roots, so
 * a change in the order or width of a calculation shows up here as an off-by-one value.
 */
#include "engine/speaker/speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/util/bytes.h"

namespace hotword {
namespace {

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Each test gets its own fixture object and so a fresh heap arena. Pointers returned by the
// builders are valid until TearDown releases the arena in one go.
class SpeakerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test builds objects in an
  // arena that failed to initialise.
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  // The fixed id is an arbitrary full-width pattern, so a config that kept only 32 bits of it
  // would fail the id check. The params live on the stack and the returned config in the arena.
  SpeakerConfig* Config(uint32_t pooling, float threshold = 0.7f) {
    SpeakerParams params{0x1122334455667788ull, threshold, pooling};
    return SpeakerConfigCreate(&params, &arena_);
  }

  // An embedding of dim elements whose pooled value (one mean step) is `pooled`.
  SpeakerEmbedding* PooledEmbedding(const SpeakerConfig* config, const std::vector<int8_t>& pooled,
                                    uint32_t slots) {
    const uint32_t dim = static_cast<uint32_t>(pooled.size());
    SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, dim, slots, &arena_);
    // EXPECT is used because the ASSERT macros return without a value and cannot appear in a
    // function that returns a pointer.
    EXPECT_NE(embedding, nullptr);
    std::vector<int8_t> step(pooled);
    // Steps are handed over in whole groups of 8 elements, zero-filled: 3 values become 8 and 9
    // become 16. The zeros keep the padding from adding anything to sums or dot products.
    step.resize(static_cast<size_t>(RoundUp(dim, 8)), 0);
    SpeakerAccumulate(step.data(), config, embedding);
    return embedding;
  }

  Arena arena_;
};

TEST_F(SpeakerTest, ConfigThresholdIsTruncatedQ8KeptIn16Bits) {
  struct Case {
    float threshold;
    uint16_t expected;
  } kCases[] = {
      {0.7f, 179},  // 179.2
      {1.0f, 256},
      {0.0f, 0},
      {0.999f, 255},    // truncated, not rounded
      {300.0f, 11264},  // 76800 keeps its low 16 bits
      {-1.0f, 65280},   // -256 as 16 bits
      {1e20f, 65535},   // beyond 32 bits: saturates to INT32_MAX, low bits 0xFFFF
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : kCases) {
    // Mode 7 is neither mean nor max pooling, yet the config is built and keeps the number:
    // creation does not check the mode, and SpeakerPool later leaves the result at zero for it.
    SpeakerConfig* config = Config(7, c.threshold);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->threshold, c.expected) << c.threshold;
    EXPECT_EQ(config->id, 0x1122334455667788ull);
    EXPECT_EQ(config->pooling, 7u);
  }
}

TEST_F(SpeakerTest, BuildersPadAlignAndReset) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, 10, 3, &arena_);
  ASSERT_NE(embedding, nullptr);
  EXPECT_EQ(embedding->dim, 10u);
  EXPECT_EQ(embedding->speaker_slots, 3u);
  EXPECT_EQ(embedding->steps, 0u);
  EXPECT_EQ(Address(embedding) % 16, 0u);
  EXPECT_EQ(Address(embedding->accum) % 16, 0u);
  EXPECT_EQ(Address(embedding->pooled) % 16, 0u);
  EXPECT_EQ(Address(embedding->scores) % 16, 0u);
  // A dim of 10 is padded to 16 elements, and the padding must start at zero like the rest, while
  // dim itself still reports 10.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(embedding->accum[i], 0);
    EXPECT_EQ(embedding->pooled[i], 0);
  }

  SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->id, config->id);
  EXPECT_EQ(v->pooling, kPoolMean);
  EXPECT_EQ(v->dim, 10u);
  // An empty vector carries norm 1 although its elements are all zero, so the divisor used in
  // scoring is not zero.
  EXPECT_EQ(v->norm, 1u);
  EXPECT_EQ(v->count, 0u);
  EXPECT_EQ(Address(v->vector) % 8, 0u);

  // Every field that a reset must restore is dirtied first, otherwise the checks below would pass
  // on the values left by creation.
  v->vector[3] = 9;
  v->count = 4;
  v->norm = 9;
  SpeakerVectorReset(v);
  EXPECT_EQ(v->vector[3], 0);
  EXPECT_EQ(v->count, 0u);
  EXPECT_EQ(v->norm, 1u);
  // A reset empties the contents but keeps the shape, so the same vector can be enrolled again
  // without rebuilding.
  EXPECT_EQ(v->dim, 10u);

  // Zero sizes are valid: the record exists and its arrays are null. A null record therefore means
  // a refused allocation, not an empty shape.
  SpeakerEmbedding* empty = SpeakerEmbeddingCreate(config, 0, 0, &arena_);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->accum, nullptr);
  EXPECT_EQ(empty->pooled, nullptr);
  EXPECT_EQ(empty->scores, nullptr);
  SpeakerVector* empty_vector = SpeakerVectorCreate(config, empty, &arena_);
  ASSERT_NE(empty_vector, nullptr);
  EXPECT_EQ(empty_vector->vector, nullptr);
}

TEST_F(SpeakerTest, BuildersReturnNullWhenTheArenaRefuses) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, 10, 1, &arena_);
  ASSERT_NE(embedding, nullptr);

  Arena refusing;
  ArenaInitFixed(&refusing, nullptr, 0);
  SpeakerParams params{1, 0.5f, 0};
  EXPECT_EQ(SpeakerConfigCreate(&params, &refusing), nullptr);
  EXPECT_EQ(SpeakerEmbeddingCreate(config, 10, 1, &refusing), nullptr);
  EXPECT_EQ(SpeakerVectorCreate(config, embedding, &refusing), nullptr);

  // Room for the record but not for its arrays.
  alignas(16) uint8_t buffer[sizeof(SpeakerEmbedding) + 8];
  // The buffer is aligned to 16 so that alignment padding does not use up the room for the record.
  // The failure then comes from the arrays, since 8 spare bytes cannot hold 10 elements, and the
  // builder must return null instead of a half-built embedding.
  Arena small;
  ArenaInitFixed(&small, buffer, sizeof(buffer));
  EXPECT_EQ(SpeakerEmbeddingCreate(config, 10, 1, &small), nullptr);

  // A given destination is filled in place.
  SpeakerConfig config_record;
  // The arena is still the refusing one, so success shows that a supplied destination needs no
  // allocation. The threshold is 0.5 x 256 = 128.
  EXPECT_EQ(SpeakerConfigCreate(&params, &refusing, &config_record), &config_record);
  EXPECT_EQ(config_record.threshold, 128u);
}

// Sums are kept in 16 bits, which sets the exact range of mean pooling: 258 x 127 = 32766 still
// fits below 32767, while 259 x 127 = 32893 would not. Max pooling compares against accumulators
// that start at zero, so a column of negative values yields 0.
TEST_F(SpeakerTest, PoolingMeanTruncatesMaxClampsAtZeroOtherModesPoolNothing) {
  struct Case {
    const char* name;
    uint32_t pooling;
    std::vector<std::vector<int8_t>> steps;  // two elements per step
    int8_t expected[2];
  } kCases[] = {
      // clang-format off
      {"mean truncates toward zero", kPoolMean, {{3, -3}, {0, 0}}, {1, -1}},
      {"mean of three", kPoolMean, {{10, -10}, {0, 0}, {1, -1}}, {3, -3}},
      {"mean sum wraps in 16 bits", kPoolMean, std::vector<std::vector<int8_t>>(300, {127, 127}),
       {-91, -91}},  // 38100 wraps to -27436, / 300
      {"mean exact up to 258 steps", kPoolMean,
       std::vector<std::vector<int8_t>>(258, {127, -127}), {127, -127}},
      {"max of mixed values", kPoolMax, {{-5, 2}, {7, -1}, {3, 4}}, {7, 4}},
      {"max of all negative pools 0", kPoolMax, {{-5, -1}, {-7, -128}}, {0, 0}},
      {"unknown mode pools nothing", 7, {{50, 60}}, {0, 0}},
      // clang-format on
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeakerConfig* config = Config(c.pooling);
    SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, 2, 1, &arena_);
    ASSERT_NE(embedding, nullptr);
    for (const std::vector<int8_t>& step : c.steps) {
      // Only two elements count, but a full group of 8 is passed, matching the padded layout of
      // the embedding.
      int8_t x[8] = {step[0], step[1], 0, 0, 0, 0, 0, 0};
      SpeakerAccumulate(x, config, embedding);
    }
    // Steps are counted in every mode, including the unknown one that pools nothing.
    EXPECT_EQ(embedding->steps, c.steps.size());
    const int8_t* pooled = SpeakerPool(config, embedding);
    EXPECT_EQ(pooled, embedding->pooled);
    EXPECT_EQ(pooled[0], c.expected[0]);
    EXPECT_EQ(pooled[1], c.expected[1]);
    // Padding beyond dim must remain zero after pooling.
    for (int i = 2; i < 8; ++i) EXPECT_EQ(pooled[i], 0);
  }
}

TEST_F(SpeakerTest, ResetEmptiesTheEmbedding) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = PooledEmbedding(config, {5, 6}, 2);
  // Pooling first gives the pooled array nonzero values, so the check after the reset proves that
  // it was cleared.
  SpeakerPool(config, embedding);
  embedding->scores[1] = 1.5f;
  SpeakerEmbeddingReset(embedding);
  EXPECT_EQ(embedding->steps, 0u);
  EXPECT_EQ(embedding->accum[0], 0);
  EXPECT_EQ(embedding->pooled[1], 0);
  EXPECT_EQ(embedding->scores[1], 0.0f);
}

// The norm is given separately from the vector so that a case can store one that does not match.
// Elements not listed keep the zeros set at creation.
struct Slot {
  uint32_t count;
  uint16_t norm;
  std::vector<int8_t> vector;
};

// A score is dot x 256 / (pooled norm x stored norm), truncated, with both norms rounded to
// integers. For (10, 0) against (7, 7) that is 70 x 256 / 100 = 179, which meets 0.7 stored as
// 179; against (16, 16) with norm 23 it is 160 x 256 / 230 = 178 and misses. In the saturating
// case 129032 x 256 / 359 is about 92011, capped at 65535.
TEST_F(SpeakerTest, VerifyScoresEverySlotAndPicksTheBest) {
  struct Case {
    const char* name;
    std::vector<int8_t> pooled;
    std::vector<Slot> slots;
    float threshold;
    int32_t best;
    int verified;
    std::vector<float> scores;
  } kCases[] = {
      // clang-format off
      {"equal vectors score 256", {0, 10, 0}, {{1, 10, {0, 10, 0}}}, 1.0f, 0, 1, {1.0f}},
      {"(1, 1): both roots round to 1, 512", {1, 1}, {{1, 1, {1, 1}}}, 1.0f, 0, 1, {2.0f}},
      {"ties go to the later slot", {3, 4}, {{1, 5, {3, 4}}, {2, 5, {3, 4}}}, 0.7f, 1, 1,
       {1.0f, 1.0f}},
      {"a higher earlier slot stays best", {3, 4}, {{1, 5, {3, 4}}, {1, 5, {4, 3}}}, 0.7f, 0, 1,
       {1.0f, 245.0f / 256}},  // 24 * 256 / 25 = 245
      {"a slot scoring 0 is still best", {1, 0}, {{1, 1, {0, 1}}}, 0.7f, 0, 0, {0.0f}},
      {"a slot scoring 0 verifies at threshold 0", {1, 0}, {{1, 1, {0, 1}}}, 0.0f, 0, 1, {0.0f}},
      {"no enrolled slot", {1, 0}, {{0, 1, {0, 0}}, {0, 1, {0, 0}}}, 0.7f, -1, 0, {0.0f, 0.0f}},
      {"no enrolled slot verifies at threshold 0", {1, 0}, {{0, 1, {0, 0}}}, 0.0f, -1, 1, {0.0f}},
      {"empty slot cannot become best", {3, 4}, {{1, 5, {3, 4}}, {0, 1, {3, 4}}}, 0.7f, 0, 1,
       {1.0f, 0.0f}},
      {"179 reaches 0.7", {10, 0}, {{1, 10, {7, 7}}}, 0.7f, 0, 1, {179.0f / 256}},
      {"178 misses 0.7", {10, 0}, {{1, 23, {16, 16}}}, 0.7f, 0, 0, {178.0f / 256}},
      {"negative dot product scores 0", {0, 10, 0}, {{1, 10, {0, -10, 0}}}, 0.7f, 0, 0, {0.0f}},
      {"negative dot product loses to a positive one", {10, 0},
       {{1, 10, {7, 7}}, {3, 10, {-10, 0}}}, 0.7f, 0, 1, {179.0f / 256, 0.0f}},
      {"norm that does not match its vector saturates", {127, 127, 127, 127, 127, 127, 127, 127},
       {{1, 1, {127, 127, 127, 127, 127, 127, 127, 127}}}, 1.0f, 0, 1, {65535.0f / 256}},
      {"stored norm 0 scores 0", {10, 0}, {{1, 0, {10, 0}}}, 0.7f, 0, 0, {0.0f}},
      // clang-format on
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeakerConfig* config = Config(kPoolMean, c.threshold);
    const uint32_t slots = static_cast<uint32_t>(c.slots.size());
    SpeakerEmbedding* embedding = PooledEmbedding(config, c.pooled, slots);
    std::vector<SpeakerVector*> vectors;
    for (const Slot& s : c.slots) {
      SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
      ASSERT_NE(v, nullptr);
      for (size_t i = 0; i < s.vector.size(); ++i) v->vector[i] = s.vector[i];
      v->count = s.count;
      v->norm = s.norm;
      vectors.push_back(v);
    }
    // The start value 99 is not a possible result, so it shows that best is written even when no
    // slot qualifies and the answer is -1.
    int32_t best = 99;
    float* scores = nullptr;
    EXPECT_EQ(SpeakerVerify(config, vectors.data(), embedding, &best, &scores), c.verified);
    EXPECT_EQ(best, c.best);
    // The returned scores are the embedding's own array, not a copy, so SpeakerEmbeddingReset
    // clears them too. Stopping here on a mismatch avoids reading through a wrong pointer below.
    ASSERT_EQ(scores, embedding->scores);
    // Exact float comparison works because the scores are integers below 65536 divided by 256,
    // which a float represents exactly.
    for (uint32_t k = 0; k < slots; ++k) EXPECT_EQ(scores[k], c.scores[k]) << "slot " << k;
  }
}

TEST_F(SpeakerTest, VerifyWithoutPooledStepsOrSlotsComparesNothing) {
  // With threshold 0 even a score of 0 would verify, so a return of 0 shows that no comparison
  // took place.
  SpeakerConfig* config = Config(kPoolMean, 0.0f);
  SpeakerEmbedding* no_steps = SpeakerEmbeddingCreate(config, 2, 1, &arena_);
  SpeakerVector* v = SpeakerVectorCreate(config, no_steps, &arena_);
  // The slot is marked enrolled and given a nonzero vector, so the lack of pooled steps is the
  // sole reason for the refusal.
  v->count = 1;
  v->vector[0] = 1;
  SpeakerEmbedding* no_slots = PooledEmbedding(config, {1, 0}, 0);
  struct Case {
    const char* name;
    SpeakerEmbedding* embedding;
  } kCases[] = {{"no step pooled", no_steps}, {"no slots", no_slots}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int32_t best = 99;
    float dummy = 0.0f;
    // Pointing at a dummy first shows that the call itself sets scores to null.
    float* scores = &dummy;
    EXPECT_EQ(SpeakerVerify(config, &v, c.embedding, &best, &scores), 0);
    EXPECT_EQ(best, -1);
    EXPECT_EQ(scores, nullptr);
  }
}

// The new element is (old x count + incoming) / (count + 1) in signed arithmetic wider than 8
// bits: -128 x 4 - 128 = -640, and -640 / 5 = -128.
TEST_F(SpeakerTest, EnrolmentAveragesTruncateTowardZero) {
  struct Case {
    int8_t element;
    uint32_t count;
    int8_t incoming;
    int8_t expected;
  } kCases[] = {
      {3, 1, 0, 1},                              // 3 / 2
      {-3, 1, 0, -1},                            // -3 / 2 toward zero, not floor and not unsigned
      {5, 2, -1, 3},                             // 9 / 3
      {-5, 2, 1, -3},                            // -9 / 3
      {-128, 4, -128, -128}, {127, 1, -128, 0},  // -1 / 2
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << int{c.element} << " x " << c.count << " + " << int{c.incoming});
    SpeakerConfig* config = Config(kPoolMean);
    SpeakerEmbedding* embedding = PooledEmbedding(config, {c.incoming, 0}, 1);
    SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
    v->vector[0] = c.element;
    v->vector[1] = -3;
    v->count = c.count;
    SpeakerVectorAddUtterance(1, config, embedding, v);
    EXPECT_EQ(v->vector[0], c.expected);
    // The count is cast to int because it is unsigned: without the cast, -3 x 4 would turn into a
    // huge positive number before the division instead of giving -12 / 5 = -2.
    EXPECT_EQ(v->vector[1],
              static_cast<int8_t>(-3 * static_cast<int>(c.count) / static_cast<int>(c.count + 1)));
    EXPECT_EQ(v->count, c.count + 1);
    const int e0 = c.expected, e1 = v->vector[1];
    // The norm must follow from the averaged and truncated elements, not from the old norm. With 3
    // and -2, the square root of 13 is 3.6, stored as 4.
    EXPECT_EQ(v->norm, static_cast<uint16_t>(std::lround(std::sqrt(e0 * e0 + e1 * e1))));
  }
}

TEST_F(SpeakerTest, FirstUtteranceIsCopiedWithItsRoundedNorm) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = PooledEmbedding(config, {3, -4, 0, 0, 0, 0, 0, 0, 1}, 1);
  SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
  // Had the old contents been averaged in, element 0 would become (100 x 7 + 3) / 8 = 87 instead
  // of 3.
  v->count = 7;  // not_first 0 copies whatever the count was
  v->vector[0] = 100;
  SpeakerVectorAddUtterance(0, config, embedding, v);
  EXPECT_EQ(v->count, 1u);
  EXPECT_EQ(v->vector[0], 3);
  EXPECT_EQ(v->vector[1], -4);
  EXPECT_EQ(v->vector[8], 1);
  EXPECT_EQ(v->norm, 5u);  // sqrt(26) = 5.1
  for (int i = 9; i < 16; ++i) EXPECT_EQ(v->vector[i], 0);
}

// Progress is count / (count + 1) after the utterance is added, so it approaches 1 without
// reaching it. Completion depends on the count reaching 5, and a sixth utterance is still averaged
// in and still reports complete.
TEST_F(SpeakerTest, EnrolmentCompletesOnTheFifthUtterance) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = PooledEmbedding(config, {6, -6}, 1);
  SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
  struct Step {
    float progress;
    int complete;
  } kSteps[] = {{0.5f, 0}, {2.0f / 3, 0}, {0.75f, 0}, {0.8f, 0}, {5.0f / 6, 1}, {6.0f / 7, 1}};
  uint32_t count = 0;
  for (const Step& s : kSteps) {
    float progress = -1.0f;
    EXPECT_EQ(SpeakerEnroll(config, embedding, v, &progress), s.complete) << "count " << count;
    ++count;
    EXPECT_EQ(v->count, count);
    EXPECT_FLOAT_EQ(progress, s.progress);
    // Enrolling the same embedding repeatedly leaves the average unchanged, for example (6 x 2 +
    // 6) / 3 = 6, so no truncation error builds up.
    EXPECT_EQ(v->vector[0], 6);
    EXPECT_EQ(v->vector[1], -6);
    EXPECT_EQ(v->norm, 8u);  // sqrt(72) = 8.49
  }
}

// Without accumulated steps the call still reports progress and completion from the existing
// count, which is why a count of 5 returns 1 although nothing was added.
TEST_F(SpeakerTest, EnrolmentWithoutPooledStepsChangesNothing) {
  SpeakerConfig* config = Config(kPoolMean);
  SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, 2, 1, &arena_);
  SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
  struct Case {
    uint32_t count;
    float progress;
    int complete;
  } kCases[] = {{0, 0.0f, 0}, {4, 0.8f, 0}, {5, 5.0f / 6, 1}};
  for (const Case& c : kCases) {
    v->count = c.count;
    // Norm 9 deliberately disagrees with the vector, whose own norm is 4, so an unwanted
    // recalculation would be noticed. Averaging in an empty result at count 4 would likewise turn
    // the element into 16 / 5 = 3.
    v->norm = 9;
    v->vector[0] = 4;
    float progress = -1.0f;
    EXPECT_EQ(SpeakerEnroll(config, embedding, v, &progress), c.complete);
    EXPECT_FLOAT_EQ(progress, c.progress);
    EXPECT_EQ(v->count, c.count);
    EXPECT_EQ(v->norm, 9u);
    EXPECT_EQ(v->vector[0], 4);
  }
}

TEST_F(SpeakerTest, EnrolledVoicePrintVerifiesItsOwnSpeaker) {
  for (uint32_t pooling : {uint32_t{kPoolMean}, uint32_t{kPoolMax}}) {
    SCOPED_TRACE(pooling);
    SpeakerConfig* config = Config(pooling, 0.9f);
    SpeakerEmbedding* embedding = SpeakerEmbeddingCreate(config, 3, 1, &arena_);
    int8_t a[8] = {20, 0, 40, 0, 0, 0, 0, 0};
    int8_t b[8] = {40, 10, 20, 0, 0, 0, 0, 0};
    SpeakerAccumulate(a, config, embedding);
    SpeakerAccumulate(b, config, embedding);
    SpeakerVector* v = SpeakerVectorCreate(config, embedding, &arena_);
    float progress = 0.0f;
    // One utterance is not enough to complete enrolment, but the slot now has count 1 and so takes
    // part in the verification below.
    EXPECT_EQ(SpeakerEnroll(config, embedding, v, &progress), 0);
    const int8_t mean[3] = {30, 5, 30};
    const int8_t max[3] = {40, 10, 40};
    const int8_t* expected = pooling == kPoolMean ? mean : max;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v->vector[i], expected[i]);
    int32_t best = -1;
    float* scores = nullptr;
    // Enrolling leaves the accumulated steps in place, so the same embedding can be verified
    // straight afterwards.
    EXPECT_EQ(SpeakerVerify(config, &v, embedding, &best, &scores), 1);
    EXPECT_EQ(best, 0);
    // A vector compared with itself misses 1.0 because its norm is rounded: the mean gives 1825 x
    // 256 / (43 x 43) = 252 and the maximum 3300 x 256 / (57 x 57) = 260. Both exceed the
    // threshold of 0.9, stored as 230.
    EXPECT_NEAR(scores[0], 1.0f, 0.02f);  // rounded roots: 252 (mean), 260 (max)
  }
}

}  // namespace
}  // namespace hotword
