// The voice print and the enrolment recordings in persistent storage: written on the page's "f",
// the voice print read back after the model download. All file access runs on the one file
// worker, a thread that takes the queued jobs oldest first and ends when none is left; each job
// hands its result back through the main loop (PPB_MessageLoop.PostWork).
//
// Saves never overlap, nor a save and the load: any number of "f" queue their jobs for the one
// worker. Each file is written under a fresh temporary name beside it, created exclusively (so
// nothing already in the storage, whatever it is, is written through), flushed and synced to the
// disk, and renamed over the old one only when it was written in full; the directory is then
// synced, so that after a crash or a power cut each file is the old one or the new one, whole. A
// save cut short removes its temporary and leaves the previous file as it was. A voice-print file
// longer than any voice print can be (kMaxSpeakerDataSize) is not read: it counts as unreadable.
#ifndef PLUGIN_STORAGE_H_
#define PLUGIN_STORAGE_H_

#include <cstdint>

#include "engine/engine.h"

namespace hotword {
namespace plugin {

// The longest voice print: D + 34 bytes, D the embedding's dim rounded up to 8. The embedding is
// the output of a speaker-network layer, which the detector keeps, with each slot's vector of the
// same dim, in the memory of one handle, so D is at most kHandleMemoryLimit.
constexpr uint32_t kMaxSpeakerDataSize = kHandleMemoryLimit + 34;

// Reads the stored voice print on the file worker. Back on the main thread it is adopted (when a
// file was read; a missing or unreadable one leaves the voice print in memory as it was) and
// then on_loaded runs. False when nothing was started; on_loaded then never runs, nor when the
// main loop refuses the result.
bool StartLoad(void (*on_loaded)());

// Builds a job from the module state (copy of the voice print, the recordings moved out) and
// queues it for the file worker, starting the worker when none runs. "sm_saved" follows when
// bytes went into the recording files. False when nothing was queued (the state is then as it
// was, or, when only the worker could not start, without the recordings that went with the job).
bool StartSave();

// Blocks until the file worker has ended (main thread).
void FileWorkersWait();
// Joins every worker thread started so far (main thread); afterwards no thread runs the module's
// code.
void FileWorkersJoin();

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_STORAGE_H_
