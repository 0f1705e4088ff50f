/*
 * Checks the reading of whole model files and of the records at their top, starting from one small
 * valid file. A test changes a byte, cuts the end, inserts an id or appends fields, then runs the
 * reader and looks at the record, the position or ok. Smaller records are also read on their own.
 * Offsets into the example are written out as numbers, so a change in what the test writer emits
 * moves them.
 */
#include "engine/model/model_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/model_reading.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

using testing::ByteBuilder;
using testing::HeapArena;
using testing::ModelSpec;
using testing::ReaderOver;
using testing::WriteModel;

// The arena holds the nested records that file points to. Model bytes belong to each test and must
// outlive any look through a pointer into them.
struct ModelFileTest : ::testing::Test {
  HeapArena arena;
  ModelFile file;
  ByteReader reader;
  int ok = 1;
  // Resets the position and ok on each call, so a test can read many inputs in a loop.
  ModelFile* Read(const std::vector<uint8_t>& bytes) {
    reader = ReaderOver(bytes);
    ok = 1;
    std::memset(&file, 0xA5, sizeof(file));  // no member may keep what was there
    ModelFile* result = ReadModelFile(&reader, &file, &ok, &arena.arena);
    EXPECT_EQ(result == nullptr, ok == 0);
    return result;
  }
};

// Gives 285 bytes: item count at 0, magic at 1, version at 3, header record from 6 and main
// network from 104. The count is 4, because magic and version are items beside fields 1 and 2.
std::vector<uint8_t> Example() { return WriteModel(ModelSpec{}); }

TEST_F(ModelFileTest, ExampleFileReadsWithEveryValue) {
  std::vector<uint8_t> bytes = Example();
  ASSERT_EQ(Read(bytes), &file);
  EXPECT_EQ(reader.pos, 285u);
  const ModelHeader& h = file.header;
  EXPECT_EQ(h.reserved1, 0u);
  EXPECT_EQ(h.speaker, nullptr);
  EXPECT_EQ(h.gate_decision, nullptr);
  EXPECT_EQ(h.extra_frames, 0u);
  EXPECT_EQ(h.gate_hold_steps, 0u);
  EXPECT_EQ(h.reserved8, 0u);
  const FeatureParams& f = h.feature;
  EXPECT_EQ(f.step_ms, 10u);
  EXPECT_EQ(f.window_ms, 25u);
  EXPECT_EQ(f.preemphasis, 0.5f);
  EXPECT_EQ(f.context_left, 0u);
  EXPECT_EQ(f.context_right, 0u);
  EXPECT_EQ(f.stride_frames, 1u);
  EXPECT_EQ(f.mel.reserved1, 12u);
  EXPECT_EQ(f.mel.num_channels, 1u);
  EXPECT_EQ(f.mel.upper_hz, 500.0f);
  EXPECT_EQ(f.mel.lower_hz, 100.0f);
  EXPECT_EQ(f.mel.log_scale, 1u);
  EXPECT_EQ(f.noise_floor.smoothing, 0.04f);
  EXPECT_EQ(f.noise_floor.floor_ratio, 0.05f);
  EXPECT_EQ(f.noise_floor.clamp, 0u);
  EXPECT_EQ(f.input_gain.enabled, 0u);
  EXPECT_EQ(f.input_gain.max_gain_a, 30.0f);
  EXPECT_EQ(f.input_gain.max_gain_b, 10.0f);
  EXPECT_EQ(f.input_gain.level_multiplier, 10);
  EXPECT_EQ(f.input_gain.delay_ms, 100.0f);
  EXPECT_EQ(f.input_gain.unit_ms, 10u);
  const DecisionParams& d = h.main_decision;
  EXPECT_EQ(d.phrase_count, 1u);
  EXPECT_EQ(d.output_count, 1u);
  EXPECT_EQ(d.history_frames, 1u);
  EXPECT_EQ(d.phrases[0].threshold, 0.5f);
  EXPECT_EQ(d.phrases[0].length, 1);
  // The sequence is not copied; it points into the caller's bytes.
  EXPECT_EQ(d.phrases[0].sequence, bytes.data() + 86);
  EXPECT_EQ(d.outputs[0].smooth_frames, 1);
  EXPECT_EQ(d.outputs[0].floor, 0.0f);
  ASSERT_NE(file.main_net, nullptr);
  EXPECT_EQ(file.main_net->layer_count, 2u);
  EXPECT_EQ(file.gate_net, nullptr);
  EXPECT_EQ(file.speaker_net, nullptr);
  EXPECT_EQ(file.trailer_len, 0);
  EXPECT_EQ(file.trailer, nullptr);
}

// Byte 0 decides how far the reader goes: a count of 3 stops after magic, version and header, with
// the required main network still missing. Byte 104 is where that network's record starts, and
// 0xFF there marks it absent. The last row writes the count already present, a control that must
// read.
TEST_F(ModelFileTest, ExampleMutations) {
  struct Case {
    uint32_t offset;
    uint8_t value;
    bool reads;
  } kCases[] = {
      {3, 0x07, false},                      // version 7
      {1, 'Q', false},                       // magic
      {2, 'w', false},  {0, 0x03, false},    // only field 1: no main network
      {0, 0x05, false},                      // a third field id would stand at 285, past the end
      {0, 0x00, false},                      // below the two header items
      {0, 0x01, false}, {104, 0xFF, false},  // main network given as absent
      {0, 0x04, true},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = Example();
    bytes[c.offset] = c.value;
    EXPECT_EQ(Read(bytes) != nullptr, c.reads) << c.offset << " = " << int{c.value};
  }
}

TEST_F(ModelFileTest, EveryCutOfTheExampleFailsWithinItsBytes) {
  std::vector<uint8_t> whole = Example();
  // From 0, the empty file, to 284, one byte short. Each cut is a vector of its own, so the lost
  // bytes are not there to be found.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_EQ(Read(cut), nullptr) << n;
  }
}

TEST_F(ModelFileTest, BytesAfterTheFileAreNotRead) {
  std::vector<uint8_t> bytes = Example();
  bytes.insert(bytes.end(), {0x00, 0xFF, 0x13});
  ASSERT_NE(Read(bytes), nullptr);
  // The item count ends the read, not the end of the data, which is 288 bytes here.
  EXPECT_EQ(reader.pos, 285u);
}

// With a null destination the record itself would come from the arena, so a block count of 0 shows
// that both tests come before that. The flipped bit turns version 6 into 70.
TEST_F(ModelFileTest, MagicAndVersionAreTestedBeforeAnythingIsAllocated) {
  for (uint32_t offset : {1u, 3u}) {
    std::vector<uint8_t> bytes = Example();
    bytes[offset] ^= 0x40;
    ByteReader r = ReaderOver(bytes);
    EXPECT_EQ(ReadModelFile(&r, nullptr, &ok, &arena.arena), nullptr);
    EXPECT_EQ(arena.arena.block_count, 0u);
  }
}

// The example with more ModelFile fields appended after its field 2.
std::vector<uint8_t> ExampleWith(const std::vector<uint8_t>& fields, uint8_t extra_items) {
  ByteBuilder b;
  b.bytes = Example();
  // The 4 stands for magic, version and fields 1 and 2. Nothing is padded here, so a caller that
  // adds a block must spell out the gap before it.
  b.Append(fields).Patch8(0, static_cast<uint8_t>(4 + extra_items));
  return b.bytes;
}

// Appended fields start at 285. In the row that repeats the same length, that field takes 285 to
// 287 and the block id 288. The payload moves from 289 to 304, the next multiple of 16, and two
// bytes plus the repeated length end at 309, with no tail after the block. Changing the length
// afterwards fails, since the block was sized by it.
TEST_F(ModelFileTest, TrailerFields) {
  struct Case {
    const char* what;
    std::vector<uint8_t> fields;
    uint8_t items;
    bool reads;
    uint16_t trailer_len;
    uint32_t trailer_offset;  // 0: no trailer
    uint32_t pos;
  } kCases[] = {
      {"length 22 alone carries no digest", {0xFE, 22, 0}, 1, true, 22, 0, 288},
      {"length 23 without a block", {0xFE, 23, 0}, 1, false, 0, 0, 0},
      {"block before its length", {0xFF}, 1, false, 0, 0, 0},
      {"length 0, then the block: null, only the id", {0xFE, 0, 0, 0xFF}, 2, true, 0, 0, 289},
      {"length given again with the same value",
       {0xFE, 2, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xFE, 2, 0},
       3,
       true,
       2,
       304,
       309},
      {"length given again with another value",
       {0xFE, 2, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xFE, 3, 0},
       3,
       false,
       0,
       0,
       0},
      {"block past the end", {0xFE, 20, 0, 0xFF, 0, 0}, 2, false, 0, 0, 0},
      // Field 3 as absent (2 bytes) puts the trailer id at 290; bytes 291 .. 303 are skipped.
      {"block id at 290 starts at 304",
       {3,    0xFF, 0xFE, 5,    0,    0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 1,    2,    3,    4,    5},
       3,
       true,
       5,
       304,
       309},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = ExampleWith(c.fields, c.items);
    ASSERT_EQ(Read(bytes) != nullptr, c.reads) << c.what;
    if (!c.reads) continue;
    EXPECT_EQ(file.trailer_len, c.trailer_len) << c.what;
    EXPECT_EQ(file.trailer, c.trailer_offset ? bytes.data() + c.trailer_offset : nullptr) << c.what;
    EXPECT_EQ(reader.pos, c.pos) << c.what;
  }
}

// The rule runs one way: a network without its settings fails, but settings without their network
// are accepted.
TEST_F(ModelFileTest, SecondaryNetworksNeedTheirSettings) {
  struct Case {
    bool gate_net, gate_decision, speaker_net, speaker;
    bool reads;
  } kCases[] = {
      {true, false, false, false, false}, {true, true, false, false, true},
      {false, true, false, false, true},  {false, false, true, false, false},
      {false, false, true, true, true},   {false, false, false, true, true},
  };
  for (const Case& c : kCases) {
    ModelSpec model_spec;
    if (c.gate_net) model_spec.gate_net = testing::NetSpec{};
    if (c.gate_decision) model_spec.header.gate_decision = testing::DecisionSpec{};
    if (c.speaker_net) model_spec.speaker_net = testing::NetSpec{};
    if (c.speaker) model_spec.header.speaker = testing::SpeakerSpec{};
    // The written bytes are a temporary, gone after this statement, so the checks below compare
    // pointers with null and follow none.
    ASSERT_EQ(Read(WriteModel(model_spec)) != nullptr, c.reads)
        << c.gate_net << c.gate_decision << c.speaker_net << c.speaker;
    if (!c.reads) continue;
    EXPECT_EQ(file.gate_net != nullptr, c.gate_net);
    EXPECT_EQ(file.header.gate_decision != nullptr, c.gate_decision);
    EXPECT_EQ(file.speaker_net != nullptr, c.speaker_net);
    EXPECT_EQ(file.header.speaker != nullptr, c.speaker);
  }
}

TEST_F(ModelFileTest, StrideFramesZeroFails) {
  ModelSpec model_spec;
  model_spec.header.feature.stride_frames = 0;
  EXPECT_EQ(Read(WriteModel(model_spec)), nullptr);
}

TEST_F(ModelFileTest, SpeakerSettingsGivenAsAbsentAreNull) {
  ByteBuilder b;
  b.U8(4).U8('q').U8('v').U16(6).Id(1);
  b.U8(3).Id(2);
  testing::WriteFeature(testing::FeatureSpec{}, &b);
  b.Id(3);
  testing::WriteDecision(testing::DecisionSpec{}, &b);
  // The marker stands where the speaker record's item count would, so the next byte is already the
  // outer record's id 2.
  b.Id(4).U8(kAbsentRecord).Id(2);
  testing::WriteNet(testing::NetSpec{}, &b);
  ASSERT_NE(Read(b.bytes), nullptr);
  EXPECT_EQ(file.header.speaker, nullptr);
}

TEST_F(ModelFileTest, UnknownIdsFailEachRecord) {
  struct Case {
    const char* what;
    uint32_t count_offset;  // the record's item_count in the example
    uint32_t insert_at;     // where the extra field id goes
    uint8_t id;
  } kCases[] = {
      {"ModelFile 5", 0, 285, 5},   {"ModelFile 0", 0, 285, 0},
      {"ModelHeader 9", 6, 103, 9}, {"FeatureParams 10", 8, 63, 10},
      {"MelParams 6", 40, 61, 6},   {"NoiseFloorParams 4", 62, 63, 4},
  };
  // Raising the count makes the reader take the inserted byte as one more field id of that same
  // record. For MelParams the count goes from 4 to 5; its four fields of five bytes fill 41 to 60
  // and id 6 lands at 61.
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = Example();
    bytes[c.count_offset] = static_cast<uint8_t>(bytes[c.count_offset] + 1);
    bytes.insert(bytes.begin() + c.insert_at, c.id);
    EXPECT_EQ(Read(bytes), nullptr) << c.what;
  }
}

TEST_F(ModelFileTest, MissingRequiredFieldsFail) {
  // A record cut to fewer items fails on its required fields, whichever it lost.
  struct Case {
    const char* what;
    uint32_t count_offset;
    uint8_t count;
  } kCases[] = {
      {"ModelHeader without field 3", 6, 1},
      {"FeatureParams without fields 7, 8", 8, 6},
      {"MelParams without field 5", 40, 3},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = Example();
    bytes[c.count_offset] = c.count;
    EXPECT_EQ(Read(bytes), nullptr) << c.what;
  }
}

// A record held by pointer may be absent, and the byte after its id tells which, so the id cannot
// end the data.
TEST_F(ModelFileTest, PointerRecordIdAsTheLastByteFails) {
  for (uint8_t id : {uint8_t{4}, uint8_t{5}}) {
    std::vector<uint8_t> bytes = {1, id};
    ByteReader r = ReaderOver(bytes);
    ModelHeader header;
    EXPECT_EQ(ReadModelHeader(&r, &header, &ok, &arena.arena), nullptr) << int{id};
  }
  // The required fields are read by then, so the lone id 3 at 285 is what fails.
  std::vector<uint8_t> bytes = ExampleWith({3}, 1);
  EXPECT_EQ(Read(bytes), nullptr);
}

// Reads feature records without a file around them, so byte 0 is the record's own item count.
struct FeatureParamsTest : ::testing::Test {
  HeapArena arena;
  FeatureParams feature;
  int ok = 1;
};

TEST_F(FeatureParamsTest, InputGainDefaultsWithoutTheFieldOrFromAnEmptyRecord) {
  for (bool empty_record : {false, true}) {
    testing::FeatureSpec model_spec;
    if (empty_record) model_spec.input_gain = testing::InputGainSpec{};
    ByteBuilder b;
    testing::WriteFeature(model_spec, &b);
    // The fill shows that the reader writes the defaults itself and does not rely on a zeroed
    // record.
    std::memset(&feature, 0x5A, sizeof(feature));
    ByteReader reader = ReaderOver(b.bytes);
    ASSERT_NE(ReadFeatureParams(&reader, &feature, &ok, &arena.arena), nullptr);
    EXPECT_EQ(reader.pos, b.size());
    const InputGainParams& g = feature.input_gain;
    EXPECT_EQ(g.enabled, 0u);
    EXPECT_EQ(g.max_gain_a, 30.0f);
    EXPECT_EQ(g.max_gain_b, 10.0f);
    EXPECT_EQ(g.level_multiplier, 10);
    EXPECT_EQ(g.delay_ms, 100.0f);
    EXPECT_EQ(g.unit_ms, 10u);
  }
}

// The second record starts from the defaults instead of merging into the first: enabled returns
// from 1 to 0 and unit_ms from 5 to 10.
TEST_F(FeatureParamsTest, EmbeddedRecordGivenTwiceKeepsOnlyTheSecond) {
  testing::InputGainSpec first;
  first.enabled = 1;
  first.unit_ms = 5;
  testing::InputGainSpec second;
  second.max_gain_a = 2.0f;
  ByteBuilder b;
  testing::WriteFeature(testing::FeatureSpec{}, &b);
  b.Id(9);
  testing::WriteInputGain(first, &b);
  b.Id(9);
  testing::WriteInputGain(second, &b);
  // Byte 0 is the count of the outer record; without the 2 the reader would stop before the added
  // fields.
  b.Patch8(0, static_cast<uint8_t>(b.bytes[0] + 2));
  ByteReader reader = ReaderOver(b.bytes);
  ASSERT_NE(ReadFeatureParams(&reader, &feature, &ok, &arena.arena), nullptr);
  EXPECT_EQ(feature.input_gain.enabled, 0u);
  EXPECT_EQ(feature.input_gain.unit_ms, 10u);
  EXPECT_EQ(feature.input_gain.max_gain_a, 2.0f);
}

// A record that starts at the end of the data has no fields: defaults, or a missing field.
TEST_F(FeatureParamsTest, RecordsReadFromNoBytes) {
  using Reader = void* (*)(ByteReader*, int*, Arena*);
  struct Case {
    const char* what;
    // The readers return different pointer types, so each row wraps one to return void*. The null
    // destination puts the record in the arena.
    Reader read;
    bool reads;
  } kCases[] = {
      {"NoiseFloorParams",
       [](ByteReader* r, int* k, Arena* a) -> void* {
         return ReadNoiseFloorParams(r, nullptr, k, a);
       },
       true},
      {"InputGainParams",
       [](ByteReader* r, int* k, Arena* a) -> void* {
         return ReadInputGainParams(r, nullptr, k, a);
       },
       true},
      {"MelParams",
       [](ByteReader* r, int* k, Arena* a) -> void* { return ReadMelParams(r, nullptr, k, a); },
       false},
      {"FeatureParams",
       [](ByteReader* r, int* k, Arena* a) -> void* { return ReadFeatureParams(r, nullptr, k, a); },
       false},
      {"ModelHeader",
       [](ByteReader* r, int* k, Arena* a) -> void* { return ReadModelHeader(r, nullptr, k, a); },
       false},
      {"ModelFile",
       [](ByteReader* r, int* k, Arena* a) -> void* { return ReadModelFile(r, nullptr, k, a); },
       false},
  };
  const std::vector<uint8_t> none;
  for (const Case& c : kCases) {
    ByteReader reader = ReaderOver(none);
    ok = 1;
    EXPECT_EQ(c.read(&reader, &ok, &arena.arena) != nullptr, c.reads) << c.what;
    EXPECT_EQ(ok, c.reads ? 1 : 0) << c.what;
  }
  ByteReader reader = ReaderOver(none);
  NoiseFloorParams* noise = ReadNoiseFloorParams(&reader, nullptr, &ok, &arena.arena);
  ASSERT_NE(noise, nullptr);
  EXPECT_EQ(noise->smoothing, 0.04f);
  EXPECT_EQ(noise->floor_ratio, 0.05f);
}

}  // namespace
}  // namespace hotword
