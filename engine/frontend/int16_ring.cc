#include "engine/frontend/int16_ring.h"

namespace hotword {

int Int16RingAlloc(Int16Ring* ring, Arena* arena) {
  (void)ring;
  (void)arena;
  return 0;
}

void Int16RingReset(Int16Ring* ring) { (void)ring; }
uint32_t Int16RingFill(const Int16Ring* ring) { (void)ring; return 0; }
uint32_t Int16RingFree(const Int16Ring* ring) { (void)ring; return 0; }
void Int16RingConsume(Int16Ring* ring, uint32_t k) { (void)ring; (void)k; }
void Int16RingRewind(Int16Ring* ring, uint32_t k) { (void)ring; (void)k; }
void Int16RingCopyOut(const Int16Ring* ring, uint32_t pos, uint32_t k, int16_t* dst) {
  (void)ring; (void)pos; (void)k; (void)dst;
}
void Int16RingWriteMirrored(Int16Ring* ring, const int16_t* src, uint32_t n) {
  (void)ring; (void)src; (void)n;
}

}  // namespace hotword
