#include "testing/browser/loopback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>

namespace hotword {
namespace testing {
namespace {

// Writes body[offset, end) in pieces of at most piece bytes (0: all at once). False when the
// connection is gone.
bool WritePieces(const std::string& body, size_t offset, size_t end, size_t piece,
                 httplib::DataSink& sink) {
  while (offset < end) {
    size_t n = end - offset;
    if (piece > 0) n = std::min(n, piece);
    if (!sink.write(body.data() + offset, n)) return false;
    offset += n;
  }
  return true;
}

void Answer(const LoopbackServer::Response& r, httplib::Response& res) {
  if (!r.redirect_to.empty()) {
    res.set_redirect(r.redirect_to, 302);
    return;
  }
  res.status = r.status;
  auto body = std::make_shared<std::string>(r.body);
  if (r.endless) {
    // Writes fail once the client has closed the connection, which ends the answer.
    auto endless = [body](size_t, httplib::DataSink& sink) {
      return !body->empty() && sink.write(body->data(), body->size());
    };
    if (r.content_length) {
      res.set_content_provider("application/octet-stream", endless);  // ends with the connection
    } else {
      res.set_chunked_content_provider("application/octet-stream", endless);
    }
    return;
  }
  const size_t cut = std::min(r.close_after, body->size());
  const bool cut_short = r.close_after < body->size();
  const size_t piece = r.piece;
  if (r.content_length) {
    if (!cut_short && piece == 0) {
      res.set_content(*body, "application/octet-stream");
      return;
    }
    // The provider is asked for the rest from offset on; it sends at most one piece per call and
    // stops (which closes the connection) at the cut.
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, cut, cut_short, piece](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= cut) return !cut_short;
          size_t end = cut;
          if (piece > 0) end = std::min(cut, offset + piece);
          return WritePieces(*body, offset, end, 0, sink);
        });
    return;
  }
  res.set_chunked_content_provider(
      "application/octet-stream",
      [body, cut, cut_short, piece](size_t offset, httplib::DataSink& sink) {
        if (offset >= cut) {
          if (cut_short) return false;  // no closing chunk: the connection just ends
          sink.done();
          return true;
        }
        size_t end = cut;
        if (piece > 0) end = std::min(cut, offset + piece);
        return WritePieces(*body, offset, end, 0, sink);
      });
}

}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: stop() then never waits for an idle keep-alive connection.
  server_->set_keep_alive_max_count(1);
  server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Route route;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[req.path];
      auto it = routes_.find(req.path);
      if (it != routes_.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (!route.file_path.empty()) {
      std::ifstream in(route.file_path, std::ios::binary);
      if (!in) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    Answer(route.response, res);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens already; wait for the accept loop so that stop() always finds it running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::Serve(const std::string& path, Response response) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{std::move(response), std::string()};
}

void LoopbackServer::ServeFile(const std::string& path, const std::string& file_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{Response(), file_path};
}

int LoopbackServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

std::string RefusingPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testing
}  // namespace hotword
