// An HTTP server on 127.0.0.1 for tests of URL loads: an ephemeral port, its own thread, started by
// the constructor and stopped by the destructor. Each GET path answers what Serve set for it (any
// other path: 404 with the body "not found"), with the status, body, framing and cut-offs a test
// needs to stand in for a real server.
#ifndef TESTING_BROWSER_LOOPBACK_SERVER_H_
#define TESTING_BROWSER_LOOPBACK_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace hotword {
namespace testing {

class LoopbackServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    bool content_length = true;     // false: chunked, no Content-Length
    size_t close_after = SIZE_MAX;  // cut the connection after this many body bytes
    std::string redirect_to;        // non-empty: answer 302 with this Location (a path or URL)
    size_t piece = 0;               // >0: send the body in pieces of this many bytes
    bool endless = false;  // the body never ends: body again and again until the client hangs up
                           // (content_length false: chunked; true: no length, no chunks)
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  // GET path answers this from now on.
  void Serve(const std::string& path, Response response);
  // GET path answers the bytes of a file on disk (read at each request).
  void ServeFile(const std::string& path, const std::string& file_path);
  // GETs seen for path.
  int requests(const std::string& path) const;

 private:
  struct Route {
    Response response;
    std::string file_path;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> requests_;
};

// A port bound on 127.0.0.1 where nothing listens, for as long as it lives: a connection to it is
// refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_BROWSER_LOOPBACK_SERVER_H_
