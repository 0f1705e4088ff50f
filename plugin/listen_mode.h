// The mode of a listening session, held in g_mode.
#ifndef PLUGIN_LISTEN_MODE_H_
#define PLUGIN_LISTEN_MODE_H_

#include <cstdint>

namespace hotword {
namespace plugin {

enum ListenMode : uint32_t {
  kEnrollFirst = 0,  // "b": first utterance; the voice print starts empty
  kEnrollNext = 1,   // "a": a further utterance, added to the voice print
  kDetect = 2,       // "r": detection, with the speaker check when a voice print is held
};

// True for the two enrolment modes, whose detections refine the voice print.
constexpr bool IsEnrolment(ListenMode mode) {
  return mode == kEnrollFirst || mode == kEnrollNext;
}

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_LISTEN_MODE_H_
