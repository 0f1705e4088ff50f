// The mel filterbank as consecutive bin segments. The N + 1 mel centres c[0..N] split the band
// (c[N] is the upper edge, the lower edge lies below c[0]); channel j rises from c[j-1] to 1 at
// c[j] and falls to 0 at c[j+1]. Segment k holds the bins whose mel value lies above c[k-1] and at
// most c[k]: per bin, weights[] is the falling share of channel k-1 and unweights[] the rising
// share of channel k. The falling part of segment 0 and the rising part of segment N belong to no
// channel. An empty segment reads bin 0 through a block of zero weights at offset 0.
#ifndef ENGINE_FRONTEND_MEL_BANK_H_
#define ENGINE_FRONTEND_MEL_BANK_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/model_file.h"

namespace hotword {

constexpr double kMelFactor = 1127.0;
constexpr double kMelBreakHz = 700.0;
constexpr int32_t kMelMaxBins = 32768;  // bins, offsets and widths are stored in 16 bits

struct MelBank {
  uint32_t num_channels;  // N
  int32_t num_segments;   // N + 1
  int16_t* seg_start;     // N + 1: first spectrum bin each segment reads
  int16_t* seg_offset;    // N + 1: index of the segment's first entry in weights / unweights
  int16_t* seg_width;     // N + 1: bins (and weight entries) the segment reads, at least 1
  int32_t num_weights;    // entries of weights and of unweights
  int16_t* weights;       // Q12 (4096 = 1.0): share of the bin for the channel below the segment
  int16_t* unweights;     // Q12: share of the bin for the channel of the segment
  int32_t first_bin;      // lowest bin any segment can cover; power spectrum starts here
  int32_t end_bin;        // one past the highest bin any segment covers
};

// mel(f) = 1127 ln(1 + f / 700), in double from the float f, rounded to float.
float HzToMel(float f);

// weight = trunc(w * 4096), unweight = trunc((1 - w) * 4096), both Q12.
void MelBankSetWeight(float w, int16_t* weight, int16_t* unweight);

// Builds the bank for num_bins spectrum bins (FFT size / 2 + 1) at sample_rate. index_align is
// in bytes (segment starts are rounded down to it), block in entries (widths are rounded up to
// it); construction passes 1 and 1. Returns 1, or 0 for a lower edge that is negative or not
// finite, more than kMelMaxBins bins, a segment that would take a bin beyond the spectrum, or an
// allocation failure. The three temporaries it takes from the heap are freed on every path.
int MelBankInit(Arena* arena, int32_t num_bins, int32_t sample_rate, int32_t index_align,
                int32_t block, const MelParams* mel, MelBank* bank);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_MEL_BANK_H_
