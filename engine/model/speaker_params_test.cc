/*
 * Builds small records in a chosen field order and checks which of them ReadSpeakerParams accepts.
 * Order is free and pooling may be missing, but a missing required field or an unknown id fails
 * the read.
 */
#include "engine/model/speaker_params.h"

#include <gtest/gtest.h>

#include "testing/model_reading.h"
#include "testing/model_writer.h"

namespace hotword {
namespace {

using testing::ByteBuilder;

TEST(SpeakerParamsTest, FieldsInAnyOrderAndTheirFailures) {
  struct Case {
    const char* what;
    std::vector<uint8_t> order;
    bool reads;
    uint32_t pooling;
  } kCases[] = {
      {"fields 1, 2: pooling 0", {1, 2}, true, 0},
      {"fields 1, 2, 3", {1, 2, 3}, true, 7},
      {"fields 2, 1, 3", {2, 1, 3}, true, 7},
      {"field 4 after the known ones", {1, 2, 3, 4}, false, 0},
      {"no field 1", {2, 3}, false, 0},
      {"no field 2", {1, 3}, false, 0},
      {"id 0", {0}, false, 0},
  };
  for (const Case& c : kCases) {
    ByteBuilder b;
    // This record has no header items, so the leading count is just the number of fields.
    b.U8(static_cast<uint8_t>(c.order.size()));
    for (uint8_t id : c.order) {
      b.Id(id);
      if (id == 1) b.U64(0xFEDCBA9876543210u);
      if (id == 2) b.F32(0.75f);
      if (id == 3) b.U8(7);
    }
    testing::HeapArena arena;
    ByteReader reader = testing::ReaderOver(b.bytes);
    int ok = 1;
    // With a null destination the record comes from the arena, which must outlive s.
    SpeakerParams* s = ReadSpeakerParams(&reader, nullptr, &ok, &arena.arena);
    ASSERT_EQ(s != nullptr, c.reads) << c.what;
    if (!c.reads) continue;
    EXPECT_EQ(s->id, 0xFEDCBA9876543210u);
    EXPECT_EQ(s->threshold, 0.75f);
    EXPECT_EQ(s->pooling, c.pooling);
    EXPECT_EQ(reader.pos, b.size());
  }
}

}  // namespace
}  // namespace hotword
