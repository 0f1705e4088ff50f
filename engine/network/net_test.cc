/*
 * Checks the network build and forward pass, partly against hand-worked numbers and partly against
 * a slow reference that uses plain loops and 64-bit sums. The tests write weights and biases into
 * one shared array of model bytes, describe layers that point into it, build a net from them and
 * usually run inputs through a state to compare hidden slots and logits. Blocks must be placed
 * before the build, because the build is given the current end of the model bytes as the limit for
 * reads. The fixture owns the model bytes, the layer list and the arena, so they outlive the nets
 * and states built on them during a test.
 */
#include "engine/network/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace hotword {
namespace {

// A raw block inside the model bytes.
struct Block {
  const uint8_t* data;
  // Counts elements, not bytes, and leaves out the zero padding that follows them.
  uint32_t count;
};

// Model bytes laid out as the model file lays out raw blocks: each block starts 16-aligned and
// is padded with zeros to a multiple of 8 elements. end() is the end of the model bytes.
class ModelBytes {
 public:
  // The returned block points into this object, so it is usable only while the ModelBytes lives.
  // Later blocks are appended and do not move it.
  Block Weights(const std::vector<int8_t>& w) {
    return Place(w.data(), static_cast<uint32_t>(w.size()), 1);
  }
  Block Biases(const std::vector<int32_t>& b) {
    return Place(b.data(), static_cast<uint32_t>(b.size()), 4);
  }
  // Moves forward with each block placed, padding included, so a net built earlier was checked
  // against a smaller end than one built later.
  const uint8_t* end() const { return data_ + used_; }

 private:
  // Appends one block. With nothing placed yet, 5 weights go to bytes 0 .. 4 and used_ becomes 8;
  // the next block then starts at 16. The skipped and padding bytes are not written here: they are
  // zero because the array starts zeroed and used_ never goes back.
  Block Place(const void* values, uint32_t count, uint32_t elem_size) {
    used_ = (used_ + 15) / 16 * 16;
    uint8_t* start = data_ + used_;
    std::memcpy(start, values, count * elem_size);  // little-endian host, as in the file
    // Rounds the element count up to 8 before scaling, so 5 biases of 4 bytes take 8 * 4 = 32
    // bytes.
    used_ += (count + 7) / 8 * 8 * elem_size;
    EXPECT_LE(used_, sizeof data_);
    return {start, count};
  }
  // The array itself has to be 16-aligned, since Place aligns only the offset within it.
  alignas(16) uint8_t data_[1 << 16] = {};
  uint32_t used_ = 0;
};

// Starts from a zeroed record, so kind, patch_size and patch stay 0 and the layer is dense unless
// a test sets them afterwards. A negative divisor is passed as its two's complement bits in the
// unsigned parameter.
LayerParams Layer(uint32_t in_size, uint32_t out_size, Block weights, Block biases,
                  uint32_t row_stride, uint32_t divisor = 1, uint32_t linear = 0) {
  LayerParams p{};
  p.weight_count = weights.count;
  p.weights = weights.data;
  p.bias_count = biases.count;
  p.biases = biases.data;
  p.divisor = divisor;
  p.in_size = in_size;
  p.out_size = out_size;
  p.row_stride = row_stride;
  p.weight_size = 1;
  p.bias_size = 4;
  p.linear = linear;
  return p;
}

std::vector<int8_t> Repeat(int8_t value, size_t n) { return std::vector<int8_t>(n, value); }

// Each test gets a fresh fixture, so model bytes and arena start empty. Nets and states made
// within a test come from the one arena and are given back together in TearDown.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ArenaInitHeap(&arena_), nullptr); }
  void TearDown() override { ArenaRelease(&arena_); }

  // Keeps the layer list in the fixture, so the records stay in place after the call until the
  // next Build replaces them; the NetParams record itself lasts only for the call. A null result
  // means the model was refused.
  Net* Build(std::vector<LayerParams> layers) {
    layers_ = std::move(layers);
    NetParams params{};
    params.layer_count = static_cast<uint32_t>(layers_.size());
    // The pointer has to be taken from layers_ after the move, because the parameter no longer
    // holds the records.
    params.layers = layers_.data();
    return NetCreate(&params, nullptr, &arena_, bytes_.end());
  }

  ModelBytes bytes_;
  Arena arena_{};
  std::vector<LayerParams> layers_;
};

// With weight 64, zero bias and divisor 1, input 1 gives slot 64 and logit 64 * 64 = 4096. Input 2
// gives 128, which is clamped to 127, so the logit is 127 * 64 = 8128. Input -1 gives -64, which
// is rectified to 0.
TEST_F(NetTest, TwoLayerExampleNetworkGivesTheExampleLogits) {
  Block w = bytes_.Weights({64});
  Block b = bytes_.Biases({0});
  Net* net = Build({Layer(1, 1, w, b, 4), Layer(1, 1, w, b, 8)});
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(NetOutputCount(net), 1u);
  EXPECT_EQ(NetInputSize(net), 1u);
  EXPECT_EQ(NetOutputDivisor(net), 1u);
  NetState* state = NetStateCreate(net, &arena_);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->hidden_count, 1u);
  // The single hidden output still takes a whole slot of 8 entries.
  EXPECT_EQ(state->hidden_total, 8u);
  EXPECT_EQ(state->patch_stride, 0u);

  struct Case {
    int16_t input;
    int8_t slot0;
    int32_t logit;
  } kCases[] = {{1, 64, 4096}, {2, 127, 8128}, {-1, 0, 0}};
  for (const Case& c : kCases) {
    // Three zeros follow the one real input because int16 products run in blocks of 4.
    alignas(16) int16_t input[4] = {c.input, 0, 0, 0};
    NetForward(input, net, state);
    EXPECT_EQ(state->hidden_ptrs[0][0], c.slot0) << c.input;
    EXPECT_EQ(state->logits[0], c.logit) << c.input;
    for (int i = 1; i < 8; ++i) EXPECT_EQ(state->logits[i], 0) << "logit past out_size " << i;
  }
}

// Passes a caller's Net where Build passes null: the result must be that same object, filled in.
TEST_F(NetTest, BuildsIntoTheGivenDestination) {
  Block w = bytes_.Weights({64});
  Block b = bytes_.Biases({0});
  LayerParams layers[] = {Layer(1, 1, w, b, 4), Layer(1, 1, w, b, 8)};
  NetParams params{2, layers, 7, 8, 9};
  Net net{};
  EXPECT_EQ(NetCreate(&params, &net, &arena_, bytes_.end()), &net);
  EXPECT_EQ(net.layers[1].row_stride, 8u);
}

// The sum v is set through the bias (input 0); the same rule holds for the first layer and for
// a hidden dense layer.
TEST_F(NetTest, RequantisationRectifiesTruncatesTowardZeroAndSaturates) {
  // Rectification comes before the division: INT32_MIN with linear 0 and divisor -1 becomes 0 and
  // stays 0, where the linear form gives 2^31 and clamps to 127. That quotient does not fit in 32
  // bits, so the case also guards the division itself. Truncation shows in -7 / 2, which gives -3
  // and not -4.
  struct Case {
    int32_t v;
    uint32_t linear;
    int32_t divisor;
    int8_t out;
  } kCases[] = {
      {-5, 0, 1, 0},           {-5, 1, 2, -2},        {-7, 1, 2, -3},   {7, 0, 2, 3},
      {1000, 0, 2, 127},       {-1000, 1, 2, -128},   {5, 1, -2, -2},   {-5, 1, -2, 2},
      {INT32_MIN, 1, -1, 127}, {INT32_MIN, 0, -1, 0}, {254, 0, 2, 127}, {-256, 1, 2, -128},
  };
  for (const Case& c : kCases) {
    // A zero weight leaves the bias as the whole sum, whatever the slot before it holds.
    Block zero = bytes_.Weights({0});
    Block v = bytes_.Biases({c.v});
    Block none = bytes_.Biases({0});
    const uint32_t d = static_cast<uint32_t>(c.divisor);
    // The third layer is there only to make the second one hidden, since the last layer writes raw
    // logits and is not requantised.
    Net* net = Build({Layer(1, 1, zero, v, 4, d, c.linear), Layer(1, 1, zero, v, 8, d, c.linear),
                      Layer(1, 1, zero, none, 8)});
    ASSERT_NE(net, nullptr);
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);
    alignas(16) int16_t input[4] = {};
    NetForward(input, net, state);
    EXPECT_EQ(state->hidden_ptrs[0][0], c.out) << "first layer, v " << c.v << " / " << c.divisor;
    EXPECT_EQ(state->hidden_ptrs[1][0], c.out) << "hidden layer, v " << c.v << " / " << c.divisor;
  }
}

TEST_F(NetTest, SumsWrapAsTwosComplement) {
  // First layer: 512 products of -32768 * -128 = 2^22 sum to 2^31, which wraps to INT32_MIN;
  // linear, divided by -1: the clamped 127. Last layer: INT32_MAX + 1 wraps to INT32_MIN.
  Block w0 = bytes_.Weights(Repeat(-128, 512));
  Block b0 = bytes_.Biases({0});
  // The hidden value 127 times weight 1, plus INT32_MAX - 126, is INT32_MAX + 1, one past the
  // range.
  Block w1 = bytes_.Weights({1});
  Block b1 = bytes_.Biases({INT32_MAX - 126});
  Net* net =
      Build({Layer(512, 1, w0, b0, 512, static_cast<uint32_t>(-1), 1), Layer(1, 1, w1, b1, 8)});
  ASSERT_NE(net, nullptr);
  NetState* state = NetStateCreate(net, &arena_);
  ASSERT_NE(state, nullptr);
  // 512 is already a multiple of 4, so this input needs no padding entries.
  std::vector<int16_t> input(512, -32768);
  NetForward(input.data(), net, state);
  EXPECT_EQ(state->hidden_ptrs[0][0], 127);
  EXPECT_EQ(state->logits[0], INT32_MIN);
}

// in_size 5 with rows 5 bytes apart: each row's block of 8 reaches 3 weights into the next row,
// which meet the slot's zero padding and add nothing.
TEST_F(NetTest, PaddedProductsBeyondInSizeAddNothing) {
  // Row r holds 10r + 1 .. 10r + 5, so a product with a neighbouring row's weight would change the
  // sum. The last row's block covers bytes 10 .. 17 and so runs 2 bytes into the biases placed
  // next.
  std::vector<int8_t> w;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 5; ++k) w.push_back(static_cast<int8_t>(10 * r + k + 1));
  Block w0 = bytes_.Weights({1, 2, 3, 4, 5});
  Block b0 = bytes_.Biases({0, 0, 0, 0, 0});
  Block w1 = bytes_.Weights(w);
  Block b1 = bytes_.Biases({0, 0, 0});
  Block w2 = bytes_.Weights({1, 1, 1});
  Block b2 = bytes_.Biases({0});
  // Layer 0 (in_size 1, row pitch 1): slot 0 = 1, 2, 3, 4, 5 for input 1.
  Net* net =
      Build({Layer(1, 5, w0, b0, 1, 1), Layer(5, 3, w1, b1, 5, 4, 1), Layer(3, 1, w2, b2, 8)});
  ASSERT_NE(net, nullptr);
  NetState* state = NetStateCreate(net, &arena_);
  ASSERT_NE(state, nullptr);
  alignas(16) int16_t input[4] = {1, 0, 0, 0};
  NetForward(input, net, state);
  const int8_t* slot1 = state->hidden_ptrs[1];
  for (int r = 0; r < 3; ++r) {
    // The sums are 55, 205 and 355, which divide by 4 to 13, 51 and 88. They stay below 127, so no
    // clamp hides a wrong product.
    int32_t sum = 0;
    for (int k = 0; k < 5; ++k) sum += (k + 1) * (10 * r + k + 1);
    EXPECT_EQ(slot1[r], sum / 4) << "row " << r;
  }
  EXPECT_EQ(slot1[0], 13);  // 55 / 4
}

// The pitch in weights is the integer quotient: 65 / 2 gives 32. For a weight_size other than 1,
// 2, 4 or 8 the pitch is 0, so the second row reads the first row again and yields 1.
TEST_F(NetTest, RowPitchIsRowStrideOverWeightSize) {
  struct Case {
    uint8_t weight_size;
    uint32_t row_stride;
    int8_t second_row;  // the weight at the second row's start
  } kCases[] = {{1, 64, 64}, {2, 64, 32}, {4, 64, 16}, {8, 64, 8},
                {2, 65, 32}, {3, 64, 1},  {0, 64, 1},  {16, 64, 1}};
  std::vector<int8_t> w(72, 0);
  // Each marked weight equals its own offset, except that offset 0 holds 1. With input 1, zero
  // bias, divisor 1 and linear set, an output therefore names the place its row started.
  for (int at : {0, 8, 16, 32, 64}) w[at] = static_cast<int8_t>(at == 0 ? 1 : at);
  Block w0 = bytes_.Weights(w);
  Block b0 = bytes_.Biases({0, 0});
  Block w1 = bytes_.Weights({0, 0});
  for (const Case& c : kCases) {
    LayerParams first = Layer(1, 2, w0, b0, c.row_stride, 1, 1);
    first.weight_size = c.weight_size;
    Net* net = Build({first, Layer(2, 1, w1, b0, 8)});
    ASSERT_NE(net, nullptr);
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);
    alignas(16) int16_t input[4] = {1, 0, 0, 0};
    NetForward(input, net, state);
    EXPECT_EQ(state->hidden_ptrs[0][0], 1) << int{c.weight_size};
    EXPECT_EQ(state->hidden_ptrs[0][1], c.second_row) << int{c.weight_size} << " " << c.row_stride;
  }
}

// Without units_per_patch, patches are in_size / area and units are out_size / patches: 90 / 9 =
// 10 and 40 / 10 = 4. An area of 9 is padded to a patch stride of 16. In the overlapping case the
// stride is 4 * 8 = 32, less than the area of 40.
TEST_F(NetTest, PatchGeometryIsDerivedFromPatchSizeOrPatchParams) {
  struct Case {
    uint8_t patch_size;
    uint32_t kind;
    PatchParams patch;
    uint32_t in_size, out_size;
    uint32_t want_kind;
    uint8_t kt, kf, stride_t, stride_f;
    uint16_t area, patches, units, patch_stride;
  } kCases[] = {
      // patch_size wins over the patch record, kind 0 becomes local.
      {3, kLayerDense, {5, 8, 5, 4, 0}, 90, 40, kLayerLocal, 3, 3, 3, 3, 9, 10, 4, 16},
      {3, kLayerConv, {}, 90, 40, kLayerConv, 3, 3, 3, 3, 9, 10, 4, 16},
      // Channels overlap (kf 8 > stride_f 4): column layout, stride_f * (kt rounded up to 8).
      {0, kLayerConv, {5, 8, 5, 4, 0}, 400, 160, kLayerConv, 5, 8, 5, 4, 40, 10, 16, 32},
      // units_per_patch given: patches = out_size / units, truncating.
      {0, kLayerLocal, {2, 2, 2, 2, 4}, 16, 42, kLayerLocal, 2, 2, 2, 2, 4, 10, 4, 8},
      // Dense keeps no geometry.
      {0, kLayerDense, {5, 8, 5, 4, 0}, 4, 2, kLayerDense, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  Block w = bytes_.Weights(Repeat(1, 400));
  Block b = bytes_.Biases(std::vector<int32_t>(160, 0));
  for (const Case& c : kCases) {
    // Row stride 0 makes all rows share the start of the block, so the 400 weights suffice for 160
    // outputs. The last layer has in_size 0 and only completes the network.
    LayerParams first = Layer(c.in_size, c.out_size, w, b, 0);
    first.patch_size = c.patch_size;
    first.kind = c.kind;
    first.patch = c.patch;
    Net* net = Build({first, Layer(0, 1, w, b, 0)});
    ASSERT_NE(net, nullptr) << int{c.patch_size} << " " << c.kind;
    const LayerSpec& l = net->layers[0];
    EXPECT_EQ(l.kind, c.want_kind);
    EXPECT_EQ(l.kt, c.kt);
    EXPECT_EQ(l.kf, c.kf);
    EXPECT_EQ(l.stride_t, c.stride_t);
    EXPECT_EQ(l.stride_f, c.stride_f);
    EXPECT_EQ(l.patch_area, c.area);
    EXPECT_EQ(l.num_patches, c.patches);
    EXPECT_EQ(l.units_per_patch, c.units);
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->patch_stride, c.patch_stride);
  }
}

// Two patches of 2 x 2 inputs, 2 units each. Local layers take rows 2 and 3 for patch 1,
// convolutions rows 0 and 1 again.
TEST_F(NetTest, LocalAndConvolutionAgreeOnlyWhereRowsRepeat) {
  // Row r picks input r of its patch. For patch 1 a local layer takes 70 + 3 = 73 and 80 + 4 = 84
  // from rows 2 and 3, while a convolution takes 50 + 1 = 51 and 60 + 2 = 62 from rows 0 and 1.
  Block w = bytes_.Weights({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  Block b = bytes_.Biases({1, 2, 3, 4});
  Block repeat_w = bytes_.Weights({1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0});
  Block repeat_b = bytes_.Biases({1, 2, 1, 2});
  Block last_w = bytes_.Weights({0, 0, 0, 0});
  // patch_stride 8: patch 0 at elements 0..3, patch 1 at 8..11.
  alignas(16) int16_t input[16] = {10, 20, 30, 40, 0, 0, 0, 0, 50, 60, 70, 80};
  struct Case {
    uint32_t kind;
    bool repeated_rows;
    int8_t out[4];
  } kCases[] = {
      {kLayerLocal, false, {11, 22, 73, 84}},
      {kLayerConv, false, {11, 22, 51, 62}},
      {kLayerLocal, true, {11, 22, 51, 62}},
      {kLayerConv, true, {11, 22, 51, 62}},
  };
  for (const Case& c : kCases) {
    LayerParams first =
        c.repeated_rows ? Layer(8, 4, repeat_w, repeat_b, 4, 1, 1) : Layer(8, 4, w, b, 4, 1, 1);
    first.kind = c.kind;
    first.patch = {2, 2, 2, 2, 0};
    Net* net = Build({first, Layer(4, 1, last_w, b, 8)});
    ASSERT_NE(net, nullptr);
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);
    // The input array above is laid out for this stride, so the outputs mean nothing if it
    // differs.
    ASSERT_EQ(state->patch_stride, 8u);
    NetForward(input, net, state);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(state->hidden_ptrs[0][i], c.out[i]) << c.kind << " " << c.repeated_rows << " " << i;
  }
}

// Layer 0 writes the pooling input through its biases (input 0, linear, divisor 1).
TEST_F(NetTest, MaxPoolingTakesTheElementWiseMaximumOfEachGroup) {
  Block w0 = bytes_.Weights({0});
  // With 3 units and stride_f 2, group 1 starts at element 1 * 2 * 3 = 6. For kf 2, group 0
  // compares {1, -2, 3} with {-1, 5, 0} and gives {1, 5, 3}; group 1 compares {7, 7, -8} with
  // zeros and gives {7, 7, 0}.
  Block b0 = bytes_.Biases({1, -2, 3, -1, 5, 0, 7, 7, -8, 0, 0, 0});
  Block w2 = bytes_.Weights(Repeat(0, 8));
  Block b2 = bytes_.Biases({0});
  struct Case {
    uint8_t kf;
    int8_t out[6];
  } kCases[] = {{2, {1, 5, 3, 7, 7, 0}}, {1, {1, -2, 3, 7, 7, -8}}, {0, {1, -2, 3, 7, 7, -8}}};
  // kf 0 must give the same result as kf 1: the group's first row is taken as it is.
  for (const Case& c : kCases) {
    // Pooling has neither weights nor biases, and its divisor of 0 is accepted because nothing is
    // divided.
    LayerParams pool = Layer(12, 6, {}, {}, 0, 0);
    pool.kind = kLayerMaxPool;
    pool.patch = {0, c.kf, 0, 2, 3};
    Net* net = Build({Layer(1, 12, w0, b0, 0, 1, 1), pool, Layer(6, 1, w2, b2, 8)});
    ASSERT_NE(net, nullptr) << int{c.kf};
    EXPECT_EQ(net->layers[1].num_patches, 2u);
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);
    alignas(16) int16_t input[4] = {};
    NetForward(input, net, state);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(state->hidden_ptrs[1][i], c.out[i]) << int{c.kf} << " " << i;
    EXPECT_EQ(state->hidden_ptrs[1][6], 0);
  }
}

// Pooling as first layer and convolution as hidden layer must leave their slots at zero. The
// inputs of 100 and biases of 5 would show up if either layer ran as something else.
TEST_F(NetTest, LayersOfAKindTheirPositionDoesNotRunComputeNothing) {
  Block w = bytes_.Weights(Repeat(1, 8));
  Block b = bytes_.Biases({5, 5});
  LayerParams first = Layer(4, 2, w, b, 4);
  first.kind = kLayerMaxPool;
  first.patch = {1, 1, 1, 1, 1};
  LayerParams hidden = Layer(2, 2, w, b, 8);
  hidden.kind = kLayerConv;
  hidden.patch = {1, 1, 1, 1, 1};
  Net* net = Build({first, hidden, Layer(2, 1, w, b, 8)});
  ASSERT_NE(net, nullptr);
  NetState* state = NetStateCreate(net, &arena_);
  ASSERT_NE(state, nullptr);
  alignas(16) int16_t input[4] = {100, 100, 100, 100};
  NetForward(input, net, state);
  EXPECT_EQ(state->hidden_ptrs[0][0], 0);
  EXPECT_EQ(state->hidden_ptrs[0][1], 0);
  EXPECT_EQ(state->hidden_ptrs[1][0], 0);
  EXPECT_EQ(state->logits[0], 5);  // the bias over all-zero inputs
}

TEST_F(NetTest, StateSlotsFollowEachOtherPaddedToEightAndResetToZero) {
  Block w = bytes_.Weights(Repeat(1, 16 * 9));
  Block b = bytes_.Biases(std::vector<int32_t>(9, 3));
  Net* net = Build({Layer(1, 5, w, b, 4, 1), Layer(5, 9, w, b, 8, 1), Layer(9, 3, w, b, 16, 1),
                    Layer(3, 2, w, b, 8)});
  ASSERT_NE(net, nullptr);
  NetState* state = NetStateCreate(net, &arena_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->out_size, 2u);
  EXPECT_EQ(state->hidden_count, 3u);
  // The outputs 5, 9 and 3 are padded to 8, 16 and 8, which gives the total of 32 and the offsets
  // 0, 8 and 24 below.
  EXPECT_EQ(state->hidden_total, 32u);
  EXPECT_EQ(state->hidden_ptrs[0], state->hidden);
  EXPECT_EQ(state->hidden_ptrs[1], state->hidden + 8);
  EXPECT_EQ(state->hidden_ptrs[2], state->hidden + 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(state->logits) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(state->hidden) % 16, 0u);
  alignas(16) int16_t input[4] = {1, 0, 0, 0};
  NetForward(input, net, state);
  EXPECT_EQ(state->hidden_ptrs[0][4], 4);
  EXPECT_EQ(state->hidden_ptrs[0][5], 0);
  // Slot 0 holds 1 + 3 = 4, slot 1 holds 5 * 4 + 3 = 23, and slot 2 holds 9 * 23 + 3 = 210 clamped
  // to 127. Three of those plus the bias make the logit.
  EXPECT_EQ(state->logits[1], 3 + 3 * 127);
  NetStateReset(state);
  for (uint32_t i = 0; i < state->hidden_total; ++i) EXPECT_EQ(state->hidden[i], 0) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state->logits[i], 0) << i;
}

// A valid three-layer network (first dense 4 -> 2, hidden dense 2 -> 2, last 2 -> 1) with one
// mutation each. The biases block (32 bytes) comes first, then the weights block (8 bytes) that
// ends the model bytes: 40 bytes from `early` to `end`.
struct Bounds {
  // Weights pointed here have 40 bytes up to the end, so row strides and row counts can be tried
  // on both sides of the limit.
  const uint8_t* early;
  const uint8_t* end;
};
using Layers = std::vector<LayerParams>;

TEST_F(NetTest, RefusesModelsTheForwardPassCannotRunSafely) {
  struct Case {
    const char* what;
    // Changes a fresh copy of the valid layers, so cases do not affect one another. A plain
    // function pointer is enough because the lambdas capture nothing and get the addresses through
    // Bounds.
    void (*mutate)(Layers& l, const Bounds& at);
    bool accepted;
  } kCases[] = {
      {"the valid network", [](Layers&, const Bounds&) {}, true},
      {"one layer", [](Layers& l, const Bounds&) { l.resize(1); }, false},
      {"divisor 0, first layer", [](Layers& l, const Bounds&) { l[0].divisor = 0; }, false},
      {"divisor 0, hidden dense", [](Layers& l, const Bounds&) { l[1].divisor = 0; }, false},
      {"divisor 0, last layer", [](Layers& l, const Bounds&) { l[2].divisor = 0; }, false},
      {"divisor 0, hidden pooling",
       [](Layers& l, const Bounds&) {
         l[1].kind = kLayerMaxPool;
         l[1].patch = {0, 1, 0, 1, 1};
         l[1].divisor = 0;
       },
       true},
      {"divisor 0, first layer that computes nothing",
       [](Layers& l, const Bounds&) {
         l[0].kind = kLayerMaxPool;
         l[0].patch = {0, 1, 0, 1, 1};
         l[0].divisor = 0;
       },
       true},
      {"patch area 0 without units per patch",
       [](Layers& l, const Bounds&) {
         l[0].kind = kLayerConv;
         // kt 0 makes the area 0, and without units per patch the count of patches would need
         // in_size / 0.
         l[0].patch = {0, 4, 0, 4, 0};
       },
       false},
      {"in_size below the patch area",
       [](Layers& l, const Bounds&) {
         l[0].kind = kLayerLocal;
         // The area is 2 * 4 = 8 while in_size is 4, so not even one patch fits.
         l[0].patch = {2, 4, 2, 4, 0};
       },
       false},
      {"patch area 0 with units per patch",
       [](Layers& l, const Bounds&) {
         l[0].kind = kLayerConv;
         // Here the count comes from out_size / units = 2 / 2 = 1 and needs no division by the
         // area.
         l[0].patch = {0, 0, 0, 0, 2};
       },
       true},
      {"last weight row ends at the model end",
       [](Layers& l, const Bounds& at) { l[2].weights = at.end - 8; }, true},
      {"last weight row passes the model end",
       [](Layers& l, const Bounds& at) { l[2].weights = at.end - 7; }, false},
      {"rows past their own block but inside the model",
       [](Layers& l, const Bounds& at) {
         l[0].weights = at.early;
         l[0].row_stride = 36;  // row 1 reads bytes 36 .. 39
       },
       true},
      {"first-layer rows past the model end",
       [](Layers& l, const Bounds& at) {
         l[0].weights = at.early;
         // Row 1 would read bytes 37 .. 40, one past the 40 available.
         l[0].row_stride = 37;
       },
       false},
      {"a huge pitch does not wrap",
       [](Layers& l, const Bounds&) {
         // The last row starts at (2^32 - 2) * (2^32 - 1). In 32-bit arithmetic this wraps to 2,
         // which would look well inside the model, so the check has to use wider sums.
         l[0].row_stride = UINT32_MAX;
         l[0].out_size = UINT32_MAX;
       },
       false},
      {"biases past the model end", [](Layers& l, const Bounds& at) { l[2].biases = at.end - 3; },
       false},
      {"null weights", [](Layers& l, const Bounds&) { l[1].weights = nullptr; }, false},
      {"null biases", [](Layers& l, const Bounds&) { l[2].biases = nullptr; }, false},
      {"local rows of every patch past the end",
       [](Layers& l, const Bounds& at) {
         l[0].kind = kLayerLocal;  // 4 patches of 2 units: rows 0 .. 7 at pitch 12
         l[0].patch = {1, 1, 1, 1, 0};
         l[0].out_size = 8;
         l[0].weights = at.early;
         // Row 7 starts at byte 84, far past the 40 available. The convolution case below reuses
         // rows 0 and 1, whose last read ends at byte 15.
         l[0].row_stride = 12;
       },
       false},
      {"convolution rows of one patch inside the model",
       [](Layers& l, const Bounds& at) {
         l[0].kind = kLayerConv;  // the same geometry: rows 0 and 1 only
         l[0].patch = {1, 1, 1, 1, 0};
         l[0].out_size = 8;
         l[0].weights = at.early;
         l[0].row_stride = 12;
       },
       true},
      {"hidden dense reads past its input slot",
       [](Layers& l, const Bounds& at) {
         // Int8 products run in blocks of 8, so 9 inputs mean reading 16, but the slot before
         // holds 2 outputs padded to 8. Moving the weights to the early address leaves the slot as
         // the only reason to refuse.
         l[1].in_size = 9;  // 16 weights per row, inside the model bytes
         l[1].weights = at.early;
       },
       false},
      {"hidden dense reads the whole padded slot",
       [](Layers& l, const Bounds&) { l[1].in_size = 8; }, true},
      {"last layer reads past its input slot",
       [](Layers& l, const Bounds& at) {
         l[2].in_size = 9;
         l[2].weights = at.early;
       },
       false},
      {"pooling groups reach past the input slot",
       [](Layers& l, const Bounds&) {
         l[1].kind = kLayerMaxPool;
         l[1].patch = {0, 2, 0, 1, 3};  // (2 - 1) * 1 * 3 + 2 * 3 = 9 > 8
         l[1].out_size = 6;
       },
       false},
      {"pooling groups end at the end of the input slot",
       [](Layers& l, const Bounds&) {
         l[1].kind = kLayerMaxPool;
         l[1].patch = {0, 2, 0, 2, 2};  // (2 - 1) * 2 * 2 + 2 * 2 = 8
         l[1].out_size = 4;
       },
       true},
  };
  // The biases must be placed before the weights: the cases count back from the end into the
  // weights and forward from the biases.
  Block b = bytes_.Biases({0, 0, 0, 0, 0, 0, 0, 0});
  Block w = bytes_.Weights(Repeat(1, 8));
  // Eight weights need no padding, so the end falls right behind them; the cases that use end - 8
  // and end - 7 depend on this.
  ASSERT_EQ(w.data + 8, bytes_.end());
  const Bounds at = {b.data, bytes_.end()};
  for (const Case& c : kCases) {
    Layers layers = {Layer(4, 2, w, b, 4), Layer(2, 2, w, b, 0), Layer(2, 1, w, b, 8)};
    c.mutate(layers, at);
    EXPECT_EQ(Build(layers) != nullptr, c.accepted) << c.what;
  }
}

// Reference forward pass: plain loops over the true lengths only, 64-bit sums wrapped to 32 bits
// once, 64-bit division. The oracle for the blocked kernels.
int32_t Wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Works in 64 bits so that INT32_MIN / -1 is plainly 2^31 and then clamps to 127. The divisor's
// bits are read as signed before widening; widening them unsigned would turn -1 into 4294967295.
int8_t ReferenceRequantise(int32_t v, uint32_t linear, uint32_t divisor) {
  int64_t s = v;
  if (linear == 0 && s < 0) s = 0;
  int64_t q = s / int64_t{static_cast<int32_t>(divisor)};
  return static_cast<int8_t>(q > 127 ? 127 : q < -128 ? -128 : q);
}

size_t ReferencePitch(const LayerSpec& l) {
  switch (l.weight_size) {
    case 1:
    case 2:
    case 4:
    case 8:
      return l.row_stride / l.weight_size;
    default:
      return 0;
  }
}

// Reads exactly length products and no padding, so a kernel whose padded products add something
// will differ from it. A product is at most 2^22 in size, so 2^32 of them still fit in the 64-bit
// sum.
template <typename T>
int32_t ReferenceRow(const T* x, const LayerSpec& l, uint32_t row, uint32_t length) {
  int64_t sum = 0;
  const int8_t* w = l.weights + row * ReferencePitch(l);
  for (uint32_t k = 0; k < length; ++k) sum += int64_t{x[k]} * w[k];
  int32_t bias;
  // The biases are addressed as bytes, so the 32-bit value is copied out instead of being read
  // through a cast pointer.
  std::memcpy(&bias, l.biases + size_t{row} * 4, 4);
  return Wrap32(sum + bias);
}

// Carries each layer's outputs in a vector of the exact width, with no padded slots. patch_stride
// is taken from the state under test, because it describes how the caller laid out the input.
std::vector<int32_t> ReferenceForward(const std::vector<int16_t>& input, const Net& net,
                                      uint16_t patch_stride) {
  std::vector<int8_t> x;
  const LayerSpec& first = net.layers[0];
  if (first.kind == kLayerDense) {
    for (uint32_t o = 0; o < first.out_size; ++o)
      x.push_back(ReferenceRequantise(ReferenceRow(input.data(), first, o, first.in_size),
                                      first.linear, first.divisor));
  } else {
    for (uint32_t p = 0; p < first.num_patches; ++p)
      for (uint32_t u = 0; u < first.units_per_patch; ++u) {
        // A convolution uses the same rows for each patch, while a local layer moves on: with 2
        // units, patch 1 takes rows 2 and 3.
        uint32_t row = first.kind == kLayerConv ? u : p * first.units_per_patch + u;
        x.push_back(ReferenceRequantise(
            ReferenceRow(input.data() + p * patch_stride, first, row, first.patch_area),
            first.linear, first.divisor));
      }
  }
  // Stops before the last layer, which is handled below without rectifying, dividing or clamping.
  for (uint32_t i = 1; i + 1 < net.layer_count; ++i) {
    const LayerSpec& l = net.layers[i];
    std::vector<int8_t> y;
    if (l.kind == kLayerDense) {
      for (uint32_t o = 0; o < l.out_size; ++o)
        y.push_back(
            ReferenceRequantise(ReferenceRow(x.data(), l, o, l.in_size), l.linear, l.divisor));
    } else {
      const uint32_t u = l.units_per_patch;
      for (uint32_t g = 0; g < l.num_patches; ++g)
        for (uint32_t j = 0; j < u; ++j) {
          // Starts from the group's first row and not from 0, so that a group of negative values
          // keeps its negative maximum. With stride_f 1 and 3 units, group 1 compares elements 3
          // .. 5 with 6 .. 8.
          int8_t m = x[g * l.stride_f * u + j];
          for (uint32_t v = 1; v < l.kf; ++v) m = std::max(m, x[g * l.stride_f * u + v * u + j]);
          y.push_back(m);
        }
    }
    x = y;
  }
  const LayerSpec& last = net.layers[net.layer_count - 1];
  std::vector<int32_t> logits;
  for (uint32_t o = 0; o < last.out_size; ++o)
    logits.push_back(ReferenceRow(x.data(), last, o, last.in_size));
  return logits;
}

TEST_F(NetTest, BlockedKernelsMatchTheReferenceOnOddSizes) {
  // The fixed seed makes the generator give the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937 rng(1234);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto weights = [&](uint32_t rows, uint32_t pitch, bool extreme) {
    // The 8 extra weights give the last row's padded block something to read. Three rows at pitch
    // 16 with 21 inputs read up to 32 + 24 = 56, which is exactly 3 * 16 + 8.
    std::vector<int8_t> w(rows * pitch + 8);
    for (int8_t& v : w)
      v = static_cast<int8_t>(extreme ? (uniform(0, 1) ? 127 : -128) : uniform(-128, 127));
    return bytes_.Weights(w);
  };
  auto biases = [&](uint32_t n) {
    std::vector<int32_t> b(n);
    for (int32_t& v : b) v = uniform(-5000, 5000);
    return bytes_.Biases(b);
  };
  // The convolution has 400 / 40 = 10 patches and 30 / 10 = 3 units, which matches the 3 units of
  // the pooling layer that follows it.
  struct Case {
    const char* what;
    uint32_t kind;
    PatchParams patch;
    uint32_t in_size, out_size;
    bool extreme;     // full-scale inputs and weights: the first layer's sums wrap
    bool pool;        // hidden max pooling (kf 2, stride_f 1, 3 units) before the hidden dense
    uint32_t hidden;  // outputs of the hidden dense layer
  } kCases[] = {
      {"dense", kLayerDense, {}, 37, 13, false, false, 11},
      {"dense, wrapping sums", kLayerDense, {}, 601, 5, true, false, 16},
      {"local", kLayerLocal, {3, 5, 3, 5, 0}, 45, 24, false, false, 16},
      {"conv over columns", kLayerConv, {5, 8, 5, 4, 0}, 400, 30, false, true, 11},
      {"dense, more rows than a run of dot products", kLayerDense, {}, 203, 141, false, false, 21},
  };
  for (const Case& c : kCases) {
    LayerParams first =
        Layer(c.in_size, c.out_size, {}, {}, 0, static_cast<uint32_t>(uniform(20000, 100000)), 0);
    first.kind = c.kind;
    first.patch = c.patch;
    const uint32_t area = uint32_t{c.patch.kt} * c.patch.kf;
    // The length of one inner product after padding to blocks of 4: 37 inputs give 40, an area of
    // 15 gives 16. Adding 3 for the stride puts rows at addresses that are not multiples of the
    // block.
    const uint32_t k0 = c.kind == kLayerDense ? (c.in_size + 3) / 4 * 4 : (area + 3) / 4 * 4;
    first.row_stride = k0 + 3;
    Block w0 = weights(c.out_size, first.row_stride, c.extreme);
    first.weight_count = w0.count;
    first.weights = w0.data;
    Block b0 = biases(c.out_size);
    first.bias_count = b0.count;
    first.biases = b0.data;
    std::vector<LayerParams> layers = {first};
    uint32_t width = c.out_size;
    if (c.pool) {
      // Overlapping groups of 2 turn 10 rows of 3 into 9, so the width drops by 3. The last group
      // ends at 8 * 3 + 2 * 3 = 30, the full input width.
      LayerParams pool = Layer(width, width - 3, {}, {}, 0, 0);
      pool.kind = kLayerMaxPool;
      pool.patch = {0, 2, 0, 1, 3};
      layers.push_back(pool);
      width -= 3;
    }
    const uint32_t hidden = c.hidden;
    // The pitch of width + 1 is often shorter than the padded block, so products spill into the
    // next row's weights and must meet zeros in the slot. The negative divisor with linear set
    // also covers sign changes in the vector division.
    layers.push_back(Layer(width, hidden, weights(hidden, width + 1, false), biases(hidden),
                           width + 1, static_cast<uint32_t>(-uniform(100, 400)), 1));
    layers.push_back(Layer(hidden, 3, weights(3, 16, false), biases(3), 16));
    Net* net = Build(layers);
    ASSERT_NE(net, nullptr) << c.what;
    NetState* state = NetStateCreate(net, &arena_);
    ASSERT_NE(state, nullptr);

    const LayerSpec& l0 = net->layers[0];
    // One past the last input element in use. Three local patches of area 15 at stride 16 give 2 *
    // 16 + 15 = 47.
    const uint32_t reach =
        c.kind == kLayerDense ? c.in_size : (l0.num_patches - 1u) * state->patch_stride + area;
    // The 8 extra zeros cover the padded read at the end, such as 40 elements for 37 inputs.
    std::vector<int16_t> input(reach + 8, 0);
    for (int round = 0; round < 5; ++round) {
      for (uint32_t i = 0; i < reach; ++i) {
        // Non-overlapping patches keep their pad between patches zero, as the front end does.
        const bool pad =
            c.kind != kLayerDense && l0.kf <= l0.stride_f && i % state->patch_stride >= area;
        input[i] = pad         ? 0
                   : c.extreme ? static_cast<int16_t>(uniform(0, 1) ? 32767 : -32768)
                               : static_cast<int16_t>(uniform(-32768, 32767));
      }
      // The reference runs once per round, before the kernels, so they are all held to the same
      // values.
      std::vector<int32_t> want = ReferenceForward(input, *net, state->patch_stride);
      // Every kernel this processor runs, set in the network as a benchmark forces one.
      for (uint32_t kernel = kNetKernelPortable; kernel <= kNetKernelAvx512; ++kernel) {
        if (!NetKernelAvailable(static_cast<NetKernel>(kernel))) continue;
        // The kernels share one state without a reset between them, so each result must not depend
        // on what the previous kernel left in the slots.
        net->kernel = kernel;
        NetForward(input.data(), net, state);
        for (uint32_t o = 0; o < 3; ++o)
          EXPECT_EQ(state->logits[o], want[o]) << c.what << " kernel " << kernel << " output " << o;
      }
    }
  }
}

}  // namespace
}  // namespace hotword
