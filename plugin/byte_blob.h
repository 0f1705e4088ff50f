// A byte pointer with its size: the host's container for the downloaded model bytes, the voice
// print and file contents. Empty is {nullptr, 0}.
//
// Every buffer the host allocates (a blob's, a recording's, a chunk of the download, a capture's
// copy) comes from ByteBufferAlloc and goes back through ByteBufferFree: 16-byte aligned, so that
// model bytes and voice prints put their 16-aligned blocks on 16-byte boundaries in memory, and a
// real buffer even for 0 bytes, so that null always means the allocation failed.
#ifndef PLUGIN_BYTE_BLOB_H_
#define PLUGIN_BYTE_BLOB_H_

#include <cstdint>

namespace hotword {
namespace plugin {

constexpr uint32_t kByteBufferAlignment = 16;

struct ByteBlob {
  uint8_t* data;  // from ByteBufferAlloc, owned by whoever holds the blob; freed with ByteBlobFree
  uint32_t size;  // bytes
};

// size bytes, uninitialised, at alignment (a power of two): at least one alignment unit, so that
// 0 bytes still give a buffer. Null when memory runs out or the alignment is not a power of two.
uint8_t* ByteBufferAlloc(uint64_t size, uint32_t alignment = kByteBufferAlignment);
// A buffer holding a copy of the size bytes at data; null when memory runs out.
uint8_t* ByteBufferCopy(const void* data, uint32_t size);
// Frees a buffer of ByteBufferAlloc or ByteBufferCopy; null is nothing to do.
void ByteBufferFree(void* data);

// A blob holding a copy of the size bytes at data; its data is null when memory runs out.
ByteBlob ByteBlobCopy(const void* data, uint32_t size);
// Frees the blob's buffer and leaves the blob empty.
void ByteBlobFree(ByteBlob* blob);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_BYTE_BLOB_H_
