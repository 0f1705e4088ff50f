// Decision records of the model file: DecisionParams with its PhraseParams and OutputParams
// arrays. Every field of the three records is required.
#ifndef ENGINE_MODEL_DECISION_PARAMS_H_
#define ENGINE_MODEL_DECISION_PARAMS_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"
#include "engine/model/record.h"

namespace hotword {

constexpr uint16_t kMaxPhraseLength = 0x7FFF;  // the length is a signed 16-bit count

struct PhraseParams {
  float threshold;          // 0.0 .. 1.0 on the phrase score
  uint16_t length;          // states of the phrase, 0 .. 32767
  const uint8_t* sequence;  // length int16 little-endian output indices in the model bytes
};

struct OutputParams {
  uint16_t smooth_frames;  // moving-average window in feature frames
  float floor;             // smoothed posteriors below it count as 0
};

struct DecisionParams {
  uint32_t phrase_count;
  uint32_t output_count;
  PhraseParams* phrases;  // phrase_count records, null when 0
  OutputParams* outputs;  // output_count records, null when 0
  uint32_t history_frames;
};

// The field tables that the readers below follow.
extern const RecordSpec kDecisionParamsRecord;
extern const RecordSpec kPhraseParamsRecord;
extern const RecordSpec kOutputParamsRecord;

DecisionParams* ReadDecisionParams(ByteReader* reader, DecisionParams* destination, int* ok,
                                   Arena* arena);
PhraseParams* ReadPhraseParams(ByteReader* reader, PhraseParams* destination, int* ok,
                               Arena* arena);
OutputParams* ReadOutputParams(ByteReader* reader, OutputParams* destination, int* ok,
                               Arena* arena);

}  // namespace hotword

#endif  // ENGINE_MODEL_DECISION_PARAMS_H_
