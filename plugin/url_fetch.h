// The URL fetch: the body of one URL by HTTP GET through the browser's URL loader, into one buffer
// of a requested alignment, then on_done(target) exactly once. Driven by completions on the main
// thread; never blocks. The target is written only when a body is delivered.
#ifndef PLUGIN_URL_FETCH_H_
#define PLUGIN_URL_FETCH_H_

#include <cstdint>

#include "engine/engine.h"
#include "platform/ppapi/ppb.h"
#include "plugin/byte_blob.h"

namespace hotword {
namespace plugin {

// Text with its length; no terminating NUL.
struct StringSpan {
  const char* data;
  uint32_t length;
};

// One buffer of the body; the list's head is the newest chunk.
struct FetchChunk {
  uint8_t* data;     // ByteBufferAlloc at the fetch's alignment
  uint32_t size;     // capacity while filling; the newest chunk's bytes at the end of the body
  FetchChunk* next;  // next older chunk; null for the oldest
};

using FetchDone = void (*)(ByteBlob* target);

struct UrlFetch {
  PP_Resource loader;
  PP_Resource request;
  int64_t filled;          // bytes read into the current chunk
  int64_t body_bytes;      // bytes of the body in the chunks before the current one
  int64_t expected_total;  // body length reported at open; -1 when none
  FetchChunk* chunks;      // newest first
  FetchChunk* current;     // the chunk being filled; the head of the list
  ByteBlob* target;
  uint32_t alignment;      // of every buffer the fetch allocates
  FetchDone on_done;
};

constexpr uint32_t kMinChunkSize = 65536;  // least first chunk when no length is reported
constexpr uint32_t kFetchAlignment = 16;
constexpr int64_t kMaxFetchSize = kHandleMemoryLimit;  // longest body taken (64 MiB; url_fetch.cc)

// The fetch's own three tables, written by UrlFetchInitInterfaces; null when the browser withholds
// them. Its vars go through the host's PPB_Var table (g_ppb_var), fetched once for the module.
extern const PPB_Core_1_0* g_ppb_core;
extern const PPB_URLLoader_1_0* g_ppb_url_loader;
extern const PPB_URLRequestInfo_1_0* g_ppb_url_request_info;

// Asks get_browser_interface for "PPB_Core;1.0", "PPB_URLLoader;1.0" and "PPB_URLRequestInfo;1.0",
// in this order (a null function leaves all three null); after the host's own tables.
void UrlFetchInitInterfaces(PPB_GetInterface get_browser_interface);
void StartUrlFetch(PP_Instance instance, StringSpan url, FetchDone on_done, uint32_t alignment,
                   ByteBlob* target);
void OnUrlOpened(void* user_data, int32_t result);
void OnUrlBodyRead(void* user_data, int32_t result);
FetchChunk* PushChunk(FetchChunk** head, uint32_t alignment, uint32_t size);
void ConcatChunks(FetchChunk* chunks, uint32_t alignment, ByteBlob* target);
void ChunkListFree(FetchChunk* chunks);
void UrlFetchDestroy(UrlFetch* fetch);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_URL_FETCH_H_
