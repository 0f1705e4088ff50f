// The mutable front end of one detector: the sample ring the audio is fed into, the spectrum
// buffers, the mel accumulators, the feature ring of recent frames, the noise estimates, the gain
// stage and the layout in which stacked windows are written for the network.
//
// The first network layer's patch geometry decides the layout of the network input:
//   plain   (kt = 0): out[t * N + c] = feature(t, c), the window as it lies in the feature ring.
//   patches (kt >= 1, kf >= 1): patch p = a * freq_patches + b starts at p * patch_stride and
//           holds frames a*kt .. a*kt+kt-1 of channels b*kf .. b*kf+kf-1, row by row; the
//           entries kt*kf .. patch_stride-1 of each patch are never written.
//   columns (the patch layout with kt = T, kf = 1): one column of T frames per channel.
// t counts frames of the window from 0 (oldest), T = context_left + context_right + 1.
#ifndef ENGINE_FRONTEND_FEATURE_STATE_H_
#define ENGINE_FRONTEND_FEATURE_STATE_H_

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/gain.h"
#include "engine/frontend/int16_ring.h"
#include "engine/frontend/noise_floor.h"
#include "engine/frontend/spectrum.h"
#include "engine/model/arena.h"

namespace hotword {

struct PatchLayout {
  uint8_t time_patches;   // patches along time, T / kt
  uint8_t freq_patches;   // patches along the channels, N / kf
  uint16_t patch_stride;  // int16 entries per patch in the network input: kt * kf rounded up to 8
  uint16_t row_size;      // entries per time patch: freq_patches * patch_stride
  uint8_t kt;             // frames per patch; 0 selects the plain layout
  uint8_t kf;             // channels per patch; 1 in the column layout
  uint8_t stride_t;       // frames between patches of the first layer (read at creation only)
  uint8_t stride_f;       // channels between patches of the first layer (read at creation only)
};

struct FeatureState {
  Int16Ring* audio_ring;        // the sample ring, mirrored; capacity a multiple of the step
  SpectrumState spectrum;       // frame and FFT buffers
  uint32_t num_channels;        // N, mel channels
  int64_t* mel_acc;             // N mel sums (Q12 x power), element -1 is headroom
  uint8_t mel_headroom;         // elements before mel_acc[0]; always 1
  uint32_t* magnitudes;         // N magnitudes of the current frame: the sums' rounded square
                                // roots, then noise-floored
  Int16Ring* feature_ring;      // plain, whole frames of N features; history for rewinds
  uint32_t end_of_input;        // flag: pad the right context at the end of input; 0 after reset
  int32_t pad_frames_done;      // right-context padding frames appended since the reset
  int64_t step_index;           // network step index of the next window, 0 after reset
  NoiseFloorState noise_floor;  // per-channel noise estimates
  InputGainState input_gain;    // the gain stage between the input and the sample ring
  PatchLayout patch;            // the network-input layout
  uint32_t kernel_path;         // FrontendPath of the per-frame loops (framing, roots,
                                // noise floor, features), the fastest the processor has; set at
                                // creation
};

// Builds the front end of a detector into destination (or a new 16-aligned record, not zeroed).
// geometry gives the first layer's patch (kt, kf, stride_t, stride_f; kt = 0 for the plain
// layout); extra_frames is the history kept beyond one stacked window for rewinds. Null when an
// allocation fails, when cfg cannot be run (step below 1, window shorter than the step, no
// channels, stride 0 or above T, a ring too large for 32-bit byte sizes), or when the geometry
// has no channels or its patches do not tile the window (only T-frame patches may overlap, and
// those become the column layout). Ends with FeatureStateReset.
FeatureState* FeatureStateCreate(uint32_t extra_frames, const PatchLayout* geometry,
                                 const FeatureConfig* cfg, FeatureState* destination, Arena* arena);

// Back to the start: rings empty and zeroed, buffers, accumulators and magnitudes zero, step index
// 0, noise estimates 0, gain stage at its start values. The layout stays.
void FeatureStateReset(FeatureState* state);

// int16 entries of the network input the layout writes: stacked_size (plain) or
// time_patches * row_size (patches).
uint32_t FeatureStateInputSize(const FeatureConfig* cfg, const FeatureState* state);

// Feeds up to count samples through the gain stage into the sample ring; returns how many were
// taken (the ring's free space caps it). The caller offers the rest again after frames are cut.
uint32_t FrontendFeedSamples(const int16_t* samples, uint32_t count, const FeatureConfig* cfg,
                             FeatureState* state);

// Cuts the oldest window_samples samples of the sample ring (it must hold that many) into out,
// pre-emphasised and Hann-windowed (Q12 steps, each truncating toward zero; values wrap to 16
// bits), and drops step_samples of them from the ring.
void FrontendExtractFrame(const FeatureConfig* cfg, FeatureState* state, int16_t* out);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FEATURE_STATE_H_
