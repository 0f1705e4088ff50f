/*
 * Reads sound files through libsndfile and writes captured bytes out as WAV. A shared helper opens
 * and vets a file, and the probe turns its header into an AudioFileInfo. The full read runs that
 * probe first and then has the browser's sound reader deliver the samples. Failures come back as
 * false with a message in *error.
 */
#include "platform/runner/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/browser/browser.h"

namespace hotword {
namespace runner {
namespace {

// libsndfile's own messages do not tell a missing file from a wrong one; open(2) does.
SNDFILE* SoundOpen(const std::string& path, SF_INFO* sf_info, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = "cannot read the audio file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(fd);
  *sf_info = SF_INFO{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, sf_info);
  if (sound == nullptr) {
    *error = "cannot read the audio file " + path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  // Later code relies on both being positive: InfoFill casts them to unsigned, and AudioFileRead
  // divides by the channel count.
  if (sf_info->samplerate <= 0 || sf_info->channels <= 0) {
    sf_close(sound);
    *error = "the audio file " + path + " has no sample rate or no channels";
    return nullptr;
  }
  return sound;
}

void InfoFill(const SF_INFO& sf_info, AudioFileInfo* info) {
  info->sample_rate = static_cast<uint32_t>(sf_info.samplerate);
  info->channels = static_cast<uint32_t>(sf_info.channels);
  info->frames = sf_info.frames;
}

}  // namespace

bool AudioFileProbe(const std::string& path, AudioFileInfo* info, std::string* error) {
  SF_INFO sf_info;
  SNDFILE* sound = SoundOpen(path, &sf_info, error);
  if (sound == nullptr) return false;
  InfoFill(sf_info, info);
  sf_close(sound);
  return true;
}

bool AudioFileRead(const std::string& path, AudioFileInfo* info, std::vector<int16_t>* samples,
                   std::string* error) {
  // The probe goes first for its clearer message on a missing file and for the channel count used
  // below; the samples are then read through a fresh open.
  if (!AudioFileProbe(path, info, error)) return false;
  browser::SoundFileAudio audio;
  std::string read_error;
  if (!browser::SoundFileRead(path, &audio, &read_error)) {
    *error = "cannot read the audio file " + path + ": " + read_error;
    return false;
  }
  *samples = std::move(audio.samples);
  // Counted from the samples in hand, replacing the header's figure: 32000 samples of 2 channels
  // make 16000 frames.
  info->frames = static_cast<int64_t>(samples->size() / info->channels);
  return true;
}

bool CaptureWavWrite(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t channels,
                     uint32_t sample_rate, std::string* error) {
  if (channels == 0 || sample_rate == 0) {
    *error = "capture of " + std::to_string(channels) + " channels at " +
             std::to_string(sample_rate) + " Hz";
    return false;
  }
  SF_INFO sf_info{};
  sf_info.samplerate = static_cast<int>(sample_rate);
  sf_info.channels = static_cast<int>(channels);
  sf_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &sf_info);
  if (sound == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // The bytes are little-endian samples; assemble them so the host's byte order does not matter.
  const size_t frame_bytes = static_cast<size_t>(channels) * 2;
  // Whole frames only: 10 bytes of 2 channels make 2 frames, and the last 2 bytes are dropped.
  const size_t frames = bytes.size() / frame_bytes;
  std::vector<int16_t> samples(frames * channels);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: 0x34 0x12 becomes 0x1234, and 0xFE 0xFF becomes -2.
    samples[i] =
        static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  // libsndfile counts frames here, not samples, so the result is compared with frames.
  const sf_count_t wrote = sf_writef_short(sound, samples.data(), static_cast<sf_count_t>(frames));
  sf_close(sound);
  if (wrote != static_cast<sf_count_t>(frames)) {
    *error = "cannot write " + path + ": short write";
    return false;
  }
  return true;
}

}  // namespace runner
}  // namespace hotword
