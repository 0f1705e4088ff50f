// A constant table describing one hash algorithm. The context behind ctx belongs to the
// algorithm (an Md5Context for kMd5Vtab). The engine calls the MD5 operations directly; the
// table is there for code that wants to treat hashes alike.
#ifndef ENGINE_UTIL_HASH_H_
#define ENGINE_UTIL_HASH_H_

#include <cstdint>

namespace hotword {

struct HashVtab {
  void (*init)(void* ctx);
  void (*update)(void* ctx, const uint8_t* data, uint32_t len);
  uint8_t* (*final)(void* ctx);  // the digest_size digest bytes, inside ctx
  uint8_t* (*hash)(const uint8_t* data, uint32_t len, uint8_t* out);  // returns out
  uint32_t digest_size;                                               // bytes
};

}  // namespace hotword

#endif  // ENGINE_UTIL_HASH_H_
