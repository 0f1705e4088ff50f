// Deterministic test audio for the benchmarks: 16-bit mono at 16 kHz that keeps every stage of
// the front end busy, as speech in a room would: background noise, voiced bursts with harmonics
// and a rising and falling pitch, and a slow chirp across the band.
#ifndef BENCH_BENCH_AUDIO_H_
#define BENCH_BENCH_AUDIO_H_

#include <cstdint>
#include <vector>

namespace hotword {
namespace bench {

constexpr uint32_t kSampleRate = 16000;

// seconds of audio at kSampleRate; the same samples on every call.
std::vector<int16_t> BenchAudio(uint32_t seconds);

}  // namespace bench
}  // namespace hotword

#endif  // BENCH_BENCH_AUDIO_H_
