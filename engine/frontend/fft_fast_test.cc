/*
 * Holds the vectorised FFT to exact equality with kiss_fftr, since the fast paths promise the same
 * 16-bit output and not merely a close one. CompareWithKiss does the main work: it builds tables
 * for one size and path, feeds both transforms the same generated frames and reports the first bin
 * that differs as text. The remaining tests cover which sizes are accepted, the fallback to KISS
 * FFT, table allocation, and the spectrum stage that picks a path by itself. Random input comes
 * from fixed seeds, so a failure can be repeated.
 */
#include "engine/frontend/fft_fast.h"

#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/frontend/spectrum.h"
#include "engine/model/arena.h"

namespace hotword {
namespace {

// kiss_fftr in heap memory, the oracle.
class KissOracle {
 public:
  // The first kiss_fftr_alloc call has no memory to use and only reports the bytes needed in len;
  // the second builds the state inside memory_. Rounding up to 64-bit words keeps that memory
  // 8-byte aligned. cfg_ points into memory_, so the vector must not be resized afterwards and
  // there is nothing separate to free.
  explicit KissOracle(uint32_t nfft) {
    size_t len = 0;
    kiss_fftr_alloc(static_cast<int>(nfft), 0, nullptr, &len);
    memory_.resize((len + 7) / 8);
    cfg_ = kiss_fftr_alloc(static_cast<int>(nfft), 0, memory_.data(), &len);
  }
  // kiss_fftr uses scratch space inside its state, so one oracle must not run on two threads at
  // once, even though this method is const.
  void Run(const int16_t* time, kiss_fft_cpx* freq) const { kiss_fftr(cfg_, time, freq); }

 private:
  std::vector<uint64_t> memory_;
  kiss_fftr_cfg cfg_ = nullptr;
};

const char* PathName(uint32_t path) {
  switch (path) {
    case kFftPathSse2:
      return "sse2";
    case kFftPathAvx2:
      return "avx2";
    case kFftPathAvx512:
      return "avx512";
    default:
      return "kiss";
  }
}

// Filters by build and processor, so the tests never execute instructions the machine lacks.
std::vector<uint32_t> AvailableFastPaths() {
  std::vector<uint32_t> paths;
  for (uint32_t path : {kFftPathSse2, kFftPathAvx2, kFftPathAvx512}) {
    if (FastFftPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

// The inputs every size is checked on: named fixed frames, then random ones.
enum Signal : int {
  // The order matters: SignalName indexes its table by these values, and CompareWithKiss runs
  // everything up to kAlternating once and loops from the first to the last enumerator. A new
  // signal needs a name at the same position.
  kAllMin,        // every sample -32768
  kAllMax,        // every sample 32767
  kAlternating,   // 32767, -32768, ...
  kSquare,        // full-scale squares of a frequency and phase that change with the frame
  kImpulse,       // one extreme sample at a random position
  kRandomFull,    // uniform over the whole int16 range
  kRandomSpeech,  // uniform within +-2000, the level of windowed speech
};

const char* SignalName(int signal) {
  static const char* kNames[] = {"all -32768",   "all 32767", "alternating extremes",
                                 "square",       "impulse",   "random full scale",
                                 "random +-2000"};
  return kNames[signal];
}

// Random signals advance rng, so successive calls give different frames. The first three signals
// ignore both index and rng.
void FillFrame(int signal, uint32_t index, std::mt19937* rng, std::vector<int16_t>* frame) {
  const uint32_t n = static_cast<uint32_t>(frame->size());
  std::uniform_int_distribution<int> full(-32768, 32767);
  std::uniform_int_distribution<int> speech(-2000, 2000);
  for (uint32_t t = 0; t < n; ++t) {
    int v = 0;
    switch (signal) {
      case kAllMin:
        v = -32768;
        break;
      case kAllMax:
        v = 32767;
        break;
      case kAlternating:
        v = (t & 1) ? -32768 : 32767;
        break;
      case kSquare: {
        // Fundamental on bin 1 + index % (n/2): its bin reaches 2/pi of full scale, so the
        // post-processing's sums need their 17th bit on every bin.
        const double bin = 1 + index % (n / 2);
        const double phase = 0.37 * index;
        v = std::cos(6.283185307179586 * bin * t / n + phase) >= 0 ? 32767 : -32768;
        break;
      }
      case kImpulse:
        v = 0;
        break;
      case kRandomFull:
        v = full(*rng);
        break;
      default:
        v = speech(*rng);
        break;
    }
    (*frame)[t] = static_cast<int16_t>(v);
  }
  // The draw can be negative, and the cast wraps it modulo 2^32: -1 at 32 points gives position
  // 31. As n is a power of two that divides the 65536 possible draws, every position is equally
  // likely.
  if (signal == kImpulse) {
    (*frame)[static_cast<uint32_t>(full(*rng)) % n] = (index & 1) ? -32768 : 32767;
  }
}

// Transforms of each size: enough to reach tens of thousands on the small sizes, a few dozen at
// the largest, about the same work for each.
uint32_t FramesFor(uint32_t nfft) {
  // 2^21 / 32 gives 65536 frames at the smallest size and 2^21 / 32768 gives 64 at the largest.
  // The floor of 48 takes effect only above 43690 points, beyond the covered sizes.
  const uint32_t frames = (1u << 21) / nfft;
  return frames < 48 ? 48 : frames;
}

// Compares every bin of path's transform against kiss_fftr on frames frames of each signal.
// Returns the failures as text (empty when every bin matched).
std::string CompareWithKiss(uint32_t nfft, uint32_t path, uint32_t frames, uint32_t seed) {
  Arena arena;
  if (ArenaInitHeap(&arena) == nullptr) return "no arena";
  FastFft fft;
  std::string failures;
  // FastFftCreate also returns 1 when it falls back to KISS, so the path has to be checked as
  // well. FastFftRun does nothing for a fallback, and the comparison would then blame the bins.
  if (!FastFftCreate(nfft, path, &fft, &arena) || fft.path != path) {
    ArenaRelease(&arena);
    return "not created";
  }
  KissOracle kiss(nfft);
  std::mt19937 rng(seed);
  std::vector<int16_t> frame(nfft);
  const uint32_t bins = nfft / 2 + 1;
  std::vector<kiss_fft_cpx> want(bins);
  std::vector<kiss_fft_cpx> got(bins);
  for (int signal = kAllMin; signal <= kRandomSpeech && failures.empty(); ++signal) {
    // The constant and alternating frames never change, so repeating them would add nothing.
    const uint32_t count = signal <= kAlternating ? 1 : frames;
    for (uint32_t f = 0; f < count; ++f) {
      FillFrame(signal, f, &rng, &frame);
      kiss.Run(frame.data(), want.data());
      // Old results are overwritten with a pattern, so a bin the transform forgets to write reads
      // 0x5a5a and cannot pass on a value left from the previous frame.
      std::memset(got.data(), 0x5a, bins * sizeof(kiss_fft_cpx));
      FastFftRun(&fft, frame.data(), got.data());
      for (uint32_t b = 0; b < bins; ++b) {
        if (got[b].r != want[b].r || got[b].i != want[b].i) {
          // Only the first wrong bin is described. The break here, the one after the bin loop and
          // the condition of the signal loop then end the whole comparison.
          failures = std::string(SignalName(signal)) + " frame " + std::to_string(f) + " bin " +
                     std::to_string(b) + ": (" + std::to_string(got[b].r) + ", " +
                     std::to_string(got[b].i) + ") instead of (" + std::to_string(want[b].r) +
                     ", " + std::to_string(want[b].i) + ")";
          break;
        }
      }
      if (!failures.empty()) break;
    }
  }
  ArenaRelease(&arena);
  return failures;
}

TEST(FastFft, EveryBinEqualsKissOnEverySizeAndInstructionSet) {
  const std::vector<uint32_t> paths = AvailableFastPaths();
  // Without a fast path the loops below would compare nothing and pass, so an empty list counts as
  // a failure.
  ASSERT_FALSE(paths.empty()) << "no fast path in this build";
  for (uint32_t nfft = kFastFftMinSize; nfft <= kFastFftMaxSize; nfft *= 2) {
    for (uint32_t path : paths) {
      // Adding path to the seed gives each instruction set its own random frames at a given size.
      EXPECT_EQ(CompareWithKiss(nfft, path, FramesFor(nfft), nfft + path), "")
          << nfft << " points, " << PathName(path);
    }
  }
}

// A longer sweep of the sizes the front end uses, run by hand:
//   frontend_tests --gtest_also_run_disabled_tests --gtest_filter='*Sweep*'
// HOTWORD_FFT_SWEEP_FRAMES sets the random frames per signal (default 1,000,000).
TEST(FastFft, DISABLED_SweepOfCommonSizes) {
  const char* env = std::getenv("HOTWORD_FFT_SWEEP_FRAMES");
  // A value that does not start with a number makes atol return 0, which leaves just the three
  // fixed frames.
  const uint32_t frames = env != nullptr ? static_cast<uint32_t>(std::atol(env)) : 1000000u;
  for (uint32_t nfft : {256u, 512u, 1024u, 2048u}) {
    for (uint32_t path : AvailableFastPaths()) {
      // The seed differs from the regular test's: for SSE2 at 512 points it is 3585 here and 513
      // there, so the sweep tries new frames.
      EXPECT_EQ(CompareWithKiss(nfft, path, frames, 7 * nfft + path), "")
          << nfft << " points, " << PathName(path);
    }
  }
}

TEST(FastFft, CoversThePowersOfTwoFrom32To32768) {
  for (uint32_t nfft : {32u, 64u, 512u, 32768u}) EXPECT_TRUE(FastFftCovers(nfft)) << nfft;
  // Zero passes the power-of-two bit test, since 0 & (0 - 1) is 0, and is refused by the lower
  // bound alone. 48 and 500 lie inside the range but are not powers of two; the other sizes are
  // powers of two outside it.
  for (uint32_t nfft : {0u, 2u, 4u, 8u, 16u, 48u, 500u, 65536u, 0x80000000u}) {
    EXPECT_FALSE(FastFftCovers(nfft)) << nfft;
  }
}

TEST(FastFft, SizesAndPathsItCannotRunFallBackToKissWithoutTables) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  FastFft fft;
  for (uint32_t nfft : {2u, 4u, 8u, 16u, 48u, 65536u}) {
    // Falling back is a success: the return value is 0 only when allocating the tables fails.
    ASSERT_EQ(FastFftCreate(nfft, FastFftBestPath(), &fft, &arena), 1);
    EXPECT_EQ(fft.path, kFftPathKiss) << nfft;
    EXPECT_EQ(fft.tables, nullptr);
    EXPECT_EQ(FastFftTableWords(nfft, kFftPathSse2), 0u);
  }
  ASSERT_EQ(FastFftCreate(512, kFftPathKiss, &fft, &arena), 1);
  EXPECT_EQ(fft.path, kFftPathKiss);
  // 99 names no path, so it is treated like one the processor cannot run.
  ASSERT_EQ(FastFftCreate(512, 99, &fft, &arena), 1);
  EXPECT_EQ(fft.path, kFftPathKiss);
  // None of the fallbacks above may have taken arena memory.
  EXPECT_EQ(arena.used, 0u);
  ArenaRelease(&arena);
}

TEST(FastFft, TablesComeFromTheArenaAndAFullArenaRefuses) {
  const uint32_t path = FastFftBestPath();
  if (path == kFftPathKiss) GTEST_SKIP() << "no fast path here";
  const uint32_t words = FastFftTableWords(512, path);
  ASSERT_GT(words, 0u);
  // Two int32 table words fit in one element, and the 16 extra elements leave 128 bytes of room
  // for aligning the tables.
  std::vector<uint64_t> buffer(words / 2 + 16);
  Arena arena;
  ArenaInitFixed(&arena, buffer.data(), static_cast<uint32_t>(buffer.size() * 8));
  FastFft fft;
  ASSERT_EQ(FastFftCreate(512, path, &fft, &arena), 1);
  EXPECT_EQ(fft.path, path);
  EXPECT_EQ(fft.table_len, words);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(buffer.data());
  const uint8_t* tables = reinterpret_cast<const uint8_t*>(fft.tables);
  EXPECT_GE(tables, base);
  EXPECT_LE(tables + 4 * words, base + buffer.size() * 8);

  Arena small;
  // One int32 word less than the tables need, so creation must fail whatever the alignment. It
  // reuses the same buffer, which is fine because the first tables have already been checked.
  ArenaInitFixed(&small, buffer.data(), 4 * words - 4);
  EXPECT_EQ(FastFftCreate(512, path, &fft, &small), 0);
}

TEST(FastFft, TheSpectrumStageRunsTheFastestPathAndGivesKissBins) {
  Arena arena;
  ASSERT_NE(ArenaInitHeap(&arena), nullptr);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> full(-32768, 32767);
  // 16 points is below the fast transform's minimum and exercises the KISS route through the same
  // stage; the other two sizes take the fastest path available.
  for (uint32_t nfft : {16u, 512u, 2048u}) {
    FftSpec settings = {};
    settings.fft_size = nfft;
    SpectrumState* state = SpectrumStateCreate(&settings, nullptr, &arena);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->fast.path, FastFftCovers(nfft) ? FastFftBestPath() : kFftPathKiss) << nfft;
    std::vector<kiss_fft_cpx> want(nfft / 2 + 1);
    for (int frame = 0; frame < 20; ++frame) {
      for (uint32_t t = 0; t < nfft; ++t) state->time[t] = static_cast<int16_t>(full(rng));
      // The reference runs on the KISS state the stage itself holds, and before RunRealFft, so it
      // sees the samples exactly as they were filled in.
      kiss_fftr(reinterpret_cast<kiss_fftr_cfg>(state->fft_mem), state->time, want.data());
      RunRealFft(state);
      for (uint32_t b = 0; b <= nfft / 2; ++b) {
        ASSERT_EQ(state->spectrum[b].r, want[b].r) << nfft << " bin " << b;
        ASSERT_EQ(state->spectrum[b].i, want[b].i) << nfft << " bin " << b;
      }
    }
  }
  ArenaRelease(&arena);
}

}  // namespace
}  // namespace hotword
