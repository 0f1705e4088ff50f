// The read cursor over a byte range, and its two primitive reads. Every record reader of the
// model file and of the voice-print blob reads through it.
#ifndef ENGINE_MODEL_BYTE_READER_H_
#define ENGINE_MODEL_BYTE_READER_H_

#include <cstdint>

namespace hotword {

struct ByteReader {
  const uint8_t* data;  // first byte of the whole data being read
  uint32_t size;        // bytes at data
  uint32_t pos;         // offset of the next byte; never above size after a successful read
};

constexpr uint8_t kAbsentRecord = 0xFF;  // stands for an absent optional pointer record
constexpr uint32_t kBlockAlign = 16;     // offset alignment of the trailer, weights and biases
constexpr uint32_t kBlockPadElements = 8;

// Copies n bytes from pos and advances; 0 and nothing copied when fewer than n are left.
int ReadBytes(void* destination, uint32_t n, ByteReader* reader);

// The byte at pos without moving; 0 when none is left.
int PeekByte(uint8_t* destination, const ByteReader* reader);

}  // namespace hotword

#endif  // ENGINE_MODEL_BYTE_READER_H_
