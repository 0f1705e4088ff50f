// The enrolment recordings of one speaker, with their common format.
#ifndef PLUGIN_UTTERANCE_SET_H_
#define PLUGIN_UTTERANCE_SET_H_

#include <cstdint>

namespace hotword {
namespace plugin {

constexpr uint32_t kUtteranceSlots = 3;

// An all-zero set (no arrays) holds no recording; the arrays come with the slot-0 recording.
struct UtteranceSet {
  uint32_t channels;          // of every recording (from the ring at slot 0)
  uint32_t bytes_per_sample;  // 2
  uint32_t sample_rate;       // Hz
  uint8_t** data;             // kUtteranceSlots recordings; a null entry is a slot without one
  uint32_t* sizes;            // kUtteranceSlots byte counts; 0 for a slot without one
};

}  // namespace plugin
}  // namespace hotword

#endif  // PLUGIN_UTTERANCE_SET_H_
