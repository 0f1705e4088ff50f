// libFuzzer entry point: arbitrary bytes as the steps of a page driving the module.
#include <cstddef>
#include <cstdint>

#include "fuzz/module_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return hotword::fuzz::FuzzModuleSession(data, size);
}
