/* The browser's basic types as a plug-in module sees them: ids, vars, results and completions.
 *
 * Ownership of vars (strings, array buffers, dictionaries are reference-counted; the others are
 * plain values):
 *   - A var a table call returns (VarFromUtf8, Create, dictionary Get, ...) carries one reference
 *     that belongs to the caller, who gives it back with PPB_Var.Release.
 *   - A var the browser passes into the module (the message of PPP_Messaging.HandleMessage) is lent
 *     for the call: the browser keeps its own reference and drops it after the call returns. The
 *     module takes a reference of its own with PPB_Var.AddRef if it keeps the var.
 *   - PPB_Messaging.PostMessage copies the var for the page; the module still releases its own.
 *   - PPB_VarDictionary.Set takes references of its own to key and value.
 * Resources (tracks, audio buffers, URL loaders, request infos, message loops) follow the same
 * rule through PPB_Core.AddRefResource / ReleaseResource; audio buffers are lent by the track and
 * go back with RecycleBuffer instead. */
#ifndef PLATFORM_PPAPI_PP_TYPES_H_
#define PLATFORM_PPAPI_PP_TYPES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PP_Instance; /* an embedded instance of the module; 0 = none */
typedef int32_t PP_Module;   /* the loaded module */
typedef int32_t PP_Resource; /* a browser object; 0 = none */

typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

/* Results of browser calls and completions. Negative values are errors. */
enum {
  PP_OK = 0,
  PP_OK_COMPLETIONPENDING = -1, /* the completion runs later, on the thread's message loop */
  PP_ERROR_FAILED = -2,
  PP_ERROR_ABORTED = -3,
  PP_ERROR_BADARGUMENT = -4,
  PP_ERROR_BADRESOURCE = -5,
  PP_ERROR_NOINTERFACE = -6,
  PP_ERROR_NOACCESS = -7,
  PP_ERROR_NOMEMORY = -8,
  PP_ERROR_INPROGRESS = -11,   /* a call of this kind is already outstanding */
  PP_ERROR_FILENOTFOUND = -20,
  PP_ERROR_CONNECTIONCLOSED = -100, /* the peer closed the connection early */
  PP_ERROR_CONNECTIONFAILED = -104
};

typedef enum {
  PP_VARTYPE_UNDEFINED = 0,
  PP_VARTYPE_NULL = 1,
  PP_VARTYPE_BOOL = 2,
  PP_VARTYPE_INT32 = 3,
  PP_VARTYPE_DOUBLE = 4,
  PP_VARTYPE_STRING = 5,
  PP_VARTYPE_OBJECT = 6,
  PP_VARTYPE_ARRAY = 7,
  PP_VARTYPE_DICTIONARY = 8,
  PP_VARTYPE_ARRAY_BUFFER = 9,
  PP_VARTYPE_RESOURCE = 10
} PP_VarType;

/* A var: a type and a value. as_id names the browser's object for the reference-counted types
 * (string, dictionary, array buffer) and for a resource var. */
typedef struct PP_Var {
  PP_VarType type;
  int32_t padding;
  union {
    PP_Bool as_bool;
    int32_t as_int;
    double as_double;
    int64_t as_id;
  } value;
} PP_Var;

static inline PP_Var PP_MakeUndefined(void) {
  PP_Var v;
  v.type = PP_VARTYPE_UNDEFINED;
  v.padding = 0;
  v.value.as_id = 0;
  return v;
}
static inline PP_Var PP_MakeNull(void) {
  PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_NULL;
  return v;
}
static inline PP_Var PP_MakeBool(PP_Bool b) {
  PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_BOOL;
  v.value.as_bool = b;
  return v;
}
static inline PP_Var PP_MakeInt32(int32_t i) {
  PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_INT32;
  v.value.as_int = i;
  return v;
}
static inline PP_Var PP_MakeDouble(double d) {
  PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_DOUBLE;
  v.value.as_double = d;
  return v;
}

/* A completion: func(user_data, result) runs once, on the main thread for every call of the
 * tables here. flags is 0. */
typedef void (*PP_CompletionCallback_Func)(void* user_data, int32_t result);
typedef struct PP_CompletionCallback {
  PP_CompletionCallback_Func func;
  void* user_data;
  int32_t flags;
} PP_CompletionCallback;

static inline PP_CompletionCallback PP_MakeCompletionCallback(PP_CompletionCallback_Func func,
                                                              void* user_data) {
  PP_CompletionCallback cb;
  cb.func = func;
  cb.user_data = user_data;
  cb.flags = 0;
  return cb;
}

/* The browser's table lookup: the table of that exact name and version, or NULL. */
typedef const void* (*PPB_GetInterface)(const char* interface_name);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_PPAPI_PP_TYPES_H_ */
