/*
 * Builds decision records byte by byte and checks which ones the readers accept, what they store
 * and where the cursor stops. The fixture owns the destinations and a heap arena for the arrays.
 * Its helpers set up a new reader and reset ok before a read, so one failed case does not affect
 * the next. Cases differ in field order, counts, block alignment and truncation.
 */
#include "engine/model/decision_params.h"

#include <gtest/gtest.h>

#include "testing/model_reading.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

using testing::ByteBuilder;
using testing::HeapArena;
using testing::ReaderOver;

// The sequence pointers read here point into the byte vector of the test, so that vector has to
// outlive the checks on them.
struct DecisionParamsTest : ::testing::Test {
  HeapArena arena;
  DecisionParams decision;
  PhraseParams phrase;
  OutputParams output;
  ByteReader reader;
  int ok = 1;
  DecisionParams* ReadDecision(const std::vector<uint8_t>& bytes) {
    reader = ReaderOver(bytes);
    ok = 1;
    return ReadDecisionParams(&reader, &decision, &ok, &arena.arena);
  }
  // pos lets a record start at an odd offset, which the alignment cases need.
  PhraseParams* ReadPhrase(const std::vector<uint8_t>& bytes, uint32_t pos = 0) {
    reader = ReaderOver(bytes, pos);
    ok = 1;
    return ReadPhraseParams(&reader, &phrase, &ok, &arena.arena);
  }
};

// Field pieces of a DecisionParams with one phrase and one output.
ByteBuilder& Field(ByteBuilder& b, uint8_t id, uint32_t count = 1) {
  // Ids 1 and 2 write the count itself, while 3 and 4 write that many element records. Other ids
  // get a 4-byte 7, which suits history_frames (5) and gives the unknown ids 0 and 6 a payload.
  switch (id) {
    case 1:
    case 2:
      return b.Id(id).U32(count);
    case 3:
      b.Id(3);
      for (uint32_t i = 0; i < count; ++i) testing::WritePhrase(testing::PhraseSpec{}, &b);
      return b;
    case 4:
      b.Id(4);
      for (uint32_t i = 0; i < count; ++i) testing::WriteOutput(testing::OutputSpec{}, &b);
      return b;
    default:
      return b.Id(id).U32(7);
  }
}

TEST_F(DecisionParamsTest, FieldOrderMustKeepTheNeedsRules) {
  // An array must follow its own count, so 5, 1, 3, 2, 4 reads but 4 before 2 does not. Leaving
  // out field 5 fails, and so does adding id 0 or 6.
  struct Case {
    std::vector<uint8_t> order;
    bool reads;
  } kCases[] = {
      {{1, 2, 3, 4, 5}, true}, {{5, 1, 3, 2, 4}, true},     {{4, 2, 1, 3, 5}, false},
      {{1, 2, 3, 4}, false},   {{1, 2, 3, 4, 5, 0}, false}, {{1, 2, 3, 4, 5, 6}, false},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    // A record starts with the number of its items, unknown ones included.
    b.U8(static_cast<uint8_t>(c.order.size()));
    for (uint8_t id : c.order) Field(b, id);
    ASSERT_EQ(ReadDecision(b.bytes) != nullptr, c.reads) << c.order.size() << int{c.order[0]};
    if (!c.reads) continue;
    EXPECT_EQ(decision.phrase_count, 1u);
    EXPECT_EQ(decision.phrases[0].length, 1);
    EXPECT_EQ(decision.outputs[0].smooth_frames, 1);
    EXPECT_EQ(reader.pos, b.size());
  }
}

TEST_F(DecisionParamsTest, CountsAndArrays) {
  struct Case {
    const char* what;
    uint32_t phrase_count, phrases_read, phrase_count_after;
    bool reads;
  } kCases[] = {
      {"no phrases: field 3 is its id alone", 0, 0, 0, true},
      {"two phrases", 2, 2, 2, true},
      {"count 2 before the array, 3 after it", 2, 2, 3, false},
      {"more phrases than bytes left", 0xFFFFFFFFu, 0, 0xFFFFFFFFu, false},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    // Six items for five fields, because the phrase count is written twice. Repeating the same
    // count is accepted; a different one after the array is not, as the array would no longer
    // match it.
    b.U8(6);
    Field(b, 1, c.phrase_count);
    Field(b, 3, c.phrases_read);
    Field(b, 1, c.phrase_count_after);
    Field(b, 2);
    Field(b, 4);
    Field(b, 5);
    uint32_t blocks_before = arena.arena.block_count;
    ASSERT_EQ(ReadDecision(b.bytes) != nullptr, c.reads) << c.what;
    // The huge count has to be refused before memory is requested for it, so the number of blocks
    // must not move.
    if (c.phrase_count == 0xFFFFFFFFu) {
      EXPECT_EQ(arena.arena.block_count, blocks_before);
    }
    if (!c.reads) continue;
    EXPECT_EQ(decision.phrases == nullptr, c.phrase_count == 0) << c.what;
    EXPECT_EQ(reader.pos, b.size());
  }
}

TEST_F(DecisionParamsTest, SequenceBlockAlignsToAnEvenOffset) {
  // The item count, id 1 with its float, id 2 with its length and id 3 take 1 + 5 + 3 + 1 = 10
  // bytes, so the payload starts at start + 10. From start 1 that is 11, which is padded to 12,
  // and one int16 ends at 14.
  struct Case {
    uint32_t start;  // where the PhraseParams record starts
    uint16_t length;
    uint32_t sequence_at;  // 0: null
    uint32_t end;
  } kCases[] = {
      {0, 1, 10, 12},  // field 3's payload at 10: no pad byte
      {1, 1, 12, 14},  // payload at 11: one pad byte
      {1, 0, 0, 11},   // empty at an odd offset: nothing consumed
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    b.Zeros(c.start).U8(3).Id(1).F32(0.5f).Id(2).U16(c.length).Id(3);
    // With length 0 at an odd offset the builder still adds a pad byte, but the reader must stop
    // at 11, before it.
    b.Align(2).Zeros(2u * c.length);
    ASSERT_EQ(ReadPhrase(b.bytes, c.start), &phrase) << c.start;
    EXPECT_EQ(phrase.sequence, c.sequence_at ? b.bytes.data() + c.sequence_at : nullptr);
    EXPECT_EQ(reader.pos, c.end);
    // The block ends exactly at the end of the data; one byte short fails.
    if (c.length > 0) {
      b.bytes.pop_back();
      EXPECT_EQ(ReadPhrase(b.bytes, c.start), nullptr);
    }
  }
}

TEST_F(DecisionParamsTest, PhraseLengthIsASigned16BitCount) {
  for (uint16_t length : {uint16_t{0x7FFF}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    ByteBuilder b;
    // The sequence bytes are present in full for every length, so 0x8000 and 0xFFFF can fail only
    // because of the limit on the length.
    b.U8(3).Id(1).F32(0.5f).Id(2).U16(length).Id(3).Align(2).Zeros(2u * length);
    EXPECT_EQ(ReadPhrase(b.bytes) != nullptr, length <= 0x7FFF) << length;
  }
}

TEST_F(DecisionParamsTest, ElementRecordFailures) {
  // The second case holds threshold 0.5 and length 0 but no field 3: the sequence is required even
  // when it is empty. The last one has two of the four bytes of its float.
  struct Case {
    const char* what;
    std::vector<uint8_t> phrase_or_output;
    bool is_output;
  } kCases[] = {
      {"phrase id 0", {1, 0}, false},
      {"phrase without its sequence", {2, 1, 0, 0, 0, 0x3F, 2, 0, 0}, false},
      {"output id 3", {3, 1, 1, 0, 2, 0, 0, 0, 0, 3}, true},
      {"output id 0", {1, 0}, true},
      {"output with item_count 1", {1, 1, 1, 0}, true},
      {"output cut inside its float", {2, 1, 1, 0, 2, 0, 0}, true},
  };
  for (const Case& c : kCases) {
    reader = ReaderOver(c.phrase_or_output);
    ok = 1;
    void* r = c.is_output
                  ? static_cast<void*>(ReadOutputParams(&reader, &output, &ok, &arena.arena))
                  : static_cast<void*>(ReadPhraseParams(&reader, &phrase, &ok, &arena.arena));
    EXPECT_EQ(r, nullptr) << c.what;
    EXPECT_EQ(ok, 0) << c.what;
  }
  // An item count of 0 leaves the required fields out, and the second input has an item with the
  // unknown id 0.
  EXPECT_EQ(ReadDecision({0}), nullptr);
  EXPECT_EQ(ReadDecision({1, 0}), nullptr);
}

}  // namespace
}  // namespace hotword
