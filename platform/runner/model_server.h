// The runner's own HTTP origin: a server on 127.0.0.1 (an ephemeral port) that answers GET /model
// with the bytes of the model file, read once when it starts.
#ifndef PLATFORM_RUNNER_MODEL_SERVER_H_
#define PLATFORM_RUNNER_MODEL_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace hotword {
namespace runner {

class ModelServer {
 public:
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Reads the file and starts serving it. False with *error when the file cannot be read or no
  // port can be bound.
  bool Start(const std::string& path, std::string* error);
  // The URL of the model, valid after Start.
  std::string Url() const;
  // The bytes served, read by Start.
  const std::string& Body() const { return body_; }
  void Stop();

 private:
  std::string body_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = -1;
};

// Opens the model bytes with the engine at sample_rate, as the host will for that audio, and at
// other common rates when that fails. Empty when they open at sample_rate (or at any of them when
// sample_rate is 0: no audio); otherwise the reason, naming model_path and what to do:
// "FILE is not a model file this engine accepts (format, digest or limits)", or
// "FILE cannot run on 8000 Hz audio; resample to 16000 Hz (e.g. sox IN -r 16000 OUT)" with
// audio_path as IN (empty: the audio comes from standard input).
std::string ModelCheck(const std::string& bytes, const std::string& model_path,
                       uint32_t sample_rate, const std::string& audio_path);

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_MODEL_SERVER_H_
