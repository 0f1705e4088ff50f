// The voice print and the enrolment recordings in persistent storage: written on the page's "f" by
// a save thread, the voice print read back after the model download by a load thread. Workers
// touch only what they were handed and report through the main loop (PPB_MessageLoop.PostWork).
//
// Saves never overlap: "f" queues its job for the one save worker, which writes the jobs in the
// order they were asked for and ends when the queue is empty, so any number of "f" runs on one
// thread. Each file is written under a fresh temporary name beside it, created exclusively (so
// nothing already in the storage, whatever it is, is written through), and renamed over the old
// one only when it was written in full; a save cut short removes its temporary and leaves the
// previous file as it was. A voice-print file longer than any voice print can be
// (kMaxSpeakerDataSize) is not read: it counts as unreadable.
#ifndef PLUGIN_STORAGE_H_
#define PLUGIN_STORAGE_H_

#include <cstdint>

#include "engine/engine.h"
#include "plugin/byte_blob.h"
#include "plugin/utterances.h"

namespace hotword {
namespace plugin {

// The longest voice print: D + 34 bytes, D the embedding's dim rounded up to 8. The embedding is
// the output of a speaker-network layer, which the detector keeps, with each slot's vector of the
// same dim, in the memory of one handle, so D is at most kHandleMemoryLimit.
constexpr uint32_t kMaxSpeakerDataSize = kHandleMemoryLimit + 34;

// One save, which the save worker owns with everything it points to once it took it off the
// queue.
struct SaveJob {
  ByteBlob* speaker_data;    // a private copy of the held voice print
  UtteranceSet* utterances;  // the module's set, moved out of g_utterances
};

// Builds a job from the module state (copy of the voice print, the recordings moved out) and
// queues it for the save worker, starting the worker when none runs. False when nothing was
// queued (the state is then as it was, or, when only the worker could not start, without the
// recordings that went with the job).
bool StartSave();

// Blocks until no file worker runs any more (main thread).
void FileWorkersWait();
// Joins every worker thread started so far (main thread); afterwards no thread runs the module's
// code.
void FileWorkersJoin();

void OnModelDownloaded(ByteBlob* blob);
void* LoadSpeakerDataThread(void* unused);
void OnSpeakerDataLoaded(void* result, int32_t code);
// Writes one job's files, frees the job and posts OnSpeakerDataSaved on success (save worker).
void* SaveSpeakerDataThread(void* job);
void OnSpeakerDataSaved(void* user_data, int32_t result);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_STORAGE_H_
