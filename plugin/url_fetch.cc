// The size cap. kMaxFetchSize, the longest body the fetch takes, is kHandleMemoryLimit (64 MiB):
// the most memory the engine lets one model handle build from a model file. The engine itself
// bounds no model file's length below 2^32: ModelOpen's size is 32-bit, the bytes after the last
// record are ignored, and a weight block or a row pitch may be of any size. So the cap is the
// host's: it refuses a model file whose bytes outweigh all the memory the engine may build from
// them, where the models the engine is made for need a small fraction of that memory. The cap is
// enforced as the bytes arrive: a reported length above it fails at the open, and without a length
// the read that takes the body past it fails the fetch, so a body that never ends holds at most
// 64 MiB (one byte more) before it is dropped, and a body within the cap twice that while its
// chunks are joined.
#include "plugin/url_fetch.h"

#include <cstdlib>
#include <cstring>

#include "plugin/module_state.h"

namespace hotword {
namespace plugin {

const PPB_Core_1_0* g_ppb_core = nullptr;
const PPB_URLLoader_1_0* g_ppb_url_loader = nullptr;
const PPB_URLRequestInfo_1_0* g_ppb_url_request_info = nullptr;

namespace {

PP_CompletionCallback FetchCallback(PP_CompletionCallback_Func func, UrlFetch* fetch) {
  return PP_MakeCompletionCallback(func, fetch);
}

// Every ending: the completion once, then the release of everything the fetch owns.
void UrlFetchEnd(UrlFetch* fetch) {
  fetch->on_done(fetch->target);
  UrlFetchDestroy(fetch);
}

// Asks for the rest of the current chunk; a result answered at once goes to OnUrlBodyRead.
int32_t UrlFetchReadInto(UrlFetch* fetch, int32_t room) {
  return g_ppb_url_loader->ReadResponseBody(fetch->loader, fetch->current->data + fetch->filled,
                                            room, FetchCallback(OnUrlBodyRead, fetch));
}

}  // namespace

void UrlFetchInitInterfaces(PPB_GetInterface get_browser_interface) {
  g_ppb_core = nullptr;
  g_ppb_url_loader = nullptr;
  g_ppb_url_request_info = nullptr;
  if (get_browser_interface == nullptr) return;
  g_ppb_core = static_cast<const PPB_Core_1_0*>(get_browser_interface(PPB_CORE_INTERFACE_1_0));
  g_ppb_url_loader =
      static_cast<const PPB_URLLoader_1_0*>(get_browser_interface(PPB_URLLOADER_INTERFACE_1_0));
  g_ppb_url_request_info = static_cast<const PPB_URLRequestInfo_1_0*>(
      get_browser_interface(PPB_URLREQUESTINFO_INTERFACE_1_0));
}

void StartUrlFetch(PP_Instance instance, StringSpan url, FetchDone on_done, uint32_t alignment,
                   ByteBlob* target) {
  if (on_done == nullptr) return;
  if (g_ppb_var == nullptr || g_ppb_core == nullptr || g_ppb_url_loader == nullptr ||
      g_ppb_url_request_info == nullptr) {
    on_done(target);
    return;
  }
  UrlFetch* fetch = static_cast<UrlFetch*>(std::calloc(1, sizeof(UrlFetch)));
  if (fetch == nullptr) {
    on_done(target);
    return;
  }
  fetch->loader = g_ppb_url_loader->Create(instance);
  fetch->request = g_ppb_url_request_info->Create(instance);
  fetch->on_done = on_done;
  fetch->target = target;
  fetch->alignment = alignment;
  if (fetch->loader == 0 || fetch->request == 0) {
    UrlFetchEnd(fetch);
    return;
  }

  // The URL var is made from the span's bytes and length: no terminating zero is read.
  PP_Var url_var = g_ppb_var->VarFromUtf8(url.data != nullptr ? url.data : "", url.length);
  PP_Var method_var = g_ppb_var->VarFromUtf8("GET", 3);
  g_ppb_url_request_info->SetProperty(fetch->request, PP_URLREQUESTPROPERTY_URL, url_var);
  g_ppb_url_request_info->SetProperty(fetch->request, PP_URLREQUESTPROPERTY_METHOD, method_var);
  g_ppb_url_request_info->SetProperty(fetch->request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS,
                                      PP_MakeBool(PP_TRUE));
  g_ppb_var->Release(url_var);
  g_ppb_var->Release(method_var);

  int32_t opened =
      g_ppb_url_loader->Open(fetch->loader, fetch->request, FetchCallback(OnUrlOpened, fetch));
  if (opened != PP_OK_COMPLETIONPENDING) UrlFetchEnd(fetch);
}

void OnUrlOpened(void* user_data, int32_t /*result*/) {
  // Neither the result nor the HTTP status is looked at: a failed open shows in the progress query
  // or the first read, and an error page's body is delivered like any other.
  UrlFetch* fetch = static_cast<UrlFetch*>(user_data);
  int64_t received = 0;
  int64_t total = 0;
  if (g_ppb_url_loader->GetDownloadProgress(fetch->loader, &received, &total) != PP_TRUE) {
    UrlFetchEnd(fetch);
    return;
  }
  fetch->expected_total = total;
  int64_t size = total;
  if (total == -1) size = received > int64_t{kMinChunkSize} ? received : int64_t{kMinChunkSize};
  if (size < 0 || size > kMaxFetchSize) {
    UrlFetchEnd(fetch);
    return;
  }
  fetch->current = PushChunk(&fetch->chunks, fetch->alignment, static_cast<uint32_t>(size));
  if (fetch->current == nullptr) {
    UrlFetchEnd(fetch);
    return;
  }
  int32_t read = UrlFetchReadInto(fetch, static_cast<int32_t>(size));
  if (read != PP_OK_COMPLETIONPENDING) OnUrlBodyRead(fetch, read);
}

void OnUrlBodyRead(void* user_data, int32_t result) {
  UrlFetch* fetch = static_cast<UrlFetch*>(user_data);
  for (;;) {
    if (result < 0) {  // a read error: the bytes read so far go with their chunks
      UrlFetchEnd(fetch);
      return;
    }
    if (result == 0) {  // the end of the body
      if (fetch->filled > 0) {
        fetch->current->size = static_cast<uint32_t>(fetch->filled);
      } else {
        FetchChunk* empty = fetch->chunks;
        fetch->chunks = empty->next;
        empty->next = nullptr;
        ChunkListFree(empty);
        fetch->current = fetch->chunks;
      }
      break;
    }
    fetch->filled += result;
    int64_t room = static_cast<int64_t>(fetch->current->size) - fetch->filled;
    if (room < 0) {  // more bytes than were asked for: the browser broke its promise
      UrlFetchEnd(fetch);
      return;
    }
    if (room == 0) {
      if (fetch->expected_total >= 0) break;  // full at the reported length
      // Each chunk has the size of the first, except one that would take the body past the cap:
      // it has room for one byte more than the cap allows, so that filling it fails the fetch
      // while a body that ends at the cap still ends with a read of 0.
      fetch->body_bytes += fetch->current->size;
      if (fetch->body_bytes > kMaxFetchSize) {
        UrlFetchEnd(fetch);
        return;
      }
      int64_t size = fetch->current->size;
      if (size > kMaxFetchSize + 1 - fetch->body_bytes) {
        size = kMaxFetchSize + 1 - fetch->body_bytes;
      }
      fetch->current =
          PushChunk(&fetch->chunks, fetch->alignment, static_cast<uint32_t>(size));
      if (fetch->current == nullptr) {
        UrlFetchEnd(fetch);
        return;
      }
      fetch->filled = 0;
      room = size;
    }
    result = UrlFetchReadInto(fetch, static_cast<int32_t>(room));
    if (result == PP_OK_COMPLETIONPENDING) return;
  }
  ConcatChunks(fetch->chunks, fetch->alignment, fetch->target);
  UrlFetchEnd(fetch);
}

FetchChunk* PushChunk(FetchChunk** head, uint32_t alignment, uint32_t size) {
  FetchChunk* chunk = static_cast<FetchChunk*>(std::calloc(1, sizeof(FetchChunk)));
  if (chunk == nullptr) return nullptr;
  chunk->data = ByteBufferAlloc(size, alignment);
  if (chunk->data == nullptr) {
    std::free(chunk);
    return nullptr;
  }
  chunk->size = size;
  chunk->next = *head;
  *head = chunk;
  return chunk;
}

void ConcatChunks(FetchChunk* chunks, uint32_t alignment, ByteBlob* target) {
  if (chunks == nullptr) return;
  if (chunks->next == nullptr) {  // one chunk: its buffer is handed over as it is
    target->data = chunks->data;
    target->size = chunks->size;
    chunks->data = nullptr;
    return;
  }
  int64_t sum = 0;
  for (const FetchChunk* c = chunks; c != nullptr; c = c->next) {
    sum += c->size;
    if (sum > kMaxFetchSize) return;  // the body passed the cap
  }
  uint8_t* joined = ByteBufferAlloc(static_cast<uint64_t>(sum), alignment);
  if (joined == nullptr) return;
  // The list is newest first: place each chunk from the end backwards, so the oldest comes first.
  uint32_t end = static_cast<uint32_t>(sum);
  for (const FetchChunk* c = chunks; c != nullptr; c = c->next) {
    end -= c->size;
    std::memcpy(joined + end, c->data, c->size);
  }
  target->data = joined;
  target->size = static_cast<uint32_t>(sum);
}

void ChunkListFree(FetchChunk* chunks) {
  while (chunks != nullptr) {
    FetchChunk* next = chunks->next;
    ByteBufferFree(chunks->data);
    std::free(chunks);
    chunks = next;
  }
}

void UrlFetchDestroy(UrlFetch* fetch) {
  if (fetch == nullptr) return;
  if (fetch->request != 0) g_ppb_core->ReleaseResource(fetch->request);
  if (fetch->loader != 0) g_ppb_core->ReleaseResource(fetch->loader);
  ChunkListFree(fetch->chunks);
  std::free(fetch);
}

}  // namespace plugin
}  // namespace hotword
