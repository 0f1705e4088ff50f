#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/frontend/feature_state.h"
#include "engine/frontend/int16_ring.h"
#include "engine/handles.h"
#include "testing/aligned_bytes.h"
#include "testing/demo_audio.h"
#include "testing/demo_models.h"
#include "testing/engine_handles.h"
#include "testing/model_writer.h"
#include "testing/test_models.h"

namespace hotword {
namespace {

using testing::AlignedBytes;
using testing::DetectorPtr;
using testing::ModelSpec;

constexpr uint32_t kRate = 16000;

// An opened model over its own aligned copy of the bytes.
struct OpenedModel {
  explicit OpenedModel(const std::vector<uint8_t>& image, EventCallback callback = nullptr,
                       void* context = nullptr)
      : bytes(image), handle(ModelOpen(bytes.data(), bytes.size(), kRate, context, callback)) {}
  ~OpenedModel() { ModelClose(handle); }
  AlignedBytes bytes;
  ModelHandle* handle;
};

// The engine's detector behind an open handle.
Detector* EngineDetector(const DetectorHandle* handle) { return handle->detector; }
Detector* EngineDetector(const DetectorPtr& handle) { return EngineDetector(handle.get()); }

std::vector<int16_t> Silence(uint32_t n) { return std::vector<int16_t>(n, 0); }

std::vector<int16_t> Tone(uint32_t n, double hz, double amplitude) {
  std::vector<int16_t> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * hz * i / kRate));
  }
  return out;
}

// Feeds audio until a detection or its end; returns the samples consumed before the detection.
struct Feed {
  DetectionResult result = {};
  uint32_t consumed = 0;
};
Feed Process(DetectorHandle* detector, const std::vector<int16_t>& audio, uint32_t offset = 0) {
  Feed feed;
  DetectorProcessAudio(detector, audio.data() + offset,
                       static_cast<uint32_t>(audio.size()) - offset, &feed.consumed, &feed.result);
  return feed;
}

TEST(EngineTest, ExampleModelDetectsOnEveryStep) {
  OpenedModel model(testing::WriteModel(ModelSpec{}));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 0));
  ASSERT_NE(detector, nullptr);
  std::vector<int16_t> audio = Silence(1600);
  Feed first = Process(detector.get(), audio);
  EXPECT_EQ(first.result.version, 1u);
  ASSERT_EQ(first.result.detected, 1u);
  ASSERT_EQ(first.result.phrase_count, 1u);
  EXPECT_EQ(first.result.phrases[0].score, 32768u);
  EXPECT_EQ(first.result.phrases[0].start_ms, 0);
  EXPECT_EQ(first.result.phrases[0].end_ms, 10);
  EXPECT_EQ(first.result.speaker_index, -1);
  EXPECT_EQ(first.result.speaker_scores, nullptr);
  EXPECT_EQ(first.result.speaker_slots, 0u);
  // The detection came early in the block: the rest is left for the next call.
  EXPECT_GE(first.consumed, 400u);
  EXPECT_LT(first.consumed, 1600u);
  Feed second = Process(detector.get(), audio, first.consumed);
  ASSERT_EQ(second.result.detected, 1u);
  EXPECT_EQ(second.result.phrases[0].start_ms, 10);
  EXPECT_EQ(second.result.phrases[0].end_ms, 20);
}

TEST(EngineTest, CountZeroOnAFreshDetectorRunsNothing) {
  OpenedModel model(testing::WriteModel(ModelSpec{}));
  DetectorPtr detector(DetectorOpen(model.handle, 2));
  ASSERT_NE(detector, nullptr);
  DetectionResult result;
  std::memset(&result, 0xAB, sizeof(result));
  uint32_t consumed = 99;
  DetectorProcessAudio(detector.get(), nullptr, 0, &consumed, &result);
  EXPECT_EQ(result.version, 1u);
  EXPECT_EQ(result.detected, 0u);
  EXPECT_EQ(result.periodic, 0u);
  EXPECT_EQ(result.phrases, nullptr);
  EXPECT_EQ(result.phrase_count, 0u);
  EXPECT_EQ(result.speaker_slots, 2u);
  EXPECT_EQ(result.speaker_index, -1);
  EXPECT_EQ(result.speaker_scores, nullptr);
  EXPECT_EQ(consumed, 0u);
}

// Caller mistakes take no sample and run no step, fill what they are given, and leave the
// detector exactly where it was.
TEST(EngineTest, ProcessAudioWithMissingArgumentsRunsNothing) {
  OpenedModel model(testing::WriteModel(ModelSpec{}));  // fires on every step
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 2));
  ASSERT_NE(detector, nullptr);
  const std::vector<int16_t> audio = Silence(1600);
  struct Case {
    const char* what;
    DetectorHandle* detector;
    const int16_t* samples;
    bool with_consumed;
    bool with_result;
    uint32_t slots;
  } cases[] = {
      {"no consumed", detector.get(), audio.data(), false, true, 2},
      {"no result", detector.get(), audio.data(), true, false, 2},
      {"neither", detector.get(), audio.data(), false, false, 2},
      {"no samples behind a count", detector.get(), nullptr, true, true, 2},
      {"no detector", nullptr, audio.data(), true, true, 0},
  };
  for (const Case& c : cases) {
    DetectionResult result;
    std::memset(&result, 0xAB, sizeof(result));
    uint32_t consumed = 99;
    DetectorProcessAudio(c.detector, c.samples, 1600, c.with_consumed ? &consumed : nullptr,
                         c.with_result ? &result : nullptr);
    EXPECT_EQ(consumed, c.with_consumed ? 0u : 99u) << c.what;
    if (!c.with_result) continue;
    EXPECT_EQ(result.version, 1u) << c.what;
    EXPECT_EQ(result.detected, 0u) << c.what;
    EXPECT_EQ(result.periodic, 0u) << c.what;
    EXPECT_EQ(result.phrases, nullptr) << c.what;
    EXPECT_EQ(result.phrase_count, 0u) << c.what;
    EXPECT_EQ(result.speaker_slots, c.slots) << c.what;
    EXPECT_EQ(result.speaker_index, -1) << c.what;
    EXPECT_EQ(result.speaker_scores, nullptr) << c.what;
  }
  // The detector took nothing: it runs as a fresh one does.
  DetectorPtr fresh(DetectorOpen(model.handle, 2));
  Feed used = Process(detector.get(), audio);
  Feed reference = Process(fresh.get(), audio);
  ASSERT_EQ(used.result.detected, 1u);
  EXPECT_EQ(used.consumed, reference.consumed);
  EXPECT_EQ(used.result.phrases[0].end_ms, reference.result.phrases[0].end_ms);
}

// A call that ended at a detection can leave the sample ring full. The next call takes nothing
// at its first feed, but every frame it cuts makes room: it must go on feeding until the whole
// block is in, not give up after the first empty feed.
TEST(EngineTest, FullSampleRingLeftByADetectionDoesNotEndTheNextCall) {
  ModelSpec model_spec;  // two equal outputs (0.5 each) and a phrase at 0.9 on output 1: never fires
  testing::LayerRecordSpec& last = model_spec.main_net.layers[1];
  last.out_size = 2;
  last.weights.assign(16, 0);
  last.biases.assign(2, 0);
  model_spec.header.main_decision.outputs.assign(2, testing::OutputSpec{});
  model_spec.header.main_decision.phrases[0] = testing::PhraseSpec{0.9f, {1}};
  OpenedModel model(testing::WriteModel(model_spec));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 0));
  ASSERT_NE(detector, nullptr);
  FeatureState* feature = &EngineDetector(detector)->feature;
  std::vector<int16_t> audio = Silence(1600);
  FrontendFeedSamples(audio.data(), 1600, &model.handle->model->feature, feature);
  ASSERT_EQ(Int16RingFree(feature->audio_ring), 0u);
  Feed feed = Process(detector.get(), audio);
  EXPECT_EQ(feed.result.detected, 0u);
  EXPECT_EQ(feed.consumed, 1600u);
}

TEST(EngineTest, NullHandlesAreHarmless) {
  ModelClose(nullptr);
  DetectorClose(nullptr);
  EXPECT_EQ(DetectorOpen(nullptr, 0), nullptr);
  DetectionResult result;
  uint32_t consumed = 7;
  int16_t sample = 0;
  DetectorProcessAudio(nullptr, &sample, 1, &consumed, &result);
  EXPECT_EQ(result.version, 1u);
  EXPECT_EQ(result.detected, 0u);
  EXPECT_EQ(result.speaker_slots, 0u);
  EXPECT_EQ(result.speaker_index, -1);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(ModelSpeakerBlobSize(nullptr), 0u);
}

TEST(EngineTest, DigestTrailerIsCheckedWhenLongerThan22Bytes) {
  ModelSpec model_spec;
  model_spec.trailer = testing::TrailerSpec{{1, 2, 3}};
  std::vector<uint8_t> good = testing::WriteModel(model_spec);
  {
    OpenedModel model(good);
    EXPECT_NE(model.handle, nullptr);
  }
  for (uint32_t i = 0; i + 23 < good.size(); i += 7) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x10;
    OpenedModel model(bad);
    EXPECT_EQ(model.handle, nullptr) << "flipped byte " << i;
  }
  std::vector<uint8_t> wrong_text = good;
  wrong_text[wrong_text.size() - 2] ^= 1;
  EXPECT_EQ(OpenedModel(wrong_text).handle, nullptr);
}

TEST(EngineTest, ShortOrAbsentTrailerIsNotChecked) {
  // No trailer, and bytes after the last field: not looked at.
  std::vector<uint8_t> bytes = testing::WriteModel(ModelSpec{});
  bytes.insert(bytes.end(), {9, 9, 9, 9});
  EXPECT_NE(OpenedModel(bytes).handle, nullptr);
  // A 22-byte trailer (item_count 6: fields 0xFE and 0xFF appended) holds no digest.
  std::vector<uint8_t> short_trailer = testing::WriteModel(ModelSpec{});
  short_trailer[0] = 6;
  short_trailer.insert(short_trailer.end(), {0xFE, 22, 0, 0xFF});
  while (short_trailer.size() % 16 != 0) short_trailer.push_back(0);
  short_trailer.insert(short_trailer.end(), 22, 0x5A);
  EXPECT_NE(OpenedModel(short_trailer).handle, nullptr);
}

TEST(EngineTest, RefusedModelsOpenNothing) {
  std::vector<uint8_t> bytes = testing::WriteModel(ModelSpec{});
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 200);
  EXPECT_EQ(OpenedModel(cut).handle, nullptr);
  EXPECT_EQ(OpenedModel(std::vector<uint8_t>{}).handle, nullptr);
  // A sample rate at which the window is shorter than 2 samples.
  AlignedBytes aligned(bytes);
  EXPECT_EQ(ModelOpen(aligned.data(), aligned.size(), 40, nullptr, nullptr), nullptr);
  // The leak checker of the sanitizer build verifies that nothing stays allocated.
}

TEST(EngineTest, DetectorLimitsOnOutputsAndInputs) {
  struct Case {
    const char* name;
    uint32_t outputs;
    uint32_t decision_outputs;
    uint32_t first_in_size;
    bool opens;
  } cases[] = {
      {"255 outputs", 255, 1, 1, true},
      {"256 outputs", 256, 1, 1, false},
      {"decision reads more outputs than the network has", 2, 3, 1, false},
      {"first layer smaller than what the front end writes", 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    ModelSpec model_spec;
    testing::LayerRecordSpec& first = model_spec.main_net.layers[0];
    first.in_size = c.first_in_size;
    first.weights.assign(4, 64);
    testing::LayerRecordSpec& last = model_spec.main_net.layers[1];
    last.out_size = c.outputs;
    last.weights.assign(static_cast<size_t>(8) * c.outputs, 1);
    last.biases.assign(c.outputs, 0);
    model_spec.header.main_decision.outputs.assign(c.decision_outputs, testing::OutputSpec{});
    OpenedModel model(testing::WriteModel(model_spec));
    ASSERT_NE(model.handle, nullptr) << c.name;
    DetectorPtr detector(DetectorOpen(model.handle, 0));
    EXPECT_EQ(detector != nullptr, c.opens) << c.name;
  }
}

TEST(EngineTest, GateOrSpeakerNetworkThatReadsPastTheInputIsRefused) {
  for (int which = 0; which < 2; ++which) {
    ModelSpec model_spec;
    testing::NetSpec wide;
    wide.layers[0].in_size = 64;  // the window is one value wide
    wide.layers[0].weights.assign(64, 1);
    if (which == 0) {
      model_spec.gate_net = wide;
      model_spec.header.gate_decision = testing::DecisionSpec{};
    } else {
      wide.layers.push_back(testing::LayerRecordSpec{});
      model_spec.speaker_net = wide;
      model_spec.header.speaker = testing::SpeakerSpec{};
    }
    OpenedModel model(testing::WriteModel(model_spec));
    ASSERT_NE(model.handle, nullptr);
    EXPECT_EQ(DetectorPtr(DetectorOpen(model.handle, 0)), nullptr) << which;
  }
}

// Gate: one feature in, posterior of output 1 near 1.0 for a loud tone and 0.5 for silence.
ModelSpec GateModel(uint32_t hold_steps) {
  ModelSpec model_spec;
  model_spec.header.extra_frames = 200;
  // Main: two outputs with equal logits (0.5 each), phrase on output 1 at 0.9: never fires.
  testing::LayerRecordSpec& last = model_spec.main_net.layers[1];
  last.out_size = 2;
  last.weights.assign(16, 0);
  last.biases.assign(2, 0);
  model_spec.header.main_decision.outputs.assign(2, testing::OutputSpec{});
  model_spec.header.main_decision.phrases[0] = testing::PhraseSpec{0.9f, {1}};
  model_spec.header.main_decision.history_frames = 1000;
  model_spec.gate_net = testing::ToneGateNet();
  model_spec.header.gate_decision = testing::ToneGateDecision();
  model_spec.header.gate_hold_steps = hold_steps;
  return model_spec;
}

struct GateEvents {
  DetectorHandle* detector = nullptr;
  std::vector<int32_t> events;
  std::vector<int64_t> steps;     // gate_step at each event
  std::vector<uint32_t> history;  // main decision steps at each event
};

void RecordGateEvent(int32_t event, void* context) {
  GateEvents* log = static_cast<GateEvents*>(context);
  log->events.push_back(event);
  log->steps.push_back(EngineDetector(log->detector)->gate_step);
  log->history.push_back(EngineDetector(log->detector)->main_decision_state->steps_seen);
}

GateEvents RunGate(uint32_t hold_steps) {
  GateEvents log;
  OpenedModel model(testing::WriteModel(GateModel(hold_steps)), RecordGateEvent, &log);
  EXPECT_NE(model.handle, nullptr);
  if (model.handle == nullptr) return log;
  DetectorPtr detector(DetectorOpen(model.handle, 0));
  log.detector = detector.get();
  std::vector<int16_t> audio = Silence(8000);  // 0.5 s of silence, 0.3 s of tone, 1 s silence
  std::vector<int16_t> tone = Tone(4800, 300.0, 12000.0);
  audio.insert(audio.end(), tone.begin(), tone.end());
  audio.insert(audio.end(), 16000, 0);
  for (uint32_t at = 0; at < audio.size(); at += 1600) {
    Feed feed = Process(detector.get(), std::vector<int16_t>(audio.begin() + at,
                                                             audio.begin() + at + 1600));
    EXPECT_EQ(feed.result.detected, 0u);
    EXPECT_EQ(feed.consumed, 1600u);
  }
  EXPECT_EQ(EngineDetector(detector)->gate_open, 0u);
  EXPECT_EQ(EngineDetector(detector)->last_detect, -1);
  EXPECT_EQ(EngineDetector(detector)->main_decision_state->steps_seen, 0u);
  return log;
}

TEST(EngineTest, GateOpensWithCatchUpAndClosesAfterItsHold) {
  GateEvents held = RunGate(5);
  ASSERT_EQ(held.events, (std::vector<int32_t>{kEventGateOpened, kEventCaughtUp,
                                               kEventGateClosed}));
  // The catch-up replays every step the feature ring still holds, up to the live one.
  EXPECT_EQ(held.steps[1], held.steps[0]);
  EXPECT_EQ(held.history[1], std::min<int64_t>(held.steps[0] + 1, 201));
  // The gate lets gate_hold_steps negative steps through before the next one closes it.
  GateEvents none = RunGate(0);
  ASSERT_EQ(none.events.size(), 3u);
  EXPECT_EQ(held.steps[2] - none.steps[2], 5);
  EXPECT_EQ(none.steps[0], held.steps[0]);
}

// The result's version is written before the run: an event callback, which runs from inside the
// call, already reads 1 in a record the caller filled with garbage.
struct VersionAtEvents {
  const DetectionResult* result = nullptr;
  std::vector<uint32_t> versions;
};

void RecordVersion(int32_t /*event*/, void* context) {
  VersionAtEvents* log = static_cast<VersionAtEvents*>(context);
  log->versions.push_back(log->result->version);
}

TEST(EngineTest, ResultVersionIsWrittenBeforeTheRun) {
  VersionAtEvents log;
  OpenedModel model(testing::WriteModel(GateModel(0)), RecordVersion, &log);
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 0));
  std::vector<int16_t> audio = Silence(8000);
  std::vector<int16_t> tone = Tone(4800, 300.0, 12000.0);
  audio.insert(audio.end(), tone.begin(), tone.end());
  DetectionResult result;
  std::memset(&result, 0xA5, sizeof(result));
  log.result = &result;
  uint32_t consumed = 0;
  DetectorProcessAudio(detector.get(), audio.data(), static_cast<uint32_t>(audio.size()),
                       &consumed, &result);
  ASSERT_FALSE(log.versions.empty()) << "the tone opens the gate";
  for (uint32_t version : log.versions) EXPECT_EQ(version, 1u);
  EXPECT_EQ(result.version, 1u);
}

// Speaker model: the example main network (fires on every step) and a speaker network whose
// embedding comes from its biases, so every utterance pools the same vector.
ModelSpec SpeakerModel(uint64_t id, uint32_t dim) {
  ModelSpec model_spec;
  model_spec.speaker_net = testing::BiasEmbeddingSpeakerNet(dim);
  model_spec.header.speaker = testing::SpeakerSpec{id, 0.7f, std::nullopt};
  return model_spec;
}

TEST(EngineTest, TwoDetectionsOfOneSegmentPoolOneMoreStep) {
  OpenedModel model(testing::WriteModel(SpeakerModel(7, 4)));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 1));
  ASSERT_NE(detector, nullptr);
  std::vector<int16_t> audio = Silence(1600);
  uint32_t offset = 0;
  const uint16_t expected_steps[] = {1, 2, 1};  // steps 0 and 1 share the segment starting at 0
  for (uint16_t expected : expected_steps) {
    Feed feed = Process(detector.get(), audio, offset);
    ASSERT_EQ(feed.result.detected, 1u);
    offset += feed.consumed;
    EXPECT_EQ(EngineDetector(detector)->embedding->steps, expected);
    EXPECT_EQ(feed.result.speaker_index, -1);  // nothing enrolled yet
    EXPECT_NE(feed.result.speaker_scores, nullptr);
  }
}

// What the caller sees of each detection: where in the audio it came, the speaker check and the
// phrase it found.
struct SeenDetection {
  uint64_t at;  // samples fed before the detection, the detection's own call included
  int32_t speaker_index;
  float score;  // slot 0's; 0 without a speaker network
  uint32_t phrase_score;
  int64_t start_ms, end_ms;
};

// Feeds audio in calls of block samples (the rest of a call that detected is fed again); with a
// speaker network, slot 0 is enrolled at the first detection.
std::vector<SeenDetection> DetectionsInBlocks(const ModelSpec& layout,
                                              const std::vector<int16_t>& audio, uint32_t block) {
  OpenedModel model(testing::WriteModel(layout));
  EXPECT_NE(model.handle, nullptr);
  const bool speaker = layout.speaker_net.has_value();
  DetectorPtr detector(DetectorOpen(model.handle, speaker ? 1 : 0));
  EXPECT_NE(detector, nullptr);
  std::vector<SeenDetection> seen;
  for (uint64_t at = 0; detector != nullptr && at < audio.size();) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, audio.size() - at));
    DetectionResult result = {};
    uint32_t consumed = 0;
    DetectorProcessAudio(detector.get(), audio.data() + at, n, &consumed, &result);
    at += consumed;
    if (result.detected == 0) continue;
    EXPECT_EQ(result.speaker_scores != nullptr, speaker);
    EXPECT_GT(result.phrase_count, 0u);
    if (result.phrase_count == 0) break;
    seen.push_back({at, result.speaker_index,
                    result.speaker_scores != nullptr ? result.speaker_scores[0] : 0.0f,
                    result.phrases[0].score, result.phrases[0].start_ms, result.phrases[0].end_ms});
    if (speaker && seen.size() == 1) {
      float progress = 0.0f;
      DetectorEnrollSpeaker(detector.get(), 0, &progress);
    }
  }
  return seen;
}

// The same detections at the same places; with speaker, the same speaker checks too.
void ExpectSameDetections(const std::vector<SeenDetection>& seen,
                          const std::vector<SeenDetection>& reference, bool speaker) {
  ASSERT_EQ(seen.size(), reference.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].at, reference[i].at);
    EXPECT_EQ(seen[i].phrase_score, reference[i].phrase_score);
    EXPECT_EQ(seen[i].start_ms, reference[i].start_ms);
    EXPECT_EQ(seen[i].end_ms, reference[i].end_ms);
    if (!speaker) continue;
    EXPECT_EQ(seen[i].speaker_index, reference[i].speaker_index);
    EXPECT_EQ(seen[i].score, reference[i].score);
  }
}

// A detection's speaker check replays the segment's steps up to the detection's own and no
// further: the main decision sees every step, as it does without a speaker network, and the
// embedding, the scores and the steps that follow are the same however the audio is cut into
// calls (calls of one stride, 160 samples, are the reference). The demo's speaker model detects
// on every step of the chime's second tone, so most detections continue a segment and replay;
// behind the tone gate, the detections of the gate's catch-up replay steps whose features, and
// those of the steps after them, the detector already holds.
TEST(EngineTest, SpeakerChecksChangeNoStepOfTheMainDecisionAtAnyBlockSize) {
  std::vector<int16_t> chimes;
  const testing::DemoVoice voices[] = {testing::DemoVoice::kA, testing::DemoVoice::kB,
                                       testing::DemoVoice::kA};
  for (uint32_t k = 0; k < 3; ++k) {
    const testing::DemoClip clip = testing::MakeUtterance(kRate, voices[k], k + 1);
    chimes.insert(chimes.end(), clip.samples.begin(), clip.samples.end());
  }
  std::vector<int16_t> tones;
  for (int k = 0; k < 2; ++k) {
    for (const std::vector<int16_t>& part :
         {Silence(16000), Tone(6400, 300.0, 12000.0), Silence(16000)}) {
      tones.insert(tones.end(), part.begin(), part.end());
    }
  }
  ModelSpec gated = SpeakerModel(7, 4);
  gated.gate_net = testing::ToneGateNet();
  gated.header.gate_decision = testing::ToneGateDecision();
  // One frame of history: the gate's catch-up starts a step before the opening one, so the
  // speaker replay of that first detection has the opening step's window queued behind it.
  gated.header.extra_frames = 1;
  struct Case {
    const char* name;
    ModelSpec layout;
    const std::vector<int16_t>& audio;
  } cases[] = {{"demo speaker model", testing::ChimeSpeakerModelSpec(), chimes},
               {"every step behind the tone gate", gated, tones}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SeenDetection> reference = DetectionsInBlocks(c.layout, c.audio, 160);
    ASSERT_GT(reference.size(), 6u) << "several detections of each keyword";
    ModelSpec main_only = c.layout;
    main_only.speaker_net.reset();
    main_only.header.speaker.reset();
    const std::vector<SeenDetection> main = DetectionsInBlocks(main_only, c.audio, 160);
    ExpectSameDetections(main, reference, false);
    for (uint32_t block : {320u, 1600u, 1601u, 4000u, 16000u}) {
      SCOPED_TRACE(block);
      ExpectSameDetections(DetectionsInBlocks(c.layout, c.audio, block), reference, true);
    }
  }
}

TEST(EngineTest, EnrolSaveLoadAndVerifyTheSameSpeaker) {
  OpenedModel model(testing::WriteModel(SpeakerModel(7, 4)));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 1));
  std::vector<int16_t> audio = Silence(16000);
  uint32_t offset = 0;
  float progress = -1.0f;
  for (int i = 1; i <= 5; ++i) {
    Feed feed = Process(detector.get(), audio, offset);
    ASSERT_EQ(feed.result.detected, 1u);
    offset += feed.consumed;
    SpeakerStatus status = DetectorEnrollSpeaker(detector.get(), 0, &progress);
    EXPECT_EQ(status, i < 5 ? kSpeakerNeedMore : kSpeakerOk) << i;
  }
  EXPECT_NEAR(progress, 0.8333f, 1e-4);

  uint32_t size = ModelSpeakerBlobSize(model.handle);
  EXPECT_EQ(size, 42u);  // dim 4: 8 + 34
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(DetectorSaveSpeaker(detector.get(), 0, blob.data(), size - 1),
            kSpeakerBufferTooSmall);
  ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, blob.data(), size), kSpeakerOk);

  DetectorPtr fresh(DetectorOpen(model.handle, 1));
  ASSERT_EQ(DetectorLoadSpeaker(fresh.get(), 0, blob.data(), size), kSpeakerOk);
  blob.assign(size, 0);  // the slot keeps no reference to the blob
  Feed feed = Process(fresh.get(), audio);
  ASSERT_EQ(feed.result.detected, 1u);
  EXPECT_EQ(feed.result.speaker_index, 0);
  ASSERT_NE(feed.result.speaker_scores, nullptr);
  EXPECT_NEAR(feed.result.speaker_scores[0], 1.0f, 0.02f);  // Q8 cosine of rounded norms

  EXPECT_EQ(DetectorResetSpeaker(fresh.get(), 0), kSpeakerOk);
  feed = Process(fresh.get(), audio, feed.consumed);
  EXPECT_EQ(feed.result.speaker_index, -1);
}

TEST(EngineTest, ForeignOrBrokenBlobsLeaveTheSlotUnchanged) {
  OpenedModel model(testing::WriteModel(SpeakerModel(7, 4)));
  OpenedModel other_id(testing::WriteModel(SpeakerModel(8, 4)));
  OpenedModel other_dim(testing::WriteModel(SpeakerModel(7, 12)));
  ASSERT_NE(model.handle, nullptr);
  ASSERT_NE(other_id.handle, nullptr);
  ASSERT_NE(other_dim.handle, nullptr);
  auto enrolled_blob = [](ModelHandle* m) {
    DetectorPtr d(DetectorOpen(m, 1));
    std::vector<int16_t> audio = Silence(1600);
    DetectionResult result;
    uint32_t consumed = 0;
    DetectorProcessAudio(d.get(), audio.data(), 1600, &consumed, &result);
    float progress = 0.0f;
    DetectorEnrollSpeaker(d.get(), 0, &progress);
    std::vector<uint8_t> blob(ModelSpeakerBlobSize(m));
    EXPECT_EQ(DetectorSaveSpeaker(d.get(), 0, blob.data(), static_cast<uint32_t>(blob.size())),
              kSpeakerOk);
    return blob;
  };
  std::vector<uint8_t> own = enrolled_blob(model.handle);
  DetectorPtr detector(DetectorOpen(model.handle, 1));
  ASSERT_EQ(DetectorLoadSpeaker(detector.get(), 0, own.data(), 42), kSpeakerOk);
  std::vector<uint8_t> before(42);
  ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, before.data(), 42), kSpeakerOk);

  std::vector<uint8_t> foreign = enrolled_blob(other_id.handle);
  std::vector<uint8_t> wide = enrolled_blob(other_dim.handle);
  std::vector<uint8_t> wrong_pooling = own;
  wrong_pooling[41] = 1;
  std::vector<std::vector<uint8_t>> refused = {foreign, wide, wrong_pooling,
                                               std::vector<uint8_t>(own.begin(), own.end() - 1),
                                               std::vector<uint8_t>{7},
                                               std::vector<uint8_t>{}};
  for (const std::vector<uint8_t>& blob : refused) {
    EXPECT_EQ(DetectorLoadSpeaker(detector.get(), 0, blob.data(),
                                  static_cast<uint32_t>(blob.size())),
              kSpeakerBadBlob);
    std::vector<uint8_t> after(42);
    ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, after.data(), 42), kSpeakerOk);
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(DetectorLoadSpeaker(detector.get(), 1, own.data(), 42), kSpeakerBadSlot);
  EXPECT_EQ(DetectorLoadSpeaker(detector.get(), -1, own.data(), 42), kSpeakerBadSlot);
}

// A voice print's stored norm must be the norm of its vector: with a vector copied from an
// enrolled print and a norm of 1 every score would saturate and every speaker pass.
TEST(EngineTest, VoicePrintWhoseNormDoesNotMatchItsVectorIsRefused) {
  OpenedModel model(testing::WriteModel(SpeakerModel(7, 4)));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr enrolled(DetectorOpen(model.handle, 1));
  std::vector<int16_t> audio = Silence(1600);
  Feed feed = Process(enrolled.get(), audio);
  ASSERT_EQ(feed.result.detected, 1u);
  float progress = 0.0f;
  ASSERT_EQ(DetectorEnrollSpeaker(enrolled.get(), 0, &progress), kSpeakerNeedMore);
  std::vector<uint8_t> own(42);
  ASSERT_EQ(DetectorSaveSpeaker(enrolled.get(), 0, own.data(), 42), kSpeakerOk);
  const uint16_t norm = static_cast<uint16_t>(own[13] | own[14] << 8);  // field 2 at offset 12
  ASSERT_GT(norm, 1u);

  DetectorPtr detector(DetectorOpen(model.handle, 1));
  std::vector<uint8_t> empty(42);
  ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, empty.data(), 42), kSpeakerOk);
  struct Case {
    const char* what;
    const std::vector<uint8_t>& blob;
    uint16_t norm;
  } refused[] = {
      {"norm 1 over an enrolled vector", own, 1},
      {"norm 0", own, 0},
      {"one below", own, static_cast<uint16_t>(norm - 1)},
      {"one above", own, static_cast<uint16_t>(norm + 1)},
      {"largest", own, 0xFFFF},
      {"empty print with norm 2", empty, 2},
  };
  for (const Case& c : refused) {
    std::vector<uint8_t> blob = c.blob;
    blob[13] = static_cast<uint8_t>(c.norm);
    blob[14] = static_cast<uint8_t>(c.norm >> 8);
    EXPECT_EQ(DetectorLoadSpeaker(detector.get(), 0, blob.data(), 42), kSpeakerBadBlob) << c.what;
    std::vector<uint8_t> after(42);
    ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, after.data(), 42), kSpeakerOk);
    EXPECT_EQ(after, empty) << c.what;  // the slot is unchanged
  }
}

// Every voice print the engine writes loads again: empty, after each enrolment, after a reset,
// and after a count that wraps around to 0 (the vector then keeps its own norm).
TEST(EngineTest, EveryVoicePrintTheEngineWritesLoads) {
  OpenedModel model(testing::WriteModel(SpeakerModel(7, 4)));
  ASSERT_NE(model.handle, nullptr);
  DetectorPtr detector(DetectorOpen(model.handle, 1));
  DetectorPtr other(DetectorOpen(model.handle, 1));
  std::vector<int16_t> audio = Silence(16000);
  uint32_t offset = 0;
  auto round_trip = [&](const char* when) {
    std::vector<uint8_t> blob(42);
    ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, blob.data(), 42), kSpeakerOk) << when;
    EXPECT_EQ(DetectorLoadSpeaker(other.get(), 0, blob.data(), 42), kSpeakerOk) << when;
    std::vector<uint8_t> again(42);
    ASSERT_EQ(DetectorSaveSpeaker(other.get(), 0, again.data(), 42), kSpeakerOk) << when;
    EXPECT_EQ(again, blob) << when;
  };
  round_trip("empty");
  float progress = 0.0f;
  for (int i = 1; i <= 6; ++i) {
    Feed feed = Process(detector.get(), audio, offset);
    ASSERT_EQ(feed.result.detected, 1u);
    offset += feed.consumed;
    DetectorEnrollSpeaker(detector.get(), 0, &progress);
    round_trip("enrolled");
  }
  ASSERT_EQ(DetectorResetSpeaker(detector.get(), 0), kSpeakerOk);
  round_trip("reset");

  // A print one utterance short of a count of 2^32 (its norm matches its vector): one more
  // enrolment wraps the count to 0 and keeps the vector and its norm.
  std::vector<uint8_t> full(42);
  Feed feed = Process(detector.get(), audio, offset);
  ASSERT_EQ(feed.result.detected, 1u);
  offset += feed.consumed;
  DetectorEnrollSpeaker(detector.get(), 0, &progress);
  ASSERT_EQ(DetectorSaveSpeaker(detector.get(), 0, full.data(), 42), kSpeakerOk);
  for (int k = 16; k < 20; ++k) full[k] = 0xFF;  // count, field 3 at offset 15
  ASSERT_EQ(DetectorLoadSpeaker(detector.get(), 0, full.data(), 42), kSpeakerOk);
  feed = Process(detector.get(), audio, offset);
  ASSERT_EQ(feed.result.detected, 1u);
  DetectorEnrollSpeaker(detector.get(), 0, &progress);
  round_trip("count wrapped to 0");
}

TEST(EngineTest, SlotCallsWithoutSlotsOrWithoutASpeakerNetwork) {
  OpenedModel speaker(testing::WriteModel(SpeakerModel(7, 4)));
  DetectorPtr no_slots(DetectorOpen(speaker.handle, 0));
  ASSERT_NE(no_slots, nullptr);
  float progress = -2.0f;
  uint8_t buffer[64];
  EXPECT_EQ(DetectorEnrollSpeaker(no_slots.get(), 0, &progress), kSpeakerBadSlot);
  EXPECT_EQ(progress, -2.0f);
  EXPECT_EQ(DetectorResetSpeaker(no_slots.get(), 0), kSpeakerBadSlot);
  EXPECT_EQ(DetectorSaveSpeaker(no_slots.get(), 0, buffer, 64), kSpeakerBadSlot);
  EXPECT_EQ(DetectorLoadSpeaker(no_slots.get(), 0, buffer, 64), kSpeakerBadSlot);

  OpenedModel plain(testing::WriteModel(ModelSpec{}));
  EXPECT_EQ(ModelSpeakerBlobSize(plain.handle), 0u);
  DetectorPtr detector(DetectorOpen(plain.handle, 1));
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(DetectorEnrollSpeaker(detector.get(), 0, &progress), kSpeakerBadSlot);
  EXPECT_EQ(progress, -2.0f);
  EXPECT_EQ(DetectorResetSpeaker(detector.get(), 0), kSpeakerBadSlot);
  EXPECT_EQ(DetectorSaveSpeaker(detector.get(), 0, buffer, 1), kSpeakerOk);  // the one-byte blob
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(DetectorSaveSpeaker(detector.get(), 0, buffer, 0), kSpeakerBufferTooSmall);
  EXPECT_EQ(DetectorLoadSpeaker(detector.get(), 0, buffer, 1), kSpeakerBadBlob);
}

}  // namespace
}  // namespace hotword
