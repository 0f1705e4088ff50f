// The generic record reader, through a record shaped like the voice-print blob: typed (one
// header item, version 0), read in place with an arena that refuses every allocation, and a
// vector block aligned to 8 with a tail to a multiple of 8.
#include "engine/model/record.h"

#include <gtest/gtest.h>

#include <iterator>

#include "testing/model_reading.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

using testing::ByteBuilder;
using testing::ReaderOver;

struct BlobLike {
  uint64_t id;
  uint16_t norm;
  uint32_t count;
  uint32_t dim;
  const uint8_t* vector;
  uint32_t pooling;
};

constexpr uint16_t kBlobHeader[] = {0};
constexpr FieldSpec kBlobFields[] = {
    FieldUnsigned(1, HOTWORD_MEMBER(BlobLike, id), 8, kRequired, 0),
    FieldUnsigned(2, HOTWORD_MEMBER(BlobLike, norm), 2, kRequired, 0),
    FieldUnsigned(3, HOTWORD_MEMBER(BlobLike, count), 4, kRequired, 0),
    FieldUnsigned(4, HOTWORD_MEMBER(BlobLike, dim), 4, kRequired, 0),
    FieldBlock(5, HOTWORD_MEMBER(BlobLike, vector), kRequired, 4, 0, 1, 8, 1),
    FieldUnsigned(6, HOTWORD_MEMBER(BlobLike, pooling), 1, kOptional, 0),
};
const RecordSpec kBlobRecord = {sizeof(BlobLike),       1,      kBlobHeader, kBlobFields,
                                std::size(kBlobFields), nullptr};

// The blob as its writer lays it out: 7 items, fields 1 to 6 in order.
std::vector<uint8_t> Blob(uint32_t dim, uint8_t pooling = 1) {
  ByteBuilder b;
  b.U8(7).U16(0).Id(1).U64(0x0102030405060708u).Id(2).U16(300).Id(3).U32(4).Id(4).U32(dim);
  b.Id(5);
  if (dim > 0) b.Block(std::vector<uint8_t>(dim, 0x11), 8, testing::BlockTailBytes(dim, 1));
  b.Id(6).U8(pooling);
  return b.bytes;
}

struct BlobShapedRecordTest : ::testing::Test {
  Arena refusing;  // fixed, no buffer: refuses every allocation
  BlobLike blob;
  int ok = 1;
  void SetUp() override { ArenaInitFixed(&refusing, nullptr, 0); }
  void* Read(const std::vector<uint8_t>& bytes, ByteReader* reader_out = nullptr,
             BlobLike* destination = nullptr) {
    ByteReader reader = ReaderOver(bytes);
    ok = 1;
    void* result = ReadRecord(&kBlobRecord, &reader, destination != nullptr ? destination : &blob,
                              &ok, &refusing);
    if (reader_out != nullptr) *reader_out = reader;
    return result;
  }
};

TEST_F(BlobShapedRecordTest, BlobOfDim10ReadsInPlaceWithoutAllocating) {
  std::vector<uint8_t> bytes = Blob(10);
  ASSERT_EQ(bytes.size(), 50u);
  ByteReader reader;
  ASSERT_EQ(Read(bytes, &reader), &blob);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(reader.pos, 50u);
  EXPECT_EQ(blob.id, 0x0102030405060708u);
  EXPECT_EQ(blob.norm, 300);
  EXPECT_EQ(blob.count, 4u);
  EXPECT_EQ(blob.dim, 10u);
  EXPECT_EQ(blob.vector, bytes.data() + 32);
  EXPECT_EQ(blob.pooling, 1u);
  EXPECT_EQ(refusing.used, 0u);
}

TEST_F(BlobShapedRecordTest, EmptyVectorIsNullAndConsumesNothing) {
  std::vector<uint8_t> bytes = Blob(0);
  ASSERT_EQ(bytes.size(), 28u);
  ASSERT_NE(Read(bytes), nullptr);
  EXPECT_EQ(blob.vector, nullptr);
}

TEST_F(BlobShapedRecordTest, WithoutDestinationTheRefusingArenaFailsTheRead) {
  std::vector<uint8_t> bytes = Blob(10);
  ByteReader reader = ReaderOver(bytes);
  EXPECT_EQ(ReadRecord(&kBlobRecord, &reader, nullptr, &ok, &refusing), nullptr);
  EXPECT_EQ(ok, 0);
}

TEST_F(BlobShapedRecordTest, BlobCutAnywhereFails) {
  std::vector<uint8_t> whole = Blob(10);
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_EQ(Read(cut), nullptr) << n;
    EXPECT_EQ(ok, 0);
  }
}

TEST_F(BlobShapedRecordTest, AbsentOptionalFieldTakesItsDefaultOverAnyOldValue) {
  std::vector<uint8_t> bytes = Blob(16);
  bytes.resize(bytes.size() - 2);  // drop field 6
  bytes[0] = 6;
  blob.pooling = 99;
  ASSERT_NE(Read(bytes), nullptr);
  EXPECT_EQ(blob.pooling, 0u);
}

TEST_F(BlobShapedRecordTest, RulesOfTheFieldLoop) {
  // Each image is the item count, version 0, then the fields.
  struct Case {
    const char* what;
    std::vector<uint8_t> fields;
    uint8_t item_count;
    bool reads;
  } kCases[] = {
      {"item_count below the header items", {}, 0, false},
      {"header item only: required fields missing", {}, 1, false},
      {"unknown id 0", {0}, 2, false},
      {"unknown id 7", {7}, 2, false},
      {"block before its count", {5}, 2, false},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    b.U8(c.item_count).U16(0).Append(c.fields);
    EXPECT_EQ(Read(b.bytes) != nullptr, c.reads) << c.what;
  }
  std::vector<uint8_t> version1 = Blob(10);
  version1[1] = 1;
  EXPECT_EQ(Read(version1), nullptr);
}

// Fields 4 and 5 (dim and vector) in other orders and repeats; the vector is aligned to 8 from
// the blob's first byte wherever it stands.
TEST_F(BlobShapedRecordTest, CountRuleAndRepeats) {
  auto image = [](bool dim_again, uint32_t second_dim, bool vector_again) {
    ByteBuilder b;
    b.U8(0).U16(0).Id(3).U32(4).Id(4).U32(3).Id(5).Block({1, 2, 3}, 8, 5);
    uint8_t items = 4;
    if (dim_again) {
      b.Id(4).U32(second_dim);
      ++items;
    }
    if (vector_again) {
      std::vector<uint8_t> v(second_dim, 9);
      b.Id(5).Block(v, 8, testing::BlockTailBytes(second_dim, 1));
      ++items;
    }
    b.Id(2).U16(1).Id(1).U64(5).Id(1).U64(6);
    items = static_cast<uint8_t>(items + 3);
    b.Patch8(0, items);
    return b.bytes;
  };
  struct Case {
    bool dim_again;
    uint32_t second_dim;
    bool vector_again;
    bool reads;
    uint32_t dim;
  } kCases[] = {
      {false, 0, false, true, 3},
      {true, 3, false, true, 3},   // same value again: accepted
      {true, 4, false, false, 0},  // changed after the vector
      {true, 4, true, true, 4},    // read again with the new value: agreement restored
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = image(c.dim_again, c.second_dim, c.vector_again);
    void* r = Read(bytes);
    ASSERT_EQ(r != nullptr, c.reads) << c.second_dim;
    if (!c.reads) continue;
    EXPECT_EQ(blob.dim, c.dim);
    EXPECT_EQ(blob.id, 6u);  // the last occurrence wins
    EXPECT_EQ((blob.vector - bytes.data()) % 8, 0);
    EXPECT_EQ(blob.vector[0], c.vector_again ? 9 : 1);
  }
}

TEST_F(BlobShapedRecordTest, HugeCountFailsTheBoundsTestInsteadOfWrapping) {
  for (uint32_t dim : {0xFFFFFFFFu, 0xFFFFFFF8u, 60u}) {
    ByteBuilder b;
    b.U8(3).U16(0).Id(4).U32(dim).Id(5).Zeros(40);
    EXPECT_EQ(Read(b.bytes), nullptr) << dim;
  }
}

}  // namespace
}  // namespace hotword
