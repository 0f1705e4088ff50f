#include "testing/demo_audio.h"

#include <algorithm>
#include <cmath>

namespace hotword {
namespace testing {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// A 64-bit linear congruential generator (Knuth's MMIX constants): the same numbers everywhere.
struct DemoRandom {
  uint64_t state;
  explicit DemoRandom(uint32_t seed) : state(0x9E3779B97F4A7C15ull ^ seed) { Next(); }
  uint64_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Range(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
};

int16_t Saturate(double v) {
  double r = std::floor(v + 0.5);
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

uint32_t Samples(double seconds, uint32_t sample_rate) {
  return static_cast<uint32_t>(std::lround(seconds * sample_rate));
}

// Envelope of one bell tone of the chime at time t in [0, length): a 5 ms attack, an exponential
// decay, a 15 ms release at the end.
double BellEnvelope(double t, double length) {
  constexpr double kAttack = 0.005;
  constexpr double kRelease = 0.015;
  double e = std::exp(-t / 0.30);
  if (t < kAttack) e *= t / kAttack;
  if (length - t < kRelease) e *= std::max(0.0, length - t) / kRelease;
  return e;
}

// The chime's envelope and tone at sample i, with the signature of voice (when given) added.
std::vector<int16_t> ChimeWithSignature(uint32_t sample_rate, const DemoVoice* voice) {
  const uint32_t n = ChimeSamples(sample_rate);
  const double rate = sample_rate;
  const double ding_end = kChimeDingSeconds;
  const double dong_start = kChimeDingSeconds + kChimeGapSeconds;
  std::vector<int16_t> out(n);
  double signature_phase = 0.0;
  const double signature_hz = voice == nullptr          ? 0.0
                              : *voice == DemoVoice::kA ? kVoiceAHz
                                                        : kVoiceBHz;
  for (uint32_t i = 0; i < n; ++i) {
    const double t = i / rate;
    double v = 0.0;
    double envelope = 0.0;
    if (t < ding_end) {
      envelope = BellEnvelope(t, kChimeDingSeconds);
      v = std::sin(kTwoPi * kChimeHighHz * t);
    } else if (t >= dong_start) {
      envelope = BellEnvelope(t - dong_start, kChimeDongSeconds);
      v = std::sin(kTwoPi * kChimeLowHz * (t - dong_start));
    }
    double s = kChimePeak * envelope * v;
    if (voice != nullptr) {
      // A slight 5.5 Hz vibrato of 0.6 %, at a third of the chime's level, over the whole chime
      // (the gap included: the voice carries on between the two tones).
      const double hz = signature_hz * (1.0 + 0.006 * std::sin(kTwoPi * 5.5 * t));
      signature_phase += kTwoPi * hz / rate;
      const double level = std::min({1.0, t / 0.01, (kChimeSeconds - t) / 0.015});
      s += kChimePeak * 0.35 * std::max(0.0, level) * std::sin(signature_phase);
    }
    out[i] = Saturate(s);
  }
  return out;
}

// One syllable of babble: pitch glide, three formants, a raised-cosine envelope.
struct Syllable {
  double seconds;
  double f0_start, f0_end;  // Hz
  double formant_hz[3];
  double formant_width[3];  // Hz
  double level;             // peak of the envelope, of the buzz's unit amplitude
};

Syllable RandomSyllable(DemoRandom* random, double previous_f0) {
  Syllable s;
  s.seconds = random->Range(0.12, 0.28);
  s.f0_start = std::clamp(previous_f0 + random->Range(-25.0, 25.0), 100.0, 220.0);
  s.f0_end = std::clamp(s.f0_start + random->Range(-40.0, 40.0), 100.0, 220.0);
  s.formant_hz[0] = random->Range(300.0, 800.0);
  s.formant_hz[1] = random->Range(900.0, 2300.0);
  s.formant_hz[2] = random->Range(2400.0, 3100.0);
  s.formant_width[0] = 90.0;
  s.formant_width[1] = 130.0;
  s.formant_width[2] = 180.0;
  s.level = random->Range(0.6, 1.0);
  return s;
}

// Gain of the formant bands at frequency hz: three bell-shaped peaks over a low shelf, falling
// above 3.5 kHz.
double FormantGain(const Syllable& s, double hz) {
  constexpr double kPeakGain[3] = {1.0, 0.6, 0.35};
  double g = 0.04;
  for (int i = 0; i < 3; ++i) {
    double d = (hz - s.formant_hz[i]) / s.formant_width[i];
    g += kPeakGain[i] * std::exp(-0.5 * d * d);
  }
  if (hz > 3500.0) g *= std::exp(-(hz - 3500.0) / 600.0);
  return g;
}

}  // namespace

uint32_t ChimeSamples(uint32_t sample_rate) { return Samples(kChimeSeconds, sample_rate); }

std::vector<int16_t> MakeChime(uint32_t sample_rate) {
  return ChimeWithSignature(sample_rate, nullptr);
}

std::vector<int16_t> MakeVoicedChime(uint32_t sample_rate, DemoVoice voice) {
  return ChimeWithSignature(sample_rate, &voice);
}

std::vector<int16_t> MakeBabble(uint32_t sample_rate, uint32_t samples, uint32_t seed) {
  DemoRandom random(seed);
  const double rate = sample_rate;
  const double top_hz = std::min(4800.0, 0.45 * rate);
  std::vector<int16_t> out(samples);
  constexpr uint32_t kBlock = 32;  // samples between updates of the harmonic amplitudes
  constexpr int kMaxHarmonics = 64;
  double amplitude[kMaxHarmonics] = {};
  double phase = 0.0;  // of the fundamental; harmonic k is at k times it
  double f0 = random.Range(120.0, 180.0);
  uint32_t i = 0;
  while (i < samples) {
    // A word: two to five syllables, then a pause.
    const int syllables = 2 + static_cast<int>(random.Next() % 4);
    for (int k = 0; k < syllables && i < samples; ++k) {
      const Syllable s = RandomSyllable(&random, f0);
      const uint32_t length = Samples(s.seconds, sample_rate);
      for (uint32_t j = 0; j < length && i < samples; ++j, ++i) {
        const double x = static_cast<double>(j) / length;
        f0 = s.f0_start + (s.f0_end - s.f0_start) * x;
        const int harmonics = std::min(kMaxHarmonics, static_cast<int>(top_hz / f0));
        if (j % kBlock == 0) {
          for (int h = 1; h <= harmonics; ++h) {
            amplitude[h - 1] = FormantGain(s, h * f0) / std::sqrt(static_cast<double>(h));
          }
        }
        phase += kTwoPi * f0 / rate;
        if (phase > kTwoPi) phase -= kTwoPi;
        // sin(h * phase) for every h by rotation.
        const double c = std::cos(phase);
        const double sn = std::sin(phase);
        double re = c;
        double im = sn;
        double buzz = 0.0;
        for (int h = 1; h <= harmonics; ++h) {
          buzz += amplitude[h - 1] * im;
          const double next_re = re * c - im * sn;
          im = re * sn + im * c;
          re = next_re;
        }
        const double envelope = s.level * std::sin(M_PI * x) * std::sin(M_PI * x);
        const double noise = random.Range(-1.0, 1.0) * 50.0;
        out[i] = Saturate(2600.0 * envelope * buzz + noise);
      }
    }
    const uint32_t pause = Samples(random.Range(0.05, 0.40), sample_rate);
    for (uint32_t j = 0; j < pause && i < samples; ++j, ++i) {
      out[i] = Saturate(random.Range(-1.0, 1.0) * 50.0);
    }
  }
  return out;
}

void MixInto(const std::vector<int16_t>& source, uint32_t offset, double gain,
             std::vector<int16_t>* target) {
  for (size_t j = 0; j < source.size() && offset + j < target->size(); ++j) {
    int16_t& t = (*target)[offset + j];
    t = Saturate(t + gain * source[j]);
  }
}

DemoClip MakeUtterance(uint32_t sample_rate, DemoVoice voice, uint32_t seed) {
  DemoClip clip;
  clip.sample_rate = sample_rate;
  clip.chime_samples = ChimeSamples(sample_rate);
  const uint32_t lead = Samples(0.6, sample_rate);
  const uint32_t tail = Samples(0.9, sample_rate);
  const uint32_t total = lead + clip.chime_samples + tail;
  std::vector<int16_t> babble = MakeBabble(sample_rate, total, seed);
  clip.samples.assign(total, 0);
  // The babble around the chime at full level, under it at a third.
  for (uint32_t i = 0; i < total; ++i) {
    const bool under = i >= lead && i < lead + clip.chime_samples;
    clip.samples[i] = Saturate(babble[i] * (under ? 0.33 : 1.0));
  }
  MixInto(MakeVoicedChime(sample_rate, voice), lead, 1.0, &clip.samples);
  clip.chime_offsets.push_back(lead);
  return clip;
}

DemoClip MakeDemoAudio(uint32_t sample_rate, uint32_t seed) {
  constexpr double kSeconds = 24.0;
  constexpr double kChimeAt[] = {3.0, 8.5, 14.0, 19.5};
  DemoClip clip;
  clip.sample_rate = sample_rate;
  clip.chime_samples = ChimeSamples(sample_rate);
  clip.samples = MakeBabble(sample_rate, Samples(kSeconds, sample_rate), seed);
  const std::vector<int16_t> chime = MakeChime(sample_rate);
  for (double at : kChimeAt) {
    const uint32_t offset = Samples(at, sample_rate);
    MixInto(chime, offset, 1.0, &clip.samples);
    clip.chime_offsets.push_back(offset);
  }
  return clip;
}

}  // namespace testing
}  // namespace hotword
