// libFuzzer entry point: arbitrary bytes as a voice-print blob.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return hotword::fuzz::FuzzSpeakerLoad(data, size);
}
