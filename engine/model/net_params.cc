/*
 * Describes the three network records as data and hands them to one generic reader. The tables
 * nest: a network's field 2 holds an array of layers, and a layer's field 15 holds a patch, so
 * reading a network also reads its layers and patches. An entry gives a field's id, its member,
 * its size in the file and whether it must appear. Counts and element sizes have to arrive before
 * the block or array they size.
 */
#include "engine/model/net_params.h"

#include <iterator>

namespace hotword {
namespace {

// All optional with 0, so a layer that gives no patch, or an empty one, gets a patch of zeros.
constexpr FieldSpec kPatchParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(PatchParams, kt), 1, kOptional, 0),
    FieldUnsigned(2, HOTWORD_MEMBER(PatchParams, kf), 1, kOptional, 0),
    FieldUnsigned(3, HOTWORD_MEMBER(PatchParams, stride_t), 1, kOptional, 0),
    FieldUnsigned(4, HOTWORD_MEMBER(PatchParams, stride_f), 1, kOptional, 0),
    FieldUnsigned(5, HOTWORD_MEMBER(PatchParams, units_per_patch), 2, kOptional, 0),
};

}  // namespace

const RecordSpec kPatchParamsRecord = {
    sizeof(PatchParams),           /*header_count=*/0, /*header=*/nullptr, kPatchParamsFields,
    std::size(kPatchParamsFields), /*check=*/nullptr};

namespace {

// The file size of a field can be smaller than its member: linear and kind are one byte there and
// uint32_t here. Blocks are sized by two earlier fields: 0xFE = 3 and field 7 = 2 make 6 bytes,
// then 10 of tail to fill 8 elements.
constexpr FieldSpec kLayerParamsFields[] = {
    FieldUnsigned(0xFE, HOTWORD_MEMBER(LayerParams, weight_count), 4, kRequired, 0),
    // weight_count x weight_size bytes at a 16-aligned offset, tail to 8 elements.
    FieldBlock(1, HOTWORD_MEMBER(LayerParams, weights), kRequired, /*count_id=*/0xFE,
               /*elem_size_id=*/7, /*elem_size=*/0, /*align=*/kBlockAlign, /*tail=*/1),
    FieldUnsigned(0xFD, HOTWORD_MEMBER(LayerParams, bias_count), 4, kRequired, 0),
    FieldBlock(2, HOTWORD_MEMBER(LayerParams, biases), kRequired, /*count_id=*/0xFD,
               /*elem_size_id=*/8, /*elem_size=*/0, /*align=*/kBlockAlign, /*tail=*/1),
    FieldUnsigned(3, HOTWORD_MEMBER(LayerParams, divisor), 4, kRequired, 0),
    FieldUnsigned(4, HOTWORD_MEMBER(LayerParams, in_size), 4, kRequired, 0),
    FieldUnsigned(5, HOTWORD_MEMBER(LayerParams, out_size), 4, kRequired, 0),
    FieldUnsigned(6, HOTWORD_MEMBER(LayerParams, row_stride), 4, kRequired, 0),
    FieldUnsigned(7, HOTWORD_MEMBER(LayerParams, weight_size), 1, kRequired, 0),
    FieldUnsigned(8, HOTWORD_MEMBER(LayerParams, bias_size), 1, kRequired, 0),
    FieldUnsigned(9, HOTWORD_MEMBER(LayerParams, linear), 1, kOptional, 0),
    FieldUnsigned(10, HOTWORD_MEMBER(LayerParams, patch_size), 1, kOptional, 0),
    FieldUnsigned(11, HOTWORD_MEMBER(LayerParams, reserved11), 2, kOptional, 0),
    FieldUnsigned(12, HOTWORD_MEMBER(LayerParams, reserved12), 2, kOptional, 0),
    FieldUnsigned(13, HOTWORD_MEMBER(LayerParams, reserved13), 2, kOptional, 0),
    FieldUnsigned(14, HOTWORD_MEMBER(LayerParams, kind), 1, kOptional, 0),
    FieldOfRecords(15, kFieldRecord, HOTWORD_MEMBER(LayerParams, patch), &kPatchParamsRecord,
                   kOptional),
};

}  // namespace

const RecordSpec kLayerParamsRecord = {
    sizeof(LayerParams),           /*header_count=*/0, /*header=*/nullptr, kLayerParamsFields,
    std::size(kLayerParamsFields), /*check=*/nullptr};

namespace {

// Rejects counts of 0 and 1, which the field table by itself would let through.
int NetParamsCheck(const void* record) {
  return static_cast<const NetParams*>(record)->layer_count >= 2;
}

// The version counts as one item, so a network with its five fields once each has an item count of
// 6.
constexpr uint16_t kNetParamsHeader[] = {kNetVersion};

constexpr FieldSpec kNetParamsFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(NetParams, layer_count), 4, kRequired, 0),
    FieldOfRecords(2, kFieldArray, HOTWORD_MEMBER(NetParams, layers), &kLayerParamsRecord,
                   kRequired, /*count_id=*/1),
    FieldUnsigned(3, HOTWORD_MEMBER(NetParams, reserved3), 1, kRequired, 0),
    FieldUnsigned(4, HOTWORD_MEMBER(NetParams, reserved4), 1, kRequired, 0),
    FieldUnsigned(5, HOTWORD_MEMBER(NetParams, reserved5), 4, kRequired, 0),
};

}  // namespace

const RecordSpec kNetParamsRecord = {
    sizeof(NetParams), /*header_count=*/1,          kNetParamsHeader,
    kNetParamsFields,  std::size(kNetParamsFields), NetParamsCheck};

// The cast holds only because the spec passed in has the size and member offsets of the same type.
NetParams* ReadNetParams(ByteReader* reader, NetParams* destination, int* ok, Arena* arena) {
  return static_cast<NetParams*>(ReadRecord(&kNetParamsRecord, reader, destination, ok, arena));
}

// Blocks are aligned to the position in the whole data, so a layer's bytes may not be valid at
// another start.
LayerParams* ReadLayerParams(ByteReader* reader, LayerParams* destination, int* ok, Arena* arena) {
  return static_cast<LayerParams*>(ReadRecord(&kLayerParamsRecord, reader, destination, ok, arena));
}

PatchParams* ReadPatchParams(ByteReader* reader, PatchParams* destination, int* ok, Arena* arena) {
  return static_cast<PatchParams*>(ReadRecord(&kPatchParamsRecord, reader, destination, ok, arena));
}

}  // namespace hotword
