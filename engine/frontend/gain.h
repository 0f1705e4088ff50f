// The optional look-ahead gain stage between the engine's input and its sample ring. Every
// incoming sample enters a delay line of delay_samples samples; the Q9 gain applied to the sample
// leaving it moves, once per unit of unit_samples, towards a target set from two level clusters
// (loud and quiet) that track each block's peak, and from a clip test of every incoming sample
// against full scale (kGainFullScale). A disabled stage passes the samples through unchanged.
#ifndef ENGINE_FRONTEND_GAIN_H_
#define ENGINE_FRONTEND_GAIN_H_

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/int16_ring.h"
#include "engine/model/arena.h"

namespace hotword {

constexpr uint32_t kGainFullScale = 1u << 24;       // 32768 x kGainOne
constexpr uint32_t kLevelInitVariance = 1073741;    // cluster variance after a reset
constexpr uint32_t kLevelInitPeak = 164;            // smallest block peak that seeds the clusters
constexpr uint32_t kLevelVarianceCap = 0x0fffffff;  // a variance above it no longer grows

struct InputGainState {
  int32_t high_mean;            // mean block peak of the loud cluster, sample units
  uint32_t high_var;            // its variance, sample units squared
  int32_t low_mean;             // mean block peak of the quiet cluster
  uint32_t low_var;             // its variance
  int32_t target_gain;          // Q9 gain the stage moves towards
  int32_t gain;                 // Q9 gain applied to the delayed samples, never below 0
  uint32_t clipping;            // 1 after an incoming sample failed the clip test; per block
  uint16_t block_peak;          // largest |incoming sample| of the current block, 0 .. 32768
  uint32_t levels_initialised;  // 1 once a block peak of kLevelInitPeak or more seeded both
  uint32_t block_count;         // samples counted in the current block
  Int16Ring* delay_ring;  // plain, capacity delay_samples (0 when disabled); full between calls
  uint32_t scratch_size;  // entries of scratch: delay_samples when enabled, else 0
  int16_t* scratch;       // the delayed samples of one chunk, then their gained values
  uint32_t unit_count;    // samples since the last gain update
};

// Allocates the delay line and the scratch into destination (or a new 16-aligned record) and
// resets the state. Null when an allocation fails (delay_ring stays null when its record fails).
InputGainState* InputGainStateCreate(const InputGainConfig* config, InputGainState* destination,
                                     Arena* arena);

// Start values: unit gain and target, clusters at 0 with kLevelInitVariance, counters 0, the
// delay line empty and zeroed (so the first delay_samples output samples are 0), scratch zeroed.
void InputGainStateReset(InputGainState* state);

// Appends exactly count samples to ring (count <= its free space): the input itself when the
// stage is disabled, else the delayed and gained samples. Any split of the input into calls gives
// the same output.
void GainProcess(const int16_t* samples, uint32_t count, const InputGainConfig* config,
                 InputGainState* state, Int16Ring* ring);

// Moves one cluster towards block peak p: k = 1 half-way, k = 3 by 85/512. The variance update
// does not depend on k.
void GainLevelUpdate(uint32_t k, uint16_t p, int32_t* mean, uint32_t* var);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_GAIN_H_
