#include "engine/frontend/mel_bank.h"

namespace hotword {

float HzToMel(float f) { (void)f; return 0.0f; }

void MelBankSetWeight(float w, int16_t* weight, int16_t* unweight) {
  (void)w;
  *weight = 0;
  *unweight = 0;
}

int MelBankInit(Arena* arena, int32_t num_bins, int32_t sample_rate, int32_t index_align,
                int32_t block, const MelParams* mel, MelBank* bank) {
  (void)arena; (void)num_bins; (void)sample_rate; (void)index_align; (void)block; (void)mel;
  (void)bank;
  return 0;
}

}  // namespace hotword
