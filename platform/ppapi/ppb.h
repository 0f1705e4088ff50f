/* The browser's tables, one struct of functions each, looked up by name and version through
 * PPB_GetInterface. Unless a comment says otherwise a call runs on the main thread only.
 * Completions: a call that takes a PP_CompletionCallback either answers PP_OK_COMPLETIONPENDING
 * (the completion runs later on the main thread) or answers its result at once (the completion
 * never runs). */
#ifndef PLATFORM_PPAPI_PPB_H_
#define PLATFORM_PPAPI_PPB_H_

#include <stdint.h>

#include "platform/ppapi/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPB_VAR_INTERFACE_1_2 "PPB_Var;1.2"
typedef struct PPB_Var_1_2 {
  void (*AddRef)(PP_Var var);
  /* Gives back one reference. Releasing a var that has none left is reported by the browser's
   * counts, never a crash. */
  void (*Release)(PP_Var var);
  /* A string var of len bytes of UTF-8 (no terminating zero needed); undefined when the bytes are
   * not UTF-8. */
  PP_Var (*VarFromUtf8)(const char* data, uint32_t len);
  /* The bytes of a string var and their count in *len, valid while the var lives; not
   * zero-terminated. NULL (and *len 0) for any other var. */
  const char* (*VarToUtf8)(PP_Var var, uint32_t* len);
  /* The resource of a resource var, else 0. No reference is added: the resource lives as long as
   * its other holders (the page keeps the tracks it hands over). */
  PP_Resource (*VarToResource)(PP_Var var);
  PP_Var (*VarFromResource)(PP_Resource resource);
} PPB_Var_1_2;

#define PPB_MESSAGING_INTERFACE_1_2 "PPB_Messaging;1.2"
typedef struct PPB_Messaging_1_2 {
  /* Sends a copy of message to the page of instance. */
  void (*PostMessage)(PP_Instance instance, PP_Var message);
} PPB_Messaging_1_2;

#define PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0 "PPB_VarArrayBuffer;1.0"
typedef struct PPB_VarArrayBuffer_1_0 {
  PP_Var (*Create)(uint32_t size_in_bytes); /* zero-filled */
  PP_Bool (*ByteLength)(PP_Var array, uint32_t* byte_length);
  /* The bytes, valid until Unmap or the last release; NULL for another var. */
  void* (*Map)(PP_Var array);
  void (*Unmap)(PP_Var array);
} PPB_VarArrayBuffer_1_0;

#define PPB_VAR_DICTIONARY_INTERFACE_1_0 "PPB_VarDictionary;1.0"
typedef struct PPB_VarDictionary_1_0 {
  PP_Var (*Create)(void);
  /* The value of a string key (a new reference), or undefined. */
  PP_Var (*Get)(PP_Var dict, PP_Var key);
  /* Sets key (a string var) to value; PP_FALSE for a key that is not a string. */
  PP_Bool (*Set)(PP_Var dict, PP_Var key, PP_Var value);
  void (*Delete)(PP_Var dict, PP_Var key);
  PP_Bool (*HasKey)(PP_Var dict, PP_Var key);
} PPB_VarDictionary_1_0;

#define PPB_MESSAGELOOP_INTERFACE_1_0 "PPB_MessageLoop;1.0"
typedef struct PPB_MessageLoop_1_0 {
  /* The main thread's loop. Any thread. */
  PP_Resource (*GetForMainThread)(void);
  /* Runs callback on the loop's thread after delay_ms milliseconds (0: in posting order, after
   * what is queued). Any thread. PP_OK when queued; an error (and the callback never runs) when
   * the loop is not the main loop or no longer takes work. */
  int32_t (*PostWork)(PP_Resource message_loop, PP_CompletionCallback callback, int64_t delay_ms);
} PPB_MessageLoop_1_0;

/* Attributes of PPB_MediaStreamAudioTrack.Configure: pairs of (attribute, value), ended by NONE. */
typedef enum {
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE = 0,
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS = 1,     /* buffers in the pool, 1 or more */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_RATE = 2, /* read-only here */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_SIZE = 3, /* read-only here */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_CHANNELS = 4,    /* read-only here */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION = 5     /* milliseconds of audio per buffer */
} PP_MediaStreamAudioTrack_Attrib;

#define PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1 "PPB_MediaStreamAudioTrack;0.1"
typedef struct PPB_MediaStreamAudioTrack_0_1 {
  PP_Bool (*IsMediaStreamAudioTrack)(PP_Resource resource);
  /* Applies the attribute list; PP_OK (through the completion) when applied,
   * PP_ERROR_BADARGUMENT for an unknown attribute or a value out of range. */
  int32_t (*Configure)(PP_Resource track, const int32_t attrib_list[],
                       PP_CompletionCallback callback);
  int32_t (*GetAttrib)(PP_Resource track, PP_MediaStreamAudioTrack_Attrib attrib, int32_t* value);
  PP_Bool (*HasEnded)(PP_Resource track);
  /* Lends the next buffer: *buffer is written, then the completion runs with PP_OK. At the end of
   * the track the completion runs with PP_ERROR_FAILED. PP_ERROR_INPROGRESS when a request is
   * already pending. */
  int32_t (*GetBuffer)(PP_Resource track, PP_Resource* buffer, PP_CompletionCallback callback);
  /* Hands a lent buffer back to the pool. PP_ERROR_BADRESOURCE for a buffer not lent. */
  int32_t (*RecycleBuffer)(PP_Resource track, PP_Resource buffer);
  void (*Close)(PP_Resource track);
} PPB_MediaStreamAudioTrack_0_1;

typedef enum {
  PP_AUDIOBUFFER_SAMPLESIZE_UNKNOWN = 0,
  PP_AUDIOBUFFER_SAMPLESIZE_16_BITS = 2
} PP_AudioBuffer_SampleSize;

#define PPB_AUDIOBUFFER_INTERFACE_0_1 "PPB_AudioBuffer;0.1"
typedef struct PPB_AudioBuffer_0_1 {
  PP_Bool (*IsAudioBuffer)(PP_Resource resource);
  double (*GetTimestamp)(PP_Resource buffer);    /* seconds of the track at the first frame */
  uint32_t (*GetSampleRate)(PP_Resource buffer); /* Hz */
  uint32_t (*GetSampleSize)(PP_Resource buffer); /* bytes per sample (PP_AudioBuffer_SampleSize) */
  uint32_t (*GetNumberOfChannels)(PP_Resource buffer);
  uint32_t (*GetNumberOfSamples)(PP_Resource buffer); /* samples of all channels together */
  void* (*GetDataBuffer)(PP_Resource buffer);         /* interleaved samples */
  uint32_t (*GetDataBufferSize)(PP_Resource buffer);  /* bytes */
} PPB_AudioBuffer_0_1;

#define PPB_CORE_INTERFACE_1_0 "PPB_Core;1.0"
typedef struct PPB_Core_1_0 {
  void (*AddRefResource)(PP_Resource resource);
  void (*ReleaseResource)(PP_Resource resource);
  double (*GetTimeTicks)(void); /* seconds of a monotonic clock. Any thread. */
  PP_Bool (*IsMainThread)(void); /* Any thread. */
} PPB_Core_1_0;

/* Properties of PPB_URLRequestInfo.SetProperty. */
typedef enum {
  PP_URLREQUESTPROPERTY_URL = 0,                   /* string var */
  PP_URLREQUESTPROPERTY_METHOD = 1,                /* string var: "GET" */
  PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS = 5 /* bool var */
} PP_URLRequestProperty;

#define PPB_URLLOADER_INTERFACE_1_0 "PPB_URLLoader;1.0"
typedef struct PPB_URLLoader_1_0 {
  PP_Resource (*Create)(PP_Instance instance); /* 0 on failure */
  PP_Bool (*IsURLLoader)(PP_Resource resource);
  /* Sends the request; the completion runs with PP_OK once the response headers are in (any
   * HTTP status), or with an error when the request could not be made. */
  int32_t (*Open)(PP_Resource loader, PP_Resource request_info, PP_CompletionCallback callback);
  /* PP_TRUE with the bytes received so far and the announced total (-1 when the response gave
   * none), once Open completed and when the request recorded download progress. */
  PP_Bool (*GetDownloadProgress)(PP_Resource loader, int64_t* bytes_received,
                                 int64_t* total_bytes_to_be_received);
  /* The HTTP status of the response, 0 before Open completed. */
  int32_t (*GetStatusCode)(PP_Resource loader);
  /* Reads up to bytes_to_read bytes of the body: the count read, 0 at the end of the body, or a
   * negative error. */
  int32_t (*ReadResponseBody)(PP_Resource loader, void* buffer, int32_t bytes_to_read,
                              PP_CompletionCallback callback);
  void (*Close)(PP_Resource loader);
} PPB_URLLoader_1_0;

#define PPB_URLREQUESTINFO_INTERFACE_1_0 "PPB_URLRequestInfo;1.0"
typedef struct PPB_URLRequestInfo_1_0 {
  PP_Resource (*Create)(PP_Instance instance); /* 0 on failure */
  PP_Bool (*IsURLRequestInfo)(PP_Resource resource);
  PP_Bool (*SetProperty)(PP_Resource request, PP_URLRequestProperty property, PP_Var value);
} PPB_URLRequestInfo_1_0;

/* The browser's persistent storage as the module's file layer reaches it (the file layer's own
 * business; the host never calls it). */
#define PPB_FILE_STORAGE_INTERFACE_0_1 "PPB_FileStorage(Dev);0.1"
typedef struct PPB_FileStorage_Dev_0_1 {
  /* Writes the storage directory of instance for the file-system type ("html5fs") and the mount
   * data into buffer (zero-terminated, creating it when missing); the length, or 0 when the
   * instance has no such storage or the buffer is too small. */
  uint32_t (*GetDirectory)(PP_Instance instance, const char* fs_type, const char* data,
                           char* buffer, uint32_t size);
  /* Bytes the storage may hold in all (0 = no limit). */
  uint64_t (*GetQuota)(PP_Instance instance);
} PPB_FileStorage_Dev_0_1;

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_PPAPI_PPB_H_ */
