// URL loads against a real HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "testing/browser/browser_test.h"
#include "testing/browser/loopback_server.h"

namespace hotword {
namespace browser {
namespace {

using Response = testing::LoopbackServer::Response;

// Fixture whose helpers share one loader handle: Open stores a new loader in the member, and
// ReadAll and the tests' direct calls then act on it. A test that opens more than once releases
// the handle and sets it to 0 in between, because TearDown releases only the last one.
class UrlLoaderTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    var = GetTable<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
    core = GetTable<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
    loaders = GetTable<PPB_URLLoader_1_0>(PPB_URLLOADER_INTERFACE_1_0);
    requests = GetTable<PPB_URLRequestInfo_1_0>(PPB_URLREQUESTINFO_INTERFACE_1_0);
    instance = CreateStubInstance();
  }
  void TearDown() override {
    // 0 means that no loader is held. Tests that release the loader themselves set the member to 0
    // so that it is not released a second time here.
    if (loader != 0) core->ReleaseResource(loader);
    BrowserTest::TearDown();
  }

  // Opens url with a new loader; the result of the open's completion.
  int32_t Open(const std::string& url, bool record_progress = true) {
    // Overwrites the member without releasing what it held. The loader is kept even when the open
    // fails, so the caller has one to release either way.
    loader = loaders->Create(instance);
    const PP_Resource request = requests->Create(instance);
    PP_Var url_var = var->VarFromUtf8(url.data(), static_cast<uint32_t>(url.size()));
    PP_Var get = var->VarFromUtf8("GET", 3);
    EXPECT_EQ(requests->SetProperty(request, PP_URLREQUESTPROPERTY_URL, url_var), PP_TRUE);
    EXPECT_EQ(requests->SetProperty(request, PP_URLREQUESTPROPERTY_METHOD, get), PP_TRUE);
    EXPECT_EQ(requests->SetProperty(request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS,
                                    PP_MakeBool(record_progress ? PP_TRUE : PP_FALSE)),
              PP_TRUE);
    var->Release(url_var);
    var->Release(get);
    testing::CompletionRecorder opened;
    // Even a URL that will be refused must give pending here. The refusal arrives as the
    // completion's result, which is what the tests of bad URLs compare.
    EXPECT_EQ(loaders->Open(loader, request, opened.callback()), PP_OK_COMPLETIONPENDING);
    core->ReleaseResource(request);  // the loader took what it needs
    EXPECT_FALSE(opened.ran);
    // An EXPECT, since gtest's ASSERT macros return without a value and this method returns one.
    EXPECT_TRUE(RunUntil([&] { return opened.ran; }));
    return opened.result;
  }

  // Reads the body in pieces of at most piece bytes; the last read's result (0 or an error).
  int32_t ReadAll(int32_t piece, std::string* body) {
    std::string buffer(static_cast<size_t>(piece), '\0');
    for (;;) {
      testing::CompletionRecorder read;
      const int32_t r = loaders->ReadResponseBody(loader, buffer.data(), piece, read.callback());
      // Any immediate return ends the loop, whatever its value, so bytes are collected only from
      // reads that complete through the callback.
      if (r != PP_OK_COMPLETIONPENDING) return r;
      EXPECT_FALSE(read.ran);
      // -9999 is this helper's own value for a read whose callback did not run. A caller expecting
      // 0 then fails instead of waiting on.
      if (!RunUntil([&] { return read.ran; })) return -9999;
      // 0 is the end of the body and a negative value an error. Bytes appended before an error
      // stay in body, so a caller can check how much arrived.
      if (read.result <= 0) return read.result;
      EXPECT_LE(read.result, piece);
      body->append(buffer.data(), static_cast<size_t>(read.result));
    }
  }

  // Opens path of the server and reads the whole body; the loader stays open for more checks.
  void ExpectLoad(const std::string& path, int32_t status, const std::string& body) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(Open(server.Url(path)), PP_OK);
    EXPECT_EQ(loaders->GetStatusCode(loader), status);
    std::string got;
    EXPECT_EQ(ReadAll(1024, &got), 0);
    EXPECT_EQ(got, body);
  }

  testing::LoopbackServer server;
  const PPB_Var_1_2* var = nullptr;
  const PPB_Core_1_0* core = nullptr;
  const PPB_URLLoader_1_0* loaders = nullptr;
  const PPB_URLRequestInfo_1_0* requests = nullptr;
  PP_Instance instance = 0;
  // The loader made by the latest Open, or 0 when none is held.
  PP_Resource loader = 0;
};

// A repeating alphabet, so that most lost, doubled or misplaced pieces show up when bodies are
// compared. Body(28) is a to z followed by "ab".
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

TEST_F(UrlLoaderTest, BodyArrivesWithAndWithoutContentLengthInPiecesOfAnySize) {
  // The read sizes are chosen not to line up with the data: 1000 bytes in reads of 7 leave 6 over
  // after 142 full reads, and 999 is no multiple of 10. The empty case must give 0 on its first
  // read.
  struct Case {
    const char* name;
    bool content_length;
    size_t size;
    size_t server_piece;
    int32_t read_piece;
  } const kCases[] = {
      {"length", true, 100000, 0, 65536},
      {"length, small reads", true, 1000, 0, 7},
      {"chunked", false, 100000, 4096, 65536},
      {"chunked, small reads", false, 5000, 999, 10},
      {"empty", true, 0, 0, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.body = Body(c.size);
    response.content_length = c.content_length;
    response.piece = c.server_piece;
    server.Serve("/model", response);
    ASSERT_EQ(Open(server.Url("/model")), PP_OK);
    EXPECT_EQ(loaders->GetStatusCode(loader), 200);
    int64_t received = 0;
    int64_t total = 0;
    // Only total is checked at this point; how many bytes have been received right after the open
    // depends on timing.
    ASSERT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_TRUE);
    // A response without a content length has no known total, which is reported as -1.
    EXPECT_EQ(total, c.content_length ? static_cast<int64_t>(c.size) : -1);
    std::string body;
    EXPECT_EQ(ReadAll(c.read_piece, &body), 0);
    EXPECT_EQ(body, response.body);
    // Once ReadAll has returned 0 the whole body has arrived, so received must equal its size,
    // with or without an announced length.
    ASSERT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_TRUE);
    EXPECT_EQ(received, static_cast<int64_t>(c.size));
    // The next case's Open overwrites the member, so this loader is released first.
    core->ReleaseResource(loader);
    loader = 0;
  }
}

// An error status is not a failed open: ExpectLoad requires PP_OK, and only the status code tells
// the page about the 404.
TEST_F(UrlLoaderTest, ErrorStatusStillDeliversItsBody) {
  Response response;
  response.status = 404;
  response.body = "no such model";
  server.Serve("/missing", response);
  ExpectLoad("/missing", 404, "no such model");
}

TEST_F(UrlLoaderTest, RedirectIsFollowedUpToTheLimit) {
  Response target;
  target.body = "moved here";
  server.Serve("/new", target);
  Response redirect;
  redirect.redirect_to = "/new";
  server.Serve("/old", redirect);
  ExpectLoad("/old", 200, "moved here");
  // The count is the baseline for the second half of the test, where it must not grow.
  EXPECT_EQ(server.requests("/new"), 1);
  core->ReleaseResource(loader);
  loader = 0;

  // With a limit of 0 the first redirect already fails the open. The count for /new staying at 1
  // shows that the target was not even asked for.
  BrowserSettings().max_redirects = 0;
  EXPECT_LT(Open(server.Url("/old")), 0);
  EXPECT_EQ(server.requests("/new"), 1);
}

TEST_F(UrlLoaderTest, OnlyHttpAndHttpsUrlsAreOpenedNotLocalFiles) {
  const std::string file = temp_dir() + "/secret";
  // The later elements are wrapped in std::string because the first one is a std::string and a
  // braced list needs a single element type.
  for (const std::string& url : {"file://" + file, std::string("ftp://127.0.0.1/x"),
                                 std::string("relative/path"), std::string()}) {
    SCOPED_TRACE(url);
    EXPECT_LT(Open(url), 0);
    int64_t received = 0;
    int64_t total = 0;
    // A loader whose open failed has no response, so it has no progress to give although Open
    // asked for it to be recorded.
    EXPECT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_FALSE);
    char byte = 0;
    testing::CompletionRecorder read;
    // 0 would look like an empty body that ended normally, so the result must be negative.
    EXPECT_LT(loaders->ReadResponseBody(loader, &byte, 1, read.callback()), 0);
    core->ReleaseResource(loader);
    loader = 0;
  }
  // Nor by a redirect.
  Response redirect;
  // The first URL is plain http and acceptable, so this passes only if the redirect's target is
  // held to the same rule as the URL of the request.
  redirect.redirect_to = "file://" + file;
  server.Serve("/to-file", redirect);
  EXPECT_LT(Open(server.Url("/to-file")), 0);
}

TEST_F(UrlLoaderTest, ConnectionClosedBeforeTheAnnouncedLengthIsAReadError) {
  Response response;
  response.body = Body(10000);
  response.close_after = 4000;
  server.Serve("/cut", response);
  // The head arrives whole, so the open succeeds and the loss shows only while the body is read.
  ASSERT_EQ(Open(server.Url("/cut")), PP_OK);
  std::string body;
  EXPECT_LT(ReadAll(65536, &body), 0);
  // Only an upper bound: the error may arrive before all of the 4000 bytes have been handed over.
  EXPECT_LE(body.size(), 4000u);
  core->ReleaseResource(loader);
  loader = 0;

  response.content_length = false;  // a chunked body without its closing chunk
  server.Serve("/cut", response);
  ASSERT_EQ(Open(server.Url("/cut")), PP_OK);
  // ReadAll appends, so the bytes of the first half have to go.
  body.clear();
  // No length was announced, so the missing closing chunk is the only sign of the cut. A result of
  // 0 would pass a truncated body off as complete.
  EXPECT_LT(ReadAll(65536, &body), 0);
}

TEST_F(UrlLoaderTest, ProgressOnlyWhenRecordedAndAfterTheOpen) {
  Response response;
  response.body = Body(80000);
  server.Serve("/model", response);
  // With the whole body in the browser before the open's completion runs, the progress shows it.
  loader = loaders->Create(instance);
  // The request is built by hand because Open waits for the completion, and this test has to look
  // at the loader before that.
  const PP_Resource request = requests->Create(instance);
  const std::string url = server.Url("/model");
  PP_Var url_var = var->VarFromUtf8(url.data(), static_cast<uint32_t>(url.size()));
  requests->SetProperty(request, PP_URLREQUESTPROPERTY_URL, url_var);
  requests->SetProperty(request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS,
                        PP_MakeBool(PP_TRUE));
  var->Release(url_var);
  testing::CompletionRecorder opened;
  ASSERT_EQ(loaders->Open(loader, request, opened.callback()), PP_OK_COMPLETIONPENDING);
  // -5 is neither a byte count nor the -1 of an unknown total, so the values checked later must
  // come from a successful call.
  int64_t received = -5;
  int64_t total = -5;
  EXPECT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_FALSE);  // not yet open
  EXPECT_EQ(loaders->GetStatusCode(loader), 0);
  // Waits for the transfer before the loop gets to run the completion. The order matters: running
  // the completion first could leave received short of 80000.
  ASSERT_TRUE(LoopWaitForLoads(30));
  ASSERT_TRUE(RunUntil([&] { return opened.ran; }));
  ASSERT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_TRUE);
  // Nothing has been read with ReadResponseBody yet, so received counts bytes that arrived, not
  // bytes the page took.
  EXPECT_EQ(received, 80000);
  EXPECT_EQ(total, 80000);
  core->ReleaseResource(request);
  core->ReleaseResource(loader);
  loader = 0;

  ASSERT_EQ(Open(server.Url("/model"), /*record_progress=*/false), PP_OK);
  // The loader is open and has a response, so the request's property alone makes this PP_FALSE.
  EXPECT_EQ(loaders->GetDownloadProgress(loader, &received, &total), PP_FALSE);
}

TEST_F(UrlLoaderTest, ClosingALoaderAbortsItsPendingRead) {
  Response response;
  response.body = Body(1000);
  response.close_after = 10;  // the rest never comes...
  server.Serve("/slow", response);
  ASSERT_EQ(Open(server.Url("/slow")), PP_OK);
  char buffer[100];
  testing::CompletionRecorder read;
  ASSERT_EQ(loaders->ReadResponseBody(loader, buffer, 100, read.callback()),
            PP_OK_COMPLETIONPENDING);
  // A loader takes one read at a time. Both calls share one recorder, so the later check for a
  // single run also shows that the refused read does not call its callback.
  EXPECT_EQ(loaders->ReadResponseBody(loader, buffer, 100, read.callback()), PP_ERROR_INPROGRESS);
  // Close ends the read but does not give up the reference, which TearDown still releases.
  loaders->Close(loader);
  ASSERT_TRUE(RunUntil([&] { return read.ran; }));
  // ...and whichever came first, the piece or the abort, the read completed exactly once.
  EXPECT_EQ(read.runs, 1);
  // Lets everything left over finish, so that a late second completion would be counted.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_EQ(read.runs, 1);
}

// A server on 127.0.0.1 that answers every connection with the bytes it was given, whatever the
// request, and closes it. Given none, it takes connections and never answers: opens made against
// it stay pending.
class RawServer {
 public:
  // The port is left 0 in the zeroed address, so the system picks a free one and getsockname tells
  // which. The backlog lets clients connect even when no thread calls accept, which is how the
  // silent server holds an open pending.
  explicit RawServer(std::string reply = std::string()) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 8);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses fd_ and reply_ without a lock; neither changes until
    // it has been joined.
    if (!reply_.empty()) thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    // The order matters: shutdown makes accept fail, Serve returns, join waits for that, and only
    // then is the descriptor closed. Closing it earlier would leave the thread using a number that
    // could already belong to something else.
    shutdown(fd_, SHUT_RDWR);  // ends a wait in accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model"; }

 private:
  void Serve() {
    for (;;) {
      const int connection = accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      // The request's head, then the reply.
      std::string request;
      char piece[1024];
      ssize_t n = 0;
      // Searches all the text gathered so far, since the blank line that ends the head may be
      // split between two reads. The loop also ends when the client closes (0) or the read fails
      // (-1).
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = read(connection, piece, sizeof(piece))) > 0) {
        request.append(piece, static_cast<size_t>(n));
      }
      // write may take only a part: if it takes 3000 of 5000 bytes, the next round sends the
      // remaining 2000 from offset 3000. A negative n, from here or from the read above, gives the
      // connection up.
      for (size_t at = 0; at < reply_.size() && n >= 0;) {
        n = write(connection, reply_.data() + at, reply_.size() - at);
        if (n > 0) at += static_cast<size_t>(n);
      }
      close(connection);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  // Not started for an empty reply, hence the joinable check in the destructor.
  std::thread thread_;
};

// An interim response ("100 Continue") is not the response: the page sees the final one's status
// and its whole body, and the console has nothing to report.
TEST_F(UrlLoaderTest, InterimResponseIsSkippedForTheFinalOne) {
  const std::string body = Body(5000);
  // Both heads go out in one run of bytes, so the end of the interim one has to be found at its
  // blank line. What follows must not be taken for its body.
  RawServer continuing("HTTP/1.1 100 Continue\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::vector<LoadFailure> reports;
  BrowserSettings().on_load_failure = [&](const LoadFailure& failure) {
    reports.push_back(failure);
  };
  ASSERT_EQ(Open(continuing.Url()), PP_OK);
  EXPECT_EQ(loaders->GetStatusCode(loader), 200);
  std::string got;
  EXPECT_EQ(ReadAll(1024, &got), 0);
  EXPECT_EQ(got, body);
  // A report could still be queued after the last read, so the loop runs dry before the list is
  // checked.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_TRUE(reports.empty());
  // The callback refers to this test's local reports, so it is removed before they go out of
  // scope.
  BrowserSettings().on_load_failure = nullptr;
}

// The console's view: one report per load that got no response or a status outside 2xx, with the
// URL as requested, queued before the open's completion when the failure is known by then; none
// for a load that succeeds, even through a redirect.
TEST_F(UrlLoaderTest, FailedAndNonSuccessLoadsAreReportedOnceAsAConsoleWould) {
  Response missing;
  missing.status = 404;
  missing.body = "no such model";
  server.Serve("/missing", missing);
  Response broken;
  broken.status = 500;
  server.Serve("/broken", broken);
  Response fine;
  fine.body = "model bytes";
  server.Serve("/fine", fine);
  Response moved;
  moved.redirect_to = "/fine";
  server.Serve("/moved", moved);
  Response cut;
  cut.body = Body(10000);
  cut.close_after = 4000;
  server.Serve("/cut", cut);
  // Copies the cut response, so this one breaks off at 4000 of 10000 bytes too and differs only in
  // its status.
  Response cut_404 = cut;
  cut_404.status = 404;
  server.Serve("/cut404", cut_404);
  testing::RefusingPort refusing;
  // /cut is not known at the open because its 200 head looks like a success; the failure appears
  // only in the body. /cut404 is already reported for its status, and the cut must not add a
  // second report.
  struct Case {
    std::string url;
    const char* reason;      // nullptr: no report
    bool known_at_the_open;  // the report comes before the open's completion
  } const kCases[] = {
      {server.Url("/missing"), "HTTP 404", true},
      {server.Url("/broken"), "HTTP 500", true},
      {server.Url("/fine"), nullptr, false},
      {server.Url("/moved"), nullptr, false},
      {refusing.Url("/model"), "connection refused", true},
      {server.Url("/cut"), "connection closed before the end of the response", false},
      {server.Url("/cut404"), "HTTP 404", true},  // once, though its body is cut too
      {"file:///etc/passwd", "not an http or https URL", true},
  };
  std::vector<LoadFailure> reports;
  BrowserSettings().on_load_failure = [&](const LoadFailure& failure) {
    reports.push_back(failure);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    reports.clear();
    const int32_t opened = Open(c.url);
    // Checked before the body is read, so the report cannot owe anything to the reads below. Other
    // cases are not checked here, since a cut may be noticed early or late.
    if (c.known_at_the_open) {
      EXPECT_EQ(reports.size(), 1u);
    }
    // Reading to the end is what brings out a cut body. The result is ignored because some cases
    // are meant to fail here.
    if (opened == PP_OK) {
      std::string body;
      ReadAll(65536, &body);
    }
    ASSERT_TRUE(LoopRunUntilIdle(30));
    if (c.reason == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      // Still one after the body was read and the loop went idle, so nothing was reported twice.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].url, c.url);
      EXPECT_EQ(reports[0].reason, c.reason);
      EXPECT_EQ(reports[0].instance, instance);
      EXPECT_EQ(LoadFailureText(reports[0]), "GET " + c.url + ": " + c.reason);
    }
    core->ReleaseResource(loader);
    loader = 0;
  }
  BrowserSettings().on_load_failure = nullptr;
}

TEST_F(UrlLoaderTest, PendingOpenIsAbortedWhenItsInstanceGoesAway) {
  // Shared by both cases. With no reply to send it has no thread, so neither open can complete
  // except by being aborted.
  RawServer silent;
  struct Case {
    const char* name;
    bool destroy_instance;  // else the loader's last reference goes
  } const kCases[] = {{"instance destroyed", true}, {"loader released", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An instance of its own, since one case destroys it; the fixture's instance is left alone.
    const PP_Instance owner = CreateStubInstance();
    const PP_Resource pending = loaders->Create(owner);
    const PP_Resource request = requests->Create(owner);
    const std::string url = silent.Url();
    PP_Var url_var = var->VarFromUtf8(url.data(), static_cast<uint32_t>(url.size()));
    requests->SetProperty(request, PP_URLREQUESTPROPERTY_URL, url_var);
    var->Release(url_var);
    testing::CompletionRecorder opened;
    ASSERT_EQ(loaders->Open(pending, request, opened.callback()), PP_OK_COMPLETIONPENDING);
    // False means that the loop still had work when the time ran out, so the abort below hits a
    // load under way and not one already finished.
    EXPECT_FALSE(LoopRunUntilIdle(0.05));  // the load is in flight
    if (c.destroy_instance) {
      InstanceDestroy(owner);
    } else {
      core->ReleaseResource(pending);
    }
    ASSERT_TRUE(RunUntil([&] { return opened.ran; }));
    // The callback must still run, with the abort as its result; dropping it silently would leave
    // the caller waiting.
    EXPECT_EQ(opened.result, PP_ERROR_ABORTED);
    ASSERT_TRUE(LoopRunUntilIdle(30));  // the transfer thread is gone too
    EXPECT_EQ(opened.runs, 1);
    // Destroying the instance does not give up this test's reference to the loader. In the other
    // case that reference went above, so releasing again would be one too many.
    if (c.destroy_instance) core->ReleaseResource(pending);
    core->ReleaseResource(request);
  }
}

}  // namespace
}  // namespace browser
}  // namespace hotword
