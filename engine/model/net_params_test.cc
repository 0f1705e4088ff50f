/*
 * Builds network and layer records byte by byte and checks what the reader accepts, which values
 * it stores and where it stops. Many layer tests share one set of closing fields, so they spell
 * out just the weights or the extra fields they are about. Block offsets count from the start of
 * the byte vector, not of the record, so padding depends on where a record begins.
 */
#include "engine/model/net_params.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/model_reading.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

using testing::ByteBuilder;
using testing::HeapArena;
using testing::ReaderOver;

// net and layer are the destinations, so the arena receives only what hangs below them, such as
// the layers array.
struct NetParamsTest : ::testing::Test {
  HeapArena arena;
  NetParams net;
  LayerParams layer;
  ByteReader reader;
  int ok = 1;
  NetParams* ReadNet(const std::vector<uint8_t>& bytes, uint32_t pos = 0) {
    reader = ReaderOver(bytes, pos);
    ok = 1;
    return ReadNetParams(&reader, &net, &ok, &arena.arena);
  }
  // The fill makes a field that the reader leaves untouched show up as 0xA5 bytes.
  LayerParams* ReadLayer(const std::vector<uint8_t>& bytes, uint32_t pos = 0) {
    reader = ReaderOver(bytes, pos);
    ok = 1;
    std::memset(&layer, 0xA5, sizeof(layer));
    return ReadLayerParams(&reader, &layer, &ok, &arena.arena);
  }
};

// Seven items that complete a layer after its weights: no biases, divisor 1, sizes 1, stride 4.
ByteBuilder& RestOfLayer(ByteBuilder& b) {
  // The bias count and size come before id 2, which needs both. A count of 0 leaves the id alone,
  // with no padding.
  b.Id(0xFD).U32(0).Id(8).U8(4).Id(2);
  return b.Id(3).U32(1).Id(4).U32(1).Id(5).U32(1).Id(6).U32(4);
}

// A whole layer: its weights (count and size first), then RestOfLayer, then extra fields.
std::vector<uint8_t> Layer(uint32_t weight_count, uint8_t weight_size,
                           const std::vector<uint8_t>& extra = {}, uint8_t extra_items = 0) {
  ByteBuilder b;
  // The 10 is the three weight items and the seven of RestOfLayer.
  b.U8(static_cast<uint8_t>(10 + extra_items)).Id(0xFE).U32(weight_count).Id(7).U8(weight_size);
  b.Id(1);
  uint32_t bytes = weight_count * weight_size;
  if (bytes > 0) {
    b.Block(std::vector<uint8_t>(bytes, 1), kBlockAlign,
            testing::BlockTailBytes(weight_count, weight_size));
  }
  RestOfLayer(b).Append(extra);
  return b.bytes;
}

TEST_F(NetParamsTest, ExampleNetworkReads) {
  std::vector<uint8_t> bytes = testing::WriteModel(testing::ModelSpec{});
  ASSERT_EQ(ReadNet(bytes, 104), &net);
  EXPECT_EQ(reader.pos, 285u);
  EXPECT_EQ(net.layer_count, 2u);
  EXPECT_EQ(net.reserved3, 0);
  EXPECT_EQ(net.reserved4, 0);
  EXPECT_EQ(net.reserved5, 0u);
  // Offsets follow from the layout: the one-byte weight at 128 is filled up to 8 elements and ends
  // at 136. Bias count, bias size and id 2 take eight bytes, so the biases start at 144.
  struct Expected {
    uint32_t weights_at, biases_at, row_stride;
  } kLayers[] = {{128, 144, 4}, {208, 224, 8}};
  for (uint32_t i = 0; i < 2; ++i) {
    const LayerParams& l = net.layers[i];
    EXPECT_EQ(l.weight_count, 1u);
    EXPECT_EQ(l.weights, bytes.data() + kLayers[i].weights_at);
    EXPECT_EQ(l.weights[0], 64);
    EXPECT_EQ(l.bias_count, 1u);
    EXPECT_EQ(l.biases, bytes.data() + kLayers[i].biases_at);
    EXPECT_EQ(l.divisor, 1u);
    EXPECT_EQ(l.in_size, 1u);
    EXPECT_EQ(l.out_size, 1u);
    EXPECT_EQ(l.row_stride, kLayers[i].row_stride);
    EXPECT_EQ(l.weight_size, 1);
    EXPECT_EQ(l.bias_size, 4);
    EXPECT_EQ(l.linear, 0u);
    EXPECT_EQ(l.patch_size, 0);
    EXPECT_EQ(l.kind, 0u);
    EXPECT_EQ(l.patch.kt | l.patch.kf | l.patch.stride_t | l.patch.stride_f, 0);
    EXPECT_EQ(l.patch.units_per_patch, 0);
  }
}

// items is the count as written and includes the version, so five fields make 6. The layer count
// must come before the layers; given again later, it has to be the same. Version bytes are
// little-endian, 0x80 first.
TEST_F(NetParamsTest, NetworkRules) {
  struct Case {
    const char* what;
    uint8_t version_low, version_high;
    std::vector<uint8_t> fields;  // after the version
    uint8_t items;
    uint32_t layers;  // layers appended after the fields
    std::vector<uint8_t> after;
    bool reads;
  } kCases[] = {
      {"two layers", 0x80, 0, {1, 2, 0, 0, 0, 2}, 6, 2, {3, 0, 4, 0, 5, 0, 0, 0, 0}, true},
      {"version 00 80", 0, 0x80, {1, 2, 0, 0, 0, 2}, 6, 2, {3, 0, 4, 0, 5, 0, 0, 0, 0}, false},
      {"item_count 0", 0x80, 0, {}, 0, 0, {}, false},
      {"no field 3", 0x80, 0, {1, 2, 0, 0, 0, 2}, 5, 2, {4, 0, 5, 0, 0, 0, 0}, false},
      {"no field 4", 0x80, 0, {1, 2, 0, 0, 0, 2}, 5, 2, {3, 0, 5, 0, 0, 0, 0}, false},
      {"no field 5", 0x80, 0, {1, 2, 0, 0, 0, 2}, 5, 2, {3, 0, 4, 0}, false},
      {"layer_count 1", 0x80, 0, {1, 1, 0, 0, 0, 2}, 6, 1, {3, 0, 4, 0, 5, 0, 0, 0, 0}, false},
      {"layer_count 0", 0x80, 0, {1, 0, 0, 0, 0, 2}, 6, 0, {3, 0, 4, 0, 5, 0, 0, 0, 0}, false},
      {"layers before the count",
       0x80,
       0,
       {2},
       6,
       2,
       {1, 2, 0, 0, 0, 3, 0, 4, 0, 5, 0, 0, 0, 0},
       false},
      {"count again, same",
       0x80,
       0,
       {1, 2, 0, 0, 0, 2},
       7,
       2,
       {1, 2, 0, 0, 0, 3, 0, 4, 0, 5, 0, 0, 0, 0},
       true},
      {"count again, other",
       0x80,
       0,
       {1, 2, 0, 0, 0, 2},
       7,
       2,
       {1, 3, 0, 0, 0, 3, 0, 4, 0, 5, 0, 0, 0, 0},
       false},
      {"unknown id 6", 0x80, 0, {1, 2, 0, 0, 0, 2}, 7, 2, {3, 0, 4, 0, 5, 0, 0, 0, 0, 6}, false},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    b.U8(c.items).U8(c.version_low).U8(c.version_high).Append(c.fields);
    // Written in place rather than listed as bytes, since the padding inside a layer depends on
    // the offset it starts at.
    for (uint32_t i = 0; i < c.layers; ++i) testing::WriteLayer(testing::LayerRecordSpec{}, i, &b);
    b.Append(c.after);
    EXPECT_EQ(ReadNet(b.bytes) != nullptr, c.reads) << c.what;
    EXPECT_EQ(ok, c.reads ? 1 : 0) << c.what;
  }
}

// 0xFFFFFFFF layers cannot fit in the 64 bytes left, and that has to be noticed before space for
// the array is taken. The destination is a member, so the arena would be used for the layers
// alone.
TEST_F(NetParamsTest, HugeLayerCountFailsBeforeAnythingIsAllocated) {
  ByteBuilder b;
  b.U8(6).U16(kNetVersion).Id(1).U32(0xFFFFFFFFu).Id(2).Zeros(64);
  EXPECT_EQ(ReadNet(b.bytes), nullptr);
  EXPECT_EQ(arena.arena.block_count, 0u);
}

TEST_F(NetParamsTest, WeightsBlockOfTenAtOffset33) {
  // The layer starts at 24, so field 1's payload starts at 33: pad to 48, block to 58, tail to 64.
  ByteBuilder b;
  b.Zeros(24).U8(10).Id(0xFE).U32(10).Id(7).U8(1).Id(1);
  ASSERT_EQ(b.size(), 33u);
  b.Zeros(15).Append(std::vector<uint8_t>(10, 0x7F)).Zeros(6);
  ASSERT_EQ(b.size(), 64u);
  RestOfLayer(b);
  ASSERT_EQ(ReadLayer(b.bytes, 24), &layer);
  EXPECT_EQ(layer.weights, b.bytes.data() + 48);
  EXPECT_EQ(reader.pos, b.size());

  // 60 lies inside the tail, two bytes behind the block's end at 58.
  std::vector<uint8_t> sixty(b.bytes.begin(), b.bytes.begin() + 60);
  EXPECT_EQ(ReadLayer(sixty, 24), nullptr);
}

// Each record puts nine bytes before the block: item count, weight count, size and id. Payloads
// therefore start at 16. Two 3-byte weights end at 22, and the tail for six missing elements is 18
// bytes, up to 40. An empty block has neither padding nor tail.
TEST_F(NetParamsTest, BlockSizesAndTails) {
  struct Case {
    const char* what;
    uint32_t weight_count;
    uint8_t weight_size;
    uint32_t block_at;  // 0: null weights
    uint32_t end;       // reader position after field 1's block and tail
  } kCases[] = {
      {"no weights: the id alone", 0, 1, 0, 9},
      {"3 two-byte weights: 6 bytes and 10 of tail", 3, 2, 16, 32},
      {"8 weights: no tail", 8, 1, 16, 24},
      {"size 0 weights: empty", 5, 0, 0, 9},
      {"3-byte weights are read", 2, 3, 16, 40},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = Layer(c.weight_count, c.weight_size);
    ASSERT_EQ(ReadLayer(bytes), &layer) << c.what;
    EXPECT_EQ(layer.weights, c.block_at ? bytes.data() + c.block_at : nullptr) << c.what;
    EXPECT_EQ(layer.weight_count, c.weight_count);
    // RestOfLayer takes 28 bytes after the weights.
    EXPECT_EQ(reader.pos, c.end + 28) << c.what;
  }
}

TEST_F(NetParamsTest, BlockThatEndsAtTheEndOfTheDataWithoutTailReads) {
  // Everything else first, then 8 weights that end exactly at the end of the data.
  ByteBuilder b;
  b.U8(10).Id(0xFE).U32(8).Id(7).U8(1);
  // Id 1 may come last, since count and size are given already. It stands at 36, so the block runs
  // from 48 to 56, and 8 weights need no tail. One byte less must fail.
  RestOfLayer(b).Id(1).Block(std::vector<uint8_t>(8, 2), kBlockAlign, 0);
  ASSERT_NE(ReadLayer(b.bytes), nullptr);
  EXPECT_EQ(reader.pos, b.size());
  b.bytes.pop_back();
  EXPECT_EQ(ReadLayer(b.bytes), nullptr);
}

// Order matters as well as presence: a block whose count or size comes later fails, although the
// record ends up with all its fields.
TEST_F(NetParamsTest, LayerRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> head;  // fields before RestOfLayer
    uint8_t head_items;
    std::vector<uint8_t> tail;  // fields after it
    uint8_t tail_items;
    bool reads;
  } kCases[] = {
      {"weights with count and size", {0xFE, 0, 0, 0, 0, 7, 1, 1}, 3, {}, 0, true},
      {"weights without their size", {0xFE, 0, 0, 0, 0, 1}, 2, {7, 1}, 1, false},
      {"weights without their count", {7, 1, 1}, 2, {0xFE, 0, 0, 0, 0}, 1, false},
      {"no weights field", {0xFE, 0, 0, 0, 0, 7, 1}, 2, {}, 0, false},
      {"weight_size changed after the block", {0xFE, 1, 0, 0, 0, 7, 1, 1}, 3, {7, 2}, 1, false},
      {"weight_count changed after an empty block",
       {0xFE, 0, 0, 0, 0, 7, 1, 1},
       3,
       {0xFE, 0, 0, 0, 0},
       1,
       true},
      {"weight_count changed after the block",
       {0xFE, 0, 0, 0, 0, 7, 1, 1},
       3,
       {0xFE, 1, 0, 0, 0},
       1,
       false},
      {"unknown id 16", {0xFE, 0, 0, 0, 0, 7, 1, 1}, 3, {16}, 1, false},
      {"unknown id 0xFF", {0xFE, 0, 0, 0, 0, 7, 1, 1}, 3, {0xFF}, 1, false},
      {"unknown id 0", {0xFE, 0, 0, 0, 0, 7, 1, 1}, 3, {0}, 1, false},
      {"patch with unknown id 6", {0xFE, 0, 0, 0, 0, 7, 1, 1}, 3, {15, 1, 6}, 1, false},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    b.U8(static_cast<uint8_t>(c.head_items + 7 + c.tail_items)).Append(c.head);
    RestOfLayer(b).Append(c.tail);
    EXPECT_EQ(ReadLayer(b.bytes) != nullptr, c.reads) << c.what;
  }
}

TEST_F(NetParamsTest, BiasesBeforeTheirCountFailEvenWhenItFollows) {
  ByteBuilder b;
  // All ten items are there and counted; only the order of id 2 and 0xFD is wrong.
  b.U8(10).Id(0xFE).U32(0).Id(7).U8(1).Id(1).Id(8).U8(4).Id(2).Id(0xFD).U32(0);
  b.Id(3).U32(1).Id(4).U32(1).Id(5).U32(1).Id(6).U32(4);
  EXPECT_EQ(ReadLayer(b.bytes), nullptr);
}

// Two rows wrap to 0 in 32-bit arithmetic and would pass for an empty block: 0x80000000 x 2 is
// 2^32, and 0xFFFFFFF9 rounded up to a multiple of 8 is 2^32 too.
TEST_F(NetParamsTest, HugeWeightCountsFailTheBoundsTest) {
  struct Case {
    uint32_t weight_count;
    uint8_t weight_size;
  } kCases[] = {{0xFFFFFFFFu, 1}, {0x80000000u, 2}, {0xFFFFFFFFu, 255}, {0xFFFFFFF9u, 1}};
  for (const Case& c : kCases) {
    ByteBuilder b;
    b.U8(3).Id(0xFE).U32(c.weight_count).Id(7).U8(c.weight_size).Id(1).Zeros(100);
    EXPECT_EQ(ReadLayer(b.bytes), nullptr) << c.weight_count;
  }
}

// Values are kept as they stand: linear stays 2 rather than becoming 1, and patch_size 3 does not
// clear patch. A plain field may be repeated with another value, unlike a count that has sized a
// block.
TEST_F(NetParamsTest, OptionalLayerFieldsAreStoredAsGiven) {
  std::vector<uint8_t> extra = {9, 2, 10, 3, 11, 1, 0, 11, 7, 0,  14, 2, 15, 5, 1, 5,
                                2, 8, 3,  5, 4,  4, 5, 0,  0, 12, 1,  0, 13, 2, 0};
  // The 8 counts field 11 twice and field 15, with its five inner fields, once.
  std::vector<uint8_t> bytes = Layer(0, 1, extra, 8);
  ASSERT_NE(ReadLayer(bytes), nullptr);
  EXPECT_EQ(layer.linear, 2u);
  EXPECT_EQ(layer.patch_size, 3);
  EXPECT_EQ(layer.reserved11, 7);  // given twice: the last value
  EXPECT_EQ(layer.reserved12, 1);
  EXPECT_EQ(layer.reserved13, 2);
  EXPECT_EQ(layer.kind, 2u);
  EXPECT_EQ(layer.patch.kt, 5);
  EXPECT_EQ(layer.patch.kf, 8);
  EXPECT_EQ(layer.patch.stride_t, 5);
  EXPECT_EQ(layer.patch.stride_f, 4);
  EXPECT_EQ(layer.patch.units_per_patch, 0);
  EXPECT_EQ(reader.pos, bytes.size());
}

}  // namespace
}  // namespace hotword
