// Building a Net from its parameters: each layer's geometry derived, and the checks that the
// forward pass can run it without dividing by zero or reading outside the model bytes.
#include "engine/network/net.h"
#include "engine/network/net_padding.h"

namespace hotword {

namespace {

bool RequantisesAt(uint32_t kind, bool first, bool last) {
  if (last) return false;
  if (first) return kind == kLayerDense || kind == kLayerLocal || kind == kLayerConv;
  return kind == kLayerDense;
}

// Weight rows and biases that the kernel reads: rows rows of k weights each, row r starting at
// r * pitch, and one int32 bias per row; all must end at or before bytes_end.
bool RowsInsideModel(const LayerSpec& layer, uint64_t rows, uint64_t k, const uint8_t* bytes_end) {
  if (rows == 0) return true;
  if (layer.weights == nullptr || layer.biases == nullptr) return false;
  const uintptr_t end = reinterpret_cast<uintptr_t>(bytes_end);
  const uintptr_t weights = reinterpret_cast<uintptr_t>(layer.weights);
  const uintptr_t biases = reinterpret_cast<uintptr_t>(layer.biases);
  if (weights > end || biases > end) return false;
  uint64_t last_row = 0;
  if (__builtin_mul_overflow(rows - 1, uint64_t{LayerSpecRowPitch(layer)}, &last_row)) return false;
  uint64_t weight_bytes = 0;
  if (__builtin_add_overflow(last_row, k, &weight_bytes)) return false;
  if (weight_bytes > end - weights) return false;
  return rows * sizeof(int32_t) <= end - biases;  // rows < 2^33: no overflow
}

// Copies one layer and derives its patch geometry. Returns false for a derivation that divides
// by zero.
bool LayerSpecFill(const LayerParams& p, LayerSpec* layer) {
  layer->weight_count = p.weight_count;
  layer->weights = reinterpret_cast<const int8_t*>(p.weights);
  layer->bias_count = p.bias_count;
  layer->biases = p.biases;
  layer->divisor = p.divisor;
  layer->divisor_magic = NetDivisorMake(static_cast<int32_t>(p.divisor));
  layer->in_size = p.in_size;
  layer->out_size = p.out_size;
  layer->row_stride = p.row_stride;
  layer->weight_size = p.weight_size;
  layer->bias_size = p.bias_size;
  layer->linear = p.linear;
  layer->kind = p.kind;
  layer->units_per_patch = p.patch.units_per_patch;
  if (p.patch_size != 0) {
    if (layer->kind == kLayerDense) layer->kind = kLayerLocal;
    layer->kt = layer->kf = layer->stride_t = layer->stride_f = p.patch_size;
  } else if (layer->kind != kLayerDense) {
    layer->kt = p.patch.kt;
    layer->kf = p.patch.kf;
    layer->stride_t = p.patch.stride_t;
    layer->stride_f = p.patch.stride_f;
  }
  if (layer->kind == kLayerDense) return true;
  const uint32_t area = uint32_t{layer->kt} * layer->kf;
  layer->patch_area = static_cast<uint16_t>(area);
  const uint32_t units = layer->units_per_patch;
  if (units != 0) {
    layer->num_patches = static_cast<uint16_t>(layer->out_size / units);
    return true;
  }
  if (area == 0) return false;
  const uint32_t patches = layer->in_size / area;
  if (patches == 0) return false;
  layer->num_patches = static_cast<uint16_t>(patches);
  layer->units_per_patch = static_cast<uint16_t>(layer->out_size / patches);
  return true;
}

// The limits a layer must meet for the forward pass to run it without dividing by zero or
// reading outside the model bytes or its input slot.
bool LayerRunsSafely(const LayerSpec& layer, const LayerSpec* previous, bool last,
                     const uint8_t* bytes_end) {
  const bool first = previous == nullptr;
  if ((last || RequantisesAt(layer.kind, first, last)) && layer.divisor == 0) return false;
  if (first) {
    const uint64_t patch_k = RoundUp(layer.patch_area, kInt16Block);
    switch (layer.kind) {
      case kLayerDense:
        return RowsInsideModel(layer, layer.out_size, RoundUp(layer.in_size, kInt16Block),
                               bytes_end);
      case kLayerLocal:
        return RowsInsideModel(layer, uint64_t{layer.num_patches} * layer.units_per_patch, patch_k,
                               bytes_end);
      case kLayerConv:
        return RowsInsideModel(layer, layer.units_per_patch, patch_k, bytes_end);
      default:
        return true;  // computes nothing
    }
  }
  const uint64_t slot = RoundUp(previous->out_size, kSlotPad);
  if (last || layer.kind == kLayerDense) {
    const uint64_t k = RoundUp(layer.in_size, kInt8Block);
    return k <= slot && RowsInsideModel(layer, layer.out_size, k, bytes_end);
  }
  if (layer.kind == kLayerMaxPool) {
    const uint64_t units = layer.units_per_patch;
    if (units == 0 || layer.num_patches == 0) return true;  // reads nothing
    const uint64_t vectors = layer.kf > 1 ? layer.kf : 1;
    const uint64_t reach =
        (uint64_t{layer.num_patches} - 1) * layer.stride_f * units + vectors * units;
    return reach <= slot;
  }
  return true;  // a hidden layer of another kind computes nothing
}

int NetAllocLayers(Net* net, Arena* arena) {
  return ArenaAllocArrayOf<LayerSpec>(0, net->layer_count, 1, 16, &net->layers, arena);
}

}  // namespace

Net* NetCreate(const NetParams* params, Net* destination, Arena* arena, const uint8_t* bytes_end) {
  if (params == nullptr || params->layer_count < 2 || params->layers == nullptr) return nullptr;
  Net* net = ArenaRecord<Net>(destination, arena);
  if (net == nullptr) return nullptr;
  net->layer_count = params->layer_count;
  net->kernel = NetKernelBest();
  net->layers = nullptr;
  if (!NetAllocLayers(net, arena)) return nullptr;
  for (uint32_t i = 0; i < net->layer_count; ++i) {
    LayerSpec* layer = &net->layers[i];
    if (!LayerSpecFill(params->layers[i], layer)) return nullptr;
    const LayerSpec* previous = i == 0 ? nullptr : &net->layers[i - 1];
    if (!LayerRunsSafely(*layer, previous, i + 1 == net->layer_count, bytes_end)) return nullptr;
  }
  return net;
}

uint32_t NetOutputCount(const Net* net) { return net->layers[net->layer_count - 1].out_size; }

uint32_t NetInputSize(const Net* net) { return net->layers[0].in_size; }

uint32_t NetOutputDivisor(const Net* net) { return net->layers[net->layer_count - 1].divisor; }

}  // namespace hotword
