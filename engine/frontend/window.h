// The run-time entry of the front end: feature frames from the sample ring into the feature ring,
// and stacked windows of T = context_left + 1 + context_right frames out of it, one every
// stride_frames frames, in the layout of FeatureState.patch. Each window carries a network step
// index counted from 0 since the reset; a rewind makes the last windows come out again.
//
// A feature is ln(noise-floored mel magnitude / magnitude_divisor) x log_scale, in 0 .. 32767.
// The first frame after a reset, or after a window that emptied the feature ring, also stands as
// its own left context (context_left copies).
#ifndef ENGINE_FRONTEND_WINDOW_H_
#define ENGINE_FRONTEND_WINDOW_H_

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/feature_state.h"

namespace hotword {

// Hands out the next window: 1 with the window in out (FeatureStateInputSize entries; entries
// the layout does not write are left alone), the N features of its current frame (frame
// context_left) in centre when centre is not null, and its step index in *step_out. A window
// that is already complete is handed out before another frame is computed. 0 when more samples
// are needed (or, with end_of_input set, when the right-context padding is used up).
int FrontendNextWindow(const FeatureConfig* cfg, FeatureState* state, int16_t* out, int16_t* centre,
                       int64_t* step_out);

// Hands out a window when the feature ring holds one (as FrontendNextWindow), else 0. With flush
// set, first pads the right context with copies of the newest frame (at most context_right per
// reset, as far as the ring has room).
int FrontendTakeWindow(const FeatureConfig* cfg, FeatureState* state, int flush, int16_t* out,
                       int16_t* centre, int64_t* step_out);

// Moves the stream back by up to steps (>= 0) whole windows: never before the first window since
// the reset, never further than the history the feature ring still holds. The next windows
// repeat the earlier ones with the same step indices; the noise estimates are not rewound.
void FrontendRewind(const FeatureConfig* cfg, FeatureState* state, int64_t steps);

// FrontendRewind as far back as the ring allows.
void FrontendRewindAll(const FeatureConfig* cfg, FeatureState* state);

// The feature of one noise-floored magnitude m: q = (m + d/2) / d with d = magnitude_divisor,
// 0 when q <= 1, else FixedLog(q, log_scale) capped at 32767.
int16_t FeatureFromMagnitude(uint32_t m, const FeatureConfig* cfg);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_WINDOW_H_
