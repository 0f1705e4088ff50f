// The voice print and the enrolment recordings in persistent storage: written on the page's "f" by
// a save thread, the voice print read back after the model download by a load thread. Workers
// touch only what they were handed and report through the main loop (PPB_MessageLoop.PostWork).
//
// Saves never overlap: each save thread waits until every save started before it has finished.
// Each file is written under a temporary name beside it and renamed over the old one only when it
// was written in full, so a save cut short leaves the previous file as it was.
#ifndef PLUGIN_STORAGE_H_
#define PLUGIN_STORAGE_H_

#include <cstdint>

#include "plugin/byte_blob.h"
#include "plugin/utterances.h"

namespace hotword {
namespace plugin {

// The argument of one save thread, which owns it and everything it points to.
struct SaveJob {
  ByteBlob* speaker_data;    // a private copy of the held voice print
  UtteranceSet* utterances;  // the module's set, moved out of g_utterances
  uint64_t ticket;           // order among saves, taken when the job was built (main thread)
};

// Builds a job from the module state (copy of the voice print, the recordings moved out) and
// starts its detached thread. False when nothing was started (the state is then as it was, or,
// when only the thread could not start, without the recordings that went with the job).
bool StartSave();

// Blocks until no file worker runs any more (main thread).
void FileWorkersWait();
// Joins every worker thread started so far (main thread); afterwards no thread runs the module's
// code.
void FileWorkersJoin();

void OnModelDownloaded(ByteBlob* blob);
void* LoadSpeakerDataThread(void* unused);
void OnSpeakerDataLoaded(void* result, int32_t code);
void* SaveSpeakerDataThread(void* job);
void OnSpeakerDataSaved(void* user_data, int32_t result);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_STORAGE_H_
