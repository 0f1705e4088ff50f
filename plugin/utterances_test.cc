#include "plugin/utterances.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/module_state.h"

namespace hotword {
namespace plugin {
namespace {

// Every test runs in a process of its own: the module state starts empty. The recordings a test
// leaves are dropped at its end.
class UtterancesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AudioRingInit(&ring_, 1, 2, 4, 1.0)); }
  void TearDown() override {
    SpeakerDataClear();
    AudioRingFree(&ring_);
  }
  void Fill(std::vector<int16_t> samples) {
    AudioRingWrite(&ring_, reinterpret_cast<const uint8_t*>(samples.data()),
                   static_cast<uint32_t>(samples.size()));
  }
  std::vector<int16_t> Recording(uint32_t slot) const {
    std::vector<int16_t> out(g_utterances.sizes[slot] / 2);
    std::memcpy(out.data(), g_utterances.data[slot], g_utterances.sizes[slot]);
    return out;
  }
  bool Store(uint32_t index) {
    g_utterance_index = index;
    return StoreUtterance(&ring_);
  }

  AudioRing ring_ = {};
};

using Samples = std::vector<int16_t>;

TEST_F(UtterancesTest, SlotZeroBeginsTheSetAndSlotsOneAndTwoFollow) {
  EXPECT_FALSE(Store(1));  // no slot-0 recording since the set was emptied
  EXPECT_EQ(g_utterances.data, nullptr);

  Fill({1, 2, 3, 4, 5});  // a full ring of 4 frames: 2 3 4 5
  ASSERT_TRUE(Store(0));
  EXPECT_EQ(g_utterances.channels, 1u);
  EXPECT_EQ(g_utterances.bytes_per_sample, 2u);
  EXPECT_EQ(g_utterances.sample_rate, 4u);
  EXPECT_EQ(Recording(0), (Samples{2, 3, 4, 5}));
  EXPECT_EQ(g_utterances.data[1], nullptr);
  EXPECT_EQ(g_utterances.sizes[1], 0u);

  Fill({6});
  ASSERT_TRUE(Store(1));
  Fill({7});
  ASSERT_TRUE(Store(2));
  EXPECT_EQ(Recording(1), (Samples{3, 4, 5, 6}));
  EXPECT_EQ(Recording(2), (Samples{4, 5, 6, 7}));
  EXPECT_FALSE(Store(3));  // past the three slots
  EXPECT_FALSE(Store(0xFFFFFFFFu));
  EXPECT_EQ(Recording(2), (Samples{4, 5, 6, 7}));

  // A new slot-0 recording drops the whole set and begins again.
  ASSERT_TRUE(Store(0));
  EXPECT_EQ(Recording(0), (Samples{4, 5, 6, 7}));
  EXPECT_EQ(g_utterances.data[1], nullptr);
  EXPECT_EQ(g_utterances.data[2], nullptr);
}

TEST_F(UtterancesTest, ARingThatHoldsLessGivesJustWhatItHolds) {
  Fill({9, 8});
  ASSERT_TRUE(Store(0));
  EXPECT_EQ(g_utterances.sizes[0], 4u);
  EXPECT_EQ(Recording(0), (Samples{9, 8}));
}

TEST_F(UtterancesTest, ANeverInitialisedRingRecordsAnEmptyUtteranceThatStillCounts) {
  const AudioRing empty = {};
  g_utterance_index = 0;
  ASSERT_TRUE(StoreUtterance(&empty));
  EXPECT_NE(g_utterances.data[0], nullptr);
  EXPECT_EQ(g_utterances.sizes[0], 0u);
  g_utterance_index = 1;
  EXPECT_TRUE(StoreUtterance(&empty));  // slot 0 is recorded, so slot 1 may follow
  EXPECT_NE(g_utterances.data[1], nullptr);
}

TEST_F(UtterancesTest, SpeakerDataClearDropsVoicePrintAndRecordingsButNotTheIndex) {
  SpeakerDataClear();  // with nothing held: changes nothing, fails on nothing
  EXPECT_EQ(g_speaker_data.data, nullptr);
  EXPECT_FALSE(g_speaker_data_present);

  Fill({1, 2});
  ASSERT_TRUE(Store(0));
  ASSERT_TRUE(Store(1));
  g_speaker_data = {ByteBufferAlloc(42), 42};
  g_speaker_data_present = true;
  SpeakerDataClear();
  EXPECT_EQ(g_speaker_data.data, nullptr);
  EXPECT_EQ(g_speaker_data.size, 0u);
  EXPECT_FALSE(g_speaker_data_present);
  EXPECT_EQ(g_utterances.data, nullptr);
  EXPECT_EQ(g_utterances.sizes, nullptr);
  EXPECT_EQ(g_utterances.channels, 0u);
  EXPECT_EQ(g_utterance_index, 1u);
  EXPECT_FALSE(Store(2));  // the set is empty again: slot 2 needs a new slot 0 first
}

}  // namespace
}  // namespace plugin
}  // namespace hotword
