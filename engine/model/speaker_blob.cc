/*
 * Converts a SpeakerVector to and from its blob form. Reading hands a constant field table to
 * ReadRecord, while writing is spelled out by hand in SpeakerVectorWrite, so the table, the writer
 * and SpeakerVectorBlobSize must change together. Output goes through ByteBufferAppend and
 * ByteBufferReserve, which share the buffer's used offset and pad from its base.
 */
#include "engine/model/speaker_blob.h"

#include <cstring>
#include <iterator>

#include "engine/model/record.h"
#include "engine/util/bytes.h"

namespace hotword {
namespace {

// One header item plus the six fields the writer emits.
constexpr uint8_t kBlobItemCount = 7;
constexpr uint16_t kBlobHeader[] = {kSpeakerBlobVersion};

// The vector is sized by field 4, dim; field 3, count, is an ordinary value here. Only pooling may
// be absent, and it then reads as 0.
constexpr FieldSpec kSpeakerBlobFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(SpeakerVector, id), 8, kRequired, 0),
    FieldUnsigned(2, HOTWORD_MEMBER(SpeakerVector, norm), 2, kRequired, 0),
    FieldUnsigned(3, HOTWORD_MEMBER(SpeakerVector, count), 4, kRequired, 0),
    FieldUnsigned(4, HOTWORD_MEMBER(SpeakerVector, dim), 4, kRequired, 0),
    FieldBlock(5, HOTWORD_MEMBER(SpeakerVector, vector), kRequired, /*count_id=*/4,
               /*elem_size_id=*/0, /*elem_size=*/1, /*align=*/8, /*tail=*/1),
    FieldUnsigned(6, HOTWORD_MEMBER(SpeakerVector, pooling), 1, kOptional, 0),
};

const RecordSpec kSpeakerBlobRecord = {
    sizeof(SpeakerVector),         /*header_count=*/1, kBlobHeader, kSpeakerBlobFields,
    std::size(kSpeakerBlobFields), /*check=*/nullptr};

int AppendByte(uint8_t value, ByteBuffer* buffer) { return ByteBufferAppend(&value, 1, 1, buffer); }

template <typename T>
int AppendField(uint8_t id, T value, ByteBuffer* buffer) {
  uint8_t bytes[sizeof(T)];
  for (uint32_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));  // little-endian
  }
  return AppendByte(id, buffer) && ByteBufferAppend(bytes, sizeof(T), 1, buffer);
}

}  // namespace

// No field here is a pointer record or array, so the arena is used only when destination is null.
SpeakerVector* ReadSpeakerVector(ByteReader* reader, SpeakerVector* destination, int* ok,
                                 Arena* arena) {
  return static_cast<SpeakerVector*>(
      ReadRecord(&kSpeakerBlobRecord, reader, destination, ok, arena));
}

uint32_t SpeakerVectorBlobSize(const SpeakerVector* v, uint32_t offset) {
  if (v == nullptr) return 1;
  if (v->dim == 0) return 28;
  uint64_t padded = RoundUp(v->dim, 8);
  // The vector's earliest position is offset + 26, after field 5's id, and adding 7 more rounds it
  // up to 8. At offset 0 with dim 10 it starts at 32, so the size is 16 + 32 - 0 + 2 = 50, the
  // last 2 being field 6.
  uint64_t vector_start = (static_cast<uint64_t>(offset) + 33) / 8 * 8;
  return static_cast<uint32_t>(padded + vector_start - offset + 2);
}

int SpeakerVectorWrite(const SpeakerVector* v, ByteBuffer* buffer) {
  if (!AppendByte(kBlobItemCount, buffer)) return 0;
  if (v == nullptr) return 1;
  // Must match kSpeakerBlobVersion, which the reader compares with these two bytes.
  const uint8_t version[2] = {0, 0};
  if (!ByteBufferAppend(version, 2, 1, buffer)) return 0;
  if (!AppendField<uint64_t>(1, v->id, buffer) || !AppendField<uint16_t>(2, v->norm, buffer) ||
      !AppendField<uint32_t>(3, v->count, buffer) || !AppendField<uint32_t>(4, v->dim, buffer)) {
    return 0;
  }
  // Written even for dim 0, because the reader requires field 5.
  if (!AppendByte(5, buffer)) return 0;
  if (v->dim != 0) {
    if (!ByteBufferAppend(v->vector, v->dim, 8, buffer)) return 0;
    uint32_t tail = (8 - v->dim % 8) % 8;
    if (tail != 0 && ByteBufferReserve(tail, 1, 1, buffer) == nullptr) return 0;
  }
  if (!AppendByte(6, buffer)) return 0;
  // Field 6 holds one byte, so a larger value is refused, not truncated. Its id is already in the
  // buffer by then.
  if (v->pooling > 255) return 0;
  return AppendByte(static_cast<uint8_t>(v->pooling), buffer);
}

uint8_t* ByteBufferReserve(uint32_t size, uint16_t align, uint32_t zero, ByteBuffer* buffer) {
  if (align == 0) return nullptr;
  uint32_t rem = buffer->used % align;
  uint32_t pad = rem == 0 ? 0 : align - rem;
  uint32_t room = buffer->capacity - buffer->used;
  // The sum is taken in 64 bits so that a huge size cannot wrap and appear to fit. With used 26
  // and align 8, pad is 6 and the block starts at 32.
  if (room == 0 || static_cast<uint64_t>(pad) + size > room) return nullptr;
  uint8_t* at = buffer->base + buffer->used;
  std::memset(at, 0, pad);
  uint8_t* block = at + pad;
  if (zero != 0) std::memset(block, 0, size);
  buffer->used += pad + size;
  return block;
}

int ByteBufferAppend(const void* source, uint32_t n, uint16_t align, ByteBuffer* buffer) {
  // Returns before the reserve call, which would fail on a full buffer even for size 0.
  if (n == 0) return 1;
  uint8_t* block = ByteBufferReserve(n, align, 0, buffer);
  if (block == nullptr) return 0;
  std::memmove(block, source, n);
  return 1;
}

}  // namespace hotword
