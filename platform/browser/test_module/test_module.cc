// A small module for the browser's loading test: it says "ready" when an instance is created,
// answers a string message with "echo:" and the string, and answers "worker" by posting "from
// worker" from the main thread after a worker thread asked for it through PostWork.
#include <stdint.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/ppapi/pp_types.h"
#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"

namespace {

const PPB_Var_1_2* g_var = nullptr;
const PPB_Messaging_1_2* g_messaging = nullptr;
const PPB_MessageLoop_1_0* g_loop = nullptr;
PP_Instance g_instance = 0;
// Joined at shutdown: no code of the module may still run when the browser unloads it.
std::thread g_worker;

void PostString(const std::string& text) {
  if (g_var == nullptr || g_messaging == nullptr) return;
  PP_Var var = g_var->VarFromUtf8(text.data(), static_cast<uint32_t>(text.size()));
  g_messaging->PostMessage(g_instance, var);
  g_var->Release(var);
}

void OnWorkerDone(void*, int32_t result) {
  if (result == PP_OK) PostString("from worker");
}

PP_Bool DidCreate(PP_Instance instance, uint32_t, const char*[], const char*[]) {
  if (g_instance != 0) return PP_FALSE;
  g_instance = instance;
  PostString("ready");
  return PP_TRUE;
}

void DidDestroy(PP_Instance instance) {
  if (instance == g_instance) g_instance = 0;
}

void DidChangeView(PP_Instance, PP_Resource) {}
void DidChangeFocus(PP_Instance, PP_Bool) {}
PP_Bool HandleDocumentLoad(PP_Instance, PP_Resource) { return PP_FALSE; }

void HandleMessage(PP_Instance instance, PP_Var message) {
  if (instance != g_instance) return;
  uint32_t length = 0;
  const char* text = g_var->VarToUtf8(message, &length);
  if (text == nullptr) return;
  const std::string command(text, length);
  if (command == "worker") {
    const PPB_MessageLoop_1_0* loop = g_loop;
    if (g_worker.joinable()) g_worker.join();
    g_worker = std::thread([loop] {
      const PP_CompletionCallback done = PP_MakeCompletionCallback(OnWorkerDone, nullptr);
      const int32_t result = loop->PostWork(loop->GetForMainThread(), done, 0);
      if (result != PP_OK) OnWorkerDone(nullptr, result);
    });
    return;
  }
  PostString("echo:" + command);
}

const PPP_Instance_1_1 kInstance = {DidCreate, DidDestroy, DidChangeView, DidChangeFocus,
                                    HandleDocumentLoad};
const PPP_Messaging_1_0 kMessaging = {HandleMessage};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t PPP_InitializeModule(PP_Module,
                                                                    PPB_GetInterface get) {
  g_var = static_cast<const PPB_Var_1_2*>(get(PPB_VAR_INTERFACE_1_2));
  g_messaging = static_cast<const PPB_Messaging_1_2*>(get(PPB_MESSAGING_INTERFACE_1_2));
  g_loop = static_cast<const PPB_MessageLoop_1_0*>(get(PPB_MESSAGELOOP_INTERFACE_1_0));
  return PP_OK;
}

__attribute__((visibility("default"))) void PPP_ShutdownModule(void) {
  if (g_worker.joinable()) g_worker.join();
  g_instance = 0;
}

__attribute__((visibility("default"))) const void* PPP_GetInterface(const char* name) {
  if (strcmp(name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstance;
  if (strcmp(name, PPP_MESSAGING_INTERFACE_1_0) == 0) return &kMessaging;
  return nullptr;
}

}  // extern "C"
