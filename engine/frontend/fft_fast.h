// A vectorised forward real FFT that gives kiss_fftr's 16-bit fixed-point output bit for bit,
// for the powers of two from 32 to 32768 points. It follows KISS FFT's radix decomposition (4, 4,
// ..., then 2) and stage order, with its twiddles, its wrapping 16-bit adds, its per-stage scaling
// and its roundings; only the order of independent butterflies inside a stage differs. The
// instruction set is chosen when the tables are built (SSE2, AVX2 or AVX-512 on x86); KISS FFT
// itself stays the transform of every other processor and size.
//
// Tables (int32 words, in arena memory, built once): the output position of each butterfly of the
// last stage (whose twiddles are all (32767, 0)), the twiddles of every other stage in the order
// the stages read them, then the real-FFT post-processing twiddles.
#ifndef ENGINE_FRONTEND_FFT_FAST_H_
#define ENGINE_FRONTEND_FFT_FAST_H_

#include <kiss_fft.h>

#include <cstdint>

#include "engine/model/arena.h"

// SSE2 intrinsics compile here (x86, or WebAssembly built with -msse2).
#if defined(__SSE2__)
#define HOTWORD_FFT_SSE2 1
#else
#define HOTWORD_FFT_SSE2 0
#endif
// x86 with AVX2 and AVX-512 code chosen at run time.
#if HOTWORD_FFT_SSE2 && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define HOTWORD_FFT_X86 1
#else
#define HOTWORD_FFT_X86 0
#endif

namespace hotword {

enum FftPath : uint32_t {
  kFftPathKiss = 0,  // kiss_fftr
  kFftPathSse2 = 1,
  kFftPathAvx2 = 2,
  kFftPathAvx512 = 3,  // AVX-512 F and BW
};

constexpr uint32_t kFastFftMinSize = 32;
constexpr uint32_t kFastFftMaxSize = 32768;

struct FastFft {
  uint32_t nfft;       // real points
  uint32_t path;       // FftPath the tables were built for
  uint32_t table_len;  // int32 words of tables
  int32_t* tables;     // see above; null for kFftPathKiss
};

// 1 when nfft is a power of two in [kFastFftMinSize, kFastFftMaxSize].
int FastFftCovers(uint32_t nfft);

// 1 when this build and this processor can run path (kFftPathKiss always can).
int FastFftPathAvailable(uint32_t path);

// The fastest available path.
uint32_t FastFftBestPath();

// int32 words of tables path needs at nfft points (0 for kFftPathKiss or a size not covered).
uint32_t FastFftTableWords(uint32_t nfft, uint32_t path);

// Fills fft for nfft points on path, its tables from the arena. A size the fast transform does
// not cover, or a path that cannot run here, gives kFftPathKiss without tables. 1, or 0 when the
// allocation fails.
int FastFftCreate(uint32_t nfft, uint32_t path, FastFft* fft, Arena* arena);

// freq[0 .. nfft/2] = kiss_fftr of time[0 .. nfft-1], for a fft whose path is not kFftPathKiss.
// freq also serves as the complex transform's work space; it must not overlap time.
void FastFftRun(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq);

// Lanes (complex values per vector) of path: 4, 8 or 16.
inline uint32_t FastFftPathLanes(uint32_t path) {
  return path == kFftPathAvx512 ? 16u : path == kFftPathAvx2 ? 8u : 4u;
}

// Lanes a loop over count butterflies (a power of two, at least 4) runs with on path.
inline uint32_t FastFftLanes(uint32_t path, uint32_t count) {
  const uint32_t lanes = FastFftPathLanes(path);
  return count < lanes ? count : lanes;
}

// Lanes of the radix-4 stage with m butterflies per block of an n-point complex transform: a
// vector spans lanes / m blocks where m is smaller (m = 2 runs as pairs of 4-lane vectors).
inline uint32_t FastFftStageLanes(uint32_t path, uint32_t n, uint32_t m) {
  return m == 2 ? 4u : FastFftLanes(path, n / 4);
}

// Twiddle chunks of that stage: one per vector of consecutive butterflies of a block, or one
// pattern of lanes for all when m is below the lanes.
inline uint32_t FastFftStageChunks(uint32_t lanes, uint32_t m) {
  return m >= lanes ? m / lanes : 1u;
}

// The per-path transforms of fft_fast_x86.cc (tables built for that path).
void FastFftRunSse2(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq);
void FastFftRunAvx2(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq);
void FastFftRunAvx512(const FastFft* fft, const int16_t* time, kiss_fft_cpx* freq);

}  // namespace hotword

#endif  // ENGINE_FRONTEND_FFT_FAST_H_
