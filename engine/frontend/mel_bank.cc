#include "engine/frontend/mel_bank.h"

#include <cmath>
#include <cstdlib>

#include "engine/util/fixed_math.h"

namespace hotword {

namespace {

// The three working arrays of one build, taken from the heap and freed on every path.
struct MelBankScratch {
  float* centres;   // N + 1 mel centres; the last is the upper edge
  int16_t* starts;  // true first bin of each segment
  int16_t* widths;  // true number of bins of each segment
};

// Frees the temporaries and passes result through.
int MelBankScratchFree(MelBankScratch* scratch, int result) {
  std::free(scratch->centres);
  std::free(scratch->starts);
  std::free(scratch->widths);
  return result;
}

}  // namespace

float HzToMel(float f) {
  return static_cast<float>(kMelFactor * std::log(1.0 + static_cast<double>(f) / kMelBreakHz));
}

void MelBankSetWeight(float w, int16_t* weight, int16_t* unweight) {
  const float scaled = w * 4096.0f;
  const float rest = static_cast<float>((1.0 - static_cast<double>(w)) * 4096.0);
  *weight = static_cast<int16_t>(TruncateToInt32(static_cast<double>(scaled)));
  *unweight = static_cast<int16_t>(TruncateToInt32(static_cast<double>(rest)));
}

int MelBankInit(Arena* arena, int32_t num_bins, int32_t sample_rate, int32_t index_align,
                int32_t block, const MelParams* mel, MelBank* bank) {
  const int32_t align = index_align <= 1 ? 1 : index_align / 2;  // bytes to int16 entries
  const uint32_t n = mel->num_channels;
  bank->num_channels = n;
  if (n >= static_cast<uint32_t>(INT32_MAX) || block < 1) return 0;
  const int32_t segments = static_cast<int32_t>(n) + 1;
  bank->num_segments = segments;
  const float lower_hz = mel->lower_hz;
  if (!std::isfinite(lower_hz) || lower_hz < 0.0f || num_bins > kMelMaxBins) return 0;

  const uint32_t array_bytes = static_cast<uint32_t>(segments) * sizeof(int16_t);
  bank->seg_start = static_cast<int16_t*>(ArenaAlloc16(arena, array_bytes));
  bank->seg_offset = static_cast<int16_t*>(ArenaAlloc16(arena, array_bytes));
  bank->seg_width = static_cast<int16_t*>(ArenaAlloc16(arena, array_bytes));
  // The scratch is as long as the segment arrays: only once the arena has granted those.
  if (bank->seg_start == nullptr || bank->seg_offset == nullptr || bank->seg_width == nullptr) {
    return 0;
  }
  const size_t count = static_cast<size_t>(segments);
  MelBankScratch scratch = {static_cast<float*>(std::malloc(count * sizeof(float))),
                            static_cast<int16_t*>(std::malloc(count * sizeof(int16_t))),
                            static_cast<int16_t*>(std::malloc(count * sizeof(int16_t)))};
  if (scratch.centres == nullptr || scratch.starts == nullptr || scratch.widths == nullptr) {
    return MelBankScratchFree(&scratch, 0);
  }

  // Centres, single precision: (k + 1) x step + m_lo.
  const float mel_lo = HzToMel(lower_hz);
  const float mel_hi = HzToMel(mel->upper_hz);
  const float mel_step = (mel_hi - mel_lo) / static_cast<float>(segments);
  for (int32_t k = 0; k < segments; ++k) {
    scratch.centres[k] = static_cast<float>(k + 1) * mel_step + mel_lo;
  }

  const float hz_per_bin =
      static_cast<float>(static_cast<double>(sample_rate) * 0.5 /
                         static_cast<double>(static_cast<float>(num_bins) - 1.0f));
  // The bin nearest the lower edge (halves upward), plus one.
  bank->first_bin = TruncateToInt32(static_cast<double>(lower_hz / hz_per_bin) + 1.5);

  // Scan: consecutive segments, each taking the bins whose mel value is at most its centre. A
  // comparison with a value that is not a number is false and ends the segment.
  int32_t b = bank->first_bin;
  for (int32_t k = 0; k < segments; ++k) {
    const int32_t s = b;
    while (scratch.centres[k] >= HzToMel(static_cast<float>(b) * hz_per_bin)) {
      if (b >= num_bins || b < 0)
        return MelBankScratchFree(&scratch, 0);  // a bin outside the spectrum
      ++b;
    }
    scratch.starts[k] = static_cast<int16_t>(s);  // only read for segments with bins
    scratch.widths[k] = static_cast<int16_t>(b - s);
  }
  bank->end_bin = b;

  // Layout. Empty segments share one block of zero weights at offset 0.
  int64_t total = 0;
  bool zero_block = false;
  for (int32_t k = 0; k < segments; ++k) {
    const int32_t width = scratch.widths[k];
    if (width > 0) {
      const int32_t s = scratch.starts[k];
      const int32_t start = s / align * align;
      const int64_t span = (static_cast<int64_t>(s - start) + width - 1) / block + 1;
      const int64_t padded = span * block;
      if (padded > INT16_MAX || total > INT16_MAX) return MelBankScratchFree(&scratch, 0);
      bank->seg_start[k] = static_cast<int16_t>(start);
      bank->seg_offset[k] = static_cast<int16_t>(total);
      bank->seg_width[k] = static_cast<int16_t>(padded);
      total += padded;
    } else {
      bank->seg_start[k] = 0;
      bank->seg_offset[k] = 0;
      bank->seg_width[k] = static_cast<int16_t>(block);
      if (!zero_block) {
        zero_block = true;
        for (int32_t j = 0; j < k; ++j) {
          bank->seg_offset[j] = static_cast<int16_t>(bank->seg_offset[j] + block);
        }
        total += block;
      }
    }
  }
  // Every offset lies below the total, so a total of at most 32768 keeps them in 16 bits.
  if (total > INT16_MAX + 1 || block > INT16_MAX) return MelBankScratchFree(&scratch, 0);
  bank->num_weights = static_cast<int32_t>(total);
  const uint32_t weight_count = static_cast<uint32_t>(total);
  if (!ArenaAllocArrayOf<int16_t>(0, weight_count, 1, 16, &bank->weights, arena) ||
      !ArenaAllocArrayOf<int16_t>(0, weight_count, 1, 16, &bank->unweights, arena)) {
    return MelBankScratchFree(&scratch, 0);
  }

  for (int32_t k = 0; k < segments; ++k) {
    const int32_t width = scratch.widths[k];
    if (width <= 0) continue;
    const int32_t s = scratch.starts[k];
    const float centre = scratch.centres[k];
    const float previous = k == 0 ? mel_lo : scratch.centres[k - 1];
    const int32_t base = bank->seg_offset[k] + (s - bank->seg_start[k]);
    for (int32_t j = 0; j < width; ++j) {
      const float w =
          (centre - HzToMel(static_cast<float>(s + j) * hz_per_bin)) / (centre - previous);
      MelBankSetWeight(w, &bank->weights[base + j], &bank->unweights[base + j]);
    }
  }
  return MelBankScratchFree(&scratch, 1);
}

}  // namespace hotword
