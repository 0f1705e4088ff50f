// The front end's per-frame loops around the FFT, each on every path the processor has (the
// engine runs the fastest): piece/p times piece on path p over 64 consecutive frames of the bench
// audio (bench_audio.h) through the reference models' front end (16000 Hz, 25 ms frames every
// 10 ms, 512-point FFT, 40 mel channels from 125 to 7600 Hz), and reports ns per frame:
//   framing/p    pre-emphasis and window of the 400 samples
//   mel/plain    the 40 mel sums over the power spectrum (one plain loop on every path)
//   roots/p      the 40 magnitudes, rounded square roots of the sums
//   noise/p      the noise floor of the 40 magnitudes (with the copy of the frame's magnitudes
//                into the buffer it floors in place), estimates carried from frame to frame
//   features/p   the 40 log features of the noise-floored magnitudes
//   frame/p      a whole frame as the engine computes it (feeding, framing, FFT, power, mel sums,
//                roots, noise floor, features, the feature ring), with the state's path forced
// The inputs of each piece are the plain path's values of the same frames. The Google Benchmark
// table goes to stderr; one key=value line per piece goes to stdout at the end, from the fastest
// run of each.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_audio.h"
#include "bench/table_reporter.h"
#include "engine/frontend/feature_config.h"
#include "engine/frontend/feature_state.h"
#include "engine/frontend/framing.h"
#include "engine/frontend/frontend_kernels.h"
#include "engine/frontend/noise_floor.h"
#include "engine/frontend/spectrum.h"
#include "engine/frontend/window.h"
#include "engine/model/arena.h"
#include "engine/util/fixed_math.h"

namespace hotword {
namespace bench {
namespace {

constexpr uint32_t kFrames = 64;

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

FeatureParams ReferenceParams() {
  FeatureParams p = {};
  p.step_ms = 10;
  p.window_ms = 25;
  p.preemphasis = 0.97f;
  p.context_left = 20;
  p.context_right = 19;
  p.stride_frames = 1;
  p.mel = {12, 40, 7600.0f, 125.0f, 1000};
  p.noise_floor = {0.04f, 0.05f, 0};
  p.input_gain = {0, 30.0f, 10.0f, 10, 100.0f, 10};
  return p;
}

// The reference front end and the inputs of each piece for kFrames frames, from the plain path.
struct Inputs {
  Arena arena;
  FeatureConfig* cfg = nullptr;
  FeatureState* state = nullptr;
  NoiseFloorState* noise = nullptr;  // the noise/p pieces' own estimates
  std::vector<int16_t> audio;        // the minute of bench audio
  std::vector<uint32_t> power;       // power_len per frame
  std::vector<int64_t> sums;         // channels per frame
  std::vector<uint32_t> roots;       // magnitudes before the noise floor, channels per frame
  std::vector<uint32_t> floored;     // noise-floored magnitudes, channels per frame
  uint32_t channels = 0;
  uint32_t power_len = 0;
};

Inputs* TheInputs() {
  static Inputs* inputs = [] {
    Inputs* in = new Inputs;
    ArenaInitHeap(&in->arena);
    const FeatureParams params = ReferenceParams();
    in->cfg = FeatureConfigInit(&params, kSampleRate, nullptr, &in->arena);
    PatchLayout plain = {};
    in->state = FeatureStateCreate(0, &plain, in->cfg, nullptr, &in->arena);
    if (in->cfg != nullptr) {
      in->noise = NoiseFloorStateCreate(in->cfg->mel_bank.num_channels, nullptr, &in->arena);
    }
    if (in->cfg == nullptr || in->state == nullptr || in->noise == nullptr) {
      in->state = nullptr;
      return in;
    }
    in->audio = BenchAudio(60);
    in->channels = in->cfg->mel_bank.num_channels;
    SpectrumState* spectrum = &in->state->spectrum;
    in->power_len = spectrum->power_len;
    std::vector<int64_t> acc(in->channels + 1);
    std::vector<uint32_t> m(in->channels);
    for (uint32_t f = 0; f < kFrames; ++f) {
      // Frames from the middle of the audio, where it is voiced.
      const int16_t* x = in->audio.data() + 16000 * 5 + f * in->cfg->step_samples;
      FramePreemphWindowPlain(x, in->cfg->window, in->cfg->preemph_coeff, in->cfg->preemph_first,
                              in->cfg->window_samples, spectrum->time);
      RunRealFft(spectrum);
      SpectrumPowerCompute(spectrum, &in->cfg->mel_bank);
      const uint32_t* power = SpectrumPower(spectrum);
      in->power.insert(in->power.end(), power, power + in->power_len);
      MelAccumulate(power, &in->cfg->mel_bank, acc.data() + 1);
      in->sums.insert(in->sums.end(), acc.begin() + 1, acc.end());
      MelMagnitudesCompute(kFrontendPathPlain, acc.data() + 1, in->channels, m.data());
      in->roots.insert(in->roots.end(), m.begin(), m.end());
      NoiseFloorApply(&in->cfg->noise_floor, &in->state->noise_floor, m.data());
      in->floored.insert(in->floored.end(), m.begin(), m.end());
    }
    return in;
  }();
  return inputs;
}

std::map<std::string, double>* BestFigures() {
  static std::map<std::string, double> figures;
  return &figures;
}

// The pieces in the order of kPieceNames; kPieceFrame is the whole frame.
enum Piece : uint32_t {
  kPieceFraming,
  kPieceMel,
  kPieceRoots,
  kPieceNoise,
  kPieceFeatures,
  kPieceFrame,
  kPieceCount
};
constexpr const char* kPieceNames[] = {"framing", "mel", "roots", "noise", "features", "frame"};

// Runs one frame of piece on path: frame f of the inputs.
void RunPiece(Piece piece, uint32_t path, const Inputs& in, uint32_t f, int16_t* frame_out,
              int64_t* acc, uint32_t* magnitudes, int16_t* features) {
  const FeatureConfig* cfg = in.cfg;
  switch (piece) {
    case kPieceFraming: {
      const int16_t* x = in.audio.data() + 16000 * 5 + f * cfg->step_samples;
      FramePreemphWindowOn(path, x, cfg->window, cfg->preemph_coeff, cfg->preemph_first,
                           cfg->window_samples, frame_out);
      break;
    }
    case kPieceMel:
      MelAccumulate(in.power.data() + static_cast<size_t>(f) * in.power_len, &cfg->mel_bank, acc);
      break;
    case kPieceRoots:
      MelMagnitudesCompute(path, in.sums.data() + static_cast<size_t>(f) * in.channels, in.channels,
                           magnitudes);
      break;
    case kPieceNoise: {
      const uint32_t* roots = in.roots.data() + static_cast<size_t>(f) * in.channels;
      std::copy(roots, roots + in.channels, magnitudes);
      NoiseFloorApplyOn(path, &cfg->noise_floor, in.noise, magnitudes);
      break;
    }
    default:
      FeaturesCompute(path, in.floored.data() + static_cast<size_t>(f) * in.channels, in.channels,
                      cfg, features);
      break;
  }
}

void PieceBench(benchmark::State& state, Piece piece, uint32_t path, std::string name) {
  Inputs& in = *TheInputs();
  if (in.state == nullptr) {
    state.SkipWithError("no front end");
    return;
  }
  std::vector<int16_t> frame(static_cast<size_t>(in.cfg->window_samples));
  std::vector<int64_t> acc(in.channels + 1);
  std::vector<uint32_t> magnitudes(in.channels);
  std::vector<int16_t> features(in.channels);
  double ns = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    for (uint32_t f = 0; f < kFrames; ++f) {
      RunPiece(piece, path, in, f, frame.data(), acc.data() + 1, magnitudes.data(),
               features.data());
      benchmark::ClobberMemory();
    }
    ns += ThreadCpuNs() - t0;
  }
  const double per_frame = ns / (static_cast<double>(state.iterations()) * kFrames);
  state.counters["ns_per_frame"] = per_frame;
  if (state.iterations() >= 10) {
    double& best = (*BestFigures())[name];
    best = best == 0 ? per_frame : std::min(best, per_frame);
  }
}

// Whole frames: the minute of audio through FrontendFeedSamples and FrontendNextWindow in 10 ms
// blocks, the state's path forced.
void Frames(benchmark::State& state, uint32_t path, std::string name) {
  Inputs& in = *TheInputs();
  if (in.state == nullptr) {
    state.SkipWithError("no front end");
    return;
  }
  std::vector<int16_t> out(FeatureStateInputSize(in.cfg, in.state));
  const uint32_t block = static_cast<uint32_t>(in.cfg->step_samples);
  const uint32_t blocks = static_cast<uint32_t>(in.audio.size()) / block;
  double ns = 0;
  double frames = 0;
  for (auto _ : state) {
    FeatureStateReset(in.state);
    in.state->kernel_path = path;
    const double t0 = ThreadCpuNs();
    int64_t step = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
      const int16_t* samples = in.audio.data() + static_cast<size_t>(b) * block;
      uint32_t fed = 0;
      while (fed < block) {
        fed += FrontendFeedSamples(samples + fed, block - fed, in.cfg, in.state);
        while (FrontendNextWindow(in.cfg, in.state, out.data(), nullptr, &step)) {
          benchmark::DoNotOptimize(out.data());
        }
      }
    }
    ns += ThreadCpuNs() - t0;
    frames += static_cast<double>(blocks);
  }
  in.state->kernel_path = FrontendBestPath();
  const double per_frame = ns / frames;
  state.counters["ns_per_frame"] = per_frame;
  double& best = (*BestFigures())[name];
  best = best == 0 ? per_frame : std::min(best, per_frame);
}

const char* PathName(uint32_t path) {
  static const char* kNames[] = {"plain", "avx2", "avx512"};
  return path <= kFrontendPathAvx512 ? kNames[path] : "?";
}

int Main(int argc, char** argv) {
  for (uint32_t p = 0; p < kPieceCount; ++p) {
    const Piece piece = static_cast<Piece>(p);
    for (uint32_t path = kFrontendPathPlain; path <= kFrontendPathAvx512; ++path) {
      if (!FrontendPathAvailable(path)) continue;
      if (piece == kPieceMel && path != kFrontendPathPlain) continue;
      const std::string name = std::string(kPieceNames[piece]) + "/" + PathName(path);
      if (piece == kPieceFrame) {
        benchmark::RegisterBenchmark(name.c_str(), Frames, path, name);
      } else {
        benchmark::RegisterBenchmark(name.c_str(), PieceBench, piece, path, name);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  for (const char* piece : kPieceNames) {
    bool any = false;
    for (uint32_t path = kFrontendPathPlain; path <= kFrontendPathAvx512; ++path) {
      const auto it = BestFigures()->find(std::string(piece) + "/" + PathName(path));
      if (it == BestFigures()->end()) continue;
      if (!any) std::printf("frontend=%s engine_path=%s", piece, PathName(FrontendBestPath()));
      any = true;
      std::printf(" %s_ns=%.0f", PathName(path), it->second);
    }
    if (any) std::printf("\n");
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace hotword

int main(int argc, char** argv) { return hotword::bench::Main(argc, argv); }
