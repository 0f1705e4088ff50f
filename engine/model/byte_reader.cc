/*
 * Bounds-checked reads that leave the cursor where it was on failure.
 */
#include "engine/model/byte_reader.h"

#include <cstring>

namespace hotword {

int ReadBytes(void* destination, uint32_t n, ByteReader* reader) {
  // Comparing n with what is left avoids pos + n, which could wrap; the first test keeps the
  // subtraction from wrapping.
  if (reader->pos > reader->size || n > reader->size - reader->pos) return 0;
  if (n > 0) std::memcpy(destination, reader->data + reader->pos, n);
  reader->pos += n;
  return 1;
}

int PeekByte(uint8_t* destination, const ByteReader* reader) {
  if (reader->pos >= reader->size) return 0;
  *destination = reader->data[reader->pos];
  return 1;
}

}  // namespace hotword
