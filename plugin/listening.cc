#include "plugin/listening.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/engine.h"
#include "plugin/audio_ring.h"
#include "plugin/byte_blob.h"
#include "plugin/module_state.h"
#include "plugin/utterances.h"

namespace hotword {
namespace plugin {
namespace {

double MonotonicClockSeconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool AudioTablesPresent() { return g_ppb_audio_track != nullptr && g_ppb_audio_buffer != nullptr; }

// A request's completion carries the track it went to, so that its buffer goes back there even
// when the page has handed over another track (or a new instance) in the meantime.
void* TrackAsUserData(PP_Resource track) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(track));
}
PP_Resource TrackFromUserData(void* user_data) {
  return static_cast<PP_Resource>(reinterpret_cast<intptr_t>(user_data));
}

// Hands the buffer in hand back to the track that lent it.
void RecycleBuffer(PP_Resource track) { g_ppb_audio_track->RecycleBuffer(track, g_buffer); }

// Asks the track for the next buffer; a request the track does not take ends in OnAudioBuffer's
// first step. Without the audio tables the session halts here.
void RequestBuffer() {
  if (!AudioTablesPresent()) return;
  const int32_t result = g_ppb_audio_track->GetBuffer(
      g_track, &g_buffer, PP_MakeCompletionCallback(OnAudioBuffer, TrackAsUserData(g_track)));
  if (result != PP_OK_COMPLETIONPENDING) OnAudioBuffer(nullptr, result);
}

// Sets key (a string var made here and released once set) of dict to value.
void DictionarySet(PP_Var dict, const char* key, PP_Var value) {
  PP_Var key_var = MakeStringVar(key);
  g_ppb_var_dictionary->Set(dict, key_var, value);
  g_ppb_var->Release(key_var);
}

// Posts the newest g_capture_seconds of the ring to the page as a dictionary of its format and
// an array buffer of interleaved frames, oldest first. Posts nothing when a table is missing or
// memory runs out.
void PostCaptureDictionary() {
  if (g_ppb_var == nullptr || g_ppb_messaging == nullptr || g_ppb_var_dictionary == nullptr ||
      g_ppb_var_array_buffer == nullptr) {
    return;
  }
  const uint32_t frame_bytes = g_ring.channels * g_ring.bytes_per_sample;
  // The product of the setting and the rate can pass 32 bits; the ring never holds more than
  // its capacity, whose bytes fit 32 bits.
  const uint64_t wanted = static_cast<uint64_t>(g_capture_seconds) * g_ring.sample_rate;
  uint32_t frames =
      wanted < g_ring.capacity_frames ? static_cast<uint32_t>(wanted) : g_ring.capacity_frames;
  uint8_t* temporary = ByteBufferAlloc(static_cast<uint64_t>(frames) * frame_bytes);
  if (temporary == nullptr) return;
  AudioRingPeekLatest(&g_ring, temporary, &frames);
  const uint32_t bytes = frames * frame_bytes;

  PP_Var dict = g_ppb_var_dictionary->Create();
  DictionarySet(dict, "channels", PP_MakeInt32(static_cast<int32_t>(g_ring.channels)));
  DictionarySet(dict, "bytes_per_sample",
                PP_MakeInt32(static_cast<int32_t>(g_ring.bytes_per_sample)));
  DictionarySet(dict, "sample_rate", PP_MakeInt32(static_cast<int32_t>(g_ring.sample_rate)));
  PP_Var buffer = g_ppb_var_array_buffer->Create(bytes);
  void* mapped = g_ppb_var_array_buffer->Map(buffer);
  if (mapped == nullptr) {
    g_ppb_var->Release(dict);
    g_ppb_var->Release(buffer);
    ByteBufferFree(temporary);
    return;
  }
  if (bytes != 0) std::memcpy(mapped, temporary, bytes);
  ByteBufferFree(temporary);
  g_ppb_var_array_buffer->Unmap(buffer);
  DictionarySet(dict, "buffer", buffer);
  g_ppb_messaging->PostMessage(g_instance, dict);
  g_ppb_var->Release(dict);
  g_ppb_var->Release(buffer);
}

// The first buffer of a session opens the engine at the buffer's rate, sets up speaker slot 0
// and the capture ring, and posts "audio". False when the session halts (the buffer is then
// already handed back to track).
bool SessionSetUp(PP_Resource track, uint32_t sample_size, uint32_t sample_rate,
                  uint32_t channels) {
  if (sample_size != PP_AUDIOBUFFER_SAMPLESIZE_16_BITS || channels == 0) {
    RecycleBuffer(track);
    return false;
  }
  g_sample_rate = sample_rate;
  const int32_t speaker_slots = (g_speaker_data_present || g_mode == kEnrollFirst) ? 1 : 0;
  if (!EngineOpen(speaker_slots)) {
    RecycleBuffer(track);
    return false;
  }
  if (g_mode == kEnrollFirst) {
    if (DetectorResetSpeaker(g_detector, 0) != kSpeakerOk) {
      RecycleBuffer(track);  // the engine stays open
      return false;
    }
  } else if (g_speaker_data_present) {
    // A voice print the model refuses leaves slot 0 empty.
    DetectorLoadSpeaker(g_detector, 0, g_speaker_data.data, g_speaker_data.size);
  }
  if (g_capture_seconds != 0 &&
      !AudioRingInit(&g_ring, channels, 2, sample_rate, static_cast<double>(g_capture_seconds))) {
    EngineClose();
    RecycleBuffer(track);
    return false;
  }
  PostStringMessage(kPluginStrings[kStrAudio]);
  return true;
}

enum EnrollmentOutcome { kEnrollmentReport, kEnrollmentContinue, kEnrollmentHalt };

// An enrolment buffer after the detector and the ring have seen it: the post-roll's count, or a
// detection that refines the voice print and starts the post-roll.
EnrollmentOutcome EnrollmentStep(uint32_t n, uint32_t consumed, uint32_t sample_rate) {
  if (g_postroll_active) {
    g_postroll_left = n > g_postroll_left ? 0 : g_postroll_left - n;
    if (g_postroll_left != 0) return kEnrollmentContinue;
    g_postroll_active = false;
    StoreUtterance(&g_ring);
    return kEnrollmentReport;
  }
  g_utterance_index = g_mode == kEnrollFirst ? 0 : g_utterance_index + 1;
  float progress = 0.0f;
  DetectorEnrollSpeaker(g_detector, 0, &progress);  // the page decides how many to take
  if (!SpeakerDataUpdate()) return kEnrollmentHalt;
  const uint32_t half = sample_rate / 2;  // samples over all channels
  const uint32_t after = n - consumed;    // samples behind the detection, not given to the detector
  if (half <= after) {
    g_postroll_left = 0;
    StoreUtterance(&g_ring);
    return kEnrollmentReport;
  }
  g_postroll_left = half - after;
  g_postroll_active = true;
  return kEnrollmentContinue;
}

// The buffer in hand, accepted for the session.
struct AudioBufferView {
  const void* data;      // interleaved 16-bit samples
  uint32_t samples;      // all channels together
  uint32_t channels;     // at least 1
  uint32_t sample_rate;  // Hz
};

// Whether the buffer in hand goes to the detector: it is an audio buffer, the session was not
// stopped and its timeout has not run out, and the engine is open (the session's first buffer
// opens it). False when the callback ends here, with the buffer handed back to track where one is
// due.
bool AudioBufferAccept(PP_Resource track, AudioBufferView* view) {
  if (!AudioTablesPresent() || !g_ppb_audio_buffer->IsAudioBuffer(g_buffer)) return false;
  if (g_stopped) {
    RecycleBuffer(track);  // how a stopped session ends
    return false;
  }
  if (g_timeout_seconds != 0 &&
      g_monotonic_seconds() - g_start_time > static_cast<double>(g_timeout_seconds)) {
    RecycleBuffer(track);  // halts with the engine open
    PostStringMessage(kPluginStrings[kStrTimeout]);
    return false;
  }
  const uint32_t sample_size = g_ppb_audio_buffer->GetSampleSize(g_buffer);
  const uint32_t sample_rate = g_ppb_audio_buffer->GetSampleRate(g_buffer);
  const uint32_t channels = g_ppb_audio_buffer->GetNumberOfChannels(g_buffer);
  if (g_detector == nullptr) {
    if (!SessionSetUp(track, sample_size, sample_rate, channels)) return false;
  } else if (channels == 0) {
    RecycleBuffer(track);  // nothing to count frames by: the session halts
    return false;
  }
  const uint32_t samples = g_ppb_audio_buffer->GetNumberOfSamples(g_buffer);
  const void* data = g_ppb_audio_buffer->GetDataBuffer(g_buffer);
  if (data == nullptr && samples != 0) {
    RecycleBuffer(track);
    return false;
  }
  *view = AudioBufferView{data, samples, channels, sample_rate};
  return true;
}

// Whether a detection of a detection session counts: with a voice print held, only one whose
// speaker the engine accepts.
bool DetectionCounts(const DetectionResult& detection) {
  return !(g_speaker_data_present && detection.speaker_index == -1);
}

// A detection that counts: the capture when capture is on, "hotword", then the session stops.
void DetectionReport() {
  if (g_capture_seconds != 0) PostCaptureDictionary();
  PostStringMessage(kPluginStrings[kStrHotword]);
  StopListening();
}

}  // namespace

double (*g_monotonic_seconds)() = MonotonicClockSeconds;

bool EngineOpen(int32_t speaker_slots) {
  if (g_model_blob.data == nullptr || g_model_blob.size == 0) return false;
  g_model = ModelOpen(g_model_blob.data, g_model_blob.size, g_sample_rate, nullptr, nullptr);
  if (g_model == nullptr) {
    EngineClose();
    return false;
  }
  g_detector = DetectorOpen(g_model, speaker_slots);
  if (g_detector == nullptr) {
    EngineClose();
    return false;
  }
  return true;
}

void EngineClose() {
  DetectorClose(g_detector);
  g_detector = nullptr;
  ModelClose(g_model);
  g_model = nullptr;
  AudioRingFree(&g_ring);
}

void StopListening() {
  g_stopped = true;
  EngineClose();
  PostStringMessage(kPluginStrings[kStrStopped]);
}

void StartListening(ListenMode mode) {
  g_mode = mode;
  g_stopped = false;
  g_postroll_active = false;
  g_postroll_left = 0;
  g_start_time = g_monotonic_seconds();
  if (g_model_blob.data == nullptr || g_model_blob.size == 0) return;
  // A first enrolment begins a new speaker in an empty slot 0: an engine that is open (the
  // detection session after the download, with no slot or with the stored voice print in it) is
  // closed, and the first buffer opens it again with a slot and empties that.
  if (mode == kEnrollFirst && g_detector != nullptr) EngineClose();
  if (g_track != 0) {
    RequestBuffer();
    return;
  }
  if (g_sample_rate >= 1 && g_sample_rate <= kMaxSampleRate) {
    EngineClose();
    if (EngineOpen(0)) PostStringMessage(kPluginStrings[kStrAudio]);
  }
}

void OnTrackConfigured(void* /*user_data*/, int32_t result) {
  if (result == PP_OK) PostStringMessage(kPluginStrings[kStrMsConfigured]);
}

void OnAudioBuffer(void* user_data, int32_t result) {
  if (result != PP_OK) return;  // no buffer came: the capture halts
  const PP_Resource track = TrackFromUserData(user_data);
  AudioBufferView buffer;
  if (!AudioBufferAccept(track, &buffer)) return;

  DetectionResult detection = {};
  uint32_t consumed = 0;
  if (!g_postroll_active) {
    DetectorProcessAudio(g_detector, static_cast<const int16_t*>(buffer.data), buffer.samples,
                         &consumed, &detection);
  }
  if (g_capture_seconds != 0) {
    AudioRingWrite(&g_ring, static_cast<const uint8_t*>(buffer.data),
                   CaptureFrameCount(buffer.samples, buffer.channels, g_ring.channels,
                                     g_postroll_active, g_postroll_left));
  }
  RecycleBuffer(track);

  if (detection.detected != 0 || g_postroll_active) {
    bool report = false;
    if (IsEnrolment(g_mode)) {
      const EnrollmentOutcome outcome = EnrollmentStep(buffer.samples, consumed, buffer.sample_rate);
      if (outcome == kEnrollmentHalt) return;  // buffer back, engine open, nothing requested
      report = outcome == kEnrollmentReport;
    } else {
      report = DetectionCounts(detection);
    }
    if (report) {
      DetectionReport();
      return;
    }
  }
  RequestBuffer();
}

uint32_t CaptureFrameCount(uint32_t samples, uint32_t channels, uint32_t ring_channels,
                           bool postroll_active, uint32_t postroll_left) {
  if (channels == 0) return 0;
  uint32_t frames = samples / channels;
  if (postroll_active && samples > postroll_left) frames = postroll_left / channels;
  // A buffer with fewer channels than the ring's frames must not be read past its end.
  if (ring_channels > channels && frames > samples / ring_channels) frames = samples / ring_channels;
  return frames;
}

}  // namespace plugin
}  // namespace hotword
