// WAV files for tests and the runner, through libsndfile: 16-bit PCM or floating point,
// interleaved channels.
#ifndef TESTING_BROWSER_WAV_FILE_H_
#define TESTING_BROWSER_WAV_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace hotword {
namespace testing {

struct WavAudio {
  std::vector<int16_t> samples;  // interleaved, samples.size() / channels frames
  uint32_t sample_rate = 0;      // Hz
  uint32_t channels = 0;
};

// Writes a 16-bit PCM WAV file; false when it cannot be written.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t sample_rate,
              uint32_t channels);
// Writes a floating-point WAV file (32-bit float, or 64-bit double when wide) of samples as they
// are, 1.0 being full scale; false when it cannot be written.
bool WriteWavFloat(const std::string& path, const std::vector<float>& samples, uint32_t sample_rate,
                   uint32_t channels, bool wide = false);
// Reads any file libsndfile knows, converted to 16-bit; false when it cannot be read.
bool ReadWav(const std::string& path, WavAudio* audio);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_BROWSER_WAV_FILE_H_
