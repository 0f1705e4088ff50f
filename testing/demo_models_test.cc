#include "testing/demo_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/engine.h"
#include "testing/demo_audio.h"
#include "testing/engine_handles.h"
#include "testing/model_writer.h"

namespace hotword {
namespace testing {
namespace {

constexpr uint32_t kThresholdQ15 = 16384;  // the main phrase's threshold, 0.5

// One detection as a page hears it.
struct Heard {
  uint32_t position;      // sample offset where the detector stopped
  int32_t speaker_index;  // -1 when no voice print accepted the speaker
  float speaker_score;    // slot 0's score; 0 without a check
};

// Listens the way the host does, in buffers of buffer samples: a detection ends the session and
// the next session opens a new detector at the next buffer (the rest of the buffer is not given
// to the engine). With a voice print, a detection whose speaker the check refuses does not count
// and the same detector goes on with the next buffer. Every detection is returned, counted or
// not; max_score receives the highest phrase score of any call.
std::vector<Heard> Listen(const OpenedModel& model, const std::vector<int16_t>& audio,
                          uint32_t buffer, const std::vector<uint8_t>* voice_print,
                          uint32_t* max_score = nullptr) {
  std::vector<Heard> heard;
  DetectorPtr detector;
  if (max_score != nullptr) *max_score = 0;
  for (uint32_t start = 0; start < audio.size(); start += buffer) {
    if (!detector) {
      detector.reset(DetectorOpen(model.handle, voice_print != nullptr ? 1 : 0));
      if (!detector) {
        ADD_FAILURE() << "DetectorOpen failed";
        return heard;
      }
      if (voice_print != nullptr) {
        EXPECT_EQ(kSpeakerOk, DetectorLoadSpeaker(detector.get(), 0, voice_print->data(),
                                                  static_cast<uint32_t>(voice_print->size())));
      }
    }
    const uint32_t n = std::min<uint32_t>(buffer, static_cast<uint32_t>(audio.size()) - start);
    uint32_t consumed = 0;
    DetectionResult result = {};
    DetectorProcessAudio(detector.get(), audio.data() + start, n, &consumed, &result);
    if (max_score != nullptr && result.phrase_count > 0 && result.phrases[0].score > *max_score) {
      *max_score = result.phrases[0].score;
    }
    if (result.detected == 0) continue;
    const float score = result.speaker_scores != nullptr ? result.speaker_scores[0] : 0.0f;
    heard.push_back(Heard{start + consumed, result.speaker_index, score});
    if (voice_print == nullptr || result.speaker_index != -1) detector.reset();
  }
  return heard;
}

// The detections that a page is told of: all of them without a voice print, else the accepted.
size_t Counted(const std::vector<Heard>& heard) {
  size_t n = 0;
  for (const Heard& h : heard) n += h.speaker_index != -1 ? 1 : 0;
  return n;
}

void ExpectOneDetectionPerChime(const DemoClip& clip, const std::vector<Heard>& heard) {
  ASSERT_EQ(clip.chime_offsets.size(), heard.size());
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_GE(heard[i].position, clip.chime_offsets[i]) << "chime " << i;
    EXPECT_LE(heard[i].position, clip.chime_offsets[i] + clip.chime_samples) << "chime " << i;
  }
}

TEST(ChimeModelTest, DetectsEachChimeOfTheDemoOnceWhileItSounds) {
  struct Case {
    uint32_t sample_rate;
    uint32_t buffer_divisor;  // buffers of rate / divisor samples
  } const kCases[] = {
      {16000, 10},   // the track's 100 ms buffers
      {16000, 100},  // a new detector 10 ms after each detection
      {16000, 3},    // buffers longer than the gap between the chime's tones
      {44100, 10},  {48000, 10}, {48000, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.sample_rate << " Hz, buffers of 1/" << c.buffer_divisor << " s");
    OpenedModel model(WriteModel(ChimeModelSpec()), c.sample_rate);
    ASSERT_NE(nullptr, model.handle);
    const DemoClip clip = MakeDemoAudio(c.sample_rate);
    ExpectOneDetectionPerChime(
        clip, Listen(model, clip.samples, c.sample_rate / c.buffer_divisor, nullptr));
  }
}

TEST(ChimeModelTest, DetectsTheChimeAloneQuieterAndSaidByEitherVoice) {
  for (uint32_t rate : {16000u, 48000u}) {
    OpenedModel model(WriteModel(ChimeModelSpec()), rate);
    ASSERT_NE(nullptr, model.handle);
    // The chime 4.4 dB quieter too, within the margin of the model's level test.
    std::vector<int16_t> quieter(MakeChime(rate).size(), 0);
    MixInto(MakeChime(rate), 0, 0.6, &quieter);
    const std::vector<int16_t> chimes[] = {MakeChime(rate), quieter,
                                           MakeVoicedChime(rate, DemoVoice::kA),
                                           MakeVoicedChime(rate, DemoVoice::kB)};
    for (const std::vector<int16_t>& chime : chimes) {
      DemoClip clip;
      clip.samples.assign(rate / 2, 0);
      clip.chime_offsets = {static_cast<uint32_t>(clip.samples.size())};
      clip.chime_samples = static_cast<uint32_t>(chime.size());
      clip.samples.insert(clip.samples.end(), chime.begin(), chime.end());
      clip.samples.resize(clip.samples.size() + rate / 2, 0);
      ExpectOneDetectionPerChime(clip, Listen(model, clip.samples, rate / 10, nullptr));
    }
  }
}

TEST(ChimeModelTest, SpeechLikeAudioAloneStaysFarBelowTheThreshold) {
  for (uint32_t rate : {16000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    OpenedModel model(WriteModel(ChimeModelSpec()), rate);
    ASSERT_NE(nullptr, model.handle);
    uint32_t max_score = 0;
    // 10 ms calls, so that the score of every step is seen.
    EXPECT_TRUE(
        Listen(model, MakeBabble(rate, 60 * rate, 7), rate / 100, nullptr, &max_score).empty());
    EXPECT_LT(max_score, kThresholdQ15 / 4);
  }
}

TEST(ChimeModelTest, FileVerifiesAndHasNoSpeakerNetwork) {
  OpenedModel model(WriteModel(ChimeModelSpec()), 16000);
  ASSERT_NE(nullptr, model.handle);
  EXPECT_EQ(0u, ModelSpeakerBlobSize(model.handle));
  // The digest covers the file: a changed weight is refused.
  std::vector<uint8_t> bytes = WriteModel(ChimeModelSpec());
  bytes[bytes.size() / 2] ^= 1;
  EXPECT_EQ(nullptr, OpenedModel(bytes, 16000).handle);
}

// Enrols a voice print the way the host does: one session per utterance, each loading the print
// saved by the one before and enrolling its detection.
std::vector<uint8_t> Enrol(const OpenedModel& model, DemoVoice voice,
                           const std::vector<uint32_t>& seeds, uint32_t sample_rate) {
  std::vector<uint8_t> print(ModelSpeakerBlobSize(model.handle));
  bool first = true;
  for (uint32_t seed : seeds) {
    DetectorPtr detector(DetectorOpen(model.handle, 1));
    if (!detector) {
      ADD_FAILURE() << "DetectorOpen failed";
      return {};
    }
    if (!first) {
      EXPECT_EQ(kSpeakerOk, DetectorLoadSpeaker(detector.get(), 0, print.data(),
                                                static_cast<uint32_t>(print.size())));
    }
    const DemoClip clip = MakeUtterance(sample_rate, voice, seed);
    uint32_t consumed = 0;
    DetectionResult result = {};
    DetectorProcessAudio(detector.get(), clip.samples.data(),
                         static_cast<uint32_t>(clip.samples.size()), &consumed, &result);
    EXPECT_EQ(1u, result.detected) << "utterance " << seed;
    float progress = 0.0f;
    EXPECT_EQ(kSpeakerNeedMore, DetectorEnrollSpeaker(detector.get(), 0, &progress));
    EXPECT_EQ(kSpeakerOk, DetectorSaveSpeaker(detector.get(), 0, print.data(),
                                              static_cast<uint32_t>(print.size())));
    first = false;
  }
  return print;
}

TEST(ChimeSpeakerModelTest, VoicePrintOfOneVoiceAcceptsItAndRefusesTheOther) {
  struct Case {
    uint32_t sample_rate;
    DemoVoice enrolled;
    DemoVoice other;
  } const kCases[] = {
      {16000, DemoVoice::kA, DemoVoice::kB},
      {16000, DemoVoice::kB, DemoVoice::kA},
      {48000, DemoVoice::kA, DemoVoice::kB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.sample_rate << " Hz, voice "
                                      << (c.enrolled == DemoVoice::kA ? "A" : "B") << " enrolled");
    OpenedModel model(WriteModel(ChimeSpeakerModelSpec()), c.sample_rate);
    ASSERT_NE(nullptr, model.handle);
    const std::vector<uint8_t> print = Enrol(model, c.enrolled, {11, 12, 13}, c.sample_rate);
    ASSERT_FALSE(print.empty());
    for (uint32_t seed : {21u, 22u, 23u}) {
      const DemoClip same = MakeUtterance(c.sample_rate, c.enrolled, seed);
      const std::vector<Heard> accepted = Listen(model, same.samples, c.sample_rate / 10, &print);
      ASSERT_EQ(1u, accepted.size()) << "seed " << seed;
      EXPECT_EQ(0, accepted[0].speaker_index);
      EXPECT_GT(accepted[0].speaker_score, 0.9f);

      // The other voice is detected as the keyword on every buffer of its chime's "dong", and
      // refused each time.
      const DemoClip other = MakeUtterance(c.sample_rate, c.other, seed);
      const std::vector<Heard> refused = Listen(model, other.samples, c.sample_rate / 10, &print);
      EXPECT_FALSE(refused.empty()) << "seed " << seed;
      EXPECT_EQ(0u, Counted(refused)) << "seed " << seed;
      for (const Heard& h : refused) EXPECT_LT(h.speaker_score, 0.3f);

      // Both in one stream, the other voice first: the detector that refused it goes on and
      // accepts the enrolled voice's chime.
      std::vector<int16_t> both = other.samples;
      both.insert(both.end(), same.samples.begin(), same.samples.end());
      const std::vector<Heard> heard = Listen(model, both, c.sample_rate / 10, &print);
      ASSERT_EQ(1u, Counted(heard)) << "seed " << seed;
      EXPECT_EQ(0, heard.back().speaker_index);
      EXPECT_GE(heard.back().position, other.samples.size() + same.chime_offsets[0]);
    }
  }
}

TEST(ChimeSpeakerModelTest, MainNetworkIsTheDemoModels) {
  OpenedModel model(WriteModel(ChimeSpeakerModelSpec()), 16000);
  ASSERT_NE(nullptr, model.handle);
  EXPECT_GT(ModelSpeakerBlobSize(model.handle), 0u);
  const DemoClip clip = MakeDemoAudio(16000);
  ExpectOneDetectionPerChime(clip, Listen(model, clip.samples, 1600, nullptr));
}

}  // namespace
}  // namespace testing
}  // namespace hotword
