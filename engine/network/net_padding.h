// The padded sizes that the kernels, the layer checks and the activations share, and a layer's row
// pitch. Internal to the network component.
#ifndef ENGINE_NETWORK_NET_PADDING_H_
#define ENGINE_NETWORK_NET_PADDING_H_

#include <cstdint>

#include "engine/network/net.h"
#include "engine/util/bytes.h"

namespace hotword {

// Inner products run over whole blocks: 4 products for int16 inputs, 8 for int8 inputs. Inputs,
// slots and weight blocks are padded with zeros to these multiples, so no remainder step is needed.
constexpr uint32_t kInt16Block = 4;
constexpr uint32_t kInt8Block = 8;
constexpr uint32_t kSlotPad = 8;  // slots and logits are padded to 8 entries

// Weights from the start of one row to the next: row_stride in bytes over the file's element
// size; any element size other than 1, 2, 4 or 8 gives 0 (every row is the first row).
inline uint32_t RowPitch(const LayerSpec& layer) {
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

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_PADDING_H_
