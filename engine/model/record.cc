/*
 * Fills plain structs from serialised records by following constant field tables, so a layout is
 * described by data and needs no parser of its own. ReadRecord drives the work: it reads the count
 * and header items, settles the destination, then loops over the fields, keeping notes in a
 * per-call FieldMarks that later fields and the closing tests consult. In-place records, pointer
 * records and array elements recurse into ReadRecord with the same reader, arena and ok flag.
 * Blocks are not copied: their members point into the reader's bytes, which must outlive the
 * record. A failure at any depth unwinds through Fail.
 */
#include "engine/model/record.h"

#include <cstring>

namespace hotword {
namespace {

// Returns null so that a caller can write return Fail(ok). Nothing here sets *ok back to 1, so the
// caller must initialise it.
void* Fail(int* ok) {
  *ok = 0;
  return nullptr;
}

uint8_t* Member(void* record, const FieldSpec& field) {
  return static_cast<uint8_t*>(record) + field.offset;
}

// Goes through memcpy by member_size, so the member needs no particular alignment. A size other
// than 1, 2, 4 or 8 loads as 0.
uint64_t LoadUnsigned(const void* record, const FieldSpec& field) {
  const uint8_t* p = static_cast<const uint8_t*>(record) + field.offset;
  switch (field.member_size) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default:
      return 0;
  }
}

// Writes the whole member, not just the bytes the data held: a 1-byte field stored in a 4-byte
// member also clears the three upper bytes. Sizes other than 1, 2, 4 and 8 store nothing.
void StoreUnsigned(void* record, const FieldSpec& field, uint64_t value) {
  uint8_t* p = Member(record, field);
  switch (field.member_size) {
    case 1: {
      uint8_t v = static_cast<uint8_t>(value);
      std::memcpy(p, &v, 1);
      break;
    }
    case 2: {
      uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    case 8:
      std::memcpy(p, &value, 8);
      break;
    default:
      break;
  }
}

void StorePointer(void* record, const FieldSpec& field, const void* pointer) {
  std::memcpy(Member(record, field), &pointer, sizeof(pointer));
}

// Index of the field with this id in the table, or field_count when the table does not list it.
uint32_t FindField(const RecordSpec* table, uint8_t id) {
  uint32_t i = 0;
  while (i < table->field_count && table->fields[i].id != id) ++i;
  return i;
}

// What one occurrence of a record has seen, and what each array and block was last read with.
struct FieldMarks {
  // These arrays are indexed by position in the table, not by field id.
  uint8_t seen[kMaxRecordFields];
  uint8_t sized[kMaxRecordFields];  // array or block read at least once
  uint64_t read_count[kMaxRecordFields];
  uint64_t read_elem_size[kMaxRecordFields];
};

// The current value of the field with this id, 0 when it was not seen in this occurrence.
int SeenValue(const RecordSpec* table, const FieldMarks& marks, const void* record, uint8_t id,
              uint64_t* value) {
  uint32_t i = FindField(table, id);
  // An unseen member may still hold uncleared arena memory or an old value, so it must not be used
  // as a count.
  if (i == table->field_count || !marks.seen[i]) return 0;
  *value = LoadUnsigned(record, table->fields[i]);
  return 1;
}

int ReadUnsigned(ByteReader* reader, uint8_t width, uint64_t* value) {
  uint8_t bytes[8];
  if (width == 0 || width > 8 || !ReadBytes(bytes, width, reader)) return 0;
  uint64_t v = 0;
  // Starts from the last byte, which is the most significant: 2C 01 gives 0x01, then 0x012C, which
  // is 300. The result does not depend on the host's byte order.
  for (uint32_t i = width; i > 0; --i) v = (v << 8) | bytes[i - 1];
  *value = v;
  return 1;
}

int ReadArray(const FieldSpec& field, uint64_t count, ByteReader* reader, void* record, int* ok,
              Arena* arena) {
  if (count == 0) {
    StorePointer(record, field, nullptr);
    return 1;
  }
  // Every element takes at least its own item_count byte.
  if (count > reader->size - reader->pos) return 0;
  uint64_t bytes = count * field.record->size;
  if (bytes > UINT32_MAX) return 0;
  uint8_t* array = static_cast<uint8_t*>(ArenaAlloc(arena, 16, static_cast<uint32_t>(bytes), 0));
  if (array == nullptr) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (ReadRecord(field.record, reader, array + i * field.record->size, ok, arena) == nullptr) {
      return 0;
    }
  }
  // The member is set only once every element has been read, so a failed element never leaves it
  // pointing at a half-filled array.
  StorePointer(record, field, array);
  return 1;
}

int ReadBlock(const FieldSpec& field, uint64_t count, uint64_t elem_size, ByteReader* reader,
              void* record) {
  uint64_t block = count * elem_size;  // both below 2^32: no overflow in 64 bits
  if (block > UINT32_MAX) return 0;
  // An empty block takes no alignment pad and no tail from the data, so a writer must emit
  // neither.
  if (block == 0) {
    StorePointer(record, field, nullptr);
    return 1;
  }
  uint64_t align = field.align == 0 ? 1 : field.align;
  // Rounds up to the next multiple of align: pos 26 with align 8 gives 33 / 8 * 8 = 32.
  uint64_t start = (reader->pos + align - 1) / align * align;
  // The start test must come first, because the pad can step past the end and size - start would
  // then wrap.
  if (start > reader->size || block > reader->size - start) return 0;
  uint64_t end = start + block;
  if (field.tail) {
    // The outer remainder turns a full pad into 0 when count is already a multiple. With 8 pad
    // elements, count 10 and elem_size 1 this gives 6; count 16 gives 0.
    uint64_t tail = (kBlockPadElements - count % kBlockPadElements) % kBlockPadElements * elem_size;
    if (tail > reader->size - end) return 0;
    end += tail;
  }
  StorePointer(record, field, reader->data + start);
  reader->pos = static_cast<uint32_t>(end);
  return 1;
}

void SetFieldDefault(const FieldSpec& field, void* record) {
  switch (field.kind) {
    case kFieldUnsigned:
      StoreUnsigned(record, field, field.default_value);
      break;
    case kFieldFloat:
      std::memcpy(Member(record, field), &field.default_float, sizeof(float));
      break;
    case kFieldRecord:
      RecordSetDefaults(field.record, Member(record, field));
      break;
    default:  // pointer records, arrays and blocks are absent
      StorePointer(record, field, nullptr);
      break;
  }
}

}  // namespace

// Recurses through SetFieldDefault into in-place records only; pointer members stop at null.
// Neither the required flags nor the check function is consulted.
void RecordSetDefaults(const RecordSpec* table, void* record) {
  for (uint32_t i = 0; i < table->field_count; ++i) SetFieldDefault(table->fields[i], record);
}

void* ReadRecord(const RecordSpec* table, ByteReader* reader, void* destination, int* ok,
                 Arena* arena) {
  // FieldMarks has room for kMaxRecordFields entries, so a longer table would index past its
  // arrays.
  if (table->field_count > kMaxRecordFields) return Fail(ok);

  // 1. Count: a record that starts exactly at the end of the data has no items.
  uint8_t item_count = 0;
  if (reader->pos < reader->size && !ReadBytes(&item_count, 1, reader)) return Fail(ok);

  // 2. Header items, tested before anything is allocated.
  for (uint32_t h = 0; h < table->header_count; ++h) {
    uint64_t value = 0;
    if (!ReadUnsigned(reader, 2, &value) || value != table->header[h]) return Fail(ok);
  }
  // Keeps the subtraction that gives field_items from wrapping below zero.
  if (item_count < table->header_count) return Fail(ok);

  // 3. Destination.
  void* record = destination != nullptr ? destination : ArenaAlloc(arena, 16, table->size, 0);
  if (record == nullptr) return Fail(ok);

  // 4. Fields.
  FieldMarks marks;
  // Fresh marks for each call mean that a nested record cannot take its count from a field of its
  // parent.
  std::memset(&marks, 0, sizeof(marks));
  uint32_t field_items = item_count - table->header_count;
  for (uint32_t n = 0; n < field_items; ++n) {
    uint8_t id = 0;
    if (!ReadBytes(&id, 1, reader)) return Fail(ok);
    uint32_t i = FindField(table, id);
    // The data carries no payload length, so an unknown field cannot be skipped.
    if (i == table->field_count) return Fail(ok);
    const FieldSpec& field = table->fields[i];
    switch (field.kind) {
      case kFieldUnsigned: {
        uint64_t value = 0;
        if (!ReadUnsigned(reader, field.width, &value)) return Fail(ok);
        StoreUnsigned(record, field, value);
        break;
      }
      case kFieldFloat: {
        uint64_t bits = 0;
        if (!ReadUnsigned(reader, 4, &bits)) return Fail(ok);
        // Copies the bit pattern unchanged; assigning the integer to the float would convert its
        // value.
        uint32_t bits32 = static_cast<uint32_t>(bits);
        std::memcpy(Member(record, field), &bits32, sizeof(bits32));
        break;
      }
      case kFieldRecord:
        // A repeated occurrence overwrites the earlier one completely, since the inner call also
        // resets the fields it did not see.
        if (ReadRecord(field.record, reader, Member(record, field), ok, arena) == nullptr) {
          return Fail(ok);
        }
        break;
      case kFieldPointer: {
        uint8_t next = 0;
        // Only peeks, because a byte other than kAbsentRecord is the child's item_count and the
        // recursive call has to read it. A pointer record therefore cannot have 255 items.
        if (!PeekByte(&next, reader)) return Fail(ok);
        if (next == kAbsentRecord) {
          reader->pos += 1;
          StorePointer(record, field, nullptr);
        } else {
          void* child = ReadRecord(field.record, reader, nullptr, ok, arena);
          if (child == nullptr) return Fail(ok);
          StorePointer(record, field, child);
        }
        break;
      }
      case kFieldArray: {
        uint64_t count = 0;
        if (!SeenValue(table, marks, record, field.count_id, &count) ||
            !ReadArray(field, count, reader, record, ok, arena)) {
          return Fail(ok);
        }
        marks.sized[i] = 1;
        // A repeated array replaces this note, so the count rule looks at the last read only. The
        // earlier array stays in the arena.
        marks.read_count[i] = count;
        break;
      }
      case kFieldBlock: {
        uint64_t count = 0;
        uint64_t elem_size = field.elem_size;
        if (!SeenValue(table, marks, record, field.count_id, &count)) return Fail(ok);
        if (field.elem_size_id != 0 &&
            !SeenValue(table, marks, record, field.elem_size_id, &elem_size)) {
          return Fail(ok);
        }
        if (!ReadBlock(field, count, elem_size, reader, record)) return Fail(ok);
        marks.sized[i] = 1;
        marks.read_count[i] = count;
        marks.read_elem_size[i] = elem_size;
        break;
      }
      default:
        return Fail(ok);
    }
    marks.seen[i] = 1;
  }

  // 5. Required fields.
  for (uint32_t i = 0; i < table->field_count; ++i) {
    if (table->fields[i].required && !marks.seen[i]) return Fail(ok);
  }

  // 6. Count rule: the sizing fields end with the values their array or block was read with.
  for (uint32_t i = 0; i < table->field_count; ++i) {
    // Catches a sizing field that repeats after its array or block. With count 3, a block, then
    // count 4, the member would cover 3 elements while the record claims 4; a repeated 3 passes.
    if (!marks.sized[i]) continue;
    const FieldSpec& field = table->fields[i];
    uint64_t value = 0;
    // Cannot fail here: sized is set only after the same lookup succeeded, and seen marks are
    // never cleared.
    SeenValue(table, marks, record, field.count_id, &value);
    if (value != marks.read_count[i]) return Fail(ok);
    if (field.kind == kFieldBlock && field.elem_size_id != 0) {
      SeenValue(table, marks, record, field.elem_size_id, &value);
      if (value != marks.read_elem_size[i]) return Fail(ok);
    }
  }

  // 7. Defaults.
  for (uint32_t i = 0; i < table->field_count; ++i) {
    // Needed even for a caller's own destination, where an absent field would otherwise keep its
    // previous value.
    if (!marks.seen[i]) SetFieldDefault(table->fields[i], record);
  }

  // Runs last so that the check finds every listed member either read or defaulted.
  if (table->check != nullptr && !table->check(record)) return Fail(ok);
  return record;
}

}  // namespace hotword
