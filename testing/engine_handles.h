// Owners of engine handles for tests: a model opened over its own 16-byte-aligned copy of a
// model file, and a detector closed when it goes out of scope.
#ifndef TESTING_ENGINE_HANDLES_H_
#define TESTING_ENGINE_HANDLES_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "testing/aligned_bytes.h"

namespace hotword {
namespace testing {

// handle is null when the engine refused the file.
struct OpenedModel {
  OpenedModel(const std::vector<uint8_t>& image, uint32_t sample_rate,
              EventCallback callback = nullptr, void* context = nullptr)
      : bytes(image),
        handle(ModelOpen(bytes.data(), bytes.size(), sample_rate, context, callback)) {}
  ~OpenedModel() { ModelClose(handle); }
  OpenedModel(const OpenedModel&) = delete;
  OpenedModel& operator=(const OpenedModel&) = delete;
  AlignedBytes bytes;  // the model points into them until it is closed
  ModelHandle* handle;
};

struct DetectorCloser {
  void operator()(DetectorHandle* detector) const { DetectorClose(detector); }
};
using DetectorPtr = std::unique_ptr<DetectorHandle, DetectorCloser>;

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_ENGINE_HANDLES_H_
