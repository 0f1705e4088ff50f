// Speed and memory of the engine on the reference models. Per model m:
//   process/m         DetectorProcessAudio over a minute of audio in 100 ms blocks
//   frontend/m        the front end alone over the same minute (frames and stacked windows)
//   networks/m        NetForward of the networks that run on every step (main, gate), one window
//   speaker/m         NetForward of the speaker network (models that have one)
//   decision/m        DecisionUpdate alone over the main network's posteriors of the first ten
//                     seconds of audio, one iteration per step
//   reference/m       int16 x int8 dot products over as many weight bytes, baseline vectors
//   reference_avx2/m  the same with AVX2 (processors that have it)
//   peak              the yardstick's arithmetic at its fastest, over weights in the L1 cache
//   model_open/m      ModelOpen (ModelClose untimed)
//   detector_open/m   DetectorOpen (DetectorClose untimed)
// and per model built right at the work budget (testing/limit_models.h), limit_f of family f:
//   process/limit_f   DetectorProcessAudio over 10 s of the same audio
//   speaker/limit_f   NetForward of the speaker network (the speaker family)
// --net_kernel=portable|sse2|avx2|avx512 runs every network with that kernel instead of the
// fastest one (the peak then uses its instruction set), to measure the paths of other processors.
// --isa=portable|sse2|avx2|avx512 runs every piece that chooses a path at run time (the networks'
// kernel, the front end's loops, the FFT) on the path it takes on a processor whose best
// instruction set is that one: --isa=avx2 measures, on an AVX-512 machine, the code an AVX2-only
// machine runs (portable: the paths of a processor with no vector extension the engine uses).
// The Google Benchmark table goes to stderr; one key=value line per model goes to stdout at the
// end, from the fastest repetition of each benchmark (--benchmark_repetitions=n).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_audio.h"
#include "bench/dot_reference.h"
#include "bench/table_reporter.h"
#include "engine/engine.h"
#include "engine/frontend/feature_state.h"
#include "engine/frontend/fft_fast.h"
#include "engine/frontend/frontend_kernels.h"
#include "engine/frontend/window.h"
#include "engine/handles.h"
#include "engine/network/net.h"
#include "engine/run.h"
#include "engine/step_work.h"
#include "testing/aligned_bytes.h"
#include "testing/limit_models.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"

namespace hotword {
namespace bench {
namespace {

constexpr uint32_t kAudioSeconds = 60;
constexpr uint32_t kBlockSamples = kSampleRate / 10;  // 100 ms blocks
constexpr uint32_t kLimitAudioSeconds = 10;

struct BenchModel {
  std::string name;
  uint64_t macs_per_step;
  std::unique_ptr<testing::AlignedBytes> bytes;
};

// Per benchmark name: CPU nanoseconds per iteration of the fastest repetition, and its counters.
struct Figure {
  double cpu_ns;
  benchmark::UserCounters counters;
};
using Figures = std::map<std::string, Figure>;

// The usual table, on stderr; keeps the fastest repetition of every benchmark.
class FigureReporter : public TableReporter {
 public:
  explicit FigureReporter(Figures* figures) : figures_(figures) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    TableReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ns =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      auto it = figures_->find(run.run_name.function_name);
      if (it == figures_->end() || ns < it->second.cpu_ns) {
        (*figures_)[run.run_name.function_name] = Figure{ns, run.counters};
      }
    }
  }

 private:
  Figures* figures_;
};

// The networks' kernel: NetKernelBest(), or the one --net_kernel or --isa names.
NetKernel net_kernel = kNetKernelPortable;
// The front end's path and the FFT's for every detector the benchmarks open: the best ones, or
// those --isa names.
uint32_t frontend_path = kFrontendPathPlain;
uint32_t fft_path = kFftPathKiss;

// The instruction sets by rank, as NetKernel numbers them.
constexpr const char* kKernelNames[] = {"portable", "sse2", "avx2", "avx512"};
constexpr const char* kFrontendPathNames[] = {"plain", "avx2", "avx512"};
constexpr const char* kFftPathNames[] = {"kiss", "sse2", "avx2", "avx512"};

ModelHandle* OpenModel(const BenchModel& m) {
  ModelHandle* model = ModelOpen(m.bytes->data(), m.bytes->size(), kSampleRate, nullptr, nullptr);
  if (model == nullptr) return nullptr;
  for (Net* net : {model->model->main_net, model->model->gate_net, model->model->speaker_net}) {
    if (net != nullptr) net->kernel = net_kernel;
  }
  return model;
}

// The speaker models get one (empty) slot, so that a detection also runs the check.
int32_t SlotsFor(const ModelHandle* model) { return model->model->speaker_net != nullptr ? 1 : 0; }

// DetectorOpen with the front end and the FFT on frontend_path and fft_path (the FFT's tables
// for another path come from the detector's arena).
DetectorHandle* DetectorOpenOnPaths(ModelHandle* model, int32_t slots) {
  DetectorHandle* handle = DetectorOpen(model, slots);
  if (handle == nullptr) return nullptr;
  FeatureState& feature = handle->detector->feature;
  feature.kernel_path = frontend_path;
  FastFft& fft = feature.spectrum.fast;
  if (fft.path != fft_path && !FastFftCreate(fft.nfft, fft_path, &fft, &handle->arena)) {
    DetectorClose(handle);
    return nullptr;
  }
  return handle;
}

uint32_t BlockAt(const std::vector<int16_t>& audio, size_t at) {
  return static_cast<uint32_t>(std::min<size_t>(kBlockSamples, audio.size() - at));
}

// What a minute of DetectorProcessAudio did.
struct FeedCounts {
  uint64_t detections = 0;
  uint64_t blocks = 0;
  uint64_t gate_open_blocks = 0;  // blocks after which the gate held the main network on
};

// Feeds all of audio in blocks, feeding again what a detection left.
void FeedAudio(DetectorHandle* detector, const std::vector<int16_t>& audio, FeedCounts* counts) {
  DetectionResult result;
  for (size_t at = 0; at < audio.size(); at += kBlockSamples) {
    const uint32_t count = BlockAt(audio, at);
    uint32_t done = 0;
    while (done < count) {
      uint32_t consumed = 0;
      DetectorProcessAudio(detector, audio.data() + at + done, count - done, &consumed, &result);
      done += consumed;
      counts->detections += result.detected;
      if (consumed == 0 && !result.detected) break;
    }
    counts->blocks += 1;
    counts->gate_open_blocks += detector->detector->gate_open;
  }
}

// The front end as the run loop drives it: samples in, every window that becomes ready out.
// Returns the windows.
uint64_t FeedFrontend(const FeatureConfig* cfg, Detector* detector, const int16_t* samples,
                      uint32_t count) {
  uint64_t windows = 0;
  uint32_t done = 0;
  for (;;) {
    const uint32_t accepted =
        FrontendFeedSamples(samples + done, count - done, cfg, &detector->feature);
    done += accepted;
    int64_t step = 0;
    while (FrontendNextWindow(cfg, &detector->feature, detector->net_input, nullptr, &step)) {
      ++windows;
    }
    if (done >= count || accepted == 0) return windows;
  }
}

void Process(benchmark::State& state, const BenchModel* m, const std::vector<int16_t>* audio) {
  ModelHandle* model = OpenModel(*m);
  DetectorHandle* detector = DetectorOpenOnPaths(model, SlotsFor(model));
  FeedCounts counts;
  for (auto _ : state) FeedAudio(detector, *audio, &counts);
  state.counters["detections_per_minute"] =
      static_cast<double>(counts.detections) / static_cast<double>(state.iterations());
  state.counters["gate_open_share"] =
      static_cast<double>(counts.gate_open_blocks) / static_cast<double>(counts.blocks);
  state.counters["xrt"] = benchmark::Counter(static_cast<double>(audio->size()) / kSampleRate,
                                             benchmark::Counter::kIsIterationInvariantRate);
  DetectorClose(detector);
  ModelClose(model);
}

void Frontend(benchmark::State& state, const BenchModel* m, const std::vector<int16_t>* audio) {
  ModelHandle* model = OpenModel(*m);
  DetectorHandle* handle = DetectorOpenOnPaths(model, 0);
  const FeatureConfig* cfg = &model->model->feature;
  uint64_t windows = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < audio->size(); at += kBlockSamples) {
      windows += FeedFrontend(cfg, handle->detector, audio->data() + at, BlockAt(*audio, at));
    }
    benchmark::DoNotOptimize(handle->detector->net_input[0]);
  }
  state.counters["frames"] = static_cast<double>(audio->size()) / cfg->step_samples;
  state.counters["windows"] =
      static_cast<double>(windows) / static_cast<double>(state.iterations());
  DetectorClose(handle);
  ModelClose(model);
}

// The networks' input: the window of real features after the first ten seconds of audio.
void FillWindow(const ModelHandle* model, DetectorHandle* handle,
                const std::vector<int16_t>& audio) {
  FeedFrontend(&model->model->feature, handle->detector, audio.data(), 10 * kSampleRate);
}

void Networks(benchmark::State& state, const BenchModel* m, const std::vector<int16_t>* audio) {
  ModelHandle* model = OpenModel(*m);
  DetectorHandle* handle = DetectorOpenOnPaths(model, 0);
  FillWindow(model, handle, *audio);
  const Model* net_model = model->model;
  Detector* d = handle->detector;
  for (auto _ : state) {
    NetForward(d->net_input, net_model->main_net, d->main_net_state);
    if (net_model->gate_net != nullptr) {
      NetForward(d->net_input, net_model->gate_net, d->gate_net_state);
    }
    benchmark::DoNotOptimize(d->main_net_state->logits[0]);
  }
  state.counters["mac_per_s"] = benchmark::Counter(static_cast<double>(m->macs_per_step),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  DetectorClose(handle);
  ModelClose(model);
}

void Speaker(benchmark::State& state, const BenchModel* m, const std::vector<int16_t>* audio) {
  ModelHandle* model = OpenModel(*m);
  DetectorHandle* handle = DetectorOpenOnPaths(model, 0);
  FillWindow(model, handle, *audio);
  Detector* d = handle->detector;
  for (auto _ : state) {
    NetForward(d->net_input, model->model->speaker_net, d->speaker_net_state);
    benchmark::DoNotOptimize(d->speaker_net_state->logits[0]);
  }
  DetectorClose(handle);
  ModelClose(model);
}

// The main network's posteriors on every step of the first ten seconds of audio, then
// DecisionUpdate over them again and again, the history carried on from step to step.
void Decision(benchmark::State& state, const BenchModel* m, const std::vector<int16_t>* audio) {
  ModelHandle* model = OpenModel(*m);
  DetectorHandle* handle = DetectorOpenOnPaths(model, 0);
  const Model* net_model = model->model;
  Detector* d = handle->detector;
  const uint32_t outputs = NetOutputCount(net_model->main_net);
  std::vector<uint16_t> posteriors;
  const uint32_t count = 10 * kSampleRate;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t accepted =
        FrontendFeedSamples(audio->data() + done, count - done, &net_model->feature, &d->feature);
    done += accepted;
    int64_t step = 0;
    while (FrontendNextWindow(&net_model->feature, &d->feature, d->net_input, nullptr, &step)) {
      uint32_t phrase_count = 0;
      PhraseState* phrases = nullptr;
      int32_t* durations = nullptr;
      ScoreStep(step, d->net_input, net_model->main_net, net_model->main_decision,
                d->main_net_state, d->main_decision_state, d->main_posteriors, d->main_softmax,
                &phrase_count, &phrases, &durations);
      posteriors.insert(posteriors.end(), d->main_posteriors, d->main_posteriors + outputs);
    }
    if (accepted == 0) break;
  }
  const size_t steps = posteriors.size() / outputs;
  DecisionStateReset(d->main_decision_state);
  int64_t step = 0;
  size_t at = 0;
  for (auto _ : state) {
    uint32_t phrase_count = 0;
    PhraseState* phrases = nullptr;
    int32_t* durations = nullptr;
    benchmark::DoNotOptimize(DecisionUpdate(&posteriors[at * outputs], step++,
                                            net_model->main_decision, d->main_decision_state,
                                            &phrase_count, &phrases, &durations));
    at = at + 1 == steps ? 0 : at + 1;
  }
  DetectorClose(handle);
  ModelClose(model);
}

// Rows of the first layer's length (rounded up to 16) holding macs_per_step weights or more.
void Reference(benchmark::State& state, const BenchModel* m, bool avx2) {
  ModelHandle* model = OpenModel(*m);
  const LayerSpec& first = model->model->main_net->layers[0];
  uint32_t k = first.kind == kLayerDense ? first.in_size : first.patch_area;
  ModelClose(model);
  k = (k + 15) / 16 * 16;
  const uint32_t rows = static_cast<uint32_t>((m->macs_per_step + k - 1) / k);
  std::vector<int16_t> x(k);
  std::vector<int8_t> w(static_cast<size_t>(k) * rows);
  for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<int16_t>((j * 7919) % 9000);
  for (size_t j = 0; j < w.size(); ++j) w[j] = static_cast<int8_t>((j * 31) % 255 - 127);
  std::vector<int32_t> out(rows);
  for (auto _ : state) {
    if (avx2) {
      DotReferenceRowsAvx2(x.data(), w.data(), k, rows, out.data());
    } else {
      DotReferenceRows(x.data(), w.data(), k, rows, out.data());
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["macs"] = static_cast<double>(uint64_t{k} * rows);
  state.counters["mac_per_s"] = benchmark::Counter(static_cast<double>(uint64_t{k} * rows),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// kPeakRows rows of kPeakLength weights (16 KB, in the L1 cache), kPeakPasses times.
constexpr uint32_t kPeakLength = 1024;
constexpr uint32_t kPeakRows = 16;
constexpr uint32_t kPeakPasses = 16;

void Peak(benchmark::State& state) {
  std::vector<int16_t> x(kPeakLength);
  std::vector<int8_t> w(size_t{kPeakLength} * kPeakRows);
  for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<int16_t>((j * 7919) % 9000);
  for (size_t j = 0; j < w.size(); ++j) w[j] = static_cast<int8_t>((j * 31) % 255 - 127);
  std::vector<int32_t> out(kPeakRows);
  std::vector<int32_t> want(kPeakRows);
  DotReferenceRows(x.data(), w.data(), kPeakLength, kPeakRows, want.data());
  DotPeakRows(net_kernel, x.data(), w.data(), kPeakLength, kPeakRows, out.data());
  if (out != want) state.SkipWithError("the peak loop's sums differ from the yardstick's");
  for (auto _ : state) {
    for (uint32_t p = 0; p < kPeakPasses; ++p) {
      DotPeakRows(net_kernel, x.data(), w.data(), kPeakLength, kPeakRows, out.data());
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out[0]);
  }
  const double macs = double{kPeakLength} * kPeakRows * kPeakPasses;
  state.counters["macs"] = macs;
  state.counters["mac_per_s"] =
      benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
}

void Open(benchmark::State& state, const BenchModel* m) {
  for (auto _ : state) {
    ModelHandle* model = OpenModel(*m);
    benchmark::DoNotOptimize(model);
    state.PauseTiming();
    ModelClose(model);
    state.ResumeTiming();
  }
}

void OpenDetector(benchmark::State& state, const BenchModel* m) {
  ModelHandle* model = OpenModel(*m);
  const int32_t slots = SlotsFor(model);
  for (auto _ : state) {
    DetectorHandle* detector = DetectorOpen(model, slots);
    benchmark::DoNotOptimize(detector);
    state.PauseTiming();
    DetectorClose(detector);
    state.ResumeTiming();
  }
  ModelClose(model);
}

double Ns(const Figures& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? NAN : it->second.cpu_ns;
}

double Count(const Figures& f, const std::string& name, const std::string& counter) {
  auto it = f.find(name);
  if (it == f.end()) return NAN;
  auto c = it->second.counters.find(counter);
  return c == it->second.counters.end() ? NAN : c->second.value;
}

// One line per model, key=value, for scripts. Rates are per CPU second.
void PrintLine(const Figures& f, const BenchModel& m) {
  const std::string& n = m.name;
  ModelHandle* model = OpenModel(m);
  DetectorHandle* detector = DetectorOpen(model, SlotsFor(model));
  const double steps = kAudioSeconds * 100.0;  // one step per 10 ms frame
  const double process_ns = Ns(f, "process/" + n);
  const double frontend_ns = Ns(f, "frontend/" + n) / Count(f, "frontend/" + n, "frames");
  const double net_ns = Ns(f, "networks/" + n);
  const double step_ns = process_ns / steps;
  const double macs = static_cast<double>(m.macs_per_step);
  const double ref_macs = Count(f, "reference/" + n, "macs");
  const double ref_ns = Ns(f, "reference/" + n) * macs / ref_macs;  // scaled to macs_per_step
  const double avx2_ns = Ns(f, "reference_avx2/" + n) * macs / ref_macs;
  const double floor_ns = Ns(f, "peak") * macs / Count(f, "peak", "macs");  // at the peak's rate
  std::printf(
      "model=%s net_kernel=%s frontend_path=%s fft_path=%s macs_per_step=%llu xrt=%.0f step_ns=%.0f "
      "frontend_ns_per_frame=%.0f net_ns_per_step=%.0f rest_ns_per_step=%.0f mac_per_s=%.3g "
      "ref_mac_per_s=%.3g net_vs_ref=%.2f ref_avx2_mac_per_s=%.3g net_vs_ref_avx2=%.2f "
      "peak_mac_per_s=%.3g floor_ns_per_step=%.0f step_vs_floor=%.2f",
      n.c_str(), kKernelNames[net_kernel], kFrontendPathNames[frontend_path],
      kFftPathNames[fft_path], static_cast<unsigned long long>(m.macs_per_step),
      kAudioSeconds * 1e9 / process_ns, step_ns, frontend_ns, net_ns,
      step_ns - frontend_ns - net_ns, macs / net_ns * 1e9, macs / ref_ns * 1e9, net_ns / ref_ns,
      macs / avx2_ns * 1e9, net_ns / avx2_ns, macs / floor_ns * 1e9, floor_ns, step_ns / floor_ns);
  if (model->model->gate_net != nullptr) {
    std::printf(" gate_open_share=%.2f", Count(f, "process/" + n, "gate_open_share"));
  }
  if (model->model->speaker_net != nullptr) {
    std::printf(" speaker_net_ns=%.0f", Ns(f, "speaker/" + n));
  }
  std::printf(" decision_ns_per_step=%.0f", Ns(f, "decision/" + n));
  std::printf(
      " model_open_us=%.1f detector_open_us=%.1f model_bytes=%u model_blocks=%u "
      "detector_bytes=%u detector_blocks=%u file_bytes=%u detections_per_minute=%.1f\n",
      Ns(f, "model_open/" + n) / 1e3, Ns(f, "detector_open/" + n) / 1e3, model->arena.used,
      model->arena.block_count, detector->arena.used, detector->arena.block_count, m.bytes->size(),
      Count(f, "process/" + n, "detections_per_minute"));
  DetectorClose(detector);
  ModelClose(model);
}

// The open test of the models at the limit: the model and a detector (with a slot for a
// speaker network) open at the bench's rate.
bool LimitModelOpens(const std::vector<uint8_t>& bytes) {
  testing::AlignedBytes copy(bytes);
  ModelHandle* model = ModelOpen(copy.data(), copy.size(), kSampleRate, nullptr, nullptr);
  DetectorHandle* detector = model != nullptr ? DetectorOpen(model, SlotsFor(model)) : nullptr;
  const bool opens = detector != nullptr;
  DetectorClose(detector);
  ModelClose(model);
  return opens;
}

// Share of kStepWorkLimit that work per network step of model takes.
double BudgetShare(const Model* model, uint64_t work) {
  const FeatureConfig& cfg = model->feature;
  const double ten_ms = static_cast<double>(cfg.step_samples) * cfg.stride_frames * 100.0 /
                        model->sample_rate;  // network steps in 10 ms of audio, inverted
  return static_cast<double>(work) / ten_ms / kStepWorkLimit;
}

struct LimitModel {
  testing::LimitFamily family;
  uint32_t size;
  BenchModel model;
};

// One line per model at the limit: its size, its share of the budget and its speed.
void PrintLimitLine(const Figures& f, const LimitModel& l) {
  const std::string& n = l.model.name;
  ModelHandle* model = OpenModel(l.model);
  const Model* m = model->model;
  const double steps = static_cast<double>(kLimitAudioSeconds) * m->sample_rate /
                       (static_cast<double>(m->feature.step_samples) * m->feature.stride_frames);
  const double process_ns = Ns(f, "process/" + n);
  std::printf(
      "limit=%s size=%u grows=\"%s\" step_work=%llu budget_share=%.3f xrt=%.1f "
      "step_ns=%.0f file_bytes=%u",
      l.family.name.c_str(), l.size, l.family.grows.c_str(),
      static_cast<unsigned long long>(ModelStepWork(m)), BudgetShare(m, ModelStepWork(m)),
      kLimitAudioSeconds * 1e9 / process_ns, process_ns / steps, l.model.bytes->size());
  if (l.family.speaker) {
    // A replayed step runs the speaker network once on one window of audio.
    const uint64_t work = SpeakerStepWork(m, 1);
    const double speaker_ns = Ns(f, "speaker/" + n);
    const double step_ns =
        1e9 * m->feature.step_samples * m->feature.stride_frames / m->sample_rate;
    std::printf(
        " speaker_step_work=%llu speaker_budget_share=%.3f speaker_net_ns=%.0f "
        "speaker_xrt=%.1f",
        static_cast<unsigned long long>(work), BudgetShare(m, work), speaker_ns,
        step_ns / speaker_ns);
  }
  std::printf("\n");
  ModelClose(model);
}

// The best path at or below rank (kKernelNames' order) that available accepts; paths[r] is the
// path of rank r, or -1 for none.
template <typename Available>
uint32_t BestAtOrBelow(uint32_t rank, const int (&paths)[4], Available available) {
  for (uint32_t r = rank + 1; r-- > 0;) {
    if (paths[r] >= 0 && available(static_cast<uint32_t>(paths[r]))) {
      return static_cast<uint32_t>(paths[r]);
    }
  }
  return static_cast<uint32_t>(paths[0]);
}

// Takes --net_kernel=NAME and --isa=NAME out of argv into net_kernel, frontend_path and fft_path
// (the best ones without them; the later flag wins for the networks); 0 for a name that is not
// one or a kernel that this processor cannot run.
int TakePathFlags(int* argc, char** argv) {
  net_kernel = NetKernelBest();
  frontend_path = FrontendBestPath();
  fft_path = FastFftBestPath();
  const std::string kernel_flag = "--net_kernel=";
  const std::string isa_flag = "--isa=";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    const bool kernel = arg.compare(0, kernel_flag.size(), kernel_flag) == 0;
    const bool isa = arg.compare(0, isa_flag.size(), isa_flag) == 0;
    if (!kernel && !isa) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string name = arg.substr(kernel ? kernel_flag.size() : isa_flag.size());
    uint32_t rank = 0;
    while (rank < 4 && name != kKernelNames[rank]) ++rank;
    if (rank == 4 || (kernel && !NetKernelAvailable(static_cast<NetKernel>(rank)))) {
      std::fprintf(stderr, "%s: not one of portable, sse2, avx2, avx512%s\n", arg.c_str(),
                   kernel ? " that this processor runs" : "");
      return 0;
    }
    if (kernel) {
      net_kernel = static_cast<NetKernel>(rank);
      continue;
    }
    // A processor whose best is rank has every set below it (an x86-64 one has SSE2).
    net_kernel = static_cast<NetKernel>(BestAtOrBelow(rank, {0, 1, 2, 3}, [](uint32_t k) {
      return NetKernelAvailable(static_cast<NetKernel>(k));
    }));
    frontend_path = BestAtOrBelow(
        rank, {kFrontendPathPlain, -1, kFrontendPathAvx2, kFrontendPathAvx512},
        [](uint32_t p) { return FrontendPathAvailable(p) != 0; });
    fft_path = BestAtOrBelow(rank, {kFftPathKiss, kFftPathSse2, kFftPathAvx2, kFftPathAvx512},
                             [](uint32_t p) { return FastFftPathAvailable(p) != 0; });
  }
  *argc = kept;
  return 1;
}

int Main(int argc, char** argv) {
  if (!TakePathFlags(&argc, argv)) return 1;
  const std::vector<int16_t> audio = BenchAudio(kAudioSeconds);
  std::vector<BenchModel> models;
  for (testing::ReferenceModel& r : testing::ReferenceModels()) {
    BenchModel m{r.name, r.macs_per_step,
                 std::make_unique<testing::AlignedBytes>(testing::WriteModel(r.model_spec))};
    ModelHandle* model = OpenModel(m);
    DetectorHandle* detector = model != nullptr ? DetectorOpen(model, SlotsFor(model)) : nullptr;
    DetectorClose(detector);
    ModelClose(model);
    if (detector == nullptr) {
      std::fprintf(stderr, "reference model %s does not open\n", r.name.c_str());
      return 1;
    }
    models.push_back(std::move(m));
  }
  const std::vector<int16_t> limit_audio(audio.begin(),
                                         audio.begin() + kLimitAudioSeconds * kSampleRate);
  std::vector<LimitModel> limits;
  for (const testing::LimitFamily& family : testing::LimitFamilies()) {
    const uint32_t size = testing::LimitSize(family, LimitModelOpens);
    limits.push_back(LimitModel{family, size,
                                BenchModel{"limit_" + family.name, 0,
                                           std::make_unique<testing::AlignedBytes>(
                                               testing::WriteModel(family.build(size)))}});
  }
  benchmark::RegisterBenchmark("peak", Peak);
  for (const LimitModel& l : limits) {
    const BenchModel* p = &l.model;
    benchmark::RegisterBenchmark(("process/" + p->name).c_str(), Process, p, &limit_audio)
        ->Unit(benchmark::kMillisecond);
    if (l.family.speaker) {
      benchmark::RegisterBenchmark(("speaker/" + p->name).c_str(), Speaker, p, &audio);
    }
  }
  for (const BenchModel& m : models) {
    const std::string& n = m.name;
    const BenchModel* p = &m;
    const std::vector<int16_t>* a = &audio;
    benchmark::RegisterBenchmark(("process/" + n).c_str(), Process, p, a)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("frontend/" + n).c_str(), Frontend, p, a)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("networks/" + n).c_str(), Networks, p, a);
    ModelHandle* model = OpenModel(m);
    if (model->model->speaker_net != nullptr) {
      benchmark::RegisterBenchmark(("speaker/" + n).c_str(), Speaker, p, a);
    }
    ModelClose(model);
    benchmark::RegisterBenchmark(("decision/" + n).c_str(), Decision, p, a);
    benchmark::RegisterBenchmark(("reference/" + n).c_str(), Reference, p, false);
    if (DotReferenceAvx2Available()) {
      benchmark::RegisterBenchmark(("reference_avx2/" + n).c_str(), Reference, p, true);
    }
    benchmark::RegisterBenchmark(("model_open/" + n).c_str(), Open, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("detector_open/" + n).c_str(), OpenDetector, p)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Figures figures;
  FigureReporter reporter(&figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const BenchModel& m : models) {
    if (figures.count("process/" + m.name) != 0) PrintLine(figures, m);
  }
  for (const LimitModel& l : limits) {
    if (figures.count("process/" + l.model.name) != 0) PrintLimitLine(figures, l);
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace hotword

int main(int argc, char** argv) { return hotword::bench::Main(argc, argv); }
