/*
 * Pins the serialised form of a speaker vector byte for byte and checks that the writer and the
 * reader agree on it. A vector borrows the test's storage, is serialised into a fixed block and is
 * parsed back without allocation, so the parsed vector points into the block and the block must
 * outlive it. Other tests feed hand-laid bytes to the reader or drive ByteBuffer directly to reach
 * its limits.
 */
#include "engine/model/speaker_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace hotword {
namespace {

struct Blob {
  alignas(16) uint8_t bytes[128];
  uint32_t size;
};

// The 0xAA fill makes untouched bytes visible, so padding that reads as zero was written by the
// writer. A null v is allowed and gives the one-byte absent form.
Blob Write(const SpeakerVector* v) {
  Blob blob;
  std::memset(blob.bytes, 0xAA, sizeof(blob.bytes));
  ByteBuffer buffer = {blob.bytes, sizeof(blob.bytes), 0};
  EXPECT_EQ(SpeakerVectorWrite(v, &buffer), 1);
  blob.size = buffer.used;
  return blob;
}

// The arena has no capacity, so success also shows that the record went into out and the vector
// stayed in the input bytes.
int Read(const uint8_t* bytes, uint32_t size, SpeakerVector* out) {
  Arena none;
  ArenaInitFixed(&none, nullptr, 0);
  ByteReader reader = {bytes, size, 0};
  int ok = 1;
  return ReadSpeakerVector(&reader, out, &ok, &none) != nullptr && ok == 1;
}

// storage needs at least dim bytes. The unsigned expression wraps below zero and the cast restores
// the sign, giving -7, -4, -1, 2 and so on.
SpeakerVector MakeVector(int8_t* storage, uint32_t dim) {
  for (uint32_t i = 0; i < dim; ++i) storage[i] = static_cast<int8_t>(3 * i - 7);
  return SpeakerVector{0x0102030405060708ull, 321, 4, dim, storage, 1};
}

TEST(SpeakerBlobTest, LayoutOfAVectorOfTen) {
  alignas(8) int8_t storage[16] = {};
  SpeakerVector v = MakeVector(storage, 10);
  Blob blob = Write(&v);
  ASSERT_EQ(blob.size, 50u);
  EXPECT_EQ(SpeakerVectorBlobSize(&v, 0), 50u);
  // The leading 7 is one item for the two version bytes plus six fields. Integers are
  // little-endian: 321 is 0x0141, stored as 0x41, 0x01.
  const uint8_t head[] = {7,    0,    0, 1, 8, 7, 6, 5, 4,  3, 2, 1, 2,
                          0x41, 0x01, 3, 4, 0, 0, 0, 4, 10, 0, 0, 0, 5};
  EXPECT_EQ(std::memcmp(blob.bytes, head, sizeof(head)), 0);
  // Id 5 sits at byte 25, so six zeros carry the vector to offset 32, a multiple of 8.
  for (int i = 26; i < 32; ++i) EXPECT_EQ(blob.bytes[i], 0) << i;
  EXPECT_EQ(std::memcmp(blob.bytes + 32, storage, 10), 0);
  for (int i = 42; i < 48; ++i) EXPECT_EQ(blob.bytes[i], 0) << i;
  EXPECT_EQ(blob.bytes[48], 6);
  EXPECT_EQ(blob.bytes[49], 1);
}

TEST(SpeakerBlobTest, SizesForEachShape) {
  alignas(8) int8_t storage[16] = {};
  SpeakerVector v16 = MakeVector(storage, 16);
  SpeakerVector v0 = MakeVector(storage, 0);
  SpeakerVector v10 = MakeVector(storage, 10);
  EXPECT_EQ(Write(&v16).size, 50u);
  // With dim 0 the 26 bytes through id 5 are followed directly by the two bytes of field 6, with
  // no padding.
  EXPECT_EQ(Write(&v0).size, 28u);
  EXPECT_EQ(SpeakerVectorBlobSize(&v0, 0), 28u);
  Blob absent = Write(nullptr);
  EXPECT_EQ(absent.size, 1u);
  EXPECT_EQ(absent.bytes[0], 7);
  EXPECT_EQ(SpeakerVectorBlobSize(nullptr, 0), 1u);
  // Padding depends on the start offset: 5 + 26 = 31, one pad byte to 32, vector and padding to
  // 48, field 6 to 50, and 50 - 5 = 45.
  EXPECT_EQ(SpeakerVectorBlobSize(&v10, 5), 45u);
}

TEST(SpeakerBlobTest, RoundTripIsExact) {
  for (uint32_t dim : {0u, 1u, 10u, 16u}) {
    alignas(8) int8_t storage[16] = {};
    SpeakerVector v = MakeVector(storage, dim);
    Blob blob = Write(&v);
    SpeakerVector back = {};
    ASSERT_TRUE(Read(blob.bytes, blob.size, &back)) << dim;
    EXPECT_EQ(back.id, v.id);
    EXPECT_EQ(back.norm, v.norm);
    EXPECT_EQ(back.count, v.count);
    EXPECT_EQ(back.dim, dim);
    EXPECT_EQ(back.pooling, v.pooling);
    if (dim == 0) {
      EXPECT_EQ(back.vector, nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(back.vector), blob.bytes + 32);
    }
    Blob again = Write(&back);
    ASSERT_EQ(again.size, blob.size);
    EXPECT_EQ(std::memcmp(again.bytes, blob.bytes, blob.size), 0);
  }
}

TEST(SpeakerBlobTest, CutOrMalformedBlobsFail) {
  alignas(8) int8_t storage[16] = {};
  SpeakerVector v = MakeVector(storage, 10);
  Blob blob = Write(&v);
  // Every proper prefix must fail, including 49 bytes, where only the pooling value is missing.
  for (uint32_t size = 0; size < blob.size; ++size) {
    SpeakerVector out = {};
    EXPECT_FALSE(Read(blob.bytes, size, &out)) << size;
  }
  struct Case {
    const char* name;
    uint32_t offset;
    uint8_t value;
  } cases[] = {
      {"version 1", 1, 1},         {"item_count 1", 0, 1}, {"item_count 0", 0, 0},
      {"unknown field id", 48, 7}, {"field id 0", 48, 0},
  };
  // Each case changes one byte of a valid blob. Offset 48 holds the id of field 6 only for dims
  // that pad to 16, such as 10.
  for (const Case& c : cases) {
    Blob bad = blob;
    bad.bytes[c.offset] = c.value;
    SpeakerVector out = {};
    EXPECT_FALSE(Read(bad.bytes, bad.size, &out)) << c.name;
  }
  Blob absent = Write(nullptr);
  SpeakerVector out = {};
  EXPECT_FALSE(Read(absent.bytes, absent.size, &out));
}

TEST(SpeakerBlobTest, FieldOrderAndRepeatsFollowTheRecordRules) {
  // Fields 6, 4, 1, 2, 3, 5 with dim 3: the vector aligns to 8 from the blob start.
  alignas(16) uint8_t bytes[64] = {7, 0, 0, 6, 1, 4, 3, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 2,
                                   5, 0, 3, 2, 0, 0, 0, 5, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0};
  SpeakerVector out = {};
  // Id 5 lands at byte 27 here, so four pad bytes lead to 32, and three values plus five zeros end
  // at 40.
  ASSERT_TRUE(Read(bytes, 40, &out));
  EXPECT_EQ(out.id, 9u);
  EXPECT_EQ(out.norm, 5u);
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(out.dim, 3u);
  EXPECT_EQ(out.pooling, 1u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(out.vector), bytes + 32);
  // Field 5 before field 4 fails.
  alignas(16) uint8_t early[16] = {3, 0, 0, 5, 4, 0, 0, 0, 0};
  EXPECT_FALSE(Read(early, 9, &out));
}

TEST(SpeakerBlobTest, ByteBufferEdges) {
  uint8_t storage[4] = {};
  ByteBuffer full = {storage, 4, 4};
  EXPECT_EQ(ByteBufferAppend(storage, 0, 1, &full), 1);
  EXPECT_EQ(ByteBufferReserve(0, 1, 0, &full), nullptr);
  ByteBuffer buffer = {storage, 4, 1};
  // A failed reservation must leave used at 1, or the exact fit of three bytes below would fail.
  EXPECT_EQ(ByteBufferReserve(2, 4, 1, &buffer), nullptr);  // pad 3 + 2 > 3
  EXPECT_EQ(buffer.used, 1u);
  EXPECT_EQ(ByteBufferReserve(3, 1, 1, &buffer), storage + 1);
  EXPECT_EQ(buffer.used, 4u);
}

TEST(SpeakerBlobTest, WriterStopsWhenTheBufferIsShort) {
  alignas(8) int8_t storage[16] = {};
  SpeakerVector v = MakeVector(storage, 10);
  alignas(16) uint8_t bytes[64];
  ByteBuffer buffer = {bytes, 49, 0};
  EXPECT_EQ(SpeakerVectorWrite(&v, &buffer), 0);
  // Pooling is stored in one byte, so 256 is refused even with ample room.
  v.pooling = 256;
  ByteBuffer roomy = {bytes, 64, 0};
  EXPECT_EQ(SpeakerVectorWrite(&v, &roomy), 0);
}

}  // namespace
}  // namespace hotword
