// The voice print and the recordings in persistent storage, on the stand-in browser's storage
// through the module's file layer: the host's storage code is called directly, with the module
// state a session would have left (a held voice print, a recording), and its completions run on
// the browser's main loop. Every test runs in a process of its own, so each starts with a fresh
// module state.
#include "plugin/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/file_layer/file_layer.h"
#include "plugin/byte_blob.h"
#include "plugin/listening.h"
#include "plugin/module.h"
#include "plugin/module_state.h"
#include "plugin/utterances.h"
#include "testing/browser/browser_test.h"
#include "testing/model_writer.h"

namespace hotword {
namespace plugin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr double kWait = 60.0;  // seconds; a bound against hangs, never reached when things work

Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

// Threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// A joined thread can stay listed for a moment while the kernel ends it: the thread count once
// it has come down to at_most (or, should it never, after kWait seconds).
size_t ThreadCountOnceAtMost(size_t at_most) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
  while (ThreadCount() > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ThreadCount();
}

// Starts and joins one thread, and returns once the kernel no longer lists it (or after kWait
// seconds): a joined thread can stay listed for a moment.
void ThreadStartJoinAndWaitGone() {
  pid_t tid = 0;
  std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  const std::string listed = "/proc/self/task/" + std::to_string(tid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
  while (access(listed.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class StorageTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    instance_ = CreateStubInstance();
    ASSERT_NE(instance_, 0);
    g_instance = instance_;
    ModuleStateFetchInterfaces(browser::BrowserGetInterface);
    ASSERT_EQ(file_layer::nacl_io_init_ppapi(instance_, browser::BrowserGetInterface), 0);
    ASSERT_EQ(file_layer::mount("", "/persistent", "html5fs", 0,
                                "type=PERSISTENT,expected_size=1048576"),
              0);
  }
  void TearDown() override {
    FileWorkersWait();
    FileWorkersJoin();
    EXPECT_TRUE(browser::LoopRunUntilIdle(kWait));
    ModuleStateRelease();
    BrowserTest::TearDown();
  }

  fs::path Stored(const std::string& name) const { return fs::path(storage_dir()) / name; }
  std::vector<std::string> StoredNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(storage_dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The state an enrolment leaves: a held voice print, and a recording in slot 0 when given.
  static void HoldSpeakerData(const Bytes& speaker_data) {
    ByteBlobFree(&g_speaker_data);
    g_speaker_data = ByteBlobCopy(speaker_data.data(), static_cast<uint32_t>(speaker_data.size()));
    g_speaker_data_present = true;
  }
  static void HoldRecording(const Bytes& pcm) {
    UtteranceSetFree(&g_utterances);
    g_utterances = {1, 2, 16000, nullptr, nullptr};
    g_utterances.data = static_cast<uint8_t**>(std::calloc(kUtteranceSlots, sizeof(uint8_t*)));
    g_utterances.sizes = static_cast<uint32_t*>(std::calloc(kUtteranceSlots, sizeof(uint32_t)));
    g_utterances.data[0] = ByteBufferCopy(pcm.data(), static_cast<uint32_t>(pcm.size()));
    g_utterances.sizes[0] = static_cast<uint32_t>(pcm.size());
  }

  void WaitFor(const std::string& text, size_t count = 1) {
    ASSERT_TRUE(browser::LoopRunUntil(
        [&] { return Count(browser::PageStrings(instance_), text) >= count; }, kWait))
        << "waiting for " << count << " x \"" << text << "\"";
  }

  PP_Instance instance_ = 0;
};

// Whatever sits at a name a temporary once had (the old fixed name "<file>.tmp"): a hard link to a
// file outside the storage, a symbolic link to it, a FIFO, a directory. The save writes through
// none of them, succeeds, and leaves each final file a fresh file of one link.
TEST_F(StorageTest, ASaveNeverWritesThroughWhatIsPlantedAtATemporaryName) {
  enum Plant { kHardLink, kSymlink, kFifo, kDirectory };
  struct Case {
    const char* name;
    Plant plant;
  } cases[] = {
      {"hard link", kHardLink}, {"symbolic link", kSymlink}, {"FIFO", kFifo},
      {"directory", kDirectory}};
  const Bytes outside_bytes = {'o', 'u', 't', 's', 'i', 'd', 'e'};
  const std::string outside = temp_dir() + "/outside.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(outside, std::ios::binary | std::ios::trunc) << "outside"; }
    for (const char* file : {"speaker_model.data", "utterance-0.raw"}) {
      const std::string planted = Stored(std::string(file) + ".tmp").string();
      fs::remove_all(planted);
      switch (c.plant) {
        case kHardLink:
          ASSERT_EQ(link(outside.c_str(), planted.c_str()), 0);
          break;
        case kSymlink:
          ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
          break;
        case kFifo:
          ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
          break;
        case kDirectory:
          ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
          break;
      }
    }
    const Bytes speaker_data = {7, 0, 0, static_cast<uint8_t>(&c - cases)};
    const Bytes pcm(320, static_cast<uint8_t>(&c - cases + 1));
    HoldSpeakerData(speaker_data);
    HoldRecording(pcm);
    const size_t saved = Count(browser::PageStrings(instance_), "sm_saved");
    ASSERT_TRUE(StartSave());
    WaitFor("sm_saved", saved + 1);
    FileWorkersWait();

    EXPECT_EQ(FileBytes(outside), outside_bytes);
    struct stat outside_info;
    ASSERT_EQ(stat(outside.c_str(), &outside_info), 0);
    for (const char* file : {"speaker_model.data", "utterance-0.raw"}) {
      SCOPED_TRACE(file);
      struct stat info;
      ASSERT_EQ(lstat(Stored(file).c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_nlink, 1u);
      EXPECT_NE(info.st_ino, outside_info.st_ino);
    }
    EXPECT_EQ(FileBytes(Stored("speaker_model.data")), speaker_data);
    EXPECT_EQ(FileBytes(Stored("utterance-0.raw")).size(), 16u + pcm.size());
    // Nothing is left under a temporary name: only the files and what was planted.
    EXPECT_EQ(StoredNames(),
              (std::vector<std::string>{"speaker_model.data", "speaker_model.data.tmp",
                                        "utterance-0.raw", "utterance-0.raw.tmp"}));
  }
}

// Every file of a save reaches the disk before its name replaces the old one, and the rename is
// made durable: one file sync and one directory sync for the voice-print file and for each
// recording file.
TEST_F(StorageTest, ASaveSyncsEachFileAndItsDirectory) {
  HoldSpeakerData({7, 0, 0, 1});
  HoldRecording(Bytes(320, 3));
  const file_layer::FileLayerSyncCounts before = file_layer::FileLayerGetSyncCounts();
  ASSERT_TRUE(StartSave());
  WaitFor("sm_saved");
  FileWorkersWait();
  const file_layer::FileLayerSyncCounts after = file_layer::FileLayerGetSyncCounts();
  EXPECT_EQ(after.files - before.files, 2u);
  EXPECT_EQ(after.directories - before.directories, 2u);
}

// A voice-print file longer than any voice print is treated as one that cannot be read:
// "model_loaded" follows at once and detection starts without it; a file of the longest size a
// voice print can have is still adopted.
TEST_F(StorageTest, AVoicePrintFileLongerThanAnyVoicePrintIsNotRead) {
  struct Case {
    const char* name;
    uint64_t size;
    bool adopted;
  } cases[] = {
      {"the longest voice print", kMaxSpeakerDataSize, true},
      {"one byte longer", uint64_t{kMaxSpeakerDataSize} + 1, false},
      {"a gigabyte", uint64_t{1} << 30, false},
  };
  const Bytes model = testing::WriteModel(testing::ModelSpec{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakerDataClear();
    EngineClose();
    // Raw audio at 16000 Hz: the session that starts after the load opens the engine at once.
    ByteBlobFree(&g_model_blob);
    g_model_blob = ByteBlobCopy(model.data(), static_cast<uint32_t>(model.size()));
    g_sample_rate = 16000;
    { std::ofstream(Stored("speaker_model.data"), std::ios::trunc); }
    fs::resize_file(Stored("speaker_model.data"), c.size);  // sparse: no bytes on the disk

    const size_t loaded = Count(browser::PageStrings(instance_), "model_loaded");
    const size_t audio = Count(browser::PageStrings(instance_), "audio");
    OnModelDownloaded(&g_model_blob);
    WaitFor("model_loaded", loaded + 1);
    WaitFor("audio", audio + 1);
    EXPECT_EQ(g_speaker_data_present, c.adopted);
    EXPECT_EQ(g_speaker_data.size, c.adopted ? c.size : 0u);
    EXPECT_EQ(g_mode, kDetect);
    EXPECT_FALSE(g_stopped);
    EXPECT_NE(g_detector, nullptr);
  }
}

// Saves in a row run on one worker, one after another in the order asked for: the threads stay
// few however many are queued, the last save's voice print is the one stored, every save posts
// its "sm_saved" and the module's workers end as soon as the queue is written.
TEST_F(StorageTest, ManySavesRunOnOneWorkerInOrder) {
  constexpr uint32_t kSaves = 300;
  // ThreadSanitizer's runtime starts a thread of its own with the first thread the process
  // creates: one thread started, joined and gone first, so that the count holds only the module's
  // and not that thread while it is still listed.
  ThreadStartJoinAndWaitGone();
  const size_t threads_before = ThreadCount();
  size_t threads_most = threads_before;
  size_t workers_most = 0;  // worker threads the module started and has not joined
  Bytes last;
  for (uint32_t i = 0; i < kSaves; ++i) {
    last = {7, 0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    HoldSpeakerData(last);
    HoldRecording(Bytes(4, static_cast<uint8_t>(i)));
    ASSERT_TRUE(StartSave());
    threads_most = std::max(threads_most, ThreadCount());
    workers_most = std::max(workers_most, g_file_workers.threads.size());
  }
  EXPECT_LE(workers_most, 1u) << "one save worker at most";
  // A worker that ended when the queue ran dry may still be listed while the next one starts.
  EXPECT_LE(threads_most, threads_before + 2) << "the saves' threads stay few";
  FileWorkersWait();
  FileWorkersJoin();
  EXPECT_EQ(ThreadCountOnceAtMost(threads_before), threads_before);
  EXPECT_EQ(FileBytes(Stored("speaker_model.data")), last);
  const Bytes recording = FileBytes(Stored("utterance-0.raw"));
  ASSERT_EQ(recording.size(), 20u);
  EXPECT_EQ(recording[16], static_cast<uint8_t>(kSaves - 1));
  WaitFor("sm_saved", kSaves);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
}

}  // namespace
}  // namespace plugin
}  // namespace hotword
