// The public calls on speaker slots: enrol, empty, save as a voice-print blob, load one back.
#include <cstring>

#include "engine/engine.h"
#include "engine/handles.h"
#include "engine/model/speaker_blob.h"

namespace {

// Slots are numbered 0 .. speaker_slots - 1.
bool SlotValid(const DetectorHandle* handle, int32_t slot) {
  return handle != nullptr && slot >= 0 &&
         static_cast<uint32_t>(slot) < handle->detector->speaker_slots;
}

uint32_t EmbeddingDim(const hotword::Net* speaker_net) {
  return speaker_net->layers[speaker_net->layer_count - 2].out_size;
}

}  // namespace

extern "C" {

SpeakerStatus DetectorEnrollSpeaker(DetectorHandle* detector, int32_t slot, float* progress) {
  if (!SlotValid(detector, slot)) return kSpeakerBadSlot;
  hotword::Detector* d = detector->detector;
  hotword::SpeakerVector* v = d->speaker_vectors[slot];
  if (d->model->speaker_config == nullptr || d->embedding == nullptr || v == nullptr) {
    return kSpeakerBadSlot;  // no speaker network: the slot cannot hold a voice print
  }
  float unused = 0.0f;
  int complete = hotword::SpeakerEnroll(d->model->speaker_config, d->embedding, v,
                                        progress != nullptr ? progress : &unused);
  return complete ? kSpeakerOk : kSpeakerNeedMore;
}

SpeakerStatus DetectorResetSpeaker(DetectorHandle* detector, int32_t slot) {
  if (!SlotValid(detector, slot)) return kSpeakerBadSlot;
  hotword::SpeakerVector* v = detector->detector->speaker_vectors[slot];
  if (v == nullptr) return kSpeakerBadSlot;  // no speaker network
  hotword::SpeakerVectorReset(v);
  return kSpeakerOk;
}

uint32_t ModelSpeakerBlobSize(const ModelHandle* model) {
  if (model == nullptr || model->model->speaker_net == nullptr) return 0;
  hotword::SpeakerVector shape = {};
  shape.dim = EmbeddingDim(model->model->speaker_net);
  return hotword::SpeakerVectorBlobSize(&shape, 0);
}

SpeakerStatus DetectorSaveSpeaker(DetectorHandle* detector, int32_t slot, void* buffer,
                                  uint32_t size) {
  if (!SlotValid(detector, slot)) return kSpeakerBadSlot;
  if (buffer == nullptr) size = 0;
  hotword::ByteBuffer out = {static_cast<uint8_t*>(buffer), size, 0};
  return hotword::SpeakerVectorWrite(detector->detector->speaker_vectors[slot], &out)
             ? kSpeakerOk
             : kSpeakerBufferTooSmall;
}

SpeakerStatus DetectorLoadSpeaker(DetectorHandle* detector, int32_t slot, const void* blob,
                                  uint32_t size) {
  if (!SlotValid(detector, slot)) return kSpeakerBadSlot;
  const hotword::Model* model = detector->detector->model;
  hotword::SpeakerVector* v = detector->detector->speaker_vectors[slot];
  if (model->speaker_config == nullptr || model->speaker_net == nullptr || v == nullptr) {
    return kSpeakerBadBlob;
  }
  if (blob == nullptr) size = 0;
  const hotword::SpeakerVector kept = *v;
  hotword::Arena none;
  hotword::ArenaInitFixed(&none, nullptr, 0);  // a blob needs no allocation: refuse them all
  hotword::ByteReader reader = {static_cast<const uint8_t*>(blob), size, 0};
  int ok = 1;
  const hotword::SpeakerParams* params = model->header.speaker;
  bool read = hotword::ReadSpeakerVector(&reader, v, &ok, &none) != nullptr && ok == 1;
  // The stored norm must be the one the vector implies: scores divide by it, so a norm too small
  // for its vector would saturate every score and accept every speaker. An empty slot (count 0)
  // is written with norm 1; one whose count wrapped around keeps its vector's norm.
  const bool consistent = read && (v->norm == hotword::SpeakerVectorNorm(v->vector, v->dim) ||
                                   (v->count == 0 && v->norm == 1));
  if (!consistent || v->id != params->id || v->pooling != params->pooling || v->dim != kept.dim) {
    *v = kept;
    return kSpeakerBadBlob;
  }
  if (kept.dim != 0) std::memcpy(kept.vector, v->vector, kept.dim);
  v->vector = kept.vector;
  return kSpeakerOk;
}

}  // extern "C"
