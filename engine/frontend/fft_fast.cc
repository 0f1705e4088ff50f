#include "engine/frontend/fft_fast.h"

#include <cmath>
#include <cstring>

namespace hotword {
namespace {

// KISS FFT's radices for n complex points: 4 while 4 divides what is left, then one 2.
// Returns the number of stages; radix[s] for s = 0 (outermost) .. stages-1 (the last).
uint32_t FactorRadices(uint32_t n, uint32_t* radix) {
  uint32_t stages = 0;
  while (n % 4 == 0) {
    radix[stages++] = 4;
    n /= 4;
  }
  if (n == 2) radix[stages++] = 2;
  return stages;
}

// KISS FFT's 16-bit rounding of one twiddle.
int16_t TwiddlePart(double value) { return static_cast<int16_t>(std::floor(0.5 + 32767 * value)); }

struct Twiddle {
  int16_t r;
  int16_t i;
};

// twiddle i of the n-point complex transform, as kiss_fft_alloc computes it
Twiddle ComplexTwiddle(uint32_t i, uint32_t n) {
  const double pi = 3.141592653589793238462643383279502884197169399375105820974944;
  const double phase = -2 * pi * static_cast<int>(i) / static_cast<int>(n);
  return Twiddle{TwiddlePart(std::cos(phase)), TwiddlePart(std::sin(phase))};
}

// post-processing twiddle i of a real transform over n complex points, as kiss_fftr_alloc
Twiddle RealTwiddle(uint32_t i, uint32_t n) {
  const double phase = -3.14159265358979323846264338327 *
                       (static_cast<double>(static_cast<int>(i) + 1) / static_cast<int>(n) + .5);
  return Twiddle{TwiddlePart(std::cos(phase)), TwiddlePart(std::sin(phase))};
}

int32_t Pack(int16_t lo, int16_t hi) {
  const uint32_t word = static_cast<uint16_t>(lo) | static_cast<uint32_t>(static_cast<uint16_t>(hi))
                                                        << 16;
  int32_t out;
  std::memcpy(&out, &word, sizeof(out));
  return out;
}

// The two multiplier words of x * t for pmaddwd: (tr, -ti) gives the real part, (ti, tr) the
// imaginary part. |ti| <= 32767, so the negation is exact.
void PutTwiddle(Twiddle t, uint32_t lanes, uint32_t lane, int32_t* chunk) {
  chunk[lane] = Pack(t.r, static_cast<int16_t>(-t.i));
  chunk[lanes + lane] = Pack(t.i, t.r);
}

// Walks the layout of the tables; writes them when out is not null. Returns the words used.
uint32_t Layout(uint32_t nfft, uint32_t path, int32_t* out) {
  const uint32_t n = nfft / 2;
  uint32_t radix[16];
  const uint32_t stages = FactorRadices(n, radix);
  uint32_t m[16];  // butterflies per block of each stage
  uint32_t left = n;
  for (uint32_t s = 0; s < stages; ++s) m[s] = (left /= radix[s]);

  uint32_t at = 0;

  // Output position of last-stage butterfly r: the input of KISS's leaf copy for position pos is
  // r = sum q_s * (radix_0 ... radix_{s-1}) where pos = sum q_s * m[s], for s < stages - 1.
  const uint32_t leaves = n / radix[stages - 1];
  if (out != nullptr) {
    for (uint32_t r = 0; r < leaves; ++r) {
      uint32_t rest = r;
      uint32_t pos = 0;
      for (uint32_t s = 0; s + 1 < stages; ++s) {
        pos += rest % radix[s] * m[s];
        rest /= radix[s];
      }
      out[at + r] = static_cast<int32_t>(pos);
    }
  }
  at += leaves;

  // The radix-4 stages from the innermost outwards: chunks of lanes butterflies, each chunk the
  // three twiddles' two words per lane. Below lanes butterflies per block, lane l has k = l % m.
  for (uint32_t s = stages - 1; s-- > 0;) {
    const uint32_t ms = m[s];
    const uint32_t fstride = n / (4 * ms);
    const uint32_t lanes = FastFftStageLanes(path, n, ms);
    const uint32_t chunks = FastFftStageChunks(lanes, ms);
    for (uint32_t c = 0; c < chunks; ++c) {
      if (out != nullptr) {
        for (uint32_t lane = 0; lane < lanes; ++lane) {
          const uint32_t k = ms < lanes ? lane % ms : c * lanes + lane;
          for (uint32_t j = 1; j <= 3; ++j) {
            PutTwiddle(ComplexTwiddle(j * k * fstride, n), lanes, lane,
                       out + at + 2 * lanes * (j - 1));
          }
        }
      }
      at += 6 * lanes;
    }
  }

  // Post-processing of bins k = 1 .. n/2, lanes at a time.
  const uint32_t lanes = FastFftLanes(path, n / 2);
  for (uint32_t k0 = 1; k0 <= n / 2; k0 += lanes) {
    if (out != nullptr) {
      for (uint32_t lane = 0; lane < lanes; ++lane) {
        PutTwiddle(RealTwiddle(k0 - 1 + lane, n), lanes, lane, out + at);
      }
    }
    at += 2 * lanes;
  }
  return at;
}

}  // namespace

int FastFftCovers(uint32_t nfft) {
  return nfft >= kFastFftMinSize && nfft <= kFastFftMaxSize && (nfft & (nfft - 1)) == 0;
}

int FastFftPathAvailable(uint32_t path) {
  switch (path) {
    case kFftPathKiss:
      return 1;
#if HOTWORD_FFT_SSE2
    case kFftPathSse2:
      return 1;
#endif
#if HOTWORD_FFT_X86
    case kFftPathAvx2:
      return __builtin_cpu_supports("avx2") ? 1 : 0;
    case kFftPathAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 1 : 0;
#endif
    default:
      return 0;
  }
}

uint32_t FastFftBestPath() {
  for (uint32_t path = kFftPathAvx512; path > kFftPathKiss; --path) {
    if (FastFftPathAvailable(path)) return path;
  }
  return kFftPathKiss;
}

uint32_t FastFftTableWords(uint32_t nfft, uint32_t path) {
  if (path == kFftPathKiss || !FastFftCovers(nfft)) return 0;
  return Layout(nfft, path, nullptr);
}

int FastFftCreate(uint32_t nfft, uint32_t path, FastFft* fft, Arena* arena) {
  fft->nfft = nfft;
  fft->path = kFftPathKiss;
  fft->table_len = 0;
  fft->tables = nullptr;
  if (!FastFftPathAvailable(path)) return 1;
  const uint32_t words = FastFftTableWords(nfft, path);
  if (words == 0) return 1;
  if (!ArenaAllocArrayOf<int32_t>(0, words, 1, 64, &fft->tables, arena)) return 0;
  Layout(nfft, path, fft->tables);
  fft->path = path;
  fft->table_len = words;
  return 1;
}

void FastFftRun(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq) {
  switch (fft->path) {
#if HOTWORD_FFT_SSE2
    case kFftPathSse2:
      FastFftRunSse2(fft, time, freq);
      return;
#endif
#if HOTWORD_FFT_X86
    case kFftPathAvx2:
      FastFftRunAvx2(fft, time, freq);
      return;
    case kFftPathAvx512:
      FastFftRunAvx512(fft, time, freq);
      return;
#endif
    default:
      return;
  }
}

}  // namespace hotword
