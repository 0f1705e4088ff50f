/* What a module serves the browser: its three entry points and its tables. */
#ifndef PLATFORM_PPAPI_PPP_H_
#define PLATFORM_PPAPI_PPP_H_

#include <stdint.h>

#include "platform/ppapi/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"
typedef struct PPP_Instance_1_1 {
  /* A new instance with the embedding element's attributes; PP_FALSE refuses it. */
  PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char* argn[],
                       const char* argv[]);
  void (*DidDestroy)(PP_Instance instance);
  void (*DidChangeView)(PP_Instance instance, PP_Resource view);
  void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
  PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
} PPP_Instance_1_1;

#define PPP_MESSAGING_INTERFACE_1_0 "PPP_Messaging;1.0"
typedef struct PPP_Messaging_1_0 {
  /* A message from the page; the var is lent for the call. */
  void (*HandleMessage)(PP_Instance instance, PP_Var message);
} PPP_Messaging_1_0;

/* The module's exported entry points, called on the main thread. */
typedef int32_t (*PP_InitializeModule_Func)(PP_Module module, PPB_GetInterface get_browser_interface);
typedef void (*PP_ShutdownModule_Func)(void);
typedef const void* (*PP_GetInterface_Func)(const char* interface_name);

#define PPP_INITIALIZE_MODULE_NAME "PPP_InitializeModule"
#define PPP_SHUTDOWN_MODULE_NAME "PPP_ShutdownModule"
#define PPP_GET_INTERFACE_NAME "PPP_GetInterface"

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_PPAPI_PPP_H_ */
