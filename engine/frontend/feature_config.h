// The read-only front-end configuration of a model, built once at open time from the model's
// FeatureParams and the sample rate. All floating point of the front end happens here; the
// run-time stages read only the integers and tables below. Every table lives in the model's arena.
#ifndef ENGINE_FRONTEND_FEATURE_CONFIG_H_
#define ENGINE_FRONTEND_FEATURE_CONFIG_H_

#include <cstdint>

#include "engine/frontend/mel_bank.h"
#include "engine/model/arena.h"
#include "engine/model/model_file.h"
#include "engine/util/fixed_math.h"

namespace hotword {

constexpr int32_t kWindowOne = 4096;   // Q12 window and pre-emphasis, 4096 = 1.0
constexpr uint32_t kNoiseOne = 16384;  // Q14 noise-floor settings, 16384 = 1.0
constexpr uint32_t kGainOne = 512;     // Q9 gains, 512 = 1.0

// FFT size of a frame.
struct FftSpec {
  uint32_t fft_size;  // power of two, at least 2
};

// Noise-floor settings, applied as unsigned values.
struct NoiseFloorConfig {
  uint32_t smoothing;            // Q14: weight of the newest magnitude in the estimate
  uint32_t one_minus_smoothing;  // Q14: weight of the previous estimate
  uint32_t floor_ratio;          // Q14: share of its magnitude a channel keeps at least
  uint32_t clamp;                // flag: the estimate drops to a magnitude below it
};

// Input gain settings. When enabled, delay_samples is a multiple of unit_samples and
// unit_samples, block_samples and level_multiplier are non-zero; delay_samples is always >= 1.
struct InputGainConfig {
  uint32_t block_samples;     // samples per level-tracking block (a tenth of a second)
  uint32_t max_gain_a;        // Q9 cap while the loud and quiet level clusters are apart
  uint32_t max_gain_b;        // Q9 cap while they overlap
  uint16_t level_multiplier;  // divisor applied to the overlapping level
  uint32_t enabled;           // flag
  uint32_t delay_samples;     // look-ahead delay in samples
  uint32_t unit_samples;      // samples between gain updates
};

struct FeatureConfig {
  int32_t window_samples;  // frame length in samples, at least 2
  int32_t step_samples;    // frame shift in samples, at least 1
  FftSpec fft;
  uint32_t context_left;   // frames stacked before the current frame
  uint32_t context_right;  // frames stacked after it
  uint32_t stride_frames;  // frames per network step
  uint32_t stacked_size;   // (context_left + context_right + 1) x num_channels int16 features
  int16_t* window;         // window_samples entries, Hann at half-sample offsets, Q12
  int16_t preemph_coeff;   // alpha, Q12
  int16_t preemph_first;   // 1 - alpha, Q12, applied to the first sample of a frame
  MelBank mel_bank;
  uint32_t log_scale;          // multiplier of FixedLog
  uint32_t magnitude_divisor;  // divisor of each channel magnitude before the logarithm, >= 1
  uint32_t log_table_size;     // kLogTableSize
  LogTable* log_table;
  NoiseFloorConfig noise_floor;
  InputGainConfig input_gain;
  uint32_t step_ms;  // copy of the model's frame shift in ms
};

// Builds the configuration into destination (or a new 16-aligned record when it is null).
// Null when a window is below 2 samples or a step below 1, when a part cannot be built or
// allocated, or when the stacked size does not fit 32 bits; what was allocated stays in the arena.
FeatureConfig* FeatureConfigInit(const FeatureParams* params, uint32_t sample_rate,
                                 FeatureConfig* destination, Arena* arena);

// Fills window[0 .. window_samples) and the Q12 pre-emphasis pair from alpha. Always 1.
int WindowInit(int32_t window_samples, int16_t* preemph_coeff, int16_t* preemph_first,
               int16_t* window, float alpha);

// A new table of kLogTableSize entries, or null; *size = kLogTableSize only on success.
LogTable* LogTableCreate(Arena* arena, uint32_t* size);

// Calls sink(&cursor, value) for the kLogTableSize values in order, cursor starting at start.
typedef void (*LogTableSink)(int32_t** cursor, double value);
void LogTableGenerate(int32_t* start, LogTableSink sink);

// The sink: stores value truncated toward zero at *cursor and advances the cursor.
void LogTableAppend(int32_t** cursor, double value);

FftSpec* FftSpecInit(uint32_t fft_size, FftSpec* destination, Arena* arena);

NoiseFloorConfig* NoiseFloorConfigInit(const NoiseFloorParams* params,
                                       NoiseFloorConfig* destination, Arena* arena);

// Null when the delay comes to 0 samples, and for an enabled stage when unit_samples,
// block_samples or level_multiplier is 0 (the destination is written by then).
InputGainConfig* InputGainConfigInit(uint32_t sample_rate, const InputGainParams* params,
                                     InputGainConfig* destination, Arena* arena);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FEATURE_CONFIG_H_
