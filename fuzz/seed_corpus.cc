// Writes the seed corpora of the fuzz targets:
//   <dir>/model_open/<name>    every reference model and small variants of the example model
//                              (gate, speaker, trailers, gain stage, patches, pooling), and the
//                              small models right at the work budget (limit_<family>)
//   <dir>/speaker_load/<name>  voice prints saved from enrolled detectors, and broken ones
//   <dir>/module_session/<name>  the page's usual runs as steps (with the host built)
// Usage: fuzz_seed_corpus <dir>. Reports each model seed that does not open; exit 1 on errors.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz/fuzz_targets.h"
#ifdef HOTWORD_FUZZ_MODULE_SESSION
#include "fuzz/module_session.h"
#endif
#include "testing/limit_models.h"
#include "testing/model_writer.h"
#include "testing/reference_models.h"

namespace hotword {
namespace fuzz {
namespace {

using testing::ModelSpec;

// False when the file cannot be opened, takes fewer bytes than given, or fails to close. Empty
// bytes are no failure: fwrite then returns 0, which equals the size, and an empty file is left.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed after a short write too. Its result counts
  // because buffered bytes may reach the disk only here, where a full disk then shows.
  return std::fclose(f) == 0 && ok;
}

// A two-layer patched main network over 4 stacked frames of 4 channels: two 4 x 2 patches.
ModelSpec Patched(uint8_t kind) {
  ModelSpec model_spec;
  model_spec.header.feature.mel.num_channels = 4;
  // Three earlier frames and the current one, 4 channels each, give the 16 inputs of the first
  // layer. A change here or to num_channels has to be carried into in_size and the weight count.
  model_spec.header.feature.context_left = 3;
  testing::LayerRecordSpec& first = model_spec.main_net.layers[0];
  first.kind = kind;
  first.patch = testing::PatchSpec{4, 2, 4, 2, 2};
  first.in_size = 16;
  first.out_size = 4;
  first.weights.assign(4 * 16, 3);
  first.biases.assign(4, 0);
  testing::LayerRecordSpec& last = model_spec.main_net.layers[1];
  last.in_size = 4;
  last.weights.assign(8, 1);
  return model_spec;
}

// Dense 1 -> 16, max pooling of 2 groups of two 4-value vectors, dense 8 -> 1.
ModelSpec Pooled() {
  ModelSpec model_spec;
  testing::LayerRecordSpec first;
  first.out_size = 16;
  first.weights.assign(16 * 4, 0);
  // Each output has 4 weight slots, of which only the first is non-zero. The values climb from -64
  // (r = 0) through 0 (r = 8) to 56 (r = 15), so they fit int8_t. For r below 8 the unsigned
  // difference wraps, and the cast brings back the negative value.
  for (uint32_t r = 0; r < 16; ++r) first.weights[r * 4] = static_cast<int8_t>(8 * r - 64);
  first.biases.assign(16, 0);
  testing::LayerRecordSpec pool;
  pool.in_size = 16;
  pool.out_size = 8;
  // The pooling record carries no weights or biases, so whatever a default record holds is
  // emptied.
  pool.weights.clear();
  pool.biases.clear();
  pool.kind = 3;
  // The 16 inputs are 2 groups x 2 vectors x 4 values. One vector per group remains, which gives
  // the 8 outputs that the last layer takes in.
  pool.patch = testing::PatchSpec{0, 2, 0, 2, 4};
  testing::LayerRecordSpec last;
  last.in_size = 8;
  last.weights.assign(8, 16);
  model_spec.main_net.layers = {first, pool, last};
  return model_spec;
}

// The names become file names under model_open, so they must stay distinct: a repeated one would
// overwrite the earlier file.
std::vector<std::pair<std::string, ModelSpec>> ModelSeeds() {
  std::vector<std::pair<std::string, ModelSpec>> seeds;
  for (const testing::ReferenceModel& m : testing::ReferenceModels()) {
    seeds.push_back({m.name, m.model_spec});
  }
  seeds.push_back({"example", ModelSpec{}});
  {
    ModelSpec model_spec;
    model_spec.gate_net = testing::NetSpec{};
    model_spec.header.gate_decision = testing::DecisionSpec{};
    model_spec.header.gate_hold_steps = 3;
    seeds.push_back({"example_gate", model_spec});
  }
  {
    ModelSpec model_spec;
    model_spec.speaker_net = testing::NetSpec{};
    model_spec.header.speaker = testing::SpeakerSpec{};
    seeds.push_back({"example_speaker", model_spec});
  }
  {
    ModelSpec model_spec;
    model_spec.trailer = testing::TrailerSpec{};
    seeds.push_back({"example_trailer", model_spec});
    // The first seed holds its own copy of the spec, so replacing the trailer here leaves it
    // unchanged.
    model_spec.trailer = testing::TrailerSpec{{1, 2, 3, 4, 5}};
    seeds.push_back({"example_long_trailer", model_spec});
  }
  {
    ModelSpec model_spec;
    testing::InputGainSpec gain;
    gain.enabled = 1;
    gain.max_gain_a = 4.0f;
    gain.max_gain_b = 2.0f;
    gain.level_multiplier = 2;
    gain.delay_ms = 20.0f;
    gain.unit_ms = 10;
    model_spec.header.feature.input_gain = gain;
    model_spec.header.feature.noise_floor = testing::NoiseFloorSpec{0.9f, 0.5f, 1};
    seeds.push_back({"example_gain", model_spec});
  }
  // Both seeds share shape and weights and differ only in the kind of the first layer.
  seeds.push_back({"patched_local", Patched(1)});
  seeds.push_back({"patched_conv", Patched(2)});
  seeds.push_back({"pooled", Pooled()});
  return seeds;
}

// A model passes only when a detector opens on it as well. The detector is closed before the model
// it was opened from.
bool OpensAt16kHz(const std::vector<uint8_t>& bytes) {
  OpenedModel model = OpenModelCopy(bytes.data(), bytes.size(), 16000);
  DetectorHandle* detector = model.handle != nullptr ? DetectorOpen(model.handle, 1) : nullptr;
  const bool opens = detector != nullptr;
  DetectorClose(detector);
  CloseModelCopy(&model);
  return opens;
}

// The families at the limit whose files are small (the others carry megabytes of weights).
bool SmallAtTheLimit(const testing::LimitFamily& family) {
  // Generate skips a family that is not named here, so a new small one gets no seed until it is
  // added.
  return family.name == "shared" || family.name == "pooling" || family.name == "search" ||
         family.name == "frontend";
}

// Progress shared by EnrolledBlob, which sets wanted and checks done afterwards, and the Enrol
// callback, which counts done up.
struct Enrolment {
  uint32_t wanted;
  uint32_t done;
};

void Enrol(DetectorHandle* detector, void* context) {
  Enrolment* e = static_cast<Enrolment*>(context);
  // Further calls change nothing once the count is reached. With wanted = 0 that holds from the
  // first call, so the print is saved with nothing enrolled.
  if (e->done == e->wanted) return;
  float progress = 0.0f;
  DetectorEnrollSpeaker(detector, 0, &progress);
  ++e->done;
}

// The voice print of slot 0 after utterances enrolments on the model.
std::vector<uint8_t> EnrolledBlob(const std::vector<uint8_t>& model_bytes, uint32_t utterances) {
  OpenedModel model = OpenModelCopy(model_bytes.data(), model_bytes.size(), 16000);
  std::vector<uint8_t> blob(ModelSpeakerBlobSize(model.handle));
  DetectorHandle* detector = DetectorOpen(model.handle, 1);
  Enrolment e = {utterances, 0};
  FeedAudio(detector, FuzzAudio(), Enrol, &e);
  // The print is saved only if the audio brought enough callbacks. Too few of them or a failed
  // save empties the blob, which the caller takes as failure.
  if (e.done != utterances ||
      DetectorSaveSpeaker(detector, 0, blob.data(), static_cast<uint32_t>(blob.size())) !=
          kSpeakerOk) {
    blob.clear();
  }
  DetectorClose(detector);
  CloseModelCopy(&model);
  return blob;
}

int Generate(const std::string& dir) {
  int errors = 0;
  // The error_code overload keeps create_directories from throwing. Its result is not read: a
  // missing directory shows up as failed writes into it.
  std::error_code error;
  std::filesystem::create_directories(dir + "/model_open", error);
  std::filesystem::create_directories(dir + "/speaker_load", error);
  std::filesystem::create_directories(dir + "/module_session", error);
  // A failed write is reported and counted, and the remaining seeds are still written.
  auto write = [&](const std::string& path, const std::vector<uint8_t>& bytes) {
    if (!WriteFile(path, bytes)) {
      std::fprintf(stderr, "fuzz_seed_corpus: cannot write %s\n", path.c_str());
      ++errors;
    }
  };
  for (const auto& [name, model_spec] : ModelSeeds()) {
    std::vector<uint8_t> bytes = testing::WriteModel(model_spec);
    OpenedModel model = OpenModelCopy(bytes.data(), bytes.size(), 16000);
    // A model that does not open is only reported: it is written all the same and does not affect
    // the exit code.
    if (model.handle == nullptr)
      std::fprintf(stderr, "fuzz_seed_corpus: %s does not open\n", name.c_str());
    CloseModelCopy(&model);
    write(dir + "/model_open/" + name, bytes);
  }
  for (const testing::LimitFamily& family : testing::LimitFamilies()) {
    if (!SmallAtTheLimit(family)) continue;
    const uint32_t size = testing::LimitSize(family, OpensAt16kHz);
    write(dir + "/model_open/limit_" + family.name, testing::WriteModel(family.build(size)));
  }
  const std::vector<std::vector<uint8_t>>& speaker_models = SpeakerFuzzModels();
  for (size_t m = 0; m < speaker_models.size(); ++m) {
    // The label depends on the order of SpeakerFuzzModels: index 0 is "mean", any other "max". A
    // third model would overwrite the files of the second.
    const std::string pooling = m == 0 ? "mean" : "max";
    write(dir + "/model_open/speaker_" + pooling, speaker_models[m]);
    for (uint32_t utterances : {0u, 1u, 3u, 5u, 7u}) {
      std::vector<uint8_t> blob = EnrolledBlob(speaker_models[m], utterances);
      if (blob.empty()) {
        std::fprintf(stderr, "fuzz_seed_corpus: no %s voice print of %u utterances\n",
                     pooling.c_str(), utterances);
        ++errors;
        // For 3 utterances this skips the broken variants as well, since they are made from this
        // blob.
        continue;
      }
      write(dir + "/speaker_load/" + pooling + "_" + std::to_string(utterances), blob);
      if (utterances == 3) {  // broken ones: cut short, another version, one trailing byte
        write(dir + "/speaker_load/" + pooling + "_cut",
              std::vector<uint8_t>(blob.begin(), blob.begin() + blob.size() / 2));
        std::vector<uint8_t> other = blob;
        other[1] = 1;
        write(dir + "/speaker_load/" + pooling + "_version_1", other);
        // Starts again from the intact blob, so that the extra byte is the only difference.
        other = blob;
        other.push_back(0);
        write(dir + "/speaker_load/" + pooling + "_trailing_byte", other);
      }
    }
  }
  write(dir + "/speaker_load/absent_vector", {7});
#ifdef HOTWORD_FUZZ_MODULE_SESSION
  for (const auto& [name, steps] : ModuleSessionSeeds()) {
    write(dir + "/module_session/" + name, steps);
  }
#endif
  return errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace fuzz
}  // namespace hotword

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_corpus <dir>\n");
    return 2;
  }
  return hotword::fuzz::Generate(argv[1]);
}
