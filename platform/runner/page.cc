/*
 * Plays the web page that hosts the module: it sends the module text commands and audio, prints
 * what comes back, and decides the exit status. Run picks a detection, enrolment or scripted flow,
 * and each flow moves forward by running the browser loop in RunUntil until a condition holds.
 * Messages are used twice: OnMessage prints and reacts to each one as it arrives, while
 * FindMessage searches the same list with its own cursor for the flow. Failures found in callbacks
 * are stored in failure_, which RunUntil checks, so a callback can end a flow without returning
 * anything to it. Audio goes out either as a track or as array buffers, and both count towards the
 * final line.
 */
#include "platform/runner/page.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace hotword {
namespace runner {

// RunUntil polls this flag, and nothing here resets it, so once it is set every later wait ends as
// interrupted too.
std::atomic<bool> g_page_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

namespace {

namespace browser = ::hotword::browser;

constexpr double kSliceSeconds = 0.1;      // longest the loop runs between checks
constexpr double kSettleSeconds = 10.0;    // for the messages sent to be handled
constexpr double kMessageSeconds = 10.0;   // "model", "ms_configured"
constexpr double kDownloadSeconds = 30.0;  // "m" to "model_loaded"
constexpr double kSaveSeconds = 10.0;      // "f" to "sm_saved"
constexpr double kStallSeconds = 15.0;     // a file track that delivers nothing
constexpr int kEnrolUtterances = 3;
constexpr uint32_t kFeedBuffersPerSecond = 10;  // array buffers of 100 ms, as the track's

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Seconds given in a script step, or the default when none was.
double StepSeconds(const PageStep& step, double fallback) {
  // Zero is a real limit given in the script; a negative value stands for none given.
  return step.seconds < 0.0 ? fallback : step.seconds;
}

// The JSON number format gives the short form, "30.0 s", where std::to_string would give
// "30.000000 s".
std::string SecondsText(double seconds) {
  nlohmann::json number = seconds;
  return number.dump() + " s";
}

}  // namespace

Page::Page(PP_Instance instance, const PageConfig& config, std::ostream* out, std::ostream* err)
    : instance_(instance),
      config_(config),
      output_(out, config.capture_dir),
      err_(err),
      alive_(std::make_shared<bool>(true)) {
  // Callbacks hold a copy of this shared flag beside the raw this pointer. A task still queued
  // after the page is gone can then read the flag and return without touching the page.
  std::shared_ptr<bool> alive = alive_;
  browser::PageSetHandler(instance_, [this, alive](const browser::PageMessage&) {
    if (*alive) OnMessage();
  });
  browser::BrowserSettings().on_load_failure = [this, alive](const browser::LoadFailure& failure) {
    if (*alive) OnLoadFailure(failure);
  };
  OnMessage();  // what the module posted while the instance was created
}

Page::~Page() { Close(); }

void Page::Close() {
  // Close may be called directly and again by the destructor; the second call does nothing.
  if (closed_) return;
  closed_ = true;
  *alive_ = false;
  // Messages posted while the instance is being destroyed land in this empty handler. The track is
  // released after the instance, so it outlives the module that may be using it.
  browser::PageSetHandler(instance_, [](const browser::PageMessage&) {});
  browser::BrowserSettings().on_load_failure = nullptr;
  browser::InstanceDestroy(instance_);
  if (track_ != 0) browser::PageReleaseResource(track_);
  track_ = 0;
}

// --- Running the loop ---------------------------------------------------------------------------

Page::Outcome Page::RunUntil(const std::function<bool()>& done, double limit) {
  // done() may move on (FindMessage does): once it held, it holds.
  bool met = false;
  // FindMessage moves the cursor past its match, so a second call would miss it. The result is
  // kept because the condition is tested both inside the loop run and again after it.
  auto finished = [&] {
    if (!met) met = done();
    return met;
  };
  const double deadline = browser::BrowserNow() + limit;
  for (;;) {
    // The order sets the priority: an interrupt wins over a failure, a failure over closed output,
    // and all three over success. The condition is tested before the deadline, so a limit of 0
    // still succeeds when it already holds.
    if (g_page_interrupted.load()) return Outcome::kInterrupted;
    if (!failure_.empty()) return Outcome::kFailed;
    if (output_.closed()) return Outcome::kOutputClosed;
    if (finished()) return Outcome::kDone;
    double slice = kSliceSeconds;
    // A negative limit means no deadline. With a limit of 0.25 the slices are about 0.1, 0.1 and
    // 0.05 seconds, and the failure and interrupt checks run again between them.
    if (limit >= 0.0) {
      const double left = deadline - browser::BrowserNow();
      if (left <= 0.0) return Outcome::kTimedOut;
      slice = std::min(slice, left);
    }
    browser::LoopRunUntil(
        [&] {
          return g_page_interrupted.load() || output_.closed() || !failure_.empty() || finished();
        },
        slice);
  }
}

// Messages the module posts reach the page as tasks of their own, queued behind the task that
// posted them: a marker that queues a second marker runs that second one after them all.
Page::Outcome Page::Settle() {
  // The flag is shared, not local, because RunUntil can return early on an interrupt or failure
  // while the markers are still queued; they would otherwise write to a dead stack variable.
  auto handled = std::make_shared<bool>(false);
  browser::LoopPost([handled] { browser::LoopPost([handled] { *handled = true; }); });
  const Outcome outcome = RunUntil([handled] { return *handled; }, kSettleSeconds);
  if (outcome == Outcome::kTimedOut) return Fail("the module did not handle the page's messages");
  return outcome;
}

// A match consumes everything up to and including itself. After "model", "audio", "stopped",
// finding "audio" leaves the cursor at 2, so "stopped" can still be found but "model" cannot. A
// search without a match leaves the cursor where it was.
bool Page::FindMessage(const std::string& text) {
  const std::vector<browser::PageMessage>& messages = browser::PageMessages(instance_);
  for (size_t i = cursor_; i < messages.size(); ++i) {
    const std::optional<std::string> found = browser::VarString(messages[i].var);
    if (found && *found == text) {
      cursor_ = i + 1;
      return true;
    }
  }
  return false;
}

Page::Outcome Page::WaitFor(const std::string& text, double limit, const std::string& failure) {
  const Outcome outcome = RunUntil([&] { return FindMessage(text); }, limit);
  // Only a timeout takes the caller's text; an interrupt, closed output or an earlier failure
  // passes through unchanged.
  if (outcome == Outcome::kTimedOut) return Fail(failure);
  return outcome;
}

void Page::Send(const std::string& text) { browser::PageSendString(instance_, text); }

Page::Outcome Page::Fail(const std::string& failure) {
  // The first failure is kept, since later ones are often its consequences.
  if (failure_.empty()) failure_ = failure;
  return Outcome::kFailed;
}

int Page::Finish(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
    case Outcome::kOutputClosed:  // as command-line tools do: the reader has all it wanted
      return kExitOk;
    case Outcome::kInterrupted:
      return kExitInterrupted;
    case Outcome::kTimedOut:
    case Outcome::kFailed:
      break;
  }
  // A timeout that no caller turned into a failure still needs a text, because Run reports
  // failure_ as the error.
  if (failure_.empty()) failure_ = "the page timed out";
  return kExitFailed;
}

// --- The audio track ----------------------------------------------------------------------------

bool Page::TrackOpen(std::string* error) {
  // A second request keeps the open track, so handing it over again continues the same audio.
  if (track_ != 0) return true;
  if (!config_.has_audio) {
    *error = "the page hands over a track, but no --audio was given";
    return false;
  }
  browser::TrackSpec feed;
  if (config_.audio_path.empty()) {
    // Descriptor 0 is standard input. It is read as raw samples, so the rate and channel count
    // must come from the configuration, whereas a WAV file carries its own.
    feed.raw_fd = 0;
    feed.sample_rate = config_.audio_info.sample_rate;
    feed.channels = config_.audio_info.channels;
  } else {
    feed.wav_path = config_.audio_path;
  }
  feed.realtime = config_.realtime;
  feed.mono = config_.mono;
  std::string track_error;
  track_ = browser::TrackCreate(feed, &track_error);
  if (track_ == 0) {
    *error = "cannot open the audio track: " + track_error;
    return false;
  }
  std::shared_ptr<bool> alive = alive_;
  browser::TrackSetEndedHandler(track_, [this, alive] {
    if (*alive) track_ended_ = true;
  });
  return true;
}

void Page::TrackHandOver() { browser::PageSendResource(instance_, track_); }

bool Page::TrackUsedUp() const {
  if (track_ == 0) return false;
  const browser::TrackInfo info = browser::TrackGetInfo(track_);
  // The end of the source is not enough: buffers still held by the module may yet lead to
  // messages, so the track counts as used up once they have all come back.
  return (track_ended_ || info.ended) && info.buffers_out == 0;
}

// Waits for "audio", for a first buffer to come back, or for the audio to run out. The variable
// found tells the first case from the others, as the match has already been consumed by then.
// There is no time limit, because standard input may take any time to deliver.
Page::Outcome Page::WaitForEngine() {
  bool found = false;
  Outcome outcome = RunUntil(
      [&] {
        found = found || FindMessage("audio");
        return found || browser::TrackGetInfo(track_).recycles > 0 || TrackUsedUp();
      },
      -1.0);
  if (outcome != Outcome::kDone || found) return outcome;
  // A buffer went back: once what the module posted with it has arrived, "audio" is there or the
  // engine did not open.
  outcome = Settle();
  if (outcome != Outcome::kDone || FindMessage("audio")) return outcome;
  // Audio that ended before any buffer went back was never heard, so tells nothing of the engine.
  if (browser::TrackGetInfo(track_).recycles == 0) return Outcome::kDone;
  return Fail(RefusedText());
}

std::string Page::RefusedText() const {
  const std::string rate = std::to_string(config_.audio_info.sample_rate);
  if (config_.flow == PageFlow::kEnrol && !config_.model_path.empty()) {
    // The file opened at this rate before it was served: what enrolment needs more is missing.
    return "the engine did not open " + config_.model_path +
           " for enrolment: it has no speaker network, or one beyond the engine's limits";
  }
  if (config_.flow == PageFlow::kEnrol) {
    return "the engine did not open the model of " + config_.model_url +
           " for enrolment: it has no speaker network, is not a model file this engine accepts, "
           "or cannot run on " +
           rate + " Hz audio";
  }
  return "the engine refused the model of " + config_.model_url +
         ": it is not a model file this engine accepts (format, digest or limits), or it cannot "
         "run on " +
         rate + " Hz audio";
}

bool Page::TrackStalled() {
  if (track_ == 0 || config_.audio_path.empty()) return false;  // standard input may pause
  const browser::TrackInfo info = browser::TrackGetInfo(track_);
  const double now = browser::BrowserNow();
  // The clock restarts whenever the delivered count has changed since the last poll. A file track
  // is therefore stalled only after more than 15 seconds with the same count.
  if (info.buffers_delivered != stall_delivered_) {
    stall_delivered_ = info.buffers_delivered;
    stall_since_ = now;
    return false;
  }
  return now - stall_since_ > kStallSeconds;
}

// --- Raw audio as array buffers -----------------------------------------------------------------

bool Page::FeedOpen(std::string* error) {
  // Loading once keeps feed_frame_ across script steps, so a later feed continues where the
  // previous one stopped.
  if (feed_loaded_) return true;
  if (!config_.has_audio) {
    *error = "the page feeds audio, but no --audio was given";
    return false;
  }
  if (config_.audio_path.empty()) {
    *error = "raw feeding reads a file; standard input goes to the module as a track";
    return false;
  }
  AudioFileInfo info;
  if (!AudioFileRead(config_.audio_path, &info, &feed_samples_, error)) return false;
  if (config_.mono && info.channels > 1) {
    browser::SamplesMixDown(feed_samples_.data(), static_cast<size_t>(info.frames), info.channels,
                            feed_samples_.data());  // in place: each frame is read before written
    feed_samples_.resize(static_cast<size_t>(info.frames));
    info.channels = 1;
  }
  // From here on the configuration describes the samples in memory, including one channel after a
  // mix-down. The feeding, position and end-line code all take rate, channels and length from it.
  config_.audio_info = info;
  feed_loaded_ = true;
  return true;
}

// A negative length feeds all that is left. At 16000 Hz, 2.5 seconds are 40000 frames, so a second
// such feed runs from frame 40000 to 80000, or to the end of the file if that comes first.
void Page::FeedStart(double seconds) {
  const int64_t total = config_.audio_info.frames;
  int64_t stop = total;
  if (seconds >= 0.0) {
    const double frames = seconds * config_.audio_info.sample_rate;
    stop = std::min(total, feed_frame_ + static_cast<int64_t>(frames));
  }
  feed_stop_ = stop;
  // This must be set before FeedNext, which clears it at once when no frames are left; the other
  // order would leave the flow waiting for ever.
  feeding_ = true;
  // The clock starts afresh with each feed, so time spent between two feeds is not made up by a
  // burst of buffers.
  feed_clock_start_ = browser::BrowserNow();
  feed_clock_frame_ = feed_frame_;
  FeedNext();
}

// Posts one array buffer, then the next only after the module has handled this one (and the
// messages it posted have reached the page), so that each message knows the buffer behind it.
void Page::FeedNext() {
  if (feed_frame_ >= feed_stop_) {
    feeding_ = false;
    return;
  }
  const uint32_t channels = config_.audio_info.channels;
  // At 16000 Hz a buffer holds 1600 frames, and at 11025 Hz the division rounds down to 1102. The
  // minimum of 1 keeps a rate below 10 Hz from producing empty buffers that make no progress.
  const int64_t chunk =
      std::max<int64_t>(1, config_.audio_info.sample_rate / kFeedBuffersPerSecond);
  const int64_t frames = std::min(chunk, feed_stop_ - feed_frame_);
  std::shared_ptr<bool> alive = alive_;
  if (config_.realtime) {
    // As a capture would: a buffer goes once its last frame would have been recorded.
    const double due =
        feed_clock_start_ + static_cast<double>(feed_frame_ + frames - feed_clock_frame_) /
                                config_.audio_info.sample_rate;
    // With the clock started at 5.0 and 1600 frames at 16000 Hz, the first buffer is due at 5.1.
    // Due times are derived from the start, not from the previous buffer, so small delays do not
    // add up.
    const double wait = due - browser::BrowserNow();
    // Nothing has been sent or advanced yet, so the delayed call works out the same buffer again.
    // The delay is rounded up to whole milliseconds so that it does not wake just before the due
    // time.
    if (wait > 0.0) {
      browser::LoopPost(
          [this, alive] {
            if (*alive) FeedNext();
          },
          std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait * 1000.0))));
      return;
    }
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * 2);
  const int16_t* samples = feed_samples_.data() + feed_frame_ * channels;
  for (size_t i = 0; i < bytes.size() / 2; ++i) {
    // Samples are written low byte first whatever the byte order of the machine: -2 is 0xfffe and
    // becomes fe, ff.
    const uint16_t word = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(word & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(word >> 8);
  }
  // This records the start of the buffer being sent, while feed_frame_ moves on to the next one. A
  // hotword that arrives before the next send is thus given this buffer's position.
  feed_sent_frame_ = feed_frame_;
  feed_frame_ += frames;
  browser::PageSendArrayBuffer(instance_, bytes);
  // The two nested tasks work as in Settle: the inner one runs after the messages that the module
  // posted while handling this buffer.
  browser::LoopPost([this, alive] {
    if (!*alive) return;
    browser::LoopPost([this, alive] {
      if (*alive) FeedNext();
    });
  });
}

// --- Messages -----------------------------------------------------------------------------------

void Page::OnLoadFailure(const browser::LoadFailure& failure) {
  Note(err_, browser::LoadFailureText(failure));
  // A failed load of any other address is noted but does not end the run.
  if (failure.url == config_.model_url) {
    Fail("the model could not be downloaded (" + failure.reason + ")");
  }
}

void Page::EndPrint(int status) {
  // Track and fed audio are added, since a script may use both. Frames are divided by the rate of
  // their own source, and a rate of 0 contributes nothing.
  double seconds = 0.0;
  if (track_ != 0) {
    const browser::TrackInfo info = browser::TrackGetInfo(track_);
    if (info.sample_rate != 0) {
      seconds += static_cast<double>(info.frames_delivered) / info.sample_rate;
    }
  }
  if (feed_loaded_ && config_.audio_info.sample_rate != 0) {
    seconds += static_cast<double>(feed_frame_) / config_.audio_info.sample_rate;
  }
  output_.EndPrint(browser::BrowserNow(), status, seconds);
  if (!output_.error().empty()) Fail(output_.error());
}

void Page::OnMessage() {
  const std::vector<browser::PageMessage>& messages = browser::PageMessages(instance_);
  while (printed_ < messages.size()) {
    // The message is copied and the index advanced before anything reacts to it, so the list may
    // grow and a nested call would not print the same message twice.
    const browser::PageMessage message = messages[printed_];
    ++printed_;
    const std::optional<std::string> text = browser::VarString(message.var);
    const bool hotword = text && *text == "hotword";
    output_.MessagePrint(message, hotword ? HotwordPosition(message) : AudioPosition{});
    if (!output_.error().empty()) Fail(output_.error());
    if (text) MessageReact(*text);
  }
}

AudioPosition Page::HotwordPosition(const browser::PageMessage& message) const {
  // The message's own track frame is the starting point. Without a track, the start of the last
  // fed buffer replaces it; with one, the track's rate takes precedence over the configured rate.
  AudioPosition position{message.track_frame, config_.audio_info.sample_rate};
  if (track_ != 0) {
    const browser::TrackInfo info = browser::TrackGetInfo(track_);
    if (info.sample_rate != 0) position.sample_rate = info.sample_rate;
  } else if (feed_sent_frame_ >= 0) {
    position.frame = feed_sent_frame_;
  }
  return position;
}

void Page::MessageReact(const std::string& text) {
  if (text == "timeout") timed_out_ = true;
  if (enrolling_) {
    // Utterances are counted here and judged at "stopped": after one or two, "a" asks for another;
    // from the third on, "f" asks to save. The saving_ flag keeps a further "stopped" from sending
    // "f" again.
    if (text == "hotword") ++utterances_;
    if (text == "stopped" && !saving_) {
      if (utterances_ < kEnrolUtterances) {
        Send("a");
      } else {
        Send("f");
        saving_ = true;
        saving_since_ = browser::BrowserNow();
      }
    }
    // Returning here keeps enrolment from also sending the "r" that re-arms detection.
    return;
  }
  if (rearm_after_stop_ && text == "stopped") {
    // Detection is re-armed only while audio remains, since a new session without any would have
    // nothing to hear.
    const bool used_up = track_ != 0 ? TrackUsedUp() : !feeding_;
    if (!used_up) Send("r");
  }
}

// --- Flows --------------------------------------------------------------------------------------

Page::Outcome Page::SettingsAndModelSend() {
  // The settings are queued ahead of the model, and each is sent only when it was configured.
  if (config_.capture_set) Send("l:" + std::to_string(config_.capture_seconds));
  if (config_.timeout_set) Send("d:" + std::to_string(config_.timeout_seconds));
  Send("m" + config_.model_url);
  return WaitFor("model_loaded", kDownloadSeconds,
                 "no \"model_loaded\" within " + SecondsText(kDownloadSeconds) +
                     ": the model could not be downloaded from " + config_.model_url);
}

Page::Outcome Page::TrackConfigure() {
  TrackHandOver();
  return WaitFor("ms_configured", kMessageSeconds,
                 "the module did not configure the audio track (no \"ms_configured\")");
}

int Page::RunDetect() {
  std::string error;
  if (config_.raw ? !FeedOpen(&error) : !TrackOpen(&error)) return Finish(Fail(error));
  Outcome outcome = WaitFor("model", kMessageSeconds, "the module posted no \"model\"");
  if (outcome == Outcome::kDone && !config_.raw) {
    outcome = TrackConfigure();
  }
  if (outcome == Outcome::kDone) {
    outcome = SettingsAndModelSend();
  }
  // Until this point a "stopped" does not cause an "r"; from here on detection continues after
  // each hotword session that ends.
  rearm_after_stop_ = true;
  if (outcome == Outcome::kDone && config_.raw) {
    // Raw feeding announces the rate, as in "h16000", then starts the session. "audio" must have
    // arrived once the messages settle, otherwise the engine did not open and no buffer is fed.
    Send("h" + std::to_string(config_.audio_info.sample_rate));
    Send("r");
    outcome = Settle();
    if (outcome == Outcome::kDone && !FindMessage("audio")) outcome = Fail(RefusedText());
    if (outcome == Outcome::kDone) {
      FeedStart(-1.0);
      outcome = RunUntil([&] { return !feeding_; }, -1.0);
    }
  } else if (outcome == Outcome::kDone) {
    outcome = WaitForEngine();
    if (outcome == Outcome::kDone) {
      outcome = RunUntil(
          [&] {
            if (timed_out_ || TrackUsedUp()) return true;
            // Fail only stores the text, and the condition stays false; RunUntil then sees
            // failure_ and returns kFailed.
            if (TrackStalled()) Fail("the module stopped taking audio");
            return false;
          },
          -1.0);
    }
  }
  // The last buffer may still have messages on their way, and they must be printed before the end
  // line.
  if (outcome == Outcome::kDone) outcome = Settle();
  return Finish(outcome);
}

int Page::RunEnrol() {
  std::string error;
  if (!TrackOpen(&error)) return Finish(Fail(error));
  // The track goes over only after "model_loaded": the detection session that the host starts by
  // itself then has no audio and opens no engine before "b". Handed over earlier, that session
  // opens one at its first buffer, with a stored voice print loaded when the storage holds one,
  // and "b" enrols on into that engine instead of a fresh speaker (besides its extra "audio").
  Outcome outcome = WaitFor("model", kMessageSeconds, "the module posted no \"model\"");
  if (outcome == Outcome::kDone) {
    outcome = SettingsAndModelSend();
  }
  if (outcome == Outcome::kDone) {
    outcome = TrackConfigure();
  }
  if (outcome == Outcome::kDone) {
    // Set before "b" is sent, so that replies to it are handled as enrolment and earlier hotwords
    // are not counted as utterances.
    enrolling_ = true;
    Send("b");
    outcome = WaitForEngine();
  }
  if (outcome == Outcome::kDone) {
    auto progress = [&] {
      return std::to_string(utterances_) + " of " + std::to_string(kEnrolUtterances) +
             " utterances";
    };
    outcome = RunUntil(
        [&] {
          // Once "f" has gone out, the timeout, end of audio and stall checks no longer apply;
          // only "sm_saved" or the save limit matters. Audio that ends right after the third
          // utterance therefore does not fail the enrolment.
          if (saving_) {
            if (FindMessage("sm_saved")) return true;
            if (browser::BrowserNow() - saving_since_ > kSaveSeconds) {
              Fail("no \"sm_saved\" within " + SecondsText(kSaveSeconds) + " of \"f\"");
            }
            return false;
          }
          if (timed_out_) {
            Fail("enrolment timed out after " + progress());
          } else if (TrackUsedUp()) {
            Fail("the audio ended after " + progress());
          } else if (TrackStalled()) {
            Fail("the module stopped taking audio after " + progress());
          }
          return false;
        },
        -1.0);
  }
  if (outcome == Outcome::kDone) outcome = Settle();
  return Finish(outcome);
}

int Page::RunScript() {
  std::string error;
  Outcome outcome = Outcome::kDone;
  // Steps run in order, and the first outcome other than kDone ends the script. Failure texts
  // start with the step's line in the script, so the user can find it.
  for (const PageStep& step : config_.script) {
    const std::string where = "page line " + std::to_string(step.line) + ": ";
    switch (step.command) {
      case PageCommand::kSend:
        Send(step.text);
        // Settling after a send lets the module's immediate replies arrive before the next step
        // starts.
        outcome = Settle();
        break;
      case PageCommand::kModel:
        Send("m" + config_.model_url);
        outcome = Settle();
        break;
      case PageCommand::kTrack:
        if (!TrackOpen(&error)) {
          outcome = Fail(where + error);
          break;
        }
        TrackHandOver();
        outcome = Settle();
        break;
      case PageCommand::kFeed:
        if (!FeedOpen(&error)) {
          outcome = Fail(where + error);
          break;
        }
        FeedStart(step.seconds);
        outcome = RunUntil([&] { return !feeding_; }, -1.0);
        if (outcome == Outcome::kDone) outcome = Settle();
        break;
      case PageCommand::kWait: {
        // The search starts at the cursor, so a message that arrived during an earlier step
        // satisfies the wait at once, unless a later message has already been matched.
        const double limit = StepSeconds(step, kPageWaitSeconds);
        outcome = WaitFor(step.text, limit,
                          where + "no " + Quoted(step.text) + " within " + SecondsText(limit));
        break;
      }
      case PageCommand::kSleep:
        // The condition never holds, so running out of time is the normal end of a sleep;
        // interrupts, failures and closed output still cut it short.
        outcome = RunUntil([] { return false; }, step.seconds);
        if (outcome == Outcome::kTimedOut) outcome = Outcome::kDone;
        break;
      case PageCommand::kEnd: {
        // Without a track or loaded samples there is no end to wait for, so the step fails instead
        // of hanging.
        if (track_ == 0 && !feed_loaded_) {
          outcome = Fail(where + "no audio was handed over or fed");
          break;
        }
        const double limit = StepSeconds(step, -1.0);
        // A track must be used up, while fed audio must have been sent to its last frame. Partial
        // feeds do not advance by themselves, so after them this waits until its limit, or without
        // one until the run is stopped.
        outcome = RunUntil(
            [&] { return track_ != 0 ? TrackUsedUp() : feed_frame_ >= config_.audio_info.frames; },
            limit);
        if (outcome == Outcome::kTimedOut) {
          outcome = Fail(where + "the audio did not end within " + SecondsText(limit));
        }
        break;
      }
      case PageCommand::kQuit:
        // Reached only while the steps so far succeeded, so this ends with the success status and
        // skips the remaining steps.
        return Finish(outcome);
    }
    if (outcome != Outcome::kDone) break;
  }
  return Finish(outcome);
}

int Page::Run(std::string* error) {
  int status = kExitOk;
  switch (config_.flow) {
    case PageFlow::kDetect:
      status = RunDetect();
      break;
    case PageFlow::kEnrol:
      status = RunEnrol();
      break;
    case PageFlow::kScript:
      status = RunScript();
      break;
  }
  // The end line is printed here for all flows, after the status is known and whether or not the
  // flow succeeded.
  EndPrint(status);
  if (status == kExitInterrupted) *error = "interrupted";
  if (status == kExitFailed) *error = failure_;
  return status;
}

}  // namespace runner
}  // namespace hotword
