#include "plugin/messages.h"

#include <cstring>

#include "engine/engine.h"
#include "plugin/listening.h"
#include "plugin/module.h"
#include "plugin/module_state.h"
#include "plugin/storage.h"
#include "plugin/url_fetch.h"

namespace hotword {
namespace plugin {

namespace {

constexpr uint32_t kSampleRateArgumentMax = 6;  // bytes of "h"'s argument; longer is ignored

const int32_t kTrackAttributes[] = {
    PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS,  kTrackBufferCount,
    PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, kTrackBufferMs,
    PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE,
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as atoi reads it, but never past length bytes: leading white space, an optional
// sign, then digits up to the first other byte; no digits give 0; a value beyond the signed 32-bit
// range gives the nearest end of it. Stored into an unsigned 32-bit setting, a negative number
// wraps.
uint32_t DecimalParse(const char* text, uint32_t length) {
  uint32_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit) magnitude = limit;
  }
  int64_t value = negative ? -magnitude : magnitude;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

void TrackMessage(PP_Var message) {
  if (g_ppb_audio_track == nullptr || g_ppb_var == nullptr) return;
  // Stored before it is tested: a resource that is no track replaces an earlier track.
  g_track = g_ppb_var->VarToResource(message);
  if (g_ppb_audio_track->IsMediaStreamAudioTrack(g_track) != PP_TRUE) return;
  int32_t configured = g_ppb_audio_track->Configure(
      g_track, kTrackAttributes, PP_MakeCompletionCallback(OnTrackConfigured, nullptr));
  if (configured != PP_OK_COMPLETIONPENDING) OnTrackConfigured(nullptr, configured);
}

// Raw audio for whatever detector is open. The var is lent for the call: it is unmapped after use
// and not released.
void RawAudioMessage(PP_Var message) {
  if (g_ppb_var_array_buffer == nullptr) return;
  uint32_t bytes = 0;
  if (g_ppb_var_array_buffer->ByteLength(message, &bytes) != PP_TRUE) return;
  void* data = g_ppb_var_array_buffer->Map(message);
  if (data == nullptr) return;
  DetectionResult result;
  std::memset(&result, 0, sizeof(result));
  uint32_t consumed = 0;
  DetectorProcessAudio(g_detector, static_cast<const int16_t*>(data), bytes / 2, &consumed,
                       &result);
  g_ppb_var_array_buffer->Unmap(message);
  if (result.detected != 0) {  // the samples behind the detection point are dropped
    PostStringMessage(kPluginStrings[kStrHotword]);
    StopListening();
  }
}

void ModelCommand(const char* argument, uint32_t length) {
  if (g_model_requested) return;
  g_model_requested = true;  // a module downloads at most one model in its life
  StartUrlFetch(g_instance, StringSpan{argument, length}, OnModelDownloaded, kFetchAlignment,
                &g_model_blob);
}

// A command: the first byte chooses; the bytes after it, up to length, are the argument.
void CommandMessage(const char* text, uint32_t length) {
  const char* argument = text + 1;
  uint32_t argument_length = length - 1;
  switch (text[0]) {
    case 'a':
      StartListening(kEnrollNext);
      break;
    case 'b':
      StartListening(kEnrollFirst);
      break;
    case 'r':
      StartListening(kDetect);
      break;
    case 's':
      StopListening();
      break;
    case 'f':
      StopListening();
      StartSave();
      break;
    case 'h': {
      if (argument_length > kSampleRateArgumentMax) break;
      char number[kSampleRateArgumentMax + 1];
      std::memcpy(number, argument, argument_length);
      number[argument_length] = '\0';
      g_sample_rate = DecimalParse(number, argument_length);
      break;
    }
    case 'l':
      // The byte after the letter is a separator, skipped unread.
      if (length >= 3) g_capture_seconds = DecimalParse(text + 2, length - 2);
      break;
    case 'd':
      if (length >= 3) g_timeout_seconds = DecimalParse(text + 2, length - 2);
      break;
    case 'm':
      ModelCommand(argument, argument_length);
      break;
    default:
      break;
  }
}

}  // namespace

void HandleMessage(PP_Instance instance, PP_Var message) {
  if (instance != g_instance) return;
  switch (message.type) {
    case PP_VARTYPE_RESOURCE:
      TrackMessage(message);
      break;
    case PP_VARTYPE_ARRAY_BUFFER:
      RawAudioMessage(message);
      break;
    case PP_VARTYPE_STRING: {
      if (g_ppb_var == nullptr) return;
      uint32_t length = 0;
      const char* text = g_ppb_var->VarToUtf8(message, &length);
      if (text == nullptr || length == 0) return;
      CommandMessage(text, length);
      break;
    }
    default:
      break;
  }
}

}  // namespace plugin
}  // namespace hotword
