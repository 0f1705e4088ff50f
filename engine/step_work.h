// The work budget: what a model asks of the processor, counted once at open time from the sizes
// of its parts, as the run loop will spend it. The unit is one multiply-add of the network
// kernels; every other kind of work is converted at what it costs next to one (the weights in
// step_work.cc, measured with the benchmark). Counts saturate at UINT64_MAX instead of wrapping.
//
// One network step costs:
//   the front end:  stride_frames frames (gain stage, framing, FFT, power, mel sums, logarithms)
//                   and the copy of one stacked window;
//   the gate:       its network and its decision, on every step;
//   the main net:   its network and its decision (the best-path search over the full history),
//                   with a gate as often as the replay of held steps can make it run: each time
//                   the gate opens, every step the feature ring still holds runs again;
//   the speaker:    its network on every replayed step of a detection, counted apart, and the
//                   whole replay of one detection against the budget of 100 steps.
// kStepWorkLimit (engine/engine.h) bounds the step's count scaled to 10 ms of audio.
#ifndef ENGINE_STEP_WORK_H_
#define ENGINE_STEP_WORK_H_

#include <cstdint>

#include "engine/decision/decision.h"
#include "engine/frontend/feature_config.h"
#include "engine/model.h"
#include "engine/network/net.h"

namespace hotword {

// One forward pass of net, as NetForward runs it: every row a layer computes (patches of a
// convolution each run the shared rows again), with its padded length and its requantisation,
// the pooling maxima, and the softmax over the outputs.
uint64_t NetStepWork(const Net* net);

// One DecisionUpdate once the history is full: the smoothing of every output and, per phrase,
// the best-path search over history_steps positions for each of its states.
uint64_t DecisionStepWork(const DecisionConfig* config);

// The front end's share of one network step: stride_frames frames and one stacked window.
uint64_t FrontendStepWork(const FeatureConfig* cfg);

// The window copy of one step (also paid by every replayed step).
uint64_t WindowStepWork(const FeatureConfig* cfg);

// The largest number of steps one replay can run: the steps the feature ring can hold.
uint64_t HeldSteps(const Model* model);

// One network step of the model: front end, gate, main network (with the gate's replays).
uint64_t ModelStepWork(const Model* model);

// One replayed step of a detection through the speaker network, pooling and the check against
// speaker_slots voice prints; 0 without a speaker network.
uint64_t SpeakerStepWork(const Model* model, uint32_t speaker_slots);

// The most steps one detection replays through the speaker network: the main decision's history
// or the held steps, whichever is fewer, and the detecting step; 0 without a speaker network.
uint64_t SpeakerReplaySteps(const Model* model);

// 1 when work per network step of the model stays within kStepWorkLimit per 10 ms of audio at
// sample_rate, else 0.
int StepWorkFits(uint64_t work, const FeatureConfig* cfg, uint32_t sample_rate);

// The checks of the open calls, 1 when they pass. ModelOpen: a network step of the model, and
// the speaker work of a detector without slots. DetectorOpen: the speaker work with its slots,
// per replayed step and for a detection's whole replay (within the budget of 100 steps, a
// second of audio at 10 ms steps), so that neither a step nor a detection stalls the caller.
int ModelWorkFits(const Model* model);
int SpeakerWorkFits(const Model* model, uint32_t speaker_slots);

}  // namespace hotword

#endif  // ENGINE_STEP_WORK_H_
