// The top level of a model file (typed record: magic "qv", version 6), its header and the
// front-end records. The trailer's last 23 bytes are the digest text and its zero byte.
#ifndef ENGINE_MODEL_MODEL_FILE_H_
#define ENGINE_MODEL_MODEL_FILE_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"
#include "engine/model/decision_params.h"
#include "engine/model/net_params.h"
#include "engine/model/record.h"
#include "engine/model/speaker_params.h"

namespace hotword {

constexpr uint8_t kModelMagic[2] = {'q', 'v'};
constexpr uint16_t kModelVersion = 6;

struct MelParams {
  uint32_t reserved1;     // default 12; no stage reads it
  uint32_t num_channels;  // mel channels, values per feature frame
  float upper_hz;         // upper edge of the filterbank
  float lower_hz;         // lower edge of the filterbank
  uint32_t log_scale;     // multiplier of the fixed-point natural logarithm
};

struct NoiseFloorParams {
  float smoothing;    // default 0.04f: weight of the newest value in the running estimate
  float floor_ratio;  // default 0.05f: fraction of its value a channel keeps at least
  uint32_t clamp;     // default 0; non-zero: the estimate drops to a value below it
};

struct InputGainParams {
  uint32_t enabled;           // default 0: gain stage off
  float max_gain_a;           // default 30.0: cap while the levels lie well apart
  float max_gain_b;           // default 10.0: cap while the levels overlap
  uint16_t level_multiplier;  // default 10
  float delay_ms;             // default 100.0: look-ahead delay
  uint32_t unit_ms;           // default 10: interval between gain updates
};

struct FeatureParams {
  uint32_t step_ms;        // frame shift
  uint32_t window_ms;      // frame length
  float preemphasis;       // coefficient alpha
  uint32_t context_left;   // frames stacked before the current frame
  uint32_t context_right;  // frames stacked after the current frame
  uint32_t stride_frames;  // feature frames per network step, at least 1
  MelParams mel;
  NoiseFloorParams noise_floor;
  InputGainParams input_gain;
};

struct ModelHeader {
  uint32_t reserved1;
  FeatureParams feature;
  DecisionParams main_decision;
  SpeakerParams* speaker;         // null when absent; required with a speaker network
  DecisionParams* gate_decision;  // null when absent; required with a gate network
  uint32_t extra_frames;          // feature-ring frames kept beyond one stacked window
  uint32_t gate_hold_steps;       // network steps the gate stays open after its last positive
  uint32_t reserved8;
};

struct ModelFile {
  ModelHeader header;
  NetParams* main_net;     // required
  NetParams* gate_net;     // null when absent
  NetParams* speaker_net;  // null when absent
  uint16_t trailer_len;
  const uint8_t* trailer;  // into the caller's bytes, null when absent
};

constexpr uint32_t kDigestTextSize = 23;  // 22 base64url characters and a zero byte

// The field tables that the readers below follow.
extern const RecordSpec kModelFileRecord;
extern const RecordSpec kModelHeaderRecord;
extern const RecordSpec kFeatureParamsRecord;
extern const RecordSpec kMelParamsRecord;
extern const RecordSpec kNoiseFloorParamsRecord;
extern const RecordSpec kInputGainParamsRecord;

ModelFile* ReadModelFile(ByteReader* reader, ModelFile* destination, int* ok, Arena* arena);
ModelHeader* ReadModelHeader(ByteReader* reader, ModelHeader* destination, int* ok, Arena* arena);
FeatureParams* ReadFeatureParams(ByteReader* reader, FeatureParams* destination, int* ok,
                                 Arena* arena);
MelParams* ReadMelParams(ByteReader* reader, MelParams* destination, int* ok, Arena* arena);
NoiseFloorParams* ReadNoiseFloorParams(ByteReader* reader, NoiseFloorParams* destination, int* ok,
                                       Arena* arena);
InputGainParams* ReadInputGainParams(ByteReader* reader, InputGainParams* destination, int* ok,
                                     Arena* arena);

}  // namespace hotword

#endif  // ENGINE_MODEL_MODEL_FILE_H_
