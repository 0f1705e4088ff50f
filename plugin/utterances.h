// The voice print and the enrolment recordings in memory: up to three copies of the capture ring,
// one per enrolment utterance, with their common format; the voice print taken from the detector
// or adopted from storage; and the clearing of both.
#ifndef PLUGIN_UTTERANCES_H_
#define PLUGIN_UTTERANCES_H_

#include <cstdint>

#include "plugin/audio_ring.h"
#include "plugin/byte_blob.h"
#include "plugin/utterance_set.h"

namespace hotword {
namespace plugin {

// Stores the ring's whole content as recording g_utterance_index of g_utterances (index 0 begins
// a new set). False when nothing was stored.
bool StoreUtterance(const AudioRing* ring);
// Frees the set's recordings and its two arrays; leaves the record's fields as they were. Any
// thread (a save frees the set it was handed).
void UtteranceSetFree(UtteranceSet* set);

// Replaces the voice print in memory with slot 0 of the open detector. False, with the voice
// print and every recording dropped, when it cannot be written.
bool SpeakerDataUpdate();
// The voice print in memory becomes blob's buffer (any voice print held before is freed); blob is
// left empty.
void SpeakerDataAdopt(ByteBlob* blob);
// Drops the held voice print and every recording.
void SpeakerDataClear();

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_UTTERANCES_H_
