// Golden end-to-end runs: deterministic audio through whole detectors, with every network pass
// (its input window, so every feature frame, and its logits), every decision step (posteriors
// and phrase states) and every gate event seen as it happens. The binary links with
// --wrap=NetForward and --wrap=DecisionUpdate (mangled names, see CMakeLists.txt), so the run
// loop's calls land in the recorders below first; that is why it is a binary of its own.
//
// What is pinned: the MD5 of the whole record of a two-second run, per model, and a few counts.
// A change of any feature, logit or phrase state (a different FFT rounding included) changes the
// digest. After a deliberate change of the engine's arithmetic, the failure message prints the
// new digest to check in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/decision/decision.h"
#include "engine/engine.h"
#include "engine/handles.h"
#include "engine/network/net.h"
#include "engine/util/md5.h"
#include "testing/engine_handles.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"
#include "testing/test_models.h"

namespace hotword {
namespace {

// Record tags; each entry of the record is one int64.
enum : int64_t {
  kPass = 1,      // kPass, net (0 main, 1 gate, 2 speaker), input size, inputs, outputs, logits
  kDecision = 2,  // kDecision, decision (0 main, 1 gate), step, outputs, posteriors, fired,
                  // phrases, then detected, score, start_ms, end_ms of each phrase
  kEvent = 3,     // kEvent, the gate event
};

// What one detector did, in order. The recorders append to the log of the running detector.
struct RunLog {
  const DetectorHandle* detector = nullptr;  // the detector whose calls are recorded
  std::vector<int64_t> record;
  uint32_t passes[3] = {0, 0, 0};  // network passes by net
  std::vector<size_t> detections;  // record size at the end of each call that detected
};

RunLog* g_log = nullptr;

int NetIndex(const Net* net) {
  const Model* model = g_log->detector->detector->model;
  if (net == model->main_net) return 0;
  if (net == model->gate_net) return 1;
  return 2;
}

}  // namespace
}  // namespace hotword

// The wrapped functions: the linker sends the engine's calls here and __real_ to the engine's own.
extern "C" {
void __real__ZN7hotword10NetForwardEPKsPKNS_3NetEPNS_8NetStateE(const int16_t* input,
                                                                const hotword::Net* net,
                                                                hotword::NetState* state);
int __real__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations);

void __wrap__ZN7hotword10NetForwardEPKsPKNS_3NetEPNS_8NetStateE(const int16_t* input,
                                                                const hotword::Net* net,
                                                                hotword::NetState* state) {
  __real__ZN7hotword10NetForwardEPKsPKNS_3NetEPNS_8NetStateE(input, net, state);
  hotword::RunLog* log = hotword::g_log;
  if (log == nullptr || log->detector == nullptr) return;
  const int which = hotword::NetIndex(net);
  ++log->passes[which];
  std::vector<int64_t>& r = log->record;
  const uint32_t inputs = log->detector->detector->net_input_size;
  r.push_back(hotword::kPass);
  r.push_back(which);
  r.push_back(inputs);
  r.insert(r.end(), input, input + inputs);
  const uint32_t outputs = hotword::NetOutputCount(net);
  r.push_back(outputs);
  r.insert(r.end(), state->logits, state->logits + outputs);
}

int __wrap__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations) {
  const int fired =
      __real__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
          posteriors, step, config, state, out_phrase_count, out_phrases, out_durations);
  hotword::RunLog* log = hotword::g_log;
  if (log == nullptr || log->detector == nullptr) return fired;
  std::vector<int64_t>& r = log->record;
  r.push_back(hotword::kDecision);
  r.push_back(config == log->detector->detector->model->main_decision ? 0 : 1);
  r.push_back(step);
  r.push_back(config->output_count);
  r.insert(r.end(), posteriors, posteriors + config->output_count);
  r.push_back(fired);
  r.push_back(*out_phrase_count);
  for (uint32_t p = 0; p < *out_phrase_count; ++p) {
    const PhraseState& phrase = (*out_phrases)[p];
    r.insert(r.end(), {phrase.detected, phrase.score, phrase.start_ms, phrase.end_ms});
  }
  return fired;
}
}  // extern "C"

namespace hotword {
namespace {

using testing::DetectorPtr;
using testing::ModelSpec;
using testing::OpenedModel;

constexpr uint32_t kRate = 16000;

void RecordEvent(int32_t event, void* /*context*/) {
  if (g_log != nullptr && g_log->detector != nullptr) {
    g_log->record.insert(g_log->record.end(), {kEvent, event});
  }
}

// Two seconds of audio from integer arithmetic only (the same samples everywhere): low noise
// throughout, and two buzzing "syllables" over louder noise, each a triangle wave rich in
// harmonics whose pitch glides up (about 19 to 28 Hz, the second an octave higher), swelling and
// fading.
std::vector<int16_t> GoldenAudio() {
  std::vector<int16_t> audio(2 * kRate);
  uint32_t noise = 0x9E3779B9u;
  uint32_t phase = 0;
  for (uint32_t i = 0; i < audio.size(); ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    int32_t sample = static_cast<int32_t>(noise >> 22) - 512;  // -512 .. 511
    const uint32_t t = i % kRate;  // the two syllables: 0.3 .. 0.8 s of each second
    if (t >= 4800 && t < 12800) {
      const int32_t u = static_cast<int32_t>(t - 4800);                       // 0 .. 7999
      const int32_t envelope = u < 4000 ? u : 8000 - u;                       // 0 .. 4000
      const uint32_t increment = 5000000u + static_cast<uint32_t>(u) * 300u;  // of 2^32
      phase += increment * (1 + i / kRate);  // the second syllable an octave higher
      const int32_t ramp = static_cast<int32_t>(phase >> 16) - 32768;  // sawtooth
      const int32_t triangle = (ramp < 0 ? -ramp : ramp) * 2 - 32768;  // -32768 .. 32766
      sample = sample * 4 + triangle / 4096 * envelope / 2;
    }
    audio[i] = static_cast<int16_t>(sample);
  }
  return audio;
}

// Feeds audio in blocks of block samples, each block again from what the last call left (a call
// stops after a detection), and returns what the detector did.
RunLog RunInBlocks(const ModelSpec& layout, const std::vector<int16_t>& audio, uint32_t block) {
  RunLog log;
  OpenedModel model(testing::WriteModel(layout), kRate, RecordEvent, nullptr);
  EXPECT_NE(model.handle, nullptr);
  if (model.handle == nullptr) return log;
  DetectorPtr detector(DetectorOpen(model.handle, 0));
  EXPECT_NE(detector, nullptr);
  if (detector == nullptr) return log;
  log.detector = detector.get();
  g_log = &log;
  uint32_t offset = 0;
  for (uint32_t calls = 0; offset < audio.size(); ++calls) {
    if (calls > 4 * audio.size()) {
      ADD_FAILURE() << "the detector stopped taking samples at " << offset;
      break;
    }
    const uint32_t left = static_cast<uint32_t>(audio.size()) - offset;
    uint32_t consumed = 0;
    DetectionResult result;
    DetectorProcessAudio(detector.get(), audio.data() + offset, left < block ? left : block,
                         &consumed, &result);
    offset += consumed;
    if (result.detected) log.detections.push_back(log.record.size());
  }
  log.detector = nullptr;
  g_log = nullptr;
  return log;
}

std::string RecordDigest(const std::vector<int64_t>& record) {
  std::vector<uint8_t> bytes;
  bytes.reserve(record.size() * 8);
  for (int64_t v : record) {
    for (int k = 0; k < 8; ++k) {
      bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));  // little-endian
    }
  }
  uint8_t digest[kMd5DigestSize];
  Md5Hash(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
  std::string hex;
  for (uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

ModelSpec ReferenceSpec(const std::string& name) {
  for (const testing::ReferenceModel& m : testing::ReferenceModels()) {
    if (m.name == name) return m.model_spec;
  }
  ADD_FAILURE() << "no reference model " << name;
  return ModelSpec{};
}

// The medium model with its reference gate made choosy: it opens at a posterior of 0.93 and holds
// for 2 steps, so that in the golden audio it opens and closes 8 times, each opening replaying
// the held steps.
ModelSpec GatedSpec() {
  ModelSpec layout = ReferenceSpec("medium_gate");
  layout.header.gate_decision->phrases[0].threshold = 0.97f;
  layout.header.gate_hold_steps = 2;
  return layout;
}

ModelSpec GoldenSpec(const std::string& name) {
  return name == "gated" ? GatedSpec() : ReferenceSpec(name);
}

struct GoldenCase {
  const char* model;
  uint32_t main_passes;
  uint32_t gate_passes;
  const char* digest;  // MD5 of the record, hex
};

const GoldenCase kGoldenCases[] = {
    {"medium", 189, 0, "b696018d131e4dfb2945bf1b3b9dd944"},
    {"gated", 397, 189, "9fe717afe21cb9dfc15026f9432226ff"},
};

TEST(GoldenTest, TwoSecondsPinEveryFeatureLogitAndPhraseState) {
  const std::vector<int16_t> audio = GoldenAudio();
  for (const GoldenCase& c : kGoldenCases) {
    const RunLog log = RunInBlocks(GoldenSpec(c.model), audio, 160);
    EXPECT_EQ(log.passes[0], c.main_passes) << c.model;
    EXPECT_EQ(log.passes[1], c.gate_passes) << c.model;
    EXPECT_EQ(RecordDigest(log.record), c.digest) << c.model;
  }
}

// The index of the first entry where two records differ, or -1.
int64_t FirstDifference(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

// A gate catch-up with a detection inside it. Gate and main network are the tone network of
// testing/test_models.h over a one-feature window, whose output-1 posterior grows with the
// feature, so each step's window can be told apart by its logits. The main decision fires on the
// raw posterior at 0.6; the gate's is smoothed over 10 steps and opens at 0.9, so on a tone
// that swells slowly the gate opens only several steps after the main network would have fired:
// the replay of the held steps detects at a step before the live one.
ModelSpec CatchUpSpec() {
  ModelSpec layout;
  layout.header.extra_frames = 16;
  layout.header.feature.mel.log_scale = 16;
  layout.main_net = testing::ToneGateNet();
  layout.header.main_decision = testing::ToneGateDecision();  // fires at 0.6 on output 1
  layout.gate_net = testing::ToneGateNet();
  testing::DecisionSpec gate = testing::ToneGateDecision();
  gate.outputs.assign(2, testing::OutputSpec{10, 0.0f});
  gate.phrases[0].threshold = 0.9f;
  layout.header.gate_decision = gate;
  layout.header.gate_hold_steps = 100;
  return layout;
}

// 0.2 s of silence, then a 300 Hz triangle wave swelling from 0 to 12000 over 1 s, then 0.3 s
// of silence: integer arithmetic only.
std::vector<int16_t> SwellingTone() {
  std::vector<int16_t> audio(kRate * 3 / 2, 0);
  uint32_t phase = 0;
  for (uint32_t i = 0; i < kRate; ++i) {
    phase += 80530637u;  // 300 Hz: 300 / 16000 x 2^32
    const int32_t ramp = static_cast<int32_t>(phase >> 16) - 32768;
    const int32_t triangle = (ramp < 0 ? -ramp : ramp) * 2 - 32768;  // -32768 .. 32766
    audio[kRate / 5 + i] = static_cast<int16_t>(triangle / 16 * static_cast<int32_t>(i) / 2731);
  }
  return audio;
}

// One decision step or gate event of a record, in order.
struct Step {
  int64_t kind;      // kDecision or kEvent
  int64_t decision;  // 0 main, 1 gate; the event for kEvent
  int64_t step;
  int64_t fired;
  std::vector<int64_t> window;  // the input of the network pass before it
};

std::vector<Step> Steps(const std::vector<int64_t>& r) {
  std::vector<Step> steps;
  std::vector<int64_t> window;
  for (size_t i = 0; i < r.size();) {
    if (r[i] == kPass) {
      const size_t inputs = static_cast<size_t>(r[i + 2]);
      window.assign(r.begin() + static_cast<std::ptrdiff_t>(i) + 3,
                    r.begin() + static_cast<std::ptrdiff_t>(i + 3 + inputs));
      i += 3 + inputs;
      i += 1 + static_cast<size_t>(r[i]);
    } else if (r[i] == kEvent) {
      steps.push_back(Step{kEvent, r[i + 1], -1, 0, {}});
      i += 2;
    } else {
      const size_t outputs = static_cast<size_t>(r[i + 3]);
      const size_t fired_at = i + 4 + outputs;
      steps.push_back(Step{kDecision, r[i + 1], r[i + 2], r[fired_at], window});
      i = fired_at + 2 + 4 * static_cast<size_t>(r[fired_at + 1]);
    }
  }
  return steps;
}

TEST(GoldenTest, DetectionInsideAGateCatchUp) {
  const RunLog log = RunInBlocks(CatchUpSpec(), SwellingTone(), 16000);
  const std::vector<Step> steps = Steps(log.record);

  // The live pass: gate steps 0 .. 27, the main network off, until the gate opens on step 27.
  constexpr int64_t kOpened = 27;
  constexpr int64_t kDetected = 19;  // the first window whose main posterior reaches 0.6
  std::vector<std::vector<int64_t>> gate_windows;
  size_t i = 0;
  for (; i < steps.size() && steps[i].kind == kDecision && steps[i].decision == 1; ++i) {
    ASSERT_EQ(steps[i].step, static_cast<int64_t>(gate_windows.size()));
    gate_windows.push_back(steps[i].window);
  }
  ASSERT_EQ(static_cast<int64_t>(gate_windows.size()), kOpened + 1);
  ASSERT_EQ(steps[i - 1].fired, 1);
  ASSERT_LT(i, steps.size());
  EXPECT_EQ(steps[i].kind, kEvent);
  EXPECT_EQ(steps[i].decision, kEventGateOpened);

  // The replay: the main network on every held step, oldest first, each on the window the gate
  // saw live at that step. The feature ring holds extra_frames + T = 17 frames, so the replay
  // starts at step 11; it fires on step 19, and that call ends there.
  size_t detected_at = 0;
  int64_t next = kOpened + 1 - 17;
  for (++i; i < steps.size() && steps[i].kind == kDecision && steps[i].step < kOpened; ++i) {
    ASSERT_EQ(steps[i].decision, 0) << "at step " << steps[i].step;
    ASSERT_EQ(steps[i].step, next);
    EXPECT_EQ(steps[i].window, gate_windows[static_cast<size_t>(next)]) << "step " << next;
    EXPECT_EQ(steps[i].fired, next >= kDetected ? 1 : 0) << "step " << next;
    if (next == kDetected) detected_at = i;
    ++next;
  }
  ASSERT_EQ(next, kOpened);
  ASSERT_NE(detected_at, 0u);
  // The first call that detected ended right after the decision of step 19 (the record's first
  // detection), and the catch-up went on in the next calls.
  ASSERT_FALSE(log.detections.empty());
  EXPECT_EQ(Steps(std::vector<int64_t>(
                      log.record.begin(),
                      log.record.begin() + static_cast<std::ptrdiff_t>(log.detections[0])))
                .size(),
            detected_at + 1);

  // Caught up on the live step, then gate and main network step by step on the same windows.
  ASSERT_LT(i + 1, steps.size());
  EXPECT_EQ(steps[i].kind, kEvent);
  EXPECT_EQ(steps[i].decision, kEventCaughtUp);
  EXPECT_EQ(steps[i + 1].decision, 0);
  EXPECT_EQ(steps[i + 1].step, kOpened);
  EXPECT_EQ(steps[i + 1].window, gate_windows[kOpened]);
  for (i += 2; i + 1 < steps.size() && steps[i].kind == kDecision; i += 2) {
    ASSERT_EQ(steps[i].decision, 1);
    ASSERT_EQ(steps[i + 1].decision, 0);
    ASSERT_EQ(steps[i + 1].step, steps[i].step);
    EXPECT_EQ(steps[i + 1].window, steps[i].window);
  }
}

// Blocks of 1, 160, 1601 and 16000 samples: the same passes, windows, logits and phrase states
// at every step, the catch-ups and the calls that end on a detection included.
TEST(GoldenTest, BlockSizeChangesNoStep) {
  struct Case {
    const char* name;
    ModelSpec layout;
    std::vector<int16_t> audio;
  };
  const Case cases[] = {
      {"medium", GoldenSpec("medium"), GoldenAudio()},
      {"gated", GoldenSpec("gated"), GoldenAudio()},
      {"catch-up", CatchUpSpec(), SwellingTone()},
  };
  for (const Case& c : cases) {
    const RunLog reference = RunInBlocks(c.layout, c.audio, 160);
    ASSERT_GT(reference.passes[0], 0u) << c.name << ": the recorders saw no network pass";
    for (uint32_t block : {1u, 1601u, 16000u}) {
      const RunLog log = RunInBlocks(c.layout, c.audio, block);
      EXPECT_EQ(FirstDifference(log.record, reference.record), -1)
          << c.name << " in blocks of " << block;
    }
  }
}

}  // namespace
}  // namespace hotword
