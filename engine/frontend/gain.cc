#include "engine/frontend/gain.h"

namespace hotword {

InputGainState* InputGainStateCreate(const InputGainConfig* config, InputGainState* destination,
                                     Arena* arena) {
  (void)config; (void)destination; (void)arena;
  return nullptr;
}
int InputGainScratchAlloc(InputGainState* state, Arena* arena) { (void)state; (void)arena; return 0; }
void InputGainStateReset(InputGainState* state) { (void)state; }
void GainProcess(const int16_t* samples, uint32_t count, const InputGainConfig* config,
                 InputGainState* state, Int16Ring* ring) {
  (void)samples; (void)count; (void)config; (void)state; (void)ring;
}
void GainLevelUpdate(uint32_t k, uint16_t p, int32_t* mean, uint32_t* var) {
  (void)k; (void)p; (void)mean; (void)var;
}

}  // namespace hotword
