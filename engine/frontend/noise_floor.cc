#include "engine/frontend/noise_floor.h"

#include <cstring>

namespace hotword {

namespace {

// estimates gets channel_count zero-filled entries (null for 0). 1, or 0 on allocation failure.
int NoiseFloorStateAlloc(NoiseFloorState* state, Arena* arena) {
  return ArenaAllocArrayOf<uint32_t>(0, state->channel_count, 1, 16, &state->estimates, arena);
}

}  // namespace

NoiseFloorState* NoiseFloorStateCreate(uint32_t num_channels, NoiseFloorState* destination,
                                       Arena* arena) {
  // The count is kept in 16 bits; a larger one would leave the upper channels unfloored.
  if (num_channels > UINT16_MAX) return nullptr;
  NoiseFloorState* state = ArenaRecord(destination, arena);
  if (state == nullptr) return nullptr;
  state->channel_count = static_cast<uint16_t>(num_channels);
  if (!NoiseFloorStateAlloc(state, arena)) return nullptr;
  return state;
}

void NoiseFloorStateReset(NoiseFloorState* state) {
  if (state->estimates == nullptr) return;
  std::memset(state->estimates, 0, state->channel_count * sizeof(uint32_t));
}

void NoiseFloorApply(const NoiseFloorConfig* config, NoiseFloorState* state, uint32_t* x) {
  NoiseFloorApplyChannels(config, state->channel_count, state->estimates, x);
}

void NoiseFloorApplyChannels(const NoiseFloorConfig* config, uint32_t count, uint32_t* estimates,
                             uint32_t* x) {
  const uint64_t smoothing = config->smoothing;       // Q14
  const uint64_t keep = config->one_minus_smoothing;  // Q14
  const uint64_t floor_ratio = config->floor_ratio;   // Q14
  const bool clamp = config->clamp != 0;
  // Selections rather than branches: whether a magnitude lies below its estimate follows the
  // audio, not a pattern.
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t value = x[c];
    // Q14 x magnitude -> magnitude; the low 32 bits are kept.
    const uint32_t estimate =
        static_cast<uint32_t>((keep * estimates[c] + smoothing * value) >> 14);
    const uint32_t floor = static_cast<uint32_t>((value * floor_ratio) >> 14);
    const bool below = value < estimate;
    const uint32_t above = value - estimate;  // wraps when below; not used then
    const uint32_t kept = above > floor ? above : floor;
    x[c] = below ? floor : kept;
    estimates[c] = below && clamp ? value : estimate;
  }
}

}  // namespace hotword
