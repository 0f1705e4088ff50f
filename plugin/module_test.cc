// The whole host, end to end: the module's shared library loaded into the stand-in browser, the
// model served over HTTP on 127.0.0.1, the persistent storage in the test's temporary directory,
// the page's messages read back as the page sees them.
#include "plugin/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "testing/aligned_bytes.h"
#include "testing/browser/browser_test.h"
#include "testing/browser/loopback_server.h"
#include "testing/demo_audio.h"
#include "testing/demo_models.h"
#include "testing/model_writer.h"
#include "testing/test_models.h"

namespace hotword {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;

constexpr uint32_t kRate = 16000;
constexpr double kWait = 60.0;  // seconds; a bound against hangs, never reached when things work

// Detects on every network step, so the first buffer of a session detects.
std::vector<uint8_t> EveryStepModel() { return testing::WriteModel(testing::ModelSpec{}); }

// Detects where a loud 300 Hz tone begins (the main network fires on every step, behind a gate
// that opens on the tone), with a speaker network whose embedding comes from its biases, so every
// utterance enrols the same voice print of 42 bytes. speaker_id names the voice prints' model.
std::vector<uint8_t> ToneSpeakerModel(uint64_t speaker_id = 7) {
  testing::ModelSpec layout;
  layout.gate_net = testing::ToneGateNet();
  layout.header.gate_decision = testing::ToneGateDecision();
  layout.speaker_net = testing::BiasEmbeddingSpeakerNet(4);
  layout.header.speaker = testing::SpeakerSpec{speaker_id, 0.7f, std::nullopt};
  return testing::WriteModel(layout);
}
constexpr uint32_t kToneSpeakerDataBytes = 42;

// One enrolment utterance for ToneSpeakerModel: 2.5 s of near silence, 0.4 s of tone, 0.6 s of
// near silence. The tone's detection comes 2.5 s into a session that starts at the utterance, so
// with 3 s of capture the ring is full when its post-roll of 0.5 s ends. The near silence of
// utterance k alternates +-(k + 1), so that the recordings of different utterances differ.
constexpr uint32_t kUtteranceSamples = 56000;
std::vector<int16_t> ToneUtterances(uint32_t count) {
  std::vector<int16_t> audio;
  for (uint32_t k = 0; k < count; ++k) {
    const int16_t quiet = static_cast<int16_t>(k + 1);
    for (uint32_t i = 0; i < 40000; ++i) audio.push_back(i % 2 ? quiet : -quiet);
    for (uint32_t i = 0; i < 6400; ++i) {
      audio.push_back(
          static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 300.0 * i / kRate))));
    }
    for (uint32_t i = 0; i < 9600; ++i) audio.push_back(i % 2 ? quiet : -quiet);
  }
  return audio;
}

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// 0 for a file that is not there.
uintmax_t FileSize(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

void FileWrite(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Runs the loop until done(), which watches something that happens off the loop (a file a
// worker writes) and so is asked again every millisecond; false after kWait.
bool LoopRunUntilPolled(const std::function<bool()>& done) {
  struct Tick {
    std::shared_ptr<bool> waiting;
    void operator()() const {
      if (*waiting) browser::LoopPost(*this, 1);
    }
  };
  auto waiting = std::make_shared<bool>(true);
  browser::LoopPost(Tick{waiting}, 1);
  const bool reached = browser::LoopRunUntil(done, kWait);
  *waiting = false;
  return reached;
}

size_t Count(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  for (const std::string& m : messages) n += m == text;
  return n;
}

// What a capture dictionary holds: its channel count and the interleaved samples of its buffer.
struct Capture {
  int32_t channels = -1;
  std::vector<int16_t> samples;
};
Capture ReadCapture(const PP_Var& dict) {
  Capture capture;
  const PP_Var channels = browser::VarDictionaryEntry(dict, "channels");
  if (channels.type == PP_VARTYPE_INT32) capture.channels = channels.value.as_int;
  const auto bytes = browser::VarArrayBufferBytes(browser::VarDictionaryEntry(dict, "buffer"));
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    capture.samples.resize(bytes->size() / 2);
    std::memcpy(capture.samples.data(), bytes->data(), capture.samples.size() * 2);
  }
  return capture;
}

// The capture dictionaries the page received, in order.
std::vector<Capture> Captures(PP_Instance instance) {
  std::vector<Capture> out;
  for (const browser::PageMessage& m : browser::PageMessages(instance)) {
    if (m.var.type == PP_VARTYPE_DICTIONARY) out.push_back(ReadCapture(m.var));
  }
  return out;
}

// The samples a detector of this model at 16000 Hz takes, fed one at a time, before it detects.
uint32_t SamplesToFirstDetection(const std::vector<uint8_t>& model_bytes) {
  testing::AlignedBytes bytes(model_bytes);
  ModelHandle* model = ModelOpen(bytes.data(), bytes.size(), kRate, nullptr, nullptr);
  DetectorHandle* detector = DetectorOpen(model, 0);
  EXPECT_NE(detector, nullptr);
  uint32_t fed = 0;
  for (const int16_t sample = 0; detector != nullptr && fed < kRate;) {
    DetectionResult result = {};
    uint32_t consumed = 0;
    DetectorProcessAudio(detector, &sample, 1, &consumed, &result);
    fed += consumed;
    if (result.detected != 0) break;
  }
  DetectorClose(detector);
  ModelClose(model);
  return fed;
}

// Files of a directory opened for writing at once, counted from the kernel's record of the
// directory (inotify), which lists every create and every close after a write in the order they
// happened, whatever thread made them. The file layer creates each file it writes (a save's
// temporaries are created exclusively), so a create opens a writer and a close after writing
// ends it.
class WriterCount {
 public:
  explicit WriterCount(const std::string& directory)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
  }
  ~WriterCount() { close(fd_); }
  WriterCount(const WriterCount&) = delete;
  WriterCount& operator=(const WriterCount&) = delete;

  // Reads what the kernel has recorded so far.
  void Update() {
    alignas(inotify_event) char events[16384];
    for (;;) {
      const ssize_t n = read(fd_, events, sizeof(events));
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "the kernel dropped events";
        if ((event->mask & IN_ISDIR) != 0) continue;
        if ((event->mask & IN_CREATE) != 0) {
          ++created_;
          most_ = std::max(most_, ++open_);
        }
        if ((event->mask & IN_CLOSE_WRITE) != 0) --open_;
      }
    }
  }
  int most() const { return most_; }
  int created() const { return created_; }

 private:
  int fd_;
  int open_ = 0;
  int most_ = 0;
  int created_ = 0;
};

// The capture dictionaries the module posted to instance.
size_t DictionariesPosted(PP_Instance instance) { return Captures(instance).size(); }

// What the page hears of a full run: the instance, the track, the download, then the session that
// starts by itself and its detection.
const std::vector<std::string> kFullRun = {"model", "ms_configured", "model_loaded",
                                           "audio", "hotword",       "stopped"};

class ModuleTest : public testing::BrowserTest {
 protected:
  void TearDown() override {
    for (PP_Resource track : tracks_) browser::PageReleaseResource(track);
    for (browser::LoadedModule* module : modules_) browser::ModuleUnload(module);
    testing::BrowserTest::TearDown();
  }

  // Loads the module and creates its instance, which posts "model". copy_name: load a copy of the
  // library under that name, for a second module with a state of its own in the same process.
  PP_Instance Start(const std::string& copy_name = "") {
    std::string path = HOTWORD_MODULE_PATH;
    if (!copy_name.empty()) {
      fs::path copy = fs::path(temp_dir()) / copy_name;
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
      path = copy.string();
    }
    std::string error;
    browser::LoadedModule* module = browser::ModuleLoad(path, &error);
    EXPECT_NE(module, nullptr) << error;
    if (module == nullptr) return 0;
    modules_.push_back(module);
    PP_Instance instance = browser::InstanceCreate(module);
    EXPECT_NE(instance, 0);
    // "model" reaches the page through the loop (not without the tables a message needs).
    if (!options().withheld_interfaces.count("PPB_Messaging;1.2") &&
        !options().withheld_interfaces.count("PPB_Var;1.2")) {
      WaitFor(instance, "model");
    }
    return instance;
  }

  // Unloads the newest module: destroys its instance and shuts it down (which waits for its file
  // workers).
  void Unload() {
    browser::ModuleUnload(modules_.back());
    modules_.pop_back();
  }

  // realtime: one buffer per buffer duration, as a microphone gives them.
  PP_Resource Track(const std::vector<int16_t>& samples, uint32_t channels = 1,
                    bool realtime = false) {
    browser::TrackSpec layout;
    layout.samples = samples;
    layout.sample_rate = kRate;
    layout.channels = channels;
    layout.realtime = realtime;
    std::string error;
    PP_Resource track = browser::TrackCreate(layout, &error);
    EXPECT_NE(track, 0) << error;
    tracks_.push_back(track);
    return track;
  }

  // Hands the track over and waits for "ms_configured".
  void SendTrack(PP_Instance instance, PP_Resource track) {
    size_t before = Count(browser::PageStrings(instance), "ms_configured");
    browser::PageSendResource(instance, track);
    WaitFor(instance, "ms_configured", before + 1);
  }

  void ServeModel(const std::vector<uint8_t>& model) {
    server_.Serve("/model.bin", {200, AsString(model), true, SIZE_MAX, "", 0});
  }
  std::string ModelCommand() const { return "m" + server_.Url("/model.bin"); }

  // Runs the loop until the page holds count copies of text.
  void WaitFor(PP_Instance instance, const std::string& text, size_t count = 1) {
    ASSERT_TRUE(browser::LoopRunUntil(
        [&] { return Count(browser::PageStrings(instance), text) >= count; }, kWait))
        << "waiting for " << count << " x \"" << text << "\"";
  }

  // Sends command and waits until the page holds one more copy of reply.
  void SendAndWait(PP_Instance instance, const std::string& command, const std::string& reply) {
    size_t before = Count(browser::PageStrings(instance), reply);
    browser::PageSendString(instance, command);
    WaitFor(instance, reply, before + 1);
  }

  // The file of the persistent storage with this name, wherever the browser keeps the instance's
  // directory inside the storage directory; empty when there is none.
  fs::path StoredFile(const std::string& name) const {
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(storage_dir(), ignored), end; it != end;
         it.increment(ignored)) {
      if (it->is_regular_file() && it->path().filename() == name) return it->path();
    }
    return fs::path();
  }
  std::vector<std::string> StoredNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(storage_dir(), ignored), end; it != end;
         it.increment(ignored)) {
      if (it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Enrols with ToneUtterances on a fresh module: "l:3", the model, the track, then "b" and
  // further_utterances "a", each answered by "hotword" and "stopped".
  PP_Instance Enrol(uint32_t further_utterances, uint32_t track_utterances) {
    PP_Instance instance = Start();
    ServeModel(ToneSpeakerModel());
    browser::PageSendString(instance, "l:3");
    // No track yet: the session that starts after the download opens nothing.
    SendAndWait(instance, ModelCommand(), "model_loaded");
    SendTrack(instance, Track(ToneUtterances(track_utterances)));
    SendAndWait(instance, "b", "stopped");
    for (uint32_t i = 0; i < further_utterances; ++i) SendAndWait(instance, "a", "stopped");
    return instance;
  }

  // One session over two tracks: it opens after the download with the capture setting given and
  // listens to first to its end, where it halts with the engine open; then the command between
  // (none when empty), a mono track of then and "r" let it go on to its detection. The samples of
  // then that the session took.
  size_t ListenOnAcrossTwoTracks(PP_Instance instance, PP_Resource first, const std::string& capture,
                                 const std::string& between, const std::vector<int16_t>& then) {
    SendTrack(instance, first);
    browser::PageSendString(instance, capture);
    SendAndWait(instance, ModelCommand(), "audio");
    EXPECT_TRUE(browser::LoopRunUntil([&] { return browser::TrackGetInfo(first).ended; }, kWait));
    EXPECT_TRUE(browser::LoopRunUntilIdle(kWait));
    if (!between.empty()) browser::PageSendString(instance, between);
    const PP_Resource second = Track(then);
    SendTrack(instance, second);
    SendAndWait(instance, "r", "stopped");
    return static_cast<size_t>(browser::TrackGetInfo(second).buffers_delivered) * kRate / 10;
  }

  LoopbackServer server_;
  std::vector<browser::LoadedModule*> modules_;
  std::vector<PP_Resource> tracks_;
};

TEST_F(ModuleTest, AFullRunDetectsAfterTheDownloadWithoutAnotherCommand) {
  PP_Instance instance = Start();
  ServeModel(EveryStepModel());
  EXPECT_EQ(browser::PageStrings(instance), std::vector<std::string>{"model"});
  SendTrack(instance, Track(std::vector<int16_t>(kRate, 0)));
  browser::PageSendString(instance, "l:1");
  browser::PageSendString(instance, "d:30");
  SendAndWait(instance, ModelCommand(), "stopped");
  EXPECT_EQ(browser::PageStrings(instance), kFullRun);
  // With capture on, the dictionary comes just before "hotword".
  const std::vector<browser::PageMessage>& messages = browser::PageMessages(instance);
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[4].var.type, PP_VARTYPE_DICTIONARY);
  EXPECT_EQ(server_.requests("/model.bin"), 1);
}

TEST_F(ModuleTest, EnrolmentStoresTheVoicePrintAndThreeWholeRecordings) {
  // "b" and three "a": the fourth utterance still enrols and reports, but stores no recording.
  PP_Instance instance = Enrol(3, 4);
  EXPECT_EQ(Count(browser::PageStrings(instance), "hotword"), 4u);
  SendAndWait(instance, "f", "sm_saved");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw",
                                                     "utterance-1.raw", "utterance-2.raw"}));
  EXPECT_EQ(FileBytes(StoredFile("speaker_model.data")).size(), kToneSpeakerDataBytes);
  std::vector<uint8_t> first;
  for (const char* name : {"utterance-0.raw", "utterance-1.raw", "utterance-2.raw"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = FileBytes(StoredFile(name));
    ASSERT_EQ(bytes.size(), 16u + 96000u);
    EXPECT_EQ(U32At(bytes, 0), 1u);
    EXPECT_EQ(U32At(bytes, 4), 2u);
    EXPECT_EQ(U32At(bytes, 8), 16000u);
    EXPECT_EQ(U32At(bytes, 12), 96000u);
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_NE(bytes, first) << "each file holds its own utterance";
    }
  }
}

TEST_F(ModuleTest, ASaveAfterOneUtteranceWritesOnlyItsRecordingAndASecondOnlyTheVoicePrint) {
  PP_Instance instance = Enrol(0, 1);
  SendAndWait(instance, "f", "sm_saved");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
  const std::vector<uint8_t> speaker_data = FileBytes(StoredFile("speaker_model.data"));
  ASSERT_EQ(speaker_data.size(), kToneSpeakerDataBytes);

  // The first save took the recordings along: a second "f" rewrites the voice print, touches no
  // recording file and posts no "sm_saved".
  const std::vector<uint8_t> marker = {'o', 'l', 'd'};
  FileWrite(StoredFile("speaker_model.data"), marker);
  FileWrite(StoredFile("utterance-0.raw"), marker);
  SendAndWait(instance, "f", "stopped");
  Unload();  // waits for the save thread
  EXPECT_EQ(FileBytes(StoredFile("speaker_model.data")), speaker_data);
  EXPECT_EQ(FileBytes(StoredFile("utterance-0.raw")), marker);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
}

TEST_F(ModuleTest, SavesInARowNeverOverlap) {
  PP_Instance instance = Enrol(2, 3);
  // Sixteen saves at once: the first writes everything, the others the voice print alone, one
  // after another, so that no two files are ever open for writing at once; every file is whole at
  // the end and nothing is left under a temporary name.
  constexpr int kSaves = 16;
  WriterCount writers(storage_dir());
  for (int i = 0; i < kSaves; ++i) browser::PageSendString(instance, "f");
  WaitFor(instance, "sm_saved");
  Unload();
  writers.Update();
  EXPECT_EQ(writers.created(), kSaves + 3) << "a voice print for each save, three recordings";
  EXPECT_EQ(writers.most(), 1) << "files open for writing at once";
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw",
                                                     "utterance-1.raw", "utterance-2.raw"}));
  EXPECT_EQ(FileBytes(StoredFile("speaker_model.data")).size(), kToneSpeakerDataBytes);
  for (const char* name : {"utterance-0.raw", "utterance-1.raw", "utterance-2.raw"}) {
    EXPECT_EQ(FileBytes(StoredFile(name)).size(), 16u + 96000u) << name;
  }
}

TEST_F(ModuleTest, ASaveCutShortByTheQuotaLeavesThePreviousFiles) {
  PP_Instance instance = Enrol(0, 2);
  SendAndWait(instance, "f", "sm_saved");
  const std::vector<uint8_t> speaker_data = FileBytes(StoredFile("speaker_model.data"));
  const std::vector<uint8_t> recording = FileBytes(StoredFile("utterance-0.raw"));
  ASSERT_EQ(recording.size(), 16u + 96000u);

  // Room for the voice print's temporary, not for a recording's.
  browser::BrowserSettings().storage_quota = speaker_data.size() + recording.size() + 1000;
  SendAndWait(instance, "b", "stopped");
  SendAndWait(instance, "f", "stopped");
  Unload();
  EXPECT_EQ(FileBytes(StoredFile("utterance-0.raw")), recording);
  EXPECT_EQ(FileBytes(StoredFile("speaker_model.data")), speaker_data);  // the same enrolment
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
}

TEST_F(ModuleTest, ASaveCutShortPostsNothing) {
  PP_Instance instance = Enrol(0, 3);
  SendAndWait(instance, "f", "sm_saved");
  const std::vector<uint8_t> first = FileBytes(StoredFile("utterance-0.raw"));
  browser::BrowserSettings().storage_quota = kToneSpeakerDataBytes + first.size() + 1000;
  SendAndWait(instance, "b", "stopped");
  SendAndWait(instance, "f", "stopped");
  // Without capture a recording holds no audio: its file is the header alone, which fits, and it
  // still counts as written. Saves finish in the order they were asked for, so this one's
  // "sm_saved" comes after anything the cut one could have posted.
  browser::PageSendString(instance, "l:0");
  SendAndWait(instance, "b", "stopped");
  SendAndWait(instance, "f", "sm_saved");
  EXPECT_EQ(Count(browser::PageStrings(instance), "sm_saved"), 2u);
  const std::vector<uint8_t> header_only = FileBytes(StoredFile("utterance-0.raw"));
  ASSERT_EQ(header_only.size(), 16u);
  EXPECT_EQ(U32At(header_only, 12), 0u);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
}

// A recording the quota cuts short ends the save there: the voice print and the recordings before
// it are written, this one and the later ones are not (not even a later one that would fit), and
// no "sm_saved" is posted.
TEST_F(ModuleTest, ARecordingCutShortByTheQuotaEndsTheSave) {
  // Recordings 0 and 1 hold 3 s of audio each, recording 2 (made with capture off) none, so its
  // file of a header alone would fit in what the cut recording 1 left free.
  PP_Instance instance = Enrol(1, 4);
  browser::PageSendString(instance, "l:0");
  SendAndWait(instance, "a", "stopped");
  ASSERT_TRUE(StoredNames().empty());
  browser::BrowserSettings().storage_quota = kToneSpeakerDataBytes + 16 + 96000 + 1000;
  browser::PageSendString(instance, "f");
  ASSERT_TRUE(
      LoopRunUntilPolled([&] { return FileSize(StoredFile("utterance-0.raw")) == 16u + 96000u; }));
  // A later save that succeeds: saves finish in the order they were asked for, so its "sm_saved"
  // comes after anything the cut one could have posted, and after all of the cut one's writes.
  const std::vector<uint8_t> first = FileBytes(StoredFile("utterance-0.raw"));
  SendAndWait(instance, "b", "stopped");
  SendAndWait(instance, "f", "sm_saved");
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(Count(browser::PageStrings(instance), "sm_saved"), 1u);
  EXPECT_EQ(U32At(first, 12), 96000u);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));
}

// A loop that refuses the workers' completions: each worker runs its completion itself, which
// only frees what it was given (the fixture and the leak checker see the rest). Nothing is posted.
TEST_F(ModuleTest, CompletionsTheLoopRefusesAreFreedByTheirWorker) {
  PP_Instance instance = Enrol(0, 1);
  browser::BrowserSettings().refuse_post_work = true;
  SendAndWait(instance, "f", "stopped");
  Unload();  // waits for the save thread
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"speaker_model.data", "utterance-0.raw"}));

  PP_Instance second = Start("second.so");
  ServeModel(EveryStepModel());
  browser::PageSendString(second, ModelCommand());
  ASSERT_TRUE(browser::LoopRunUntil([&] { return server_.requests("/model.bin") == 1; }, kWait));
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(second), std::vector<std::string>{"model"});
  Unload();  // waits for the load thread
  browser::BrowserSettings().refuse_post_work = false;
}

// A voice print stored by one module is adopted by the next after its download: a voice print of
// another model leaves the slot empty, so every detection is dropped; the module's own voice print
// lets them report.
TEST_F(ModuleTest, ANewModuleAdoptsTheStoredVoicePrintAfterTheDownload) {
  PP_Instance first = Enrol(0, 1);
  SendAndWait(first, "f", "sm_saved");
  Unload();
  const fs::path file = StoredFile("speaker_model.data");
  const std::vector<uint8_t> own = FileBytes(file);

  // With a voice print held, a detection reports only when the engine accepts the speaker; a
  // voice print the model refuses leaves the slot empty, so every detection is dropped.
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> stored;
    uint64_t model_speaker_id;
    bool reports;
  } cases[] = {
      {"the voice print's own model", own, 7, true},
      {"a voice print of another model", own, 8, false},
      {"an empty file: a voice print of 0 bytes", std::vector<uint8_t>{}, 7, false},
      {"no file: no voice print", std::nullopt, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(file, ignored);
    if (c.stored) FileWrite(file, *c.stored);
    PP_Instance instance = Start("adopt-" + std::to_string(&c - cases) + ".so");
    ServeModel(ToneSpeakerModel(c.model_speaker_id));
    PP_Resource track = Track(ToneUtterances(2));
    SendTrack(instance, track);
    SendAndWait(instance, ModelCommand(), "model_loaded");
    if (c.reports) {
      WaitFor(instance, "stopped");
      EXPECT_EQ(browser::PageStrings(instance), kFullRun);
    } else {
      // Both tones are detected and dropped; the session listens to the end of the track.
      ASSERT_TRUE(browser::LoopRunUntil([&] { return browser::TrackGetInfo(track).ended; }, kWait));
      ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
      EXPECT_EQ(browser::PageStrings(instance),
                (std::vector<std::string>{"model", "ms_configured", "model_loaded", "audio"}));
    }
    Unload();
  }
}

// With the demo's speaker model: a voice print of voice A; a new module drops the chime said by
// voice B and reports the one said by voice A.
TEST_F(ModuleTest, TheAdoptedVoicePrintDropsAForeignSpeakerAndAcceptsTheEnrolledOne) {
  const std::vector<uint8_t> model = testing::WriteModel(testing::ChimeSpeakerModelSpec());
  ServeModel(model);
  std::vector<int16_t> enrolment;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    testing::DemoClip clip = testing::MakeUtterance(kRate, testing::DemoVoice::kA, seed);
    enrolment.insert(enrolment.end(), clip.samples.begin(), clip.samples.end());
  }
  PP_Instance first = Start();
  SendAndWait(first, ModelCommand(), "model_loaded");
  SendTrack(first, Track(enrolment));
  SendAndWait(first, "b", "stopped");
  SendAndWait(first, "a", "stopped");
  SendAndWait(first, "a", "stopped");
  EXPECT_EQ(Count(browser::PageStrings(first), "hotword"), 3u);
  SendAndWait(first, "f", "sm_saved");
  Unload();

  testing::DemoClip foreign = testing::MakeUtterance(kRate, testing::DemoVoice::kB, 11);
  testing::DemoClip enrolled = testing::MakeUtterance(kRate, testing::DemoVoice::kA, 12);
  std::vector<int16_t> audio = foreign.samples;
  const int64_t enrolled_start = static_cast<int64_t>(audio.size());
  audio.insert(audio.end(), enrolled.samples.begin(), enrolled.samples.end());
  PP_Instance second = Start("second.so");
  SendTrack(second, Track(audio));
  SendAndWait(second, ModelCommand(), "stopped");
  EXPECT_EQ(browser::PageStrings(second), kFullRun);
  const std::vector<browser::PageMessage>& messages = browser::PageMessages(second);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_GE(messages[4].track_frame, enrolled_start) << "the chime of voice B was dropped";
}

// The page's own full run: the track, the download, the detection session that starts by itself
// (whose engine has no speaker slot without a voice print), then "b" while that engine is open.
// The enrolment reopens the engine with a slot, so the utterance enrols and "f" saves it.
TEST_F(ModuleTest, AnEnrolmentStartedWhileTheDetectionEngineIsOpenEnrolsAndSaves) {
  ServeModel(testing::WriteModel(testing::ChimeSpeakerModelSpec()));
  // The chime comes 0.6 s into the track, long after "b": the detection session hears nothing.
  testing::DemoClip utterance = testing::MakeUtterance(kRate, testing::DemoVoice::kA, 1);
  PP_Instance instance = Start();
  const PP_Resource track = Track(utterance.samples, 1, true);
  SendTrack(instance, track);
  SendAndWait(instance, ModelCommand(), "audio");
  browser::PageSendString(instance, "b");
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));  // until the session stops or halts
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "ms_configured", "model_loaded", "audio", "audio",
                                      "hotword", "stopped"}));
  SendAndWait(instance, "f", "sm_saved");
  const fs::path speaker_data = StoredFile("speaker_model.data");
  ASSERT_FALSE(speaker_data.empty());
  EXPECT_FALSE(FileBytes(speaker_data).empty());
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_out, 0);
}

// "b" begins a new speaker even when the detection session after the download already holds the
// stored voice print in its open engine: enrolling voice A over a stored voice print of voice B
// saves the very voice print that enrolling A into an empty storage saves.
TEST_F(ModuleTest, AnEnrolmentStartedOverAStoredVoicePrintBeginsANewSpeaker) {
  ServeModel(testing::WriteModel(testing::ChimeSpeakerModelSpec()));
  // Enrols voice's first utterance in a fresh module over what the storage holds, saves it, and
  // returns the voice print stored.
  auto enrol = [&](testing::DemoVoice voice, const std::string& copy_name) {
    testing::DemoClip utterance = testing::MakeUtterance(kRate, voice, 1);
    PP_Instance instance = Start(copy_name);
    SendTrack(instance, Track(utterance.samples, 1, true));
    SendAndWait(instance, ModelCommand(), "audio");
    browser::PageSendString(instance, "b");
    EXPECT_TRUE(browser::LoopRunUntilIdle(kWait));
    EXPECT_EQ(Count(browser::PageStrings(instance), "hotword"), 1u);
    SendAndWait(instance, "f", "sm_saved");
    browser::InstanceDestroy(instance);
    Unload();
    return FileBytes(StoredFile("speaker_model.data"));
  };
  const std::vector<uint8_t> voice_b = enrol(testing::DemoVoice::kB, "module-b.so");
  ASSERT_FALSE(voice_b.empty());
  const std::vector<uint8_t> a_over_b = enrol(testing::DemoVoice::kA, "module-a-over-b.so");
  fs::remove(StoredFile("speaker_model.data"));
  const std::vector<uint8_t> a_alone = enrol(testing::DemoVoice::kA, "module-a.so");
  ASSERT_FALSE(a_alone.empty());
  EXPECT_NE(a_alone, voice_b);
  EXPECT_EQ(a_over_b, a_alone) << "the stored voice print of B went into A's enrolment";
}

// A download that delivers nothing posts no "model_loaded", and no later "m" is accepted, not
// even by a new instance of the same module.
TEST_F(ModuleTest, AFailedDownloadNeverLoadsAndASecondModelCommandStartsNothing) {
  ServeModel(EveryStepModel());
  server_.Serve("/gone", {404, "", true, SIZE_MAX, "", 0});
  const std::string commands[] = {"m" + server_.Url("/gone"), "m", "mfile:///etc/hostname",
                                  "m" + server_.Url("/model.bin") + "\xff"};  // not UTF-8
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    PP_Instance instance = Start("module-" + std::to_string(&command - commands) + ".so");
    SendTrack(instance, Track(std::vector<int16_t>(kRate, 0)));
    browser::PageSendString(instance, command);
    ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
    browser::PageSendString(instance, ModelCommand());
    ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
    EXPECT_EQ(browser::PageStrings(instance), (std::vector<std::string>{"model", "ms_configured"}));
    EXPECT_EQ(server_.requests("/model.bin"), 0);
    Unload();
  }
  // Accepted once in the module's life: after DidDestroy and a new DidCreate too.
  PP_Instance instance = Start("module-again.so");
  SendAndWait(instance, ModelCommand(), "model_loaded");
  browser::InstanceDestroy(instance);
  browser::LoadedModule* module = modules_.back();
  PP_Instance again = browser::InstanceCreate(module);
  ASSERT_NE(again, 0);
  browser::PageSendString(again, ModelCommand());
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(again), std::vector<std::string>{"model"});
  EXPECT_EQ(server_.requests("/model.bin"), 1);
}

TEST_F(ModuleTest, RawAudioAfterTheRateFeedsTheOpenDetector) {
  PP_Instance instance = Start();
  ServeModel(EveryStepModel());
  // Without a track, the session that starts after the download opens at the rate of "h".
  browser::PageSendString(instance, "h16000");
  SendAndWait(instance, ModelCommand(), "audio");
  std::vector<uint8_t> bytes(3201, 0);  // 1600 samples; the odd byte is left out
  browser::PageSendArrayBuffer(instance, bytes);
  WaitFor(instance, "stopped");
  // No engine open any more: an array buffer detects nothing and posts nothing.
  browser::PageSendArrayBuffer(instance, bytes);
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  // A new "r" opens the engine again.
  SendAndWait(instance, "r", "audio");
  browser::PageSendArrayBuffer(instance, bytes);
  WaitFor(instance, "stopped", 2);
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "model_loaded", "audio", "hotword", "stopped",
                                      "audio", "hotword", "stopped"}));
}

TEST_F(ModuleTest, OnlyTheFirstByteChoosesTheCommandAndOtherVarsAreIgnored) {
  PP_Instance instance = Start();
  ServeModel(EveryStepModel());
  browser::PageSendString(instance, "h16000");
  SendAndWait(instance, ModelCommand(), "audio");
  for (const char* ignored : {"x", "c", "q", "", "m"}) browser::PageSendString(instance, ignored);
  browser::PageSendVar(instance, PP_MakeInt32(115));  // 's'
  browser::PageSendVar(instance, PP_MakeBool(PP_TRUE));
  browser::PageSendVar(instance,
                       GetTable<PPB_VarDictionary_1_0>("PPB_VarDictionary;1.0")->Create());
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "model_loaded", "audio"}));
  SendAndWait(instance, "stop listening", "stopped");  // any word beginning with s stops
  SendAndWait(instance, "resume", "audio");            // and one beginning with r listens
  browser::PageSendArrayBuffer(instance, std::vector<uint8_t>(3200, 0));
  WaitFor(instance, "stopped", 2);
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "model_loaded", "audio", "stopped", "audio",
                                      "hotword", "stopped"}));
}

TEST_F(ModuleTest, CommandArgumentsAreReadInsideTheirLength) {
  // Each case: the commands, then whether a session without a track opens ("audio").
  struct Case {
    std::vector<std::string> commands;
    bool opens;
  } cases[] = {
      {{"h16000"}, true},
      {{"h 16000"}, true},             // leading blank skipped
      {{"h16000", "h1600000"}, true},  // seven argument bytes: ignored
      {{"h16000", "h"}, false},        // "h" alone sets 0
      {{"h-1"}, false},                // wraps to 2^32 - 1
      {{"h100000"}, true},
      {{"h100001"}, false},
      {{"h99999999999"}, false},  // ignored, the rate stays 0
      {{"h+8000x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.back());
    PP_Instance instance = Start("parse-" + std::to_string(&c - cases) + ".so");
    ServeModel(EveryStepModel());
    for (const std::string& command : c.commands) browser::PageSendString(instance, command);
    SendAndWait(instance, ModelCommand(), "model_loaded");
    ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
    EXPECT_EQ(Count(browser::PageStrings(instance), "audio"), c.opens ? 1u : 0u);
    Unload();
  }
}

TEST_F(ModuleTest, TheCaptureSettingSkipsOneSeparatorByte) {
  struct Case {
    std::vector<std::string> commands;
    bool dictionary;  // capture on: the dictionary comes before "hotword"
  } cases[] = {
      {{"l:1"}, true},         {{"l 1"}, true},
      {{"l=1x"}, true},        {{"l1"}, false},  // shorter than 3 bytes: ignored
      {{"l10"}, false},                          // the 1 is the separator: 0
      {{"l:1", "l:0"}, false},
      {{"l:1", "l:"}, true},  // nothing after the separator: ignored, the setting stays 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.back());
    PP_Instance instance = Start("capture-" + std::to_string(&c - cases) + ".so");
    ServeModel(EveryStepModel());
    SendTrack(instance, Track(std::vector<int16_t>(kRate, 0)));
    for (const std::string& command : c.commands) browser::PageSendString(instance, command);
    SendAndWait(instance, ModelCommand(), "stopped");
    EXPECT_EQ(DictionariesPosted(instance), c.dictionary ? 1u : 0u);
    Unload();
  }
}

// A setting of more seconds than a ring can hold (any number past 2^31 - 1 clamps to it, none
// wraps round to a small one) halts the session at its first buffer with the engine closed, so
// that a later setting and "r" open it again: "audio", then the detection with its capture.
TEST_F(ModuleTest, ASessionHaltedByACaptureTooLongListensAgainWithTheNextSetting) {
  for (const char* setting : {"l:2147483647", "l:4294967297", "l:99999999999"}) {
    SCOPED_TRACE(setting);
    PP_Instance instance = Start(std::string("halt-") + (setting + 2) + ".so");
    ServeModel(EveryStepModel());
    const PP_Resource track = Track(std::vector<int16_t>(kRate, 0));
    SendTrack(instance, track);
    browser::PageSendString(instance, setting);
    SendAndWait(instance, ModelCommand(), "model_loaded");
    ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
    EXPECT_EQ(browser::PageStrings(instance),
              (std::vector<std::string>{"model", "ms_configured", "model_loaded"}));
    EXPECT_EQ(browser::TrackGetInfo(track).buffers_delivered, 1);

    browser::PageSendString(instance, "l:1");
    SendAndWait(instance, "r", "stopped");
    EXPECT_EQ(browser::PageStrings(instance),
              (std::vector<std::string>{"model", "ms_configured", "model_loaded", "audio",
                                        "hotword", "stopped"}));
    const std::vector<Capture> captures = Captures(instance);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].channels, 1);
    EXPECT_EQ(captures[0].samples.size(), 1600u) << "the one buffer of the new session";
    Unload();
  }
}

// The capture's length is the setting when the detection comes, not the ring's: "l:2" when the
// session opens its ring, "l:1" before the detection, and the dictionary holds the last second.
// The session listens to a first track to its end (it halts there with the engine open) and
// goes on with a second one after "r".
TEST_F(ModuleTest, TheCaptureHoldsTheSecondsSetWhenTheDetectionComes) {
  PP_Instance instance = Start();
  ServeModel(ToneSpeakerModel());  // detects 2.5 s into an utterance, never on silence
  const PP_Resource first = Track(std::vector<int16_t>(3 * kRate / 2, 0));
  const std::vector<int16_t> audio = ToneUtterances(1);
  const size_t heard = ListenOnAcrossTwoTracks(instance, first, "l:2", "l:1", audio);
  const std::vector<Capture> captures = Captures(instance);
  ASSERT_EQ(captures.size(), 1u);
  ASSERT_GE(heard, kRate);
  EXPECT_EQ(captures[0].samples,
            std::vector<int16_t>(audio.begin() + static_cast<std::ptrdiff_t>(heard - kRate),
                                 audio.begin() + static_cast<std::ptrdiff_t>(heard)));
}

// A ring opened for stereo frames takes a mono buffer as half as many frames (its samples in
// pairs), never reading past the buffer's end: a stereo track first, a mono one after it.
TEST_F(ModuleTest, AMonoBufferAfterAStereoOneGivesTheRingHalfItsSamplesAsFrames) {
  PP_Instance instance = Start();
  ServeModel(ToneSpeakerModel());
  const std::vector<int16_t> stereo(kRate, 0);  // 0.5 s of stereo silence
  const PP_Resource first = Track(stereo, 2);
  const std::vector<int16_t> mono = ToneUtterances(1);
  const size_t heard = ListenOnAcrossTwoTracks(instance, first, "l:3", "", mono);
  const std::vector<Capture> captures = Captures(instance);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].channels, 2);
  // Each mono buffer of n samples went in as n / 2 frames; 3 s of frames hold all of it.
  ASSERT_LT(stereo.size() + heard, 3u * 2u * kRate);
  std::vector<int16_t> expected = stereo;
  expected.insert(expected.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(heard));
  EXPECT_EQ(captures[0].samples, expected);
}

// An array buffer counts 2 bytes a sample: a buffer whose bytes, but not its samples, reach the
// first network step detects nothing; the sample that completes the step, in a later buffer,
// detects.
TEST_F(ModuleTest, RawAudioDetectsOnlyWhenItsSamplesReachTheFirstStep) {
  const std::vector<uint8_t> model = EveryStepModel();
  const uint32_t step = SamplesToFirstDetection(model);
  ASSERT_GT(step, 2u);
  PP_Instance instance = Start();
  ServeModel(model);
  browser::PageSendString(instance, "h16000");
  SendAndWait(instance, ModelCommand(), "audio");
  const uint32_t first_bytes = step + step % 2;  // step samples' worth of bytes or one more
  browser::PageSendArrayBuffer(instance, std::vector<uint8_t>(first_bytes, 0));
  browser::PageSendArrayBuffer(instance,
                               std::vector<uint8_t>(2 * (step - first_bytes / 2 - 1), 0));
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "model_loaded", "audio"}));
  browser::PageSendArrayBuffer(instance, std::vector<uint8_t>(2, 0));  // the step's last sample
  WaitFor(instance, "stopped");
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "model_loaded", "audio", "hotword", "stopped"}));
}

// A message for an instance the module did not create is not handled: no command runs, nothing
// is posted; the same message for its own instance is.
TEST_F(ModuleTest, AMessageForAnotherInstanceIsIgnored) {
  PP_Instance instance = Start();
  void* library = dlopen(HOTWORD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);  // the loaded module
  ASSERT_NE(library, nullptr) << dlerror();
  auto get = reinterpret_cast<PP_GetInterface_Func>(dlsym(library, PPP_GET_INTERFACE_NAME));
  ASSERT_NE(get, nullptr);
  const auto* messaging = static_cast<const PPP_Messaging_1_0*>(get("PPP_Messaging;1.0"));
  ASSERT_NE(messaging, nullptr);
  const auto* var = GetTable<PPB_Var_1_2>("PPB_Var;1.2");
  for (const char* command : {"s", "f", "r"}) {
    PP_Var message = var->VarFromUtf8(command, 1);
    messaging->HandleMessage(instance + 1, message);
    var->Release(message);
  }
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(instance), std::vector<std::string>{"model"});
  PP_Var stop = var->VarFromUtf8("s", 1);
  messaging->HandleMessage(instance, stop);
  var->Release(stop);
  WaitFor(instance, "stopped");
  EXPECT_EQ(browser::PageStrings(instance), (std::vector<std::string>{"model", "stopped"}));
  dlclose(library);
}

TEST_F(ModuleTest, TheEntryPointsServeWholeNamesOnlyAndOneInstance) {
  void* library = dlopen(HOTWORD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get = reinterpret_cast<PP_GetInterface_Func>(dlsym(library, PPP_GET_INTERFACE_NAME));
  ASSERT_NE(get, nullptr);
  EXPECT_NE(get("PPP_Instance;1.1"), nullptr);
  EXPECT_NE(get("PPP_Messaging;1.0"), nullptr);
  for (const char* name :
       {"PPP_Messaging;1.0 ", "PPP_Messaging;1.00", "PPP_Messaging;1.1", "PPP_Messaging;1",
        "PPP_Instance;1.0", "PPP_Instance", "", "PPB_Var;1.2"}) {
    EXPECT_EQ(get(name), nullptr) << '"' << name << '"';
  }
  // Only the three entry points are exported.
  EXPECT_EQ(dlsym(library, "_ZN7hotword6plugin13HandleMessageEi6PP_Var"), nullptr);
  dlclose(library);

  PP_Instance instance = Start();
  ASSERT_NE(instance, 0);
  EXPECT_EQ(browser::InstanceCreate(modules_.back()), 0) << "a second instance is refused";
  EXPECT_EQ(browser::PageStrings(instance), std::vector<std::string>{"model"});
}

// Everything the host holds is released once: an open engine with a capture ring, a voice print
// and recordings, the model bytes, released by DidDestroy and again (as nothing) by the shutdown.
TEST_F(ModuleTest, DestroyThenShutdownReleasesEverythingOnce) {
  PP_Instance instance = Enrol(1, 3);
  // A session with its engine open in the middle of the third utterance.
  browser::PageSendString(instance, "a");
  ASSERT_TRUE(browser::LoopRunUntil(
      [&] { return Count(browser::PageStrings(instance), "audio") >= 3; }, kWait));
  browser::InstanceDestroy(instance);
  Unload();  // PPP_ShutdownModule after DidDestroy; the fixture checks the counts
}

// Every buffer goes back to the track that lent it, whatever track the page hands over while the
// request for it is out: the session goes on with the new track, and both tracks end with none of
// their buffers lent and no recycle refused.
void ExpectEveryBufferBack(PP_Resource track, const char* name) {
  const browser::TrackInfo info = browser::TrackGetInfo(track);
  EXPECT_GT(info.buffers_delivered, 0) << name;
  EXPECT_EQ(info.buffers_out, 0) << name;
  EXPECT_EQ(info.recycle_faults, 0) << name;
  EXPECT_EQ(info.recycles, info.buffers_delivered) << name;
}

TEST_F(ModuleTest, ABufferRequestedFromOneTrackGoesBackToItWhenASecondTrackArrives) {
  PP_Instance instance = Start();
  ServeModel(ToneSpeakerModel());  // never detects on silence
  const PP_Resource first = Track(std::vector<int16_t>(3 * kRate, 0), 1, true);
  SendTrack(instance, first);
  // The session that starts after the download opens at the first buffer; the next one is
  // requested from the first track and comes a buffer's duration later.
  SendAndWait(instance, ModelCommand(), "audio");
  const PP_Resource second = Track(std::vector<int16_t>(kRate, 0));
  SendTrack(instance, second);
  ASSERT_TRUE(browser::LoopRunUntil([&] { return browser::TrackGetInfo(second).ended; }, kWait));
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  ExpectEveryBufferBack(first, "first track");
  ExpectEveryBufferBack(second, "second track");
  EXPECT_EQ(browser::PageStrings(instance),
            (std::vector<std::string>{"model", "ms_configured", "model_loaded", "audio",
                                      "ms_configured"}));
}

TEST_F(ModuleTest, ABufferRequestedBeforeTheInstanceWasDestroyedGoesBackToItsTrack) {
  PP_Instance instance = Start();
  ServeModel(ToneSpeakerModel());
  const PP_Resource first = Track(std::vector<int16_t>(3 * kRate, 0), 1, true);
  SendTrack(instance, first);
  SendAndWait(instance, ModelCommand(), "audio");
  // A new instance of the same module is handed a track at once, while the request the old
  // instance's session made is still out.
  browser::InstanceDestroy(instance);
  PP_Instance again = browser::InstanceCreate(modules_.back());
  ASSERT_NE(again, 0);
  WaitFor(again, "model");
  const PP_Resource second = Track(std::vector<int16_t>(kRate, 0));
  SendTrack(again, second);
  ASSERT_TRUE(browser::LoopRunUntil(
      [&] { return browser::TrackGetInfo(first).buffers_delivered >= 2; }, kWait));
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  ExpectEveryBufferBack(first, "first track");
  EXPECT_EQ(browser::TrackGetInfo(second).buffers_delivered, 0) << "no session was started";
  EXPECT_EQ(browser::PageStrings(again), (std::vector<std::string>{"model", "ms_configured"}));
}

// The host never calls through a table the browser withholds: each missing table makes the step
// that needs it fail as the nearest failure of the host does.
struct WithheldCase {
  const char* table;
  std::vector<std::string> strings;  // what the page hears of the full run
  bool session;                      // a listening session takes a buffer
  bool dictionary;                   // the capture dictionary comes before "hotword"
};

void PrintTo(const WithheldCase& c, std::ostream* out) { *out << c.table; }

class HostWithoutATableTest : public ModuleTest,
                              public ::testing::WithParamInterface<WithheldCase> {
 protected:
  HostWithoutATableTest() { options().withheld_interfaces = {GetParam().table}; }
};

const std::vector<std::string> kNoDownload = {"model", "ms_configured"};

TEST_P(HostWithoutATableTest, TheRunStopsWhereTheTableIsNeeded) {
  const WithheldCase& c = GetParam();
  PP_Instance instance = Start();
  ServeModel(EveryStepModel());
  PP_Resource track = Track(std::vector<int16_t>(kRate, 0));
  browser::PageSendResource(instance, track);
  browser::PageSendString(instance, "l:1");
  browser::PageSendString(instance, ModelCommand());
  if (c.strings.size() > 1) WaitFor(instance, c.strings.back());
  if (c.session) {
    ASSERT_TRUE(
        browser::LoopRunUntil([&] { return browser::TrackGetInfo(track).recycles >= 1; }, kWait));
  }
  ASSERT_TRUE(browser::LoopRunUntilIdle(kWait));
  EXPECT_EQ(browser::PageStrings(instance), c.strings);
  EXPECT_EQ(DictionariesPosted(instance), c.dictionary ? 1u : 0u);
  EXPECT_EQ(browser::TrackGetInfo(track).buffers_out, 0);
  Unload();  // waits for any file worker still running
}

INSTANTIATE_TEST_SUITE_P(
    EachTable, HostWithoutATableTest,
    ::testing::Values(
        WithheldCase{"PPB_Var;1.2", {}, false, false},  // "model" goes out as an undefined var
        WithheldCase{"PPB_Messaging;1.2", {}, true, false},
        WithheldCase{"PPB_MediaStreamAudioTrack;0.1", {"model", "model_loaded"}, false, false},
        WithheldCase{
            "PPB_AudioBuffer;0.1", {"model", "ms_configured", "model_loaded"}, false, false},
        WithheldCase{"PPB_VarArrayBuffer;1.0", kFullRun, true, false},
        WithheldCase{"PPB_VarDictionary;1.0", kFullRun, true, false},
        WithheldCase{"PPB_MessageLoop;1.0", kNoDownload, false, false},
        WithheldCase{"PPB_Core;1.0", kNoDownload, false, false},
        WithheldCase{"PPB_URLLoader;1.0", kNoDownload, false, false},
        WithheldCase{"PPB_URLRequestInfo;1.0", kNoDownload, false, false},
        WithheldCase{"PPB_FileStorage(Dev);0.1", kFullRun, true, true}),
    [](const ::testing::TestParamInfo<WithheldCase>& param_info) {
      std::string name;
      for (const char* p = param_info.param.table; *p != ';' && *p != '(' && *p != '\0'; ++p) {
        name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace hotword
