// A byte pointer with its size: the host's container for the downloaded model bytes, the voice
// print and file contents. Empty is {nullptr, 0}.
#ifndef PLUGIN_BYTE_BLOB_H_
#define PLUGIN_BYTE_BLOB_H_

#include <cstdint>

namespace hotword {
namespace plugin {

struct ByteBlob {
  uint8_t* data;  // owned by whoever holds the blob; freed with std::free
  uint32_t size;  // bytes
};

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_BYTE_BLOB_H_
