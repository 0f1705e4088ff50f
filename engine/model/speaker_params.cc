/*
 * Describes the speaker settings record as a constant field table and reads it by passing that
 * table to the generic ReadRecord.
 */
#include "engine/model/speaker_params.h"

#include <iterator>

namespace hotword {
namespace {

// Pooling takes one byte in the file but 32 bits in the struct; when field 3 is absent it becomes
// 0.
constexpr FieldSpec kSpeakerParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(SpeakerParams, id), 8, kRequired, 0),
    FieldFloat(2, HOTWORD_MEMBER(SpeakerParams, threshold), kRequired, 0.0f),
    FieldUnsigned(3, HOTWORD_MEMBER(SpeakerParams, pooling), 1, kOptional, 0),
};

}  // namespace

const RecordSpec kSpeakerParamsRecord = {
    sizeof(SpeakerParams),           /*header_count=*/0, /*header=*/nullptr, kSpeakerParamsFields,
    std::size(kSpeakerParamsFields), /*check=*/nullptr};

SpeakerParams* ReadSpeakerParams(ByteReader* reader, SpeakerParams* destination, int* ok,
                                 Arena* arena) {
  return static_cast<SpeakerParams*>(
      ReadRecord(&kSpeakerParamsRecord, reader, destination, ok, arena));
}

}  // namespace hotword
