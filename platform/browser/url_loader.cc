// URL loads over real HTTP(S) with libcurl: each Open runs its transfer on a thread of its own
// (a curl multi handle it can be woken from), which buffers the body in the browser as it
// arrives and posts to the main loop; the completions of Open and ReadResponseBody run there.
// Only http and https are allowed, for the first request and for every redirect.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/browser/browser.h"
#include "platform/browser/browser_internal.h"

namespace hotword {
namespace browser {
namespace internal {
namespace {

// What the transfer thread and the main thread share.
struct Transfer {
  // Guards the fields from body to multi once the thread runs. The atomics need no lock, and the
  // header fields are left to the thread.
  std::mutex mutex;
  std::string body;  // received and not yet read
  // Bytes before this offset were already handed to the module. They stay in the body until all of
  // it is read, which saves moving the rest at each read.
  size_t read_offset = 0;
  int64_t received = 0;  // body bytes received in all
  // Stays -1 while the length is unknown, which includes chunked responses.
  int64_t content_length = -1;
  int32_t status = 0;
  bool headers_done = false;
  bool done = false;
  int32_t result = PP_OK;  // of the whole transfer, once done
  CURLM* multi = nullptr;  // for wake-ups, while the thread runs
  // Set on the main thread and looked at by the transfer's loop and the curl callbacks, which stop
  // as soon as they see it.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> pump_queued{false};
  // Header parsing of the response being received (thread only).
  bool location_seen = false;
  // Belongs to the response being received, which may be a redirect. It is copied to
  // content_length only for the response the page sees.
  int64_t header_length = -1;
  bool chunked = false;
  int line_status = 0;
  bool failure_reported = false;  // the console's line went out (thread only)
  // An id and not a pointer, so the thread doesn't keep the loader alive. A task that comes after
  // the loader is gone finds nothing.
  PP_Resource loader = 0;
  PP_Instance instance = 0;
  std::string url;
  // The curl callbacks get only a raw pointer and need a shared one to post tasks. A strong
  // reference here would keep the transfer alive forever.
  std::weak_ptr<Transfer> self;
};

// Only stores what is set. LoaderOpen checks the values and copies what it needs, so a request may
// be changed or released once Open has returned.
class RequestInfo : public Resource {
 public:
  RequestInfo() : Resource(ResourceType::kUrlRequestInfo) {}
  std::string url;
  std::string method = "GET";
  bool record_progress = false;
};

// Used on the main thread only, and for a single load: kNew goes to kOpening and then to kOpen or
// kFailed, and Abort leads from any stage to kClosed. The transfer is shared with its thread and
// can outlive the loader.
class Loader : public Resource, public std::enable_shared_from_this<Loader> {
 public:
  Loader() : Resource(ResourceType::kUrlLoader) {}
  void OnLastRelease() override;
  void Abort();

  enum class Stage { kNew, kOpening, kOpen, kFailed, kClosed };
  PP_Instance instance = 0;
  Stage stage = Stage::kNew;
  bool record_progress = false;
  // Copied from the transfer when the open completes; zero until then.
  int32_t status = 0;
  PendingCompletion open;
  PendingCompletion read;
  // The module's own memory, which must stay valid until the read completes or is aborted.
  char* read_buffer = nullptr;
  int32_t read_size = 0;
  std::shared_ptr<Transfer> transfer;
};

void PumpLoader(PP_Resource id);

// The console's line for a load, at most once, as a task queued before what the module sees next.
void ReportFailure(Transfer* transfer, const std::string& reason) {
  if (transfer->failure_reported) return;
  transfer->failure_reported = true;
  LoadFailure failure;
  failure.instance = transfer->instance;
  failure.url = transfer->url;
  failure.reason = reason;
  LoopPost([failure] {
    // Looked up when the task runs, on the main loop, so the handler is never called from the
    // transfer's thread.
    const std::function<void(const LoadFailure&)>& handler = BrowserSettings().on_load_failure;
    if (handler) handler(failure);
  });
}

// What went wrong with a transfer that got no (whole) response, in the console's words.
std::string FailureReason(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // curl gives one code for every failed connect; only the system's error tells a refusal from
      // an unreachable host.
      if (os_errno == ECONNREFUSED) return "connection refused";
      if (os_errno != 0)
        return std::string("cannot connect: ") + std::strerror(static_cast<int>(os_errno));
      return "cannot connect";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "connection closed before the end of the response";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    // The first URL's scheme was checked in LoaderOpen, so this code can only come from a
    // redirect.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "redirected to a URL that is not http or https";
    default:
      return curl_easy_strerror(code);
  }
}

// From the transfer thread: one pump task at a time is enough.
void PostPumpOnce(const std::shared_ptr<Transfer>& transfer) {
  // If a task is already queued, it will see the new data too, since it looks at the transfer only
  // when it runs.
  if (transfer->pump_queued.exchange(true)) return;
  const PP_Resource id = transfer->loader;
  LoopPost([transfer, id] {
    // Cleared before the pump looks. If it were cleared afterwards, data arriving in between would
    // find the flag set, post nothing, and leave a read waiting.
    transfer->pump_queued = false;
    PumpLoader(id);
  });
}

// Only the data is lowered, so the prefix must be given in lower case. The size is checked first
// because the data has no terminating zero.
bool StartsWithNoCase(const char* data, size_t size, const char* prefix) {
  const size_t n = strlen(prefix);
  if (size < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl calls this once for each header line, including the status line and the empty line at the
// end. Returning anything but n makes it fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->cancelled) return 0;
  if (StartsWithNoCase(data, n, "http/")) {
    // A status line starts a new response. Without the reset, the Location or length of a redirect
    // would be taken for that of the response after it.
    transfer->location_seen = false;
    transfer->header_length = -1;
    transfer->chunked = false;
    transfer->line_status = 0;
    const char* space = static_cast<const char*>(memchr(data, ' ', n));
    if (space != nullptr) {
      int status = 0;
      // Reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404. The bound
      // of 1000 keeps a long run of digits from overflowing.
      for (const char* p = space + 1; p < data + n && *p >= '0' && *p <= '9' && status < 1000;
           ++p) {
        status = status * 10 + (*p - '0');
      }
      transfer->line_status = status;
    }
  } else if (StartsWithNoCase(data, n, "location:")) {
    transfer->location_seen = true;
  } else if (StartsWithNoCase(data, n, "content-length:")) {
    // 15 is the length of "content-length:". The copy adds the terminating zero that strtoll
    // needs.
    const std::string value(data + 15, n - 15);
    char* end = nullptr;
    const long long length = strtoll(value.c_str(), &end, 10);
    // A value that is no number, or is negative, leaves the length unknown.
    if (end != value.c_str() && length >= 0) transfer->header_length = length;
  } else if (StartsWithNoCase(data, n, "transfer-encoding:")) {
    std::string value(data + 18, n - 18);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("chunked") != std::string::npos) transfer->chunked = true;
  } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    // The end of one response's headers. Interim responses, and redirects that curl follows
    // (or refuses, which fails the transfer), are not the response the page sees.
    const int status = transfer->line_status;
    if (status >= 100 && status < 200) return n;
    // A redirect without a Location can't be followed, so it falls through and is the final
    // response.
    if (IsRedirectStatus(status) && transfer->location_seen) return n;
    // Only the console treats this as a failure: the open still succeeds, and the module reads the
    // status itself. Posted before the pump, so the line comes ahead of the open's completion.
    if (status < 200 || status > 299) ReportFailure(transfer, "HTTP " + std::to_string(status));
    std::lock_guard<std::mutex> lock(transfer->mutex);
    // Set once, so later header lines can't change a status the main thread may already have read.
    if (!transfer->headers_done) {
      transfer->headers_done = true;
      transfer->status = status;
      // With chunked encoding a Content-Length doesn't count, and comparing with it at the end
      // could turn a whole body into an error.
      transfer->content_length = transfer->chunked ? -1 : transfer->header_length;
      PostPumpOnce(transfer->self.lock());
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->cancelled) return 0;  // aborts the transfer
  {
    std::lock_guard<std::mutex> lock(transfer->mutex);
    // Appended whether or not a read is waiting; a later read is served from here.
    transfer->body.append(data, n);
    transfer->received += static_cast<int64_t>(n);
  }
  PostPumpOnce(transfer->self.lock());
  return n;
}

int32_t ResultOf(CURLcode code, bool cancelled) {
  // Comes first, because a cancelled transfer ends with whatever code curl gives to the stop.
  if (cancelled) return PP_ERROR_ABORTED;
  switch (code) {
    case CURLE_OK:
      return PP_OK;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return PP_ERROR_CONNECTIONCLOSED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
      return PP_ERROR_CONNECTIONFAILED;
    // The same answer as LoaderOpen gives for a first URL with a forbidden scheme.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return PP_ERROR_NOACCESS;
    case CURLE_URL_MALFORMAT:
      return PP_ERROR_BADARGUMENT;
    case CURLE_OUT_OF_MEMORY:
      return PP_ERROR_NOMEMORY;
    default:
      return PP_ERROR_FAILED;
  }
}

// Holds its own reference to the transfer, which keeps the raw pointers given to curl valid even
// if the loader goes away meanwhile.
void RunTransfer(std::shared_ptr<Transfer> transfer, std::string url, int max_redirects) {
  // Stands if a handle can't be made or the loop breaks off without a final message, so neither
  // passes for success.
  CURLcode code = CURLE_FAILED_INIT;
  long os_errno = 0;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy != nullptr && multi != nullptr) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // curl takes -1 as no limit, so a negative setting is raised to 0, which allows no redirect at
    // all.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, max_redirects)));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its timeouts, which would not do with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Limits only the connecting; a slow body may take as long as it needs.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "hotword-browser/1.0");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_multi_add_handle(multi, easy);
    {
      // From here on Cancel can wake the thread. A cancel that came earlier has already set the
      // flag, which the loop tests first.
      std::lock_guard<std::mutex> lock(transfer->mutex);
      transfer->multi = multi;
    }
    int running = 1;
    while (running > 0 && !transfer->cancelled) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      // Sleeps until there is network activity, a wake-up or a second has passed, and then the
      // loop looks at the flag again.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    if (transfer->cancelled) code = CURLE_ABORTED_BY_CALLBACK;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    {
      // Taken back before the handle is freed. Cancel wakes it under the same mutex, so it can't
      // touch a freed handle.
      std::lock_guard<std::mutex> lock(transfer->mutex);
      transfer->multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (easy != nullptr) curl_easy_cleanup(easy);
  {
    std::lock_guard<std::mutex> lock(transfer->mutex);
    transfer->done = true;
    transfer->result = ResultOf(code, transfer->cancelled);
    // A connection that ends before the announced length is an error, even where curl let it be.
    if (transfer->result == PP_OK && transfer->headers_done && transfer->content_length >= 0 &&
        transfer->received < transfer->content_length) {
      // With 1000 bytes announced and 600 received, the reads give the 600 bytes and then this
      // error. The code is changed too, so that the console gets its line.
      transfer->result = PP_ERROR_CONNECTIONCLOSED;
      code = CURLE_PARTIAL_FILE;
    }
  }
  if (!transfer->cancelled && code != CURLE_OK)
    ReportFailure(transfer.get(), FailureReason(code, os_errno));
  // Forces one more pump after done is set and the failure line is queued. A spare pump does no
  // harm, as it returns when nothing is waiting.
  transfer->pump_queued = false;
  PostPumpOnce(transfer);
  // Counted out only after the last task was posted, so that the loop never looks idle between.
  LoopWorkEnd();
}

void Cancel(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  // The flag is set before the wake-up, so a woken thread is sure to see it. Nothing waits here
  // for the thread to finish.
  transfer->cancelled = true;
  std::lock_guard<std::mutex> lock(transfer->mutex);
  if (transfer->multi != nullptr) curl_multi_wakeup(transfer->multi);
}

std::shared_ptr<Loader> GetLoader(PP_Resource id) {
  return ResourceGet<Loader>(id, ResourceType::kUrlLoader);
}

std::shared_ptr<RequestInfo> GetRequest(PP_Resource id) {
  return ResourceGet<RequestInfo>(id, ResourceType::kUrlRequestInfo);
}

void Loader::Abort() {
  Cancel(transfer);
  // Set before the completions are aborted, so neither their callbacks nor a pump still in the
  // queue find the loader open.
  stage = Stage::kClosed;
  open.Abort(shared_from_this());
  read.Abort(shared_from_this());
}

void Loader::OnLastRelease() { Abort(); }

// Answers what can be answered of the pending open and read (always as a task of its own).
void PumpLoader(PP_Resource id) {
  // This reference keeps the loader alive while a callback runs, even if the callback releases it.
  std::shared_ptr<Loader> loader = GetLoader(id);
  if (!loader || !loader->transfer) return;
  Transfer& transfer = *loader->transfer;
  if (loader->stage == Loader::Stage::kOpening && loader->open.waiting()) {
    int32_t result = 0;
    {
      std::lock_guard<std::mutex> lock(transfer.mutex);
      // Asked before done, so a transfer that broke after its headers still opens. The error then
      // comes from a read, after the bytes that did arrive.
      if (transfer.headers_done) {
        result = PP_OK;
        loader->status = transfer.status;
      } else if (transfer.done) {
        // An end without headers is never a success, even if curl saw no error, because there is
        // no status to show.
        result = transfer.result == PP_OK ? PP_ERROR_FAILED : transfer.result;
      } else {
        return;
      }
    }
    // Set before the callback, which may start reading at once.
    loader->stage = result == PP_OK ? Loader::Stage::kOpen : Loader::Stage::kFailed;
    // Run without the mutex: a callback that asks for the download progress locks it too and would
    // otherwise hang.
    loader->open.Run(result);
    return;  // a read made by the callback pumps by itself
  }
  if (loader->stage != Loader::Stage::kOpen || !loader->read.waiting()) return;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(transfer.mutex);
    const size_t available = transfer.body.size() - transfer.read_offset;
    // Bytes come before the result: with 5000 buffered and a read of 4096, this read gets 4096 and
    // the next one 904.
    if (available > 0) {
      const size_t n = std::min(available, static_cast<size_t>(loader->read_size));
      memcpy(loader->read_buffer, transfer.body.data() + transfer.read_offset, n);
      transfer.read_offset += n;
      if (transfer.read_offset == transfer.body.size()) {
        transfer.body.clear();
        transfer.read_offset = 0;
      }
      result = static_cast<int32_t>(n);
    } else if (transfer.done) {
      // After the last byte this is PP_OK, whose zero tells the module that the body has ended, or
      // else the error that cut it short.
      result = transfer.result;
    } else {
      return;
    }
  }
  loader->read.Run(result);
}

void PostPump(PP_Resource id) {
  LoopPost([id] { PumpLoader(id); });
}

// --- PPB_URLLoader ------------------------------------------------------------------------------

PP_Resource LoaderCreate(PP_Instance instance) {
  CheckMainThread();
  if (!InstanceAlive(instance)) return 0;
  auto loader = std::make_shared<Loader>();
  loader->instance = instance;
  return ResourceAdd(std::move(loader));
}

PP_Bool IsURLLoader(PP_Resource resource) {
  CheckMainThread();
  return GetLoader(resource) ? PP_TRUE : PP_FALSE;
}

// The slashes are part of the prefix, and the case of the scheme doesn't matter.
bool AllowedScheme(const std::string& url) {
  return StartsWithNoCase(url.data(), url.size(), "http://") ||
         StartsWithNoCase(url.data(), url.size(), "https://");
}

int32_t LoaderOpen(PP_Resource loader_id, PP_Resource request_id, PP_CompletionCallback callback) {
  CheckMainThread();
  std::shared_ptr<Loader> loader = GetLoader(loader_id);
  if (!loader) return PP_ERROR_BADRESOURCE;
  std::shared_ptr<RequestInfo> request = GetRequest(request_id);
  if (!request) return PP_ERROR_BADRESOURCE;
  if (callback.func == nullptr) return PP_ERROR_BADARGUMENT;
  if (loader->stage == Loader::Stage::kOpening) return PP_ERROR_INPROGRESS;
  if (loader->stage != Loader::Stage::kNew) return PP_ERROR_FAILED;
  loader->stage = Loader::Stage::kOpening;
  // From here on, the outcome goes through the callback. The errors returned above leave the
  // loader as it was and never run it.
  loader->open.Begin(callback);
  loader->record_progress = request->record_progress;
  auto transfer = std::make_shared<Transfer>();
  transfer->self = transfer;
  transfer->loader = loader_id;
  transfer->instance = loader->instance;
  transfer->url = request->url;
  loader->transfer = transfer;
  int32_t refusal = PP_OK;
  if (request->url.empty()) {
    refusal = PP_ERROR_BADARGUMENT;
  } else if (!AllowedScheme(request->url)) {
    refusal = PP_ERROR_NOACCESS;  // a page may not make the module read local files
  } else if (request->method != "GET") {
    refusal = PP_ERROR_BADARGUMENT;
  }
  if (refusal != PP_OK) {
    ReportFailure(transfer.get(), request->url.empty()           ? "no URL"
                                  : refusal == PP_ERROR_NOACCESS ? "not an http or https URL"
                                                                 : "only GET is allowed");
    // No lock is needed, as this transfer never gets a thread. The pump finds done without headers
    // and hands the refusal to the callback.
    transfer->done = true;
    transfer->result = refusal;
    PostPump(loader_id);
    return PP_OK_COMPLETIONPENDING;
  }
  // Counted before the thread starts, so the loop can't look idle in between. RunTransfer counts
  // it out at its end.
  LoopWorkBegin();
  try {
    std::thread(RunTransfer, transfer, request->url, BrowserSettings().max_redirects).detach();
  } catch (const std::system_error&) {
    // The thread that would have counted the work out never started.
    LoopWorkEnd();
    transfer->done = true;
    transfer->result = PP_ERROR_NOMEMORY;
    PostPump(loader_id);
  }
  return PP_OK_COMPLETIONPENDING;
}

PP_Bool LoaderGetDownloadProgress(PP_Resource loader_id, int64_t* bytes_received,
                                  int64_t* total_bytes_to_be_received) {
  CheckMainThread();
  std::shared_ptr<Loader> loader = GetLoader(loader_id);
  // Progress is given only while the loader is open, and only if the request asked for it before
  // Open.
  if (!loader || loader->stage != Loader::Stage::kOpen || !loader->record_progress) return PP_FALSE;
  if (bytes_received == nullptr || total_bytes_to_be_received == nullptr) return PP_FALSE;
  std::lock_guard<std::mutex> lock(loader->transfer->mutex);
  *bytes_received = loader->transfer->received;
  *total_bytes_to_be_received = loader->transfer->content_length;
  return PP_TRUE;
}

int32_t LoaderGetStatusCode(PP_Resource loader_id) {
  CheckMainThread();
  std::shared_ptr<Loader> loader = GetLoader(loader_id);
  return loader ? loader->status : 0;
}

int32_t LoaderReadResponseBody(PP_Resource loader_id, void* buffer, int32_t bytes_to_read,
                               PP_CompletionCallback callback) {
  CheckMainThread();
  std::shared_ptr<Loader> loader = GetLoader(loader_id);
  if (!loader) return PP_ERROR_BADRESOURCE;
  if (buffer == nullptr || bytes_to_read <= 0 || callback.func == nullptr) {
    return PP_ERROR_BADARGUMENT;
  }
  if (loader->stage != Loader::Stage::kOpen) return PP_ERROR_FAILED;
  // One read at a time, since there is only one buffer pointer and size to keep.
  if (loader->read.pending()) return PP_ERROR_INPROGRESS;
  loader->read.Begin(callback);
  loader->read_buffer = static_cast<char*>(buffer);
  loader->read_size = bytes_to_read;
  // Posted even if bytes are already there, so the callback never runs inside this call.
  PostPump(loader_id);
  return PP_OK_COMPLETIONPENDING;
}

void LoaderClose(PP_Resource loader_id) {
  CheckMainThread();
  std::shared_ptr<Loader> loader = GetLoader(loader_id);
  if (loader) loader->Abort();
}

// --- PPB_URLRequestInfo -------------------------------------------------------------------------

PP_Resource RequestCreate(PP_Instance instance) {
  CheckMainThread();
  if (!InstanceAlive(instance)) return 0;
  return ResourceAdd(std::make_shared<RequestInfo>());
}

PP_Bool IsURLRequestInfo(PP_Resource resource) {
  CheckMainThread();
  return GetRequest(resource) ? PP_TRUE : PP_FALSE;
}

PP_Bool RequestSetProperty(PP_Resource request_id, PP_URLRequestProperty property, PP_Var value) {
  CheckMainThread();
  std::shared_ptr<RequestInfo> request = GetRequest(request_id);
  if (!request) return PP_FALSE;
  switch (property) {
    case PP_URLREQUESTPROPERTY_URL:
    case PP_URLREQUESTPROPERTY_METHOD: {
      std::optional<std::string> text = VarString(value);
      if (!text) return PP_FALSE;
      // Stored unchecked: a bad URL or method is refused only when the request is opened.
      if (property == PP_URLREQUESTPROPERTY_URL) {
        request->url = *text;
      } else {
        request->method = *text;
      }
      return PP_TRUE;
    }
    case PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS:
      if (value.type != PP_VARTYPE_BOOL) return PP_FALSE;
      request->record_progress = value.value.as_bool == PP_TRUE;
      return PP_TRUE;
    default:
      return PP_FALSE;
  }
}

}  // namespace

const PPB_URLLoader_1_0 kUrlLoaderTable = {
    LoaderCreate,           IsURLLoader, LoaderOpen, LoaderGetDownloadProgress, LoaderGetStatusCode,
    LoaderReadResponseBody, LoaderClose};
const PPB_URLRequestInfo_1_0 kUrlRequestInfoTable = {RequestCreate, IsURLRequestInfo,
                                                     RequestSetProperty};

void UrlGlobalInit() {
  static std::once_flag once;
  // curl's global set-up must run once, before other threads use the library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void LoadersAbort(PP_Instance instance) {
  for (const auto& resource : ResourcesOfType(ResourceType::kUrlLoader)) {
    auto loader = std::static_pointer_cast<Loader>(resource);
    // Instance 0 stands for all instances. Loaders already closed are skipped, as they have
    // nothing left to abort.
    if (instance == 0 || loader->instance == instance) {
      if (loader->stage != Loader::Stage::kClosed) loader->Abort();
    }
  }
}

}  // namespace internal

std::string LoadFailureText(const LoadFailure& failure) {
  // For a missing page this reads as "GET", the URL, and then ": HTTP 404".
  return "GET " + failure.url + ": " + failure.reason;
}

}  // namespace browser
}  // namespace hotword
