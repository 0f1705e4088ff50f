// Audio tracks: buffers at the source's rate and channel count, the fixed pool, recycling faults,
// the end of the source, and the three kinds of source.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "testing/browser/browser_test.h"
#include "testing/browser/wav_file.h"

namespace hotword {
namespace browser {
namespace {

using testing::Ramp;

// A module-like consumer: asks for a buffer, keeps what it got, recycles it and asks again,
// until the track answers with an error.
struct Consumer {
  // MakeConsumer sets both tables and the track. Start calls through them unchecked, so a
  // default-made Consumer must not be started.
  const PPB_MediaStreamAudioTrack_0_1* track_table = nullptr;
  const PPB_AudioBuffer_0_1* buffer_table = nullptr;
  PP_Resource track = 0;
  // Filled in by the track before Got runs with PP_OK, and reused for every request.
  PP_Resource buffer = 0;
  std::vector<int16_t> samples;
  std::vector<uint32_t> sizes;  // samples of each buffer
  std::vector<double> timestamps;
  uint32_t rate = 0;
  uint32_t channels = 0;
  // PP_OK is zero and the errors are negative, so 1 can stand for neither of them. The tests run
  // the loop until this value changes.
  int32_t final_result = 1;  // 1 while running

  // Hands this object's address to the pending request, so the consumer must already be in its
  // final place and must stay alive until Got has seen an error.
  void Start() {
    const int32_t r = track_table->GetBuffer(track, &buffer, PP_MakeCompletionCallback(Got, this));
    ASSERT_EQ(r, PP_OK_COMPLETIONPENDING);
  }
  static void Got(void* self, int32_t result) {
    auto* c = static_cast<Consumer*>(self);
    // An error ends the chain: nothing is asked for again, so no callback holds this object's
    // address afterwards.
    if (result != PP_OK) {
      c->final_result = result;
      return;
    }
    const auto* b = c->buffer_table;
    ASSERT_EQ(b->IsAudioBuffer(c->buffer), PP_TRUE);
    c->rate = b->GetSampleRate(c->buffer);
    c->channels = b->GetNumberOfChannels(c->buffer);
    // Counts samples over all channels, not frames: 4410 stereo frames give n = 8820 and a data
    // size of 17640 bytes.
    const uint32_t n = b->GetNumberOfSamples(c->buffer);
    EXPECT_EQ(b->GetDataBufferSize(c->buffer), n * 2);
    EXPECT_EQ(b->GetSampleSize(c->buffer), PP_AUDIOBUFFER_SAMPLESIZE_16_BITS);
    const auto* data = static_cast<const int16_t*>(b->GetDataBuffer(c->buffer));
    // Copied before the recycle, because the buffer's handle, and with it the data, is given up
    // there.
    c->samples.insert(c->samples.end(), data, data + n);
    c->sizes.push_back(n);
    c->timestamps.push_back(b->GetTimestamp(c->buffer));
    // Recycled before the next request, so this consumer never holds more than one buffer of the
    // pool.
    EXPECT_EQ(c->track_table->RecycleBuffer(c->track, c->buffer), PP_OK);
    // The new request returns pending and completes in a later task of the loop, so the chain of
    // callbacks doesn't nest.
    c->Start();
  }
};

class TrackTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    tracks = GetTable<PPB_MediaStreamAudioTrack_0_1>(PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1);
    buffers = GetTable<PPB_AudioBuffer_0_1>(PPB_AUDIOBUFFER_INTERFACE_0_1);
    core = GetTable<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  }
  // Reports the creation error but doesn't stop the test, so a failed creation comes back as 0.
  // Tests that want a failure call TrackCreate themselves.
  PP_Resource Create(const TrackSpec& feed) {
    std::string error;
    const PP_Resource track = TrackCreate(feed, &error);
    EXPECT_NE(track, 0) << error;
    return track;
  }
  // Takes the list by value, since it appends the terminator that ends the attribute and value
  // pairs. The list and the recorder live until the completion has run.
  int32_t ConfigureAndWait(PP_Resource track, std::vector<int32_t> attributes) {
    attributes.push_back(PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE);
    testing::CompletionRecorder done;
    const int32_t r = tracks->Configure(track, attributes.data(), done.callback());
    // A refused list is pending here too: its PP_ERROR_BADARGUMENT comes through the callback and
    // is what this method returns.
    EXPECT_EQ(r, PP_OK_COMPLETIONPENDING);
    EXPECT_FALSE(done.ran);
    EXPECT_TRUE(RunUntil([&] { return done.ran; }));
    return done.result;
  }
  // Returns the consumer unstarted, so that the caller can start it where it will stay.
  Consumer MakeConsumer(PP_Resource track) {
    Consumer c;
    c.track_table = tracks;
    c.buffer_table = buffers;
    c.track = track;
    return c;
  }
  const PPB_MediaStreamAudioTrack_0_1* tracks = nullptr;
  const PPB_AudioBuffer_0_1* buffers = nullptr;
  const PPB_Core_1_0* core = nullptr;
};

TEST_F(TrackTest, BuffersCarryTheSourceRateAndChannelsInBuffersOfTheConfiguredDuration) {
  // The frames are per channel. The first case has 16000 * 100 / 1000 = 1600 frames to a buffer,
  // so its 4000 frames arrive as 1600, 1600 and 800.
  struct Case {
    uint32_t rate;
    uint32_t channels;
    int32_t duration_ms;
    size_t frames;
  } const kCases[] = {
      {16000, 1, 100, 4000},  // 2.5 buffers: the last one shorter
      {44100, 2, 100, 8820},  // exactly two buffers
      {48000, 6, 20, 1000},   // 960-frame buffers
      {8000, 1, 10, 79},      // 80-frame buffers: one short buffer only
      {22050, 3, 1000, 30000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    TrackSpec feed;
    // The samples are interleaved, so the source needs frames times channels of them: 1000 frames
    // of six channels are 6000 samples.
    feed.samples = Ramp(c.frames * c.channels);
    feed.sample_rate = c.rate;
    feed.channels = c.channels;
    const PP_Resource track = Create(feed);
    ASSERT_EQ(ConfigureAndWait(track, {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 2,
                                       PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, c.duration_ms}),
              PP_OK);
    Consumer consumer = MakeConsumer(track);
    consumer.Start();
    ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
    EXPECT_EQ(consumer.final_result, PP_ERROR_FAILED);  // the end of the source
    EXPECT_EQ(consumer.samples, feed.samples);
    EXPECT_EQ(consumer.rate, c.rate);
    EXPECT_EQ(consumer.channels, c.channels);
    // In frames, as the duration is the same for each channel: 20 ms at 48000 give 960 frames,
    // which are 5760 samples with six channels.
    const size_t per_buffer = static_cast<size_t>(c.duration_ms) * c.rate / 1000;
    for (size_t i = 0; i < consumer.sizes.size(); ++i) {
      // The last buffer holds what is left. In the first case, buffer 2 has min(1600, 4000 - 3200)
      // = 800 frames.
      const size_t expected = std::min(per_buffer, c.frames - i * per_buffer) * c.channels;
      EXPECT_EQ(consumer.sizes[i], expected) << "buffer " << i;
      // A timestamp is the position of the buffer's first frame in seconds: buffer 2 of the first
      // case starts at 3200 / 16000 = 0.2.
      EXPECT_DOUBLE_EQ(consumer.timestamps[i],
                       static_cast<double>(i * per_buffer) / static_cast<double>(c.rate));
    }
    // Rounds up, so a rest makes one more buffer and an exact fit doesn't: (4000 + 1599) / 1600 is
    // 3, and (8820 + 4409) / 4410 is 2.
    EXPECT_EQ(consumer.sizes.size(), (c.frames + per_buffer - 1) / per_buffer);
    EXPECT_TRUE(TrackGetInfo(track).ended);
    EXPECT_EQ(tracks->HasEnded(track), PP_TRUE);
    PageReleaseResource(track);
  }
}

TEST_F(TrackTest, WavFileOfAnyRateAndChannelsIsDeliveredAsItsSixteenBitSamples) {
  const std::string path = temp_dir() + "/stereo.wav";
  // Half a second of stereo: 22050 frames, which make exactly five buffers of 4410 frames.
  const std::vector<int16_t> samples = Ramp(44100 / 2 * 2);
  ASSERT_TRUE(testing::WriteWav(path, samples, 44100, 2));
  // Rate and channels are left unset in the spec, so the 44100 and 2 expected below can only come
  // from the file.
  TrackSpec feed;
  feed.wav_path = path;
  const PP_Resource track = Create(feed);
  Consumer consumer = MakeConsumer(track);
  consumer.Start();  // unconfigured: 4 buffers of 100 ms
  ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
  EXPECT_EQ(consumer.samples, samples);
  EXPECT_EQ(consumer.rate, 44100u);
  EXPECT_EQ(consumer.channels, 2u);
  EXPECT_EQ(consumer.sizes.front(), 4410u * 2);
  EXPECT_EQ(TrackGetInfo(track).buffer_count, 4);
  EXPECT_EQ(TrackGetInfo(track).duration_ms, 100);
  PageReleaseResource(track);

  // A file that can't be opened fails at creation, with handle 0 and an error text, and not later
  // at the first request.
  TrackSpec missing;
  missing.wav_path = temp_dir() + "/missing.wav";
  std::string error;
  EXPECT_EQ(TrackCreate(missing, &error), 0);
  EXPECT_FALSE(error.empty());
}

// Float and double files hold [-1, 1]: they are heard at the level of their 16-bit conversion,
// neither truncated to -1, 0, 1 nor normalised to their peak (a quiet file stays quiet), and
// values beyond full scale are clipped.
TEST_F(TrackTest, FloatingPointFilesAreScaledToSixteenBitsNotTruncatedOrNormalised) {
  // Each value times 32768 gives the sample: 0.5 becomes 16384 and -1 becomes -32768. 1.5 would be
  // 49152 and is clipped to 32767, while 0.4999 of one step becomes 0.
  const std::vector<float> values = {0.0f,   1000.0f / 32768, -1000.0f / 32768,  0.5f,
                                     -0.25f, 0.4999f / 32768, -32768.0f / 32768, 32767.0f / 32768,
                                     1.5f,   -1.5f,           2.0f / 32768,      -3.0f / 32768};
  const std::vector<int16_t> expected = {0,      1000,  -1000, 16384,  -8192, 0,
                                         -32768, 32767, 32767, -32768, 2,     -3};
  // The peak is only 100 steps of 32768. Normalising would lift it to full scale, so getting 100
  // back proves that the level is kept.
  const std::vector<float> quiet = {0.0f, 100.0f / 32768, -100.0f / 32768, 10.0f / 32768};
  const std::vector<int16_t> quiet_expected = {0, 100, -100, 10};
  struct Case {
    const char* name;
    // Picks the sample type of the file: true for doubles, false for floats.
    bool wide;
    const std::vector<float>* values;
    const std::vector<int16_t>* expected;
  } const kCases[] = {
      {"float", false, &values, &expected},
      {"double", true, &values, &expected},
      {"quiet float", false, &quiet, &quiet_expected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_dir() + "/float.wav";
    ASSERT_TRUE(testing::WriteWavFloat(path, *c.values, 16000, 2, c.wide));
    // The file is read directly first and then played through a track, so a wrong conversion shows
    // up apart from a fault in delivery.
    SoundFileAudio audio;
    std::string error;
    ASSERT_TRUE(SoundFileRead(path, &audio, &error)) << error;
    EXPECT_EQ(audio.samples, *c.expected);
    EXPECT_EQ(audio.channels, 2u);
    TrackSpec feed;
    feed.wav_path = path;
    const PP_Resource track = Create(feed);
    Consumer consumer = MakeConsumer(track);
    consumer.Start();
    ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
    EXPECT_EQ(consumer.samples, *c.expected);
    PageReleaseResource(track);
  }
}

// A mono track of a source with several channels carries each frame's average (truncated toward
// zero), from given samples, a file and a descriptor alike, and its buffers say one channel.
TEST_F(TrackTest, MonoTrackMixesTheChannelsDownToTheirAverage) {
  // The pairs average to 200, then -1.5 cut to -1, then 32767, -32768, -0.5 cut to 0, and -1.5 cut
  // to -1. The two full-scale pairs add up to more than 16 bits hold, so the sum needs a wider
  // type.
  const std::vector<int16_t> stereo = {100,    300,    -5, 2,  32767, 32767,
                                       -32768, -32768, 7,  -8, -1,    -2};
  const std::vector<int16_t> stereo_mono = {200, -1, 32767, -32768, 0, -1};
  // The sums are 7, -98303 and 90001. Divided by three and cut toward zero they give 2, -32767 and
  // 30000.
  const std::vector<int16_t> three = {1, 2, 4, -32768, -32768, -32767, 30000, 30000, 30001};
  const std::vector<int16_t> three_mono = {2, -32767, 30000};
  enum class Source { kSamples, kWav, kDescriptor };
  struct Case {
    const char* name;
    Source source;
    uint32_t channels;
    const std::vector<int16_t>* samples;
    const std::vector<int16_t>* expected;
  } const kCases[] = {
      {"two channels", Source::kSamples, 2, &stereo, &stereo_mono},
      {"three channels", Source::kSamples, 3, &three, &three_mono},
      {"stereo file", Source::kWav, 2, &stereo, &stereo_mono},
      {"stereo descriptor", Source::kDescriptor, 2, &stereo, &stereo_mono},
      {"mono stays as it is", Source::kSamples, 1, &stereo, &stereo},
  };
  // The last case feeds the same twelve samples as one channel, where mixing must change nothing.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TrackSpec feed;
    feed.mono = true;
    feed.sample_rate = 8000;
    feed.channels = c.channels;
    // Stays -1 in the cases without a pipe, so that the end of the loop closes only a descriptor
    // that was opened.
    int fds[2] = {-1, -1};
    if (c.source == Source::kSamples) feed.samples = *c.samples;
    if (c.source == Source::kWav) {
      feed.wav_path = temp_dir() + "/mix.wav";
      ASSERT_TRUE(testing::WriteWav(feed.wav_path, *c.samples, 8000, c.channels));
    }
    if (c.source == Source::kDescriptor) {
      ASSERT_EQ(pipe(fds), 0);
      // Twelve samples are 24 bytes, which a pipe holds without a reader, so everything can be
      // written before the track exists.
      const size_t bytes = c.samples->size() * 2;
      ASSERT_EQ(write(fds[1], c.samples->data(), bytes), static_cast<ssize_t>(bytes));
      // Closing the write end is what gives the reader its end of file. While it stayed open, the
      // source would not end and the wait below would not finish.
      close(fds[1]);
      feed.raw_fd = fds[0];
    }
    const PP_Resource track = Create(feed);
    Consumer consumer = MakeConsumer(track);
    consumer.Start();
    ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
    EXPECT_EQ(consumer.samples, *c.expected);
    EXPECT_EQ(consumer.channels, 1u);
    EXPECT_EQ(TrackGetInfo(track).channels, 1u);
    // Counts frames after the mix, so it equals the number of mono samples: 6 for the stereo cases
    // and 12 for the mono one.
    EXPECT_EQ(TrackGetInfo(track).frames_delivered, static_cast<int64_t>(c.expected->size()));
    PageReleaseResource(track);
    // The test still owns the read end, and closes it only after the track that reads from it has
    // been released.
    if (fds[0] >= 0) close(fds[0]);
  }
}

TEST_F(TrackTest, RawPcmFromADescriptorIsReadAsItArrives) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TrackSpec feed;
  feed.raw_fd = fds[0];
  feed.sample_rate = 8000;
  feed.channels = 2;
  const PP_Resource track = Create(feed);
  ASSERT_EQ(ConfigureAndWait(track, {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 10}), PP_OK);
  // 10 ms at 8000 are 80 frames or 160 samples, so this is 5 * 160 + 6 = 806 samples, or 1612
  // bytes.
  const std::vector<int16_t> samples = Ramp(8000 / 100 * 2 * 5 + 6);  // 5 buffers and 3 frames
  Consumer consumer = MakeConsumer(track);
  consumer.Start();
  // The writer sends odd-sized pieces and waits until the reader has taken each one, so that
  // every read ends inside a sample or just after the half of one the read before kept.
  std::thread writer([&] {
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    const size_t total = samples.size() * 2;
    // The pieces end at bytes 333, 666, 999, 1332 and 1612. The cuts at 333 and 999 fall inside a
    // sample, whose second byte comes with the next piece.
    for (size_t at = 0; at < total; at += 333) {
      const size_t n = std::min<size_t>(333, total - at);
      ASSERT_EQ(write(fds[1], bytes + at, n), static_cast<ssize_t>(n));
      int unread = 0;
      // FIONREAD gives the bytes still in the pipe. Waiting for zero keeps two pieces from merging
      // into one read, which would hide the odd cuts.
      while (ioctl(fds[0], FIONREAD, &unread) == 0 && unread > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    write(fds[1], "\x01", 1);  // half a sample at the end is dropped
    // Ends the source. The consumer's last request fails only after this.
    close(fds[1]);
  });
  ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
  // The thread uses the samples and descriptors of this test by reference, so it has to be
  // finished before they go.
  writer.join();
  EXPECT_EQ(consumer.final_result, PP_ERROR_FAILED);
  EXPECT_EQ(consumer.samples, samples);
  // The three frames left over, times two channels.
  EXPECT_EQ(consumer.sizes.back(), 6u);
  PageReleaseResource(track);
  close(fds[0]);
}

TEST_F(TrackTest, PoolNeverLendsMoreThanItsCountAndAudioWaitsForARecycle) {
  TrackSpec feed;
  feed.samples = Ramp(16000);  // 10 buffers of 100 ms
  const PP_Resource track = Create(feed);
  // Only the count is set; the duration keeps its 100 ms, which the sample values checked below
  // rely on.
  ASSERT_EQ(ConfigureAndWait(track, {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 3}), PP_OK);
  std::vector<PP_Resource> held;
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  for (int i = 0; i < 3; ++i) {
    // A fresh recorder for each round, as otherwise ran would still be true from the round before
    // and the wait would end at once.
    got = testing::CompletionRecorder();
    ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
    // A track takes one request at a time. The refused call must not disturb the first one, which
    // still completes with PP_OK.
    EXPECT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_ERROR_INPROGRESS);
    ASSERT_TRUE(RunUntil([&] { return got.ran; }));
    ASSERT_EQ(got.result, PP_OK);
    held.push_back(buffer);
  }
  got = testing::CompletionRecorder();
  // Cleared so that the check below shows that nothing was written while the request waits.
  buffer = 0;
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  // The loop goes idle although a request is pending, because only a recycle can move it on. A
  // descriptor that is still being read would keep it busy.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_FALSE(got.ran);  // every buffer is out
  EXPECT_EQ(buffer, 0);
  EXPECT_EQ(TrackGetInfo(track).buffers_out, 3);
  // The held buffers stay intact while out.
  EXPECT_EQ(static_cast<const int16_t*>(buffers->GetDataBuffer(held[0]))[0], 0);
  // The ramp's value equals its index here, so the third buffer starts at 2 * 1600 = 3200.
  EXPECT_EQ(static_cast<const int16_t*>(buffers->GetDataBuffer(held[2]))[0], 3200);
  // The middle buffer goes back first: buffers may be returned in another order than they were
  // lent.
  EXPECT_EQ(tracks->RecycleBuffer(track, held[1]), PP_OK);
  EXPECT_FALSE(got.ran);  // the completion is a task of the loop
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  EXPECT_EQ(got.result, PP_OK);
  // The fourth buffer starts at 3 * 1600 = 4800, so no audio was skipped while the pool was empty.
  EXPECT_EQ(static_cast<const int16_t*>(buffers->GetDataBuffer(buffer))[0], 4800);
  EXPECT_EQ(TrackGetInfo(track).max_buffers_out, 3);
  // The buffer held second went back above, so these three are all that is still out.
  for (PP_Resource b : {held[0], held[2], buffer})
    EXPECT_EQ(tracks->RecycleBuffer(track, b), PP_OK);
  EXPECT_EQ(BrowserGetCounts().buffers_lent, 0);
  PageReleaseResource(track);
}

TEST_F(TrackTest, SecondRecycleAndRecycleOfABufferNeverLentAreFaults) {
  TrackSpec feed;
  feed.samples = Ramp(3200);
  const PP_Resource track = Create(feed);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_OK);
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_ERROR_BADRESOURCE);
  // The track's handle is a live resource but not a buffer, so it is refused with the same error
  // as a buffer already returned.
  EXPECT_EQ(tracks->RecycleBuffer(track, track), PP_ERROR_BADRESOURCE);
  EXPECT_EQ(buffers->IsAudioBuffer(buffer), PP_FALSE);  // gone with the recycle
  EXPECT_EQ(TrackGetInfo(track).recycle_faults, 2);
  // Each fault is counted twice over, once for its track and once for the whole browser.
  EXPECT_EQ(BrowserGetCounts().recycle_faults, 2);
  // These faults were made on purpose, so the browser's counts are cleared before the test ends.
  BrowserClearFaultCounts();
  PageReleaseResource(track);
}

// A buffer goes back only to the track that lent it: on another track the recycle is refused and
// counted, and the buffer stays lent by its own track until it goes back there.
TEST_F(TrackTest, RecycleOfAnotherTracksBufferIsAFaultAndLeavesItLent) {
  TrackSpec feed;
  feed.samples = Ramp(3200);
  // Both tracks come from the same spec, so only the lender can tell their buffers apart.
  const PP_Resource a = Create(feed);
  const PP_Resource b = Create(feed);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  ASSERT_EQ(tracks->GetBuffer(a, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  ASSERT_EQ(got.result, PP_OK);
  EXPECT_EQ(tracks->RecycleBuffer(b, buffer), PP_ERROR_BADRESOURCE);
  EXPECT_EQ(TrackGetInfo(b).recycle_faults, 1);
  // A refused recycle counts as a fault and not as a recycle.
  EXPECT_EQ(TrackGetInfo(b).recycles, 0);
  EXPECT_EQ(TrackGetInfo(a).recycle_faults, 0);
  EXPECT_EQ(TrackGetInfo(a).buffers_out, 1);
  EXPECT_EQ(buffers->IsAudioBuffer(buffer), PP_TRUE);
  EXPECT_EQ(BrowserGetCounts().recycle_faults, 1);
  // The refusal on the other track used nothing up: the lender still takes its buffer back.
  EXPECT_EQ(tracks->RecycleBuffer(a, buffer), PP_OK);
  EXPECT_EQ(TrackGetInfo(a).buffers_out, 0);
  BrowserClearFaultCounts();
  PageReleaseResource(a);
  PageReleaseResource(b);
}

TEST_F(TrackTest, TypeChecksAnswerTrueOnlyForTheirOwnType) {
  TrackSpec feed;
  feed.samples = Ramp(1600);
  const PP_Resource track = Create(feed);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  const auto* loaders = GetTable<PPB_URLLoader_1_0>(PPB_URLLOADER_INTERFACE_1_0);
  const auto* requests = GetTable<PPB_URLRequestInfo_1_0>(PPB_URLREQUESTINFO_INTERFACE_1_0);
  const auto* loop = GetTable<PPB_MessageLoop_1_0>(PPB_MESSAGELOOP_INTERFACE_1_0);
  // One handle of each kind: a track, a lent buffer, the message loop and the null resource. The
  // buffer is recycled only after the loop, since its handle would otherwise be dead and the check
  // would prove little.
  for (PP_Resource r : {track, buffer, loop->GetForMainThread(), PP_Resource{0}}) {
    EXPECT_EQ(tracks->IsMediaStreamAudioTrack(r), r == track ? PP_TRUE : PP_FALSE) << r;
    EXPECT_EQ(buffers->IsAudioBuffer(r), r == buffer ? PP_TRUE : PP_FALSE) << r;
    EXPECT_EQ(loaders->IsURLLoader(r), PP_FALSE) << r;
    EXPECT_EQ(requests->IsURLRequestInfo(r), PP_FALSE) << r;
  }
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_OK);
  PageReleaseResource(track);
}

TEST_F(TrackTest, ConfigureRefusesUnknownAttributesAndValuesOutOfRange) {
  TrackSpec feed;
  feed.samples = Ramp(1600);
  const PP_Resource track = Create(feed);
  // The values lie just outside the limits: 16 buffers and 10 ms are accepted below. The sample
  // rate can't be set, even to the source's own. The last list starts with a valid pair, which
  // must not take effect when the unknown attribute after it is refused.
  const std::vector<int32_t> kRefused[] = {
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 0},
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 17},
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 9},
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 1001},
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_RATE, 16000},
      {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 2, 99, 1},
  };
  for (const std::vector<int32_t>& attributes : kRefused) {
    EXPECT_EQ(ConfigureAndWait(track, attributes), PP_ERROR_BADARGUMENT) << attributes[0];
  }
  // A refused list changes nothing.
  EXPECT_EQ(TrackGetInfo(track).buffer_count, 4);
  // Still false after six refusals, so the track keeps its defaults as if Configure had never been
  // called.
  EXPECT_FALSE(TrackGetInfo(track).configured);
  EXPECT_EQ(ConfigureAndWait(track, {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 16,
                                     PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 10}),
            PP_OK);
  int32_t value = 0;
  EXPECT_EQ(tracks->GetAttrib(track, PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, &value), PP_OK);
  EXPECT_EQ(value, 16);
  // The sample rate can be read though it can't be set, and is the rate of the source.
  EXPECT_EQ(tracks->GetAttrib(track, PP_MEDIASTREAMAUDIOTRACK_ATTRIB_SAMPLE_RATE, &value), PP_OK);
  EXPECT_EQ(value, 16000);
  testing::CompletionRecorder never;
  // A bad handle is answered by the return value alone, before the null list matters, and the
  // callback is not run.
  EXPECT_EQ(tracks->Configure(track + 1000, nullptr, never.callback()), PP_ERROR_BADRESOURCE);
  // Running the loop until idle gives a wrongly queued callback the chance to show itself.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_FALSE(never.ran);
  PageReleaseResource(track);
}

TEST_F(TrackTest, EndedTrackFailsLaterRequestsAndTellsThePage) {
  TrackSpec feed;
  feed.samples = Ramp(800);  // half a buffer
  const PP_Resource track = Create(feed);
  int ended_calls = 0;
  TrackSetEndedHandler(track, [&] { ++ended_calls; });
  Consumer consumer = MakeConsumer(track);
  consumer.Start();
  // Waits for both events, so the test doesn't depend on whether the module or the page hears of
  // the end first.
  ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1 && ended_calls == 1; }));
  EXPECT_EQ(consumer.sizes, std::vector<uint32_t>{800});
  testing::CompletionRecorder later;
  PP_Resource buffer = 0;
  // Even after the end a request is first pending, and fails through its callback.
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, later.callback()), PP_OK_COMPLETIONPENDING);
  ASSERT_TRUE(RunUntil([&] { return later.ran; }));
  EXPECT_EQ(later.result, PP_ERROR_FAILED);
  EXPECT_EQ(buffer, 0);
  ASSERT_TRUE(LoopRunUntilIdle(30));
  // The later request failed without telling the page a second time.
  EXPECT_EQ(ended_calls, 1);
  PageReleaseResource(track);
}

TEST_F(TrackTest, ReportedSampleSizeAndChannelsAreWhatTheBuffersSay) {
  TrackSpec feed;
  feed.samples = Ramp(3200);
  feed.channels = 2;
  // These two change only what the getters of a buffer answer. The 3200 samples are still cut as
  // 1600 stereo frames, which fill one buffer of 100 ms.
  feed.reported_sample_size = 1;
  feed.reported_channels = 0;
  const PP_Resource track = Create(feed);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  EXPECT_EQ(buffers->GetSampleSize(buffer), 1u);
  EXPECT_EQ(buffers->GetNumberOfChannels(buffer), 0u);
  EXPECT_EQ(buffers->GetNumberOfSamples(buffer), 3200u);  // the data stays 16-bit stereo
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_OK);
  PageReleaseResource(track);
}

TEST_F(TrackTest, RealTimeTrackDeliversEveryBufferInOrder) {
  TrackSpec feed;
  feed.samples = Ramp(480);  // three buffers of 10 ms at 16 kHz
  // Only order and completeness are checked, not the pace, so a slow machine can't fail the test.
  feed.realtime = true;
  const PP_Resource track = Create(feed);
  ASSERT_EQ(ConfigureAndWait(track, {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 10}), PP_OK);
  Consumer consumer = MakeConsumer(track);
  consumer.Start();
  ASSERT_TRUE(RunUntil([&] { return consumer.final_result != 1; }));
  EXPECT_EQ(consumer.samples, feed.samples);
  EXPECT_EQ(consumer.sizes.size(), 3u);
  PageReleaseResource(track);
}

TEST_F(TrackTest, PendingRequestOfATrackTheModuleGoesAwayFromIsAborted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TrackSpec feed;
  // The write end stays open and nothing is written, so the request can neither be filled nor meet
  // the end of the source.
  feed.raw_fd = fds[0];
  const PP_Resource track = Create(feed);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  ASSERT_EQ(tracks->GetBuffer(track, &buffer, got.callback()), PP_OK_COMPLETIONPENDING);
  EXPECT_FALSE(LoopRunUntilIdle(0.05));  // waits for the reader: not idle
  tracks->Close(track);
  ASSERT_TRUE(RunUntil([&] { return got.ran; }));
  EXPECT_EQ(got.result, PP_ERROR_ABORTED);
  // Closing a track also ends it, even though its source is still open.
  EXPECT_EQ(tracks->HasEnded(track), PP_TRUE);
  PageReleaseResource(track);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TrackTest, UnloadRunsTheModulesPendingRequestAbortedBeforeItsShutdown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // a source that never delivers
  TrackSpec feed;
  feed.raw_fd = fds[0];
  const PP_Resource track = Create(feed);
  // A module that asks the track it is sent for one buffer it never gets.
  const auto* var = GetTable<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  PP_Resource buffer = 0;
  testing::CompletionRecorder got;
  bool shut_down_after_completion = false;
  testing::StubModule waiting;
  // The handler uses the test's own variables by reference, so the module has to be unloaded
  // before they go out of scope, as it is below.
  waiting.handle_message = [&](PP_Instance, PP_Var message) {
    tracks->GetBuffer(var->VarToResource(message), &buffer, got.callback());
  };
  // Records whether the completion had already run when the module was shut down, which is the
  // order this test is about.
  waiting.shutdown = [&] { shut_down_after_completion = got.ran; };
  LoadedModule* module = LoadStubModule(std::move(waiting));
  ASSERT_NE(module, nullptr);
  const PP_Instance instance = InstanceCreate(module);
  PageSendResource(instance, track);
  // The message reaches the module; its request then waits for the source: never idle.
  EXPECT_FALSE(LoopRunUntilIdle(0.05));
  EXPECT_EQ(TrackGetInfo(track).buffers_delivered, 0);
  EXPECT_FALSE(got.ran);
  ModuleUnload(module);
  // Checked without running the loop again: ModuleUnload itself has to run the pending completion.
  EXPECT_EQ(got.result, PP_ERROR_ABORTED);
  EXPECT_TRUE(shut_down_after_completion);
  EXPECT_EQ(buffer, 0);
  PageReleaseResource(track);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace browser
}  // namespace hotword
