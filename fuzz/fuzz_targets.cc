#include "fuzz/fuzz_targets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"

namespace hotword {
namespace fuzz {
namespace {

// A broken promise of the public calls: abort, so that the fuzzer keeps the input.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every byte a result points to, so that the sanitizers see a stale or short array.
void TouchResult(const DetectionResult& result) {
  volatile uint64_t sink = 0;
  for (uint32_t i = 0; i < result.phrase_count; ++i) {
    const PhraseState& p = result.phrases[i];
    sink = sink + p.detected + p.score + static_cast<uint64_t>(p.start_ms) +
           static_cast<uint64_t>(p.end_ms);
  }
  if (result.speaker_scores != nullptr) {
    for (uint32_t i = 0; i < result.speaker_slots; ++i) {
      sink = sink + static_cast<uint64_t>(std::isnan(result.speaker_scores[i]));
    }
  }
}

// A voice print of slot, saved and loaded back into the same slot.
void SaveAndLoadBack(DetectorHandle* detector, const ModelHandle* model, int32_t slot) {
  uint32_t size = ModelSpeakerBlobSize(model);
  std::vector<uint8_t> blob(size);
  SpeakerStatus saved = DetectorSaveSpeaker(detector, slot, blob.data(), size);
  if (size == 0) {  // no speaker network
    Check(saved == kSpeakerBufferTooSmall);
    return;
  }
  Check(saved == kSpeakerOk);
  Check(DetectorLoadSpeaker(detector, slot, blob.data(), size) == kSpeakerOk);
}

// What a detection callback of FeedAudio needs: the detector's model and its slot count.
struct FeedContext {
  const ModelHandle* model;
  int32_t slots;
};

void EnrolDetection(DetectorHandle* detector, void* context) {
  const FeedContext* run = static_cast<const FeedContext*>(context);
  if (run->slots == 0) return;
  float progress = -1.0f;
  SpeakerStatus status = DetectorEnrollSpeaker(detector, 0, &progress);
  if (ModelSpeakerBlobSize(run->model) == 0) {
    Check(status == kSpeakerBadSlot && progress == -1.0f);
  } else {
    Check(status == kSpeakerOk || status == kSpeakerNeedMore);
    Check(progress >= 0.0f && progress <= 1.0f);
  }
  SaveAndLoadBack(detector, run->model, 0);
}

testing::ModelSpec SpeakerModelSpec(uint8_t pooling) {
  testing::ModelSpec model_spec;
  uint32_t seed = 777;
  model_spec.speaker_net = testing::NetSpec{};
  model_spec.speaker_net->layers = {testing::RandomDenseLayer(1, 16, true, 32768, &seed),
                              testing::RandomDenseLayer(16, 12, false, 128, &seed),
                              testing::RandomDenseLayer(12, 2, false, 1, &seed)};
  model_spec.header.speaker = testing::SpeakerSpec{0xF022, 0.5f, pooling};
  return model_spec;
}

}  // namespace

const std::vector<std::vector<uint8_t>>& SpeakerFuzzModels() {
  static const std::vector<std::vector<uint8_t>> models = {
      testing::WriteModel(SpeakerModelSpec(0)), testing::WriteModel(SpeakerModelSpec(1))};
  return models;
}

const std::vector<int16_t>& FuzzAudio() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> samples(16000);
    uint32_t seed = 1;
    for (size_t i = 0; i < samples.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      double noise = static_cast<double>(static_cast<int32_t>(seed >> 16) - 32768) / 8.0;
      double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
      samples[i] = static_cast<int16_t>(tone + noise);
    }
    return samples;
  }();
  return audio;
}

OpenedModel OpenModelCopy(const uint8_t* data, size_t size, uint32_t sample_rate,
                          EventCallback callback, void* context) {
  OpenedModel model = {nullptr, nullptr};
  if (size > UINT32_MAX) return model;
  // Exactly size bytes at a 16-aligned address, so that the sanitizers see a read one past.
  void* copy = nullptr;
  if (posix_memalign(&copy, 16, size == 0 ? 1 : size) != 0) return model;
  if (size != 0) std::memcpy(copy, data, size);
  model.bytes = static_cast<uint8_t*>(copy);
  model.handle =
      ModelOpen(model.bytes, static_cast<uint32_t>(size), sample_rate, context, callback);
  return model;
}

void CloseModelCopy(OpenedModel* model) {
  ModelClose(model->handle);
  std::free(model->bytes);
  model->handle = nullptr;
  model->bytes = nullptr;
}

void FeedAudio(DetectorHandle* detector, const std::vector<int16_t>& audio,
               void (*on_detection)(DetectorHandle* detector, void* context), void* context) {
  // A short first piece, then the rest: the rings carry state from one call to the next.
  const uint32_t total = static_cast<uint32_t>(audio.size());
  uint32_t offset = 0;
  uint32_t piece = total < 1000 ? total : 1000;
  for (uint32_t calls = 0; offset < total && calls < total + 16; ++calls) {
    uint32_t count = offset == 0 ? piece : total - offset;
    DetectionResult result;
    std::memset(&result, 0xA5, sizeof(result));
    uint32_t consumed = 0xFFFFFFFFu;
    DetectorProcessAudio(detector, audio.data() + offset, count, &consumed, &result);
    Check(result.version == 1 && result.periodic == 0 && consumed <= count);
    Check(result.detected <= 1 && (result.phrases == nullptr) == (result.phrase_count == 0));
    Check(result.detected == 0 || result.phrases != nullptr);
    Check(result.speaker_index >= -1 &&
          result.speaker_index < static_cast<int64_t>(result.speaker_slots));
    Check(result.speaker_index == -1 || result.speaker_scores != nullptr);
    TouchResult(result);
    offset += consumed;
    if (result.detected) {
      if (on_detection != nullptr) on_detection(detector, context);
    } else if (consumed < count) {
      std::abort();  // without a detection every sample is taken
    }
  }
}

namespace {

// Gate events come only from inside DetectorProcessAudio, with the context given to ModelOpen.
struct EventLog {
  uint32_t events;
};

void CheckEvent(int32_t event, void* context) {
  Check(event == kEventGateClosed || event == kEventCaughtUp || event == kEventGateOpened);
  static_cast<EventLog*>(context)->events += 1;
}

}  // namespace

int FuzzModelOpen(const uint8_t* data, size_t size) {
  static const uint32_t kRates[] = {16000, 48000, 44100, 8000};
  const uint32_t sample_rate = kRates[(size / 3) % 4];
  EventLog log = {0};
  OpenedModel model = OpenModelCopy(data, size, sample_rate, CheckEvent, &log);
  Check(log.events == 0);
  if (model.handle != nullptr) {
    const int32_t slots = static_cast<int32_t>(size % 3);
    // Every model that opens is within the work budget, so a second of audio takes at most a
    // tenth of a second (uninstrumented); a slower input is a finding (scripts/fuzz -timeout).
    DetectorHandle* detector = DetectorOpen(model.handle, slots);
    if (detector != nullptr) {
      FeedContext run = {model.handle, slots};
      FeedAudio(detector, FuzzAudio(), EnrolDetection, &run);
    }
    DetectorClose(detector);
  }
  CloseModelCopy(&model);
  return 0;
}

namespace {

struct SpeakerModels {
  OpenedModel models[2];
};

const SpeakerModels& OpenSpeakerModels() {
  // Opened once per process and never closed: read-only after ModelOpen.
  static const SpeakerModels opened = [] {
    SpeakerModels m;
    for (size_t i = 0; i < 2; ++i) {
      const std::vector<uint8_t>& bytes = SpeakerFuzzModels()[i];
      m.models[i] = OpenModelCopy(bytes.data(), bytes.size(), 16000);
      Check(m.models[i].handle != nullptr);
    }
    return m;
  }();
  return opened;
}

void VerifyAndEnrol(DetectorHandle* detector, void* context) {
  const FeedContext* run = static_cast<const FeedContext*>(context);
  float progress = -1.0f;
  SpeakerStatus status = DetectorEnrollSpeaker(detector, 1, &progress);
  Check(status == kSpeakerOk || status == kSpeakerNeedMore);
  Check(progress >= 0.0f && progress <= 1.0f);
  SaveAndLoadBack(detector, run->model, 1);
}

}  // namespace

int FuzzSpeakerLoad(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // An exact-size copy: a read one past the blob is seen by the sanitizers.
  std::vector<uint8_t> blob(data, data + size);
  for (const OpenedModel& model : OpenSpeakerModels().models) {
    DetectorHandle* detector = DetectorOpen(model.handle, 2);
    Check(detector != nullptr);
    SpeakerStatus status =
        DetectorLoadSpeaker(detector, 1, blob.data(), static_cast<uint32_t>(size));
    Check(status == kSpeakerOk || status == kSpeakerBadBlob);
    if (status == kSpeakerOk) {
      std::fill(blob.begin(), blob.end(), 0xEE);  // the slot keeps no reference to the blob
      SaveAndLoadBack(detector, model.handle, 1);
      // Each detection verifies against the loaded slot, then enrols once more into it.
      FeedContext run = {model.handle, 2};
      FeedAudio(detector, FuzzAudio(), VerifyAndEnrol, &run);
      blob.assign(data, data + size);
    }
    DetectorClose(detector);
  }
  return 0;
}

}  // namespace fuzz
}  // namespace hotword
