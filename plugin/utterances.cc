/*
 * Copies captured audio into the slots of one shared recording set and replaces or drops the voice
 * print held beside it. Slot 0 must be stored first, because it allocates the arrays that later
 * slots need. The slot index is read here but not advanced. A failed voice print update drops the
 * recordings too.
 */
#include "plugin/utterances.h"

#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "plugin/module_state.h"

namespace hotword {
namespace plugin {

bool StoreUtterance(const AudioRing* ring) {
  UtteranceSet* set = &g_utterances;
  if (g_utterance_index == 0) {
    UtteranceSetFree(set);
    set->channels = ring->channels;
    set->bytes_per_sample = ring->bytes_per_sample;
    set->sample_rate = ring->sample_rate;
    set->data = static_cast<uint8_t**>(std::calloc(kUtteranceSlots, sizeof(uint8_t*)));
    set->sizes = static_cast<uint32_t*>(std::calloc(kUtteranceSlots, sizeof(uint32_t)));
    if (set->data == nullptr || set->sizes == nullptr) {
      std::free(set->data);
      std::free(set->sizes);
      set->data = nullptr;
      set->sizes = nullptr;
      return false;
    }
  }
  // After a clear the arrays are null, so a nonzero index stores nothing until slot 0 is recorded
  // again.
  if (g_utterance_index >= kUtteranceSlots || set->data == nullptr) return false;
  // A ring that never held storage still gives a recording: a buffer of no bytes, which marks the
  // slot as recorded (a null entry is a slot without one).
  uint8_t* recording = ByteBufferAlloc(ring->size_bytes);
  if (recording == nullptr) return false;
  uint32_t frames = ring->capacity_frames;
  AudioRingPeekLatest(ring, recording, &frames);
  // Freed only now, so a failed allocation above keeps the slot's earlier recording.
  ByteBufferFree(set->data[g_utterance_index]);
  set->data[g_utterance_index] = recording;
  // For example, 16000 frames of one channel at 2 bytes give 32000.
  set->sizes[g_utterance_index] = frames * ring->channels * ring->bytes_per_sample;
  return true;
}

// Both array pointers dangle afterwards, so the caller must overwrite or zero them before the set
// is used again.
void UtteranceSetFree(UtteranceSet* set) {
  if (set->data != nullptr) {
    for (uint32_t slot = 0; slot < kUtteranceSlots; ++slot) ByteBufferFree(set->data[slot]);
  }
  std::free(set->sizes);
  std::free(set->data);
}

bool SpeakerDataUpdate() {
  ByteBlobFree(&g_speaker_data);
  const uint32_t size = ModelSpeakerBlobSize(g_model);
  uint8_t* data = ByteBufferAlloc(size);
  if (data == nullptr) {
    SpeakerDataClear();
    return false;
  }
  // Stored before the save so that the clear on failure frees this buffer.
  g_speaker_data = {data, size};
  if (DetectorSaveSpeaker(g_detector, 0, g_speaker_data.data, g_speaker_data.size) != kSpeakerOk) {
    SpeakerDataClear();
    return false;
  }
  g_speaker_data_present = true;
  return true;
}

void SpeakerDataAdopt(ByteBlob* blob) {
  ByteBlobFree(&g_speaker_data);
  g_speaker_data = *blob;
  *blob = {nullptr, 0};
  g_speaker_data_present = true;
}

void SpeakerDataClear() {
  ByteBlobFree(&g_speaker_data);
  g_speaker_data_present = false;
  UtteranceSetFree(&g_utterances);
  // Nulls the freed pointers; otherwise the next slot 0 recording would free them twice.
  std::memset(&g_utterances, 0, sizeof(g_utterances));
}

}  // namespace plugin
}  // namespace hotword
