/*
 * Drives the plugin module inside a simulated browser, with a page whose actions are decoded from
 * the input bytes. FuzzModuleSession starts the browser, creates an instance, then reads step
 * bytes and lets the matching step function take its arguments from the shared InputReader. Page
 * remembers the instance and the tracks handed over, so that later steps can act on earlier ones.
 * At the end the remaining tracks are released, the browser is shut down and its counts must be
 * zero. SeedWriter writes the byte layout that the step functions read, so a change to one needs a
 * change to the other.
 */
#include "fuzz/module_session.h"

#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "plugin/module.h"
#include "plugin/module_state.h"
#include "testing/browser/loopback_server.h"
#include "testing/demo_audio.h"
#include "testing/demo_models.h"
#include "testing/model_writer.h"
#include "testing/test_models.h"

namespace hotword {
namespace fuzz {
namespace {

// --- The input's encoding ----------------------------------------------------------------------

enum Step : uint8_t {
  kStepCommand,        // letter, then the argument's bytes (below)
  kStepArrayBuffer,    // size class, size (2 bytes), fill seed
  kStepTrack,          // rate, channels, buffers, extra frames, signal, sample size, channels told
  kStepBogusResource,  // kind
  kStepReleaseTrack,   // which
  kStepRun,            // tasks
  kStepIdle,           // none
  kStepRecreate,       // none
  // The modulus for the step byte. Adding a step changes it, so stored inputs may then decode to
  // different steps.
  kStepCount
};

// The order is part of the input encoding: CommandStep picks a letter by index, and SeedWriter
// looks the index up again.
const char kLetters[] = {'a', 'b', 'r', 's', 'f', 'h', 'l', 'd', 'm', 'c', 'x'};
constexpr uint8_t kLetterCount = sizeof(kLetters);

// "h", "l" and "d": an even form byte takes a number of this table (after a separator for "l"
// and "d"), an odd one raw bytes.
const char* const kNumbers[] = {"0", "1", "3", "16000", "100000", "100001", "-1", "99999999999"};
constexpr uint8_t kNumberCount = sizeof(kNumbers) / sizeof(kNumbers[0]);

// "m": the path of the URL, served by the loopback server (an empty path: no URL at all).
enum ModelPath : uint8_t {
  kPathEveryStep,    // detects on every network step
  kPathSpeaker,      // the same with a speaker network
  kPathToneSpeaker,  // detects a loud 300 Hz tone, with a speaker network
  kPathChime,        // the demo's speaker model
  kPathEmpty,        // 200 with no body
  kPathMissing,      // 404
  kPathNone,         // "m" alone
  kPathCount
};
// Indexed by ModelPath, so both must keep the same order. The last entry only fills the place of
// kPathNone, for which CommandStep adds no URL.
const char* const kPaths[] = {"/every_step", "/speaker", "/tone_speaker", "/chime", "/empty",
                              "/missing",    ""};

// The closing 0 is a marker, not a rate: TrackStep replaces it with one computed from two more
// input bytes.
const uint32_t kRates[] = {1, 8000, 16000, 22050, 44100, 48000, 96000, 384000, 11025, 0};
constexpr uint8_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);  // the last: from 2 bytes
// Bounds the memory and time one track can cost: at most 400000 bytes of samples.
constexpr uint32_t kMaxTrackSamples = 200000;                       // all channels
constexpr size_t kMaxTracks = 6;

// Silence has no case of its own in TrackSamples; it takes the default, which leaves the value at
// 0.
enum Signal : uint8_t { kSilence, kNoise, kTone, kUtterance, kSignalCount };

const uint32_t kArrayBufferSizes[] = {16, 400, 4000, 20000};  // the most bytes of each class

// Reads the input; bytes past its end read as 0.
struct InputReader {
  const uint8_t* data;
  size_t left;
  bool empty() const { return left == 0; }
  // Returning 0 at the end lets a step cut off in the middle finish decoding with zeros; the
  // session loop then sees an empty reader and stops.
  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *data++;
  }
  // n must not be 0. Since one byte is read, results above 255 cannot occur, and values below n
  // stand for themselves, which SeedWriter relies on.
  uint32_t Below(uint32_t n) { return Byte() % n; }
  uint32_t U16() {
    // The low byte is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated. Bytes 34 12 (hex) give 0x1234.
    const uint32_t low = Byte();
    return low | static_cast<uint32_t>(Byte()) << 8;
  }
};

// Aborts in builds with NDEBUG too, where an assert would vanish.
void Check(bool condition) {
  if (!condition) std::abort();
}

// --- The served models -------------------------------------------------------------------------

// Detects on every network step, with a speaker network.
testing::ModelSpec SpeakerEveryStepSpec() {
  testing::ModelSpec layout;
  layout.speaker_net = testing::BiasEmbeddingSpeakerNet(4);
  layout.header.speaker = testing::SpeakerSpec{7, 0.7f, std::nullopt};
  return layout;
}

std::vector<uint8_t> ToneSpeakerModel() {
  testing::ModelSpec layout = SpeakerEveryStepSpec();
  // Replaces only the gate's network and its decision; the speaker network set by
  // SpeakerEveryStepSpec stays.
  layout.gate_net = testing::ToneGateNet();
  layout.header.gate_decision = testing::ToneGateDecision();
  return testing::WriteModel(layout);
}

// Built from a range, so zero bytes in the model do not end the string.
std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Started once per process; serves the models for every input.
testing::LoopbackServer& ModelServer() {
  // Nothing deletes the server, so no destructor at process exit can take it away while it is
  // still in use.
  static testing::LoopbackServer* server = [] {
    auto* s = new testing::LoopbackServer();
    s->Serve(kPaths[kPathEveryStep],
             {200, AsString(testing::WriteModel(testing::ModelSpec{})), true, SIZE_MAX, "", 0});
    s->Serve(kPaths[kPathSpeaker],
             {200, AsString(testing::WriteModel(SpeakerEveryStepSpec())), true, SIZE_MAX, "", 0});
    s->Serve(kPaths[kPathToneSpeaker], {200, AsString(ToneSpeakerModel()), true, SIZE_MAX, "", 0});
    s->Serve(kPaths[kPathChime],
             {200, AsString(testing::WriteModel(testing::ChimeSpeakerModelSpec())), true, SIZE_MAX,
              "", 0});
    // kPathMissing is deliberately absent from the served paths: registering it would remove the
    // 404 case.
    s->Serve(kPaths[kPathEmpty], {200, "", true, SIZE_MAX, "", 0});
    return s;
  }();
  return *server;
}

// --- The page ----------------------------------------------------------------------------------

struct Page {
  browser::LoadedModule* module = nullptr;
  PP_Instance instance = 0;
  // Entries stay after a release, so an index keeps its meaning and BogusResourceStep can still
  // send the old handle. The vector below runs parallel to this one and must grow with it.
  std::vector<PP_Resource> tracks;  // handed over, in order
  std::vector<bool> released;       // the page gave up its reference
};

void CommandStep(InputReader* in, Page* page) {
  const char letter = kLetters[in->Below(kLetterCount)];
  std::string text(1, letter);
  if (letter == 'h' || letter == 'l' || letter == 'd') {
    // Form 6 is even and picks entry 3, giving "h16000" or "l:16000". Form 5 is odd and takes (5 /
    // 2) % 8 = 2 raw bytes, with no separator unless the input supplies one.
    const uint8_t form = in->Byte();
    if (form % 2 == 0) {
      if (letter != 'h') text += ':';
      text += kNumbers[(form / 2) % kNumberCount];
    } else {
      for (uint32_t n = (form / 2) % 8; n > 0; --n) text += static_cast<char>(in->Byte());
    }
  } else if (letter == 'm') {
    const uint8_t path = static_cast<uint8_t>(in->Below(kPathCount));
    if (path != kPathNone) text += ModelServer().Url(kPaths[path]);
  } else {
    // The remaining letters get 0 to 3 raw bytes, so arguments they may not expect are covered
    // too.
    for (uint32_t n = in->Below(4); n > 0; --n) text += static_cast<char>(in->Byte());
  }
  browser::PageSendString(page->instance, text);
}

void ArrayBufferStep(InputReader* in, Page* page) {
  const uint32_t most = kArrayBufferSizes[in->Below(4)];
  // The + 1 makes the class limit itself reachable: with a limit of 400, a value of 400 stays 400
  // and 401 becomes 0. Odd and zero sizes occur as well.
  const uint32_t size = in->U16() % (most + 1);
  // Seed 0 keeps the buffer all zeros, which is digital silence; other seeds fill it with
  // repeatable noise.
  uint32_t seed = in->Byte();
  std::vector<uint8_t> bytes(size, 0);
  if (seed != 0) {
    for (uint8_t& b : bytes) {
      seed = seed * 1664525u + 1013904223u;
      // Takes the top byte, because the low bits of a generator modulo 2^32 repeat after short
      // periods.
      b = static_cast<uint8_t>(seed >> 24);
    }
  }
  browser::PageSendArrayBuffer(page->instance, bytes);
}

std::vector<int16_t> TrackSamples(Signal signal, uint32_t rate, uint32_t channels,
                                  uint32_t frames) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels, 0);
  std::vector<int16_t> utterance;
  // Below 8000 Hz no utterance is made; the vector stays empty and the track comes out silent.
  if (signal == kUtterance && rate >= 8000) {
    utterance = testing::MakeUtterance(rate, testing::DemoVoice::kA, 1).samples;
  }
  uint32_t seed = 12345;
  for (uint32_t f = 0; f < frames; ++f) {
    int16_t value = 0;
    switch (signal) {
      case kNoise:
        seed = seed * 1664525u + 1013904223u;
        // The upper half of seed is 0 to 65535, so subtracting 32768 covers the full int16_t
        // range.
        value = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768);
        break;
      case kTone:
        value = static_cast<int16_t>(
            std::lround(12000.0 * std::sin(2.0 * M_PI * 300.0 * f / static_cast<double>(rate))));
        break;
      case kUtterance:
        // Frames beyond the end of the utterance are silent, so a long track does not read past
        // the vector.
        value = f < utterance.size() ? utterance[f] : 0;
        break;
      default:
        break;
    }
    // Samples are interleaved and all channels carry the same value: with 2 channels, frame 3
    // fills elements 6 and 7.
    for (uint32_t c = 0; c < channels; ++c) samples[static_cast<size_t>(f) * channels + c] = value;
  }
  return samples;
}

void TrackStep(InputReader* in, Page* page) {
  const uint8_t rate_index = static_cast<uint8_t>(in->Below(kRateCount));
  uint32_t rate = kRates[rate_index];
  // The largest result is 1 + 65535 * 6 = 393211, and 1 is the least, so the divisions by rate
  // never see 0.
  if (rate == 0) rate = 1 + in->U16() * 6;  // 1 Hz to 393 kHz
  const uint32_t channels = 1 + in->Below(8);
  // Rates under 10 Hz would give 0 frames here, hence the floor of 1. At 16000 Hz a buffer is 1600
  // frames.
  const uint32_t per_buffer = rate / 10 > 0 ? rate / 10 : 1;  // frames of 100 ms
  // Up to 23 whole buffers and up to 6 extra frames, so a track can end in a partial buffer or
  // hold no audio at all.
  uint64_t frames = static_cast<uint64_t>(in->Below(24)) * per_buffer + in->Below(7);
  // The division rounds down to whole frames. With 8 channels, 23 buffers at 48000 Hz would be
  // 883200 samples; the cap leaves 25000 frames, or 200000 samples.
  if (frames * channels > kMaxTrackSamples) frames = kMaxTrackSamples / channels;
  const Signal signal = static_cast<Signal>(in->Below(kSignalCount));
  static const uint32_t kSampleSizes[] = {2, 2, 2, 2, 1, 4};
  // Changes only the size the track reports; the samples handed over remain 16-bit. Four of the
  // six entries report the true 2 bytes.
  const uint32_t sample_size = kSampleSizes[in->Below(6)];
  const uint32_t told = in->Below(8);
  // Tested after the arguments are read, so a refused track uses up the same bytes as an accepted
  // one and the following steps decode alike.
  if (page->tracks.size() >= kMaxTracks) return;

  browser::TrackSpec feed;
  feed.samples = TrackSamples(signal, rate, channels, static_cast<uint32_t>(frames));
  feed.sample_rate = rate;
  feed.channels = channels;
  feed.reported_sample_size = sample_size;
  // Values 0 to 5 leave the field at its default; 6 reports no channels and 7 one more than the
  // samples really have.
  if (told == 6) feed.reported_channels = 0;
  if (told == 7) feed.reported_channels = channels + 1;
  std::string error;
  const PP_Resource track = browser::TrackCreate(feed, &error);
  Check(track != 0);
  page->tracks.push_back(track);
  page->released.push_back(false);
  // The page keeps its own reference after sending; ReleaseTrackStep or the end of the session
  // gives it back.
  browser::PageSendResource(page->instance, track);
}

void BogusResourceStep(InputReader* in, Page* page) {
  switch (in->Below(3)) {
    case 0: {  // a resource of another kind, which the page releases once it is sent
      const auto* requests = static_cast<const PPB_URLRequestInfo_1_0*>(
          browser::BrowserGetInterface(PPB_URLREQUESTINFO_INTERFACE_1_0));
      const auto* core =
          static_cast<const PPB_Core_1_0*>(browser::BrowserGetInterface(PPB_CORE_INTERFACE_1_0));
      const PP_Resource request = requests->Create(page->instance);
      if (request == 0) return;
      browser::PageSendResource(page->instance, request);
      // The request is not recorded in Page, so this is the only place that gives back the
      // reference from Create.
      core->ReleaseResource(request);
      break;
    }
    case 1: {  // the main loop
      const auto* loops = static_cast<const PPB_MessageLoop_1_0*>(
          browser::BrowserGetInterface(PPB_MESSAGELOOP_INTERFACE_1_0));
      browser::PageSendResource(page->instance, loops->GetForMainThread());
      break;
    }
    default:  // a track the page gave up: no resource any more
      // Sends the handles of all released tracks, or nothing when none has been released yet.
      for (size_t i = 0; i < page->tracks.size(); ++i) {
        if (page->released[i]) browser::PageSendResource(page->instance, page->tracks[i]);
      }
      break;
  }
}

void ReleaseTrackStep(InputReader* in, Page* page) {
  // Read before the early returns, so the step takes one byte whether or not there is a track to
  // release.
  const uint8_t which = in->Byte();
  if (page->tracks.empty()) return;
  const size_t i = which % page->tracks.size();
  // A second release by the page itself would be the harness's own error and could trip the
  // bad_releases check at the end.
  if (page->released[i]) return;
  browser::PageReleaseResource(page->tracks[i]);
  page->released[i] = true;
}

void RunStep(InputReader* in) {
  // The predicate counts its own calls: an input byte of 3 makes tasks 4, so four calls return
  // false and the fifth returns true. The wrap below zero that follows is defined for an unsigned
  // value.
  uint32_t tasks = 1 + in->Below(64);
  // At most a short wait: a step that finds nothing to run goes on.
  browser::LoopRunUntil([&tasks] { return tasks-- == 0; }, 0.05);
}

void RecreateStep(Page* page) {
  // Only the instance is replaced. The module stays loaded and the tracks stay in Page, so older
  // tracks outlive the instance they were sent to.
  browser::InstanceDestroy(page->instance);
  page->instance = browser::InstanceCreate(page->module);
  Check(page->instance != 0);  // DidDestroy left no instance behind
}

std::string TemporaryDirectory() {
  // An empty TMPDIR counts as unset; otherwise the pattern would name a directory at the file
  // system root.
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hotword-fuzz-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with a terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Check(mkdtemp(name.data()) != nullptr);
  return name.data();
}

// --- Seeds -------------------------------------------------------------------------------------

struct SeedWriter {
  std::vector<uint8_t> bytes;
  // letter must be in kLetters, because the search has no other end. The index is stored as it is:
  // it is below kLetterCount, so the modulo in CommandStep leaves it unchanged.
  SeedWriter& Command(char letter, std::vector<uint8_t> argument = {}) {
    uint8_t index = 0;
    while (kLetters[index] != letter) ++index;
    bytes.push_back(kStepCommand);
    bytes.push_back(index);
    bytes.insert(bytes.end(), argument.begin(), argument.end());
    return *this;
  }
  SeedWriter& Model(ModelPath path) { return Command('m', {path}); }
  // "h", "l" or "d" with kNumbers[number].
  SeedWriter& Setting(char letter, uint8_t number) {
    // Doubling gives an even form byte, which CommandStep halves again: number 3 is stored as 6
    // and yields "16000".
    return Command(letter, {static_cast<uint8_t>(number * 2)});
  }
  SeedWriter& Track(uint8_t rate_index, uint8_t channels, uint8_t buffers, Signal signal) {
    // channels is stored less one because TrackStep adds one. The zeros mean no extra frames, a
    // reported sample size of 2 and the true channel count. The last rate index does not fit this
    // layout, since TrackStep would then read two more bytes.
    bytes.insert(bytes.end(), {kStepTrack, rate_index, static_cast<uint8_t>(channels - 1), buffers,
                               0, signal, 0, 0});
    return *this;
  }
  SeedWriter& ArrayBuffer(uint8_t size_class, uint16_t size, uint8_t seed) {
    // The size goes low byte first, as U16 reads it.
    bytes.insert(bytes.end(), {kStepArrayBuffer, size_class, static_cast<uint8_t>(size & 0xFF),
                               static_cast<uint8_t>(size >> 8), seed});
    return *this;
  }
  SeedWriter& Idle() {
    bytes.push_back(kStepIdle);
    return *this;
  }
  SeedWriter& Run(uint8_t tasks) {
    // RunStep adds one to the byte, so 40 gives a count of 41.
    bytes.insert(bytes.end(), {kStepRun, tasks});
    return *this;
  }
  SeedWriter& Recreate() {
    bytes.push_back(kStepRecreate);
    return *this;
  }
  SeedWriter& Bogus(uint8_t kind) {
    bytes.insert(bytes.end(), {kStepBogusResource, kind});
    return *this;
  }
  SeedWriter& Release(uint8_t which) {
    bytes.insert(bytes.end(), {kStepReleaseTrack, which});
    return *this;
  }
};

}  // namespace

int FuzzModuleSession(const uint8_t* data, size_t size) {
  // Starts the server on the first input, before the browser exists; later inputs reuse it.
  ModelServer();
  // A fresh directory per input, so that storage from one session cannot influence the next.
  const std::string temp = TemporaryDirectory();
  browser::BrowserOptions options;
  options.storage_dir = temp + "/storage";
  Check(browser::BrowserStart(options));
  Page page;
  std::string error;
  page.module =
      browser::ModuleLoadLinked(PPP_InitializeModule, PPP_GetInterface, PPP_ShutdownModule, &error);
  Check(page.module != nullptr);
  page.instance = browser::InstanceCreate(page.module);
  Check(page.instance != 0);

  InputReader in = {data, size};
  // Both limits are needed: the step count bounds the time a long input can take, and the empty
  // test ends a short one.
  for (size_t steps = 0; steps < kModuleSessionSteps && !in.empty(); ++steps) {
    switch (in.Below(kStepCount)) {
      case kStepCommand:
        CommandStep(&in, &page);
        break;
      case kStepArrayBuffer:
        ArrayBufferStep(&in, &page);
        break;
      case kStepTrack:
        TrackStep(&in, &page);
        break;
      case kStepBogusResource:
        BogusResourceStep(&in, &page);
        break;
      case kStepReleaseTrack:
        ReleaseTrackStep(&in, &page);
        break;
      case kStepRun:
        RunStep(&in);
        break;
      case kStepIdle:
        browser::LoopRunUntilIdle(10.0);
        break;
      // Only kStepRecreate gets here, since the modulo keeps the value below kStepCount.
      default:
        RecreateStep(&page);
        break;
    }
  }
  // Runs what the last steps left pending while the page still holds its tracks.
  browser::LoopRunUntilIdle(10.0);
  for (size_t i = 0; i < page.tracks.size(); ++i) {
    // Skips tracks already released, so that the page drops each of its references exactly once.
    if (!page.released[i]) browser::PageReleaseResource(page.tracks[i]);
  }
  browser::BrowserShutdown();  // unloads the module: DidDestroy, then PPP_ShutdownModule
  // The module is linked into this process, so its globals survive the unload; the reset must come
  // after DidDestroy and the shutdown have used them, and before the next input.
  plugin::ModuleStateReset();

  // Read after the shutdown, when the instance and the page's references are gone, so anything
  // still counted is a leak or a misuse by the session.
  const browser::BrowserCounts counts = browser::BrowserGetCounts();
  Check(counts.live_vars == 0);
  Check(counts.live_resources == 0);
  Check(counts.bad_releases == 0);
  Check(counts.buffers_lent == 0);
  Check(counts.recycle_faults == 0);
  Check(counts.mapped_buffers == 0);
  Check(counts.wrong_thread_calls == 0);
  // With an error code, remove_all reports a failed delete instead of throwing, and leftover files
  // do not fail the input.
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
  return 0;
}

// The chained calls return a reference to the temporary SeedWriter, which lives to the end of the
// statement, so its bytes are copied into the pair in time.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ModuleSessionSeeds() {
  // Indexes into kRates, not rates: entry 2 is 16000 and entry 5 is 48000. Reordering that table
  // would change these seeds.
  constexpr uint8_t k16000 = 2, k48000 = 5;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  // The full run: a track, capture and timeout, the download, the detection.
  seeds.push_back({"full_run", SeedWriter()
                                   .Track(k16000, 1, 10, kSilence)
                                   .Setting('l', 2)
                                   .Setting('d', 3)
                                   .Model(kPathEveryStep)
                                   .Idle()
                                   .bytes});
  // An enrolment of three utterances of a tone, then the save.
  seeds.push_back({"enrolment", SeedWriter()
                                    .Setting('l', 2)
                                    .Model(kPathToneSpeaker)
                                    .Idle()
                                    .Track(k16000, 1, 20, kTone)
                                    .Idle()
                                    .Command('b')
                                    .Idle()
                                    .Command('a')
                                    .Idle()
                                    .Command('f')
                                    .Idle()
                                    .bytes});
  // The demo's speaker model: the page's own run, "b" while the detection engine is open.
  seeds.push_back({"demo_enrolment", SeedWriter()
                                         .Track(k16000, 1, 20, kUtterance)
                                         .Model(kPathChime)
                                         .Run(40)
                                         .Command('b')
                                         .Idle()
                                         .Command('f')
                                         .Idle()
                                         .bytes});
  // Audio without a track, at the rate of "h".
  seeds.push_back({"raw_audio", SeedWriter()
                                    .Setting('h', 3)
                                    .Model(kPathSpeaker)
                                    .Idle()
                                    .ArrayBuffer(1, 3201, 7)
                                    .Command('r')
                                    .ArrayBuffer(2, 3200, 0)
                                    .Idle()
                                    .bytes});
  // A second track, stereo at 48 kHz, while the first one's buffer is out; a bogus resource.
  seeds.push_back({"second_track", SeedWriter()
                                       .Track(k16000, 1, 20, kSilence)
                                       .Model(kPathToneSpeaker)
                                       .Run(30)
                                       .Track(k48000, 2, 10, kTone)
                                       .Run(5)
                                       .Bogus(1)
                                       .Command('r')
                                       .Idle()
                                       .Release(0)
                                       .bytes});
  // The instance destroyed and created again while a session runs.
  seeds.push_back({"recreate", SeedWriter()
                                   .Track(k16000, 1, 20, kSilence)
                                   .Model(kPathEveryStep)
                                   .Run(20)
                                   .Recreate()
                                   .Track(k16000, 1, 5, kSilence)
                                   .Command('r')
                                   .Idle()
                                   .bytes});
  return seeds;
}

}  // namespace fuzz
}  // namespace hotword
