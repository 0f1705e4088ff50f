// The record machinery shared by every reader of the model file and of the voice-print blob.
//
// A record is one count byte (item_count; 0 when the record starts at the end of the data), the
// header items of a typed record (2 bytes each, compared with fixed values), then
// item_count - header items fields, each a field id byte and its payload:
//   unsigned   1, 2, 4 or 8 bytes little-endian, zero-extended into a member that may be wider
//   float      4 bytes, IEEE 754 single
//   record     a whole record read in place into the member
//   pointer    the byte 0xFF (kAbsentRecord, member null) or a record allocated from the arena
//   array      count records back to back (count: an earlier field), one arena array or null
//   block      pad up to an aligned offset, count x element-size bytes left in the caller's
//              data (the member points at them; null when empty), then optional tail pad up to
//              a multiple of kBlockPadElements elements
// Fields come in any order and may repeat (the last occurrence wins). Arrays and blocks need
// their count (and element-size) fields earlier in the same occurrence of the record, and those
// fields must end with the values the array or block was last read with. Unseen optional
// fields take their defaults; a record reader then applies its own check.
//
// A RecordSpec is a constant table of fields; ReadRecord is the one reader that follows it.
#ifndef ENGINE_MODEL_RECORD_H_
#define ENGINE_MODEL_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"

namespace hotword {

enum FieldKind : uint8_t {
  kFieldUnsigned = 0,
  kFieldFloat = 1,
  kFieldRecord = 2,
  kFieldPointer = 3,
  kFieldArray = 4,
  kFieldBlock = 5,
};

constexpr uint32_t kMaxRecordFields = 24;  // fields one table may list

struct RecordSpec;

struct FieldSpec {
  uint8_t id;                // field id in the data
  uint8_t kind;              // FieldKind
  uint8_t width;             // unsigned: bytes in the data (1, 2, 4 or 8)
  uint8_t required;          // 1: the record fails when no occurrence was read
  uint32_t offset;           // offset of the member in the record
  uint32_t member_size;      // bytes of the member
  uint64_t default_value;    // unsigned: value of an absent field
  float default_float;       // float: value of an absent field
  const RecordSpec* record;  // record, pointer, array: the record type
  uint8_t count_id;          // array, block: id of the field that counts the elements
  uint8_t elem_size_id;      // block: id of the field that gives bytes per element, 0: elem_size
  uint8_t elem_size;         // block: bytes per element when elem_size_id is 0
  uint8_t align;             // block: offset alignment, counted from the start of the data
  uint8_t tail;              // block: 1 pads the block to a multiple of kBlockPadElements elements
};

struct RecordSpec {
  uint32_t size;           // bytes of the record in memory
  uint32_t header_count;   // header items of a typed record, 0 for untyped
  const uint16_t* header;  // header_count required values, read as unsigned 16-bit
  const FieldSpec* fields;
  uint32_t field_count;              // at most kMaxRecordFields
  int (*check)(const void* record);  // the record's own tests after the rules; 0 fails; may be null
};

// Reads one record by its table at reader->pos into destination, or into a record allocated from
// the arena (alignment 16, not cleared) after the header items when destination is null. Returns
// the record with reader->pos after it; on failure sets *ok to 0 and returns null (destination may
// be partly filled, allocations stay in the arena).
void* ReadRecord(const RecordSpec* table, ByteReader* reader, void* destination, int* ok,
                 Arena* arena);

// Every field of record at its default: what reading a record with no fields leaves.
void RecordSetDefaults(const RecordSpec* table, void* record);

// Table entries. HOTWORD_MEMBER(T, m) gives the offset and size of member m of record T.
#define HOTWORD_MEMBER(T, m) offsetof(T, m), sizeof(T::m)

constexpr uint8_t kOptional = 0;
constexpr uint8_t kRequired = 1;

constexpr FieldSpec FieldUnsigned(uint8_t id, size_t offset, size_t member_size, uint8_t width,
                                  uint8_t required, uint64_t default_value) {
  return {id,
          kFieldUnsigned,
          width,
          required,
          static_cast<uint32_t>(offset),
          static_cast<uint32_t>(member_size),
          default_value,
          0.0f,
          nullptr,
          0,
          0,
          0,
          0,
          0};
}

constexpr FieldSpec FieldFloat(uint8_t id, size_t offset, size_t member_size, uint8_t required,
                               float default_float) {
  return {id,
          kFieldFloat,
          4,
          required,
          static_cast<uint32_t>(offset),
          static_cast<uint32_t>(member_size),
          0,
          default_float,
          nullptr,
          0,
          0,
          0,
          0,
          0};
}

// kind: kFieldRecord, kFieldPointer or kFieldArray (count_id only for arrays).
constexpr FieldSpec FieldOfRecords(uint8_t id, uint8_t kind, size_t offset, size_t member_size,
                                   const RecordSpec* record, uint8_t required,
                                   uint8_t count_id = 0) {
  return {id,
          kind,
          0,
          required,
          static_cast<uint32_t>(offset),
          static_cast<uint32_t>(member_size),
          0,
          0.0f,
          record,
          count_id,
          0,
          0,
          0,
          0};
}

constexpr FieldSpec FieldBlock(uint8_t id, size_t offset, size_t member_size, uint8_t required,
                               uint8_t count_id, uint8_t elem_size_id, uint8_t elem_size,
                               uint8_t align, uint8_t tail) {
  return {id,
          kFieldBlock,
          0,
          required,
          static_cast<uint32_t>(offset),
          static_cast<uint32_t>(member_size),
          0,
          0.0f,
          nullptr,
          count_id,
          elem_size_id,
          elem_size,
          align,
          tail};
}

}  // namespace hotword

#endif  // ENGINE_MODEL_RECORD_H_
