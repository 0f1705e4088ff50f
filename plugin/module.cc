#include "plugin/module.h"

#include <cstring>

#include "platform/file_layer/file_layer.h"
#include "plugin/listening.h"
#include "plugin/messages.h"
#include "plugin/module_state.h"
#include "plugin/storage.h"
#include "plugin/url_fetch.h"

#define HOTWORD_EXPORT __attribute__((visibility("default")))

namespace hotword {
namespace plugin {

namespace {

constexpr char kMountTarget[] = "/persistent";
constexpr char kMountType[] = "html5fs";
constexpr char kMountData[] = "type=PERSISTENT,expected_size=1048576";

// The stored voice print is in memory (or was found absent): the module is ready to detect.
void OnSpeakerDataReady() {
  PostStringMessage(kPluginStrings[kStrModelLoaded]);
  StartListening(kDetect);
}

}  // namespace

void OnModelDownloaded(ByteBlob* blob) {
  if (blob == nullptr || blob->data == nullptr) return;  // failed or empty: the module stays idle
  StartLoad(OnSpeakerDataReady);
}

const PPP_Instance_1_1 kInstanceInterface = {DidCreate, DidDestroy, DidChangeView, DidChangeFocus,
                                             HandleDocumentLoad};
const PPP_Messaging_1_0 kMessagingInterface = {HandleMessage};

PP_Bool DidCreate(PP_Instance instance, uint32_t /*argc*/, const char* /*argn*/[],
                  const char* /*argv*/[]) {
  if (g_instance != 0) return PP_FALSE;
  g_instance = instance;
  // A failing file layer or mount shows only later, as failing file access on the workers.
  if (g_get_browser_interface != nullptr) {
    file_layer::nacl_io_init_ppapi(instance, g_get_browser_interface);
    file_layer::mount("", kMountTarget, kMountType, 0, kMountData);
  }
  PostStringMessage(kPluginStrings[kStrModel]);
  return PP_TRUE;
}

void DidDestroy(PP_Instance instance) {
  if (instance != g_instance) return;
  // A save the page asked for is finished while the instance, and so its storage, still exists.
  FileWorkersWait();
  ModuleStateRelease();
  g_instance = 0;
}

void DidChangeView(PP_Instance /*instance*/, PP_Resource /*view*/) {}

void DidChangeFocus(PP_Instance /*instance*/, PP_Bool /*has_focus*/) {}

PP_Bool HandleDocumentLoad(PP_Instance /*instance*/, PP_Resource /*url_loader*/) {
  return PP_FALSE;
}

}  // namespace plugin
}  // namespace hotword

extern "C" {

HOTWORD_EXPORT int32_t PPP_InitializeModule(PP_Module /*module*/,
                                            PPB_GetInterface get_browser_interface) {
  hotword::plugin::ModuleStateFetchInterfaces(get_browser_interface);
  hotword::plugin::UrlFetchInitInterfaces(get_browser_interface);
  return PP_OK;
}

HOTWORD_EXPORT const void* PPP_GetInterface(const char* interface_name) {
  if (interface_name == nullptr) return nullptr;
  // Whole names only: no prefix and no other version matches.
  if (std::strcmp(interface_name, PPP_INSTANCE_INTERFACE_1_1) == 0) {
    return &hotword::plugin::kInstanceInterface;
  }
  if (std::strcmp(interface_name, PPP_MESSAGING_INTERFACE_1_0) == 0) {
    return &hotword::plugin::kMessagingInterface;
  }
  return nullptr;
}

HOTWORD_EXPORT void PPP_ShutdownModule(void) {
  hotword::plugin::ModuleStateRelease();
  // The module may be unloaded next: no file worker may still run its code.
  hotword::plugin::FileWorkersJoin();
}

}  // extern "C"
