// Sound files for the runner: what --audio holds, its samples for the raw path, and the WAV files
// written from the capture dictionary's "buffer".
#ifndef PLATFORM_RUNNER_AUDIO_FILE_H_
#define PLATFORM_RUNNER_AUDIO_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace hotword {
namespace runner {

struct AudioFileInfo {
  uint32_t sample_rate = 0;  // Hz
  uint32_t channels = 0;
  int64_t frames = 0;  // one sample of every channel
};

// Opens any file libsndfile reads. False with *error when it is missing, unreadable or no sound.
bool AudioFileProbe(const std::string& path, AudioFileInfo* info, std::string* error);
// The whole file as interleaved 16-bit samples (floating-point files scaled from [-1, 1]).
bool AudioFileRead(const std::string& path, AudioFileInfo* info, std::vector<int16_t>* samples,
                   std::string* error);
// A 16-bit PCM WAV of interleaved little-endian samples (bytes as the module posted them).
bool CaptureWavWrite(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t channels,
                     uint32_t sample_rate, std::string* error);

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_AUDIO_FILE_H_
