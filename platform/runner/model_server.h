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
  void Stop();

 private:
  std::string body_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = -1;
};

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_MODEL_SERVER_H_
