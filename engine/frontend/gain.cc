#include "engine/frontend/gain.h"

#include <cstring>

#include "engine/util/fixed_math.h"

namespace hotword {

namespace {

// Squared distance of p from a cluster mean over the cluster's variance. The difference is
// taken as a signed 16-bit value; the division is unsigned and truncating.
uint32_t GainLevelDistance(uint16_t p, int32_t mean, uint32_t var) {
  const int32_t d = static_cast<int16_t>(static_cast<int32_t>(p) - mean);
  return static_cast<uint32_t>(d * d) / var;
}

// Block end with block peak p: moves one level cluster and sets the target from the clusters.
void GainBlockEnd(const InputGainConfig* config, InputGainState* state, uint16_t p) {
  if (state->levels_initialised == 0 && static_cast<uint32_t>(p) * 200 > 32768) {
    state->high_mean = state->low_mean = p;
    state->high_var = state->low_var = static_cast<uint32_t>(p) * p;
    state->levels_initialised = 1;
  }
  if (p == 0) return;

  const int32_t peak = p;
  if (peak > state->high_mean) {
    GainLevelUpdate(1, p, &state->high_mean, &state->high_var);
  } else if (peak < state->low_mean) {
    GainLevelUpdate(1, p, &state->low_mean, &state->low_var);
  } else if (GainLevelDistance(p, state->high_mean, state->high_var) <
             GainLevelDistance(p, state->low_mean, state->low_var)) {
    GainLevelUpdate(3, p, &state->high_mean, &state->high_var);
  } else {  // a tie goes to the quiet cluster
    GainLevelUpdate(3, p, &state->low_mean, &state->low_var);
  }

  const uint32_t spread = (state->high_var >> 1) + (state->low_var >> 1);
  const uint32_t growth = (spread >> 5) > 1 ? spread >> 5 : 1;
  if (state->high_var <= kLevelVarianceCap) state->high_var += growth;
  if (state->low_var <= kLevelVarianceCap) state->low_var += growth;

  const int32_t high_spread = ISqrt32(state->high_var);
  const int32_t low_spread = ISqrt32(state->low_var);
  const int32_t high_top = state->high_mean + high_spread;
  const int32_t low_top = state->low_mean + low_spread;
  uint32_t target;
  if (state->high_mean - high_spread < low_top) {
    // Overlapping levels. The product is taken in 64 bits so that a large level multiplier
    // cannot wrap it; both factors are at least 1.
    const uint64_t level =
        static_cast<uint64_t>(high_top < low_top ? high_top : low_top) * config->level_multiplier;
    target = static_cast<uint32_t>(kGainFullScale / level);
    if (target > config->max_gain_b) target = config->max_gain_b;
  } else {
    target = (4 * (kGainFullScale / static_cast<uint32_t>(high_top))) / 5;
    if (target > config->max_gain_a) target = config->max_gain_a;
  }
  if (target < kGainOne) {
    target = kGainOne;
  } else if (static_cast<uint64_t>(target) * p > kGainFullScale) {
    target = kGainFullScale / p;  // the block's peak just reaches full scale
  }
  state->target_gain = static_cast<int32_t>(target);
  state->clipping = static_cast<uint64_t>(p) * static_cast<uint32_t>(state->gain) > kGainFullScale;
}

// One incoming sample x and the delayed sample d; returns the output sample.
int16_t GainSampleStep(const InputGainConfig* config, InputGainState* state, int16_t x, int16_t d) {
  const uint32_t a = static_cast<uint32_t>(x < 0 ? -static_cast<int32_t>(x) : x);  // 0 .. 32768
  if (a > state->block_peak) state->block_peak = static_cast<uint16_t>(a);
  ++state->unit_count;
  ++state->block_count;
  const bool unit_end = state->unit_count == config->unit_samples;

  // A block ends at the first unit end at or after block_samples, so a block that is not a
  // whole number of units still ends.
  if (unit_end && state->block_count >= config->block_samples) {
    GainBlockEnd(config, state, state->block_peak);
    state->block_count = 0;
    state->block_peak = 0;
  }

  // Clip test against full scale; equality does not count.
  if (static_cast<uint64_t>(a) * static_cast<uint32_t>(state->gain) > kGainFullScale) {
    state->clipping = 1;
    const uint32_t limit = (4 * (kGainFullScale / a)) / 5;
    if (limit < static_cast<uint32_t>(state->target_gain)) {
      state->target_gain = static_cast<int32_t>(limit);
    }
  }

  if (unit_end) {
    // Signed arithmetic on purpose: unit_samples is unsigned, and an unsigned product would
    // break a gain that moves downwards. 64 bits give the 32-bit result wherever that one does
    // not overflow; the gain is kept within 0 .. INT32_MAX.
    const int64_t factor = state->clipping ? 5 : 1;
    const int64_t step = static_cast<int64_t>(state->target_gain - state->gain) *
                         static_cast<int64_t>(config->unit_samples) * factor /
                         static_cast<int64_t>(config->block_samples);  // truncates toward zero
    int64_t gain = state->gain + step;
    if (gain < 0) gain = 0;  // a negative gain would invert the audio
    if (gain > INT32_MAX) gain = INT32_MAX;
    state->gain = static_cast<int32_t>(gain);
    state->unit_count = 0;
  }

  // Rounds toward minus infinity; the 64-bit product cannot overflow for any gain.
  const int64_t y = (static_cast<int64_t>(d) * state->gain) >> 9;
  if (y > INT16_MAX) return INT16_MAX;
  if (y < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(y);
}

// scratch gets scratch_size zero-filled entries (null for 0). 1, or 0 on allocation failure.
int InputGainScratchAlloc(InputGainState* state, Arena* arena) {
  return ArenaAllocArrayOf<int16_t>(0, state->scratch_size, 1, 16, &state->scratch, arena);
}

}  // namespace

InputGainState* InputGainStateCreate(const InputGainConfig* config, InputGainState* destination,
                                     Arena* arena) {
  InputGainState* state = ArenaRecord(destination, arena);
  if (state == nullptr) return nullptr;
  state->delay_ring = static_cast<Int16Ring*>(ArenaAlloc16(arena, sizeof(Int16Ring)));
  if (state->delay_ring == nullptr) return nullptr;
  const uint32_t delay = config->enabled != 0 ? config->delay_samples : 0;
  Int16Ring* ring = state->delay_ring;
  ring->capacity = delay;
  ring->storage_len = delay;
  ring->headroom = 0;
  ring->data = nullptr;
  if (!Int16RingAlloc(ring, arena)) return nullptr;
  Int16RingReset(ring);
  state->scratch_size = delay;
  state->scratch = nullptr;
  if (!InputGainScratchAlloc(state, arena)) return nullptr;
  InputGainStateReset(state);
  return state;
}

void InputGainStateReset(InputGainState* state) {
  state->high_mean = 0;
  state->high_var = kLevelInitVariance;
  state->low_mean = 0;
  state->low_var = kLevelInitVariance;
  state->target_gain = static_cast<int32_t>(kGainOne);
  state->gain = static_cast<int32_t>(kGainOne);
  state->clipping = 0;
  state->block_peak = 0;
  state->levels_initialised = 0;
  state->block_count = 0;
  state->unit_count = 0;
  if (state->delay_ring != nullptr) Int16RingReset(state->delay_ring);
  if (state->scratch != nullptr) {
    std::memset(state->scratch, 0, static_cast<size_t>(state->scratch_size) * sizeof(int16_t));
  }
}

void GainProcess(const int16_t* samples, uint32_t count, const InputGainConfig* config,
                 InputGainState* state, Int16Ring* ring) {
  if (config->enabled == 0) {
    Int16RingWriteMirrored(ring, samples, count);
    return;
  }
  Int16Ring* delay = state->delay_ring;
  if (delay->empty) {
    // Priming: the zeroed storage counts as delay_samples samples of silence.
    uint32_t write = delay->write + config->delay_samples;
    if (write >= delay->capacity) write -= delay->capacity;
    delay->write = write;
    delay->empty = 0;
  }
  int16_t* scratch = state->scratch;
  uint32_t remaining = count;
  while (remaining != 0) {
    const uint32_t m = remaining < state->scratch_size ? remaining : state->scratch_size;
    Int16RingCopyOut(delay, delay->read, m, scratch);
    Int16RingConsume(delay, m);
    const uint32_t write = delay->write;
    if (write + m > delay->capacity) {
      const uint32_t first = delay->capacity - write;
      std::memcpy(delay->data + write, samples, first * sizeof(int16_t));
      std::memcpy(delay->data, samples + first, (m - first) * sizeof(int16_t));
      delay->write = m - first;
    } else {
      std::memcpy(delay->data + write, samples, m * sizeof(int16_t));
      delay->write = write + m == delay->capacity ? 0 : write + m;
    }
    delay->empty = 0;
    for (uint32_t i = 0; i < m; ++i)
      scratch[i] = GainSampleStep(config, state, samples[i], scratch[i]);
    Int16RingWriteMirrored(ring, scratch, m);
    samples += m;
    remaining -= m;
  }
}

void GainLevelUpdate(uint32_t k, uint16_t p, int32_t* mean, uint32_t* var) {
  const uint32_t alpha = 256 / k;  // 256 for k = 1, 85 for k = 3
  const int32_t d = static_cast<int16_t>(static_cast<int32_t>(p) - *mean);
  *var = 2 * (*var / 3) + static_cast<uint32_t>(d * d) / 3;
  const uint32_t moved = (512 - alpha) * static_cast<uint32_t>(*mean) + alpha * p;
  *mean = static_cast<int32_t>(moved >> 9);
}

}  // namespace hotword
