// The golden fixture names the decision step by its x86-64 symbol, where int64_t is long
// (mangled l); in wasm32 int64_t is long long (mangled x). scripts/wasm-check wraps the wasm32
// symbol, and these two forwarders join it to the fixture's recorder and back to the engine.
#include <cstdint>

#include "engine/decision/decision.h"

extern "C" {
int __wrap__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations);
int __real__ZN7hotword14DecisionUpdateEPKtxPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations);

int __wrap__ZN7hotword14DecisionUpdateEPKtxPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations) {
  return __wrap__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
      posteriors, step, config, state, out_phrase_count, out_phrases, out_durations);
}

int __real__ZN7hotword14DecisionUpdateEPKtlPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
    const uint16_t* posteriors, int64_t step, const hotword::DecisionConfig* config,
    hotword::DecisionState* state, uint32_t* out_phrase_count, PhraseState** out_phrases,
    int32_t** out_durations) {
  return __real__ZN7hotword14DecisionUpdateEPKtxPKNS_14DecisionConfigEPNS_13DecisionStateEPjPP11PhraseStatePPi(
      posteriors, step, config, state, out_phrase_count, out_phrases, out_durations);
}
}
