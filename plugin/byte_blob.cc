/*
 * Aligned heap buffers and the blobs built on them: both copy functions allocate through
 * ByteBufferAlloc, whose aligned_alloc storage plain std::free can release.
 */
#include "plugin/byte_blob.h"

#include <cstdlib>
#include <cstring>

#include "engine/util/bytes.h"

namespace hotword {
namespace plugin {

uint8_t* ByteBufferAlloc(uint64_t size, uint32_t alignment) {
  // A power of two has one bit set: 16 & 15 is 0, but 24 & 23 is 16. Zero would pass that test,
  // hence its own.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // aligned_alloc wants a whole number of alignment units.
  const uint64_t rounded = size == 0 ? alignment : RoundUp(size, alignment);
  // Rounding a size near 2^64 can wrap to a smaller number.
  if (rounded < size || rounded > SIZE_MAX) return nullptr;
  return static_cast<uint8_t*>(std::aligned_alloc(alignment, static_cast<size_t>(rounded)));
}

uint8_t* ByteBufferCopy(const void* data, uint32_t size) {
  uint8_t* copy = ByteBufferAlloc(size);
  // A zero size skips memcpy, so data may then be null.
  if (copy != nullptr && size != 0) std::memcpy(copy, data, size);
  return copy;
}

void ByteBufferFree(void* data) { std::free(data); }

ByteBlob ByteBlobCopy(const void* data, uint32_t size) {
  uint8_t* copy = ByteBufferCopy(data, size);
  // A failed copy gets size 0, so null data never comes with a nonzero size.
  return ByteBlob{copy, copy != nullptr ? size : 0};
}

void ByteBlobFree(ByteBlob* blob) {
  ByteBufferFree(blob->data);
  *blob = {nullptr, 0};
}

}  // namespace plugin
}  // namespace hotword
