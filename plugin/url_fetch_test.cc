// The download against a real HTTP server on 127.0.0.1, through the stand-in browser's URL loader.
// A thin recording layer over the browser's PPB_URLLoader table shows what the fetch asked for:
// the buffer and size of every read and what each read answered.
#include "plugin/url_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser/browser.h"
#include "plugin/module_state.h"
#include "testing/browser/browser_test.h"
#include "testing/browser/loopback_server.h"

namespace hotword {
namespace plugin {
namespace {

using testing::LoopbackServer;

// --- Recording layer over PPB_URLLoader. -------------------------------------------------------
struct Read {
  uint8_t* buffer;
  int32_t asked;
  int32_t answer = PP_OK_COMPLETIONPENDING;  // what the read gave: bytes, 0 at the end, an error
};
std::vector<Read> g_reads;
const PPB_URLLoader_1_0* g_real_loader = nullptr;
PPB_URLLoader_1_0 g_recording_loader;
PP_CompletionCallback g_pending_read;

void ReadCompleted(void* /*unused*/, int32_t result) {
  g_reads.back().answer = result;
  PP_CompletionCallback callback = g_pending_read;
  callback.func(callback.user_data, result);
}

int32_t RecordingReadResponseBody(PP_Resource loader, void* buffer, int32_t bytes_to_read,
                                  PP_CompletionCallback callback) {
  g_reads.push_back(Read{static_cast<uint8_t*>(buffer), bytes_to_read});
  g_pending_read = callback;
  int32_t answer = g_real_loader->ReadResponseBody(
      loader, buffer, bytes_to_read, PP_MakeCompletionCallback(ReadCompleted, nullptr));
  if (answer != PP_OK_COMPLETIONPENDING) g_reads.back().answer = answer;
  return answer;
}

// The progress query of the open's completion, which the held body below waits for.
std::mutex g_progress_mutex;
std::condition_variable g_progress_changed;
bool g_progress_asked = false;
// Added to a reported total: a loader that announces more than the body it then ends cleanly.
int64_t g_total_surplus = 0;

PP_Bool RecordingGetDownloadProgress(PP_Resource loader, int64_t* received, int64_t* total) {
  PP_Bool answer = g_real_loader->GetDownloadProgress(loader, received, total);
  if (answer == PP_TRUE && *total >= 0) *total += g_total_surplus;
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress_asked = true;
  g_progress_changed.notify_all();
  return answer;
}

// A server of one path whose body (chunked, no length) is sent only once the fetch has asked for
// the download's progress, so that nothing of it has been received when the open completes.
class HeldBodyServer {
 public:
  explicit HeldBodyServer(std::string body) {
    server_.Get("/held", [this, body](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [this, body](size_t offset, httplib::DataSink& sink) {
            {
              std::unique_lock<std::mutex> lock(g_progress_mutex);
              g_progress_changed.wait(lock, [this] { return g_progress_asked || stopping_; });
            }
            if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
            sink.done();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HeldBodyServer() {
    {
      std::lock_guard<std::mutex> lock(g_progress_mutex);
      stopping_ = true;
      g_progress_changed.notify_all();
    }
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  bool stopping_ = false;  // guarded by g_progress_mutex
};

// --- The completion. ---------------------------------------------------------------------------
int g_done_calls = 0;
ByteBlob* g_done_target = nullptr;
void RecordDone(ByteBlob* target) {
  ++g_done_calls;
  g_done_target = target;
}

class UrlFetchTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    testing::BrowserTest::SetUp();
    instance_ = CreateStubInstance();
    ASSERT_NE(instance_, 0);
    ModuleStateFetchInterfaces(browser::BrowserGetInterface);  // the fetch's vars: g_ppb_var
    UrlFetchInitInterfaces(browser::BrowserGetInterface);
    g_real_loader = g_ppb_url_loader;
    ASSERT_NE(g_real_loader, nullptr);
    g_recording_loader = *g_real_loader;
    g_recording_loader.ReadResponseBody = RecordingReadResponseBody;
    g_recording_loader.GetDownloadProgress = RecordingGetDownloadProgress;
    g_progress_asked = false;
    g_total_surplus = 0;
    g_ppb_url_loader = &g_recording_loader;
    g_reads.clear();
    g_done_calls = 0;
    g_done_target = nullptr;
  }
  void TearDown() override {
    ByteBlobFree(&target_);
    testing::BrowserTest::TearDown();
  }

  // Starts the fetch of url and runs the loop until it ended (and the browser is idle).
  void Fetch(const std::string& url, bool wait_for_body_first = false) {
    StartUrlFetch(instance_, StringSpan{url.data(), static_cast<uint32_t>(url.size())}, RecordDone,
                  kFetchAlignment, &target_);
    if (wait_for_body_first) {
      ASSERT_TRUE(browser::LoopWaitForLoads(30.0));
    }
    ASSERT_TRUE(browser::LoopRunUntil([] { return g_done_calls > 0; }, 30.0));
    ASSERT_TRUE(browser::LoopRunUntilIdle(30.0));
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(g_done_target, &target_);
  }

  // Serves response at path, fetches it afresh and expects the target untouched.
  void FetchDeliveringNothing(const std::string& path, const LoopbackServer::Response& response) {
    server_.Serve(path, response);
    g_done_calls = 0;
    g_reads.clear();
    Fetch(server_.Url(path));
    EXPECT_EQ(target_.data, nullptr);
    EXPECT_EQ(target_.size, 0u);
  }

  std::vector<uint8_t> Delivered() const {
    return std::vector<uint8_t>(target_.data, target_.data + target_.size);
  }
  std::vector<int32_t> Asked() const {
    std::vector<int32_t> asked;
    for (const Read& read : g_reads) asked.push_back(read.asked);
    return asked;
  }

  LoopbackServer server_;
  PP_Instance instance_ = 0;
  ByteBlob target_ = {nullptr, 0};
};

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool Aligned(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer) % 16 == 0; }

TEST_F(UrlFetchTest, ReportedLengthLandsInOneBufferHandedOverAtItsLastByte) {
  const std::string body = Body(1000);
  // In pieces, so that the browser needs several reads to fill the one buffer.
  server_.Serve("/model", {200, body, true, SIZE_MAX, "", 300});
  Fetch(server_.Url("/model"));
  ASSERT_EQ(target_.size, 1000u);
  EXPECT_EQ(Delivered(), Bytes(body));
  ASSERT_FALSE(g_reads.empty());
  EXPECT_EQ(g_reads[0].asked, 1000);
  EXPECT_EQ(target_.data, g_reads[0].buffer) << "the chunk's own buffer, no copy";
  EXPECT_TRUE(Aligned(target_.data));
  // Every read went into that buffer, and none was made after the 1000th byte: no read reached
  // the end of the body.
  int32_t sum = 0;
  for (const Read& read : g_reads) {
    EXPECT_EQ(read.buffer, g_reads[0].buffer + sum);
    EXPECT_GT(read.answer, 0);
    sum += read.answer;
  }
  EXPECT_EQ(sum, 1000);
}

TEST_F(UrlFetchTest, ABodyThatEndsBeforeItsReportedLengthDeliversWhatCame) {
  const std::string body = Body(600);
  server_.Serve("/model", {200, body, true, SIZE_MAX, "", 0});
  g_total_surplus = 400;  // the loader announces 1000 bytes, the body ends after 600
  Fetch(server_.Url("/model"));
  ASSERT_EQ(target_.size, 600u);
  EXPECT_EQ(Delivered(), Bytes(body));
  EXPECT_EQ(g_reads[0].asked, 1000);
  EXPECT_EQ(target_.data, g_reads[0].buffer) << "the one chunk, lowered to what it holds";
  EXPECT_EQ(g_reads.back().answer, 0);
}

TEST_F(UrlFetchTest, WithoutALengthTheChunksAreJoinedOldestFirst) {
  const std::string body = Body(100000);
  HeldBodyServer held(body);
  Fetch(held.Url());
  ASSERT_EQ(target_.size, 100000u);
  EXPECT_EQ(Delivered(), Bytes(body));
  EXPECT_TRUE(Aligned(target_.data));
  // Two chunks of 65536: the reads fill the first, then ask for the whole of the second.
  ASSERT_GE(g_reads.size(), 2u);
  EXPECT_EQ(g_reads[0].asked, 65536);
  uint8_t* first = g_reads[0].buffer;
  const Read* second = nullptr;
  for (const Read& read : g_reads) {
    if (read.buffer < first || read.buffer >= first + 65536) {
      second = &read;
      break;
    }
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->asked, 65536) << "each further chunk has the size of the first";
  EXPECT_NE(target_.data, first) << "several chunks are copied into one buffer";
  EXPECT_NE(target_.data, second->buffer);
  EXPECT_EQ(g_reads.back().answer, 0);
}

TEST_F(UrlFetchTest, ExactlyOneChunkWithoutALengthIsHandedOverWithoutACopy) {
  const std::string body = Body(65536);
  server_.Serve("/model", {200, body, false, SIZE_MAX, "", 0});
  Fetch(server_.Url("/model"));
  ASSERT_EQ(target_.size, 65536u);
  EXPECT_EQ(Delivered(), Bytes(body));
  // The first chunk filled, a second was added and the end of the body left it empty.
  EXPECT_EQ(target_.data, g_reads[0].buffer);
  EXPECT_EQ(g_reads.back().asked, 65536);
  EXPECT_NE(g_reads.back().buffer, g_reads[0].buffer);
  EXPECT_EQ(g_reads.back().answer, 0);
}

TEST_F(UrlFetchTest, BytesReceivedAtTheOpenSizeTheChunks) {
  const std::string body = Body(80000);
  server_.Serve("/model", {200, body, false, SIZE_MAX, "", 0});
  // The browser holds the whole body before the module hears that the open completed, so the
  // first chunk is as large as what was received, and so is the (empty, dropped) second one.
  Fetch(server_.Url("/model"), true);
  ASSERT_EQ(target_.size, 80000u);
  EXPECT_EQ(Delivered(), Bytes(body));
  ASSERT_GE(g_reads.size(), 2u);
  EXPECT_EQ(g_reads[0].asked, 80000);
  EXPECT_EQ(g_reads.back().asked, 80000);
  EXPECT_EQ(g_reads.back().answer, 0);
  EXPECT_EQ(target_.data, g_reads[0].buffer);
}

TEST_F(UrlFetchTest, AnErrorStatusDeliversItsBody) {
  server_.Serve("/missing", {404, "no model here", true, SIZE_MAX, "", 0});
  Fetch(server_.Url("/missing"));
  EXPECT_EQ(Delivered(), Bytes("no model here"));
  EXPECT_TRUE(Aligned(target_.data));
}

TEST_F(UrlFetchTest, TheUrlIsTheSpansBytesOnly) {
  server_.Serve("/model", {200, "right", true, SIZE_MAX, "", 0});
  server_.Serve("/modelx", {200, "wrong", true, SIZE_MAX, "", 0});
  const std::string text = server_.Url("/model") + "x";
  StartUrlFetch(instance_, StringSpan{text.data(), static_cast<uint32_t>(text.size() - 1)},
                RecordDone, kFetchAlignment, &target_);
  ASSERT_TRUE(browser::LoopRunUntil([] { return g_done_calls > 0; }, 30.0));
  ASSERT_TRUE(browser::LoopRunUntilIdle(30.0));
  EXPECT_EQ(Delivered(), Bytes("right"));
}

// Endings that deliver nothing: on_done once, the target exactly as it was, everything released
// (the fixture's counts).
TEST_F(UrlFetchTest, FailedOrEmptyDownloadsLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    LoopbackServer::Response response;
  } cases[] = {
      {"empty body without a length", {200, "", false, SIZE_MAX, "", 0}},
      {"reported length 0", {200, "", true, SIZE_MAX, "", 0}},
      // Our browser reports a body that ends before its reported length as a connection closed
      // early, a read error like any other.
      {"a body shorter than its reported length", {200, Body(1000), true, 600, "", 0}},
      {"connection cut after several chunks", {200, Body(300000), false, 200000, "", 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchDeliveringNothing("/" + std::to_string(&c - cases), c.response);
  }
  // The cut connection was read into several chunks before the error came.
  int32_t read = 0;
  for (const Read& r : g_reads) read += r.answer > 0 ? r.answer : 0;
  EXPECT_GT(read, 65536);
  EXPECT_LT(g_reads.back().answer, 0);
}

// A body longer than kMaxFetchSize fails as it arrives: the read that takes it past the cap ends
// the fetch, so a body that never ends is read one byte past the cap and no further, and a
// reported length past the cap is refused before any read.
TEST_F(UrlFetchTest, ABodyPastTheCapFailsAsItArrives) {
  const std::string piece = Body(65536);
  const std::string over = Body(static_cast<size_t>(kMaxFetchSize) + 1);
  struct Case {
    const char* name;
    LoopbackServer::Response response;
    bool reads;  // false: refused at the open
  } cases[] = {
      {"endless, chunked", {200, piece, false, SIZE_MAX, "", 0, true}, true},
      {"endless, no length and no chunks", {200, piece, true, SIZE_MAX, "", 0, true}, true},
      {"one byte past the cap, chunked", {200, over, false, SIZE_MAX, "", 0, false}, true},
      {"a reported length one byte past the cap", {200, over, true, SIZE_MAX, "", 0, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchDeliveringNothing("/" + std::to_string(&c - cases), c.response);
    int64_t read = 0;
    int32_t largest = 0;
    for (const Read& r : g_reads) {
      read += r.answer > 0 ? r.answer : 0;
      largest = std::max(largest, r.asked);
    }
    EXPECT_EQ(read, c.reads ? kMaxFetchSize + 1 : 0);
    EXPECT_LE(largest, kMaxFetchSize);
  }
}

TEST_F(UrlFetchTest, ABodyOfExactlyTheCapIsDelivered) {
  const std::string body = Body(static_cast<size_t>(kMaxFetchSize));
  server_.Serve("/model", {200, body, false, SIZE_MAX, "", 0});
  Fetch(server_.Url("/model"));
  ASSERT_EQ(target_.size, static_cast<uint64_t>(kMaxFetchSize));
  EXPECT_EQ(std::memcmp(target_.data, body.data(), body.size()), 0);
  EXPECT_EQ(g_reads.back().asked, 1) << "the last chunk has room for one byte past the cap";
  EXPECT_EQ(g_reads.back().answer, 0);
}

TEST_F(UrlFetchTest, ARefusedUrlLeavesTheTargetUntouched) {
  Fetch("file:///etc/passwd");
  EXPECT_EQ(target_.data, nullptr);
  EXPECT_EQ(target_.size, 0u);
}

TEST_F(UrlFetchTest, ALoaderThatCannotBeCreatedEndsBeforeTheStartReturns) {
  const std::string url = server_.Url("/model");
  // An instance the browser does not know: neither loader nor request can be made.
  StartUrlFetch(instance_ + 1000, StringSpan{url.data(), static_cast<uint32_t>(url.size())},
                RecordDone, kFetchAlignment, &target_);
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(target_.data, nullptr);
  ASSERT_TRUE(browser::LoopRunUntilIdle(30.0));
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(server_.requests("/model"), 0);
}

TEST_F(UrlFetchTest, WithoutItsTablesTheFetchEndsAtOnce) {
  const std::string url = server_.Url("/model");
  const PPB_Core_1_0* core = g_ppb_core;
  g_ppb_core = nullptr;
  StartUrlFetch(instance_, StringSpan{url.data(), static_cast<uint32_t>(url.size())}, RecordDone,
                kFetchAlignment, &target_);
  g_ppb_core = core;
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(target_.data, nullptr);
}

// --- The join, on chunk lists built by hand. ---------------------------------------------------

TEST(ConcatChunksTest, OneChunkIsHandedOverAndSeveralAreJoinedAtTheAlignment) {
  FetchChunk* list = nullptr;
  ASSERT_NE(PushChunk(&list, 16, 3), nullptr);
  std::memcpy(list->data, "abc", 3);
  ByteBlob one = {nullptr, 0};
  uint8_t* first_buffer = list->data;
  ConcatChunks(list, 16, &one);
  EXPECT_EQ(one.data, first_buffer);
  EXPECT_EQ(list->data, nullptr) << "the chunk gave its buffer up";
  ChunkListFree(list);
  ByteBlobFree(&one);

  list = nullptr;
  for (const char* piece : {"old", "mid", "new"}) {
    ASSERT_NE(PushChunk(&list, 64, 3), nullptr);
    std::memcpy(list->data, piece, 3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list->data) % 64, 0u);
  }
  list->size = 2;  // the newest chunk holds only what arrived
  ByteBlob joined = {nullptr, 0};
  ConcatChunks(list, 64, &joined);
  ASSERT_EQ(joined.size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(joined.data), 8), "oldmidne");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(joined.data) % 64, 0u);
  ChunkListFree(list);
  ByteBlobFree(&joined);
}

TEST(ConcatChunksTest, AJoinReachingTwoGigabytesLeavesTheTargetUntouched) {
  // Sizes as the records claim them; the buffers are never read, since the sum is checked first.
  uint8_t bytes[4] = {};
  FetchChunk older = {bytes, 0x40000000u, nullptr};
  FetchChunk newer = {bytes, 0x40000000u, &older};
  ByteBlob target = {nullptr, 0};
  ConcatChunks(&newer, 16, &target);
  EXPECT_EQ(target.data, nullptr);
  EXPECT_EQ(target.size, 0u);
  ConcatChunks(nullptr, 16, &target);
  EXPECT_EQ(target.data, nullptr);
}

}  // namespace
}  // namespace plugin
}  // namespace hotword
