// Per-channel noise estimates of the front end and their run-time step: every frame each mel
// channel's magnitude is smoothed into its estimate, and the estimate is subtracted from the
// magnitude, which keeps at least floor_ratio of its value.
#ifndef ENGINE_FRONTEND_NOISE_FLOOR_H_
#define ENGINE_FRONTEND_NOISE_FLOOR_H_

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/model/arena.h"

namespace hotword {

struct NoiseFloorState {
  uint16_t channel_count;  // N, mel channels
  uint32_t* estimates;     // channel_count estimates, in the units of the channel magnitudes
};

// channel_count = num_channels and zero-filled estimates, into destination (or a new 16-aligned
// record). Null when an allocation fails or num_channels does not fit channel_count.
NoiseFloorState* NoiseFloorStateCreate(uint32_t num_channels, NoiseFloorState* destination,
                                       Arena* arena);

// Every estimate back to 0.
void NoiseFloorStateReset(NoiseFloorState* state);

// x holds channel_count magnitudes and receives the noise-floored ones. Each estimate is updated
// from its magnitude before it is subtracted; a magnitude below its estimate keeps only its floor
// (and, with config->clamp, pulls the estimate down to itself).
void NoiseFloorApply(const NoiseFloorConfig* config, NoiseFloorState* state, uint32_t* x);

// The same step for count channels of estimates and x: the plain loop NoiseFloorApply runs.
void NoiseFloorApplyChannels(const NoiseFloorConfig* config, uint32_t count, uint32_t* estimates,
                             uint32_t* x);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_NOISE_FLOOR_H_
