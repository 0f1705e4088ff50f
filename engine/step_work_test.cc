// The work budget: a model (or a detector's speaker slots) whose work per 10 ms of audio exceeds
// kStepWorkLimit is refused at open; every real model shape opens with room to spare.
#include "engine/step_work.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/handles.h"
#include "testing/engine_handles.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"

namespace hotword {
namespace {

using testing::ModelSpec;
using testing::OpenedModel;

testing::ReferenceModel Reference(const std::string& name) {
  for (testing::ReferenceModel& m : testing::ReferenceModels()) {
    if (m.name == name) return m;
  }
  ADD_FAILURE() << "no reference model " << name;
  return {};
}

bool ModelAndDetectorOpen(const ModelSpec& layout, uint32_t sample_rate, int32_t slots) {
  OpenedModel model(testing::WriteModel(layout), sample_rate);
  testing::DetectorPtr detector(DetectorOpen(model.handle, slots));
  return detector != nullptr;
}

// The convolution of the hostile file: one weight row of 65025 inputs (pitch 0, so every unit
// reads it) over 40 patches of 255 frames by 255 channels, units units per patch.
ModelSpec SharedRowConvolution(uint16_t units) {
  uint32_t seed = 7;
  ModelSpec m;
  m.header.feature.context_left = 254;
  m.header.feature.window_ms = 64;  // 1025 bins for the 255 channels
  m.header.feature.mel.num_channels = 255;
  m.header.feature.mel.lower_hz = 50.0f;
  m.header.feature.mel.upper_hz = 7900.0f;
  testing::LayerRecordSpec conv;
  conv.weights.assign(65028 + 3 - 65028 % 3, 1);
  conv.weight_size = 3;  // a row pitch of 0
  conv.biases.assign(units, 0);
  conv.divisor = 1 << 20;
  conv.in_size = 65025 * 40;
  conv.out_size = uint32_t{units} * 40;
  conv.kind = 2;
  conv.patch = testing::PatchSpec{255, 255, 255, 255, units};
  m.main_net.layers = {conv, testing::RandomDenseLayer(8, 1, false, 1, &seed)};
  return m;
}

// The search of the hostile file: 400 phrases of 256 states over history_frames steps.
ModelSpec LongSearch(uint32_t history_frames) {
  ModelSpec m;
  m.header.main_decision.phrases.assign(400,
                                        testing::PhraseSpec{0.5f, std::vector<int16_t>(256, 0)});
  m.header.main_decision.history_frames = history_frames;
  return m;
}

TEST(StepWorkTest, HostileModelsThatStayInsideEveryOtherLimitAreRefusedAtOpen) {
  struct Case {
    const char* name;
    std::function<ModelSpec(uint32_t)> build;
    uint32_t harmless;  // the same shape, small: opens
    uint32_t hostile;   // refused by ModelOpen
  } kCases[] = {
      {"one shared row, 40 patches of 65025 inputs", SharedRowConvolution, 1, 65535},
      {"400 phrases of 256 states", LongSearch, 1, 65536},
  };
  for (const Case& c : kCases) {
    EXPECT_TRUE(ModelAndDetectorOpen(c.build(c.harmless), 16000, 0)) << c.name;
    std::vector<uint8_t> file = testing::WriteModel(c.build(c.hostile));
    EXPECT_LT(file.size(), 400000u) << c.name;
    OpenedModel model(file, 16000);
    EXPECT_EQ(model.handle, nullptr) << c.name;
  }
}

TEST(StepWorkTest, ReferenceModelsOpenAtEveryRateAndNeedATenthOfTheBudgetAt16kHz) {
  for (const testing::ReferenceModel& r : testing::ReferenceModels()) {
    for (uint32_t rate : {16000u, 32000u, 44100u, 48000u}) {
      EXPECT_TRUE(ModelAndDetectorOpen(r.model_spec, rate, 1)) << r.name << " at " << rate;
    }
    OpenedModel model(testing::WriteModel(r.model_spec), 16000);
    ASSERT_NE(model.handle, nullptr) << r.name;
    const Model* m = model.handle->model;
    EXPECT_TRUE(StepWorkFits(ModelStepWork(m) * 10, &m->feature, 16000)) << r.name;
    EXPECT_TRUE(StepWorkFits(SpeakerStepWork(m, 1) * 10, &m->feature, 16000)) << r.name;
  }
}

TEST(StepWorkTest, ManyTimesTheMediumNetworkStillOpens) {
  uint32_t seed = 11;
  ModelSpec m = Reference("medium").model_spec;
  // 20 times the medium model's multiply-adds: 1600 -> 2816 -> 128 -> 4.
  m.main_net.layers = {testing::RandomDenseLayer(1600, 2816, true, 1 << 17, &seed),
                       testing::RandomDenseLayer(2816, 128, false, 1 << 9, &seed),
                       testing::RandomDenseLayer(128, 4, false, 1 << 14, &seed)};
  EXPECT_GT(testing::NetMacs(m.main_net), 20 * Reference("medium").macs_per_step);
  EXPECT_TRUE(ModelAndDetectorOpen(m, 48000, 1));
}

// Each time the gate opens, every step the feature ring holds runs through the main network
// again; a gate that may close after every step makes that the main network's share of a step.
TEST(StepWorkTest, TheGatesReplaysOfHeldStepsCountAgainstTheBudget) {
  struct Case {
    uint32_t extra_frames;
    uint32_t gate_hold_steps;
    bool with_gate;
    bool opens;
  } kCases[] = {
      {400, 0, false, true},           // no gate: the main network once per step
      {50, 0, true, true},             // about 45 runs of the medium network per step
      {400, 0, true, false},           // about 220
      {400, UINT32_MAX, true, false},  // a hold of -1 closes the gate as soon as one of 0
      {400, 50, true, true},           // the gate stays open for 51 steps at least: about 9
  };
  for (const Case& c : kCases) {
    ModelSpec m = Reference("medium_gate").model_spec;
    if (!c.with_gate) {
      m.gate_net.reset();
      m.header.gate_decision.reset();
    }
    m.header.extra_frames = c.extra_frames;
    m.header.gate_hold_steps = c.gate_hold_steps;
    EXPECT_EQ(ModelAndDetectorOpen(m, 16000, 0), c.opens)
        << c.extra_frames << " held frames, hold " << c.gate_hold_steps;
  }
}

TEST(StepWorkTest, SpeakerWorkPerReplayedStepAndPerDetectionIsBoundedAtModelAndDetectorOpen) {
  ModelSpec m = Reference("medium_speaker").model_spec;
  // The embedding of 64 values is compared with every slot on every replayed step.
  EXPECT_TRUE(ModelAndDetectorOpen(m, 16000, 1000));
  EXPECT_FALSE(ModelAndDetectorOpen(m, 16000, 100000));
  {
    // A detection replays up to the history (here also held by the ring) through the speaker
    // network: 20000 steps of it are more than 100 steps' budget.
    ModelSpec long_replay = m;
    long_replay.header.main_decision.history_frames = 20000;
    long_replay.header.extra_frames = 20000;
    OpenedModel model(testing::WriteModel(long_replay), 16000);
    EXPECT_EQ(model.handle, nullptr);
    long_replay.speaker_net.reset();
    long_replay.header.speaker.reset();
    EXPECT_TRUE(ModelAndDetectorOpen(long_replay, 16000, 1));
  }
  // A speaker network over the budget is refused by ModelOpen, whatever the slots: a first
  // layer of rows rows of 1600 inputs, all reading one row (pitch 0).
  for (uint32_t rows : {128u, 16384u}) {
    uint32_t seed = 13;
    testing::LayerRecordSpec first = testing::RandomDenseLayer(1600, 1, true, 1 << 17, &seed);
    first.weights.resize(1602);
    first.weight_size = 3;
    first.biases.assign(rows, 0);
    first.out_size = rows;
    m.speaker_net->layers = {first, testing::RandomDenseLayer(rows, 64, false, 512, &seed),
                             testing::RandomDenseLayer(64, 2, false, 1 << 14, &seed)};
    OpenedModel model(testing::WriteModel(m), 16000);
    EXPECT_EQ(model.handle != nullptr, rows == 128) << rows << " rows";
  }
}

TEST(StepWorkTest, TheBudgetIsPerTenMillisecondsOfAudio) {
  // 200 phrases of 256 states over 12 steps: about 1.3 times the budget per step.
  ModelSpec m = LongSearch(12);
  m.header.main_decision.phrases.resize(200);
  EXPECT_FALSE(ModelAndDetectorOpen(m, 16000, 0));
  m.header.feature.step_ms = 20;  // the same work per step of 20 ms
  EXPECT_TRUE(ModelAndDetectorOpen(m, 16000, 0));
  m.header.feature.step_ms = 10;  // two frames of 10 ms per step, still 12 steps of history
  m.header.feature.stride_frames = 2;
  m.header.feature.context_left = 1;
  m.header.main_decision.history_frames = 24;
  EXPECT_TRUE(ModelAndDetectorOpen(m, 16000, 0));
}

}  // namespace
}  // namespace hotword
