// The digest text that a model file's trailer ends in: the MD5 of every byte of the file except
// its last 23, as 22 base64url characters (no padding) and a zero byte.
#ifndef ENGINE_MODEL_DIGEST_H_
#define ENGINE_MODEL_DIGEST_H_

#include <cstdint>

#include "engine/model/model_file.h"  // kDigestTextSize

namespace hotword {

// Hashes data[0 .. size - 23) whatever the last 23 bytes hold; size is the whole input length.
// Returns 1 with kDigestTextSize bytes (22 characters and a zero byte) in out; 0 when size is 22
// or less, out untouched.
int ModelComputeDigest(const uint8_t* data, uint32_t size, uint8_t* out);

}  // namespace hotword

#endif  // ENGINE_MODEL_DIGEST_H_
