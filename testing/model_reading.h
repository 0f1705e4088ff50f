// Helpers for tests that read images back: a heap arena released at scope end, and a reader
// over a byte vector.
#ifndef TESTING_MODEL_READING_H_
#define TESTING_MODEL_READING_H_

#include <cstdint>
#include <vector>

#include "engine/model/arena.h"
#include "engine/model/byte_reader.h"

namespace hotword {
namespace testing {

struct HeapArena {
  Arena arena;
  HeapArena() { ArenaInitHeap(&arena); }
  ~HeapArena() { ArenaRelease(&arena); }
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;
};

inline ByteReader ReaderOver(const std::vector<uint8_t>& bytes, uint32_t pos = 0) {
  return ByteReader{bytes.data(), static_cast<uint32_t>(bytes.size()), pos};
}

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_MODEL_READING_H_
