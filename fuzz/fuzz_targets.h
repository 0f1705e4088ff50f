// The fuzz targets as plain functions, so that the libFuzzer entry points, the seed corpus
// generator and the regression replay all run the same code. Each function takes one input,
// drives the engine's public calls with it and returns 0; a broken invariant of the calls
// (consumed past count, a saved voice print that does not load back, ...) aborts, which the
// fuzzer reports like any crash.
#ifndef FUZZ_FUZZ_TARGETS_H_
#define FUZZ_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace hotword {
namespace fuzz {

// The input is a model file. When ModelOpen accepts it (at 16, 48, 44.1 or 8 kHz, chosen by the
// input size), a detector of 0 to 2 speaker slots (also by the size) runs one second of audio
// with an event callback that checks the gate events; each detection on a detector with slots is
// enrolled into slot 0, saved and loaded back. The work budget of the open calls keeps that
// second at 10 times faster than real time or better, uninstrumented.
int FuzzModelOpen(const uint8_t* data, size_t size);

// The input is a voice-print blob, loaded into slot 1 of a detector on each of the two speaker
// models below (mean and max pooling). When it loads: saved and loaded back, one second of audio
// with its verification, an enrolment into the slot, and a second save and load.
int FuzzSpeakerLoad(const uint8_t* data, size_t size);

// The model files the speaker target loads blobs into: a tiny model that detects on every
// network step, with a speaker network whose embedding has 12 values; pooling 0 and 1.
const std::vector<std::vector<uint8_t>>& SpeakerFuzzModels();

// One second of 16 kHz audio, a tone in noise from a fixed seed.
const std::vector<int16_t>& FuzzAudio();

// An opened model over its own 16-aligned copy of the bytes, which it owns.
struct OpenedModel {
  uint8_t* bytes;
  ModelHandle* handle;
};
OpenedModel OpenModelCopy(const uint8_t* data, size_t size, uint32_t sample_rate,
                          EventCallback callback = nullptr, void* context = nullptr);
void CloseModelCopy(OpenedModel* model);

// Feeds audio in pieces until it is all consumed. Calls on_detection(detector, context) after
// every call that detected a phrase. Aborts when a result breaks the interface's promises.
void FeedAudio(DetectorHandle* detector, const std::vector<int16_t>& audio,
               void (*on_detection)(DetectorHandle* detector, void* context), void* context);

}  // namespace fuzz
}  // namespace hotword

#endif  // FUZZ_FUZZ_TARGETS_H_
