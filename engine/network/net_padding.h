// The padded sizes that the kernels, the layer checks and the activations share. Internal to the
// network component.
#ifndef ENGINE_NETWORK_NET_PADDING_H_
#define ENGINE_NETWORK_NET_PADDING_H_

#include <cstdint>

#include "engine/util/bytes.h"

namespace hotword {

// Inner products run over whole blocks: 4 products for int16 inputs, 8 for int8 inputs. Inputs,
// slots and weight blocks are padded with zeros to these multiples, so no remainder step is needed.
constexpr uint32_t kInt16Block = 4;
constexpr uint32_t kInt8Block = 8;
constexpr uint32_t kSlotPad = 8;  // slots and logits are padded to 8 entries

}  // namespace hotword

#endif  // ENGINE_NETWORK_NET_PADDING_H_
