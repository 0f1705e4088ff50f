// Replays every input that once made a fuzz target crash, leak, trip a sanitizer, run out of
// memory or time out, through the same target function. The inputs are the files under
// fuzz/regressions/<target>/, read when the test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#ifdef HOTWORD_FUZZ_MODULE_SESSION
#include "fuzz/module_session.h"
#endif

// Under AddressSanitizer, a single request above libFuzzer's default malloc limit (2048 MB) is an
// error here too, as it is an out-of-memory report while fuzzing.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

namespace hotword {
namespace fuzz {
namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
} kTargets[] = {
    {"model_open", FuzzModelOpen},
    {"speaker_load", FuzzSpeakerLoad},
#ifdef HOTWORD_FUZZ_MODULE_SESSION
    {"module_session", FuzzModuleSession},
#endif
};

TEST(FuzzRegressionTest, StoredInputsRunCleanly) {
  for (const Target& target : kTargets) {
    const std::filesystem::path dir = std::filesystem::path(HOTWORD_FUZZ_REGRESSIONS) / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name[0] != '.') inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const std::filesystem::path& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      // A crash ends the test binary: name the input first.
      std::fprintf(stderr, "replaying %s\n", path.string().c_str());
      EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0) << path;
    }
  }
}

}  // namespace
}  // namespace fuzz
}  // namespace hotword
