/*
 * Checks the model writer from two sides. A literal table of the default model's bytes pins the
 * encoding itself, and the engine's own ReadModelFile reads richer images back and must return the
 * values that went in. What is read back can point into the written vector, as the trailer does,
 * so the vector has to outlive the ModelFile.
 */
#include "testing/model_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/model/digest.h"
#include "engine/model/model_file.h"
#include "testing/model_reading.h"

namespace hotword {
namespace testing {
namespace {

// Reads two-digit pairs with optional spaces between them, so "04 71" gives 0x04, 0x71. A single
// digit left at the end is dropped, and std::stoi throws on a pair that doesn't start as a number.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The 285-byte example model, row by row: offset, bytes.
std::vector<uint8_t> ExampleModelBytes() {
  std::vector<uint8_t> b;
  auto row = [&b](size_t offset, const std::string& hex) {
    // Each row states its own offset, so a byte too many or too few is reported at the next row.
    EXPECT_EQ(b.size(), offset);
    std::vector<uint8_t> more = Hex(hex);
    b.insert(b.end(), more.begin(), more.end());
  };
  auto zeros = [&b](size_t offset, size_t n) {
    EXPECT_EQ(b.size(), offset);
    b.insert(b.end(), n, 0);
  };
  row(0, "04 71 76 06 00");
  row(5, "01 02 02 08");
  row(9, "01 0A 00 00 00");
  row(14, "02 19 00 00 00");
  row(19, "03 00 00 00 3F");
  row(24, "04 00 00 00 00");
  row(29, "05 00 00 00 00");
  row(34, "06 01 00 00 00");
  row(39, "07 04");
  row(41, "02 01 00 00 00");
  row(46, "03 00 00 FA 43");
  row(51, "04 00 00 C8 42");
  row(56, "05 01 00 00 00");
  row(61, "08 00");
  row(63, "03 05");
  row(65, "01 01 00 00 00");
  row(70, "02 01 00 00 00");
  row(75, "03 03");
  row(77, "01 00 00 00 3F");
  row(82, "02 01 00");
  row(85, "03");
  row(86, "00 00");
  row(88, "04 02");
  row(90, "01 01 00");
  row(93, "02 00 00 00 00");
  row(98, "05 01 00 00 00");
  row(103, "02 06 80 00");
  row(107, "01 02 00 00 00");
  row(112, "02");
  // The layers differ in their row stride and in the padding before the weights, which must start
  // on a multiple of 16: 113 + 9 = 122 pads 6 to 128, and 196 + 9 = 205 pads 3 to 208. From the
  // weights on, each takes 68 bytes, ending at 196 and 276.
  for (size_t layer = 0; layer < 2; ++layer) {
    size_t s = layer == 0 ? 113 : 196;
    size_t pad = layer == 0 ? 6 : 3;
    size_t w = s + 9 + pad;  // 128, 208
    row(s, "0A FE 01 00 00 00 07 01 01");
    zeros(s + 9, pad);
    row(w, "40");
    zeros(w + 1, 7);
    row(w + 8, "FD 01 00 00 00 08 04 02");
    row(w + 16, "00 00 00 00");
    // One 4-byte bias lacks 7 elements to make 8, hence 28 zero bytes.
    zeros(w + 20, 28);
    row(w + 48, "03 01 00 00 00 04 01 00 00 00 05 01 00 00 00");
    row(w + 63, layer == 0 ? "06 04 00 00 00" : "06 08 00 00 00");
  }
  row(276, "03 00 04 00 05 00 00 00 00");
  EXPECT_EQ(b.size(), 285u);
  return b;
}

TEST(ModelWriterTest, DefaultModelIsTheExampleFileByteForByte) {
  EXPECT_EQ(WriteModel(ModelSpec{}), ExampleModelBytes());
}

TEST(ModelWriterTest, BlocksArePaddedToTheirAlignmentAndTail) {
  ByteBuilder b;
  // The lone first byte forces 15 bytes of padding, so the block starts at 16; 3 one-byte elements
  // then need a tail of 5.
  b.U8(1).Block({7, 7, 7}, 16, BlockTailBytes(3, 1));
  EXPECT_EQ(b.size(), 16u + 3u + 5u);
  EXPECT_EQ(b.bytes[16], 7);
  EXPECT_EQ(BlockTailBytes(3, 2), 10u);
  EXPECT_EQ(BlockTailBytes(8, 4), 0u);
  // Lands in the padding, clear of the block, and shows that the low byte goes first.
  b.Patch32(1, 0x04030201);
  EXPECT_EQ(b.bytes[1], 1);
  EXPECT_EQ(b.bytes[4], 4);
}

TEST(ModelWriterTest, TrailerEndsTheFileWithItsDigest) {
  ModelSpec model_spec;
  model_spec.trailer = TrailerSpec{{0xAB, 0xCD}};
  std::vector<uint8_t> bytes = WriteModel(model_spec);
  std::vector<uint8_t> plain = WriteModel(ModelSpec{});
  // item_count grows by the two trailer fields; 0xFE 25 00 at 285, 0xFF at 288, the block at 304.
  EXPECT_EQ(bytes[0], 6);
  // The ids and length add 4 bytes to 285, and 289 pads to 304; the trailer is 2 leading bytes and
  // 23 of digest.
  EXPECT_EQ(bytes.size(), 304u + 25u);
  EXPECT_EQ(bytes[285], 0xFE);
  EXPECT_EQ(bytes[286], 25);
  EXPECT_EQ(bytes[288], 0xFF);
  EXPECT_EQ(bytes[304], 0xAB);
  EXPECT_EQ(bytes.back(), 0);

  uint8_t expected[kDigestTextSize];
  // The digest leaves out the file's last 23 bytes, so computing it over the finished file must
  // match the text already stored there.
  ASSERT_EQ(ModelComputeDigest(bytes.data(), static_cast<uint32_t>(bytes.size()), expected), 1);
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - kDigestTextSize, expected, kDigestTextSize),
            0);

  HeapArena arena;
  ByteReader reader = ReaderOver(bytes);
  int ok = 1;
  ModelFile file;
  ASSERT_NE(ReadModelFile(&reader, &file, &ok, &arena.arena), nullptr);
  EXPECT_EQ(file.trailer_len, 25);
  EXPECT_EQ(file.trailer, bytes.data() + 304);
  EXPECT_EQ(reader.pos, bytes.size());
}

TEST(ModelWriterTest, EveryRecordReadsBackWithTheValuesWritten) {
  ModelSpec model_spec;
  model_spec.header.reserved1 = 11;
  model_spec.header.extra_frames = 20;
  model_spec.header.gate_hold_steps = 3;
  model_spec.header.feature.mel.reserved1 = 5;
  model_spec.header.feature.noise_floor.clamp = 1;
  model_spec.header.feature.input_gain = InputGainSpec{};
  model_spec.header.feature.input_gain->enabled = 1;
  model_spec.header.feature.input_gain->level_multiplier = 7;
  model_spec.header.main_decision.phrases = {{0.25f, {0, 1, 1}}, {0.75f, {1}}};
  model_spec.header.main_decision.outputs = {{3, 0.125f}, {4, 0.0f}};
  // The id has eight different bytes, so a swapped or cut one can't read back equal.
  model_spec.header.speaker = SpeakerSpec{0x1122334455667788u, 0.9f, 1};
  model_spec.header.gate_decision = DecisionSpec{};
  LayerRecordSpec wide;
  // Ten one-byte weights take a tail of 6 bytes and two 4-byte biases one of 24. The unset stride
  // becomes 8, which is 5 inputs rounded up to a multiple of 4.
  wide.weights = std::vector<int8_t>(10, -3);
  wide.biases = {-5, 6};
  wide.in_size = 5;
  wide.out_size = 2;
  wide.kind = 2;
  wide.patch = PatchSpec{5, 8, 5, 4, 16};
  model_spec.main_net.layers[0] = wide;
  model_spec.gate_net = NetSpec{};
  model_spec.speaker_net = NetSpec{};
  model_spec.speaker_net->layers.push_back(LayerRecordSpec{});
  std::vector<uint8_t> bytes = WriteModel(model_spec);

  HeapArena arena;
  ByteReader reader = ReaderOver(bytes);
  int ok = 1;
  ModelFile file;
  ASSERT_NE(ReadModelFile(&reader, &file, &ok, &arena.arena), nullptr);
  EXPECT_EQ(reader.pos, bytes.size());
  const ModelHeader& h = file.header;
  EXPECT_EQ(h.reserved1, 11u);
  EXPECT_EQ(h.extra_frames, 20u);
  EXPECT_EQ(h.gate_hold_steps, 3u);
  EXPECT_EQ(h.feature.mel.reserved1, 5u);
  EXPECT_EQ(h.feature.noise_floor.clamp, 1u);
  EXPECT_EQ(h.feature.input_gain.enabled, 1u);
  EXPECT_EQ(h.feature.input_gain.level_multiplier, 7);
  // Never set above, so this is the value the reader gives an absent field.
  EXPECT_EQ(h.feature.input_gain.unit_ms, 10u);
  ASSERT_EQ(h.main_decision.phrase_count, 2u);
  EXPECT_EQ(h.main_decision.phrases[0].length, 3);
  EXPECT_EQ(h.main_decision.phrases[0].sequence[2], 1);
  EXPECT_EQ(h.main_decision.phrases[1].threshold, 0.75f);
  EXPECT_EQ(h.main_decision.outputs[0].smooth_frames, 3);
  EXPECT_EQ(h.main_decision.outputs[0].floor, 0.125f);
  ASSERT_NE(h.speaker, nullptr);
  EXPECT_EQ(h.speaker->id, 0x1122334455667788u);
  EXPECT_EQ(h.speaker->pooling, 1u);
  ASSERT_NE(h.gate_decision, nullptr);
  ASSERT_NE(file.gate_net, nullptr);
  ASSERT_NE(file.speaker_net, nullptr);
  EXPECT_EQ(file.speaker_net->layer_count, 3u);
  const LayerParams& first = file.main_net->layers[0];
  EXPECT_EQ(first.weight_count, 10u);
  EXPECT_EQ(static_cast<int8_t>(first.weights[9]), -3);
  EXPECT_EQ(first.bias_count, 2u);
  int32_t bias;
  // Copied in host byte order, so the check counts on a little-endian machine.
  std::memcpy(&bias, first.biases, 4);
  EXPECT_EQ(bias, -5);
  EXPECT_EQ(first.row_stride, 8u);
  EXPECT_EQ(first.kind, 2u);
  EXPECT_EQ(first.patch.kf, 8);
  EXPECT_EQ(first.patch.units_per_patch, 16);
  // Alignment is relative to the start of the file image, not to the memory address.
  EXPECT_EQ((first.weights - bytes.data()) % 16, 0);
  EXPECT_EQ((first.biases - bytes.data()) % 16, 0);
}

}  // namespace
}  // namespace testing
}  // namespace hotword
