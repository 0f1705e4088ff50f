// MD5 (RFC 1321). Calling order for a context: Md5Init, any number of Md5Update, one Md5Final;
// after Md5Final the context is spent and only its digest bytes may be read.
#ifndef ENGINE_UTIL_MD5_H_
#define ENGINE_UTIL_MD5_H_

#include <cstdint>

#include "engine/util/hash.h"

namespace hotword {

constexpr uint32_t kMd5DigestSize = 16;  // bytes

// The state of one MD5 computation, owned by its caller.
struct Md5Context {
  const HashVtab* vtab;  // &kMd5Vtab once initialised
  uint64_t count;        // bytes fed so far (including the padding once Md5Final has run)
  uint8_t block[64];     // the partial input block; after Md5Final its first 16 bytes: the digest
  uint32_t state[4];     // chaining values A, B, C, D
};

extern const HashVtab kMd5Vtab;  // Md5Init, Md5Update, Md5Final, Md5Hash; digest_size 16

void Md5Init(Md5Context* ctx);  // leaves the block as it was
void Md5Update(Md5Context* ctx, const uint8_t* data, uint32_t len);
// Pads, and returns the 16-byte digest: the first 16 bytes of ctx->block.
uint8_t* Md5Final(Md5Context* ctx);
// The digest of data[0 .. len) into out (16 bytes); returns out.
uint8_t* Md5Hash(const uint8_t* data, uint32_t len, uint8_t* out);

}  // namespace hotword

#endif  // ENGINE_UTIL_MD5_H_
