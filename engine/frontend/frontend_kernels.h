// The per-frame loops of the front end around the FFT, each in a plain form (every processor,
// and the oracle of the tests) and, on x86, in AVX2 and AVX-512 forms that give the plain
// form's values bit for bit: pre-emphasis and window, the magnitudes (rounded square roots of
// the mel sums), the noise floor and the log features. (The mel sums themselves stay one plain
// loop: their segments of 1 to 15 bins left vectors over a segment no faster, and so did the
// products of all bins at once with the segment sums taken from running sums.) The form is
// chosen when the detector's front end is built (FeatureState.kernel_path, from
// FrontendBestPath) and passed to each call, so a test or a benchmark runs any form the
// processor has by passing its path.
#ifndef ENGINE_FRONTEND_FRONTEND_KERNELS_H_
#define ENGINE_FRONTEND_FRONTEND_KERNELS_H_

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/noise_floor.h"

// x86 with AVX2 and AVX-512 code chosen at run time (the FFT's guard, engine/frontend/fft_fast.h).
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define HOTWORD_FRONTEND_X86 1
#else
#define HOTWORD_FRONTEND_X86 0
#endif

namespace hotword {

enum FrontendPath : uint32_t {
  kFrontendPathPlain = 0,
  kFrontendPathAvx2 = 1,
  kFrontendPathAvx512 = 2,  // AVX-512 F, BW, CD, DQ and VL
};

// 1 when this build and this processor can run path (kFrontendPathPlain always can).
int FrontendPathAvailable(uint32_t path);

// The fastest available path.
uint32_t FrontendBestPath();

// Pre-emphasis and window of one frame (FramePreemphWindowPlain of framing.h) on path; a path
// this processor cannot run gives the plain loop, as it does for the calls below.
void FramePreemphWindowOn(uint32_t path, const int16_t* x, const int16_t* w, int32_t coeff,
                          int32_t first, int32_t count, int16_t* out);

// magnitudes[c] = ISqrt64(sums[c] read as unsigned) for c < count: the nearest integer to the
// square root, capped at 65535 below 2^32 and at 2^32 - 1 above.
void MelMagnitudesCompute(uint32_t path, const int64_t* sums, uint32_t count,
                          uint32_t* magnitudes);

// features[c] = FeatureFromMagnitude(magnitudes[c], cfg) (window.h) for c < count.
void FeaturesCompute(uint32_t path, const uint32_t* magnitudes, uint32_t count,
                     const FeatureConfig* cfg, int16_t* features);

// NoiseFloorApply (noise_floor.h) on path.
void NoiseFloorApplyOn(uint32_t path, const NoiseFloorConfig* config, NoiseFloorState* state,
                       uint32_t* x);

// The x86 forms (frontend_kernels_x86.cc), for a processor that has their instructions; each
// leaves what its vectors do not cover to the plain loop.
void FramePreemphWindowAvx2(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                            int32_t count, int16_t* out);
void FramePreemphWindowAvx512(const int16_t* x, const int16_t* w, int32_t coeff, int32_t first,
                              int32_t count, int16_t* out);
void MelMagnitudesAvx2(const int64_t* sums, uint32_t count, uint32_t* magnitudes);
void MelMagnitudesAvx512(const int64_t* sums, uint32_t count, uint32_t* magnitudes);
void FeaturesAvx2(const uint32_t* magnitudes, uint32_t count, const FeatureConfig* cfg,
                  int16_t* features);
void FeaturesAvx512(const uint32_t* magnitudes, uint32_t count, const FeatureConfig* cfg,
                    int16_t* features);
void NoiseFloorAvx2(const NoiseFloorConfig* config, uint32_t count, uint32_t* estimates,
                    uint32_t* x);
void NoiseFloorAvx512(const NoiseFloorConfig* config, uint32_t count, uint32_t* estimates,
                      uint32_t* x);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FRONTEND_KERNELS_H_
