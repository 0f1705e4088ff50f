// The real FFT alone: kiss_fftr against the vectorised transform on the same frames in the same
// run, for the sizes 256, 512 (every reference model's) and 2048. fft/n/p, for each path p the
// processor has (the engine runs the fastest), times kiss_fftr and then path p over 64 frames
// per iteration and reports both per transform (kiss_ns, fast_ns) and their ratio. The frames
// are the bench audio (bench_audio.h) cut into consecutive pieces of n samples. The Google
// Benchmark table goes to stderr; one key=value line per size goes to stdout at the end, from
// the fastest run of each.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_audio.h"
#include "bench/table_reporter.h"
#include "engine/frontend/fft_fast.h"
#include "engine/model/arena.h"

namespace hotword {
namespace bench {
namespace {

constexpr uint32_t kFrames = 64;

std::vector<int16_t> FramesOf(uint32_t nfft) {
  std::vector<int16_t> audio = BenchAudio(kFrames * nfft / kSampleRate + 1);
  audio.resize(static_cast<size_t>(kFrames) * nfft);
  return audio;
}

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Per benchmark name: the lowest nanoseconds per transform of kiss_fftr and of the fast path
// over the runs of that benchmark.
struct Best {
  double kiss_ns = INFINITY;
  double fast_ns = INFINITY;
};
std::map<std::string, Best>* BestFigures() {
  static std::map<std::string, Best> figures;
  return &figures;
}

// One iteration: the kFrames frames through kiss_fftr, then through path, each batch timed on
// the thread's CPU clock.
void FftPair(benchmark::State& state, uint32_t nfft, uint32_t path, std::string name) {
  const std::vector<int16_t> frames = FramesOf(nfft);
  std::vector<char> memory;
  size_t len = 0;
  kiss_fftr_alloc(static_cast<int>(nfft), 0, nullptr, &len);
  memory.resize(len);
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(nfft), 0, memory.data(), &len);
  Arena arena;
  ArenaInitHeap(&arena);
  FastFft fft;
  if (!FastFftCreate(nfft, path, &fft, &arena) || fft.path != path) {
    state.SkipWithError("path not available");
    ArenaRelease(&arena);
    return;
  }
  std::vector<kiss_fft_cpx> out(nfft / 2 + 1);
  double kiss_ns = 0;
  double fast_ns = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    for (uint32_t f = 0; f < kFrames; ++f) {
      kiss_fftr(cfg, frames.data() + static_cast<size_t>(f) * nfft, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    const double t1 = ThreadCpuNs();
    for (uint32_t f = 0; f < kFrames; ++f) {
      FastFftRun(&fft, frames.data() + static_cast<size_t>(f) * nfft, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    const double t2 = ThreadCpuNs();
    kiss_ns += t1 - t0;
    fast_ns += t2 - t1;
  }
  const double transforms = static_cast<double>(state.iterations()) * kFrames;
  state.counters["kiss_ns"] = kiss_ns / transforms;
  state.counters["fast_ns"] = fast_ns / transforms;
  state.counters["kiss_over_fast"] = kiss_ns / fast_ns;
  Best& best = (*BestFigures())[name];
  if (state.iterations() >= 10) {
    best.kiss_ns = std::min(best.kiss_ns, kiss_ns / transforms);
    best.fast_ns = std::min(best.fast_ns, fast_ns / transforms);
  }
  ArenaRelease(&arena);
}

const char* PathName(uint32_t path) {
  static const char* kNames[] = {"kiss", "sse2", "avx2", "avx512"};
  return path <= kFftPathAvx512 ? kNames[path] : "?";
}

int Main(int argc, char** argv) {
  const uint32_t sizes[] = {256, 512, 2048};
  const uint32_t best = FastFftBestPath();
  for (uint32_t nfft : sizes) {
    for (uint32_t path = kFftPathSse2; path <= kFftPathAvx512; ++path) {
      if (!FastFftPathAvailable(path)) continue;
      const std::string name = "fft/" + std::to_string(nfft) + "/" + PathName(path);
      benchmark::RegisterBenchmark(name.c_str(), FftPair, nfft, path, name);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  for (uint32_t nfft : sizes) {
    const std::string n = "fft/" + std::to_string(nfft) + "/";
    const auto engine = BestFigures()->find(n + PathName(best));
    if (engine == BestFigures()->end()) continue;
    double kiss = INFINITY;
    for (const auto& entry : *BestFigures()) {
      if (entry.first.rfind(n, 0) == 0) kiss = std::min(kiss, entry.second.kiss_ns);
    }
    std::printf("fft=%u path=%s kiss_ns=%.0f fast_ns=%.0f kiss_over_fast=%.1f", nfft,
                PathName(best), kiss, engine->second.fast_ns, kiss / engine->second.fast_ns);
    for (uint32_t path = kFftPathSse2; path <= kFftPathAvx512; ++path) {
      const auto it = BestFigures()->find(n + PathName(path));
      if (it != BestFigures()->end())
        std::printf(" %s_ns=%.0f", PathName(path), it->second.fast_ns);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace hotword

int main(int argc, char** argv) { return hotword::bench::Main(argc, argv); }
