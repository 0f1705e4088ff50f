// The voice-print blob: one speaker slot's SpeakerVector serialised as a typed record (version 0).
// As written, with D the vector length rounded up to a multiple of 8:
//
//   offset  bytes  content
//   0       1      item_count, 7 (the version and six fields)
//   1       2      version, 0
//   3       1+8    field 1, id
//   12      1+2    field 2, norm
//   15      1+4    field 3, count
//   20      1+4    field 4, dim
//   25      1      field 5, then zero bytes up to offset 32
//   32      D      the dim int8 values, then zero bytes up to a multiple of 8
//   32 + D  1+1    field 6, pooling
//
// D + 34 bytes in all; 28 with dim 0 (field 5 has no payload). A slot without a vector is the
// single byte 7. The vector's alignment counts from the blob's first byte, on both sides.
#ifndef ENGINE_MODEL_SPEAKER_BLOB_H_
#define ENGINE_MODEL_SPEAKER_BLOB_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"
#include "engine/speaker/speaker.h"

namespace hotword {

constexpr uint16_t kSpeakerBlobVersion = 0;

// The writer's output buffer; the next byte goes to base + used.
struct ByteBuffer {
  uint8_t* base;
  uint32_t capacity;  // bytes at base
  uint32_t used;      // bytes written so far
};

// Reads a blob into destination (or a record from the arena). The vector member points into the
// reader's bytes. Null and *ok 0 on any failure.
SpeakerVector* ReadSpeakerVector(ByteReader* reader, SpeakerVector* destination, int* ok,
                                 Arena* arena);

// Bytes of v's blob when it starts at offset in its buffer (1 for null, 28 for dim 0).
uint32_t SpeakerVectorBlobSize(const SpeakerVector* v, uint32_t offset);

// Appends v's blob to buffer. 0 when a piece does not fit (the pieces before it stay written).
int SpeakerVectorWrite(const SpeakerVector* v, ByteBuffer* buffer);

// Reserves size bytes at an offset aligned to align (a power of two) after zero pad bytes; the
// block is zero-filled when zero is non-zero. Null when the buffer is full (even for size 0) or
// the pad and block do not fit; nothing is written then.
uint8_t* ByteBufferReserve(uint32_t size, uint16_t align, uint32_t zero, ByteBuffer* buffer);

// Appends n bytes of source (which may overlap the buffer) at align. n 0 writes nothing and
// succeeds. 1 or 0.
int ByteBufferAppend(const void* source, uint32_t n, uint16_t align, ByteBuffer* buffer);

}  // namespace hotword

#endif  // ENGINE_MODEL_SPEAKER_BLOB_H_
