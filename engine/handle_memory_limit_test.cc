// Every handle's memory is bounded by kHandleMemoryLimit: a model file whose sizes would need
// more is refused by the open call that would allocate it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/engine.h"
#include "testing/aligned_bytes.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

TEST(HandleMemoryLimitTest, OpenCallsRefuseModelsThatAskForMoreThanTheLimit) {
  struct Case {
    const char* name;
    std::function<void(testing::ModelSpec*)> change;
    bool model_opens;
    bool detector_opens;
  } kCases[] = {
      // 1 channel: the feature ring holds extra_frames int16 values.
      {"feature ring of 20 MB", [](testing::ModelSpec* m) { m->header.extra_frames = 10000000; },
       true, true},
      {"feature ring of 80 MB", [](testing::ModelSpec* m) { m->header.extra_frames = 40000000; },
       true, false},
      // A phrase of 700 outputs keeps 699 back-pointers of 16 bits per history step. Steps of
      // 2 s keep its search within the work budget, which is counted per 10 ms of audio.
      {"back-pointers of 84 MB",
       [](testing::ModelSpec* m) {
         m->header.main_decision.phrases[0].sequence.assign(700, 0);
         m->header.main_decision.history_frames = 60000;
         m->header.feature.step_ms = 2000;
         m->header.feature.window_ms = 2000;
       },
       true, false},
      {"window of 96 MB", [](testing::ModelSpec* m) { m->header.feature.window_ms = 3000000; },
       false, false},
  };
  for (const Case& c : kCases) {
    testing::ModelSpec model_spec;
    c.change(&model_spec);
    testing::AlignedBytes bytes(testing::WriteModel(model_spec));
    ModelHandle* model = ModelOpen(bytes.data(), bytes.size(), 16000, nullptr, nullptr);
    EXPECT_EQ(model != nullptr, c.model_opens) << c.name;
    DetectorHandle* detector = DetectorOpen(model, 1);
    EXPECT_EQ(detector != nullptr, c.detector_opens) << c.name;
    DetectorClose(detector);
    ModelClose(model);
  }
}

}  // namespace
}  // namespace hotword
