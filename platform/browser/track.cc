// Audio tracks: a source of 16-bit interleaved samples (a WAV file read at creation, raw PCM read
// from a file descriptor by a thread of the track, or given samples) cut into buffers of the
// configured duration and lent to the module from a pool of the configured count.
//
// Every completion is a loop task: Pump looks at the pending request, the pool and the source, and
// posts the completion once it can be answered. A lent buffer is a resource of its own that
// lives until it is recycled, so a second recycle finds a dead id and counts as a fault.
#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/browser/browser_internal.h"

namespace hotword {
namespace browser {
namespace internal {
namespace {

constexpr int32_t kDefaultBufferCount = 4;
constexpr int32_t kDefaultDurationMs = 100;
constexpr int32_t kMinBufferCount = 1;
constexpr int32_t kMaxBufferCount = 16;
constexpr int32_t kMinDurationMs = 10;
constexpr int32_t kMaxDurationMs = 1000;
// Pairs, not single integers. It bounds the scan of an attribute list that has no terminator.
constexpr int kMaxAttributes = 64;
// Size of one read in bytes; Answer also uses it, counted in samples, as the least amount worth
// erasing.
constexpr size_t kRawReadBytes = 65536;

// -1 until a buffer has been delivered. Atomic, so LastLentFrame can read it without a lock.
std::atomic<int64_t> g_last_lent_frame{-1};
bool g_refusing = false;  // main thread

// Holds its own copy of the samples, so what the module writes through GetDataBuffer never reaches
// the track's source. The two reported values are what the module is told and may differ from the
// real layout, which is always 16-bit with the given channels.
class AudioBufferResource : public Resource {
 public:
  AudioBufferResource() : Resource(ResourceType::kAudioBuffer) {}
  PP_Resource track = 0;
  std::vector<int16_t> data;  // interleaved
  int64_t first_frame = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t reported_sample_size = 2;
  uint32_t reported_channels = 0;
};

// Main-thread state plus a source that a reader thread may append to. The samples, next_sample and
// source_eof need source_mutex once the reader runs. OnLastRelease needs a shared pointer to the
// object itself, so a track must be created as a shared_ptr.
class Track : public Resource, public std::enable_shared_from_this<Track> {
 public:
  Track() : Resource(ResourceType::kTrack) {
    info.buffer_count = kDefaultBufferCount;
    info.duration_ms = kDefaultDurationMs;
  }
  // Also covers tracks dropped by ResourceRemove or ResourcesReset, which skip OnLastRelease.
  // Destroying a thread that is still joinable would end the process.
  ~Track() override { StopReader(); }

  void OnLastRelease() override;
  void StartReader(int fd);
  void StopReader();
  // Frames the source holds and whether it will give more.
  void SourceState(int64_t* frames, bool* eof);
  // Counts the pending request as outstanding work of the loop while it waits for the reader.
  void UpdateOutstanding();

  // What the page reads (TrackGetInfo): the settings and the counts of the buffers lent, held
  // here once. The pool's settings start at their defaults; the next buffer starts at frame
  // info.frames_delivered.
  TrackInfo info;
  uint32_t source_channels = 0;  // of the source's samples; above info.channels when mixed down
  uint32_t reported_sample_size = 2;
  uint32_t reported_channels = 0;
  bool realtime = false;

  // The source, shared with the reader thread.
  std::mutex source_mutex;
  std::vector<int16_t> samples;
  // Moves by whole frames, so it stays a multiple of source_channels.
  size_t next_sample = 0;  // first sample not yet cut into a buffer
  // True from the start because given samples and WAV files never grow; StartReader clears it for
  // a raw stream.
  bool source_eof = true;
  std::atomic<bool> reader_alive{false};

  // Main thread from here on.
  PendingCompletion request;   // GetBuffer's
  // The caller's memory, written when the completion runs, so it must stay valid until then.
  PP_Resource* out = nullptr;  // where the pending request's buffer goes
  LoopWork waiting_for_source;
  // Keeps pumps that come from a recycle or the reader from queuing a second timer for the same
  // buffer.
  bool timer_queued = false;  // a paced delivery waits for its time
  bool clock_started = false;
  Clock::time_point clock_start;
  // Set by Close and by the last release; destroyed is set by the last release alone and turns the
  // answer from failed into aborted.
  bool closed = false;
  bool destroyed = false;
  std::function<void()> ended_handler;

 private:
  void ReadLoop(int fd);
  std::thread reader_;
  // A pipe that ends the reader's wait: it polls [0], and StopReader writes to [1].
  int wake_[2] = {-1, -1};
};

void Pump(const std::shared_ptr<Track>& track);

// The task carries the id instead of a pointer, so a queued pump neither keeps a track alive nor
// touches one that is gone. The reader thread comes back to the main thread this way.
void PostPump(PP_Resource id) {
  LoopPost([id] {
    std::shared_ptr<Track> track = ResourceGet<Track>(id, ResourceType::kTrack);
    if (track) Pump(track);
  });
}

// Counts whole frames only: 7 uncut samples of a stereo source are 3 frames, and the last sample
// waits for its partner. source_channels must be above 0.
void Track::SourceState(int64_t* frames, bool* eof) {
  std::lock_guard<std::mutex> lock(source_mutex);
  *frames = static_cast<int64_t>((samples.size() - next_sample) / source_channels);
  *eof = source_eof;
}

void Track::StartReader(int fd) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return;  // source_eof stays true: the track has no audio
  }
  // Both flags are set before the thread exists. Set afterwards, they could overwrite the end that
  // a short stream has already reported.
  source_eof = false;
  reader_alive = true;
  try {
    reader_ = std::thread([this, fd] { ReadLoop(fd); });
  } catch (const std::system_error&) {
    source_eof = true;  // no reader: the track has no audio
    reader_alive = false;
  }
}

// Wakes the reader, waits for it, and closes the pipe only then, since the reader polls it to the
// last. A second call does nothing, as the thread is no longer joinable and the ends are -1. It
// must not run on the reader thread, which would join itself. The source descriptor is left open.
void Track::StopReader() {
  if (reader_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Turns the byte stream into little-endian 16-bit samples. A read may end inside a sample: 01 02
// 03 gives 0x0201 and keeps 03, and a next read starting with 04 completes 0x0403. A byte left
// over at the end of the stream is dropped.
void Track::ReadLoop(int fd) {
  std::vector<uint8_t> bytes(kRawReadBytes);
  bool have_odd = false;
  uint8_t odd = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the data, so a stop wins even when more audio is ready.
    if (ready < 0 || fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    // The descriptor may be non-blocking, and then EAGAIN just means going back to poll.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file and a read error both end the source in the same way.
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(source_mutex);
      size_t i = 0;
      if (have_odd) {
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(odd | (bytes[0] << 8))));
        have_odd = false;
        i = 1;
      }
      for (; i + 1 < static_cast<size_t>(n); i += 2) {
        samples.push_back(
            static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
      }
      if (i < static_cast<size_t>(n)) {
        odd = bytes[i];
        have_odd = true;
      }
    }
    // Posted after the lock is released, once for each read that brought bytes, since these may
    // complete a waiting buffer.
    PostPump(id());
  }
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    source_eof = true;
  }
  // The pump that sees the end runs after this, on the main thread.
  PostPump(id());
  reader_alive = false;
}

// A request waits for the reader when the pool has a buffer for it and the source may still give
// audio: the loop is not idle then. A request waiting for a recycle, or answered (its completion
// queued), is not outstanding work.
void Track::UpdateOutstanding() {
  // Starting from true makes each case without a wait for the reader, such as a full pool or a
  // closed track, end in Set(false).
  bool source_ended = true;
  if (request.waiting() && !closed && info.buffers_out < info.buffer_count) {
    std::lock_guard<std::mutex> lock(source_mutex);
    source_ended = source_eof;
  }
  waiting_for_source.Set(!source_ended);
}

// Acts once per track. The handler is posted, not called, so it never runs inside the caller's own
// work.
void MarkEnded(const std::shared_ptr<Track>& track) {
  if (track->info.ended) return;
  track->info.ended = true;
  if (track->ended_handler) LoopPost(track->ended_handler);
}

// Hands the buffer to the pending request (a task): writes the out-parameter, then the completion.
void Deliver(const std::shared_ptr<Track>& track, PP_Resource buffer_id, int64_t first_frame) {
  track->request.Post(track, [track, buffer_id, first_frame] {
    TrackInfo& info = track->info;
    // Checked again because this runs later than Answer, and the track may have been released or
    // requests refused in between. The buffer already has an id and a place in the pool, so both
    // are given back.
    if (track->destroyed || g_refusing) {
      ResourceRemove(buffer_id);
      --info.buffers_out;
      return PP_ERROR_ABORTED;
    }
    *track->out = buffer_id;
    ++info.buffers_delivered;
    info.last_buffer_frame = first_frame;
    g_last_lent_frame = first_frame;
    int64_t frames = 0;
    bool eof = false;
    track->SourceState(&frames, &eof);
    // The end is marked together with the last buffer when the source is already known to be
    // finished, without waiting for another request to fail.
    if (frames == 0 && eof) MarkEnded(track);
    return PP_OK;
  });
}

// Answers the pending request when it can be answered: with a buffer, or with its failure.
void Answer(const std::shared_ptr<Track>& track) {
  // The order of the checks decides the answer: abort, then closed, then end of audio, then a full
  // pool. A drained track therefore fails a request at once even while its buffers are all lent.
  if (!track->request.waiting()) return;
  if (track->destroyed || g_refusing) {
    track->request.Post(track, PP_ERROR_ABORTED);
    return;
  }
  if (track->closed) {
    track->request.Post(track, PP_ERROR_FAILED);
    return;
  }
  int64_t available = 0;
  bool eof = false;
  track->SourceState(&available, &eof);
  if (available == 0 && eof) {
    MarkEnded(track);
    track->request.Post(track, PP_ERROR_FAILED);
    return;
  }
  TrackInfo& info = track->info;
  if (info.buffers_out >= info.buffer_count) return;  // waits for a recycle
  // 100 ms at 16000 Hz is 1600 frames. At least 1, because a very low rate would round to 0: 10 ms
  // at 50 Hz is half a frame.
  const int64_t per_buffer =
      std::max<int64_t>(1, int64_t{info.duration_ms} * info.sample_rate / 1000);
  if (available < per_buffer && !eof) return;  // waits for the source
  // The last buffer may be short: with 700 frames left of a wanted 1600 and the source ended, it
  // holds 700.
  const int64_t frames = std::min(available, per_buffer);
  if (track->realtime) {
    const Clock::time_point now = Clock::now();
    // The clock starts with the first request that gets this far, not when the track is created.
    if (!track->clock_started) {
      track->clock_started = true;
      track->clock_start = now;
    }
    // A buffer is there once its last frame would have been captured.
    const Clock::time_point due =
        track->clock_start +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(info.frames_delivered + frames) / info.sample_rate));
    // Due times count from the clock's start, so they do not drift. With 1600 frames at 16000 Hz
    // the buffers are due at 100 ms, 200 ms and so on, and a module that asks late gets the
    // overdue ones without waiting.
    if (now < due) {
      if (!track->timer_queued) {
        track->timer_queued = true;
        // Rounded up, so that 0.4 ms becomes 1 ms; rounding down would wake the task before the
        // buffer is due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        const PP_Resource id = track->id();
        LoopPost(
            [id] {
              std::shared_ptr<Track> t = ResourceGet<Track>(id, ResourceType::kTrack);
              if (!t) return;
              t->timer_queued = false;
              Pump(t);
            },
            wait);
      }
      return;
    }
  }
  auto buffer = std::make_shared<AudioBufferResource>();
  buffer->track = track->id();
  buffer->first_frame = info.frames_delivered;
  buffer->sample_rate = info.sample_rate;
  buffer->channels = info.channels;
  buffer->reported_sample_size = track->reported_sample_size;
  buffer->reported_channels = track->reported_channels;
  {
    // Held for the whole cut, because an append by the reader may move the samples in memory.
    std::lock_guard<std::mutex> lock(track->source_mutex);
    const uint32_t source_channels = track->source_channels;
    // In samples of the source: 1600 stereo frames take 3200, even when the buffer gets 1600 mixed
    // samples.
    const size_t count = static_cast<size_t>(frames) * source_channels;
    const auto begin = track->samples.begin() + static_cast<std::ptrdiff_t>(track->next_sample);
    if (source_channels == info.channels) {
      buffer->data.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
    } else {
      buffer->data.resize(static_cast<size_t>(frames));
      SamplesMixDown(track->samples.data() + track->next_sample, buffer->data.size(),
                     source_channels, buffer->data.data());
    }
    track->next_sample += count;
    // A stream read as it arrives drops what was cut already.
    if (track->reader_alive && track->next_sample > kRawReadBytes &&
        track->next_sample * 2 > track->samples.size()) {
      // The cut part must be more than half of the vector, so an erase moves fewer samples than it
      // drops: with 70000 of 130000 cut, 60000 move. Tracks without a running reader keep their
      // samples.
      track->samples.erase(
          track->samples.begin(),
          track->samples.begin() + static_cast<std::ptrdiff_t>(track->next_sample));
      track->next_sample = 0;
    }
  }
  info.frames_delivered += frames;
  // Read before the next line moves the buffer into the table and leaves this pointer empty.
  const int64_t first_frame = buffer->first_frame;
  const PP_Resource buffer_id = ResourceAdd(std::move(buffer));
  // Counted here, before the module has the buffer, so a delivery still in the queue takes its
  // place in the pool.
  ++info.buffers_out;
  info.max_buffers_out = std::max(info.max_buffers_out, info.buffers_out);
  Deliver(track, buffer_id, first_frame);
}

// To be called on the main thread after anything that may unblock a request: a new request, a
// recycle, new audio, the timer or new settings. Answer goes first, because the outstanding state
// depends on whether the request still waits.
void Pump(const std::shared_ptr<Track>& track) {
  Answer(track);
  track->UpdateOutstanding();
}

// The flags are set first, so a delivery task still in the queue sees a destroyed track. The
// reader is joined before the request is aborted. shared_from_this works because ResourceRelease
// still holds the object.
void Track::OnLastRelease() {
  destroyed = true;
  closed = true;
  StopReader();
  request.Abort(shared_from_this());
  UpdateOutstanding();
}

std::shared_ptr<Track> GetTrack(PP_Resource id) {
  return ResourceGet<Track>(id, ResourceType::kTrack);
}

// --- PPB_MediaStreamAudioTrack ------------------------------------------------------------------

PP_Bool IsMediaStreamAudioTrack(PP_Resource resource) {
  CheckMainThread();
  return GetTrack(resource) ? PP_TRUE : PP_FALSE;
}

// Settings apply together or not at all: a count of 8 with a duration of 5 ms changes neither, as
// 5 is below the minimum. Such an error reaches the callback, while the call itself returns
// pending. A null list keeps the settings and still marks the track configured.
int32_t Configure(PP_Resource track_id, const int32_t attrib_list[],
                  PP_CompletionCallback callback) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  if (!track) return PP_ERROR_BADRESOURCE;
  if (callback.func == nullptr) return PP_ERROR_BADARGUMENT;
  int32_t count = track->info.buffer_count;
  int32_t duration = track->info.duration_ms;
  int32_t result = PP_OK;
  if (attrib_list != nullptr) {
    int i = 0;
    for (; i < kMaxAttributes && attrib_list[2 * i] != PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE; ++i) {
      const int32_t attribute = attrib_list[2 * i];
      const int32_t value = attrib_list[2 * i + 1];
      if (attribute == PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS && value >= kMinBufferCount &&
          value <= kMaxBufferCount) {
        count = value;
      } else if (attribute == PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION && value >= kMinDurationMs &&
                 value <= kMaxDurationMs) {
        duration = value;
      } else {
        result = PP_ERROR_BADARGUMENT;
      }
    }
    // The terminator must come within the first 64 pairs; a full scan without one is an error.
    if (i == kMaxAttributes) result = PP_ERROR_BADARGUMENT;
  }
  if (result == PP_OK) {
    // Lowering the count takes no buffer back: with 3 lent and a new count of 2, the next buffer
    // waits for two recycles.
    track->info.buffer_count = count;
    track->info.duration_ms = duration;
    track->info.configured = true;
  }
  // The callback comes before the pump, which may answer a waiting request under the new settings.
  // Only the id is kept, so the callback runs even if the track has gone.
  LoopPost([callback, result, track_id] {
    callback.func(callback.user_data, result);
    PostPump(track_id);
  });
  return PP_OK_COMPLETIONPENDING;
}

// Sample size and channels are the reported values, not those of the data. An unknown attribute
// leaves *value untouched.
int32_t GetAttrib(PP_Resource track_id, PP_MediaStreamAudioTrack_Attrib attrib, int32_t* value) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  if (!track) return PP_ERROR_BADRESOURCE;
  if (value == nullptr) return PP_ERROR_BADARGUMENT;
  switch (attrib) {
    case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS:
      *value = track->info.buffer_count;
      return PP_OK;
    case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION:
      *value = track->info.duration_ms;
      return PP_OK;
    case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_RATE:
      *value = static_cast<int32_t>(track->info.sample_rate);
      return PP_OK;
    case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_SIZE:
      *value = static_cast<int32_t>(track->reported_sample_size);
      return PP_OK;
    case PP_MEDIASTREAMAUDIOTRACK_ATTRIB_CHANNELS:
      *value = static_cast<int32_t>(track->reported_channels);
      return PP_OK;
    default:
      return PP_ERROR_BADARGUMENT;
  }
}

PP_Bool HasEnded(PP_Resource track_id) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  // A closed track counts as ended even with audio left; an unknown id does not.
  return track && (track->info.ended || track->closed) ? PP_TRUE : PP_FALSE;
}

int32_t GetBuffer(PP_Resource track_id, PP_Resource* buffer, PP_CompletionCallback callback) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  if (!track) return PP_ERROR_BADRESOURCE;
  if (buffer == nullptr || callback.func == nullptr) return PP_ERROR_BADARGUMENT;
  if (track->request.pending()) return PP_ERROR_INPROGRESS;
  // The request and its out pointer must both be in place before Pump, which does nothing without
  // a waiting request. The buffer itself arrives through the loop, never before this returns.
  track->request.Begin(callback);
  track->out = buffer;
  Pump(track);
  return PP_OK_COMPLETIONPENDING;
}

int32_t RecycleBuffer(PP_Resource track_id, PP_Resource buffer_id) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  std::shared_ptr<AudioBufferResource> buffer =
      ResourceGet<AudioBufferResource>(buffer_id, ResourceType::kAudioBuffer);
  // A buffer of another track is a fault too: it is counted against the track named in the call,
  // and the buffer stays lent.
  if (!track || !buffer || buffer->track != track_id) {
    CountRecycleFault();
    if (track) ++track->info.recycle_faults;
    return PP_ERROR_BADRESOURCE;
  }
  // Ends the buffer whatever references the module added, so pointers from GetDataBuffer must not
  // be used afterwards.
  ResourceRemove(buffer_id);
  --track->info.buffers_out;
  ++track->info.recycles;
  Pump(track);
  return PP_OK;
}

// Buffers already lent stay readable and can still be recycled. A second call does nothing.
void Close(PP_Resource track_id) {
  CheckMainThread();
  std::shared_ptr<Track> track = GetTrack(track_id);
  if (!track || track->closed) return;
  track->closed = true;
  track->StopReader();
  track->request.Abort(track);
  track->UpdateOutstanding();
}

// --- PPB_AudioBuffer ----------------------------------------------------------------------------

std::shared_ptr<AudioBufferResource> GetBufferResource(PP_Resource id) {
  CheckMainThread();
  // Null once the buffer is recycled, and the getters below then return their 0, null or unknown
  // value.
  return ResourceGet<AudioBufferResource>(id, ResourceType::kAudioBuffer);
}

PP_Bool IsAudioBuffer(PP_Resource resource) {
  return GetBufferResource(resource) ? PP_TRUE : PP_FALSE;
}

double GetTimestamp(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  if (!buffer) return 0;
  // Seconds since the track's first frame: frame 3200 at 16000 Hz gives 0.2. The rate is never 0,
  // as TrackCreate refuses such a source.
  return static_cast<double>(buffer->first_frame) / buffer->sample_rate;
}

uint32_t GetSampleRate(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  return buffer ? buffer->sample_rate : 0;
}

uint32_t GetSampleSize(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  return buffer ? buffer->reported_sample_size : uint32_t{PP_AUDIOBUFFER_SAMPLESIZE_UNKNOWN};
}

uint32_t GetNumberOfChannels(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  return buffer ? buffer->reported_channels : 0;
}

// Counts the samples of all channels: 1600 stereo frames are 3200.
uint32_t GetNumberOfSamples(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  return buffer ? static_cast<uint32_t>(buffer->data.size()) : 0;
}

void* GetDataBuffer(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  return buffer ? buffer->data.data() : nullptr;
}

uint32_t GetDataBufferSize(PP_Resource id) {
  auto buffer = GetBufferResource(id);
  // Uses the real 2 bytes per sample whatever sample size is reported, so 3200 samples are 6400
  // bytes.
  return buffer ? static_cast<uint32_t>(buffer->data.size() * sizeof(int16_t)) : 0;
}

}  // namespace

// The flag is set first, so each pump ends a waiting request as aborted. Turning refusal off again
// does not bring those requests back.
void TracksRefuseRequests(bool refuse) {
  g_refusing = refuse;
  if (!refuse) return;
  for (const auto& resource : ResourcesOfType(ResourceType::kTrack)) {
    Pump(std::static_pointer_cast<Track>(resource));
  }
}

void TracksStopReaders() {
  for (const auto& resource : ResourcesOfType(ResourceType::kTrack)) {
    const auto track = std::static_pointer_cast<Track>(resource);
    // The reader sets source_eof as it leaves, so the update after it no longer counts a wait.
    // Audio read so far can still be cut into buffers.
    track->StopReader();
    track->UpdateOutstanding();
  }
}

int64_t LastLentFrame() { return g_last_lent_frame.load(); }

void TracksReset() {
  g_last_lent_frame = -1;
  g_refusing = false;
}

const PPB_MediaStreamAudioTrack_0_1 kTrackTable = {
    IsMediaStreamAudioTrack, Configure, GetAttrib, HasEnded, GetBuffer, RecycleBuffer, Close};
const PPB_AudioBuffer_0_1 kAudioBufferTable = {
    IsAudioBuffer,       GetTimestamp,       GetSampleRate, GetSampleSize,
    GetNumberOfChannels, GetNumberOfSamples, GetDataBuffer, GetDataBufferSize};

}  // namespace internal

namespace {

// Full scale is 32768: 0.5 gives 16384, -1.0 gives -32768, and 1.0 is held at 32767.
int16_t SampleFromFloat(float value) {
  // NaN fails both range checks below and would reach lrint, whose result is then unspecified.
  if (std::isnan(value)) return 0;
  const float scaled = value * 32768.0f;
  if (scaled <= -32768.0f) return INT16_MIN;
  if (scaled >= 32767.0f) return INT16_MAX;
  return static_cast<int16_t>(std::lrint(scaled));
}

}  // namespace

// Decodes the whole file into interleaved shorts. error must not be null, and on failure audio may
// already be partly filled.
bool SoundFileRead(const std::string& path, SoundFileAudio* audio, std::string* error) {
  // libsndfile wants the format field to be 0 when it opens an ordinary file for reading.
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  bool ok = info.channels > 0 && info.samplerate > 0 && info.frames >= 0;
  if (!ok) *error = path + ": no audio";
  const size_t channels = ok ? static_cast<size_t>(info.channels) : 0;
  if (ok) {
    audio->sample_rate = static_cast<uint32_t>(info.samplerate);
    audio->channels = static_cast<uint32_t>(info.channels);
    try {
      audio->samples.assign(static_cast<size_t>(info.frames) * channels, 0);
    } catch (const std::bad_alloc&) {
      ok = false;
      *error = path + ": too large";
    }
  }
  if (ok) {
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    sf_count_t got = 0;
    if (encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE) {
      // libsndfile's own conversion to shorts either truncates to -1, 0, 1 or, scaled, normalises
      // each file to its peak; read the floats and scale them here.
      constexpr sf_count_t kChunkFrames = 4096;
      std::vector<float> chunk(static_cast<size_t>(kChunkFrames) * channels);
      sf_count_t n = 0;
      while (got < info.frames &&
             (n = sf_readf_float(file, chunk.data(), std::min(kChunkFrames, info.frames - got))) >
                 0) {
        int16_t* out = audio->samples.data() + static_cast<size_t>(got) * channels;
        for (size_t i = 0; i < static_cast<size_t>(n) * channels; ++i) {
          out[i] = SampleFromFloat(chunk[i]);
        }
        got += n;
      }
    } else {
      got = std::max<sf_count_t>(sf_readf_short(file, audio->samples.data(), info.frames), 0);
    }
    // Cuts the vector to what was really decoded, since the header may promise more frames than
    // the file holds.
    audio->samples.resize(static_cast<size_t>(got) * channels);
  }
  sf_close(file);
  return ok;
}

void SamplesMixDown(const int16_t* interleaved, size_t frames, uint32_t channels, int16_t* mono) {
  for (size_t frame = 0; frame < frames; ++frame) {
    int32_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[frame * channels + c];
    // The sum is 32 bits wide so that adding channels does not wrap at 16. The signed divisor
    // matters, as an unsigned one would turn a negative sum into a huge value. The average
    // truncates towards 0: 100 and -103 give -1.
    mono[frame] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
  }
}

// A WAV path wins over a descriptor, and a descriptor over given samples. Returns 0 with a message
// in error when the source cannot be used.
PP_Resource TrackCreate(const TrackSpec& feed, std::string* error) {
  using internal::Track;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  auto track = std::make_shared<Track>();
  int raw_fd = -1;
  if (!feed.wav_path.empty()) {
    SoundFileAudio audio;
    if (!SoundFileRead(feed.wav_path, &audio, error)) return 0;
    track->info.sample_rate = audio.sample_rate;
    track->source_channels = audio.channels;
    track->samples = std::move(audio.samples);
  } else {
    if (feed.sample_rate == 0 || feed.channels == 0) {
      *error = "sample rate and channel count must be above 0";
      return 0;
    }
    track->info.sample_rate = feed.sample_rate;
    track->source_channels = feed.channels;
    if (feed.raw_fd >= 0) {
      // Reading the flags fails for a descriptor that is not open, so the error shows here and not
      // as a silent track.
      if (fcntl(feed.raw_fd, F_GETFL) < 0) {
        *error = "not an open file descriptor: " + std::to_string(feed.raw_fd);
        return 0;
      }
      raw_fd = feed.raw_fd;
    } else {
      track->samples = feed.samples;
      // Drops a partial last frame: 7 stereo samples become 6.
      track->samples.resize(track->samples.size() / feed.channels * feed.channels);
    }
  }
  // With mono set and more source channels than one, this differs from source_channels, and Answer
  // then mixes down.
  track->info.channels = feed.mono ? 1 : track->source_channels;
  track->realtime = feed.realtime;
  track->reported_sample_size = feed.reported_sample_size;
  track->reported_channels = feed.reported_channels.value_or(track->info.channels);
  // The reader posts to the track by its id: registered first, so that it never reads one unset.
  const PP_Resource id = internal::ResourceAdd(track);
  if (raw_fd >= 0) track->StartReader(raw_fd);
  internal::PageHoldResource(id);
  return id;
}

// Returns a snapshot that does not follow later changes; an unknown id gives a default TrackInfo.
TrackInfo TrackGetInfo(PP_Resource track_id) {
  std::shared_ptr<internal::Track> track = internal::GetTrack(track_id);
  return track ? track->info : TrackInfo();
}

void TrackSetEndedHandler(PP_Resource track_id, std::function<void()> handler) {
  std::shared_ptr<internal::Track> track = internal::GetTrack(track_id);
  if (!track) return;
  track->ended_handler = std::move(handler);
  // A handler set after the end is still told, through the loop like the others.
  if (track->info.ended && track->ended_handler) LoopPost(track->ended_handler);
}

}  // namespace browser
}  // namespace hotword
