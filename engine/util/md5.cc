/*
 * Computes MD5 digests piece by piece. Md5Update gathers input in the context's block and passes
 * full 64-byte blocks to Md5Transform, which folds them into the four chaining values. Md5Final
 * sends the padding and length down the same path, then overwrites the block with the digest. How
 * full the block is follows from the byte count alone, so the two must stay in step.
 */
#include "engine/util/md5.h"

#include <cstring>

namespace hotword {
namespace {

// floor(abs(sin(i + 1)) * 2^32), i = 0 .. 63.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotation per step: four per round, repeated four times within the round.
constexpr uint32_t kRotation[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie in 1 to 31, since a shift by 32 is undefined; the table above holds 4 to 23.
uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Runs the 64-byte block through the 64 steps and adds the results to the chaining values.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // Words are little-endian whatever the host: bytes 01 02 03 04 give 0x04030201.
  for (uint32_t i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t round = i / 16;
    uint32_t f;
    uint32_t g;
    // The multipliers 5, 3 and 7 are odd, so a round uses each word once. Round 1 starts at (5 *
    // 16 + 1) % 16 = 1, then 6, then 11.
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Needs the old a to d, so it comes before they move along.
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kRotation[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Md5InitAny(void* ctx) { Md5Init(static_cast<Md5Context*>(ctx)); }
void Md5UpdateAny(void* ctx, const uint8_t* data, uint32_t len) {
  Md5Update(static_cast<Md5Context*>(ctx), data, len);
}
uint8_t* Md5FinalAny(void* ctx) { return Md5Final(static_cast<Md5Context*>(ctx)); }

}  // namespace

const HashVtab kMd5Vtab = {Md5InitAny, Md5UpdateAny, Md5FinalAny, Md5Hash, kMd5DigestSize};

void Md5Init(Md5Context* ctx) {
  ctx->vtab = &kMd5Vtab;
  ctx->count = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void Md5Update(Md5Context* ctx, const uint8_t* data, uint32_t len) {
  // Taken before count grows, or the copy would start at the wrong offset.
  uint32_t fill = static_cast<uint32_t>(ctx->count % 64);
  ctx->count += len;
  while (len > 0) {
    const uint32_t take = len < 64 - fill ? len : 64 - fill;
    std::memcpy(ctx->block + fill, data, take);
    data += take;
    len -= take;
    fill += take;
    if (fill == 64) {
      Md5Transform(ctx->state, ctx->block);
      fill = 0;
    }
  }
}

uint8_t* Md5Final(Md5Context* ctx) {
  // Saved before the padding, which Md5Update also counts.
  const uint64_t bits = ctx->count * 8;
  static constexpr uint8_t kPadding[64] = {0x80};
  const uint32_t fill = static_cast<uint32_t>(ctx->count % 64);
  // Pads to 56 modulo 64, leaving room for the length. A fill of 3 takes 53 bytes; 56 takes 64,
  // the whole array, and spills into another block.
  Md5Update(ctx, kPadding, fill < 56 ? 56 - fill : 120 - fill);
  uint8_t length[8];
  for (uint32_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // Fills the block exactly, so the last transform runs and the block is free for the digest.
  Md5Update(ctx, length, 8);
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t k = 0; k < 4; ++k) {
      ctx->block[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
    }
  }
  return ctx->block;
}

uint8_t* Md5Hash(const uint8_t* data, uint32_t len, uint8_t* out) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data, len);
  // The digest lies inside the local ctx, so it is copied out before returning.
  std::memcpy(out, Md5Final(&ctx), kMd5DigestSize);
  return out;
}

}  // namespace hotword
