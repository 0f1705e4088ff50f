// The speaker settings record of the model file.
#ifndef ENGINE_MODEL_SPEAKER_PARAMS_H_
#define ENGINE_MODEL_SPEAKER_PARAMS_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"
#include "engine/model/record.h"

namespace hotword {

struct SpeakerParams {
  uint64_t id;       // a voice print loads only into a model with the same id
  float threshold;   // cosine threshold of the check, 1.0 for identical directions
  uint32_t pooling;  // PoolingMode: 0 mean, 1 maximum; other values pool nothing
};

// The field table that ReadSpeakerParams follows.
extern const RecordSpec kSpeakerParamsRecord;

SpeakerParams* ReadSpeakerParams(ByteReader* reader, SpeakerParams* destination, int* ok,
                                 Arena* arena);

}  // namespace hotword

#endif  // ENGINE_MODEL_SPEAKER_PARAMS_H_
