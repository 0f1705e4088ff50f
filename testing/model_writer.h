// Builds model-file images for tests, by the record encoding the engine reads: item counts,
// field ids, little-endian scalars, embedded and pointer records (0xFF for an absent one),
// record arrays, raw blocks padded to their alignment and followed by their tails.
//
// Two layers:
// - ByteBuilder appends raw pieces and patches bytes at offsets, for images of any shape,
//   broken ones included (wrong counts, missing fields, blocks past the end).
// - ModelSpec and the Write... functions describe whole records in plain C++ and write them.
//   A default ModelSpec is the small 285-byte example model (1 channel, one phrase of one
//   output, two one-weight layers); tests change what they need. Optional fields are written
//   only when set, in id order.
#ifndef TESTING_MODEL_WRITER_H_
#define TESTING_MODEL_WRITER_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace hotword {
namespace testing {

struct ByteBuilder {
  std::vector<uint8_t> bytes;

  ByteBuilder& U8(uint8_t v);
  ByteBuilder& U16(uint16_t v);
  ByteBuilder& U32(uint32_t v);
  ByteBuilder& U64(uint64_t v);
  ByteBuilder& F32(float v);
  ByteBuilder& Id(uint8_t field_id) { return U8(field_id); }
  ByteBuilder& Append(const std::vector<uint8_t>& more);
  ByteBuilder& Zeros(uint32_t n);
  // Zero bytes up to the next offset that is a multiple of n.
  ByteBuilder& Align(uint32_t n);
  // A raw block: pad to align, the block's bytes, then tail_bytes zero bytes.
  ByteBuilder& Block(const std::vector<uint8_t>& block, uint32_t align, uint32_t tail_bytes);

  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
  void Patch8(uint32_t offset, uint8_t v);
  void Patch16(uint32_t offset, uint16_t v);
  void Patch32(uint32_t offset, uint32_t v);
};

// Bytes of the tail after a block of count elements of elem_size bytes (to a multiple of 8).
uint32_t BlockTailBytes(uint32_t count, uint32_t elem_size);

struct PatchSpec {
  std::optional<uint8_t> kt, kf, stride_t, stride_f;
  std::optional<uint16_t> units_per_patch;
};

// One layer record as the writer puts it in the file (the engine's LayerSpec is what the network
// builds from such a record).
struct LayerRecordSpec {
  std::vector<int8_t> weights = {64};  // the block's bytes; weight_count = size / weight_size
  std::vector<int32_t> biases = {0};   // one bias_size-byte little-endian element each
  int32_t divisor = 1;
  uint32_t in_size = 1;
  uint32_t out_size = 1;
  // Bytes between weight rows; unset: in_size rounded up to 4 (first layer) or 8 (others),
  // times weight_size.
  std::optional<uint32_t> row_stride;
  uint8_t weight_size = 1;
  uint8_t bias_size = 4;
  std::optional<uint8_t> linear, patch_size, kind;
  std::optional<uint16_t> reserved11, reserved12, reserved13;
  std::optional<PatchSpec> patch;
};

struct NetSpec {
  std::vector<LayerRecordSpec> layers = std::vector<LayerRecordSpec>(2);
  uint8_t reserved3 = 0;
  uint8_t reserved4 = 0;
  uint32_t reserved5 = 0;
};

struct MelSpec {
  std::optional<uint32_t> reserved1;
  uint32_t num_channels = 1;
  float upper_hz = 500.0f;
  float lower_hz = 100.0f;
  uint32_t log_scale = 1;
};

struct NoiseFloorSpec {
  std::optional<float> smoothing, floor_ratio;
  std::optional<uint32_t> clamp;
};

struct InputGainSpec {
  std::optional<uint32_t> enabled;
  std::optional<float> max_gain_a, max_gain_b;
  std::optional<uint16_t> level_multiplier;
  std::optional<float> delay_ms;
  std::optional<uint32_t> unit_ms;
};

struct FeatureSpec {
  uint32_t step_ms = 10;
  uint32_t window_ms = 25;
  float preemphasis = 0.5f;
  uint32_t context_left = 0;
  uint32_t context_right = 0;
  uint32_t stride_frames = 1;
  MelSpec mel;
  NoiseFloorSpec noise_floor;
  std::optional<InputGainSpec> input_gain;  // unset: field 9 absent (gain stage off)
};

struct PhraseSpec {
  float threshold = 0.5f;
  std::vector<int16_t> sequence = {0};  // output indices; length = size
};

struct OutputSpec {
  uint16_t smooth_frames = 1;
  float floor = 0.0f;
};

struct DecisionSpec {
  std::vector<PhraseSpec> phrases = std::vector<PhraseSpec>(1);
  std::vector<OutputSpec> outputs = std::vector<OutputSpec>(1);
  uint32_t history_frames = 1;
};

struct SpeakerSpec {
  uint64_t id = 1;
  float threshold = 0.5f;
  std::optional<uint8_t> pooling;
};

struct HeaderSpec {
  std::optional<uint32_t> reserved1;
  FeatureSpec feature;
  DecisionSpec main_decision;
  std::optional<SpeakerSpec> speaker;         // required by a speaker network
  std::optional<DecisionSpec> gate_decision;  // required by a gate network
  std::optional<uint32_t> extra_frames, gate_hold_steps, reserved8;
};

// The self-verifying trailer: 0xFE with the length, 0xFF, pad to 16, the leading bytes, then
// the 22-character digest text of the file's first size - 23 bytes and a zero byte, ending the
// file.
struct TrailerSpec {
  std::vector<uint8_t> leading;  // trailer_len = leading.size() + 23
};

struct ModelSpec {
  HeaderSpec header;
  NetSpec main_net;
  std::optional<NetSpec> gate_net;
  std::optional<NetSpec> speaker_net;
  std::optional<TrailerSpec> trailer;
};

// Whole records, appended to out. The layer's index decides its default row stride.
void WriteLayer(const LayerRecordSpec& layer, uint32_t index, ByteBuilder* out);
void WriteNet(const NetSpec& net, ByteBuilder* out);
void WritePatch(const PatchSpec& patch, ByteBuilder* out);
void WriteMel(const MelSpec& mel, ByteBuilder* out);
void WriteNoiseFloor(const NoiseFloorSpec& noise_floor, ByteBuilder* out);
void WriteInputGain(const InputGainSpec& input_gain, ByteBuilder* out);
void WriteFeature(const FeatureSpec& feature, ByteBuilder* out);
void WritePhrase(const PhraseSpec& phrase, ByteBuilder* out);
void WriteOutput(const OutputSpec& output, ByteBuilder* out);
void WriteDecision(const DecisionSpec& decision, ByteBuilder* out);
void WriteSpeaker(const SpeakerSpec& speaker, ByteBuilder* out);
void WriteHeader(const HeaderSpec& header, ByteBuilder* out);

// The whole model file; with a trailer its digest is filled in.
std::vector<uint8_t> WriteModel(const ModelSpec& model);

// Writes the digest text of bytes[0 .. size - 23) into the last 23 bytes (the file must end in
// a trailer of at least 23 bytes). Call it again after patching bytes of a digested image.
void FillModelDigest(std::vector<uint8_t>* bytes);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_MODEL_WRITER_H_
