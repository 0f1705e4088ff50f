// Writes the demo into the directory named on the command line (created when missing):
//   demo_model.bin   the chime model (testing/demo_models.h)
//   demo.wav         the demo recording, 16-bit mono PCM at 16000 Hz
//   demo_chimes.txt  the sample offset at which each chime of demo.wav begins, one a line
//   demo_speaker_model.bin  the chime model with a speaker network that tells voice A from B
//   demo_voice_a.wav, demo_voice_b.wav  three utterances of the chime by voice A, and by B
// Exits 0 when all were written, else 1 with a one-line message on stderr.
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/demo_audio.h"
#include "testing/demo_models.h"
#include "testing/model_writer.h"

namespace {

constexpr uint32_t kDemoRate = 16000;

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_write_short(file, samples.data(), n) == n;
  return sf_close(file) == 0 && ok;
}

bool WriteOffsets(const std::string& path, const std::vector<uint32_t>& offsets) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (uint32_t offset : offsets) ok = ok && std::fprintf(f, "%u\n", offset) > 0;
  return std::fclose(f) == 0 && ok;
}

// Three utterances of one voice, back to back.
std::vector<int16_t> VoiceRecording(hotword::testing::DemoVoice voice, uint32_t rate) {
  std::vector<int16_t> samples;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const hotword::testing::DemoClip clip = hotword::testing::MakeUtterance(rate, voice, seed);
    samples.insert(samples.end(), clip.samples.begin(), clip.samples.end());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo DIRECTORY\n");
    return 1;
  }
  const std::string dir = argv[1];
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make_demo: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  using namespace hotword::testing;
  const DemoClip clip = MakeDemoAudio(kDemoRate);
  struct Output {
    const char* name;
    bool written;
  } const outputs[] = {
      {"demo_model.bin", WriteBytes(dir + "/demo_model.bin", WriteModel(ChimeModelSpec()))},
      {"demo.wav", WriteWav(dir + "/demo.wav", clip.samples, kDemoRate)},
      {"demo_chimes.txt", WriteOffsets(dir + "/demo_chimes.txt", clip.chime_offsets)},
      {"demo_speaker_model.bin",
       WriteBytes(dir + "/demo_speaker_model.bin", WriteModel(ChimeSpeakerModelSpec()))},
      {"demo_voice_a.wav",
       WriteWav(dir + "/demo_voice_a.wav", VoiceRecording(DemoVoice::kA, kDemoRate), kDemoRate)},
      {"demo_voice_b.wav",
       WriteWav(dir + "/demo_voice_b.wav", VoiceRecording(DemoVoice::kB, kDemoRate), kDemoRate)},
  };
  for (const Output& output : outputs) {
    if (!output.written) {
      std::fprintf(stderr, "make_demo: cannot write %s/%s\n", dir.c_str(), output.name);
      return 1;
    }
  }
  return 0;
}
