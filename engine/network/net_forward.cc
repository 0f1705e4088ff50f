// The activations of one network and the forward pass through its layers.
#include <cstring>

#include "engine/network/net.h"
#include "engine/network/net_padding.h"
#include "engine/util/bytes.h"

namespace hotword {

namespace {

// Biases lie in the model bytes with no alignment promise beyond the file's own.
int32_t BiasAt(const uint8_t* biases, uint32_t row) {
  return LoadLe32Signed(biases + size_t{row} * sizeof(int32_t));
}

// Rows are computed in runs of this many dot products (one kernel call each).
constexpr uint32_t kRowRun = 128;

// The sums of one kernel call over the patches of a first layer.
constexpr uint32_t kPatchRun = 512;

// Outputs first .. first + count - 1 of a requantising layer from rows row .. row + count - 1
// (int16 inputs).
void RequantisedRowsInt16(NetKernel kernel, const int16_t* x, const LayerSpec& layer, uint32_t k,
                          uint32_t row, uint32_t count, int8_t* out) {
  const size_t pitch = LayerSpecRowPitch(layer);
  int32_t dots[kRowRun];
  for (uint32_t i = 0; i < count; i += kRowRun) {
    const uint32_t n = count - i < kRowRun ? count - i : kRowRun;
    NetDotsInt16Unchecked(kernel, x, layer.weights + (row + i) * pitch, pitch, k, n, dots);
    NetRequantiseUnchecked(kernel, dots, layer.biases + size_t{row + i} * sizeof(int32_t), n,
                           layer.linear, layer.divisor_magic, out + i);
  }
}

void DenseInt8Layer(NetKernel kernel, const int8_t* input, const LayerSpec& layer, int8_t* output) {
  const size_t pitch = LayerSpecRowPitch(layer);
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt8Block));
  int32_t dots[kRowRun];
  for (uint32_t o = 0; o < layer.out_size; o += kRowRun) {
    const uint32_t n = layer.out_size - o < kRowRun ? layer.out_size - o : kRowRun;
    NetDotsInt8Unchecked(kernel, input, layer.weights + o * pitch, pitch, k, n, dots);
    NetRequantiseUnchecked(kernel, dots, layer.biases + size_t{o} * sizeof(int32_t), n,
                           layer.linear, layer.divisor_magic, output + o);
  }
}

void LastLayer(NetKernel kernel, const int8_t* input, const LayerSpec& layer, int32_t* logits) {
  const size_t pitch = LayerSpecRowPitch(layer);
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt8Block));
  NetDotsInt8Unchecked(kernel, input, layer.weights, pitch, k, layer.out_size, logits);
  for (uint32_t o = 0; o < layer.out_size; ++o) {
    logits[o] = NetAddWrapping(BiasAt(layer.biases, o), logits[o]);
  }
}

// Layer 0 with the given kernel; a kind other than dense, local or conv writes nothing.
void FirstLayer(NetKernel kernel, const int16_t* input, const LayerSpec& layer,
                uint16_t patch_stride, int8_t* output) {
  if (layer.kind == kLayerDense) {
    const uint32_t k = static_cast<uint32_t>(RoundUp(layer.in_size, kInt16Block));
    RequantisedRowsInt16(kernel, input, layer, k, 0, layer.out_size, output);
    return;
  }
  if (layer.kind != kLayerLocal && layer.kind != kLayerConv) return;
  // Local layers continue their rows from patch to patch; convolutions start again at row 0.
  const uint32_t shared = layer.kind == kLayerConv ? 1 : 0;
  const uint32_t k = static_cast<uint32_t>(RoundUp(layer.patch_area, kInt16Block));
  const uint32_t units = layer.units_per_patch;
  const size_t pitch = LayerSpecRowPitch(layer);
  if (units == 0 || units > kPatchRun) {
    for (uint32_t p = 0; p < layer.num_patches; ++p) {
      const int16_t* patch = input + static_cast<size_t>(p) * patch_stride;
      const uint32_t first_row = shared != 0 ? 0 : p * units;
      RequantisedRowsInt16(kernel, patch, layer, k, first_row, units,
                           output + static_cast<size_t>(p) * units);
    }
    return;
  }
  // As many whole patches per kernel call as kPatchRun sums hold.
  const uint32_t per_run = kPatchRun / units;
  int32_t dots[kPatchRun];
  for (uint32_t p = 0; p < layer.num_patches; p += per_run) {
    const uint32_t n = layer.num_patches - p < per_run ? layer.num_patches - p : per_run;
    const size_t first_row = shared != 0 ? 0 : size_t{p} * units;
    NetPatchDotsInt16Unchecked(kernel, input + static_cast<size_t>(p) * patch_stride, patch_stride,
                               layer.weights + first_row * pitch, pitch, k, units, n, shared, dots);
    int8_t* out = output + static_cast<size_t>(p) * units;
    if (shared != 0) {  // every patch has the same biases
      for (uint32_t q = 0; q < n; ++q) {
        NetRequantiseUnchecked(kernel, dots + size_t{q} * units, layer.biases, units, layer.linear,
                               layer.divisor_magic, out + size_t{q} * units);
      }
    } else {
      NetRequantiseUnchecked(kernel, dots, layer.biases + first_row * sizeof(int32_t), n * units,
                             layer.linear, layer.divisor_magic, out);
    }
  }
}

// Group g of output: element-wise maximum of the kf vectors starting at g * stride_f vectors.
void MaxPoolLayer(const int8_t* input, const LayerSpec& layer, int8_t* output) {
  const size_t units = layer.units_per_patch;
  const size_t group_step = static_cast<size_t>(layer.stride_f) * units;
  for (size_t g = 0; g < layer.num_patches; ++g) {
    const int8_t* group = input + g * group_step;
    int8_t* out = output + g * units;
    for (size_t j = 0; j < units; ++j) out[j] = group[j];
    for (size_t v = 1; v < layer.kf; ++v) {
      const int8_t* vec = group + v * units;
      for (size_t j = 0; j < units; ++j) out[j] = vec[j] > out[j] ? vec[j] : out[j];
    }
  }
}
int NetStateAlloc(NetState* state, Arena* arena) {
  return ArenaAllocArrayOf<int32_t>(0, state->out_size, kSlotPad, 16, &state->logits, arena) &&
         ArenaAllocArrayOf<int8_t>(0, state->hidden_total, kSlotPad, 16, &state->hidden, arena) &&
         ArenaAllocArrayOf<int8_t*>(0, state->hidden_count, 1, 16, &state->hidden_ptrs, arena);
}

}  // namespace

NetState* NetStateCreate(const Net* net, Arena* arena) {
  if (net == nullptr || net->layer_count < 2) return nullptr;
  const uint32_t hidden_count = net->layer_count - 1;
  uint64_t hidden_total = 0;
  for (uint32_t i = 0; i < hidden_count; ++i) {
    hidden_total += RoundUp(net->layers[i].out_size, kSlotPad);
    if (hidden_total > UINT32_MAX) return nullptr;
  }
  NetState* state = ArenaRecord<NetState>(nullptr, arena);
  if (state == nullptr) return nullptr;
  state->out_size = net->layers[hidden_count].out_size;
  state->logits = nullptr;
  state->hidden_total = static_cast<uint32_t>(hidden_total);
  state->hidden = nullptr;
  state->hidden_count = hidden_count;
  state->hidden_ptrs = nullptr;
  if (!NetStateAlloc(state, arena)) return nullptr;
  int8_t* slot = state->hidden;
  for (uint32_t i = 0; i < hidden_count; ++i) {
    state->hidden_ptrs[i] = slot;
    slot += RoundUp(net->layers[i].out_size, kSlotPad);
  }
  const LayerSpec& first = net->layers[0];
  if (first.kind == kLayerDense) {
    state->patch_stride = 0;
  } else if (first.kf > first.stride_f) {  // patches overlap along the channels: column layout
    state->patch_stride = static_cast<uint16_t>(first.stride_f * RoundUp(first.kt, kSlotPad));
  } else {
    state->patch_stride = static_cast<uint16_t>(RoundUp(first.patch_area, kSlotPad));
  }
  NetStateReset(state);
  return state;
}

void NetStateReset(NetState* state) {
  if (state->logits != nullptr) {
    // The arena granted this size in 32 bits, so it fits a 32-bit size_t too.
    std::memset(state->logits, 0,
                static_cast<size_t>(RoundUp(state->out_size, kSlotPad)) * sizeof(int32_t));
  }
  if (state->hidden != nullptr) std::memset(state->hidden, 0, state->hidden_total);
}

void NetForward(const int16_t* input, const Net* net, NetState* state) {
  const NetKernel kernel = static_cast<NetKernel>(net->kernel);
  const uint32_t last = net->layer_count - 1;
  FirstLayer(kernel, input, net->layers[0], state->patch_stride, state->hidden_ptrs[0]);
  for (uint32_t i = 1; i < last; ++i) {
    const LayerSpec& layer = net->layers[i];
    if (layer.kind == kLayerDense) {
      DenseInt8Layer(kernel, state->hidden_ptrs[i - 1], layer, state->hidden_ptrs[i]);
    } else if (layer.kind == kLayerMaxPool) {
      MaxPoolLayer(state->hidden_ptrs[i - 1], layer, state->hidden_ptrs[i]);
    }
  }
  LastLayer(kernel, state->hidden_ptrs[last - 1], net->layers[last], state->logits);
}

}  // namespace hotword
