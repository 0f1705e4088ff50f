/*
 * Turns a model's floating-point parameters and a sample rate into the integers and tables of a
 * FeatureConfig. FeatureConfigInit drives the work: it converts milliseconds to samples, derives
 * the FFT size from the window length, then hands that size or the sample rate to the builders
 * that depend on them. The noise-floor, gain and FFT builders write straight into members of the
 * same record. The first failure returns null and leaves the fields written so far as they are.
 */
#include "engine/frontend/feature_config.h"

#include <cmath>

namespace hotword {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// sample_rate x ms as an unsigned 32-bit product, then x 0.001 and + 0.5 in single precision,
// truncated.
int32_t MillisecondsToSamples(uint32_t sample_rate, uint32_t ms) {
  const uint32_t product = sample_rate * ms;
  float samples = static_cast<float>(product) * 0.001f;
  // Adding a half before truncation rounds to nearest: 22050 Hz x 25 ms gives 551.25 and ends as
  // 551, 44100 Hz x 25 ms gives 1102.5 and ends as 1103.
  samples = samples + 0.5f;
  return TruncateToInt32(static_cast<double>(samples));
}

// window gets window_samples zero-filled entries (null for 0). 1, or 0 on allocation failure.
int WindowAlloc(FeatureConfig* config, Arena* arena) {
  // The caller has already refused lengths below 2, so the cast cannot turn a negative length into
  // a huge count.
  return ArenaAllocArrayOf<int16_t>(0, static_cast<uint32_t>(config->window_samples), 1, 16,
                                    &config->window, arena);
}

}  // namespace

FeatureConfig* FeatureConfigInit(const FeatureParams* params, uint32_t sample_rate,
                                 FeatureConfig* destination, Arena* arena) {
  FeatureConfig* config = ArenaRecord(destination, arena);
  if (config == nullptr) return nullptr;

  config->window_samples = MillisecondsToSamples(sample_rate, params->window_ms);
  config->step_samples = MillisecondsToSamples(sample_rate, params->step_ms);
  config->step_ms = params->step_ms;
  // The real FFT needs an even size of at least 2.
  if (config->window_samples < 2 || config->step_samples < 1) return nullptr;

  if (!WindowAlloc(config, arena)) return nullptr;
  WindowInit(config->window_samples, &config->preemph_coeff, &config->preemph_first, config->window,
             params->preemphasis);

  // Smallest power of two that holds the window: 400 samples give 512, 4096 stay at 4096. An
  // int32_t length is below 2^31, so the shift cannot run out of the 32 bits and loop forever.
  uint32_t fft_size = 2;
  while (fft_size < static_cast<uint32_t>(config->window_samples)) fft_size <<= 1;
  // A real FFT of N points has N/2 + 1 distinct bins, 257 for 512.
  const int32_t num_bins = static_cast<int32_t>(fft_size / 2 + 1);

  config->log_table = LogTableCreate(arena, &config->log_table_size);
  if (config->log_table == nullptr) return nullptr;

  // 512 gives 8, 2048 gives 2, 4096 gives 1 and 8192 gives 2. Sizes above 2048 start at 4096, so
  // the shift never yields a zero divisor.
  config->magnitude_divisor = fft_size <= 2048 ? 4096 / fft_size : fft_size >> 12;
  config->log_scale = params->mel.log_scale;

  if (!MelBankInit(arena, num_bins, static_cast<int32_t>(sample_rate), 1, 1, &params->mel,
                   &config->mel_bank)) {
    return nullptr;
  }

  config->context_left = params->context_left;
  config->context_right = params->context_right;
  config->stride_frames = params->stride_frames;
  // The cast comes before the additions so that they run in 64 bits; a context_left of 0xffffffff
  // would otherwise wrap to a small count.
  const uint64_t frames = static_cast<uint64_t>(params->context_left) + params->context_right + 1;
  const uint64_t stacked = frames * params->mel.num_channels;  // < 2^33 x 2^32, no wrap
  // The frame count needs its own test because zero channels would make the product 0 and hide an
  // oversized context.
  if (frames > UINT32_MAX || stacked > UINT32_MAX) return nullptr;
  config->stacked_size = static_cast<uint32_t>(stacked);

  // The destination is a member of config, so the returned pointer serves only as the success
  // flag.
  if (FftSpecInit(fft_size, &config->fft, arena) == nullptr) return nullptr;
  if (NoiseFloorConfigInit(&params->noise_floor, &config->noise_floor, arena) == nullptr) {
    return nullptr;
  }
  if (InputGainConfigInit(sample_rate, &params->input_gain, &config->input_gain, arena) ==
      nullptr) {
    return nullptr;
  }
  return config;
}

int WindowInit(int32_t window_samples, int16_t* preemph_coeff, int16_t* preemph_first,
               int16_t* window, float alpha) {
  // Hann window sampled at half-sample offsets: symmetric, 4096 in the middle.
  const float n = static_cast<float>(window_samples);
  // The angle step is rounded to single precision before the double multiplications below, which
  // can affect how entries near a rounding boundary come out. For 0 samples the loop is skipped,
  // so window is not touched and only the pre-emphasis pair is written.
  const float step = static_cast<float>(kTwoPi / static_cast<double>(n));
  for (int32_t i = 0; i < window_samples; ++i) {
    // With 2 samples the angles are pi/2 and 3pi/2, so both entries are 2048; with 3 the first is
    // pi/3, which gives 0.25 or 1024.
    const double theta = (static_cast<double>(i) + 0.5) * static_cast<double>(step);
    const float v = static_cast<float>(0.5 - 0.5 * std::cos(theta));
    const float scaled = v * static_cast<float>(kWindowOne);
    window[i] =
        static_cast<int16_t>(TruncateToInt32(std::floor(static_cast<double>(scaled) + 0.5)));
  }
  // Both factors are rounded to nearest on their own: alpha 0.97 gives 3973.12 and 122.88, stored
  // as 3973 and 123.
  const float coeff = alpha * static_cast<float>(kWindowOne);
  const float first = (1.0f - alpha) * static_cast<float>(kWindowOne);
  *preemph_coeff =
      static_cast<int16_t>(TruncateToInt32(std::floor(static_cast<double>(coeff) + 0.5)));
  *preemph_first =
      static_cast<int16_t>(TruncateToInt32(std::floor(static_cast<double>(first) + 0.5)));
  return 1;
}

LogTable* LogTableCreate(Arena* arena, uint32_t* size) {
  LogTable* table = static_cast<LogTable*>(ArenaAlloc16(arena, sizeof(LogTable)));
  if (table == nullptr) return nullptr;
  LogTableGenerate(table->entry, LogTableAppend);
  *size = kLogTableSize;
  return table;
}

void LogTableGenerate(int32_t* start, LogTableSink sink) {
  int32_t* cursor = start;
  for (uint32_t i = 0; i < kLogTableSize; ++i) {
    // x runs from 1 to 2 in steps of 1/128, and v is how far log2(x) lies above the straight line
    // x - 1, so it is 0 at both ends. At i = 64, x is 1.5 and v about 0.08496.
    const double x = static_cast<double>(i) * 0.0078125 + 1.0;
    const double v = std::log(x) / 0.6931471805599453 - (x - 1.0);
    // The 0.5 makes the sink's truncation round to nearest. The loop does not move cursor itself,
    // so a sink that fails to advance it would overwrite one entry.
    sink(&cursor, v * static_cast<double>(kLogOne) + 0.5);
  }
}

void LogTableAppend(int32_t** cursor, double value) {
  **cursor = TruncateToInt32(value);
  ++*cursor;
}

FftSpec* FftSpecInit(uint32_t fft_size, FftSpec* destination, Arena* arena) {
  FftSpec* fft = ArenaRecord(destination, arena);
  if (fft == nullptr) return nullptr;
  fft->fft_size = fft_size;
  return fft;
}

NoiseFloorConfig* NoiseFloorConfigInit(const NoiseFloorParams* params,
                                       NoiseFloorConfig* destination, Arena* arena) {
  NoiseFloorConfig* config = ArenaRecord(destination, arena);
  if (config == nullptr) return nullptr;
  const float one = static_cast<float>(kNoiseOne);
  config->smoothing = TruncateLow32(params->smoothing * one);
  // Rounded up where smoothing is truncated, so the two weights still add up to one: 0.04 gives
  // 655 and 15729, together 16384.
  config->one_minus_smoothing = TruncateLow32(std::ceil((1.0f - params->smoothing) * one));
  config->floor_ratio = TruncateLow32(params->floor_ratio * one);
  config->clamp = params->clamp;
  return config;
}

InputGainConfig* InputGainConfigInit(uint32_t sample_rate, const InputGainParams* params,
                                     InputGainConfig* destination, Arena* arena) {
  InputGainConfig* config = ArenaRecord(destination, arena);
  if (config == nullptr) return nullptr;
  const float one = static_cast<float>(kGainOne);
  config->block_samples = sample_rate / 10;
  config->max_gain_a = TruncateLow32(params->max_gain_a * one);
  config->max_gain_b = TruncateLow32(params->max_gain_b * one);
  config->level_multiplier = params->level_multiplier;
  config->enabled = params->enabled;
  // The fraction is dropped twice, after the float product and in the integer division: 16000 Hz x
  // 0.05 ms is 800, and 800 / 1000 leaves 0.
  config->delay_samples = TruncateLow32(static_cast<float>(sample_rate) * params->delay_ms) / 1000;
  config->unit_samples = sample_rate * params->unit_ms / 1000;  // u32 product, truncating
  // Applies to a disabled stage too, so a zero delay fails the whole configuration.
  if (config->delay_samples == 0) return nullptr;
  if (config->enabled != 0) {
    // Must come before the remainder below, which divides by unit_samples.
    if (config->unit_samples == 0 || config->block_samples == 0 || config->level_multiplier == 0) {
      return nullptr;
    }
    // The delay line is run in whole units.
    const uint32_t remainder = config->delay_samples % config->unit_samples;
    // Rounds up to the next multiple: 2205 with units of 220 leaves 5, so 215 are added to reach
    // 2420.
    if (remainder != 0) config->delay_samples += config->unit_samples - remainder;
  }
  return config;
}

}  // namespace hotword
