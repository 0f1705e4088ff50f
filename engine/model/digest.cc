/*
 * Turns the hash of a model's bytes into its trailer text.
 */
#include "engine/model/digest.h"

#include <cstring>

#include "engine/util/base64url.h"
#include "engine/util/md5.h"

namespace hotword {

int ModelComputeDigest(const uint8_t* data, uint32_t size, uint8_t* out) {
  // Keeps the subtraction below from wrapping; size 23 hashes zero bytes.
  if (size <= 22) return 0;
  uint8_t digest[kMd5DigestSize];
  Md5Hash(data, size - kDigestTextSize, digest);
  // Encoding into a local first leaves out untouched if it fails.
  char text[kDigestTextSize];
  if (Base64UrlEncode(digest, kMd5DigestSize, text, kDigestTextSize) != 22) return 0;
  std::memcpy(out, text, kDigestTextSize);
  return 1;
}

}  // namespace hotword
