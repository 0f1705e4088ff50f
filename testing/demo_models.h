// Hand-made models that detect the demo chime of testing/demo_audio.h: the model that the demo
// runs, and the same model with a speaker network that tells the two synthetic voices apart.
//
// Front end: 25 ms windows every 10 ms, 40 mel channels from 300 to 5000 Hz, no context, and a
// noise floor that subtracts nothing (floor ratio 1.0), so that a detector opened in the middle
// of the audio sees the same features as one that has been running. The chime's two tones and the
// two voice signatures each sit on the centre of one channel. Any sample rate from 11025 Hz up
// works; the file itself does not depend on the rate.
//
// Main network: one unit per tone that compares its channel with the six channels around it (a
// pure tone stands far above them, a harmonic buzz does not), then three outputs: "ding" (the high
// tone), "dong" (the low tone) and background. The one phrase is "ding" then "dong" within half a
// second, so a detector that is reopened after a detection, in the middle of the "dong", does not
// detect the same chime again.
#ifndef TESTING_DEMO_MODELS_H_
#define TESTING_DEMO_MODELS_H_

#include <cstdint>

#include "testing/model_writer.h"

namespace hotword {
namespace testing {

// The demo model: main network only, with a digest trailer. WriteModel gives the file.
ModelSpec ChimeModelSpec();

// The demo model with a speaker network (mean pooling) whose embedding has one element per voice
// signature, so that a voice print of voice A scores near 1.0 for A and near 0 for B.
ModelSpec ChimeSpeakerModelSpec();

// The mel channel whose centre lies nearest to hz in the demo models' filterbank.
uint32_t ChimeModelChannel(double hz);

}  // namespace testing
}  // namespace hotword

#endif  // TESTING_DEMO_MODELS_H_
