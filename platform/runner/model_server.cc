/*
 * Reads a model file into memory, serves those bytes over HTTP on the loopback interface, and
 * checks separately whether the engine can open such bytes at a given sample rate. Start fills
 * body_, registers the handler, binds a port and only then starts the thread that accepts
 * connections. The handler reads body_ without a lock, so the bytes must stay unchanged while that
 * thread runs. Stop ends the accept loop and joins the thread, and the destructor calls it too.
 */
#include "platform/runner/model_server.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/engine.h"

namespace hotword {
namespace runner {

ModelServer::ModelServer() : server_(std::make_unique<httplib::Server>()) {}

ModelServer::~ModelServer() { Stop(); }

bool ModelServer::Start(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read the model file " + path + ": " + std::strerror(errno);
    return false;
  }
  body_.clear();
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) body_.append(chunk, got);
  const bool failed = std::ferror(file) != 0;
  // fclose may overwrite errno, so the cause of a read error is saved before the file is closed.
  const int read_errno = errno;
  std::fclose(file);
  if (failed) {
    *error = "cannot read the model file " + path + ": " + std::strerror(read_errno);
    return false;
  }
  if (body_.empty()) {
    // The host takes an empty download for a failed one and would never answer.
    *error = "the model file " + path + " is empty";
    return false;
  }
  server_->Get("/model", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(body_, "application/octet-stream");
  });
  // Binding happens here rather than in the thread, so a failure can still be returned and port_
  // is set before Url() is used.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) {
    *error = "cannot open the model server on 127.0.0.1";
    return false;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
  return true;
}

std::string ModelServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/model";
}

void ModelServer::Stop() {
  // No thread exists when Start was not called, failed, or was already followed by a Stop, so
  // repeated calls do nothing.
  if (!thread_.joinable()) return;
  // A stop before the accept loop runs is lost, and the loop would then never end.
  while (!server_->is_running() && !listen_returned_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

namespace {

constexpr uint32_t kCommonRates[] = {16000, 8000, 11025, 22050, 32000, 44100, 48000};

bool ModelOpensAt(const std::string& bytes, uint32_t sample_rate) {
  ModelHandle* model =
      ModelOpen(bytes.data(), static_cast<uint32_t>(bytes.size()), sample_rate, nullptr, nullptr);
  if (model == nullptr) return false;
  ModelClose(model);
  return true;
}

}  // namespace

std::string ModelCheck(const std::string& bytes, const std::string& model_path,
                       uint32_t sample_rate, const std::string& audio_path) {
  const std::string refused =
      model_path + " is not a model file this engine accepts (format, digest or limits)";
  // The engine takes the length as 32 bits. Without this test a file of 2^32 + 10 bytes would be
  // passed on as 10 bytes long.
  if (bytes.size() > UINT32_MAX) return refused;
  if (sample_rate != 0 && ModelOpensAt(bytes, sample_rate)) return "";
  // The first rate in the table that opens is the one suggested, so the order of kCommonRates
  // decides the advice.
  for (const uint32_t rate : kCommonRates) {
    if (rate == sample_rate || !ModelOpensAt(bytes, rate)) continue;
    if (sample_rate == 0) return "";
    const std::string wanted = std::to_string(rate);
    std::string next_step;
    if (audio_path.empty()) {
      next_step = "give " + wanted + " Hz audio on standard input (--rate " + wanted + ")";
    } else {
      const std::filesystem::path in(audio_path);
      std::filesystem::path out = in;
      // With audio_path "a/in.wav" and a wanted rate of 16000, the suggested output is
      // "a/in-16000.wav", beside the input.
      out.replace_filename(in.stem().string() + "-" + wanted + ".wav");
      next_step = "resample to " + wanted + " Hz (e.g. sox " + audio_path + " -r " + wanted + " " +
                  out.string() + ")";
    }
    return model_path + " cannot run on " + std::to_string(sample_rate) + " Hz audio; " + next_step;
  }
  return refused;
}

}  // namespace runner
}  // namespace hotword
