#include "platform/runner/model_server.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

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
  if (!thread_.joinable()) return;
  // A stop before the accept loop runs is lost, and the loop would then never end.
  while (!server_->is_running() && !listen_returned_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

}  // namespace runner
}  // namespace hotword
