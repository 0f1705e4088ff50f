/*
 * Describes the decision records as field tables and reads them by handing those tables to
 * ReadRecord. DecisionParams refers to the specs of its two element types, so one call reads the
 * whole tree. The element readers use the same specs, and so follow the same rules when called
 * alone.
 */
#include "engine/model/decision_params.h"

#include <iterator>

namespace hotword {
namespace {

// Bounds the length so that it stays positive as a signed 16-bit count: 0x7FFF passes, while
// 0x8000 would turn into -32768.
int PhraseParamsCheck(const void* record) {
  return static_cast<const PhraseParams*>(record)->length <= kMaxPhraseLength;
}

// The block takes its element count from field 2, so the length has to be read before the
// sequence. A length of 3 means 6 bytes.
constexpr FieldSpec kPhraseParamsFields[] = {
    FieldFloat(1, HOTWORD_MEMBER(PhraseParams, threshold), kRequired, 0.0f),
    FieldUnsigned(2, HOTWORD_MEMBER(PhraseParams, length), 2, kRequired, 0),
    // 2 x length bytes of int16 output indices at an even offset, no tail.
    FieldBlock(3, HOTWORD_MEMBER(PhraseParams, sequence), kRequired, /*count_id=*/2,
               /*elem_size_id=*/0, /*elem_size=*/2, /*align=*/2, /*tail=*/0),
};

// The width argument has to match the member: smooth_frames is a uint16_t, hence 2.
constexpr FieldSpec kOutputParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(OutputParams, smooth_frames), 2, kRequired, 0),
    FieldFloat(2, HOTWORD_MEMBER(OutputParams, floor), kRequired, 0.0f),
};

}  // namespace

// Outside the unnamed namespace because the header declares these specs extern and other tables
// point to them.
const RecordSpec kPhraseParamsRecord = {
    sizeof(PhraseParams),           /*header_count=*/0, /*header=*/nullptr, kPhraseParamsFields,
    std::size(kPhraseParamsFields), PhraseParamsCheck};
const RecordSpec kOutputParamsRecord = {
    sizeof(OutputParams),           /*header_count=*/0, /*header=*/nullptr, kOutputParamsFields,
    std::size(kOutputParamsFields), /*check=*/nullptr};

namespace {

// Each array names the field that holds its count, and that field must come earlier in the bytes:
// 1 before 3, and 2 before 4. Otherwise the order is free.
constexpr FieldSpec kDecisionParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(DecisionParams, phrase_count), 4, kRequired, 0),
    FieldUnsigned(2, HOTWORD_MEMBER(DecisionParams, output_count), 4, kRequired, 0),
    FieldOfRecords(3, kFieldArray, HOTWORD_MEMBER(DecisionParams, phrases), &kPhraseParamsRecord,
                   kRequired, /*count_id=*/1),
    FieldOfRecords(4, kFieldArray, HOTWORD_MEMBER(DecisionParams, outputs), &kOutputParamsRecord,
                   kRequired, /*count_id=*/2),
    FieldUnsigned(5, HOTWORD_MEMBER(DecisionParams, history_frames), 4, kRequired, 0),
};

}  // namespace

const RecordSpec kDecisionParamsRecord = {
    sizeof(DecisionParams),           /*header_count=*/0, /*header=*/nullptr, kDecisionParamsFields,
    std::size(kDecisionParamsFields), /*check=*/nullptr};

// ReadRecord returns an untyped pointer; the cast holds because the spec carries
// sizeof(DecisionParams). The spec and the type have to be changed together.
DecisionParams* ReadDecisionParams(ByteReader* reader, DecisionParams* destination, int* ok,
                                   Arena* arena) {
  return static_cast<DecisionParams*>(
      ReadRecord(&kDecisionParamsRecord, reader, destination, ok, arena));
}

PhraseParams* ReadPhraseParams(ByteReader* reader, PhraseParams* destination, int* ok,
                               Arena* arena) {
  return static_cast<PhraseParams*>(
      ReadRecord(&kPhraseParamsRecord, reader, destination, ok, arena));
}

OutputParams* ReadOutputParams(ByteReader* reader, OutputParams* destination, int* ok,
                               Arena* arena) {
  return static_cast<OutputParams*>(
      ReadRecord(&kOutputParamsRecord, reader, destination, ok, arena));
}

}  // namespace hotword
