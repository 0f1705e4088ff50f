#include "engine/speaker/speaker.h"

#include <cstring>

#include "engine/util/fixed_math.h"

namespace hotword {
namespace {

constexpr uint32_t kBlock = 8;

// Blocks of 8 elements that cover dim; block * 8 + j never overflows 32 bits.
uint32_t BlockCount(uint32_t dim) { return dim / kBlock + (dim % kBlock != 0 ? 1u : 0u); }

size_t RoundedLength(uint32_t dim) { return static_cast<size_t>(BlockCount(dim)) * kBlock; }

int16_t LowBits16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int8_t LowBits8(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
int8_t LowBits8(int64_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }

// Sum of a[i] * b[i] over whole blocks of 8, in wrapping signed 32-bit arithmetic (summed
// unsigned, so that a wrap is defined).
int32_t DotProduct(const int8_t* a, const int8_t* b, uint32_t dim) {
  uint32_t sum = 0;
  const uint32_t blocks = BlockCount(dim);
  for (uint32_t block = 0; block < blocks; ++block) {
    const int8_t* x = a + static_cast<size_t>(block) * kBlock;
    const int8_t* y = b + static_cast<size_t>(block) * kBlock;
    for (uint32_t j = 0; j < kBlock; ++j) sum += static_cast<uint32_t>(x[j] * y[j]);
  }
  return static_cast<int32_t>(sum);
}

// Q8 cosine of a dot product against the product q of the two roots. A dot product of 0 or
// below scores 0 (an embedding pointing away from the voice print never passes), and a quotient
// above 65535 (a stored norm that does not match its vector) saturates instead of wrapping.
uint16_t SpeakerScore(int32_t dot, uint32_t q) {
  if (q == 0 || dot <= 0) return 0;
  const uint32_t shifted = static_cast<uint32_t>(dot) << 8;  // exact while dot < 2^24
  const uint32_t quotient = shifted / q;
  return quotient > 0xFFFFu ? static_cast<uint16_t>(0xFFFFu) : static_cast<uint16_t>(quotient);
}

// Allocate the zero-filled arrays of a record whose sizes are set. 1 on success, 0 on refusal.
int SpeakerEmbeddingAlloc(SpeakerEmbedding* embedding, Arena* arena) {
  embedding->accum = nullptr;
  embedding->pooled = nullptr;
  embedding->scores = nullptr;
  if (!ArenaAllocArrayOf<int16_t>(0, embedding->dim, kBlock, 16, &embedding->accum, arena)) {
    return 0;
  }
  if (!ArenaAllocArrayOf<int8_t>(0, embedding->dim, kBlock, 16, &embedding->pooled, arena)) {
    return 0;
  }
  return ArenaAllocArrayOf<float>(0, embedding->speaker_slots, 1, 16, &embedding->scores, arena);
}

int SpeakerVectorAlloc(SpeakerVector* vector, Arena* arena) {
  vector->vector = nullptr;
  return ArenaAllocArrayOf<int8_t>(0, vector->dim, kBlock, 8, &vector->vector, arena);
}

}  // namespace

SpeakerConfig* SpeakerConfigCreate(const SpeakerParams* params, Arena* arena,
                                   SpeakerConfig* destination) {
  SpeakerConfig* config = ArenaRecord(destination, arena);
  if (config == nullptr) return nullptr;
  config->id = params->id;
  const float scaled = 256.0f * params->threshold;  // single precision
  config->threshold = static_cast<uint16_t>(static_cast<uint32_t>(SaturateToInt32(scaled)));
  config->pooling = params->pooling;
  return config;
}

void SpeakerEmbeddingReset(SpeakerEmbedding* embedding) {
  const size_t length = RoundedLength(embedding->dim);
  if (embedding->accum != nullptr) std::memset(embedding->accum, 0, length * sizeof(int16_t));
  if (embedding->pooled != nullptr) std::memset(embedding->pooled, 0, length);
  if (embedding->scores != nullptr) {
    std::memset(embedding->scores, 0,
                static_cast<size_t>(embedding->speaker_slots) * sizeof(float));
  }
  embedding->steps = 0;
}

void SpeakerVectorReset(SpeakerVector* vector) {
  vector->norm = 1;
  vector->count = 0;
  if (vector->vector != nullptr) std::memset(vector->vector, 0, RoundedLength(vector->dim));
}

SpeakerEmbedding* SpeakerEmbeddingCreate(const SpeakerConfig* /*config*/, uint32_t dim,
                                         uint32_t speaker_slots, Arena* arena,
                                         SpeakerEmbedding* destination) {
  SpeakerEmbedding* embedding = ArenaRecord(destination, arena);
  if (embedding == nullptr) return nullptr;
  embedding->speaker_slots = speaker_slots;
  embedding->dim = dim;
  if (!SpeakerEmbeddingAlloc(embedding, arena)) return nullptr;
  SpeakerEmbeddingReset(embedding);
  return embedding;
}

SpeakerVector* SpeakerVectorCreate(const SpeakerConfig* config, const SpeakerEmbedding* embedding,
                                   Arena* arena, SpeakerVector* destination) {
  SpeakerVector* vector = ArenaRecord(destination, arena);
  if (vector == nullptr) return nullptr;
  vector->id = config->id;
  vector->pooling = config->pooling;
  vector->dim = embedding->dim;
  if (!SpeakerVectorAlloc(vector, arena)) return nullptr;
  SpeakerVectorReset(vector);
  return vector;
}

void SpeakerAccumulate(const int8_t* x, const SpeakerConfig* config, SpeakerEmbedding* embedding) {
  const uint32_t blocks = BlockCount(embedding->dim);
  int16_t* accum = embedding->accum;
  if (config->pooling == kPoolMean) {
    for (uint32_t block = 0; block < blocks; ++block) {
      const size_t base = static_cast<size_t>(block) * kBlock;
      for (uint32_t j = 0; j < kBlock; ++j) {
        accum[base + j] = LowBits16(accum[base + j] + x[base + j]);  // wraps mod 65536
      }
    }
  } else if (config->pooling == kPoolMax) {
    for (uint32_t block = 0; block < blocks; ++block) {
      const size_t base = static_cast<size_t>(block) * kBlock;
      for (uint32_t j = 0; j < kBlock; ++j) {
        if (x[base + j] > accum[base + j]) accum[base + j] = x[base + j];
      }
    }
  }
  embedding->steps = static_cast<uint16_t>(embedding->steps + 1);
}

int8_t* SpeakerPool(const SpeakerConfig* config, SpeakerEmbedding* embedding) {
  const uint32_t blocks = BlockCount(embedding->dim);
  const int16_t* accum = embedding->accum;
  int8_t* pooled = embedding->pooled;
  if (config->pooling == kPoolMean) {
    const int32_t steps = embedding->steps;
    for (uint32_t block = 0; block < blocks; ++block) {
      const size_t base = static_cast<size_t>(block) * kBlock;
      for (uint32_t j = 0; j < kBlock; ++j) {
        pooled[base + j] = LowBits8(accum[base + j] / steps);  // truncates toward zero
      }
    }
  } else if (config->pooling == kPoolMax) {
    for (uint32_t block = 0; block < blocks; ++block) {
      const size_t base = static_cast<size_t>(block) * kBlock;
      for (uint32_t j = 0; j < kBlock; ++j) pooled[base + j] = LowBits8(accum[base + j]);
    }
  }
  return pooled;
}

int SpeakerVerify(const SpeakerConfig* config, const SpeakerVector* const* vectors,
                  SpeakerEmbedding* embedding, int32_t* best, float** scores) {
  *best = -1;
  *scores = nullptr;
  if (embedding->steps == 0 || embedding->speaker_slots == 0) return 0;
  float* out = embedding->scores;
  *scores = out;
  const int8_t* p = SpeakerPool(config, embedding);
  uint16_t best_score = 0;
  for (uint32_t k = 0; k < embedding->speaker_slots; ++k) {
    const SpeakerVector* v = vectors[k];
    if (v->count == 0) {
      out[k] = 0.0f;
      continue;
    }
    const int32_t dot = DotProduct(v->vector, p, v->dim);
    const int32_t e2 = DotProduct(p, p, v->dim);
    const uint16_t root = ISqrt32(static_cast<uint32_t>(e2));
    const uint32_t q = static_cast<uint32_t>(root) * v->norm;
    const uint16_t score = SpeakerScore(dot, q);
    if (score >= best_score) {  // ties go to the later slot
      best_score = score;
      *best = static_cast<int32_t>(k);
    }
    out[k] = static_cast<float>(score) * (1.0f / 256.0f);
  }
  return config->threshold <= best_score ? 1 : 0;
}

void SpeakerVectorAddUtterance(int not_first, const SpeakerConfig* config,
                               SpeakerEmbedding* embedding, SpeakerVector* v) {
  if (embedding->steps == 0) return;
  const int8_t* p = SpeakerPool(config, embedding);
  if (not_first == 0) {
    if (v->dim != 0) std::memcpy(v->vector, p, v->dim);
    v->count = 1;
  } else {
    // Signed average truncated toward zero (-3 with count 1 and a new 0 gives -1). 64 bits give
    // the same quotient as 32 wherever 32 bits hold the sum, and no overflow or division by
    // zero for any count a voice-print blob may carry.
    const int64_t count = v->count;
    const uint32_t blocks = BlockCount(v->dim);
    for (uint32_t block = 0; block < blocks; ++block) {
      const size_t base = static_cast<size_t>(block) * kBlock;
      for (uint32_t j = 0; j < kBlock; ++j) {
        const int64_t sum = v->vector[base + j] * count + p[base + j];
        v->vector[base + j] = LowBits8(sum / (count + 1));
      }
    }
    v->count += 1;
  }
  v->norm = SpeakerVectorNorm(v->vector, v->dim);
}

uint16_t SpeakerVectorNorm(const int8_t* vector, uint32_t dim) {
  uint32_t sum = 0;  // wraps like the blocks' sum of squares over a zero-padded vector
  for (uint32_t i = 0; i < dim; ++i) sum += static_cast<uint32_t>(vector[i] * vector[i]);
  return ISqrt32(sum);
}

int SpeakerEnroll(const SpeakerConfig* config, SpeakerEmbedding* embedding, SpeakerVector* v,
                  float* progress) {
  SpeakerVectorAddUtterance(v->count != 0 ? 1 : 0, config, embedding, v);
  *progress = 1.0f - 1.0f / (static_cast<float>(v->count) + 1.0f);  // single precision
  return v->count >= kEnrollCompleteCount ? 1 : 0;
}

}  // namespace hotword
