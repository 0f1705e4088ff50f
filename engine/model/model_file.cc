/*
 * Describes the model file as a tree of field tables and reads it through ReadRecord. The tables
 * are built from the leaves up: the feature settings refer to the mel, noise and gain specs, the
 * header to the feature, decision and speaker specs, and the file to the header and network specs.
 * Rules that a single field cannot express sit in check functions attached to the specs. The
 * smaller readers start at an inner record with the same spec that the full read uses.
 */
#include "engine/model/model_file.h"

#include <iterator>

namespace hotword {
namespace {

// An optional entry names the value used when the item is absent, here 12 for reserved1. For the
// required entries that last argument is just a filler.
constexpr FieldSpec kMelParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(MelParams, reserved1), 4, kOptional, 12),
    FieldUnsigned(2, HOTWORD_MEMBER(MelParams, num_channels), 4, kRequired, 0),
    FieldFloat(3, HOTWORD_MEMBER(MelParams, upper_hz), kRequired, 0.0f),
    FieldFloat(4, HOTWORD_MEMBER(MelParams, lower_hz), kRequired, 0.0f),
    FieldUnsigned(5, HOTWORD_MEMBER(MelParams, log_scale), 4, kRequired, 0),
};

// Every field is optional, so a record with no items is valid and yields 0.04, 0.05 and 0.
constexpr FieldSpec kNoiseFloorParamsFields[] = {
    FieldFloat(1, HOTWORD_MEMBER(NoiseFloorParams, smoothing), kOptional, 0.04f),
    FieldFloat(2, HOTWORD_MEMBER(NoiseFloorParams, floor_ratio), kOptional, 0.05f),
    FieldUnsigned(3, HOTWORD_MEMBER(NoiseFloorParams, clamp), 4, kOptional, 0),
};

// level_multiplier is the one 2-byte item here. The width decides how many bytes are consumed, so
// a wrong one would shift every item after it.
constexpr FieldSpec kInputGainParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(InputGainParams, enabled), 4, kOptional, 0),
    FieldFloat(2, HOTWORD_MEMBER(InputGainParams, max_gain_a), kOptional, 30.0f),
    FieldFloat(3, HOTWORD_MEMBER(InputGainParams, max_gain_b), kOptional, 10.0f),
    FieldUnsigned(4, HOTWORD_MEMBER(InputGainParams, level_multiplier), 2, kOptional, 10),
    FieldFloat(5, HOTWORD_MEMBER(InputGainParams, delay_ms), kOptional, 100.0f),
    FieldUnsigned(6, HOTWORD_MEMBER(InputGainParams, unit_ms), 4, kOptional, 10),
};

}  // namespace

// This spec and the next two are defined before the feature table, which stores their addresses.
// std::size takes the field count from the table itself, so adding an entry needs no second edit.
const RecordSpec kMelParamsRecord = {sizeof(MelParams),           /*header_count=*/0,
                                     /*header=*/nullptr,          kMelParamsFields,
                                     std::size(kMelParamsFields), /*check=*/nullptr};
const RecordSpec kNoiseFloorParamsRecord = {sizeof(NoiseFloorParams),
                                            /*header_count=*/0,
                                            /*header=*/nullptr,
                                            kNoiseFloorParamsFields,
                                            std::size(kNoiseFloorParamsFields),
                                            /*check=*/nullptr};
const RecordSpec kInputGainParamsRecord = {sizeof(InputGainParams),
                                           /*header_count=*/0,
                                           /*header=*/nullptr,
                                           kInputGainParamsFields,
                                           std::size(kInputGainParamsFields),
                                           /*check=*/nullptr};

namespace {

// A network step of 0 frames would divide the decision windows by zero.
int FeatureParamsCheck(const void* record) {
  // Marking the field as required only proves that it is present; a stored 0 has to be caught
  // here.
  return static_cast<const FeatureParams*>(record)->stride_frames != 0;
}

// Fields 7 to 9 are records held inside FeatureParams itself, not behind pointers, so there is no
// null to test for an absent input_gain.
constexpr FieldSpec kFeatureParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(FeatureParams, step_ms), 4, kRequired, 0),
    FieldUnsigned(2, HOTWORD_MEMBER(FeatureParams, window_ms), 4, kRequired, 0),
    FieldFloat(3, HOTWORD_MEMBER(FeatureParams, preemphasis), kRequired, 0.0f),
    FieldUnsigned(4, HOTWORD_MEMBER(FeatureParams, context_left), 4, kRequired, 0),
    FieldUnsigned(5, HOTWORD_MEMBER(FeatureParams, context_right), 4, kRequired, 0),
    FieldUnsigned(6, HOTWORD_MEMBER(FeatureParams, stride_frames), 4, kRequired, 0),
    FieldOfRecords(7, kFieldRecord, HOTWORD_MEMBER(FeatureParams, mel), &kMelParamsRecord,
                   kRequired),
    FieldOfRecords(8, kFieldRecord, HOTWORD_MEMBER(FeatureParams, noise_floor),
                   &kNoiseFloorParamsRecord, kRequired),
    FieldOfRecords(9, kFieldRecord, HOTWORD_MEMBER(FeatureParams, input_gain),
                   &kInputGainParamsRecord, kOptional),
};

}  // namespace

// The check belongs to the spec, so it applies both to a feature record inside a header and to one
// read alone.
const RecordSpec kFeatureParamsRecord = {
    sizeof(FeatureParams),           /*header_count=*/0, /*header=*/nullptr, kFeatureParamsFields,
    std::size(kFeatureParamsFields), FeatureParamsCheck};

namespace {

// The main decision settings are embedded and required. The speaker and gate settings are optional
// pointers, and whether they may be missing depends on the networks, which lie outside the header;
// ModelFileCheck decides that.
constexpr FieldSpec kModelHeaderFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(ModelHeader, reserved1), 4, kOptional, 0),
    FieldOfRecords(2, kFieldRecord, HOTWORD_MEMBER(ModelHeader, feature), &kFeatureParamsRecord,
                   kRequired),
    FieldOfRecords(3, kFieldRecord, HOTWORD_MEMBER(ModelHeader, main_decision),
                   &kDecisionParamsRecord, kRequired),
    FieldOfRecords(4, kFieldPointer, HOTWORD_MEMBER(ModelHeader, speaker), &kSpeakerParamsRecord,
                   kOptional),
    FieldOfRecords(5, kFieldPointer, HOTWORD_MEMBER(ModelHeader, gate_decision),
                   &kDecisionParamsRecord, kOptional),
    FieldUnsigned(6, HOTWORD_MEMBER(ModelHeader, extra_frames), 4, kOptional, 0),
    FieldUnsigned(7, HOTWORD_MEMBER(ModelHeader, gate_hold_steps), 4, kOptional, 0),
    FieldUnsigned(8, HOTWORD_MEMBER(ModelHeader, reserved8), 4, kOptional, 0),
};

}  // namespace

// No check here: the header cannot be judged without the networks that follow it in the file.
const RecordSpec kModelHeaderRecord = {
    sizeof(ModelHeader),           /*header_count=*/0, /*header=*/nullptr, kModelHeaderFields,
    std::size(kModelHeaderFields), /*check=*/nullptr};

namespace {

// The file as a whole: a main network, decision settings for a gate network, speaker settings
// for a speaker network, and a trailer long enough to carry a digest must be there.
int ModelFileCheck(const void* record) {
  const ModelFile* file = static_cast<const ModelFile*>(record);
  // The table marks the main network as optional, so its absence has to be refused here.
  if (file->main_net == nullptr) return 0;
  // The rule runs one way: a gate network needs its settings, but settings without a network are
  // accepted. The speaker rule below works the same way.
  if (file->gate_net != nullptr && file->header.gate_decision == nullptr) return 0;
  if (file->speaker_net != nullptr && file->header.speaker == nullptr) return 0;
  // Only a length that could hold the 23-byte digest text demands the bytes. A length of 22
  // without a trailer passes, and so does a file with neither item, where the length defaults to
  // 0.
  if (file->trailer_len >= kDigestTextSize && file->trailer == nullptr) return 0;
  return 1;
}

// "qv" read as one little-endian 16-bit item, then the version.
constexpr uint16_t kModelFileHeader[] = {
    static_cast<uint16_t>(kModelMagic[0] | kModelMagic[1] << 8), kModelVersion};

// The three networks share one spec and differ only in the member they fill. The trailer takes its
// size from item 0xFE, so that item has to come first. Being a 2-byte count, it limits the trailer
// to 65535 bytes. Alignment works on the offset in the data: a payload reached at offset 37 would
// start at 48.
constexpr FieldSpec kModelFileFields[] = {
    FieldOfRecords(1, kFieldRecord, HOTWORD_MEMBER(ModelFile, header), &kModelHeaderRecord,
                   kRequired),
    FieldOfRecords(2, kFieldPointer, HOTWORD_MEMBER(ModelFile, main_net), &kNetParamsRecord,
                   kOptional),
    FieldOfRecords(3, kFieldPointer, HOTWORD_MEMBER(ModelFile, gate_net), &kNetParamsRecord,
                   kOptional),
    FieldOfRecords(4, kFieldPointer, HOTWORD_MEMBER(ModelFile, speaker_net), &kNetParamsRecord,
                   kOptional),
    FieldUnsigned(0xFE, HOTWORD_MEMBER(ModelFile, trailer_len), 2, kOptional, 0),
    // trailer_len bytes at a 16-aligned offset, no tail.
    FieldBlock(0xFF, HOTWORD_MEMBER(ModelFile, trailer), kOptional, /*count_id=*/0xFE,
               /*elem_size_id=*/0, /*elem_size=*/1, /*align=*/kBlockAlign, /*tail=*/0),
};

}  // namespace

// Unlike the other records here, the file starts with fixed 16-bit items before its fields. 'q' is
// 0x71 and 'v' is 0x76, so the first item is 0x7671, and the version follows it.
const RecordSpec kModelFileRecord = {sizeof(ModelFile),
                                     /*header_count=*/std::size(kModelFileHeader),
                                     kModelFileHeader,
                                     kModelFileFields,
                                     std::size(kModelFileFields),
                                     ModelFileCheck};

// Reads the whole tree in one call. Trailer and sequence pointers refer to the bytes behind reader
// and not to copies, so those bytes have to outlive the returned record.
ModelFile* ReadModelFile(ByteReader* reader, ModelFile* destination, int* ok, Arena* arena) {
  return static_cast<ModelFile*>(ReadRecord(&kModelFileRecord, reader, destination, ok, arena));
}

// Reads a header alone, without the rules of ModelFileCheck: a missing gate or speaker record is
// then simply a null pointer.
ModelHeader* ReadModelHeader(ByteReader* reader, ModelHeader* destination, int* ok, Arena* arena) {
  return static_cast<ModelHeader*>(ReadRecord(&kModelHeaderRecord, reader, destination, ok, arena));
}

// Fails on a stride_frames of 0 as the full read does, because both go through the same spec.
FeatureParams* ReadFeatureParams(ByteReader* reader, FeatureParams* destination, int* ok,
                                 Arena* arena) {
  return static_cast<FeatureParams*>(
      ReadRecord(&kFeatureParamsRecord, reader, destination, ok, arena));
}

// Uses the spec that the feature table points to, so a change to the mel fields affects nested and
// separate reads alike.
MelParams* ReadMelParams(ByteReader* reader, MelParams* destination, int* ok, Arena* arena) {
  return static_cast<MelParams*>(ReadRecord(&kMelParamsRecord, reader, destination, ok, arena));
}

// A null result can only mean failure, not an empty record, since an empty one is valid and yields
// the defaults.
NoiseFloorParams* ReadNoiseFloorParams(ByteReader* reader, NoiseFloorParams* destination, int* ok,
                                       Arena* arena) {
  return static_cast<NoiseFloorParams*>(
      ReadRecord(&kNoiseFloorParamsRecord, reader, destination, ok, arena));
}

// The cast relies on the spec being sized for InputGainParams; pairing a reader with another
// record's spec would still compile, because ReadRecord is untyped.
InputGainParams* ReadInputGainParams(ByteReader* reader, InputGainParams* destination, int* ok,
                                     Arena* arena) {
  return static_cast<InputGainParams*>(
      ReadRecord(&kInputGainParamsRecord, reader, destination, ok, arena));
}

}  // namespace hotword
