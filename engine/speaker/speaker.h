// Speaker embedding, enrolment and verification.
//
// The speaker network's last hidden layer, pooled over the network steps of one keyword, is the
// embedding of that utterance (signed 8-bit elements). A detector holds one SpeakerVector per
// speaker slot, the running average of the embeddings enrolled into it, and compares the pooled
// embedding with every enrolled slot by a Q8 cosine.
//
// Element arrays hold dim rounded up to a multiple of 8 elements; the elements past dim are
// always 0, so every loop runs over whole blocks of 8 and the padding adds nothing to a sum.
#ifndef ENGINE_SPEAKER_SPEAKER_H_
#define ENGINE_SPEAKER_SPEAKER_H_

#include <cstdint>

#include "engine/model/arena.h"
#include "engine/model/speaker_params.h"

namespace hotword {

// How an embedding is pooled over steps (the model's pooling byte). Any other value pools
// nothing: steps are counted but the pooled vector stays zero, so every score is 0.
enum PoolingMode : uint32_t {
  kPoolMean = 0,  // mean over the pooled steps, truncated toward zero
  kPoolMax = 1,   // maximum over the pooled steps and 0
};

constexpr uint16_t kSpeakerScoreOne = 256;    // Q8 cosine of 1.0
constexpr uint32_t kEnrollCompleteCount = 5;  // utterances after which enrolment is complete

// Speaker settings of a model, in the model's arena.
struct SpeakerConfig {
  uint64_t id;         // binds voice prints to this model
  uint16_t threshold;  // Q8 cosine, 256 = 1.0; a best score at or above it verifies
  uint32_t pooling;    // PoolingMode
};

// Pooling state and comparison results of one detector, in the detector's arena.
struct SpeakerEmbedding {
  uint32_t speaker_slots;  // entries of scores
  uint32_t dim;            // embedding length
  int16_t* accum;          // mean: per-element sum (wraps mod 65536); max: per-element maximum
  uint16_t steps;          // steps pooled since the last reset (wraps after 65535)
  int8_t* pooled;          // the pooled embedding, recomputed from accum by SpeakerPool
  float* scores;           // score of each slot from the last comparison, 1.0 = cosine 1;
                           // null for 0 slots
};

// One voice print (one speaker slot); the record the voice-print blob serialises.
struct SpeakerVector {
  uint64_t id;       // SpeakerConfig.id of the model it was made for
  uint16_t norm;     // rounded integer root of the sum of squares of vector; 1 when empty
  uint32_t count;    // utterances averaged in; 0 = empty slot
  uint32_t dim;      // vector length, the embedding's dim
  int8_t* vector;    // the averaged embedding, 8-byte aligned
  uint32_t pooling;  // PoolingMode it was pooled with
};

// Builders: each takes an optional destination and otherwise allocates the record 16-aligned
// (not zero-filled) from the arena. Null when the arena refuses; what was allocated stays.

// id and pooling copied; threshold = low 16 bits of (int32)(256 * params->threshold).
SpeakerConfig* SpeakerConfigCreate(const SpeakerParams* params, Arena* arena,
                                   SpeakerConfig* destination = nullptr);

// An embedding of dim elements and speaker_slots scores, reset. config plays no part.
SpeakerEmbedding* SpeakerEmbeddingCreate(const SpeakerConfig* config, uint32_t dim,
                                         uint32_t speaker_slots, Arena* arena,
                                         SpeakerEmbedding* destination = nullptr);

// An empty voice print: id and pooling from config, dim from embedding.
SpeakerVector* SpeakerVectorCreate(const SpeakerConfig* config, const SpeakerEmbedding* embedding,
                                   Arena* arena, SpeakerVector* destination = nullptr);

// accum, pooled and scores zeroed, steps 0.
void SpeakerEmbeddingReset(SpeakerEmbedding* embedding);
// Empty again: norm 1, count 0, vector zeroed; id, dim and pooling stay.
void SpeakerVectorReset(SpeakerVector* vector);

// Adds one step's embedding x (dim rounded up to 8 elements, zero past dim) and counts it.
void SpeakerAccumulate(const int8_t* x, const SpeakerConfig* config, SpeakerEmbedding* embedding);

// Recomputes and returns embedding->pooled. Mean pooling needs steps > 0.
int8_t* SpeakerPool(const SpeakerConfig* config, SpeakerEmbedding* embedding);

// Compares the pooled embedding with every enrolled slot (vectors: speaker_slots entries).
// *best = the slot with the highest score (ties to the later slot), -1 when none is enrolled
// or nothing ran; *scores = embedding->scores, or null when nothing ran (no step pooled, or no
// slots). Scores are Q8 cosines in 0 .. 65535: a dot product of 0 or below scores 0, a
// quotient above 65535 saturates. Returns 1 when the best score reaches config->threshold.
int SpeakerVerify(const SpeakerConfig* config, const SpeakerVector* const* vectors,
                  SpeakerEmbedding* embedding, int32_t* best, float** scores);

// The norm of a vector of dim elements: the rounded root of the sum of their squares (the sum
// wrapping in 32 bits), capped at 65535; 0 for an all-zero vector. Elements past dim play no part.
uint16_t SpeakerVectorNorm(const int8_t* vector, uint32_t dim);

// Folds the pooled embedding into v: a copy when not_first is 0, else the running average
// (truncated toward zero); count grows by one and norm becomes SpeakerVectorNorm of the vector.
// No pooled step: no change.
void SpeakerVectorAddUtterance(int not_first, const SpeakerConfig* config,
                               SpeakerEmbedding* embedding, SpeakerVector* v);

// Enrols the pooled embedding into v. *progress = 1 - 1 / (count + 1). Returns 1 once v holds
// kEnrollCompleteCount or more utterances.
int SpeakerEnroll(const SpeakerConfig* config, SpeakerEmbedding* embedding, SpeakerVector* v,
                  float* progress);

}  // namespace hotword

#endif  // ENGINE_SPEAKER_SPEAKER_H_
