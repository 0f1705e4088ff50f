// Listening sessions on the stand-in browser with the real engine. The host's own entry points are
// not used: a small module linked into the test fetches the browser tables the way the host does,
// accepts the instance, and releases the module state (ModuleStateRelease) at the end.
// Every test runs in a process of its own, so each starts with a fresh module state.
#include "plugin/listening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "plugin/byte_blob.h"
#include "plugin/module_state.h"
#include "plugin/utterances.h"
#include "testing/aligned_bytes.h"
#include "testing/browser/browser_test.h"
#include "testing/model_writer.h"
#include "testing/test_models.h"

namespace hotword {
namespace plugin {
namespace {

using browser::PageMessage;
using browser::TrackInfo;
using browser::TrackSpec;
using testing::ModelSpec;
using testing::Ramp;
using Samples = std::vector<int16_t>;
using Strings = std::vector<std::string>;

// --- The test module ----------------------------------------------------------------------------

// Fetches the browser tables the way the host does and takes the instance as the host's.
testing::StubModule TestModule() {
  testing::StubModule module;
  module.initialize = ModuleStateFetchInterfaces;
  module.did_create = [](PP_Instance instance) { g_instance = instance; };
  module.shutdown = ModuleStateRelease;
  return module;
}

// --- Clock seam: the session's start and each buffer read the next scripted time --------------

std::vector<double> g_clock_script;
size_t g_clock_reads = 0;
double ScriptedSeconds() {
  if (g_clock_reads >= g_clock_script.size()) {
    ADD_FAILURE() << "the clock was read more often than scripted";
    return g_clock_script.empty() ? 0.0 : g_clock_script.back();
  }
  return g_clock_script[g_clock_reads++];
}
void ScriptClock(std::vector<double> times) {
  g_clock_script = std::move(times);
  g_clock_reads = 0;
  g_monotonic_seconds = ScriptedSeconds;
}

// --- Models and audio ---------------------------------------------------------------------------

// The example main network, which detects on every network step.
ModelSpec EveryStepModel() { return ModelSpec{}; }

// The example main network with a speaker network whose embedding is the same for every utterance.
ModelSpec SpeakerModel() {
  ModelSpec layout;
  layout.speaker_net = testing::BiasEmbeddingSpeakerNet(4);
  layout.header.speaker = testing::SpeakerSpec{7, 0.7f, std::nullopt};
  return layout;
}

// Detects the onset of a loud 300 Hz tone; never fires on silence.
ModelSpec ToneModel() {
  ModelSpec layout;
  layout.main_net = testing::ToneGateNet();
  layout.header.main_decision = testing::ToneGateDecision();
  return layout;
}

// Silence with a 0.3 s burst of tone starting at sample `at` (16000 Hz).
Samples ToneBurst(uint32_t n, uint32_t at) {
  Samples out(n, 0);
  for (uint32_t i = at; i < n && i < at + 4800; ++i) {
    out[i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * 300.0 * i / 16000.0));
  }
  return out;
}

// A copy in the host's own kind of buffer, as it keeps model bytes and voice prints.
ByteBlob HostCopy(const std::vector<uint8_t>& bytes) {
  return ByteBlobCopy(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Samples Slice(const Samples& audio, size_t begin, size_t end) {
  return Samples(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                 audio.begin() + static_cast<std::ptrdiff_t>(end));
}

// Where the engine itself detects when the host feeds it audio in buffers of buffer_samples:
// the index of the first buffer with a detection and the samples of it the detector took.
struct FirstDetection {
  bool found = false;
  size_t buffer = 0;
  uint32_t consumed = 0;
};
// An engine opened on its own aligned copy of a model, closed at the end of the scope.
struct OpenEngine {
  OpenEngine(const ModelSpec& layout, uint32_t sample_rate, int32_t speaker_slots)
      : bytes(testing::WriteModel(layout)),
        model(ModelOpen(bytes.data(), bytes.size(), sample_rate, nullptr, nullptr)),
        detector(DetectorOpen(model, speaker_slots)) {}
  ~OpenEngine() {
    DetectorClose(detector);
    ModelClose(model);
  }
  testing::AlignedBytes bytes;
  ModelHandle* model;
  DetectorHandle* detector;
};

FirstDetection EngineFirstDetection(const ModelSpec& layout, uint32_t sample_rate,
                                    const Samples& audio, uint32_t buffer_samples) {
  OpenEngine engine(layout, sample_rate, 0);
  for (size_t at = 0; engine.detector != nullptr && at + buffer_samples <= audio.size();
       at += buffer_samples) {
    DetectionResult result = {};
    uint32_t consumed = 0;
    DetectorProcessAudio(engine.detector, audio.data() + at, buffer_samples, &consumed, &result);
    if (result.detected != 0) return {true, at / buffer_samples, consumed};
  }
  return {};
}

// A voice print of the speaker model written by the engine: enrolled from one detection, or the
// print of an empty slot (count 0), which accepts no speaker.
std::vector<uint8_t> EngineSpeakerData(bool enrolled) {
  OpenEngine engine(SpeakerModel(), 16000, 1);
  if (enrolled) {
    Samples audio(1600, 0);
    DetectionResult result = {};
    uint32_t consumed = 0;
    DetectorProcessAudio(engine.detector, audio.data(), 1600, &consumed, &result);
    EXPECT_EQ(result.detected, 1u);
    float progress = 0.0f;
    DetectorEnrollSpeaker(engine.detector, 0, &progress);
  }
  std::vector<uint8_t> print(ModelSpeakerBlobSize(engine.model));
  EXPECT_EQ(
      DetectorSaveSpeaker(engine.detector, 0, print.data(), static_cast<uint32_t>(print.size())),
      kSpeakerOk);
  return print;
}

// --- Pure rules ----------------------------------------------------------------------------------

TEST(ListenModeTest, OnlyTheTwoEnrolmentModesAreEnrolment) {
  EXPECT_TRUE(IsEnrolment(kEnrollFirst));
  EXPECT_TRUE(IsEnrolment(kEnrollNext));
  EXPECT_FALSE(IsEnrolment(kDetect));
}

// The frames of a buffer that go into the capture ring.
TEST(CaptureFrameCountTest, WholeFramesThePostRollStillTakesAndNeverPastTheBuffer) {
  struct Case {
    const char* name;
    uint32_t samples, channels, ring_channels;
    bool postroll_active;
    uint32_t postroll_left;
    uint32_t frames;
  } cases[] = {
      {"mono, whole buffer", 1600, 1, 1, false, 0, 1600},
      {"stereo, whole frames", 3201, 2, 2, false, 0, 1600},
      {"post-roll the buffer outlasts", 1600, 1, 1, true, 1000, 1000},
      {"stereo post-roll in frames", 3200, 2, 2, true, 1001, 500},
      {"post-roll longer than the buffer", 1600, 1, 1, true, 7400, 1600},
      {"post-roll of exactly the buffer", 1600, 1, 1, true, 1600, 1600},
      {"mono buffer into a stereo ring", 1600, 1, 2, false, 0, 800},
      {"mono post-roll into a stereo ring", 1600, 1, 2, true, 1200, 800},
      {"stereo buffer into a mono ring", 3200, 2, 1, false, 0, 1600},
      {"an empty buffer", 0, 1, 1, false, 0, 0},
      {"a buffer of no channels", 1600, 0, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureFrameCount(c.samples, c.channels, c.ring_channels, c.postroll_active,
                                c.postroll_left),
              c.frames);
  }
}

// --- The fixture --------------------------------------------------------------------------------

class ListeningTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (HasFatalFailure()) return;
    module_ = LoadStubModule(TestModule());
    ASSERT_NE(module_, nullptr);
    instance_ = browser::InstanceCreate(module_);
    ASSERT_NE(instance_, 0);
  }

  void TearDown() override {
    EXPECT_TRUE(browser::LoopRunUntilIdle(30.0));
    for (PP_Resource track : tracks_) {
      const TrackInfo info = browser::TrackGetInfo(track);
      EXPECT_EQ(info.recycle_faults, 0);
      EXPECT_EQ(info.buffers_out, 0);
      EXPECT_EQ(info.recycles, info.buffers_delivered) << "every buffer goes back exactly once";
      browser::PageReleaseResource(track);
    }
    if (module_ != nullptr) browser::ModuleUnload(module_);
    g_monotonic_seconds = monotonic_clock_;
    BrowserTest::TearDown();
  }

  // The model the download would have delivered: a 16-byte-aligned copy in g_model_blob.
  void SetModel(const ModelSpec& layout) { SetModelBytes(testing::WriteModel(layout)); }
  void SetModelBytes(const std::vector<uint8_t>& bytes) {
    ByteBlobFree(&g_model_blob);
    g_model_blob = HostCopy(bytes);
  }
  void SetSpeakerData(const std::vector<uint8_t>& print) {
    ByteBlobFree(&g_speaker_data);
    g_speaker_data = HostCopy(print);
    g_speaker_data_present = true;
  }

  // A track over the given samples, configured as the host configures it (4 buffers of
  // duration_ms), and handed to the host as g_track. The page releases it at the end.
  PP_Resource UseTrack(TrackSpec layout, int32_t duration_ms = 100) {
    std::string error;
    PP_Resource track = browser::TrackCreate(layout, &error);
    EXPECT_NE(track, 0) << error;
    if (track == 0) return 0;
    tracks_.push_back(track);
    const auto* table =
        GetTable<PPB_MediaStreamAudioTrack_0_1>(PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1);
    const int32_t attributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 4,
                                  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, duration_ms,
                                  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
    static int32_t configured;
    configured = 1;
    int32_t result = table->Configure(
        track, attributes,
        PP_MakeCompletionCallback([](void*, int32_t r) { configured = r; }, nullptr));
    if (result == PP_OK_COMPLETIONPENDING) {
      EXPECT_TRUE(browser::LoopRunUntil([] { return configured != 1; }, 10.0));
      result = configured;
    }
    EXPECT_EQ(result, PP_OK);
    g_track = track;
    return track;
  }
  PP_Resource UseTrack(const Samples& samples, uint32_t sample_rate = 16000, uint32_t channels = 1,
                       int32_t duration_ms = 100) {
    TrackSpec layout;
    layout.samples = samples;
    layout.sample_rate = sample_rate;
    layout.channels = channels;
    return UseTrack(layout, duration_ms);
  }

  // Starts a session and runs the loop until nothing is left to do (the session stopped or
  // halted, or the track ended).
  void Listen(ListenMode mode) {
    StartListening(mode);
    ASSERT_TRUE(browser::LoopRunUntilIdle(30.0));
  }

  // "s": stops the session and lets the page receive what it posted.
  void Stop() {
    StopListening();
    ASSERT_TRUE(browser::LoopRunUntilIdle(30.0));
  }

  Strings Posted() const { return browser::PageStrings(instance_); }
  // The dictionaries the host posted, in order.
  std::vector<PP_Var> Dictionaries() const {
    std::vector<PP_Var> out;
    for (const PageMessage& m : browser::PageMessages(instance_)) {
      if (m.var.type == PP_VARTYPE_DICTIONARY) out.push_back(m.var);
    }
    return out;
  }
  Samples Recording(uint32_t slot) const {
    if (g_utterances.data == nullptr || g_utterances.data[slot] == nullptr) return {};
    Samples out(g_utterances.sizes[slot] / 2);
    std::memcpy(out.data(), g_utterances.data[slot], out.size() * 2);
    return out;
  }

  double (*const monotonic_clock_)() = g_monotonic_seconds;
  browser::LoadedModule* module_ = nullptr;
  PP_Instance instance_ = 0;
  std::vector<PP_Resource> tracks_;
};

// The capture dictionary: its format entries and the samples of its "buffer".
struct Capture {
  std::set<std::string> keys;
  int32_t channels = -1, bytes_per_sample = -1, sample_rate = -1;
  Samples samples;
};
Capture ReadCapture(const PP_Var& dict) {
  Capture capture;
  for (const std::string& key : browser::VarDictionaryKeys(dict)) capture.keys.insert(key);
  auto integer = [&](const char* key) {
    PP_Var v = browser::VarDictionaryEntry(dict, key);
    EXPECT_EQ(v.type, PP_VARTYPE_INT32) << key;
    return v.value.as_int;
  };
  capture.channels = integer("channels");
  capture.bytes_per_sample = integer("bytes_per_sample");
  capture.sample_rate = integer("sample_rate");
  auto bytes = browser::VarArrayBufferBytes(browser::VarDictionaryEntry(dict, "buffer"));
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    capture.samples.resize(bytes->size() / 2);
    std::memcpy(capture.samples.data(), bytes->data(), capture.samples.size() * 2);
  }
  return capture;
}

const std::set<std::string> kCaptureKeys = {"channels", "bytes_per_sample", "sample_rate",
                                            "buffer"};

// --- Enrolment and its post-roll ----------------------------------------------------------------

// Mono at 16000 Hz in buffers of 1600: the detection leaves `after` samples of its buffer, so the
// post-roll takes 8000 - after more samples, whole buffers and then the start of one more; then
// the recording is stored and the report follows.
TEST_F(ListeningTest, EnrolmentPostRollTakesHalfASecondBehindTheDetection) {
  const Samples audio = Ramp(16000 * 3);
  const FirstDetection first = EngineFirstDetection(SpeakerModel(), 16000, audio, 1600);
  ASSERT_TRUE(first.found);
  ASSERT_EQ(first.buffer, 0u);
  const uint32_t after = 1600 - first.consumed;
  const uint32_t postroll = 8000 - after;
  const uint32_t whole = postroll / 1600, part = postroll % 1600;
  ASSERT_EQ(whole, 4u);  // the shape of the example: four whole buffers and part of a fifth
  ASSERT_GT(part, 0u);

  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  PP_Resource track = UseTrack(audio);
  Listen(kEnrollFirst);

  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  const Samples expected = Slice(audio, 0, 1600 * (1 + whole) + part);
  EXPECT_EQ(Recording(0), expected);
  EXPECT_EQ(g_utterances.channels, 1u);
  EXPECT_EQ(g_utterances.sample_rate, 16000u);
  ASSERT_EQ(Dictionaries().size(), 1u);
  Capture capture = ReadCapture(Dictionaries()[0]);
  EXPECT_EQ(capture.keys, kCaptureKeys);
  EXPECT_EQ(capture.samples, expected);
  EXPECT_TRUE(g_speaker_data_present);
  EXPECT_EQ(g_speaker_data.size, 42u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_speaker_data.data) % 16, 0u);
  EXPECT_EQ(g_detector, nullptr);
  EXPECT_FALSE(g_postroll_active);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 2 + whole);
}

TEST_F(ListeningTest, DetectionWithHalfASecondBehindItReportsFromTheSameBuffer) {
  const Samples audio = Ramp(9600 * 3);  // buffers of 600 ms
  const FirstDetection first = EngineFirstDetection(SpeakerModel(), 16000, audio, 9600);
  ASSERT_TRUE(first.found);
  ASSERT_EQ(first.buffer, 0u);
  ASSERT_GE(9600 - first.consumed, 8000u);

  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  PP_Resource track = UseTrack(audio, 16000, 1, 600);
  Listen(kEnrollFirst);

  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  EXPECT_EQ(Recording(0), Slice(audio, 0, 9600));  // the whole buffer went into the ring
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

// Exactly half a second of the buffer behind the detection is the whole post-roll: the report
// comes from that buffer, and no further buffer is taken.
TEST_F(ListeningTest, DetectionExactlyHalfASecondBeforeItsBufferEndsReportsFromThatBuffer) {
  const FirstDetection probe = EngineFirstDetection(SpeakerModel(), 16000, Ramp(9600 * 3), 9600);
  ASSERT_TRUE(probe.found);
  ASSERT_EQ(probe.buffer, 0u);
  const uint32_t buffer = probe.consumed + 8000;
  ASSERT_EQ(buffer % 16, 0u) << "a whole number of milliseconds at 16000 Hz";
  const Samples audio = Ramp(buffer * 3);
  const FirstDetection first = EngineFirstDetection(SpeakerModel(), 16000, audio, buffer);
  ASSERT_TRUE(first.found);
  ASSERT_EQ(first.buffer, 0u);
  ASSERT_EQ(buffer - first.consumed, 8000u);

  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  PP_Resource track = UseTrack(audio, 16000, 1, static_cast<int32_t>(buffer / 16));
  Listen(kEnrollFirst);

  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  EXPECT_EQ(Recording(0), Slice(audio, 0, buffer));
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

// Stereo at 48000 Hz: the post-roll counts 24000 samples over both channels, 12000 frames.
TEST_F(ListeningTest, StereoPostRollCountsSamplesOfBothChannels) {
  const Samples audio = Ramp(9600 * 6);  // 4800 frames per 100 ms buffer
  const FirstDetection first = EngineFirstDetection(SpeakerModel(), 48000, audio, 9600);
  ASSERT_TRUE(first.found);
  ASSERT_EQ(first.buffer, 0u);
  const uint32_t postroll = 24000 - (9600 - first.consumed);
  const uint32_t whole = postroll / 9600, part = postroll % 9600;
  ASSERT_GT(part, 0u);
  ASSERT_EQ(part % 2, 0u);

  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  PP_Resource track = UseTrack(audio, 48000, 2);
  Listen(kEnrollFirst);

  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  EXPECT_EQ(g_utterances.channels, 2u);
  EXPECT_EQ(g_utterances.sample_rate, 48000u);
  EXPECT_EQ(Recording(0), Slice(audio, 0, 9600 * (1 + whole) + part));  // part / 2 frames
  ASSERT_EQ(Dictionaries().size(), 1u);
  Capture capture = ReadCapture(Dictionaries()[0]);
  EXPECT_EQ(capture.channels, 2);
  EXPECT_EQ(capture.bytes_per_sample, 2);
  EXPECT_EQ(capture.sample_rate, 48000);
  EXPECT_EQ(capture.samples, Recording(0));
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 2 + whole);
}

// A track that ends during the post-roll halts the session there; "s" then stores nothing and
// reports nothing, and the next session starts a post-roll of its own.
TEST_F(ListeningTest, StopDuringThePostRollStoresNothingAndTheNextSessionStartsAfresh) {
  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  UseTrack(Ramp(3200));  // the detection's buffer and one more
  Listen(kEnrollFirst);
  EXPECT_EQ(Posted(), (Strings{"audio"}));
  EXPECT_TRUE(g_postroll_active);

  Stop();
  EXPECT_EQ(Posted(), (Strings{"audio", "stopped"}));
  EXPECT_EQ(g_utterances.data, nullptr);

  const Samples audio = Ramp(16000 * 2);
  const FirstDetection first = EngineFirstDetection(SpeakerModel(), 16000, audio, 1600);
  ASSERT_TRUE(first.found);
  UseTrack(audio);
  Listen(kEnrollFirst);
  EXPECT_EQ(Posted(), (Strings{"audio", "stopped", "audio", "hotword", "stopped"}));
  EXPECT_EQ(Recording(0).size(), 1600u * (first.buffer + 1) + 8000u - (1600u - first.consumed));
}

// "b", "a", "a", "a": recordings 0, 1 and 2; the fourth utterance refines the voice print and
// reports, but its recording is not stored.
TEST_F(ListeningTest, EnrolmentSessionsFillTheThreeSlotsAndNoMore) {
  SetModel(SpeakerModel());
  g_capture_seconds = 1;
  const ListenMode modes[] = {kEnrollFirst, kEnrollNext, kEnrollNext, kEnrollNext};
  Strings expected;
  std::vector<Samples> tracks;
  for (ListenMode mode : modes) {
    tracks.push_back(Ramp(16000));
    for (int16_t& s : tracks.back()) s = static_cast<int16_t>(s + tracks.size());
    UseTrack(tracks.back());
    Listen(mode);
    expected.insert(expected.end(), {"audio", "hotword", "stopped"});
    EXPECT_EQ(Posted(), expected);
    EXPECT_TRUE(g_speaker_data_present);
  }
  EXPECT_EQ(g_utterance_index, 3u);
  for (uint32_t slot = 0; slot < kUtteranceSlots; ++slot) {
    const Samples recording = Recording(slot);
    ASSERT_FALSE(recording.empty()) << slot;
    EXPECT_EQ(recording, Slice(tracks[slot], 0, recording.size())) << slot;
  }
}

TEST_F(ListeningTest, CaptureOffReportsHotwordAloneAndRecordsAnEmptyUtterance) {
  SetModel(SpeakerModel());
  UseTrack(Ramp(16000));
  Listen(kEnrollFirst);
  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  EXPECT_EQ(browser::PageMessages(instance_).size(), 3u);  // no dictionary
  ASSERT_NE(g_utterances.data, nullptr);
  EXPECT_NE(g_utterances.data[0], nullptr);
  EXPECT_EQ(g_utterances.sizes[0], 0u);
}

// "a" with no voice print opens a detector without a slot: the save after the detection fails,
// the voice print and every recording are dropped, and the session halts with the engine open.
TEST_F(ListeningTest, FailedEnrolmentSaveDropsEverythingAndHaltsWithTheEngineOpen) {
  SetModel(SpeakerModel());
  AudioRing empty = {};
  g_utterance_index = 0;
  ASSERT_TRUE(StoreUtterance(&empty));  // a recording made earlier
  PP_Resource track = UseTrack(Ramp(16000));
  Listen(kEnrollNext);
  EXPECT_EQ(Posted(), (Strings{"audio"}));
  EXPECT_NE(g_detector, nullptr);
  EXPECT_FALSE(g_speaker_data_present);
  EXPECT_EQ(g_speaker_data.data, nullptr);
  EXPECT_EQ(g_utterances.data, nullptr);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);  // nothing more requested
}

// --- Detection mode -----------------------------------------------------------------------------

// With a voice print held, a detection counts only when the engine accepts the speaker; without
// one, every detection reports whatever speaker_index says.
TEST_F(ListeningTest, DetectionWithoutAVoicePrintReports) {
  SetModel(SpeakerModel());
  UseTrack(Ramp(16000));
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
}

TEST_F(ListeningTest, DetectionOfAnAcceptedSpeakerReports) {
  SetModel(SpeakerModel());
  SetSpeakerData(EngineSpeakerData(true));
  UseTrack(Ramp(16000));
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
}

TEST_F(ListeningTest, DetectionOfARefusedSpeakerIsDroppedAndListeningGoesOn) {
  SetModel(SpeakerModel());
  SetSpeakerData(EngineSpeakerData(false));  // count 0: speaker_index is -1 for every detection
  PP_Resource track = UseTrack(Ramp(16000));
  Listen(kDetect);  // runs to the end of the track
  EXPECT_EQ(Posted(), (Strings{"audio"}));
  const TrackInfo info = browser::TrackGetInfo(track);
  EXPECT_TRUE(info.ended);
  EXPECT_EQ(info.buffers_delivered, 10);
  EXPECT_NE(g_detector, nullptr);
}

// Capture of 3 s asked for, 1.5 s received before the detection: "buffer" holds exactly those.
TEST_F(ListeningTest, CaptureDictionaryHoldsWhatTheRingReceived) {
  const Samples audio = ToneBurst(16000 * 3, 22400);
  const FirstDetection first = EngineFirstDetection(ToneModel(), 16000, audio, 1600);
  ASSERT_TRUE(first.found);
  ASSERT_EQ(first.buffer, 14u);  // the ring then holds 15 buffers, 1.5 s

  SetModel(ToneModel());
  g_capture_seconds = 3;
  UseTrack(audio);
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  const std::vector<PageMessage>& messages = browser::PageMessages(instance_);
  ASSERT_EQ(messages.size(), 4u);
  ASSERT_EQ(messages[1].var.type, PP_VARTYPE_DICTIONARY);  // just before "hotword"
  Capture capture = ReadCapture(messages[1].var);
  EXPECT_EQ(capture.keys, kCaptureKeys);
  EXPECT_EQ(capture.channels, 1);
  EXPECT_EQ(capture.bytes_per_sample, 2);
  EXPECT_EQ(capture.sample_rate, 16000);
  EXPECT_EQ(capture.samples, Slice(audio, 0, 24000));
}

// "s" while a buffer request is pending: the buffer that arrives is only handed back.
TEST_F(ListeningTest, BufferArrivingAfterAStopIsOnlyHandedBack) {
  SetModel(EveryStepModel());
  PP_Resource track = UseTrack(Ramp(16000));
  StartListening(kDetect);
  Stop();
  EXPECT_EQ(Posted(), (Strings{"stopped"}));
  EXPECT_EQ(g_detector, nullptr);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

// A second start while a request is pending leaves that request to carry the session.
TEST_F(ListeningTest, StartWhileARequestIsPendingRunsOneSession) {
  SetModel(EveryStepModel());
  PP_Resource track = UseTrack(Ramp(16000));
  StartListening(kDetect);
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "hotword", "stopped"}));
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

// --- Timeout ------------------------------------------------------------------------------------

// Timeout 5 s: a buffer at t + 5.0 goes on, the first one after it gives one "timeout" and the
// session halts with the engine open. A new start measures from its own time and goes on with
// that engine, posting no new "audio".
TEST_F(ListeningTest, TimeoutIsStrictlyAfterItsSecondsAndANewStartGoesOn) {
  SetModel(ToneModel());
  g_timeout_seconds = 5;
  PP_Resource track = UseTrack(Samples(16000 * 3, 0));
  ScriptClock({100.0, 100.0, 102.5, 105.0, 105.000001});
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "timeout"}));
  EXPECT_EQ(g_clock_reads, 5u);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 4);
  EXPECT_NE(g_detector, nullptr);
  EXPECT_FALSE(g_stopped);

  ScriptClock({200.0, 200.0, 205.0, 205.5});
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio", "timeout", "timeout"}));
  EXPECT_EQ(g_clock_reads, 4u);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 7);

  Stop();
  EXPECT_EQ(Posted(), (Strings{"audio", "timeout", "timeout", "stopped"}));
}

// --- Buffers the session cannot use
// ---------------------------------------------------------------

struct UnusableFirstBuffer {
  const char* name;
  uint32_t reported_sample_size;
  uint32_t reported_channels;
};
void PrintTo(const UnusableFirstBuffer& c, std::ostream* os) { *os << c.name; }
class FirstBufferTest : public ListeningTest,
                        public ::testing::WithParamInterface<UnusableFirstBuffer> {};

// A first buffer of 8-bit samples, or of no channels: no engine, no message, the buffer is
// handed back and nothing more is requested.
TEST_P(FirstBufferTest, IsHandedBackAndTheSessionHalts) {
  SetModel(EveryStepModel());
  g_capture_seconds = 1;
  TrackSpec layout;
  layout.samples = Ramp(16000);
  layout.reported_sample_size = GetParam().reported_sample_size;
  layout.reported_channels = GetParam().reported_channels;
  PP_Resource track = UseTrack(layout);
  Listen(kDetect);
  EXPECT_EQ(Posted(), Strings{});
  EXPECT_EQ(g_detector, nullptr);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}
INSTANTIATE_TEST_SUITE_P(Cases, FirstBufferTest,
                         ::testing::Values(UnusableFirstBuffer{"EightBitSamples", 1, 1},
                                           UnusableFirstBuffer{"NoChannels", 2, 0}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A later buffer of no channels (here the first buffer of a track handed to an engine that a
// session without a track opened): handed back, the session halts, nothing divides by zero.
TEST_F(ListeningTest, LaterBufferWithoutChannelsHalts) {
  SetModel(EveryStepModel());
  g_capture_seconds = 1;
  g_sample_rate = 16000;
  Listen(kDetect);  // no track: the engine opens at once
  EXPECT_EQ(Posted(), (Strings{"audio"}));
  ASSERT_NE(g_detector, nullptr);
  TrackSpec layout;
  layout.samples = Ramp(16000);
  layout.reported_channels = 0;
  PP_Resource track = UseTrack(layout);
  Listen(kDetect);
  EXPECT_EQ(Posted(), (Strings{"audio"}));
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

// The set-up failures of the first buffer: the buffer goes back and the session halts silently,
// with the engine closed after a failed open and open after a failed slot reset.
TEST_F(ListeningTest, ModelThatDoesNotOpenHaltsWithTheEngineClosed) {
  SetModelBytes({'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'});
  PP_Resource track = UseTrack(Ramp(16000));
  Listen(kDetect);
  EXPECT_EQ(Posted(), Strings{});
  EXPECT_EQ(g_model, nullptr);
  EXPECT_EQ(g_detector, nullptr);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

TEST_F(ListeningTest, FirstEnrolmentOnAModelWithoutSpeakerNetworkHaltsWithTheEngineOpen) {
  SetModel(EveryStepModel());
  PP_Resource track = UseTrack(Ramp(16000));
  Listen(kEnrollFirst);
  EXPECT_EQ(Posted(), Strings{});
  EXPECT_NE(g_detector, nullptr);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);
}

TEST_F(ListeningTest, SessionWithoutATrackOpensOnlyAtASaneRate) {
  SetModel(EveryStepModel());
  struct Case {
    uint32_t sample_rate;
    bool opens;
  } kCases[] = {{0, false}, {100001, false}, {100000, true}};
  Strings expected;
  for (const Case& c : kCases) {
    g_sample_rate = c.sample_rate;
    Listen(kDetect);
    if (c.opens) expected.push_back("audio");
    EXPECT_EQ(Posted(), expected) << c.sample_rate;
    EXPECT_EQ(g_detector != nullptr, c.opens) << c.sample_rate;
  }
}

// --- Tables the browser withheld ----------------------------------------------------------------

struct WithheldTable {
  const char* name;
  const char* interface_name;
  Strings posted;
};
void PrintTo(const WithheldTable& c, std::ostream* os) { *os << c.interface_name; }
class WithheldTableTest : public ListeningTest,
                          public ::testing::WithParamInterface<WithheldTable> {
 protected:
  void SetUp() override {
    options().withheld_interfaces = {GetParam().interface_name};
    ListeningTest::SetUp();
  }
};

// Without the audio tables no buffer is requested; without the dictionary or array-buffer table
// the detection reports without its capture dictionary.
TEST_P(WithheldTableTest, SessionNeverCallsThroughAMissingTable) {
  SetModel(EveryStepModel());
  g_capture_seconds = 1;
  PP_Resource track = UseTrack(Ramp(16000));
  Listen(kDetect);
  EXPECT_EQ(Posted(), GetParam().posted);
  EXPECT_TRUE(Dictionaries().empty());
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, GetParam().posted.empty() ? 0 : 1);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WithheldTableTest,
    ::testing::Values(WithheldTable{"AudioBuffer", PPB_AUDIOBUFFER_INTERFACE_0_1, {}},
                      WithheldTable{"VarDictionary",
                                    PPB_VAR_DICTIONARY_INTERFACE_1_0,
                                    {"audio", "hotword", "stopped"}},
                      WithheldTable{"VarArrayBuffer",
                                    PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0,
                                    {"audio", "hotword", "stopped"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace plugin
}  // namespace hotword
