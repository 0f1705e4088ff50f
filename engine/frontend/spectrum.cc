#include "engine/frontend/spectrum.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#define HOTWORD_SPECTRUM_SSE2 1
#include <emmintrin.h>
#else
#define HOTWORD_SPECTRUM_SSE2 0
#endif

namespace hotword {

namespace {

// Allocates spectrum, time, fft_mem, extra and power in that order from their lengths. 1, or 0.
int SpectrumStateAlloc(SpectrumState* state, Arena* arena) {
  return ArenaAllocArrayOf<kiss_fft_cpx>(0, state->spectrum_len, 1, 16, &state->spectrum, arena) &&
         ArenaAllocArrayOf<int16_t>(0, state->time_len, 1, 16, &state->time, arena) &&
         ArenaAllocArrayOf<int16_t>(0, state->fft_mem_len, 1, 16, &state->fft_mem, arena) &&
         ArenaAllocArrayOf<int16_t>(0, state->extra_len, 1, 16, &state->extra, arena) &&
         ArenaAllocArrayOf<uint32_t>(0, state->power_len, 1, 16, &state->power, arena);
}

}  // namespace

SpectrumState* SpectrumStateCreate(const FftSpec* fft, SpectrumState* destination, Arena* arena) {
  SpectrumState* state = ArenaRecord(destination, arena);
  if (state == nullptr) return nullptr;
  const uint32_t nfft = fft->fft_size;
  if (nfft > INT32_MAX) return nullptr;  // kiss_fftr_alloc takes an int
  state->time_len = nfft;
  state->spectrum_len = nfft;
  state->power_len = nfft / 2 + 1;
  size_t len = 0;
  kiss_fftr_alloc(static_cast<int>(nfft), 0, nullptr, &len);  // sizing call
  if (len > UINT32_MAX) return nullptr;                       // arena sizes are 32-bit
  state->extra_len = 0;
  state->fft_mem_len = static_cast<uint32_t>((len + 1) >> 1);
  if (!SpectrumStateAlloc(state, arena)) return nullptr;
  if (SpectrumStateBindFft(state) == nullptr) return nullptr;
  if (!FastFftCreate(nfft, FastFftBestPath(), &state->fast, arena)) return nullptr;
  return state;
}

kiss_fftr_cfg SpectrumStateBindFft(SpectrumState* state) {
  size_t len = 2 * static_cast<size_t>(state->fft_mem_len);
  return kiss_fftr_alloc(static_cast<int>(state->time_len), 0, state->fft_mem, &len);
}

void SpectrumStateReset(SpectrumState* state) {
  if (state->spectrum != nullptr) {
    std::memset(state->spectrum, 0, state->spectrum_len * sizeof(kiss_fft_cpx));
  }
  if (state->time != nullptr) std::memset(state->time, 0, state->time_len * sizeof(int16_t));
  if (state->power != nullptr) std::memset(state->power, 0, state->power_len * sizeof(uint32_t));
}

void RunRealFft(SpectrumState* state) {
  if (state->fast.path != kFftPathKiss) {
    FastFftRun(&state->fast, state->time, state->spectrum);
    return;
  }
  kiss_fftr(reinterpret_cast<kiss_fftr_cfg>(state->fft_mem), state->time, state->spectrum);
}

void SpectrumPowerCompute(SpectrumState* state, const MelBank* bank) {
  const kiss_fft_cpx* bins = state->spectrum;
  uint32_t* power = state->power;
  // The bank's range lies inside the power array; the bound only keeps a foreign bank inside it.
  const int64_t end = int64_t{bank->end_bin} < int64_t{state->power_len}
                          ? int64_t{bank->end_bin}
                          : int64_t{state->power_len};
  int64_t b = bank->first_bin;
#if HOTWORD_SPECTRUM_SSE2
  // _mm_madd_epi16 of the bins with themselves gives r*r + i*i per bin, 4 bins at a time; its one
  // wrapping sum, 2 x 32768^2 = 2^31, is that power read unsigned. The loads and stores go
  // through the intrinsics' own unaligned, type-neutral accesses.
  for (; end - b >= 4; b += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bins + b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(power + b), _mm_madd_epi16(four, four));
  }
#endif
  for (; b < end; ++b) {
    const int32_t r = bins[b].r;
    const int32_t i = bins[b].i;
    // Each square is at most 2^30; only the sum needs the unsigned range (2^31 at most).
    power[b] = static_cast<uint32_t>(r * r) + static_cast<uint32_t>(i * i);
  }
}

const uint32_t* SpectrumPower(const SpectrumState* state) { return state->power; }

void MelAccumulate(const uint32_t* power, const MelBank* bank, int64_t* acc) {
  const int32_t segments = bank->num_segments;
  if (segments <= 0) return;
  int64_t carry = 0;
  for (int32_t k = 0; k < segments; ++k) {
    int64_t lo = carry;  // channel k - 1: its rise (segment k - 1), then its fall (here)
    int64_t hi = 0;      // channel k: its rise
    const int32_t start = bank->seg_start[k];
    const int32_t offset = bank->seg_offset[k];
    const int32_t width = bank->seg_width[k];
    for (int32_t j = 0; j < width; ++j) {
      const int64_t p = static_cast<int64_t>(power[start + j]);
      lo += static_cast<int64_t>(bank->weights[offset + j]) * p;
      hi += static_cast<int64_t>(bank->unweights[offset + j]) * p;
    }
    acc[k - 1] = lo;
    carry = hi;
  }
}

}  // namespace hotword
