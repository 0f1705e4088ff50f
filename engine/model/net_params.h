// Network records of the model file: NetParams (typed, version 0x0080), its LayerParams array
// and each layer's PatchParams. Weights and biases point into the caller's model bytes.
#ifndef ENGINE_MODEL_NET_PARAMS_H_
#define ENGINE_MODEL_NET_PARAMS_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"
#include "engine/model/record.h"

namespace hotword {

constexpr uint16_t kNetVersion = 0x0080;

enum LayerKind : uint32_t {
  kLayerDense = 0,
  kLayerLocal = 1,    // own weight rows for every patch
  kLayerConv = 2,     // the same rows for all patches
  kLayerMaxPool = 3,  // element-wise maximum over groups of vectors
};

struct PatchParams {
  uint8_t kt;                // patch length in frames
  uint8_t kf;                // patch height in channels; max pooling: vectors per group
  uint8_t stride_t;          // frames between patches
  uint8_t stride_f;          // channels between patches; max pooling: vectors between groups
  uint16_t units_per_patch;  // outputs per patch; max pooling: length of one vector
};

struct LayerParams {
  uint32_t weight_count;   // elements in the weights block; sizes it, not consulted afterwards
  const uint8_t* weights;  // signed 8-bit weights inside the model bytes, null when empty
  uint32_t bias_count;     // elements in the biases block
  const uint8_t* biases;   // signed 32-bit little-endian biases inside the model bytes
  uint32_t divisor;        // used as int32: sums are divided by it (truncating toward zero)
  uint32_t in_size;
  uint32_t out_size;
  uint32_t row_stride;  // row pitch in bytes; divided by weight_size when it is 1, 2, 4 or 8
  uint8_t weight_size;  // bytes per weight element in the file
  uint8_t bias_size;    // bytes per bias element in the file
  uint32_t linear;      // non-zero: no rectifier before the division
  uint8_t patch_size;   // non-zero k: k x k patches stepping k, whatever patch holds
  uint16_t reserved11;
  uint16_t reserved12;
  uint16_t reserved13;
  uint32_t kind;      // LayerKind
  PatchParams patch;  // used when kind is not 0 and patch_size is 0
};

struct NetParams {
  uint32_t layer_count;  // at least 2
  LayerParams* layers;   // layer_count records in the arena
  uint8_t reserved3;
  uint8_t reserved4;
  uint32_t reserved5;
};

// The field tables that the readers below follow.
extern const RecordSpec kNetParamsRecord;
extern const RecordSpec kLayerParamsRecord;
extern const RecordSpec kPatchParamsRecord;

NetParams* ReadNetParams(ByteReader* reader, NetParams* destination, int* ok, Arena* arena);
LayerParams* ReadLayerParams(ByteReader* reader, LayerParams* destination, int* ok, Arena* arena);
PatchParams* ReadPatchParams(ByteReader* reader, PatchParams* destination, int* ok, Arena* arena);

}  // namespace hotword

#endif  // ENGINE_MODEL_NET_PARAMS_H_
