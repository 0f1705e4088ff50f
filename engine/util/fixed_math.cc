#include "engine/util/fixed_math.h"

namespace hotword {

uint32_t FixedLog(uint32_t x, uint32_t scale, const LogTable* table) {
  (void)x;
  (void)scale;
  (void)table;
  return 0;
}

uint16_t ISqrt32(uint32_t x) {
  (void)x;
  return 0;
}

uint32_t ISqrt64(uint64_t x) {
  (void)x;
  return 0;
}

}  // namespace hotword
