/* The engine's public calls: open a model from model-file bytes, open detectors on it, feed 16-bit
 * audio, read detections, and work on speaker slots (voice prints).
 *
 * C-compatible and self-contained. No global state: handles are independent; a detector is used by
 * one thread at a time. A ModelHandle is only read once ModelOpen has returned, so detectors on one
 * model may be opened and run on different threads at the same time (the model's event callback is
 * then called from each of those threads). Nothing is logged; failures are NULL handles or a
 * SpeakerStatus.
 *
 * Order of use: ModelOpen -> DetectorOpen -> any number of DetectorProcessAudio and slot calls ->
 * DetectorClose -> ModelClose -> free the model bytes. The model points into the model-file bytes
 * (weights, biases, trailer), so they must stay alive and unchanged until ModelClose. */
#ifndef ENGINE_ENGINE_H_
#define ENGINE_ENGINE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ModelHandle ModelHandle;       /* opaque: an opened, read-only model */
typedef struct DetectorHandle DetectorHandle; /* opaque: the run-time state of one listener */

/* Gate events passed to an EventCallback, from inside DetectorProcessAudio. */
enum {
  kEventGateClosed = 1, /* the gate closed; the main decision state has just been reset */
  kEventCaughtUp = 2,   /* the main network reached the live step after the gate opened */
  kEventGateOpened = 3  /* the gate opened; the replay of the held steps follows */
};
typedef void (*EventCallback)(int32_t event, void* context);

/* Upper bound in bytes on the memory of one handle: the sum of the sizes of everything a model
 * (ModelOpen) or a detector (DetectorOpen) allocates. Real models need a small fraction of it; a
 * model file whose sizes would need more is refused like any other bad model (the open call
 * returns NULL) before the memory is requested. */
enum { kHandleMemoryLimit = 64 * 1024 * 1024 };

/* Upper bound on the work a model may ask for per 10 ms of audio, counted in multiply-adds of the
 * network kernels (other work converted at what it costs next to them): the front end's frames,
 * the gate and main networks with their decisions (the best-path search over the full history)
 * and the replay of held steps when the gate opens, scaled from one network step to 10 ms at the
 * model's sample rate. ModelOpen refuses (returns NULL) a model whose count exceeds it, and one
 * whose speaker network (run only on a detection, once for each step of the keyword) takes more
 * than it per replayed step or more than 100 times it for a detection's whole replay;
 * DetectorOpen refuses the same for the speaker slots it is asked for. A model at the limit runs
 * at least 10 times faster than real time on one core of a 2.45 GHz x86-64 server (20 times or
 * more as measured); the reference models need 2 to 8 % of it. */
enum { kStepWorkLimit = 20000000 };

struct PhraseHistory; /* internal to the engine */

/* One keyword phrase of the main decision, as of the last network step. */
typedef struct PhraseState {
  uint32_t detected;              /* 1 when the phrase fired on the last step */
  uint32_t score;                 /* Q15 best-path score, 32768 = 1.0 */
  int64_t start_ms;               /* start of the best path in milliseconds; -1 after a reset */
  int64_t end_ms;                 /* end of the best path in milliseconds */
  struct PhraseHistory* history;  /* internal */
} PhraseState;

/* Filled completely by every DetectorProcessAudio call. The pointers point into the detector: valid
 * until it is closed; the next call overwrites what they point to. */
typedef struct DetectionResult {
  uint32_t version;             /* always 1 */
  uint32_t detected;            /* 1 when a keyword phrase was detected in this call */
  uint32_t periodic;            /* always 0 in this engine */
  const PhraseState* phrases;   /* main decision's phrase states; NULL when no network step ran */
  uint32_t phrase_count;        /* entries of phrases; 0 when no network step ran */
  uint32_t speaker_slots;       /* the detector's number of speaker slots */
  int32_t speaker_index;        /* slot accepted by the speaker check, else -1 */
  const float* speaker_scores;  /* per-slot cosine scores of the last check; NULL when none ran */
} DetectionResult;

/* Result codes of the speaker-slot calls. */
typedef int32_t SpeakerStatus;
enum {
  kSpeakerOk = 0,             /* success; for DetectorEnrollSpeaker: enrolment complete */
  kSpeakerBadSlot = 1,        /* slot below 0 or not below the detector's slot count; also the
                                 status of enrolment and reset on a model without a speaker
                                 network, whose slots cannot hold a voice print */
  kSpeakerBadBlob = 2,        /* a voice print that does not parse, belongs to another model or
                                 whose norm does not match its vector; the slot is left as it was */
  kSpeakerBufferTooSmall = 3, /* the voice print does not fit the caller's buffer */
  kSpeakerNeedMore = 4        /* enrolment needs more utterances */
};

/* Reads and verifies the model file (the digest in its trailer is checked when the trailer is longer
 * than 22 bytes) and builds the model for audio at sample_rate. event_callback may be NULL.
 * Returns NULL on any failure, with nothing left allocated. */
ModelHandle* ModelOpen(const void* data, uint32_t size, uint32_t sample_rate,
                       void* callback_context, EventCallback event_callback);
void ModelClose(ModelHandle* model);

/* A detector with speaker_slots (0 or more) empty voice-print slots. NULL on failure. */
DetectorHandle* DetectorOpen(const ModelHandle* model, int32_t speaker_slots);
void DetectorClose(DetectorHandle* detector);

/* Feeds count samples (mono, 16-bit). Stops early after the step that detects a phrase; *consumed
 * receives the samples taken, and the caller feeds the rest again. Allocates nothing.
 * Caller mistakes run nothing and crash nothing: with consumed or result NULL, or samples NULL and
 * count above 0, no sample is taken and no step runs; *consumed gets 0 and *result the outcome of
 * a call that ran no step, where each is given. A NULL detector likewise takes nothing. */
void DetectorProcessAudio(DetectorHandle* detector, const int16_t* samples, uint32_t count,
                          uint32_t* consumed, DetectionResult* result);

/* Bytes of a voice-print blob of this model; 0 when it has no speaker network. */
uint32_t ModelSpeakerBlobSize(const ModelHandle* model);

/* Enrols the embedding of the latest detected keyword into the slot. progress receives the
 * enrolment progress (0 .. 1). kSpeakerOk when complete, else kSpeakerNeedMore. */
SpeakerStatus DetectorEnrollSpeaker(DetectorHandle* detector, int32_t slot, float* progress);
SpeakerStatus DetectorResetSpeaker(DetectorHandle* detector, int32_t slot);
/* Writes the slot's voice print at the start of buffer (size from ModelSpeakerBlobSize). */
SpeakerStatus DetectorSaveSpeaker(DetectorHandle* detector, int32_t slot, void* buffer,
                                  uint32_t size);
/* Loads a voice print written by DetectorSaveSpeaker for this model; the blob is copied. A blob
 * whose stored norm differs from the norm of its vector (the rounded root of the sum of squares;
 * 1 for an empty voice print, count 0) is refused with kSpeakerBadBlob and the slot unchanged:
 * a smaller norm would let every speaker pass. Every voice print the engine writes loads. */
SpeakerStatus DetectorLoadSpeaker(DetectorHandle* detector, int32_t slot, const void* blob,
                                  uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* ENGINE_ENGINE_H_ */
