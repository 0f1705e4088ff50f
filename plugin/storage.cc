#include "plugin/storage.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/file_layer/file_layer.h"
#include "plugin/byte_blob.h"
#include "plugin/module_state.h"
#include "plugin/utterances.h"

namespace hotword {
namespace plugin {

// One piece of file work, as one request (as a work request of libuv): work runs on the file
// worker; then done runs on the main thread, or, when the main loop refuses done (or the browser
// offers no loop), discard runs wherever the worker learnt it, and is the only one of the three
// that may run on any thread. Exactly one of done and discard runs, and it frees the job. A job
// record begins with its FileJob, so that the worker handles every kind through it.
struct FileJob {
  void (*work)(FileJob* job);
  void (*done)(FileJob* job);
  void (*discard)(FileJob* job);
};

namespace {

constexpr uint32_t kUtteranceNameSize = 28;  // "/persistent/utterance-", one digit, ".raw", NUL
// A temporary is the file's name, ".tmp-" and 16 random hex digits: fresh for every file written,
// so a temporary that a killed save left behind is never opened again.
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr uint32_t kTemporaryNameSize = 64;  // the longest file name, the infix and 16 digits, NUL
constexpr int kTemporaryAttempts = 4;        // fresh names tried when one is taken

// The main thread's end of a job: done when the loop runs it, discard when it answers otherwise.
void FileJobDone(void* user_data, int32_t result) {
  FileJob* job = static_cast<FileJob*>(user_data);
  if (result == PP_OK) {
    job->done(job);
  } else {
    job->discard(job);
  }
}

// The one worker body: runs the queued jobs oldest first, each one's work and then its done
// posted to the main loop, or its discard here when the loop refuses it; ends when the queue is
// empty.
void* FileWorkerBody(void* /*unused*/) {
  for (;;) {
    FileJob* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_file_workers.mutex);
      if (g_file_workers.jobs.empty()) {
        g_file_workers.running = false;
        g_file_workers.changed.notify_all();
        return nullptr;
      }
      job = g_file_workers.jobs.front();
      g_file_workers.jobs.pop_front();
    }
    job->work(job);
    int32_t posted = PP_ERROR_NOINTERFACE;
    if (g_ppb_message_loop != nullptr) {
      const PP_Resource loop = g_ppb_message_loop->GetForMainThread();
      posted = g_ppb_message_loop->PostWork(loop, PP_MakeCompletionCallback(FileJobDone, job), 0);
    }
    if (posted != PP_OK) job->discard(job);
  }
}

// Queues job for the file worker, starting the worker when none runs. When it cannot start, the
// job is discarded and the answer is false.
bool FileJobQueue(FileJob* job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(g_file_workers.mutex);
    g_file_workers.jobs.push_back(job);
    start = !g_file_workers.running;
    g_file_workers.running = true;
  }
  if (!start) return true;
  FileWorkersJoin();  // every earlier worker has ended: its join returns at once
  pthread_t thread;
  if (pthread_create(&thread, nullptr, FileWorkerBody, nullptr) != 0) {
    // No worker ran, so nothing took from the queue and only this thread adds to it: the job is
    // its only entry.
    {
      std::lock_guard<std::mutex> lock(g_file_workers.mutex);
      g_file_workers.jobs.clear();
      g_file_workers.running = false;
      g_file_workers.changed.notify_all();
    }
    job->discard(job);
    return false;
  }
  g_file_workers.threads.push_back(thread);
  return true;
}

// --- Loading the stored voice print ---------------------------------------------------------

struct LoadJob {
  FileJob request;       // first, so that the job is its request
  ByteBlob result;       // the voice print read; empty when no file could be read
  void (*on_loaded)();   // the caller's next step, on the main thread
};

// The load's work: reads the voice-print file into the job's result.
void LoadSpeakerDataThread(FileJob* request) {
  LoadJob* job = reinterpret_cast<LoadJob*>(request);
  FILE* file = file_layer::FileLayerOpen(kPluginStrings[kStrSpeakerModelPath], "r");
  if (file == nullptr) return;
  long end = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
  // A file longer than any voice print is not one: it is unreadable, like a file that fails.
  if (end >= 0 && static_cast<unsigned long>(end) <= kMaxSpeakerDataSize &&
      std::fseek(file, 0, SEEK_SET) == 0) {
    const uint32_t size = static_cast<uint32_t>(end);
    uint8_t* buffer = ByteBufferAlloc(size);  // an empty file still gives a buffer, of 0 bytes
    if (buffer != nullptr) {
      job->result.data = buffer;
      job->result.size = static_cast<uint32_t>(std::fread(buffer, 1, size, file));
    }
  }
  std::fclose(file);
}

void LoadJobDiscard(FileJob* request) {
  LoadJob* job = reinterpret_cast<LoadJob*>(request);
  ByteBlobFree(&job->result);
  delete job;
}

// The load's done: adopts what was read and hands on to the caller.
void OnSpeakerDataLoaded(FileJob* request) {
  LoadJob* job = reinterpret_cast<LoadJob*>(request);
  if (job->result.data != nullptr) SpeakerDataAdopt(&job->result);
  void (*on_loaded)() = job->on_loaded;
  LoadJobDiscard(request);
  on_loaded();
}

// --- Saving -----------------------------------------------------------------------------------

// One save, which the file worker owns with everything in it once it was queued.
struct SaveJob {
  FileJob request;           // first, so that the job is its request
  ByteBlob speaker_data;     // a private copy of the held voice print
  UtteranceSet utterances;   // the module's set, moved out of g_utterances
  bool saved;                // the work wrote bytes into the recording files: "sm_saved" is due
};

void SaveJobFree(FileJob* request) {
  SaveJob* job = reinterpret_cast<SaveJob*>(request);
  ByteBlobFree(&job->speaker_data);
  UtteranceSetFree(&job->utterances);
  delete job;
}

void PutU32LittleEndian(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A fresh temporary name beside path; false when no random digits or no room for them.
bool TemporaryNameMake(const char* path, char* name, uint32_t size) {
  uint64_t digits = 0;
  if (getrandom(&digits, sizeof(digits), 0) != static_cast<ssize_t>(sizeof(digits))) return false;
  const int length =
      std::snprintf(name, size, "%s%s%016" PRIx64, path, kTemporaryInfix, digits);
  return length > 0 && static_cast<uint32_t>(length) < size;
}

// One file written whole or not at all: the bytes go to a temporary beside path, created by this
// call alone (an exclusive create: a name that anything holds, a file, a link, a FIFO, a
// directory, is never opened, and another fresh name is tried), which replaces path only once
// every byte was written, synced to the disk and the stream closed cleanly; otherwise the
// temporary is removed and path stays as it was. The directory is synced after the rename. *written: the bytes the writes took (into the temporary).
enum FileWriteResult { kFileNotOpened, kFileCutShort, kFileWritten };

FileWriteResult FileWriteWhole(const char* path, const uint8_t* header, uint32_t header_size,
                               const uint8_t* data, uint32_t size, uint64_t* written) {
  *written = 0;
  char temporary[kTemporaryNameSize];
  FILE* file = nullptr;
  for (int attempt = 0; file == nullptr && attempt < kTemporaryAttempts; ++attempt) {
    if (!TemporaryNameMake(path, temporary, sizeof(temporary))) return kFileNotOpened;
    file = file_layer::FileLayerOpen(temporary, "wx");
    if (file == nullptr && errno != EEXIST) return kFileNotOpened;
  }
  if (file == nullptr) return kFileNotOpened;
  bool whole = true;
  if (header_size > 0) {
    size_t n = std::fwrite(header, 1, header_size, file);
    *written += n;
    whole = n == header_size;
  }
  if (whole && size > 0) {
    size_t n = std::fwrite(data, 1, size, file);
    *written += n;
    whole = n == size;
  }
  // The bytes reach the disk before the name does: flushed and synced, then closed (a stream may
  // hold the last bytes until it is closed, so a close that fails is a cut-short file too).
  if (whole && file_layer::FileLayerSync(file) != 0) whole = false;
  if (std::fclose(file) != 0) whole = false;
  if (!whole || file_layer::FileLayerRename(temporary, path) != 0) {
    file_layer::FileLayerRemove(temporary);
    return kFileCutShort;
  }
  // The rename is durable once the directory that holds both names is synced. When that fails
  // the file in place is still whole, old or new, but the save is not known to last: it ends.
  if (file_layer::FileLayerSyncDirectory(path) != 0) return kFileCutShort;
  return kFileWritten;
}

// Writes the job's files; true when "sm_saved" is due (bytes went into the recording files).
bool SaveJobWrite(const SaveJob* job) {
  const ByteBlob& speaker_data = job->speaker_data;
  uint64_t written = 0;
  if (FileWriteWhole(kPluginStrings[kStrSpeakerModelPath], nullptr, 0, speaker_data.data,
                     speaker_data.size, &written) != kFileWritten) {
    return false;
  }
  const UtteranceSet* set = &job->utterances;
  if (set->data == nullptr || set->sizes == nullptr) return false;  // no recording at all
  uint64_t total = 0;
  for (uint32_t slot = 0; slot < kUtteranceSlots; ++slot) {
    if (set->data[slot] == nullptr) continue;  // its file is neither opened nor changed
    char name[kUtteranceNameSize];
    int length = std::snprintf(name, sizeof(name), "%s%d%s", kPluginStrings[kStrUtterancePrefix],
                               static_cast<int>(slot), kPluginStrings[kStrUtteranceSuffix]);
    if (length < 0 || static_cast<uint32_t>(length) >= sizeof(name)) return false;
    uint8_t header[16];
    PutU32LittleEndian(set->channels, header);
    PutU32LittleEndian(set->bytes_per_sample, header + 4);
    PutU32LittleEndian(set->sample_rate, header + 8);
    PutU32LittleEndian(set->sizes[slot], header + 12);
    // A recording file that cannot be written whole ends the save like one that cannot be opened:
    // the files of the slots before it stay written, this one and the later ones as they were.
    if (FileWriteWhole(name, header, sizeof(header), set->data[slot], set->sizes[slot], &written) !=
        kFileWritten) {
      return false;
    }
    total += written;
  }
  return total > 0;
}

// The save's work.
void SaveSpeakerDataThread(FileJob* request) {
  SaveJob* job = reinterpret_cast<SaveJob*>(request);
  job->saved = SaveJobWrite(job);
}

// The save's done.
void OnSpeakerDataSaved(FileJob* request) {
  const bool saved = reinterpret_cast<SaveJob*>(request)->saved;
  SaveJobFree(request);
  if (saved) PostStringMessage(kPluginStrings[kStrSmSaved]);
}

}  // namespace

void FileWorkersWait() {
  std::unique_lock<std::mutex> lock(g_file_workers.mutex);
  g_file_workers.changed.wait(lock, [] { return !g_file_workers.running; });
}

void FileWorkersJoin() {
  for (pthread_t thread : g_file_workers.threads) pthread_join(thread, nullptr);
  g_file_workers.threads.clear();
}

bool StartLoad(void (*on_loaded)()) {
  LoadJob* job = new (std::nothrow) LoadJob{
      {LoadSpeakerDataThread, OnSpeakerDataLoaded, LoadJobDiscard}, {nullptr, 0}, on_loaded};
  if (job == nullptr) return false;
  return FileJobQueue(&job->request);
}

bool StartSave() {
  if (!g_speaker_data_present) return false;
  SaveJob* job = new (std::nothrow)
      SaveJob{{SaveSpeakerDataThread, OnSpeakerDataSaved, SaveJobFree}, {nullptr, 0}, {}, false};
  if (job == nullptr) return false;
  job->speaker_data = ByteBlobCopy(g_speaker_data.data, g_speaker_data.size);
  if (job->speaker_data.data == nullptr) {
    SaveJobFree(&job->request);
    return false;
  }
  job->utterances = g_utterances;  // the recordings go with the job
  std::memset(&g_utterances, 0, sizeof(g_utterances));
  return FileJobQueue(&job->request);
}

}  // namespace plugin
}  // namespace hotword
