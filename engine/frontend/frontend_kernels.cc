/*
 * Sends each per-frame loop to its plain, AVX2 or AVX-512 form by a switch on the path number
 * passed in. FrontendPathAvailable asks the processor what it can run and FrontendBestPath builds
 * on that answer. The loops do not ask again, so a vector path must have passed the check before
 * it reaches them. Without the x86 forms in the build, the default case serves every number.
 */
#include "engine/frontend/frontend_kernels.h"

#include "engine/frontend/framing.h"
#include "engine/frontend/window.h"
#include "engine/util/fixed_math.h"

namespace hotword {

int FrontendPathAvailable(uint32_t path) {
  switch (path) {
    case kFrontendPathPlain:
      return 1;
#if HOTWORD_FRONTEND_X86
    case kFrontendPathAvx2:
      return __builtin_cpu_supports("avx2") ? 1 : 0;
    case kFrontendPathAvx512:
      // All five extensions must be present; a processor with F alone gets 0.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                     __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                     __builtin_cpu_supports("avx512vl")
                 ? 1
                 : 0;
#endif
    // Unknown numbers end here, and so do the vector paths in a build without them.
    default:
      return 0;
  }
}

uint32_t FrontendBestPath() {
  // Counting down relies on the enum listing the paths from slowest to fastest.
  for (uint32_t path = kFrontendPathAvx512; path > kFrontendPathPlain; --path) {
    if (FrontendPathAvailable(path)) return path;
  }
  return kFrontendPathPlain;
}

// The paths are trusted as they come: the state's path was checked when it was chosen, and the
// tests and benchmarks ask FrontendPathAvailable first.
void FramePreemphWindowOn(uint32_t path, const int16_t* x, const int16_t* w, int32_t coeff,
                          int32_t first, int32_t count, int16_t* out) {
  switch (path) {
#if HOTWORD_FRONTEND_X86
    case kFrontendPathAvx2:
      FramePreemphWindowAvx2(x, w, coeff, first, count, out);
      return;
    case kFrontendPathAvx512:
      FramePreemphWindowAvx512(x, w, coeff, first, count, out);
      return;
#endif
    default:
      FramePreemphWindowPlain(x, w, coeff, first, count, out);
  }
}

void MelMagnitudesCompute(uint32_t path, const int64_t* sums, uint32_t count,
                          uint32_t* magnitudes) {
  switch (path) {
#if HOTWORD_FRONTEND_X86
    case kFrontendPathAvx2:
      MelMagnitudesAvx2(sums, count, magnitudes);
      return;
    case kFrontendPathAvx512:
      MelMagnitudesAvx512(sums, count, magnitudes);
      return;
#endif
    default:
      // The cast reads a negative sum as a large unsigned value: -1 becomes 2^64 - 1.
      for (uint32_t c = 0; c < count; ++c) magnitudes[c] = ISqrt64(static_cast<uint64_t>(sums[c]));
  }
}

void FeaturesCompute(uint32_t path, const uint32_t* magnitudes, uint32_t count,
                     const FeatureConfig* cfg, int16_t* features) {
  switch (path) {
#if HOTWORD_FRONTEND_X86
    case kFrontendPathAvx2:
      FeaturesAvx2(magnitudes, count, cfg, features);
      return;
    case kFrontendPathAvx512:
      FeaturesAvx512(magnitudes, count, cfg, features);
      return;
#endif
    default:
      for (uint32_t c = 0; c < count; ++c) features[c] = FeatureFromMagnitude(magnitudes[c], cfg);
  }
}

void NoiseFloorApplyOn(uint32_t path, const NoiseFloorConfig* config, NoiseFloorState* state,
                       uint32_t* x) {
  switch (path) {
#if HOTWORD_FRONTEND_X86
    case kFrontendPathAvx2:
      // The vector forms take the count and the estimates array instead of the state, and update
      // the estimates in place.
      NoiseFloorAvx2(config, state->channel_count, state->estimates, x);
      return;
    case kFrontendPathAvx512:
      NoiseFloorAvx512(config, state->channel_count, state->estimates, x);
      return;
#endif
    default:
      NoiseFloorApply(config, state, x);
  }
}

}  // namespace hotword
