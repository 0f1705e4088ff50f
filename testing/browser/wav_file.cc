/*
 * Converts between interleaved sample vectors and audio files through libsndfile. Both writers
 * open their file through one helper that rejects unusable rates and channel counts, then write
 * whole frames and report success only if the write and the close both succeed. The reader sizes
 * its buffer from the header and trims it to what was decoded.
 */
#include "testing/browser/wav_file.h"

#include <sndfile.h>

namespace hotword {
namespace testing {

namespace {

// A WAV file of format (a sample encoding) opened for writing; NULL when it cannot be.
SNDFILE* OpenForWriting(const std::string& path, uint32_t sample_rate, uint32_t channels,
                        int format) {
  // SF_INFO holds both values as int, hence the upper limits. Refusing zero channels here also
  // protects the callers, which divide by channels after a successful open.
  if (channels == 0 || sample_rate == 0 || sample_rate > INT32_MAX || channels > INT32_MAX) {
    return nullptr;
  }
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | format;
  return sf_open(path.c_str(), SFM_WRITE, &info);
}

}  // namespace

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t sample_rate,
              uint32_t channels) {
  SNDFILE* file = OpenForWriting(path, sample_rate, channels, SF_FORMAT_PCM_16);
  if (file == nullptr) return false;
  // Rounds down to whole frames: 5 samples in 2 channels give 2 frames, and the fifth sample is
  // left out without an error.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
  // The close comes first in the expression so that it happens even after a short write.
  return sf_close(file) == 0 && ok;
}

bool WriteWavFloat(const std::string& path, const std::vector<float>& samples, uint32_t sample_rate,
                   uint32_t channels, bool wide) {
  SNDFILE* file =
      OpenForWriting(path, sample_rate, channels, wide ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT);
  if (file == nullptr) return false;
  // As they are: no clipping to [-1, 1] on the way out.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
  return sf_close(file) == 0 && ok;
}

bool ReadWav(const std::string& path, WavAudio* audio) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  // When this check or the open fails, audio is left untouched.
  bool ok = info.channels > 0 && info.samplerate > 0 && info.frames >= 0;
  if (ok) {
    audio->sample_rate = static_cast<uint32_t>(info.samplerate);
    audio->channels = static_cast<uint32_t>(info.channels);
    audio->samples.assign(static_cast<size_t>(info.frames) * audio->channels, 0);
    const sf_count_t got = sf_readf_short(file, audio->samples.data(), info.frames);
    // Fewer frames may arrive than the header promised: with 100 stereo frames announced and 90
    // read, 180 samples remain and the read still succeeds.
    audio->samples.resize(static_cast<size_t>(got) * audio->channels);
  }
  sf_close(file);
  return ok;
}

}  // namespace testing
}  // namespace hotword
