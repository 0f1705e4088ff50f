#include "bench/bench_audio.h"

#include <cmath>

namespace hotword {
namespace bench {

std::vector<int16_t> BenchAudio(uint32_t seconds) {
  const double kPi = 3.14159265358979323846;
  const uint32_t n = seconds * kSampleRate;
  std::vector<int16_t> audio(n);
  uint32_t seed = 2024;
  double voice_phase = 0.0;
  double chirp_phase = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 16) / 32768.0 - 1.0) * 400.0;

    // A voiced burst of 0.6 s every 1.5 s: 8 harmonics of a pitch that glides 140 .. 240 Hz.
    const double in_burst = std::fmod(t, 1.5);
    double voice = 0.0;
    if (in_burst < 0.6) {
      const double pitch = 140.0 + 100.0 * std::sin(kPi * in_burst / 0.6);
      voice_phase += 2.0 * kPi * pitch / kSampleRate;
      const double envelope = std::sin(kPi * in_burst / 0.6);
      for (int h = 1; h <= 8; ++h) voice += std::sin(h * voice_phase) / h;
      voice *= 6000.0 * envelope;
    }

    // A chirp from 100 Hz to 7 kHz and back every 8 s.
    const double sweep = std::fmod(t, 8.0) / 4.0;
    const double frac = sweep < 1.0 ? sweep : 2.0 - sweep;
    chirp_phase += 2.0 * kPi * (100.0 + 6900.0 * frac * frac) / kSampleRate;
    const double chirp = 1500.0 * std::sin(chirp_phase);

    double v = noise + voice + chirp;
    if (v > 32767.0) v = 32767.0;
    if (v < -32768.0) v = -32768.0;
    audio[i] = static_cast<int16_t>(std::lround(v));
  }
  return audio;
}

}  // namespace bench
}  // namespace hotword
