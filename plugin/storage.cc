#include "plugin/storage.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_layer/file_layer.h"
#include "plugin/listening.h"
#include "plugin/module_state.h"

namespace hotword {
namespace plugin {

namespace {

constexpr uint32_t kUtteranceNameSize = 28;  // "/persistent/utterance-", one digit, ".raw", NUL
// A temporary is the file's name, ".tmp-" and 16 random hex digits: fresh for every file written,
// so a temporary that a killed save left behind is never opened again.
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr uint32_t kTemporaryNameSize = 64;  // the longest file name, the infix and 16 digits, NUL
constexpr int kTemporaryAttempts = 4;        // fresh names tried when one is taken

// Hands completion(user_data, PP_OK) to the main loop. When the loop refuses the work (or the
// browser offers no loop), the worker runs the completion itself with the refusal code, and the
// completion only frees what it was given.
void PostToMainThread(PP_CompletionCallback_Func completion, void* user_data) {
  int32_t posted = PP_ERROR_NOINTERFACE;
  if (g_ppb_message_loop != nullptr) {
    PP_Resource loop = g_ppb_message_loop->GetForMainThread();
    posted =
        g_ppb_message_loop->PostWork(loop, PP_MakeCompletionCallback(completion, user_data), 0);
  }
  if (posted != PP_OK) completion(user_data, posted);
}

// Starts a worker thread. It counts as running from here until WorkerEnd, and stays joinable
// until FileWorkersJoin (or the next start that finds no worker running) joins it.
bool WorkerStart(void* (*body)(void*), void* argument) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(g_file_workers.mutex);
    idle = g_file_workers.running == 0;
    ++g_file_workers.running;
  }
  if (idle) FileWorkersJoin();  // every earlier worker has ended: its join returns at once
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, argument) != 0) {
    std::lock_guard<std::mutex> lock(g_file_workers.mutex);
    --g_file_workers.running;
    return false;
  }
  g_file_workers.threads.push_back(thread);
  return true;
}

// The last thing a worker does, under the lock it already holds.
void WorkerEndLocked() {
  --g_file_workers.running;
  g_file_workers.changed.notify_all();
}

void SaveJobFree(SaveJob* job) {
  if (job->speaker_data != nullptr) std::free(job->speaker_data->data);
  std::free(job->speaker_data);
  if (job->utterances != nullptr) UtteranceSetFree(job->utterances);
  std::free(job->utterances);
  std::free(job);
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
// every byte was written and the stream closed cleanly; otherwise the temporary is removed and
// path stays as it was. *written: the bytes the writes took (into the temporary).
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
  // A stream may hold the last bytes until it is closed, so a close that fails is a cut-short file.
  if (std::fclose(file) != 0) whole = false;
  if (whole && file_layer::FileLayerRename(temporary, path) == 0) return kFileWritten;
  file_layer::FileLayerRemove(temporary);
  return kFileCutShort;
}

// Writes the job's files; true when "sm_saved" is due (bytes went into the recording files).
bool SaveJobWrite(const SaveJob* job) {
  const ByteBlob* voice_print = job->speaker_data;
  uint64_t written = 0;
  if (FileWriteWhole(kPluginStrings[kStrSpeakerModelPath], nullptr, 0, voice_print->data,
                     voice_print->size, &written) != kFileWritten) {
    return false;
  }
  const UtteranceSet* set = job->utterances;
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

void* LoadSpeakerDataThreadBody(void* unused) {
  LoadSpeakerDataThread(unused);
  std::lock_guard<std::mutex> lock(g_file_workers.mutex);
  WorkerEndLocked();
  return nullptr;
}

// The save worker: takes the queued jobs oldest first and ends when the queue is empty.
void* SaveWorkerBody(void* /*unused*/) {
  for (;;) {
    SaveJob* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_file_workers.mutex);
      if (g_file_workers.saves.empty()) {
        g_file_workers.saver_running = false;
        WorkerEndLocked();
        return nullptr;
      }
      job = g_file_workers.saves.front();
      g_file_workers.saves.pop_front();
    }
    SaveSpeakerDataThread(job);
  }
}

}  // namespace

void FileWorkersWait() {
  std::unique_lock<std::mutex> lock(g_file_workers.mutex);
  g_file_workers.changed.wait(lock, [] { return g_file_workers.running == 0; });
}

void FileWorkersJoin() {
  for (pthread_t thread : g_file_workers.threads) pthread_join(thread, nullptr);
  g_file_workers.threads.clear();
}

bool StartSave() {
  if (!g_speaker_data_present) return false;
  SaveJob* job = static_cast<SaveJob*>(std::calloc(1, sizeof(SaveJob)));
  if (job == nullptr) return false;
  job->speaker_data = static_cast<ByteBlob*>(std::calloc(1, sizeof(ByteBlob)));
  job->utterances = static_cast<UtteranceSet*>(std::calloc(1, sizeof(UtteranceSet)));
  uint32_t size = g_speaker_data.size;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
  if (job->speaker_data == nullptr || job->utterances == nullptr || copy == nullptr) {
    std::free(copy);
    SaveJobFree(job);
    return false;
  }
  if (size != 0) std::memcpy(copy, g_speaker_data.data, size);
  *job->speaker_data = {copy, size};
  *job->utterances = g_utterances;  // the recordings go with the job
  std::memset(&g_utterances, 0, sizeof(g_utterances));
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(g_file_workers.mutex);
    g_file_workers.saves.push_back(job);
    start = !g_file_workers.saver_running;
    g_file_workers.saver_running = true;
  }
  if (start && !WorkerStart(SaveWorkerBody, nullptr)) {
    // No worker ran, so nothing took from the queue and only this thread adds to it: the job is
    // its only entry.
    std::lock_guard<std::mutex> lock(g_file_workers.mutex);
    g_file_workers.saves.clear();
    g_file_workers.saver_running = false;
    SaveJobFree(job);
    return false;
  }
  return true;
}

void OnModelDownloaded(ByteBlob* blob) {
  if (blob == nullptr || blob->data == nullptr) return;
  WorkerStart(LoadSpeakerDataThreadBody, nullptr);
}

void* LoadSpeakerDataThread(void* /*unused*/) {
  ByteBlob* result = static_cast<ByteBlob*>(std::calloc(1, sizeof(ByteBlob)));
  if (result == nullptr) return nullptr;
  FILE* file = file_layer::FileLayerOpen(kPluginStrings[kStrSpeakerModelPath], "r");
  if (file != nullptr) {
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) end = std::ftell(file);
    // A file longer than any voice print is not one: it is unreadable, like a file that fails.
    if (end >= 0 && static_cast<unsigned long>(end) <= kMaxSpeakerDataSize &&
        std::fseek(file, 0, SEEK_SET) == 0) {
      uint32_t size = static_cast<uint32_t>(end);
      // An empty file still gives a buffer, of 0 bytes.
      uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
      if (buffer != nullptr) {
        result->data = buffer;
        result->size = static_cast<uint32_t>(std::fread(buffer, 1, size, file));
      }
    }
    std::fclose(file);
  }
  PostToMainThread(OnSpeakerDataLoaded, result);
  return nullptr;
}

void OnSpeakerDataLoaded(void* result, int32_t code) {
  ByteBlob* loaded = static_cast<ByteBlob*>(result);
  if (code != PP_OK) {
    std::free(loaded->data);
    std::free(loaded);
    return;
  }
  if (loaded->data != nullptr) {
    std::free(g_speaker_data.data);
    g_speaker_data = *loaded;
    g_speaker_data_present = true;
  }
  std::free(loaded);
  PostStringMessage(kPluginStrings[kStrModelLoaded]);
  StartListening(kDetect);
}

void* SaveSpeakerDataThread(void* argument) {
  SaveJob* job = static_cast<SaveJob*>(argument);
  bool saved = SaveJobWrite(job);
  SaveJobFree(job);
  if (saved) PostToMainThread(OnSpeakerDataSaved, nullptr);
  return nullptr;
}

void OnSpeakerDataSaved(void* /*user_data*/, int32_t result) {
  if (result == PP_OK) PostStringMessage(kPluginStrings[kStrSmSaved]);
}

}  // namespace plugin
}  // namespace hotword
