/*
 * Drives the feature ring and the window hand-out through two routes. Layout, ring-wrap and rewind
 * tests write numbered or random frames straight into the ring and call FrontendTakeWindow, so
 * expected values follow from frame and channel numbers. Audio tests feed a stepped tone through
 * the sample ring and FrontendNextWindow, then compare stacked windows with single frames computed
 * by a separate state. Both routes share the ring's read, write and empty fields and the step
 * index, which the tests inspect directly. A direct push does no room check, so each test takes
 * windows often enough to keep space.
 */
#include "engine/frontend/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/frontend/frontend_test_fixture.h"

namespace hotword {
namespace {

using Frame = std::vector<int16_t>;

// A window as handed out; step stays at the caller's -1 unless the front end sets it.
struct Window {
  std::vector<int16_t> values;
  int64_t step;
};

// Buffers are prefilled with this value (21845) so that padding entries can be shown to stay
// untouched. The numbered frames here stay below 2000, so none of their features can be mistaken
// for it.
constexpr int16_t kUnwritten = 0x5555;

// A frame whose features tell frame and channel apart: 100 x frame + channel.
int16_t Feature(uint32_t frame, uint32_t channel) {
  // Distinct for every frame and channel while there are fewer than 100 channels: frame 4, channel
  // 5 gives 405.
  return static_cast<int16_t>(100 * frame + channel);
}

// Writes frame number `frame` at the feature ring's write position, as a push without the
// left-context copies.
void PushFrame(FeatureState* fs, uint32_t frame) {
  // The caller must leave room for a frame. The loop needs no wrap inside it because the capacity
  // is a multiple of the channel count and frames start at such multiples.
  Int16Ring* ring = fs->feature_ring;
  for (uint32_t c = 0; c < fs->num_channels; ++c) ring->data[ring->write + c] = Feature(frame, c);
  ring->write = (ring->write + fs->num_channels) % ring->capacity;
  // When write catches up with read, the positions alone cannot tell full from empty, so the flag
  // has to be cleared.
  ring->empty = 0;
}

// 8000 Hz audio: a 1500 Hz tone (bin 6 of the 32-point FFT, in mel channel 2) whose amplitude
// changes with every 16-sample step, so that consecutive frames differ.
std::vector<int16_t> SteppedTone(uint32_t samples, bool steady) {
  std::vector<int16_t> audio(samples);
  for (uint32_t n = 0; n < samples; ++n) {
    // The amplitudes run 1000, 2500, 4000, 5500, 7000 and repeat after 80 samples. A steady tone
    // keeps 8000, which lets the noise floor settle.
    const double amplitude = steady ? 8000.0 : 1000.0 + 1500.0 * ((n / 16) % 5);
    audio[n] = static_cast<int16_t>(amplitude * std::cos(2.0 * M_PI * 1500.0 * n / 8000.0));
  }
  return audio;
}

class WindowTest : public FrontendTest {
 protected:
  // Feeds audio and collects every window it yields; centre frames go to centres when given.
  std::vector<Window> Run(const FeatureConfig* cfg, FeatureState* fs,
                          const std::vector<int16_t>& audio,
                          std::vector<Frame>* centres = nullptr) {
    std::vector<Window> windows;
    size_t fed = 0;
    for (;;) {
      const uint32_t rest = static_cast<uint32_t>(audio.size() - fed);
      // The sample ring may take only part of the rest, so feeding resumes at the count actually
      // taken.
      const uint32_t taken = FrontendFeedSamples(audio.data() + fed, rest, cfg, fs);
      fed += taken;
      const size_t before = windows.size();
      while (TakeNext(cfg, fs, &windows, centres)) {
      }
      // Stops only when a round neither took samples nor gave a window. Samples taken without a
      // window still bring the next frame closer, so that round must not end the loop.
      if (taken == 0 && windows.size() == before) return windows;
    }
  }

  int TakeNext(const FeatureConfig* cfg, FeatureState* fs, std::vector<Window>* windows,
               std::vector<Frame>* centres = nullptr) {
    // Fresh marked buffers for each call keep one window's values from hiding an entry the next
    // one fails to write.
    Window w{std::vector<int16_t>(FeatureStateInputSize(cfg, fs), kUnwritten), -1};
    Frame centre(fs->num_channels, kUnwritten);
    if (!FrontendNextWindow(cfg, fs, w.values.data(), centres ? centre.data() : nullptr, &w.step)) {
      return 0;
    }
    windows->push_back(w);
    if (centres != nullptr) centres->push_back(centre);
    return 1;
  }

  // The frames of the audio, one per window of a one-frame stack.
  std::vector<Frame> Frames(const std::vector<int16_t>& audio) {
    // With no context on either side and stride 1, a window is exactly one frame and no copies are
    // added. The state is new, so its noise estimates evolve from the same start as those of the
    // state under test, which makes the features comparable.
    FeatureConfig* cfg = Config(SmallParams(0, 0, 1));
    FeatureState* fs = State(cfg);
    std::vector<Frame> frames;
    for (const Window& w : Run(cfg, fs, audio)) frames.push_back(w.values);
    return frames;
  }

  // Joins frames by number in time order; a number may repeat, as {0, 0, 1} does for a
  // left-context copy.
  static Frame Stack(const std::vector<Frame>& frames, std::vector<uint32_t> order) {
    Frame out;
    for (uint32_t f : order) out.insert(out.end(), frames[f].begin(), frames[f].end());
    return out;
  }
};

TEST_F(WindowTest, FeaturesAreRoundedScaledLogsClippedAt32767) {
  FeatureConfig* cfg = Config(WideParams(0, 0, 1), 16000);
  ASSERT_NE(cfg, nullptr);
  // The cases below rest on this divisor: (11 + 4) / 8 = 1 gives 0, while (12 + 4) / 8 = 2 gives
  // 44.
  ASSERT_EQ(cfg->magnitude_divisor, 8u);
  struct Case {
    uint32_t magnitude, log_scale;
    int16_t want;
  } kCases[] = {
      {0, 64, 0},
      {11, 64, 0},                 // q = 1
      {12, 64, 44},                // q = 2: ln 2 x 64
      {2147483648u, 2000, 32767},  // ln(2^28) x 2000 is above the cap
  };
  for (const Case& c : kCases) {
    cfg->log_scale = c.log_scale;
    EXPECT_EQ(FeatureFromMagnitude(c.magnitude, cfg), c.want) << c.magnitude;
  }
}

TEST_F(WindowTest, PatchLayoutOfTheNineByFortyWindow) {
  FeatureConfig* cfg = Config(WideParams(4, 4, 1), 16000);  // T = 9, N = 40
  ASSERT_NE(cfg, nullptr);
  PatchLayout geometry = {};
  geometry.kt = geometry.stride_t = 3;
  geometry.kf = geometry.stride_f = 4;
  FeatureState* fs = State(cfg, 3, geometry);
  ASSERT_NE(fs, nullptr);
  // 40 channels in fours make 10 patches per time step, and 9 frames in threes make 3 steps. A
  // patch carries 12 values, and the other 4 of its 16 entries are padding.
  ASSERT_EQ(FeatureStateInputSize(cfg, fs), 480u);  // 30 patches of 16

  std::vector<int16_t> out(480, kUnwritten);
  int64_t step = -1;
  for (uint32_t f = 0; f < 9; ++f) PushFrame(fs, f);
  ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1);
  EXPECT_EQ(step, 0);
  // Patch 11 (time patch 1, channel patch 1): frames 3 to 5, channels 4 to 7, row by row.
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(out[176 + i * 4 + j], Feature(3 + i, 4 + j));
  }
  // Patch 11 starts at 11 x 16 = 176, so its 12 values end at 187 and these are its padding.
  for (uint32_t e = 188; e < 192; ++e) EXPECT_EQ(out[e], kUnwritten) << e;

  // Further windows, across the end of the ring (12 frames), each one frame later.
  for (uint32_t first = 1; first < 8; ++first) {
    // The previous window consumed one frame and left 8, so one push completes the next. From
    // first = 4 the window crosses the end: frame 12 lands in slot 0.
    PushFrame(fs, first + 8);
    ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1);
    EXPECT_EQ(step, first);
    for (uint32_t p = 0; p < 30; ++p) {
      // Patch p is time patch a, channel patch b; entry e is row e / 4, column e % 4. For p = 11,
      // e = 5 that is frame first + 4, channel 5.
      const uint32_t a = p / 10, b = p % 10;
      for (uint32_t e = 0; e < 12; ++e) {
        EXPECT_EQ(out[p * 16 + e], Feature(first + a * 3 + e / 4, b * 4 + e % 4));
      }
    }
    EXPECT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 0);
  }
}

TEST_F(WindowTest, ColumnLayoutGivesEachChannelItsFramesInTime) {
  FeatureConfig* cfg = Config(WideParams(4, 4, 2), 16000);  // T = 9, N = 40, stride 2
  ASSERT_NE(cfg, nullptr);
  PatchLayout geometry = {};
  geometry.kt = geometry.stride_t = 9;
  geometry.kf = 3;  // overlapping channel patches
  geometry.stride_f = 1;
  FeatureState* fs = State(cfg, 0, geometry);
  ASSERT_NE(fs, nullptr);
  // Each of the 40 channels has a column of 16 entries, 9 of them used. Overlapping channel
  // patches can share these columns, so no value is stored twice.
  ASSERT_EQ(FeatureStateInputSize(cfg, fs), 640u);
  std::vector<int16_t> out(640, kUnwritten);
  int64_t step = -1;
  for (uint32_t f = 0; f < 9; ++f) PushFrame(fs, f);
  ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1);
  // Stride 2 consumed frames 0 and 1, so two pushes are needed. They reuse slots 0 and 1 of the
  // 9-frame ring, and the second window, frames 2 to 10, wraps.
  PushFrame(fs, 9);
  PushFrame(fs, 10);
  ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1);
  EXPECT_EQ(step, 1);
  for (uint32_t c = 0; c < 40; ++c) {
    for (uint32_t t = 0; t < 9; ++t) EXPECT_EQ(out[16 * c + t], Feature(t + 2, c));
    for (uint32_t e = 9; e < 16; ++e) EXPECT_EQ(out[16 * c + e], kUnwritten);
  }
}

// The patch copy as first written, one chunk of kf values per call, on a copy of the ring.
void ReferencePatchCopy(Int16Ring ring, const PatchLayout& layout, uint32_t stacked,
                        uint32_t advance, int16_t* out, Int16Ring* after) {
  // Reading the ring in sequence visits time patch, then frame, then channel chunk, so the loops
  // must nest in this order. The ring is passed by value: its positions move only in the copy,
  // while the samples are shared and only read.
  for (uint32_t a = 0; a < layout.time_patches; ++a) {
    int16_t* row = out + static_cast<size_t>(a) * layout.row_size;
    for (uint32_t i = 0; i < layout.kt; ++i) {
      for (uint32_t b = 0; b < layout.freq_patches; ++b) {
        Int16RingCopyOut(&ring, ring.read, layout.kf,
                         row + static_cast<size_t>(b) * layout.patch_stride + i * layout.kf);
        Int16RingConsume(&ring, layout.kf);
      }
    }
  }
  // The loops consumed the whole window, but only advance values may go. For stride 1 that is 360
  // read and 320 given back, a net move of 40.
  Int16RingRewind(&ring, stacked - advance);
  *after = ring;
}

TEST_F(WindowTest, PatchAndColumnLayoutsMatchTheChunkByChunkCopy) {
  struct Case {
    uint32_t stride, extra_frames;
    uint8_t kt, kf, stride_t, stride_f;
  } kCases[] = {
      {1, 3, 3, 4, 3, 4},  // 3 x 4 patches
      {2, 0, 9, 3, 9, 1},  // column layout
      {9, 0, 9, 3, 9, 1},  // column layout, every window empties the ring
      {9, 5, 3, 8, 3, 8},  // 3 x 8 patches, stride T
  };
  std::mt19937 random(8);
  for (const Case& c : kCases) {
    FeatureConfig* cfg = Config(WideParams(4, 4, c.stride), 16000);  // T = 9, N = 40
    ASSERT_NE(cfg, nullptr);
    PatchLayout geometry = {};
    geometry.kt = c.kt;
    geometry.kf = c.kf;
    geometry.stride_t = c.stride_t;
    geometry.stride_f = c.stride_f;
    FeatureState* fs = State(cfg, c.extra_frames, geometry);
    ASSERT_NE(fs, nullptr);
    Int16Ring* ring = fs->feature_ring;
    const uint32_t size = FeatureStateInputSize(cfg, fs);
    for (int window = 0; window < 40; ++window) {  // several times round the ring
      // Tops the ring up to one full window: nine frames at first, then as many as the stride
      // consumed.
      while (Int16RingFill(ring) < cfg->stacked_size) {
        for (uint32_t ch = 0; ch < 40; ++ch) {
          ring->data[ring->write + ch] = static_cast<int16_t>(random());
        }
        ring->write = (ring->write + 40) % ring->capacity;
        ring->empty = 0;
      }
      std::vector<int16_t> want(size, kUnwritten);
      Int16Ring want_ring;
      // Has to run before FrontendTakeWindow, which moves the real ring's read position.
      ReferencePatchCopy(*ring, fs->patch, cfg->stacked_size, c.stride * 40, want.data(),
                         &want_ring);
      std::vector<int16_t> out(size, kUnwritten);
      int64_t step = -1;
      ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1);
      ASSERT_EQ(out, want) << "stride " << c.stride << " window " << window;
      // The positions must match as well as the values, and so must the flag, because with stride
      // 9 each window leaves read equal to write.
      EXPECT_EQ(ring->read, want_ring.read);
      EXPECT_EQ(ring->write, want_ring.write);
      EXPECT_EQ(ring->empty, want_ring.empty);
    }
  }
}

TEST_F(WindowTest, PlainLayoutIsTheWindowInRingOrder) {
  FeatureConfig* cfg = Config(SmallParams(1, 1, 1));  // T = 3, N = 4
  ASSERT_NE(cfg, nullptr);
  FeatureState* fs = State(cfg, 2);  // 5 frames: windows wrap around the end
  ASSERT_NE(fs, nullptr);
  std::vector<int16_t> out(12);
  std::vector<int16_t> centre(4);
  int64_t step = -1;
  PushFrame(fs, 0);
  PushFrame(fs, 1);
  for (uint32_t first = 0; first < 6; ++first) {
    // With 5 slots, the window starting at frame 3 is the first to wrap: frame 5 sits in slot 0.
    PushFrame(fs, first + 2);
    ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), centre.data(), &step), 1);
    EXPECT_EQ(step, first);
    for (uint32_t t = 0; t < 3; ++t) {
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(out[t * 4 + c], Feature(first + t, c));
    }
    // The centre is frame context_left of the window, here the second of three.
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(centre[c], Feature(first + 1, c));
  }
}

TEST_F(WindowTest, FirstFrameStandsAsItsOwnLeftContext) {
  const std::vector<int16_t> audio = SteppedTone(32 + 16 * 9, false);  // 10 frames
  const std::vector<Frame> f = Frames(audio);
  ASSERT_EQ(f.size(), 10u);
  // If neighbouring frames were equal, a window stacked in the wrong order could still pass.
  for (size_t k = 1; k < f.size(); ++k) ASSERT_NE(f[k], f[k - 1]) << k;

  struct Case {
    uint32_t left, right, stride;
    std::vector<std::vector<uint32_t>> want;  // frame numbers of the first windows
  } kCases[] = {
      {2, 2, 1, {{0, 0, 0, 1, 2}, {0, 0, 1, 2, 3}, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}}},
      // Every window empties the ring, so each one starts with a fresh copy of its first frame.
      {1, 1, 3, {{0, 0, 1}, {2, 2, 3}, {4, 4, 5}, {6, 6, 7}}},
  };
  for (const Case& c : kCases) {
    FeatureConfig* cfg = Config(SmallParams(c.left, c.right, c.stride));
    FeatureState* fs = State(cfg, 1);
    ASSERT_NE(fs, nullptr);
    // The second pass expects steps from 0 and the same features, so the reset has to restart the
    // noise estimates as well as the rings.
    for (int pass = 0; pass < 2; ++pass) {  // the second pass after a reset
      const std::vector<Window> windows = Run(cfg, fs, audio);
      // The audio yields more windows than the table lists; only the listed ones are compared.
      ASSERT_GE(windows.size(), c.want.size());
      for (size_t w = 0; w < c.want.size(); ++w) {
        EXPECT_EQ(windows[w].step, static_cast<int64_t>(w));
        EXPECT_EQ(windows[w].values, Stack(f, c.want[w])) << c.left << " window " << w;
      }
      FeatureStateReset(fs);
    }
  }
}

TEST_F(WindowTest, WindowIsHandedOutOnceItsNewestFrameIsComputed) {
  const std::vector<int16_t> audio = SteppedTone(32 + 16 * 3, false);
  FeatureConfig* cfg = Config(SmallParams(2, 2, 1));
  FeatureState* fs = State(cfg);
  ASSERT_NE(fs, nullptr);
  std::vector<Window> windows;
  // Samples for frames 0 to 2 give the first window, and no second.
  ASSERT_EQ(FrontendFeedSamples(audio.data(), 64, cfg, fs), 32u);
  // Frame 0 and its two left copies fill 3 of the 5 places, so frames 1 and 2 are still missing.
  // Each needs 16 more samples.
  EXPECT_EQ(TakeNext(cfg, fs, &windows), 0);
  ASSERT_EQ(FrontendFeedSamples(audio.data() + 32, 16, cfg, fs), 16u);
  EXPECT_EQ(TakeNext(cfg, fs, &windows), 0);
  ASSERT_EQ(FrontendFeedSamples(audio.data() + 48, 16, cfg, fs), 16u);
  EXPECT_EQ(TakeNext(cfg, fs, &windows), 1);
  EXPECT_EQ(TakeNext(cfg, fs, &windows), 0);
  ASSERT_EQ(FrontendFeedSamples(audio.data() + 64, 16, cfg, fs), 16u);
  EXPECT_EQ(TakeNext(cfg, fs, &windows), 1);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].step, 1);
}

TEST_F(WindowTest, ReadyWindowComesBeforeTheNextFrame) {
  const std::vector<int16_t> audio = SteppedTone(64, false);
  FeatureConfig* cfg = Config(SmallParams(0, 0, 1));
  FeatureState* fs = State(cfg, 2);
  ASSERT_NE(fs, nullptr);
  std::vector<Window> windows;
  ASSERT_EQ(FrontendFeedSamples(audio.data(), 32, cfg, fs), 32u);
  ASSERT_EQ(TakeNext(cfg, fs, &windows), 1);
  // 16 samples remain from the first frame; with these the ring holds a full 32, enough for frame
  // 1.
  ASSERT_EQ(FrontendFeedSamples(audio.data() + 32, 16, cfg, fs), 16u);
  FrontendRewind(cfg, fs, 1);
  // The rewound window is ready; the sample ring, which holds a frame's worth, is left alone.
  ASSERT_EQ(TakeNext(cfg, fs, &windows), 1);
  EXPECT_EQ(windows[1].step, 0);
  EXPECT_EQ(windows[1].values, windows[0].values);
  EXPECT_EQ(Int16RingFill(fs->audio_ring), 32u);
  // No window is ready now, so this call computes frame 1 and consumes 16 samples.
  ASSERT_EQ(TakeNext(cfg, fs, &windows), 1);
  EXPECT_EQ(windows[2].step, 1);
  EXPECT_EQ(Int16RingFill(fs->audio_ring), 16u);
}

TEST_F(WindowTest, RightContextIsPaddedWithTheNewestFrameAtTheEndOfInput) {
  const std::vector<int16_t> audio = SteppedTone(32 + 16 * 3, false);  // 4 frames
  const std::vector<Frame> f = Frames(audio);
  ASSERT_EQ(f.size(), 4u);
  for (uint32_t extra : {0u, 2u}) {  // with no history the padding stops early, then resumes
    FeatureConfig* cfg = Config(SmallParams(1, 2, 1));
    FeatureState* fs = State(cfg, extra);
    ASSERT_NE(fs, nullptr);
    std::vector<Window> windows = Run(cfg, fs, audio);
    ASSERT_EQ(windows.size(), 2u);
    // Permits padding once too few samples remain for a frame. Without it the last two frames
    // would never become a window's current frame.
    fs->end_of_input = 1;
    // With extra 0 the 4-frame ring holds 3 frames and has room for one copy, so each call pads
    // once. With extra 2 the first call adds both copies and the second finds its window ready.
    while (TakeNext(cfg, fs, &windows)) {
    }
    ASSERT_EQ(windows.size(), 4u) << extra;
    const std::vector<std::vector<uint32_t>> want = {
        {0, 0, 1, 2}, {0, 1, 2, 3}, {1, 2, 3, 3}, {2, 3, 3, 3}};
    for (size_t w = 0; w < 4; ++w) {
      EXPECT_EQ(windows[w].step, static_cast<int64_t>(w));
      EXPECT_EQ(windows[w].values, Stack(f, want[w])) << extra << " window " << w;
    }
    // The count is capped at context_right, so the flush ends here instead of repeating frame 3
    // for ever.
    EXPECT_EQ(fs->pad_frames_done, 2);
    EXPECT_EQ(TakeNext(cfg, fs, &windows), 0);
  }
}

TEST_F(WindowTest, RewindRepeatsWholeWindowsAsFarAsTheHistoryReaches) {
  // The expected step is the smallest of three limits: steps asked, windows handed out, and whole
  // strides of free ring space. With stride 2 and one extra frame, the 4-frame ring holds 1 frame
  // after five windows; the 3 free frames round down to 2, one window, giving step 4.
  struct Case {
    const char* what;
    uint32_t stride, extra_frames, windows;
    int64_t steps;  // -1: FrontendRewindAll
    int64_t want_step;
  } kCases[] = {
      {"6 frames back", 2, 6, 5, 3, 2},
      {"no steps", 2, 6, 5, 0, 5},
      {"not before the first window", 1, 10, 3, 10, 0},
      {"only whole windows of history", 2, 1, 5, 5, 4},
      {"all, with no extra history", 1, 0, 3, -1, 2},
      {"all, with history", 1, 10, 3, -1, 0},
      {"nothing at step 0", 1, 10, 0, 4, 0},
  };
  for (const Case& c : kCases) {
    FeatureConfig* cfg = Config(SmallParams(1, 1, c.stride));  // T = 3, N = 4
    FeatureState* fs = State(cfg, c.extra_frames);
    ASSERT_NE(fs, nullptr);
    std::vector<int16_t> out(12);
    std::vector<std::vector<int16_t>> seen;
    int64_t step = -1;
    uint32_t frame = 0;
    PushFrame(fs, frame++);
    PushFrame(fs, frame++);
    // Stride 2 needs two pushes for each window after the first. With windows = 0 the loop is
    // skipped, leaving two frames, too few for a window.
    while (seen.size() < c.windows) {
      PushFrame(fs, frame++);
      while (FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step)) seen.push_back(out);
    }
    const uint32_t read = fs->feature_ring->read;
    if (c.steps < 0) {
      FrontendRewindAll(cfg, fs);
    } else {
      FrontendRewind(cfg, fs, c.steps);
    }
    EXPECT_EQ(fs->step_index, c.want_step) << c.what;
    if (c.want_step == static_cast<int64_t>(c.windows)) {
      EXPECT_EQ(fs->feature_ring->read, read) << c.what;
    }
    // The windows after the rewind are the earlier ones, with their indices.
    for (int64_t s = c.want_step; s < static_cast<int64_t>(c.windows); ++s) {
      ASSERT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 1) << c.what;
      EXPECT_EQ(step, s) << c.what;
      EXPECT_EQ(out, seen[static_cast<size_t>(s)]) << c.what << " step " << s;
    }
    // The replay ends where the stream stood before the rewind, so no further window is complete.
    EXPECT_EQ(FrontendTakeWindow(cfg, fs, 0, out.data(), nullptr, &step), 0) << c.what;
  }
}

TEST_F(WindowTest, ToneLightsItsMelChannelMostInEveryFrame) {
  const std::vector<int16_t> audio = SteppedTone(32 + 16 * 39, true);  // 40 frames
  FeatureConfig* cfg = Config(SmallParams(1, 1, 1));
  ASSERT_NE(cfg, nullptr);
  FeatureState* fs = State(cfg);
  ASSERT_NE(fs, nullptr);
  std::vector<Frame> centres;
  const std::vector<Window> windows = Run(cfg, fs, audio, &centres);
  // The first frame's copy serves as left context, so window w is centred on frame w.
  ASSERT_EQ(windows.size(), 39u);  // the last frame has no right context yet
  for (size_t w = 0; w < windows.size(); ++w) {
    const Frame& x = centres[w];
    // With one left frame of 4 channels, the centre is entries 4 to 7 of the stacked window.
    EXPECT_EQ(x, Frame(windows[w].values.begin() + 4, windows[w].values.begin() + 8));
    for (uint32_t c = 0; c < kSmallChannels; ++c) {
      EXPECT_GE(x[c], 0);
      if (c != 2) {
        // Features are logarithms, so a fixed margin of 32 demands a minimum ratio between channel
        // 2 and each other channel, whatever the loudness.
        EXPECT_GT(x[2], x[c] + 32) << "window " << w << " channel " << c;
      }
    }
  }
  // The noise floor settles on the steady tone: the feature falls from the first frame's.
  EXPECT_GT(centres.front()[2], centres.back()[2]);
  // The estimate may lower the tone's feature but must not swallow it.
  EXPECT_GT(centres.back()[2], 0);
}

}  // namespace
}  // namespace hotword
