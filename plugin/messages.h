// The page message protocol: the audio track (a resource var), raw 16-bit audio (an array buffer)
// and the one-letter commands.
#ifndef PLUGIN_MESSAGES_H_
#define PLUGIN_MESSAGES_H_

#include <cstdint>

#include "platform/ppapi/pp_types.h"

namespace hotword {
namespace plugin {

constexpr int32_t kTrackBufferCount = 4;
constexpr int32_t kTrackBufferMs = 100;

void HandleMessage(PP_Instance instance, PP_Var message);

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_MESSAGES_H_
