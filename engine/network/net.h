// The quantised feed-forward networks: 16-bit features in, 8-bit weights and activations inside,
// 32-bit logits out. A Net is read-only and points at weights and biases inside the model bytes;
// each detector holds one NetState per network with that network's activations.
//
// Layer 0 reads the int16 network input (dense, locally connected or convolution); layers 1 to
// L - 2 read the int8 output of the layer before (dense or max pooling); layer L - 1 is always
// dense and yields int32 logits without clamp or division. Layers that requantise divide
// bias + dot product by their divisor (truncating toward zero) and saturate to -128 .. 127.
#ifndef ENGINE_NETWORK_NET_H_
#define ENGINE_NETWORK_NET_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/net_params.h"
#include "engine/network/net_kernels.h"

namespace hotword {

// One layer. For a patched layer (kind not kLayerDense) the geometry fields are derived at build
// time; for kLayerMaxPool they read: kf vectors per group, stride_f vectors between groups,
// units_per_patch values per vector, num_patches groups.
struct LayerSpec {
  uint32_t weight_count;     // elements in the weights block (not read by the forward pass)
  const int8_t* weights;     // weight rows inside the model bytes
  uint32_t bias_count;       // elements in the biases block (not read by the forward pass)
  const uint8_t* biases;     // one little-endian int32 bias per row inside the model bytes
  uint32_t divisor;          // used as int32; on the last layer the softmax divisor
  uint32_t in_size;          // dot product length (dense, last); divided into patches otherwise
  uint32_t out_size;         // outputs of the layer
  uint32_t row_stride;       // row pitch in the file, bytes
  uint8_t weight_size;       // bytes per weight in the file; only turns row_stride into a pitch
  uint8_t bias_size;         // bytes per bias in the file (biases are read as int32 regardless)
  uint32_t linear;           // 0: negative sums become 0 before the division; else no clamp
  uint32_t kind;             // LayerKind
  uint8_t kt;                // patch length, frames
  uint8_t kf;                // patch height, channels; max pooling: vectors per group
  uint8_t stride_t;          // patch step, frames
  uint8_t stride_f;          // patch step, channels; max pooling: group step in vectors
  uint16_t units_per_patch;  // outputs per patch; max pooling: vector length
  uint16_t patch_area;       // inputs per patch, kt * kf
  uint16_t num_patches;      // patches; max pooling: groups
  NetDivisor divisor_magic;  // divisor (as int32) as a multiplication; set by NetCreate
};

// Weights from the start of one row to the next: row_stride in bytes over the file's element
// size; any element size other than 1, 2, 4 or 8 gives 0 (every row is the first row).
inline uint32_t LayerSpecRowPitch(const LayerSpec& layer) {
  switch (layer.weight_size) {
    case 1:
      return layer.row_stride;
    case 2:
      return layer.row_stride / 2;
    case 4:
      return layer.row_stride / 4;
    case 8:
      return layer.row_stride / 8;
    default:
      return 0;
  }
}

struct Net {
  uint32_t layer_count;  // at least 2
  uint32_t kernel;       // NetKernel of the forward pass: NetKernelBest() when built; benchmarks
                         // and tests may set another that NetKernelAvailable() accepts
  LayerSpec* layers;     // layer_count specs, first to last
};

// Activations of one network for one detector. Every element past what a layer writes is zero,
// so the padded inner products add only zero terms for it.
struct NetState {
  uint32_t out_size;      // out_size of the last layer
  int32_t* logits;        // out_size entries, padded with zeros to a multiple of 8
  uint32_t hidden_total;  // bytes of hidden: sum of layers 0 .. L - 2 out_size rounded up to 8
  int8_t* hidden;         // the outputs of all layers but the last, back to back
  uint32_t hidden_count;  // L - 1
  int8_t** hidden_ptrs;   // slot i: output of layer i (out_size rounded up to 8 bytes); the
                          // last slot, layer L - 2, is a speaker network's embedding
  uint16_t patch_stride;  // int16 elements from one first-layer patch to the next; 0 if dense
};

// Builds the Net from params. bytes_end is the end of the model bytes: every weight row and bias
// that the forward pass reads must lie before it. Returns null on allocation failure and on
// every model the forward pass cannot run safely (fewer than 2 layers, a divisor of 0 on a
// requantising or the last layer, a patch derivation that divides by zero, rows past bytes_end,
// a layer that reads past its input slot).
Net* NetCreate(const NetParams* params, Net* destination, Arena* arena, const uint8_t* bytes_end);

// A new, reset NetState sized for net, or null.
NetState* NetStateCreate(const Net* net, Arena* arena);

// Zeroes the logits (padded) and the hidden storage.
void NetStateReset(NetState* state);

uint32_t NetOutputCount(const Net* net);    // out_size of the last layer
uint32_t NetInputSize(const Net* net);      // in_size of the first layer
uint32_t NetOutputDivisor(const Net* net);  // divisor of the last layer, never 0

// Runs input through every layer: rewrites the slots of all layers it computes and the logits.
// input holds what layer 0 reads, zero padded: in_size rounded up to 4 (dense) or
// (num_patches - 1) * patch_stride + patch_area rounded up to 4, patch p from
// input[p * patch_stride] on.
void NetForward(const int16_t* input, const Net* net, NetState* state);

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_H_
