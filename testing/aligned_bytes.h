// A 16-byte-aligned copy of a byte image, as the host keeps a downloaded model file.
#ifndef TESTING_ALIGNED_BYTES_H_
#define TESTING_ALIGNED_BYTES_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hotword {
namespace testing {

class AlignedBytes {
 public:
  explicit AlignedBytes(const std::vector<uint8_t>& bytes)
      : size_(static_cast<uint32_t>(bytes.size())),
        data_(static_cast<uint8_t*>(std::aligned_alloc(16, (bytes.size() + 16) / 16 * 16))) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~AlignedBytes() { std::free(data_); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  uint8_t* data() { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint32_t size_;
  uint8_t* data_;
};

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_ALIGNED_BYTES_H_
