/*
 * Holds the storage behind the host's shared variables, plus the helpers that fill, release and
 * reset them and post texts to the page. The browser tables are fetched at module start, before an
 * instance exists, and a table that was not offered stays null, which the posting helpers test
 * before calling through it. Releasing frees what the variables own, while resetting only
 * overwrites them, so a release has to come first or the pointers are lost.
 */
#include "plugin/module_state.h"

#include <cstring>

#include "plugin/listening.h"
#include "plugin/utterances.h"

namespace hotword {
namespace plugin {

// Indexed by PluginString, so both orders must change together: kStrUtterancePrefix is 6 and picks
// "/persistent/utterance-". The paths begin with the mount target used in module.cc.
const char* const kPluginStrings[11] = {
    "model",          "hotword",
    "audio",          "timeout",
    "stopped",        "/persistent/speaker_model.data",
    "/persistent/utterance-", ".raw",
    "sm_saved",       "ms_configured",
    "model_loaded",
};

PPB_GetInterface g_get_browser_interface = nullptr;
const PPB_Var_1_2* g_ppb_var = nullptr;
const PPB_MediaStreamAudioTrack_0_1* g_ppb_audio_track = nullptr;
const PPB_AudioBuffer_0_1* g_ppb_audio_buffer = nullptr;
const PPB_Messaging_1_2* g_ppb_messaging = nullptr;
const PPB_VarArrayBuffer_1_0* g_ppb_var_array_buffer = nullptr;
const PPB_MessageLoop_1_0* g_ppb_message_loop = nullptr;
const PPB_VarDictionary_1_0* g_ppb_var_dictionary = nullptr;

PP_Instance g_instance = 0;
ByteBlob g_model_blob = {nullptr, 0};
bool g_model_requested = false;
ModelHandle* g_model = nullptr;
DetectorHandle* g_detector = nullptr;
AudioRing g_ring = {};
ListenMode g_mode = kDetect;
bool g_stopped = false;
double g_start_time = 0.0;
uint32_t g_timeout_seconds = 0;
uint32_t g_capture_seconds = 0;
uint32_t g_sample_rate = 0;
PP_Resource g_track = 0;
PP_Resource g_buffer = 0;
bool g_postroll_active = false;
uint32_t g_postroll_left = 0;
uint32_t g_utterance_index = 0;
ByteBlob g_speaker_data = {nullptr, 0};
bool g_speaker_data_present = false;
UtteranceSet g_utterances = {};
FileWorkers g_file_workers;

void ModuleStateFetchInterfaces(PPB_GetInterface get_browser_interface) {
  // Kept even when null, since DidCreate tests it before mounting the storage.
  g_get_browser_interface = get_browser_interface;
  if (get_browser_interface == nullptr) return;
  // The cast from a void pointer is unchecked: the struct's version must match the one in the
  // requested name.
  g_ppb_var = static_cast<const PPB_Var_1_2*>(get_browser_interface(PPB_VAR_INTERFACE_1_2));
  g_ppb_audio_track = static_cast<const PPB_MediaStreamAudioTrack_0_1*>(
      get_browser_interface(PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1));
  g_ppb_audio_buffer = static_cast<const PPB_AudioBuffer_0_1*>(
      get_browser_interface(PPB_AUDIOBUFFER_INTERFACE_0_1));
  g_ppb_messaging =
      static_cast<const PPB_Messaging_1_2*>(get_browser_interface(PPB_MESSAGING_INTERFACE_1_2));
  g_ppb_var_array_buffer = static_cast<const PPB_VarArrayBuffer_1_0*>(
      get_browser_interface(PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0));
  g_ppb_message_loop = static_cast<const PPB_MessageLoop_1_0*>(
      get_browser_interface(PPB_MESSAGELOOP_INTERFACE_1_0));
  g_ppb_var_dictionary = static_cast<const PPB_VarDictionary_1_0*>(
      get_browser_interface(PPB_VAR_DICTIONARY_INTERFACE_1_0));
}

// Frees nothing. g_file_workers is left out; its mutex and condition variable cannot be assigned.
void ModuleStateReset() {
  g_get_browser_interface = nullptr;
  g_ppb_var = nullptr;
  g_ppb_audio_track = nullptr;
  g_ppb_audio_buffer = nullptr;
  g_ppb_messaging = nullptr;
  g_ppb_var_array_buffer = nullptr;
  g_ppb_message_loop = nullptr;
  g_ppb_var_dictionary = nullptr;
  g_instance = 0;
  g_model_blob = {nullptr, 0};
  g_model_requested = false;
  g_model = nullptr;
  g_detector = nullptr;
  g_ring = {};
  g_mode = kDetect;
  g_stopped = false;
  g_start_time = 0.0;
  g_timeout_seconds = 0;
  g_capture_seconds = 0;
  g_sample_rate = 0;
  g_track = 0;
  g_buffer = 0;
  g_postroll_active = false;
  g_postroll_left = 0;
  g_utterance_index = 0;
  g_speaker_data = {nullptr, 0};
  g_speaker_data_present = false;
  g_utterances = {};
}

// Closes the engine before freeing the model bytes. g_model_requested and the browser tables stay
// as they are, so a later instance can still post but has its "m" refused.
void ModuleStateRelease() {
  EngineClose();
  SpeakerDataClear();
  ByteBlobFree(&g_model_blob);
}

PP_Var MakeStringVar(const char* text) {
  if (g_ppb_var == nullptr) return PP_MakeUndefined();
  // The length leaves out the NUL: "model" passes 5. The caller owns the returned reference.
  return g_ppb_var->VarFromUtf8(text, static_cast<uint32_t>(std::strlen(text)));
}

void PostStringMessage(const char* text) {
  if (g_ppb_messaging == nullptr) return;
  PP_Var var = MakeStringVar(text);
  g_ppb_messaging->PostMessage(g_instance, var);
  // Drops the reference MakeStringVar obtained; without this every post would leak a string.
  if (g_ppb_var != nullptr) g_ppb_var->Release(var);
}

}  // namespace plugin
}  // namespace hotword
