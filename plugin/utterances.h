// Enrolment recordings in memory: up to three copies of the capture ring, one per enrolment
// utterance, with their common format; and the clearing of the voice print and recordings.
#ifndef PLUGIN_UTTERANCES_H_
#define PLUGIN_UTTERANCES_H_

#include <cstdint>

#include "plugin/audio_ring.h"

namespace hotword {
namespace plugin {

constexpr uint32_t kUtteranceSlots = 3;

// An all-zero set (no arrays) holds no recording; the arrays come with the slot-0 recording.
struct UtteranceSet {
  uint32_t channels;          // of every recording (from the ring at slot 0)
  uint32_t bytes_per_sample;  // 2
  uint32_t sample_rate;       // Hz
  uint8_t** data;             // kUtteranceSlots recordings; a null entry is a slot without one
  uint32_t* sizes;            // kUtteranceSlots byte counts; 0 for a slot without one
};

// Stores the ring's whole content as recording g_utterance_index of g_utterances (index 0 begins
// a new set). False when nothing was stored.
bool StoreUtterance(const AudioRing* ring);
// Frees the set's recordings and its two arrays; leaves the record's fields as they were. Any
// thread (a save thread frees the set it was handed).
void UtteranceSetFree(UtteranceSet* set);
// Drops the held voice print and every recording.
void SpeakerDataClear();

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_UTTERANCES_H_
