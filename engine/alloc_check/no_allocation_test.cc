// The audio path and the speaker-slot calls allocate nothing: every heap allocation of this test
// binary is counted while a detector runs ten seconds of audio with detections, gate openings and
// speaker replays, and while the slots are enrolled, saved, loaded and reset.
//
// The counter replaces the allocator of the whole binary, so this test has a binary of its own.
// Normal build: malloc, calloc, realloc, free, aligned_alloc, posix_memalign, memalign, valloc
// and pvalloc are replaced (forwarding to glibc's own functions), and operator new and delete
// forward to them. AddressSanitizer build: the sanitizer owns malloc, so its allocation hooks
// count instead; they also see every operator new and delete, which the sanitizer serves itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/engine.h"
#include "testing/aligned_bytes.h"
#include "testing/model_writer.h"
#include "testing/test_models.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOTWORD_COUNT_BY_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOTWORD_COUNT_BY_HOOKS 1
#endif
#endif

#if defined(HOTWORD_COUNT_BY_HOOKS)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else  // GCC ships the sanitizer runtime without its interface headers
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_frees{0};

void CountAllocation() {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

void CountFree(const volatile void* pointer) {
  if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
    g_frees.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

#if defined(HOTWORD_COUNT_BY_HOOKS)

namespace {

void MallocHook(const volatile void*, size_t) { CountAllocation(); }
void FreeHook(const volatile void* pointer) { CountFree(pointer); }

const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);

}  // namespace

#else  // the binary's own allocator, on top of glibc's

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) noexcept {
  CountAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  CountAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
  CountAllocation();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept {
  CountFree(pointer);
  __libc_free(pointer);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* valloc(size_t size) noexcept {
  CountAllocation();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) noexcept {
  CountAllocation();
  return __libc_pvalloc(size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  CountAllocation();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
}  // extern "C"

namespace {

void* NewBlock(size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void* NewAlignedBlock(size_t size, std::align_val_t alignment) {
  void* pointer = nullptr;
  if (posix_memalign(&pointer, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0) {
    throw std::bad_alloc();
  }
  return pointer;
}

}  // namespace

void* operator new(size_t size) { return NewBlock(size); }
void* operator new[](size_t size) { return NewBlock(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  return NewAlignedBlock(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return NewAlignedBlock(size, alignment);
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { std::free(pointer); }

#endif

namespace hotword {
namespace {

using testing::AlignedBytes;
using testing::ModelSpec;

constexpr uint32_t kRate = 16000;

// Allocations and frees seen between Start and Stop.
struct AllocationCount {
  uint64_t allocations = 0;
  uint64_t frees = 0;
};

void StartCounting() {
  g_allocations.store(0);
  g_frees.store(0);
  g_counting.store(true);
}

AllocationCount StopCounting() {
  g_counting.store(false);
  return AllocationCount{g_allocations.load(), g_frees.load()};
}

// Keeps test allocations from being optimised away.
void* volatile g_sink = nullptr;

TEST(NoAllocationTest, CounterSeesEveryKindOfAllocation) {
  struct Case {
    const char* name;
    void (*allocate_and_free)();
  } kCases[] = {
      {"malloc",
       [] {
         g_sink = std::malloc(24);
         std::free(g_sink);
       }},
      {"calloc",
       [] {
         g_sink = std::calloc(3, 8);
         std::free(g_sink);
       }},
      {"realloc",
       [] {
         g_sink = std::realloc(nullptr, 40);
         std::free(g_sink);
       }},
      {"aligned_alloc",
       [] {
         g_sink = std::aligned_alloc(64, 128);
         std::free(g_sink);
       }},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         if (posix_memalign(&p, 32, 64) == 0) g_sink = p;
         std::free(p);
       }},
      {"operator new",
       [] {
         g_sink = ::operator new(16);
         ::operator delete(g_sink);
       }},
      {"operator new[]",
       [] {
         g_sink = ::operator new[](16);
         ::operator delete[](g_sink);
       }},
      {"aligned operator new",
       [] {
         g_sink = ::operator new (16, std::align_val_t{64});
         ::operator delete (g_sink, std::align_val_t{64});
       }},
      {"std::vector",
       [] {
         std::vector<int> v(100, 1);
         g_sink = v.data();
       }},
  };
#if defined(HOTWORD_COUNT_BY_HOOKS)
  ASSERT_NE(kHooksInstalled, 0);
#endif
  for (const Case& c : kCases) {
    StartCounting();
    c.allocate_and_free();
    AllocationCount count = StopCounting();
    EXPECT_GE(count.allocations, 1u) << c.name;
    EXPECT_GE(count.frees, 1u) << c.name;
  }
  // And the engine's own allocations: opening and closing a model.
  AlignedBytes bytes(testing::WriteModel(ModelSpec{}));
  StartCounting();
  ModelClose(ModelOpen(bytes.data(), bytes.size(), kRate, nullptr, nullptr));
  AllocationCount count = StopCounting();
  EXPECT_GE(count.allocations, 1u);
  EXPECT_EQ(count.frees, count.allocations);
}

// Gate events, counted without allocating.
struct GateEvents {
  uint32_t opened = 0;
  uint32_t caught_up = 0;
  uint32_t closed = 0;
};

void CountGateEvent(int32_t event, void* context) {
  GateEvents* events = static_cast<GateEvents*>(context);
  if (event == kEventGateOpened) events->opened += 1;
  if (event == kEventCaughtUp) events->caught_up += 1;
  if (event == kEventGateClosed) events->closed += 1;
}

// A model with all three networks: a main network that detects on every step it sees, a gate
// network that opens on a loud 300 Hz tone and closes on silence (200 extra frames held for the
// catch-up), and a speaker network whose embedding comes from its biases.
ModelSpec GatedSpeakerModel() {
  ModelSpec model_spec;
  model_spec.header.extra_frames = 200;
  model_spec.gate_net = testing::ToneGateNet();
  model_spec.header.gate_decision = testing::ToneGateDecision();
  model_spec.header.gate_hold_steps = 3;
  model_spec.speaker_net = testing::BiasEmbeddingSpeakerNet(4);
  model_spec.header.speaker = testing::SpeakerSpec{7, 0.7f, std::nullopt};
  return model_spec;
}

// What the counted run saw, gathered without allocating and checked after counting stops.
struct RunLog {
  uint32_t calls = 0;
  uint32_t detections = 0;
  uint32_t matched = 0;  // detections whose speaker check accepted slot 0
  uint32_t enrol_complete = 0;
  uint32_t slot_failures = 0;  // save, load or reset that did not return kSpeakerOk
  uint64_t consumed = 0;
};

TEST(NoAllocationTest, AudioPathAndSlotCallsAllocateNothing) {
  GateEvents events;
  AlignedBytes bytes(testing::WriteModel(GatedSpeakerModel()));
  ModelHandle* model = ModelOpen(bytes.data(), bytes.size(), kRate, &events, CountGateEvent);
  ASSERT_NE(model, nullptr);
  DetectorHandle* detector = DetectorOpen(model, 2);
  ASSERT_NE(detector, nullptr);

  // Ten seconds: each second is half a second of silence, then half a second of tone.
  std::vector<int16_t> audio(10 * kRate, 0);
  for (uint32_t i = 0; i < audio.size(); ++i) {
    if (i % kRate >= kRate / 2) {
      audio[i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * 300.0 * i / kRate));
    }
  }
  const uint32_t blob_size = ModelSpeakerBlobSize(model);
  ASSERT_GT(blob_size, 0u);
  std::vector<uint8_t> blob(blob_size);
  constexpr uint32_t kBlock = 1600;
  constexpr uint32_t kMaxCalls = 100000;  // a stalled detector ends the loop instead of hanging
  RunLog log;

  StartCounting();
  size_t offset = 0;
  while (offset < audio.size() && log.calls < kMaxCalls) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(kBlock, audio.size() - offset));
    uint32_t consumed = 0;
    DetectionResult result;
    DetectorProcessAudio(detector, audio.data() + offset, count, &consumed, &result);
    log.calls += 1;
    offset += consumed;
    log.consumed += consumed;
    if (result.detected == 0) continue;
    log.detections += 1;
    if (result.speaker_index == 0) log.matched += 1;
    // What the host does after a detection in an enrolment mode, and a load of the saved print.
    float progress = 0.0f;
    if (DetectorEnrollSpeaker(detector, 0, &progress) == kSpeakerOk) log.enrol_complete += 1;
    if (DetectorSaveSpeaker(detector, 0, blob.data(), blob_size) != kSpeakerOk) {
      log.slot_failures += 1;
    }
    if (DetectorLoadSpeaker(detector, 1, blob.data(), blob_size) != kSpeakerOk) {
      log.slot_failures += 1;
    }
    if (DetectorResetSpeaker(detector, 1) != kSpeakerOk) log.slot_failures += 1;
  }
  AllocationCount count = StopCounting();

  EXPECT_EQ(count.allocations, 0u);
  EXPECT_EQ(count.frees, 0u);
  // The run did what it is meant to cover: all audio taken, the gate opened, caught up and
  // closed each second, detections enrolled and then matched the speaker, every slot call ran.
  EXPECT_EQ(log.consumed, audio.size());
  EXPECT_GE(events.opened, 9u);
  EXPECT_GE(events.caught_up, 9u);
  EXPECT_GE(events.closed, 9u);
  EXPECT_GT(log.detections, 100u);
  EXPECT_GT(log.enrol_complete, 0u);
  EXPECT_GT(log.matched, 0u);
  EXPECT_EQ(log.slot_failures, 0u);

  DetectorClose(detector);
  ModelClose(model);
}

}  // namespace
}  // namespace hotword
