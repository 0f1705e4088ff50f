// The module's face to the browser: the three entry points (exported, C linkage), the served
// instance and messaging tables, and the lifecycle of the one instance the module accepts.
#ifndef PLUGIN_MODULE_H_
#define PLUGIN_MODULE_H_

#include "platform/ppapi/ppp.h"
#include "plugin/byte_blob.h"

extern "C" {
int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface);
const void* PPP_GetInterface(const char* interface_name);
void PPP_ShutdownModule(void);
}

namespace hotword {
namespace plugin {

extern const PPP_Instance_1_1 kInstanceInterface;
extern const PPP_Messaging_1_0 kMessagingInterface;

PP_Bool DidCreate(PP_Instance instance, uint32_t argc, const char* argn[], const char* argv[]);
void DidDestroy(PP_Instance instance);
void DidChangeView(PP_Instance instance, PP_Resource view);
void DidChangeFocus(PP_Instance instance, PP_Bool has_focus);
PP_Bool HandleDocumentLoad(PP_Instance instance, PP_Resource url_loader);
// The module's life after the page's "m": the download's completion. A delivered model reads the
// stored voice print on the file worker; once it is in memory (or found absent) "model_loaded" is
// posted and a detection session starts. A failed or empty download leaves the module idle.
void OnModelDownloaded(ByteBlob* blob);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_MODULE_H_
