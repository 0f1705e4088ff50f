#include "engine/frontend/window.h"

#include <cstring>

#include "engine/frontend/frontend_kernels.h"
#include "engine/frontend/noise_floor.h"
#include "engine/frontend/spectrum.h"
#include "engine/util/fixed_math.h"

namespace hotword {
namespace {

uint32_t Wrap(uint32_t pos, uint32_t capacity) { return pos >= capacity ? pos - capacity : pos; }

// Copies n values of a plain ring from position from to position to, in pieces across the end.
void RingCopyWithin(Int16Ring* ring, uint32_t from, uint32_t to, uint32_t n) {
  while (n > 0) {
    uint32_t run = n;
    if (run > ring->capacity - from) run = ring->capacity - from;
    if (run > ring->capacity - to) run = ring->capacity - to;
    std::memmove(ring->data + to, ring->data + from, run * sizeof(int16_t));
    from = Wrap(from + run, ring->capacity);
    to = Wrap(to + run, ring->capacity);
    n -= run;
  }
}

// Appends a copy of the frame at position from to the write position.
void FeatureRingRepeatFrame(Int16Ring* ring, uint32_t from, uint32_t channels) {
  RingCopyWithin(ring, from, ring->write, channels);
  ring->write = Wrap(ring->write + channels, ring->capacity);
  ring->empty = 0;
}

// Writes the window at the ring's read position into out in a patch layout: frame i of time
// patch a gives its channels kf at a time, chunk b to patch (a, b) as row i. The ring holds
// whole frames (its capacity is a multiple of N and frames start at multiples of N), so each
// frame is one run of N values; a frame across the end would go chunk by chunk.
void CopyPatches(const Int16Ring* ring, const PatchLayout& layout, int16_t* out) {
  const uint32_t kt = layout.kt;
  const uint32_t kf = layout.kf;
  const uint32_t chunks = layout.freq_patches;
  const size_t patch_stride = layout.patch_stride;
  const uint32_t channels = chunks * kf;
  uint32_t pos = ring->read;
  for (uint32_t a = 0; a < layout.time_patches; ++a) {
    int16_t* row = out + static_cast<size_t>(a) * layout.row_size;
    for (uint32_t i = 0; i < kt; ++i, pos = Wrap(pos + channels, ring->capacity)) {
      int16_t* dst = row + static_cast<size_t>(i) * kf;
      if (pos + channels > ring->capacity) {
        for (uint32_t b = 0; b < chunks; ++b) {
          Int16RingCopyOut(ring, Wrap(pos + b * kf, ring->capacity), kf, dst + b * patch_stride);
        }
        continue;
      }
      const int16_t* src = ring->data + pos;
      if (kf == 1) {  // the column layout: one value per channel
        for (uint32_t b = 0; b < chunks; ++b) dst[b * patch_stride] = src[b];
        continue;
      }
      for (uint32_t b = 0; b < chunks; ++b) {
        std::memcpy(dst + b * patch_stride, src + b * kf, kf * sizeof(int16_t));
      }
    }
  }
}

// Turns the oldest window of samples into one frame of features at the feature ring's write
// position, with the left-context copies when the ring was empty.
void FrontendPushFrame(const FeatureConfig* cfg, FeatureState* state) {
  SpectrumState* spectrum = &state->spectrum;
  FrontendExtractFrame(cfg, state, spectrum->time);
  RunRealFft(spectrum);
  SpectrumPowerCompute(spectrum, &cfg->mel_bank);
  const uint32_t path = state->kernel_path;
  MelAccumulate(SpectrumPower(spectrum), &cfg->mel_bank, state->mel_acc);

  const uint32_t channels = state->num_channels;
  uint32_t* magnitudes = state->magnitudes;
  MelMagnitudesCompute(path, state->mel_acc, channels, magnitudes);
  NoiseFloorApplyOn(path, &cfg->noise_floor, &state->noise_floor, magnitudes);

  // No room test: a window was taken whenever stacked_size values were present, so the ring
  // holds at most stacked_size - N values here. The capacity is a multiple of N and frames start
  // at multiples of N, so a frame never straddles the end.
  Int16Ring* ring = state->feature_ring;
  const uint32_t was_empty = ring->empty;
  const uint32_t dst = ring->write;
  ring->write = Wrap(dst + channels, ring->capacity);
  if (channels != 0) ring->empty = 0;
  FeaturesCompute(path, magnitudes, channels, cfg, ring->data + dst);

  const int32_t left = static_cast<int32_t>(cfg->context_left);
  if (was_empty && channels > 0 && left > 0) {
    for (int32_t k = 0; k < left; ++k) FeatureRingRepeatFrame(ring, dst, channels);
  }
}

}  // namespace

int16_t FeatureFromMagnitude(uint32_t m, const FeatureConfig* cfg) {
  const uint32_t d = cfg->magnitude_divisor;
  const uint32_t q = (m + d / 2) / d;  // unsigned 32-bit, rounded to nearest
  if (q <= 1) return 0;
  const uint32_t feature = FixedLog(q, cfg->log_scale, cfg->log_table);
  return static_cast<int16_t>(feature > 32767u ? 32767u : feature);
}

int FrontendNextWindow(const FeatureConfig* cfg, FeatureState* state, int16_t* out, int16_t* centre,
                       int64_t* step_out) {
  const uint32_t window_samples = static_cast<uint32_t>(cfg->window_samples);
  for (;;) {
    if (FrontendTakeWindow(cfg, state, 0, out, centre, step_out)) return 1;
    if (Int16RingFill(state->audio_ring) < window_samples) {
      if (state->end_of_input == 0) return 0;
      return FrontendTakeWindow(cfg, state, 1, out, centre, step_out);
    }
    FrontendPushFrame(cfg, state);
  }
}

int FrontendTakeWindow(const FeatureConfig* cfg, FeatureState* state, int flush, int16_t* out,
                       int16_t* centre, int64_t* step_out) {
  Int16Ring* ring = state->feature_ring;
  const uint32_t channels = state->num_channels;
  const uint32_t stacked = cfg->stacked_size;
  const int32_t right = static_cast<int32_t>(cfg->context_right);

  if (Int16RingFill(ring) < stacked) {
    if (!flush) return 0;
    if (Int16RingFill(ring) < channels || state->pad_frames_done >= right) return 0;
    while (state->pad_frames_done < right) {
      if (Int16RingFree(ring) < channels) break;
      const uint32_t newest = ring->write >= channels ? ring->write - channels
                                                      : ring->write + ring->capacity - channels;
      FeatureRingRepeatFrame(ring, newest, channels);
      ++state->pad_frames_done;
    }
    if (Int16RingFill(ring) < stacked) return 0;
  }

  if (centre != nullptr) {
    const uint32_t pos = (ring->read + cfg->context_left * channels) % ring->capacity;
    Int16RingCopyOut(ring, pos, channels, centre);
  }

  const uint32_t advance = cfg->stride_frames * channels;
  const PatchLayout& layout = state->patch;
  if (layout.kt == 0) {
    Int16RingCopyOut(ring, ring->read, stacked, out);
    Int16RingConsume(ring, advance);
  } else {
    CopyPatches(ring, layout, out);
    Int16RingConsume(ring, advance);
  }

  *step_out = state->step_index;
  ++state->step_index;
  return 1;
}

void FrontendRewind(const FeatureConfig* cfg, FeatureState* state, int64_t steps) {
  const int64_t stride = cfg->stride_frames;
  const int64_t channels = state->num_channels;
  // min(steps, step_index) x stride: the same as min(steps x stride, step_index x stride)
  // without overflow for a large steps.
  int64_t frames = (steps < state->step_index ? steps : state->step_index) * stride;
  const int64_t held = Int16RingFree(state->feature_ring) / channels;
  if (frames > held) frames = held;
  frames = frames / stride * stride;
  Int16RingRewind(state->feature_ring, static_cast<uint32_t>(channels * frames));
  state->step_index -= frames / stride;
}

void FrontendRewindAll(const FeatureConfig* cfg, FeatureState* state) {
  FrontendRewind(cfg, state, state->step_index);
}

}  // namespace hotword
