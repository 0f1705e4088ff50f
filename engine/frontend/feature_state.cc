#include "engine/frontend/feature_state.h"

#include <cstring>

#include "engine/frontend/frontend_kernels.h"

namespace hotword {
namespace {

// A ring record with storage of storage_len int16 after headroom ones, emptied. Null on failure.
Int16Ring* RingCreate(uint32_t capacity, uint32_t storage_len, uint8_t headroom, Arena* arena) {
  Int16Ring* ring = static_cast<Int16Ring*>(ArenaAlloc16(arena, sizeof(Int16Ring)));
  if (ring == nullptr) return nullptr;
  ring->capacity = capacity;
  ring->storage_len = storage_len;
  ring->headroom = headroom;
  ring->data = nullptr;
  if (!Int16RingAlloc(ring, arena)) return nullptr;
  Int16RingReset(ring);
  return ring;
}

// Derives the patch layout from the first layer's geometry in layout->kt .. stride_f. 0 when
// the geometry is refused: overlapping patches shorter than the window, or patches that do not
// tile it exactly (the window copy would then lose the stream's frame alignment).
int PatchLayoutDerive(uint32_t frames, uint32_t channels, PatchLayout* layout) {
  if (layout->kt == 0) return 1;  // plain layout: nothing derived
  if (layout->kt == frames) {
    if (layout->kf != layout->stride_f) {
      // Channel patches that overlap: one column of T frames per channel instead.
      layout->stride_t = layout->kt;
      layout->kf = 1;
      layout->stride_f = 1;
    }
  } else if (layout->kt != layout->stride_t || layout->kf != layout->stride_f) {
    return 0;
  }
  const uint32_t kt = layout->kt;
  const uint32_t kf = layout->kf;
  const uint32_t time_patches = frames / kt;
  const uint32_t freq_patches = channels / kf;
  if (time_patches * kt != frames || freq_patches * kf != channels) return 0;
  if (time_patches > UINT8_MAX || freq_patches > UINT8_MAX) return 0;
  const uint32_t patch_stride = (kt * kf + 7) & ~7u;  // at most 65032
  const uint32_t row_size = freq_patches * patch_stride;
  if (row_size > UINT16_MAX) return 0;
  layout->time_patches = static_cast<uint8_t>(time_patches);
  layout->freq_patches = static_cast<uint8_t>(freq_patches);
  layout->patch_stride = static_cast<uint16_t>(patch_stride);
  layout->row_size = static_cast<uint16_t>(row_size);
  return 1;
}

// mel_acc gets num_channels zero-filled entries after mel_headroom ones, magnitudes
// num_channels zero-filled entries. 1, or 0.
int MelAccAlloc(FeatureState* state, Arena* arena) {
  return ArenaAllocArrayOf<int64_t>(state->mel_headroom, state->num_channels, 1, 16,
                                    &state->mel_acc, arena) &&
         ArenaAllocArrayOf<uint32_t>(0, state->num_channels, 1, 16, &state->magnitudes, arena);
}

}  // namespace

FeatureState* FeatureStateCreate(uint32_t extra_frames, const PatchLayout* geometry,
                                 const FeatureConfig* cfg, FeatureState* destination,
                                 Arena* arena) {
  FeatureState* state = ArenaRecord(destination, arena);
  if (state == nullptr) return nullptr;

  const int32_t window = cfg->window_samples;
  const int32_t step = cfg->step_samples;
  const uint32_t channels = cfg->mel_bank.num_channels;
  const uint64_t frames = static_cast<uint64_t>(cfg->context_left) + cfg->context_right + 1;  // T
  if (step <= 0 || window < step || channels == 0) return nullptr;
  if (cfg->stride_frames == 0 || cfg->stride_frames > frames) return nullptr;
  if (geometry->kt != 0 && geometry->kf == 0) return nullptr;  // a patch without channels
  // Smallest multiple of the step that holds a window; stored twice (mirrored), 2 bytes each.
  const int64_t audio_capacity = (static_cast<int64_t>(window) + step - 1) / step * step;
  if (4 * audio_capacity > UINT32_MAX) return nullptr;
  const uint64_t feature_capacity =
      static_cast<uint64_t>(extra_frames) * channels + cfg->stacked_size;
  if (2 * feature_capacity > UINT32_MAX) return nullptr;

  state->patch = PatchLayout{};
  state->patch.kt = geometry->kt;
  state->patch.kf = geometry->kf;
  state->patch.stride_t = geometry->stride_t;
  state->patch.stride_f = geometry->stride_f;
  if (!PatchLayoutDerive(static_cast<uint32_t>(frames), channels, &state->patch)) {
    return nullptr;
  }

  const uint32_t audio_cap = static_cast<uint32_t>(audio_capacity);
  state->audio_ring = RingCreate(audio_cap, 2 * audio_cap, 1, arena);
  if (state->audio_ring == nullptr) return nullptr;
  const uint32_t feature_cap = static_cast<uint32_t>(feature_capacity);
  state->feature_ring = RingCreate(feature_cap, feature_cap, 0, arena);
  if (state->feature_ring == nullptr) return nullptr;

  state->kernel_path = FrontendBestPath();
  state->mel_headroom = 1;
  state->num_channels = channels;
  if (!MelAccAlloc(state, arena)) return nullptr;
  if (SpectrumStateCreate(&cfg->fft, &state->spectrum, arena) == nullptr) return nullptr;
  if (NoiseFloorStateCreate(channels, &state->noise_floor, arena) == nullptr) return nullptr;
  if (InputGainStateCreate(&cfg->input_gain, &state->input_gain, arena) == nullptr) {
    return nullptr;
  }
  FeatureStateReset(state);
  return state;
}

void FeatureStateReset(FeatureState* state) {
  if (state->audio_ring != nullptr) Int16RingReset(state->audio_ring);
  SpectrumStateReset(&state->spectrum);
  if (state->mel_acc != nullptr) {
    std::memset(state->mel_acc - state->mel_headroom, 0,
                (static_cast<size_t>(state->num_channels) + state->mel_headroom) * sizeof(int64_t));
  }
  if (state->magnitudes != nullptr) {
    std::memset(state->magnitudes, 0, static_cast<size_t>(state->num_channels) * sizeof(uint32_t));
  }
  if (state->feature_ring != nullptr) Int16RingReset(state->feature_ring);
  state->end_of_input = 0;
  state->pad_frames_done = 0;
  state->step_index = 0;
  NoiseFloorStateReset(&state->noise_floor);
  InputGainStateReset(&state->input_gain);
}

uint32_t FeatureStateInputSize(const FeatureConfig* cfg, const FeatureState* state) {
  if (state->patch.kt == 0) return cfg->stacked_size;
  return static_cast<uint32_t>(state->patch.time_patches) * state->patch.row_size;
}

uint32_t FrontendFeedSamples(const int16_t* samples, uint32_t count, const FeatureConfig* cfg,
                             FeatureState* state) {
  const uint32_t free = Int16RingFree(state->audio_ring);
  const uint32_t accepted = count < free ? count : free;
  GainProcess(samples, accepted, &cfg->input_gain, &state->input_gain, state->audio_ring);
  return accepted;
}

void FrontendExtractFrame(const FeatureConfig* cfg, FeatureState* state, int16_t* out) {
  Int16Ring* ring = state->audio_ring;
  uint32_t pos = ring->read;
  while (pos >= ring->capacity) pos -= ring->capacity;
  const int16_t* x = ring->data + pos;  // window_samples contiguous samples thanks to the mirror
  const int16_t* window = cfg->window;  // Q12
  const int32_t coeff = cfg->preemph_coeff;  // alpha, Q12
  const int32_t first = cfg->preemph_first;  // 1 - alpha, Q12
  const int32_t count = cfg->window_samples;
  // Every division by 4096 truncates toward zero (not >> 12); results wrap to 16 bits.
  FramePreemphWindowOn(state->kernel_path, x, window, coeff, first, count, out);
  Int16RingConsume(ring, static_cast<uint32_t>(cfg->step_samples));
}

}  // namespace hotword
