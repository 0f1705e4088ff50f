// The runner as a person runs it: the built hotword-run as a subprocess, with the real module, the
// model served from its own loopback origin and storage in a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/runner/audio_file.h"
#include "platform/runner/model_server.h"
#include "testing/browser/loopback_server.h"
#include "testing/browser/wav_file.h"
#include "testing/demo_audio.h"
#include "testing/demo_models.h"
#include "testing/model_writer.h"

extern "C" char** environ;

namespace hotword {
namespace runner {
namespace {

namespace fs = std::filesystem;
using Response = testing::LoopbackServer::Response;

const std::string kRunPath = HOTWORD_RUN_PATH;
const std::string kDemoDir = HOTWORD_DEMO_DIR;

// A running hotword-run: standard input and output through pipes, standard error into a file;
// env, when given, is its whole environment.
class Process {
 public:
  // unread: standard output is a pipe that nobody reads (its reader is gone from the start).
  Process(const std::vector<std::string>& args, const std::string& stderr_path,
          const std::vector<std::string>* env = nullptr, bool unread = false) {
    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
    if (unread) {
      close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(in_pipe[0]);
      close(in_pipe[1]);
      if (out_pipe[0] >= 0) close(out_pipe[0]);
      close(out_pipe[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kRunPath.c_str()));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      if (env != nullptr) {
        std::vector<char*> envp;
        for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        execve(kRunPath.c_str(), argv.data(), envp.data());
        _exit(127);
      }
      execv(kRunPath.c_str(), argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
  }
  ~Process() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // Writes all of bytes in pieces of the given sizes, taken in turn.
  bool Write(const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces) {
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
      const size_t piece = std::min(pieces[i % pieces.size()], bytes.size() - at);
      size_t done = 0;
      while (done < piece) {
        const ssize_t wrote = write(stdin_, bytes.data() + at + done, piece - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
      }
      at += piece;
    }
    return true;
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output, without its newline; false at the end of output.
  bool ReadLine(std::string* line) {
    for (;;) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        *line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t got = read(stdout_, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(got));
    }
  }

  void Signal(int signal_number) { kill(pid_, signal_number); }

  // Reads the rest of the output, then the exit status (128 + signal for a killed process).
  int Wait(std::vector<std::string>* lines) {
    std::string line;
    while (stdout_ >= 0 && ReadLine(&line)) lines->push_back(line);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
  std::string pending_;
};

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct RunResult {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run that ends before taking all of its standard input makes the writer's write fail.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/hotword_runner_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    storage_ = dir_ + "/storage";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs hotword-run to its end; feeds stdin_bytes through the pipe in the given pieces. A run
  // that has not ended after kHangSeconds is killed (status 128 + SIGKILL): it would never end.
  RunResult Run(std::vector<std::string> args, const std::vector<uint8_t>& stdin_bytes = {},
                const std::vector<size_t>& pieces = {4096},
                const std::vector<std::string>* env = nullptr, bool unread = false) {
    const std::string err_path = dir_ + "/stderr.txt";
    RunResult result;
    Process process(args, err_path, env, unread);
    if (!process.started()) return result;
    std::thread writer([&] {
      process.Write(stdin_bytes, pieces);
      process.CloseStdin();
    });
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(kHangSeconds), [&] { return done; })) {
        process.Signal(SIGKILL);
      }
    });
    result.status = process.Wait(&result.lines);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_one();
    watchdog.join();
    writer.join();
    result.errors = FileText(err_path);
    return result;
  }

  static constexpr int kHangSeconds = 90;

  std::string DemoModel() const { return kDemoDir + "/demo_model.bin"; }
  // The chime model with a speaker network, written into the test's directory.
  std::string SpeakerModelWrite() const;
  // A detect run on the storage over voices B, A, B with model: only voice A is heard.
  void ExpectOnlyVoiceAIsHeard(const std::string& model);
  std::string DemoWav() const { return kDemoDir + "/demo.wav"; }

  std::string dir_;
  std::string storage_;
};

std::vector<nlohmann::json> Parsed(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> parsed;
  for (const std::string& line : lines) {
    parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_FALSE(parsed.back().is_discarded()) << "not JSON: " << line;
  }
  return parsed;
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> texts;
  for (const nlohmann::json& line : lines) {
    if (line.contains("message") && line["message"].is_string()) texts.push_back(line["message"]);
  }
  return texts;
}

// The audio positions (seconds) printed with each "hotword".
std::vector<double> HotwordSeconds(const std::vector<nlohmann::json>& lines) {
  std::vector<double> seconds;
  for (const nlohmann::json& line : lines) {
    if (line.value("message", "") != "hotword") continue;
    EXPECT_TRUE(line.contains("audio_seconds")) << line.dump();
    seconds.push_back(line.value("audio_seconds", -1.0));
  }
  return seconds;
}

// demo_chimes.txt: the sample offset at which each chime of demo.wav begins, one a line; in
// seconds of demo.wav's rate.
std::vector<double> DemoChimeStarts() {
  AudioFileInfo info;
  std::string error;
  EXPECT_TRUE(AudioFileProbe(kDemoDir + "/demo.wav", &info, &error)) << error;
  std::vector<double> starts;
  std::istringstream lines(FileText(kDemoDir + "/demo_chimes.txt"));
  double offset = 0.0;
  while (info.sample_rate != 0 && lines >> offset) starts.push_back(offset / info.sample_rate);
  return starts;
}

// One hotword per chime, each carried by a buffer that starts inside its chime or within two
// buffers (0.2 s) after its end: the detection completes with the chime's second tone.
void ExpectChimes(const std::vector<double>& hotwords) {
  const std::vector<double> starts = DemoChimeStarts();
  ASSERT_FALSE(starts.empty());
  ASSERT_EQ(hotwords.size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE("chime " + std::to_string(i));
    EXPECT_GE(hotwords[i], starts[i]);
    EXPECT_LE(hotwords[i], starts[i] + testing::kChimeSeconds + 0.2);
  }
}

// demo.wav's samples (mono, 16000 Hz).
std::vector<int16_t> DemoSamples() {
  AudioFileInfo info;
  std::vector<int16_t> samples;
  std::string error;
  EXPECT_TRUE(AudioFileRead(kDemoDir + "/demo.wav", &info, &samples, &error)) << error;
  EXPECT_EQ(info.channels, 1u);
  EXPECT_EQ(info.sample_rate, 16000u);
  return samples;
}

// Each sample repeated on every one of channels channels.
std::vector<int16_t> Interleaved(const std::vector<int16_t>& mono, uint32_t channels) {
  std::vector<int16_t> samples;
  samples.reserve(mono.size() * channels);
  for (int16_t sample : mono) samples.insert(samples.end(), channels, sample);
  return samples;
}

std::vector<float> Floats(const std::vector<int16_t>& samples) {
  std::vector<float> values(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) values[i] = static_cast<float>(samples[i]) / 32768;
  return values;
}

std::vector<uint8_t> PcmBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint16_t word = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(word & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(word >> 8);
  }
  return bytes;
}

std::vector<uint8_t> DemoPcmBytes() { return PcmBytes(DemoSamples()); }

// The last line of a run, which says how it ended.
void ExpectEnd(const std::vector<nlohmann::json>& lines, int exit_status, double audio_seconds,
               int64_t hotwords) {
  ASSERT_FALSE(lines.empty());
  const nlohmann::json& end = lines.back();
  EXPECT_EQ(end.value("message", ""), "end") << end.dump();
  EXPECT_EQ(end.value("exit", -1), exit_status) << end.dump();
  EXPECT_NEAR(end.value("audio_seconds", -1.0), audio_seconds, 0.001) << end.dump();
  EXPECT_EQ(end.value("hotwords", int64_t{-1}), hotwords) << end.dump();
  const std::vector<std::string> messages = Messages(lines);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "end"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "hotword"), hotwords);
}

TEST_F(RunnerTest, DemoFlowPrintsOneHotwordPerChimeAtItsPlace) {
  const RunResult result =
      Run({"--model", DemoModel(), "--audio", DemoWav(), "--storage", storage_});
  ASSERT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  const std::vector<nlohmann::json> lines = Parsed(result.lines);
  const std::vector<std::string> messages = Messages(lines);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "model");
  EXPECT_EQ(messages[1], "ms_configured");
  EXPECT_EQ(messages[2], "model_loaded");
  EXPECT_EQ(messages[3], "audio");
  // Every "hotword" is followed by "stopped", and the page listens again ("audio").
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] != "hotword") continue;
    ASSERT_LT(i + 1, messages.size());
    EXPECT_EQ(messages[i + 1], "stopped");
  }
  ExpectChimes(HotwordSeconds(lines));
  ExpectEnd(lines, 0, static_cast<double>(DemoSamples().size()) / 16000,
            static_cast<int64_t>(DemoChimeStarts().size()));
  double last_time = 0.0;
  for (const nlohmann::json& line : lines) {
    EXPECT_GE(line.value("time", -1.0), last_time) << line.dump();
    last_time = line.value("time", -1.0);
  }
}

// The same audio through standard input in uneven pieces (odd byte counts split samples), fed
// as array buffers, played by a page script, and the model from another origin: the same
// hotwords at the same places.
TEST_F(RunnerTest, EveryWayOfFeedingTheDemoGivesTheSameHotwords) {
  const std::string script_path = dir_ + "/page.txt";
  std::ofstream(script_path) << "# raw audio after \"h\" and \"r\"\n"
                                "wait model\n"
                                "model\n"
                                "wait model_loaded 30\n"
                                "send h16000\n"
                                "send r\n"
                                "wait audio\n"
                                "feed 5\n"
                                "wait hotword 1\n"
                                "send r\n"
                                "feed 5.5\n"
                                "wait hotword 1\n"
                                "send r\n"
                                "feed 5.5\n"
                                "wait hotword 1\n"
                                "send r\n"
                                "feed\n"
                                "quit\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool from_stdin;
  };
  testing::LoopbackServer server;
  server.ServeFile("/chime.bin", DemoModel());
  const Case cases[] = {
      {"stdin",
       {"--model", DemoModel(), "--audio", "-", "--rate", "16000", "--channels", "1"},
       true},
      {"raw", {"--model", DemoModel(), "--audio", DemoWav(), "--raw"}, false},
      {"script", {"--model", DemoModel(), "--audio", DemoWav(), "--page", script_path}, false},
      {"model url", {"--model-url", server.Url("/chime.bin"), "--audio", DemoWav()}, false},
  };
  const std::vector<uint8_t> pcm = DemoPcmBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--storage", storage_});
    const RunResult result =
        c.from_stdin ? Run(args, pcm, {1, 4097, 333, 20000, 7, 64000}) : Run(args);
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::vector<nlohmann::json> lines = Parsed(result.lines);
    std::vector<double> hotwords = HotwordSeconds(lines);
    ExpectChimes(hotwords);
  }
}

TEST_F(RunnerTest, FailuresGiveOneLineErrorAndNonZeroExit) {
  const std::string garbage = dir_ + "/garbage.bin";
  std::ofstream(garbage) << std::string(3000, '\x5a') << "not a model";
  const std::string empty = dir_ + "/empty.bin";
  std::ofstream{empty};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error_part;
  };
  const Case cases[] = {
      {"missing model file",
       {"--model", dir_ + "/none.bin", "--audio", DemoWav()},
       "cannot read the model file"},
      {"empty model file", {"--model", empty, "--audio", DemoWav()}, "is empty"},
      {"refused model",
       {"--model", garbage, "--audio", DemoWav()},
       "is not a model file this engine accepts"},
      {"refused model, raw",
       {"--model", garbage, "--audio", DemoWav(), "--raw"},
       "is not a model file this engine accepts"},
      {"unknown flag", {"--model", DemoModel(), "--audio", DemoWav(), "--bogus"}, "--bogus"},
      {"missing audio file",
       {"--model", DemoModel(), "--audio", dir_ + "/none.wav"},
       "cannot read the audio file"},
      {"audio that is no sound",
       {"--model", DemoModel(), "--audio", garbage},
       "cannot read the audio file"},
      {"module that does not load",
       {"--model", DemoModel(), "--audio", DemoWav(), "--module", garbage},
       "does not load"},
      {"no model", {"--audio", DemoWav()}, "no model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--storage", storage_});
    const RunResult result = Run(args);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.errors.find(c.error_part), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.rfind("hotword-run: ", 0), 0u) << result.errors;
    ASSERT_FALSE(result.errors.empty());
    EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
  }
}

// Ctrl-C while the module waits for audio that does not come: the instance is destroyed, the
// module shut down, and the program ends (cleanly under the sanitizers' leak check).
TEST_F(RunnerTest, InterruptEndsTheRunCleanly) {
  const std::string err_path = dir_ + "/stderr.txt";
  Process process({"--model", DemoModel(), "--audio", "-", "--storage", storage_}, err_path);
  ASSERT_TRUE(process.started());
  std::string line;
  bool loaded = false;
  while (!loaded && process.ReadLine(&line)) {
    loaded = line.find("\"model_loaded\"") != std::string::npos;
  }
  ASSERT_TRUE(loaded);
  process.Signal(SIGINT);
  std::vector<std::string> rest;
  EXPECT_EQ(process.Wait(&rest), 130);
  EXPECT_EQ(FileText(err_path), "hotword-run: interrupted\n");
}

void BytesWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Utterances of the chime by the demo voices, one after another, mono at 16000 Hz.
std::string UtterancesWrite(const std::string& path,
                            const std::vector<testing::DemoVoice>& voices) {
  std::vector<int16_t> samples;
  uint32_t seed = 11;
  for (testing::DemoVoice voice : voices) {
    const testing::DemoClip clip = testing::MakeUtterance(16000, voice, seed++);
    samples.insert(samples.end(), clip.samples.begin(), clip.samples.end());
  }
  EXPECT_TRUE(testing::WriteWav(path, samples, 16000, 1));
  return path;
}

std::string RunnerTest::SpeakerModelWrite() const {
  const std::string model = dir_ + "/speaker_model.bin";
  BytesWrite(model, testing::WriteModel(testing::ChimeSpeakerModelSpec()));
  return model;
}

void RunnerTest::ExpectOnlyVoiceAIsHeard(const std::string& model) {
  using testing::DemoVoice;
  const std::string check_audio =
      UtterancesWrite(dir_ + "/check.wav", {DemoVoice::kB, DemoVoice::kA, DemoVoice::kB});
  const RunResult detect = Run({"--model", model, "--audio", check_audio, "--storage", storage_});
  ASSERT_EQ(detect.status, 0) << detect.errors;
  const std::vector<double> hotwords = HotwordSeconds(Parsed(detect.lines));
  ASSERT_EQ(hotwords.size(), 1u);
  // Voice A's chime lies in the second utterance of about 2 s, at 0.6 s into it.
  EXPECT_GT(hotwords[0], 2.0);
  EXPECT_LT(hotwords[0], 4.0);
}

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Enrolment of voice A with 1 s of capture: three utterances, each with its capture WAV, then the
// voice print and three recordings in storage. A later detect run on that storage accepts voice A
// and drops voice B.
TEST_F(RunnerTest, EnrolFlowStoresAVoicePrintThatDetectionThenChecks) {
  const std::string model = SpeakerModelWrite();
  using testing::DemoVoice;
  const std::string enrol_audio = UtterancesWrite(
      dir_ + "/enrol.wav", {DemoVoice::kA, DemoVoice::kA, DemoVoice::kA, DemoVoice::kA});
  const RunResult enrol = Run({"enrol", "--model", model, "--audio", enrol_audio, "--storage",
                               storage_, "--capture", "1", "--capture-dir", dir_});
  ASSERT_EQ(enrol.status, 0) << enrol.errors;
  const std::vector<nlohmann::json> lines = Parsed(enrol.lines);
  const std::vector<std::string> messages = Messages(lines);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "hotword"), 3);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "sm_saved");
  ExpectEnd(lines, 0, lines.back().value("audio_seconds", -1.0), 3);
  int captures = 0;
  for (const nlohmann::json& line : lines) {
    if (line.value("message", "") != "capture") continue;
    ++captures;
    EXPECT_EQ(line.value("channels", 0), 1);
    EXPECT_EQ(line.value("bytes_per_sample", 0), 2);
    EXPECT_EQ(line.value("sample_rate", 0), 16000);
    testing::WavAudio wav;
    ASSERT_TRUE(testing::ReadWav(line.value("wav", ""), &wav)) << line.dump();
    EXPECT_EQ(wav.samples.size(), line.value("frames", 0u));
    EXPECT_EQ(wav.samples.size(), 16000u);  // the ring was full: 1 s
  }
  EXPECT_EQ(captures, 3);

  EXPECT_GT(fs::file_size(storage_ + "/speaker_model.data"), 0u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string recording = FileText(storage_ + "/utterance-" + std::to_string(i) + ".raw");
    ASSERT_GE(recording.size(), 16u);
    EXPECT_EQ(U32At(recording, 0), 1u);
    EXPECT_EQ(U32At(recording, 4), 2u);
    EXPECT_EQ(U32At(recording, 8), 16000u);
    EXPECT_EQ(U32At(recording, 12), recording.size() - 16);
  }

  ExpectOnlyVoiceAIsHeard(model);
}

// An enrolment into a storage that holds another speaker's voice print starts a fresh speaker:
// afterwards detection accepts the new voice only. (The host's own detection session, started
// after "model_loaded", opens its engine with the stored voice print loaded; the runner hands the
// track over only after that, so that "b" opens the enrolment's engine itself.)
TEST_F(RunnerTest, EnrolAgainReplacesTheStoredVoicePrint) {
  const std::string model = SpeakerModelWrite();
  using testing::DemoVoice;
  const std::string voice_b = UtterancesWrite(
      dir_ + "/b.wav", {DemoVoice::kB, DemoVoice::kB, DemoVoice::kB, DemoVoice::kB});
  const std::string voice_a = UtterancesWrite(
      dir_ + "/a.wav", {DemoVoice::kA, DemoVoice::kA, DemoVoice::kA, DemoVoice::kA});
  for (const std::string& audio : {voice_b, voice_a}) {
    SCOPED_TRACE(audio);
    const RunResult enrol =
        Run({"enrol", "--model", model, "--audio", audio, "--storage", storage_});
    ASSERT_EQ(enrol.status, 0) << enrol.errors;
    ExpectEnd(Parsed(enrol.lines), 0, Parsed(enrol.lines).back().value("audio_seconds", -1.0), 3);
  }
  ExpectOnlyVoiceAIsHeard(model);
}

// Float and double files, several channels in a file or on standard input, through the track and
// as array buffers: the same hotwords as the mono 16-bit demo. Several channels are mixed down,
// and standard error says so once, before the audio starts.
TEST_F(RunnerTest, FloatAndMultiChannelAudioIsHeardLikeTheMonoDemo) {
  const std::vector<int16_t> demo = DemoSamples();
  const std::string float_wav = dir_ + "/float.wav";
  const std::string double_wav = dir_ + "/double.wav";
  const std::string stereo_wav = dir_ + "/stereo.wav";
  const std::string float_stereo_wav = dir_ + "/float_stereo.wav";
  ASSERT_TRUE(testing::WriteWavFloat(float_wav, Floats(demo), 16000, 1));
  ASSERT_TRUE(testing::WriteWavFloat(double_wav, Floats(demo), 16000, 1, true));
  ASSERT_TRUE(testing::WriteWav(stereo_wav, Interleaved(demo, 2), 16000, 2));
  ASSERT_TRUE(testing::WriteWavFloat(float_stereo_wav, Floats(Interleaved(demo, 3)), 16000, 3));
  const std::string mixed =
      " channels; the models are single-channel, so the runner mixes them "
      "down to one\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool stereo_stdin;
    std::string errors;
  } const kCases[] = {
      {"float", {"--audio", float_wav}, false, ""},
      {"float, raw", {"--audio", float_wav, "--raw"}, false, ""},
      {"double", {"--audio", double_wav}, false, ""},
      {"stereo", {"--audio", stereo_wav}, false, "hotword-run: " + stereo_wav + " has 2" + mixed},
      {"stereo, raw",
       {"--audio", stereo_wav, "--raw"},
       false,
       "hotword-run: " + stereo_wav + " has 2" + mixed},
      {"three float channels",
       {"--audio", float_stereo_wav},
       false,
       "hotword-run: " + float_stereo_wav + " has 3" + mixed},
      {"stereo standard input",
       {"--audio", "-", "--channels", "2"},
       true,
       "hotword-run: standard input has 2" + mixed},
  };
  const std::vector<uint8_t> stereo_pcm = PcmBytes(Interleaved(demo, 2));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--model", DemoModel(), "--storage", storage_});
    const RunResult result = c.stereo_stdin ? Run(args, stereo_pcm, {1, 4097, 333}) : Run(args);
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, c.errors);
    ExpectChimes(HotwordSeconds(Parsed(result.lines)));
  }
}

// Audio that holds nothing, from a file, as array buffers or on standard input, ends the run as
// the end of any audio does; an enrolment then fails naming what it heard.
TEST_F(RunnerTest, AudioThatEndsAtOnceEndsTheRun) {
  const std::string empty_wav = dir_ + "/empty.wav";
  ASSERT_TRUE(testing::WriteWav(empty_wav, {}, 16000, 1));
  const std::string speaker_model = SpeakerModelWrite();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* errors;
  } const kCases[] = {
      {"empty file", {"--model", DemoModel(), "--audio", empty_wav}, 0, ""},
      {"empty file, raw", {"--model", DemoModel(), "--audio", empty_wav, "--raw"}, 0, ""},
      {"empty file, real time",
       {"--model", DemoModel(), "--audio", empty_wav, "--realtime"},
       0,
       ""},
      {"nothing on standard input", {"--model", DemoModel(), "--audio", "-"}, 0, ""},
      {"enrolment",
       {"enrol", "--model", speaker_model, "--audio", empty_wav},
       1,
       "hotword-run: the audio ended after 0 of 3 utterances\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--storage", storage_});
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, c.status) << result.errors;
    EXPECT_EQ(result.errors, c.errors);
    ExpectEnd(Parsed(result.lines), c.status, 0.0, 0);
  }
}

// The last line tells a run that heard nothing in its audio from one fed nothing, and says how
// much audio the module was handed.
TEST_F(RunnerTest, EndLineTellsHeardNothingFromFedNothing) {
  const std::vector<int16_t> demo = DemoSamples();
  const std::string two_seconds = dir_ + "/two_seconds.wav";  // babble before the first chime
  ASSERT_TRUE(testing::WriteWav(two_seconds, {demo.begin(), demo.begin() + 32000}, 16000, 1));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double audio_seconds;
    int64_t hotwords;
  } const kCases[] = {
      {"no keyword", {"--audio", two_seconds}, 2.0, 0},
      {"no keyword, raw", {"--audio", two_seconds, "--raw"}, 2.0, 0},
      {"the demo, raw",
       {"--audio", DemoWav(), "--raw"},
       static_cast<double>(demo.size()) / 16000,
       static_cast<int64_t>(DemoChimeStarts().size())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--model", DemoModel(), "--storage", storage_});
    const RunResult result = Run(args);
    ASSERT_EQ(result.status, 0) << result.errors;
    ExpectEnd(Parsed(result.lines), 0, c.audio_seconds, c.hotwords);
  }
}

// With --raw --realtime the array buffers go at the audio's pace: no buffer (and so no hotword it
// carries, and not the end) before its last frame would have been recorded.
TEST_F(RunnerTest, RawRealtimeFeedsArrayBuffersAtTheAudiosPace) {
  const std::vector<int16_t> demo = DemoSamples();
  const std::string four_seconds = dir_ + "/four_seconds.wav";  // the first chime at 3.0 s
  ASSERT_TRUE(testing::WriteWav(four_seconds, {demo.begin(), demo.begin() + 64000}, 16000, 1));
  const RunResult result = Run({"--model", DemoModel(), "--audio", four_seconds, "--raw",
                                "--realtime", "--storage", storage_});
  ASSERT_EQ(result.status, 0) << result.errors;
  const std::vector<nlohmann::json> lines = Parsed(result.lines);
  ExpectEnd(lines, 0, 4.0, 1);
  for (const nlohmann::json& line : lines) {
    if (line.value("message", "") != "hotword") continue;
    EXPECT_GE(line.value("time", -1.0), line.value("audio_seconds", 99.0) + 0.1) << line.dump();
  }
  EXPECT_GE(lines.back().value("time", -1.0), 4.0);
}

// A wrong command line exits 2 with one line naming the word at fault: a flag that is none, a
// number that is not whole seconds, flags that cannot apply together.
TEST_F(RunnerTest, WrongCommandLinesExitTwoNamingTheOffendingWord) {
  const std::string script = dir_ + "/page.txt";
  std::ofstream(script) << "wait model\n";
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } const kCases[] = {
      {{"--capure", "2"}, "hotword-run: --capure is not a flag (see --help)\n"},
      {{"--capture=2", "--tmeout=3"}, "hotword-run: --tmeout is not a flag (see --help)\n"},
      {{"--capture", "2.5"}, "hotword-run: --capture: takes whole seconds, not 2.5 (see --help)\n"},
      {{"--timeout", "-1"}, "hotword-run: --timeout: takes whole seconds, not -1 (see --help)\n"},
      {{"--raw", "--capture", "2"},
       "hotword-run: --capture does not apply to --raw: raw audio does not reach the capture\n"},
      {{"--page", script, "--raw"},
       "hotword-run: --raw is for the detect and enrol flows; a page script sends what it needs\n"},
      {{"--storage", ""}, "hotword-run: --storage needs a directory\n"},
      {{"--page", script, "--capture", "1"},
       "hotword-run: --capture is for the detect and enrol flows; a page script sends what it "
       "needs\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"--model", DemoModel(), "--audio",
                                     DemoWav(), "--storage", storage_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.errors, c.error);
    EXPECT_TRUE(result.lines.empty());
  }
}

// --help says the unit of --capture and what --timeout counts.
TEST_F(RunnerTest, HelpSaysWhatCaptureAndTimeoutCount) {
  const RunResult result = Run({"--help"});
  ASSERT_EQ(result.status, 0) << result.errors;
  std::string help;
  for (const std::string& line : result.lines) help += line + "\n";
  EXPECT_NE(help.find("whole seconds of the latest audio sent with each hotword"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("whole seconds of wall-clock time, counted afresh at each start of "
                      "listening (after every hotword too)"),
            std::string::npos)
      << help;
}

// Before it serves a model file the runner opens it as the host will, so that a file that is no
// model, a damaged one and one that cannot run at the audio's rate each give their own reason.
TEST_F(RunnerTest, ModelCheckNamesWhyAModelCannotRun) {
  const std::string model = FileText(DemoModel());
  ASSERT_FALSE(model.empty());
  std::string damaged = model;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  const std::string text = "# hotword\n\nA wake-word detector.\n";
  struct Case {
    const char* name;
    const std::string* bytes;
    uint32_t rate;
    std::string audio;
    std::string reason;
  } const kCases[] = {
      {"the model at its rate", &model, 16000, "a.wav", ""},
      {"the model, no audio", &model, 0, "", ""},
      {"not a model", &text, 16000, "a.wav",
       "M is not a model file this engine accepts (format, digest or limits)"},
      {"one byte changed", &damaged, 16000, "a.wav",
       "M is not a model file this engine accepts (format, digest or limits)"},
      {"not a model, no audio", &text, 0, "",
       "M is not a model file this engine accepts (format, digest or limits)"},
      {"8 kHz audio", &model, 8000, "dir/speech.flac",
       "M cannot run on 8000 Hz audio; resample to 16000 Hz (e.g. sox dir/speech.flac -r 16000 "
       "dir/speech-16000.wav)"},
      {"8 kHz on standard input", &model, 8000, "",
       "M cannot run on 8000 Hz audio; give 16000 Hz audio on standard input (--rate 16000)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelCheck(*c.bytes, "M", c.rate, c.audio), c.reason);
  }
}

// The same reasons from the program, before the audio starts; with --model-url, where the runner
// has no bytes, the refusal names both causes.
TEST_F(RunnerTest, RefusedModelsAreReportedWithTheirCause) {
  const std::string text = dir_ + "/README.md";
  std::ofstream(text) << "# hotword\n\nA wake-word detector.\n";
  std::vector<int16_t> demo = DemoSamples();
  const std::string slow = dir_ + "/slow.wav";
  ASSERT_TRUE(testing::WriteWav(slow, demo, 8000, 1));
  testing::LoopbackServer server;
  server.ServeFile("/readme", text);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errors;
    bool page_ran;
  } const kCases[] = {
      {"not a model",
       {"--model", text, "--audio", DemoWav()},
       "hotword-run: " + text +
           " is not a model file this engine accepts (format, digest or limits)\n",
       false},
      {"8 kHz audio",
       {"--model", DemoModel(), "--audio", slow},
       "hotword-run: " + DemoModel() +
           " cannot run on 8000 Hz audio; resample to 16000 Hz (e.g. sox " + slow + " -r 16000 " +
           dir_ + "/slow-16000.wav)\n",
       false},
      {"enrolment without a speaker network",
       {"enrol", "--model", DemoModel(), "--audio", kDemoDir + "/demo_voice_a.wav"},
       "hotword-run: the engine did not open " + DemoModel() +
           " for enrolment: it has no speaker network, or one beyond the engine's limits\n",
       true},
      {"not a model, from a URL",
       {"--model-url", server.Url("/readme"), "--audio", DemoWav()},
       "hotword-run: the engine refused the model of " + server.Url("/readme") +
           ": it is not a model file this engine accepts (format, digest or limits), or it "
           "cannot run on 16000 Hz audio\n",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--storage", storage_});
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, c.errors);
    if (c.page_ran) {
      ExpectEnd(Parsed(result.lines), 1, Parsed(result.lines).back().value("audio_seconds", -1.0),
                0);
    } else {
      EXPECT_TRUE(result.lines.empty());
    }
  }
}

// A model URL that answers 404 or refuses the connection: the browser's console line for the
// load, then at once the reason the run ends; the module's "model_loaded" for a 404 body is not
// waited for.
TEST_F(RunnerTest, ModelDownloadFailuresAreReportedAsAConsoleWouldAndEndTheRun) {
  testing::LoopbackServer server;
  testing::RefusingPort refusing;
  struct Case {
    std::string url;
    std::string reason;
  } const kCases[] = {
      {server.Url("/missing.bin"), "HTTP 404"},
      {refusing.Url("/model.bin"), "connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const RunResult result =
        Run({"--model-url", c.url, "--audio", DemoWav(), "--storage", storage_});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "hotword-run: GET " + c.url + ": " + c.reason +
                                 "\nhotword-run: the model could not be downloaded (" + c.reason +
                                 ")\n");
    const std::vector<nlohmann::json> lines = Parsed(result.lines);
    const std::vector<std::string> messages = Messages(lines);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "model_loaded"), 0);
    ExpectEnd(lines, 1, 0.0, 0);
  }
}

// Standard output that nobody reads any more (`hotword-run ... | head -n 1`) ends the run
// quietly, as fed from a file, in real time and as array buffers.
TEST_F(RunnerTest, ClosedOutputPipeEndsTheRunQuietly) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--audio", DemoWav()},
      {"--audio", DemoWav(), "--realtime"},
      {"--audio", DemoWav(), "--raw"},
      {"enrol", "--audio", DemoWav()},
  };
  for (const std::vector<std::string>& extra : kCases) {
    SCOPED_TRACE(extra.back());
    std::vector<std::string> args = {"--model", DemoModel(), "--storage", storage_};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = Run(args, {}, {4096}, nullptr, true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
  }
}

// Without HOME and XDG_DATA_HOME (or with neither usable) there is no default storage: the runner
// asks for --storage instead of writing below the current directory; with it, the run works.
TEST_F(RunnerTest, WithoutAHomeTheStorageMustBeGiven) {
  std::vector<std::string> base;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0) base.push_back(text);
  }
  struct Case {
    const char* name;
    std::vector<std::string> extra_env;
  } const kCases[] = {
      {"neither", {}},
      {"empty HOME", {"HOME="}},
      {"relative XDG_DATA_HOME", {"XDG_DATA_HOME=data"}},
  };
  const std::string cwd = fs::current_path().string();
  const bool had_local = fs::exists(cwd + "/.local");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = base;
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    const RunResult refused = Run({"--model", DemoModel(), "--audio", DemoWav()}, {}, {4096}, &env);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.errors,
              "hotword-run: no storage directory: neither HOME nor XDG_DATA_HOME is set; give "
              "--storage DIR\n");
    EXPECT_TRUE(refused.lines.empty());
    const RunResult given = Run(
        {"--model", DemoModel(), "--audio", DemoWav(), "--storage", storage_}, {}, {4096}, &env);
    EXPECT_EQ(given.status, 0) << given.errors;
    ExpectChimes(HotwordSeconds(Parsed(given.lines)));
  }
  EXPECT_EQ(fs::exists(cwd + "/.local"), had_local);
}

}  // namespace
}  // namespace runner
}  // namespace hotword
