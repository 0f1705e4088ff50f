// The spectrum stage of one frame: the windowed frame, its forward real FFT through the 16-bit
// fixed-point build of KISS FFT (configuration placed in arena memory) or, where the processor
// and the size allow, the vectorised transform of fft_fast.h that gives the same bins bit for
// bit (its tables in arena memory too, built with the configuration), the power of the bins the
// mel bank reads, and the mel sums over that power. The FFT output and the power have arrays of
// their own, so each is only ever written and read as its own type.
#ifndef ENGINE_FRONTEND_SPECTRUM_H_
#define ENGINE_FRONTEND_SPECTRUM_H_

#include <kiss_fftr.h>

#include <cstdint>

#include "engine/frontend/feature_config.h"
#include "engine/frontend/fft_fast.h"
#include "engine/frontend/mel_bank.h"
#include "engine/model/arena.h"

static_assert(sizeof(kiss_fft_scalar) == 2, "KISS FFT must be its 16-bit fixed-point build");

namespace hotword {

// Each array follows its element count; all are 16-aligned and zero-filled when allocated.
struct SpectrumState {
  uint32_t time_len;       // nfft
  int16_t* time;           // the windowed frame; entries window_samples .. nfft-1 stay 0
  uint32_t spectrum_len;   // nfft
  kiss_fft_cpx* spectrum;  // FFT output, bins 0 .. nfft/2 (scaled by 1/nfft)
  uint32_t power_len;      // nfft/2 + 1
  uint32_t* power;         // r*r + i*i of each bin the power step computes; other bins stay 0
  uint32_t fft_mem_len;    // int16 words of FFT configuration: (bytes asked + 1) / 2
  int16_t* fft_mem;        // the FFT configuration; this address is the handle kiss_fftr takes
  uint32_t extra_len;      // always 0
  int16_t* extra;          // always null
  FastFft fast;            // the vectorised transform; path kFftPathKiss runs kiss_fftr
};

// Sizes and allocates the arrays for fft->fft_size and builds the FFT configuration, then the
// vectorised transform's tables for the fastest path this processor has (none where it cannot
// run), into destination (or a new 16-aligned record). Null when an allocation fails or the FFT
// cannot be configured (an odd size).
SpectrumState* SpectrumStateCreate(const FftSpec* fft, SpectrumState* destination, Arena* arena);

// Builds the forward configuration inside fft_mem; returns it, or null.
kiss_fftr_cfg SpectrumStateBindFft(SpectrumState* state);

// Zeroes the frame, the spectrum and the power; the FFT configuration stays.
void SpectrumStateReset(SpectrumState* state);

// spectrum = forward real FFT of time (kiss_fftr's bins, by whichever path fast names).
void RunRealFft(SpectrumState* state);

// For every bin b in [bank->first_bin, bank->end_bin) below power_len: power[b] = r*r + i*i of
// spectrum[b], the int16 parts squared in 32 bits, the sum unsigned (at most 2^31). The spectrum
// and the other powers are left as they are.
void SpectrumPowerCompute(SpectrumState* state, const MelBank* bank);

// The power array, one unsigned 32-bit power per bin (power_len entries).
const uint32_t* SpectrumPower(const SpectrumState* state);

// acc[-1 .. N-1] receive the mel sums of the frame: channel c gets segment c's unweighted and
// segment c+1's weighted power (Q12 x power, signed 64-bit). acc[-1] takes segment 0's falling
// edge, which belongs to no channel; segment N's rising edge is dropped.
void MelAccumulate(const uint32_t* power, const MelBank* bank, int64_t* acc);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_SPECTRUM_H_
