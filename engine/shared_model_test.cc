// One ModelHandle shared by detectors on different threads. The detectors are opened, run and
// closed on two threads at once over the same model; each must see exactly what a detector alone
// sees. Run under ThreadSanitizer (scripts/test --tsan), any write to shared state is a report.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "testing/demo_audio.h"
#include "testing/engine_handles.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"

namespace hotword {
namespace {

using testing::DetectorPtr;
using testing::OpenedModel;

constexpr uint32_t kRate = 16000;

// What a detector reports, call by call: samples taken, detection, and every phrase's score and
// end, then the speaker index.
std::vector<int64_t> RunDetector(const ModelHandle* model, const std::vector<int16_t>& audio) {
  std::vector<int64_t> seen;
  DetectorPtr detector(DetectorOpen(model, 1));
  if (detector == nullptr) return seen;
  uint32_t offset = 0;
  while (offset < audio.size()) {
    const uint32_t left = static_cast<uint32_t>(audio.size()) - offset;
    uint32_t consumed = 0;
    DetectionResult result;
    DetectorProcessAudio(detector.get(), audio.data() + offset, left < 1600 ? left : 1600,
                         &consumed, &result);
    offset += consumed;
    seen.insert(seen.end(), {consumed, result.detected, result.phrase_count});
    for (uint32_t p = 0; p < result.phrase_count; ++p) {
      seen.insert(seen.end(), {result.phrases[p].score, result.phrases[p].end_ms});
    }
    seen.push_back(result.speaker_index);
  }
  return seen;
}

TEST(SharedModelTest, DetectorsOnTwoThreadsShareOneModel) {
  const std::vector<int16_t> audio =
      testing::MakeUtterance(kRate, testing::DemoVoice::kA, 3).samples;
  for (const testing::ReferenceModel& m : testing::ReferenceModels()) {
    if (m.name != "medium_gate" && m.name != "medium_speaker") continue;
    OpenedModel model(testing::WriteModel(m.model_spec), kRate);
    ASSERT_NE(model.handle, nullptr) << m.name;
    const std::vector<int64_t> alone = RunDetector(model.handle, audio);
    ASSERT_FALSE(alone.empty()) << m.name;
    std::vector<int64_t> seen[2];
    std::thread first([&] { seen[0] = RunDetector(model.handle, audio); });
    std::thread second([&] { seen[1] = RunDetector(model.handle, audio); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], alone) << m.name;
    EXPECT_EQ(seen[1], alone) << m.name;
  }
}

}  // namespace
}  // namespace hotword
