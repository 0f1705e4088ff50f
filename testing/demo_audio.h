// Synthetic audio for the demo and for tests of the whole system: the keyword sound (a two-tone
// chime), speech-like babble that is not the chime, the chime "said by" one of two synthetic
// voices, and a demo recording of babble with a few chimes at known places.
//
// Pure sample generation: mono 16-bit samples at any rate from 8000 Hz up, no file I/O, the same
// samples for the same arguments on every machine (fixed seeds, our own random generator).
#ifndef TESTING_DEMO_AUDIO_H_
#define TESTING_DEMO_AUDIO_H_

#include <cstdint>
#include <vector>

namespace hotword {
namespace testing {

// The chime: a "ding" at the high tone, a short gap, then a "dong" at the low tone, each a pure
// tone with a bell-like decay. The tones sit on the centres of two of the demo model's mel
// channels (testing/demo_models.h).
constexpr double kChimeHighHz = 3357.0;
constexpr double kChimeLowHz = 2444.0;
constexpr double kChimeDingSeconds = 0.20;
constexpr double kChimeGapSeconds = 0.02;
constexpr double kChimeDongSeconds = 0.25;
constexpr double kChimeSeconds = kChimeDingSeconds + kChimeGapSeconds + kChimeDongSeconds;
constexpr double kChimePeak = 13000.0;  // peak amplitude of the chime, of 32767

// Samples of one chime at sample_rate (0.47 s).
uint32_t ChimeSamples(uint32_t sample_rate);

// The keyword sound alone, ChimeSamples(sample_rate) samples.
std::vector<int16_t> MakeChime(uint32_t sample_rate);

// Speech-like babble: words of a few syllables with pauses between them; each syllable a
// harmonic buzz whose pitch glides between 100 and 220 Hz, shaped by three formant bands that
// change from syllable to syllable, with a syllable-rate envelope, over a little noise. Its peaks
// reach about 9000.
std::vector<int16_t> MakeBabble(uint32_t sample_rate, uint32_t samples, uint32_t seed);

// Two synthetic voices. A voice "says" the chime by adding its signature, a narrow band with a
// slight vibrato that sounds with the chime: voice A near 1037 Hz, voice B near 1540 Hz, both
// well away from the chime's tones.
enum class DemoVoice { kA, kB };
constexpr double kVoiceAHz = 1037.0;
constexpr double kVoiceBHz = 1540.0;

// The chime said by voice, ChimeSamples(sample_rate) samples.
std::vector<int16_t> MakeVoicedChime(uint32_t sample_rate, DemoVoice voice);

// Audio with chimes at known places. chime_offsets are the sample offsets where each chime
// begins, in increasing order; each chime lasts chime_samples samples.
struct DemoClip {
  uint32_t sample_rate = 0;
  std::vector<int16_t> samples;  // mono
  std::vector<uint32_t> chime_offsets;
  uint32_t chime_samples = 0;
};

// One utterance for enrolment and speaker checks: 0.6 s of babble, the chime said by voice over
// quieter babble, then 0.9 s of babble (about 2 s in all; one chime, at 0.6 s). Different seeds
// give different babble.
DemoClip MakeUtterance(uint32_t sample_rate, DemoVoice voice, uint32_t seed);

// The demo recording: 24 s of babble with four plain chimes mixed in, at 3.0, 8.5, 14.0 and
// 19.5 s (the places do not depend on the seed; the babble does).
constexpr uint32_t kDemoSeed = 1;
DemoClip MakeDemoAudio(uint32_t sample_rate, uint32_t seed = kDemoSeed);

// Mixes source into *target from sample offset on, scaled by gain, saturating at 16 bits; the
// part of source past the end of *target is dropped.
void MixInto(const std::vector<int16_t>& source, uint32_t offset, double gain,
             std::vector<int16_t>* target);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_DEMO_AUDIO_H_
