/*
 * Turns model specs into the byte image of a model file, through one growing ByteBuilder.
 * WriteModel walks the spec top down, and each record writer calls those of the records nested in
 * it, so bytes land in file order. The record helpers count fields as they are written and patch
 * the count into the record's first byte at the end. Padding is measured from the start of the
 * builder, so records holding blocks must be written at their final place in the image. The
 * trailer's digest comes last.
 */
#include "testing/model_writer.h"

#include <cstring>

#include "engine/model/digest.h"
#include "engine/model/model_file.h"
#include "engine/util/bytes.h"

namespace hotword {
namespace testing {

ByteBuilder& ByteBuilder::U8(uint8_t v) {
  bytes.push_back(v);
  return *this;
}

ByteBuilder& ByteBuilder::U16(uint16_t v) {
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ByteBuilder& ByteBuilder::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ByteBuilder& ByteBuilder::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ByteBuilder& ByteBuilder::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return U32(bits);
}

ByteBuilder& ByteBuilder::Append(const std::vector<uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return *this;
}

ByteBuilder& ByteBuilder::Zeros(uint32_t n) {
  bytes.insert(bytes.end(), n, 0);
  return *this;
}

// Offsets count from the start of bytes, not from a memory address. An n of 0 or 1 adds nothing,
// and testing n first keeps the modulo from dividing by zero.
ByteBuilder& ByteBuilder::Align(uint32_t n) {
  while (n > 1 && bytes.size() % n != 0) bytes.push_back(0);
  return *this;
}

ByteBuilder& ByteBuilder::Block(const std::vector<uint8_t>& block, uint32_t align,
                                uint32_t tail_bytes) {
  return Align(align).Append(block).Zeros(tail_bytes);
}

// The patches overwrite existing bytes and never grow the image; at() throws std::out_of_range
// past the end.
void ByteBuilder::Patch8(uint32_t offset, uint8_t v) { bytes.at(offset) = v; }

void ByteBuilder::Patch16(uint32_t offset, uint16_t v) {
  for (uint32_t i = 0; i < 2; ++i) bytes.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

void ByteBuilder::Patch32(uint32_t offset, uint32_t v) {
  for (uint32_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The tail is counted in elements, then scaled: 3 elements of 2 bytes lack 5 to make 8, so 10
// bytes. The outer modulo gives a full group no tail: for a count of 8 it turns 8 - 0 into 0.
uint32_t BlockTailBytes(uint32_t count, uint32_t elem_size) {
  return (8 - count % 8) % 8 * elem_size;
}

namespace {

// A record under construction: its item_count byte is patched once the fields are written.
struct RecordWriter {
  ByteBuilder* out;
  // An offset, not a pointer, since the vector may reallocate while the record grows.
  uint32_t count_offset;
  uint32_t items;
};

// header_items counts the leading values that carry no field id, such as a version, but belong in
// the record's count. The zero byte holds the count's place until RecordEnd.
RecordWriter RecordBegin(ByteBuilder* out, uint32_t header_items) {
  RecordWriter record{out, out->size(), header_items};
  out->U8(0);
  return record;
}

// Counts the field and writes its id together, so the two can't drift apart. A nested record adds
// one item to its parent, however many it holds itself.
ByteBuilder& FieldId(RecordWriter* record, uint8_t id) {
  ++record->items;
  return record->out->Id(id);
}

// Must come after the record's last field. The count is one byte, so it can hold at most 255
// items.
void RecordEnd(const RecordWriter& record) {
  record.out->Patch8(record.count_offset, static_cast<uint8_t>(record.items));
}

template <typename T, typename Put>
void OptionalField(RecordWriter* record, uint8_t id, const std::optional<T>& value, Put put) {
  // A set value of 0 is still written and counted; only an unset one leaves out both id and value.
  if (value) put(FieldId(record, id), *value);
}

const auto kPutU8 = [](ByteBuilder& b, uint8_t v) { b.U8(v); };
const auto kPutU16 = [](ByteBuilder& b, uint16_t v) { b.U16(v); };
const auto kPutU32 = [](ByteBuilder& b, uint32_t v) { b.U32(v); };
const auto kPutF32 = [](ByteBuilder& b, float v) { b.F32(v); };

}  // namespace

void WritePatch(const PatchSpec& patch, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  OptionalField(&r, 1, patch.kt, kPutU8);
  OptionalField(&r, 2, patch.kf, kPutU8);
  OptionalField(&r, 3, patch.stride_t, kPutU8);
  OptionalField(&r, 4, patch.stride_f, kPutU8);
  OptionalField(&r, 5, patch.units_per_patch, kPutU16);
  RecordEnd(r);
}

void WriteLayer(const LayerRecordSpec& layer, uint32_t index, ByteBuilder* out) {
  uint32_t weight_bytes = static_cast<uint32_t>(layer.weights.size());
  // With a weight_size of 0 the byte count stands in for the element count, which avoids dividing
  // by zero.
  uint32_t weight_count = layer.weight_size == 0 ? weight_bytes : weight_bytes / layer.weight_size;
  uint32_t bias_count = static_cast<uint32_t>(layer.biases.size());
  std::vector<uint8_t> weights(layer.weights.begin(), layer.weights.end());
  std::vector<uint8_t> biases;
  for (int32_t bias : layer.biases) {
    uint32_t bits = static_cast<uint32_t>(bias);
    uint8_t sign = bias < 0 ? 0xFF : 0x00;
    for (uint32_t k = 0; k < layer.bias_size; ++k) {
      // Elements wider than 4 bytes are sign-extended and narrower ones keep only the low bytes:
      // -5 becomes FB FF FF FF FF FF FF FF at size 8 and FB at size 1.
      biases.push_back(k < 4 ? static_cast<uint8_t>(bits >> (8 * k)) : sign);
    }
  }
  // With one-byte weights, 5 inputs give a default stride of 8 at index 0, and 9 inputs give 16 at
  // a later index.
  uint32_t row_stride =
      layer.row_stride
          ? *layer.row_stride
          : static_cast<uint32_t>(RoundUp(layer.in_size, index == 0 ? 4 : 8)) * layer.weight_size;

  RecordWriter r = RecordBegin(out, 0);
  FieldId(&r, 0xFE).U32(weight_count);
  FieldId(&r, 7).U8(layer.weight_size);
  FieldId(&r, 1);
  // With no weights the id is still written and counted, but neither padding nor tail follows.
  if (!weights.empty()) {
    out->Block(weights, kBlockAlign, BlockTailBytes(weight_count, layer.weight_size));
  }
  FieldId(&r, 0xFD).U32(bias_count);
  FieldId(&r, 8).U8(layer.bias_size);
  FieldId(&r, 2);
  if (!biases.empty()) out->Block(biases, kBlockAlign, BlockTailBytes(bias_count, layer.bias_size));
  FieldId(&r, 3).U32(static_cast<uint32_t>(layer.divisor));
  FieldId(&r, 4).U32(layer.in_size);
  FieldId(&r, 5).U32(layer.out_size);
  FieldId(&r, 6).U32(row_stride);
  OptionalField(&r, 9, layer.linear, kPutU8);
  OptionalField(&r, 10, layer.patch_size, kPutU8);
  OptionalField(&r, 11, layer.reserved11, kPutU16);
  OptionalField(&r, 12, layer.reserved12, kPutU16);
  OptionalField(&r, 13, layer.reserved13, kPutU16);
  OptionalField(&r, 14, layer.kind, kPutU8);
  if (layer.patch) {
    FieldId(&r, 15);
    WritePatch(*layer.patch, out);
  }
  RecordEnd(r);
}

void WriteNet(const NetSpec& net, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 1);
  out->U16(kNetVersion);
  FieldId(&r, 1).U32(static_cast<uint32_t>(net.layers.size()));
  FieldId(&r, 2);
  // The layers follow one another with no id or separator; only field 1 tells how many there are.
  // The index matters because the first layer rounds its default stride differently.
  for (uint32_t i = 0; i < net.layers.size(); ++i) WriteLayer(net.layers[i], i, out);
  FieldId(&r, 3).U8(net.reserved3);
  FieldId(&r, 4).U8(net.reserved4);
  FieldId(&r, 5).U32(net.reserved5);
  RecordEnd(r);
}

void WriteMel(const MelSpec& mel, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  OptionalField(&r, 1, mel.reserved1, kPutU32);
  FieldId(&r, 2).U32(mel.num_channels);
  FieldId(&r, 3).F32(mel.upper_hz);
  FieldId(&r, 4).F32(mel.lower_hz);
  FieldId(&r, 5).U32(mel.log_scale);
  RecordEnd(r);
}

void WriteNoiseFloor(const NoiseFloorSpec& noise_floor, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  OptionalField(&r, 1, noise_floor.smoothing, kPutF32);
  OptionalField(&r, 2, noise_floor.floor_ratio, kPutF32);
  OptionalField(&r, 3, noise_floor.clamp, kPutU32);
  RecordEnd(r);
}

void WriteInputGain(const InputGainSpec& input_gain, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  OptionalField(&r, 1, input_gain.enabled, kPutU32);
  OptionalField(&r, 2, input_gain.max_gain_a, kPutF32);
  OptionalField(&r, 3, input_gain.max_gain_b, kPutF32);
  OptionalField(&r, 4, input_gain.level_multiplier, kPutU16);
  OptionalField(&r, 5, input_gain.delay_ms, kPutF32);
  OptionalField(&r, 6, input_gain.unit_ms, kPutU32);
  RecordEnd(r);
}

void WriteFeature(const FeatureSpec& feature, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  FieldId(&r, 1).U32(feature.step_ms);
  FieldId(&r, 2).U32(feature.window_ms);
  FieldId(&r, 3).F32(feature.preemphasis);
  FieldId(&r, 4).U32(feature.context_left);
  FieldId(&r, 5).U32(feature.context_right);
  FieldId(&r, 6).U32(feature.stride_frames);
  // The id counts towards this record; the bytes after it belong to the nested one, which opens
  // its own count.
  FieldId(&r, 7);
  WriteMel(feature.mel, out);
  FieldId(&r, 8);
  WriteNoiseFloor(feature.noise_floor, out);
  if (feature.input_gain) {
    FieldId(&r, 9);
    WriteInputGain(*feature.input_gain, out);
  }
  RecordEnd(r);
}

void WritePhrase(const PhraseSpec& phrase, ByteBuilder* out) {
  std::vector<uint8_t> sequence;
  for (int16_t index : phrase.sequence) {
    uint16_t bits = static_cast<uint16_t>(index);
    sequence.push_back(static_cast<uint8_t>(bits));
    sequence.push_back(static_cast<uint8_t>(bits >> 8));
  }
  RecordWriter r = RecordBegin(out, 0);
  FieldId(&r, 1).F32(phrase.threshold);
  FieldId(&r, 2).U16(static_cast<uint16_t>(phrase.sequence.size()));
  FieldId(&r, 3);
  if (!sequence.empty()) out->Block(sequence, 2, 0);
  RecordEnd(r);
}

void WriteOutput(const OutputSpec& output, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  FieldId(&r, 1).U16(output.smooth_frames);
  FieldId(&r, 2).F32(output.floor);
  RecordEnd(r);
}

void WriteDecision(const DecisionSpec& decision, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  // Both array sizes are written before either array; an empty array leaves just its id.
  FieldId(&r, 1).U32(static_cast<uint32_t>(decision.phrases.size()));
  FieldId(&r, 2).U32(static_cast<uint32_t>(decision.outputs.size()));
  FieldId(&r, 3);
  for (const PhraseSpec& phrase : decision.phrases) WritePhrase(phrase, out);
  FieldId(&r, 4);
  for (const OutputSpec& output : decision.outputs) WriteOutput(output, out);
  FieldId(&r, 5).U32(decision.history_frames);
  RecordEnd(r);
}

void WriteSpeaker(const SpeakerSpec& speaker, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  FieldId(&r, 1).U64(speaker.id);
  FieldId(&r, 2).F32(speaker.threshold);
  OptionalField(&r, 3, speaker.pooling, kPutU8);
  RecordEnd(r);
}

void WriteHeader(const HeaderSpec& header, ByteBuilder* out) {
  RecordWriter r = RecordBegin(out, 0);
  OptionalField(&r, 1, header.reserved1, kPutU32);
  FieldId(&r, 2);
  WriteFeature(header.feature, out);
  FieldId(&r, 3);
  WriteDecision(header.main_decision, out);
  if (header.speaker) {
    FieldId(&r, 4);
    WriteSpeaker(*header.speaker, out);
  }
  if (header.gate_decision) {
    FieldId(&r, 5);
    WriteDecision(*header.gate_decision, out);
  }
  OptionalField(&r, 6, header.extra_frames, kPutU32);
  OptionalField(&r, 7, header.gate_hold_steps, kPutU32);
  OptionalField(&r, 8, header.reserved8, kPutU32);
  RecordEnd(r);
}

std::vector<uint8_t> WriteModel(const ModelSpec& model) {
  ByteBuilder out;
  // Starts at 2 for the magic and the version. The header and main network make it 4, each
  // optional network adds one and a trailer two.
  RecordWriter r = RecordBegin(&out, 2);
  out.U8(kModelMagic[0]).U8(kModelMagic[1]).U16(kModelVersion);
  FieldId(&r, 1);
  WriteHeader(model.header, &out);
  FieldId(&r, 2);
  WriteNet(model.main_net, &out);
  if (model.gate_net) {
    FieldId(&r, 3);
    WriteNet(*model.gate_net, &out);
  }
  if (model.speaker_net) {
    FieldId(&r, 4);
    WriteNet(*model.speaker_net, &out);
  }
  if (model.trailer) {
    uint32_t length = static_cast<uint32_t>(model.trailer->leading.size()) + kDigestTextSize;
    FieldId(&r, 0xFE).U16(static_cast<uint16_t>(length));
    // The digest's place is zeroed for now. The padding goes between the id and the leading bytes,
    // and the length written above doesn't include it.
    FieldId(&r, 0xFF).Align(kBlockAlign).Append(model.trailer->leading).Zeros(kDigestTextSize);
  }
  RecordEnd(r);
  // The count byte must be patched first, since the digest covers it.
  if (model.trailer) FillModelDigest(&out.bytes);
  return out.bytes;
}

void FillModelDigest(std::vector<uint8_t>* bytes) {
  uint32_t size = static_cast<uint32_t>(bytes->size());
  uint8_t text[kDigestTextSize];
  // The image stays untouched when no digest can be computed. The last kDigestTextSize bytes are
  // outside the digest, so filling it in again gives the same text.
  if (ModelComputeDigest(bytes->data(), size, text)) {
    std::memcpy(bytes->data() + size - kDigestTextSize, text, kDigestTextSize);
  }
}

}  // namespace testing
}  // namespace hotword
