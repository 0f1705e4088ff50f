// The public open, close and audio calls.
#include <cstring>

#include "engine/engine.h"
#include "engine/handles.h"
#include "engine/model/digest.h"
#include "engine/model/model_file.h"
#include "engine/run.h"

using hotword::Arena;

extern "C" {

// The handle, the parsed file and the assembled model share one arena, so a failure at any point
// is undone by a single ArenaRelease on the local arena.
ModelHandle* ModelOpen(const void* data, uint32_t size, uint32_t sample_rate,
                       void* callback_context, EventCallback event_callback) {
  Arena arena;
  if (hotword::ArenaInitHeap(&arena) == nullptr) return nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  ModelHandle* handle = static_cast<ModelHandle*>(hotword::ArenaAlloc(&arena, 16,
                                                                      sizeof(ModelHandle), 0));
  // Null data is refused here only when size claims bytes; null with size 0 goes on to the reader
  // as an empty file.
  if (handle == nullptr || (bytes == nullptr && size != 0)) {
    hotword::ArenaRelease(&arena);
    return nullptr;
  }
  hotword::ByteReader reader = {bytes, size, 0};
  int ok = 1;
  hotword::ModelFile file;
  if (hotword::ReadModelFile(&reader, &file, &ok, &arena) == nullptr || ok != 1) {
    hotword::ArenaRelease(&arena);
    return nullptr;
  }
  // More than 22 means at least 23, so the subtraction below cannot step back before the trailer's
  // start. With trailer_len 30 the text compared is bytes 7 to 29; with 23 it is the whole
  // trailer.
  if (file.trailer_len > 22) {
    // The trailer's last 23 bytes are the digest text of every byte of the file before them.
    uint8_t digest[hotword::kDigestTextSize];
    if (!hotword::ModelComputeDigest(bytes, size, digest) ||
        std::memcmp(digest, file.trailer + file.trailer_len - hotword::kDigestTextSize,
                    hotword::kDigestTextSize) != 0) {
      hotword::ArenaRelease(&arena);
      return nullptr;
    }
  }
  handle->trailer = file.trailer;
  handle->trailer_len = file.trailer_len;
  hotword::ModelOptions options = {sample_rate, event_callback, callback_context};
  handle->model = hotword::ModelAssemble(&options, &file.header, file.main_net, file.gate_net,
                                         file.speaker_net, &arena, bytes + size);
  if (handle->model == nullptr || handle->model->main_decision == nullptr) {
    hotword::ArenaRelease(&arena);
    return nullptr;
  }
  handle->arena = arena;  // after the last allocation, so that the copy lists every block
  return handle;
}

void ModelClose(ModelHandle* model) {
  // The handle itself was allocated from this arena, so the pointer is dead once the release
  // returns.
  if (model != nullptr) hotword::ArenaRelease(&model->arena);
}

DetectorHandle* DetectorOpen(const ModelHandle* model, int32_t speaker_slots) {
  // The sign is checked before the cast below, where -1 would become 4294967295 slots.
  if (model == nullptr || speaker_slots < 0) return nullptr;
  Arena arena;
  if (hotword::ArenaInitHeap(&arena) == nullptr) return nullptr;
  DetectorHandle* handle = static_cast<DetectorHandle*>(
      hotword::ArenaAlloc(&arena, 16, sizeof(DetectorHandle), 1));
  if (handle == nullptr) {
    hotword::ArenaRelease(&arena);
    return nullptr;
  }
  handle->detector =
      hotword::DetectorAssemble(model->model, static_cast<uint32_t>(speaker_slots), &arena);
  if (handle->detector == nullptr) {
    hotword::ArenaRelease(&arena);
    return nullptr;
  }
  // Copied last, as in ModelOpen; until here the failure paths release the local arena, because
  // the handle's copy is not set yet.
  handle->arena = arena;
  return handle;
}

void DetectorClose(DetectorHandle* detector) {
  if (detector != nullptr) hotword::ArenaRelease(&detector->arena);
}

void DetectorProcessAudio(DetectorHandle* detector, const int16_t* samples, uint32_t count,
                          uint32_t* consumed, DetectionResult* result) {
  // Before anything else: an event callback runs from inside the run.
  if (result != nullptr) result->version = 1;
  hotword::RunResult run;
  // The zeroed record is the outcome of a call that runs no step: no detection, null phrases and
  // scores, and verified 0.
  std::memset(&run, 0, sizeof(run));
  uint32_t taken = 0;
  uint32_t slots = 0;
  // A call without a place for its outcome, or with a count but no samples, runs nothing.
  const bool runnable =
      consumed != nullptr && result != nullptr && (samples != nullptr || count == 0);
  if (detector != nullptr) {
    if (runnable) hotword::DetectorRun(detector->detector, samples, count, &taken, &run);
    // Read even when nothing ran, so a refused call still reports the slot count; only a null
    // detector gives 0.
    slots = detector->detector->speaker_slots;
  }
  // Written before the return below, so a caller that passed no result still learns that 0 samples
  // were taken.
  if (consumed != nullptr) *consumed = taken;
  if (result == nullptr) return;
  result->detected = run.detected;
  result->periodic = run.periodic;
  result->phrases = run.phrases;
  result->phrase_count = run.phrase_count;
  result->speaker_slots = slots;
  // The index counts only when verified is set: in a zeroed run best_speaker is 0, which would
  // read as slot 0 accepted.
  result->speaker_index = run.verified ? run.best_speaker : -1;
  result->speaker_scores = run.speaker_scores;
}

}  // extern "C"
