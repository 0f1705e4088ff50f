#include "engine/frontend/feature_config.h"

namespace hotword {

FeatureConfig* FeatureConfigInit(const FeatureParams* params, uint32_t sample_rate,
                                 FeatureConfig* destination, Arena* arena) {
  (void)params; (void)sample_rate; (void)destination; (void)arena;
  return nullptr;
}

int WindowAlloc(FeatureConfig* config, Arena* arena) { (void)config; (void)arena; return 0; }

int WindowInit(int32_t window_samples, int16_t* preemph_coeff, int16_t* preemph_first,
               int16_t* window, float alpha) {
  (void)window_samples; (void)preemph_coeff; (void)preemph_first; (void)window; (void)alpha;
  return 1;
}

LogTable* LogTableCreate(Arena* arena, uint32_t* size) { (void)arena; (void)size; return nullptr; }
void LogTableGenerate(int32_t* start, LogTableSink sink) { (void)start; (void)sink; }
void LogTableAppend(int32_t** cursor, double value) { (void)cursor; (void)value; }

FftSpec* FftSpecInit(uint32_t fft_size, FftSpec* destination, Arena* arena) {
  (void)fft_size; (void)destination; (void)arena;
  return nullptr;
}
int FftSpecAlloc(FftSpec* spec, Arena* arena) { (void)spec; (void)arena; return 1; }

NoiseFloorConfig* NoiseFloorConfigInit(const NoiseFloorParams* params,
                                       NoiseFloorConfig* destination, Arena* arena) {
  (void)params; (void)destination; (void)arena;
  return nullptr;
}

InputGainConfig* InputGainConfigInit(uint32_t sample_rate, const InputGainParams* params,
                                     InputGainConfig* destination, Arena* arena) {
  (void)sample_rate; (void)params; (void)destination; (void)arena;
  return nullptr;
}

}  // namespace hotword
