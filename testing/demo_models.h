// Hand-made models that detect the demo chime of testing/demo_audio.h: the model that the demo
// runs, and the same model with a speaker network that tells the two synthetic voices apart.
//
// Front end: 25 ms windows every 10 ms, 40 mel channels from 300 to 5000 Hz, no context, and a
// noise floor that subtracts nothing (floor ratio 1.0), so that a detector opened in the middle
// of the audio sees the same features as one that has been running. The chime's two tones and the
// two voice signatures each sit on the centre of one channel. Any sample rate from 11025 Hz up
// works and the file does not depend on it; below 10 kHz the filterbank's upper edge lies above
// half the rate and the engine refuses the model.
//
// Main network: two units per tone, its channel's contrast with the six channels around it (a
// pure tone stands far above them, a harmonic buzz much less) and its channel's level, then
// three outputs: "ding" (the high tone), "dong" (the low tone) and background. The one phrase is
// "ding" then "dong" within half a second, detected from about 40 ms into the "dong", so a
// detector opened after a detection, in the middle of the "dong", does not detect the same chime
// again. (A detector that is kept running after a detection detects again on every step of the
// "dong", as any detector of a sustained keyword does.)
//
// Margins, over 16000 to 48000 Hz: on the steady parts of the chime's tones their outputs' logits
// are 113 and more, in 180 s of babble at most -73; the softmax divides by 6 and gives one half
// at 0. On its own the chime is still detected at a quarter of its amplitude (12 dB quieter);
// the babble would have to rise by about 7 dB to reach the level test.
#ifndef TESTING_DEMO_MODELS_H_
#define TESTING_DEMO_MODELS_H_

#include <cstdint>

#include "testing/model_writer.h"

namespace hotword {
namespace testing {

// The demo model: main network only, with a digest trailer. WriteModel gives the file.
ModelSpec ChimeModelSpec();

// The demo model with a speaker network (mean pooling, threshold 0.6) whose embedding has one
// element per voice signature, so that a voice print enrolled from voice A scores 1.0 for A and
// below 0.1 for B, and the other way round.
ModelSpec ChimeSpeakerModelSpec();

// The mel channel whose centre lies nearest to hz in the demo models' filterbank.
uint32_t ChimeModelChannel(double hz);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_DEMO_MODELS_H_
