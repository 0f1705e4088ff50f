// The runner's page: drives one instance of the module the way a web page would, prints every
// message the module posts as one JSON line, and tells when the page has run to its end.
//
// Flows:
//   detect  "model", the track ("ms_configured"), "l"/"d" when asked, "m" -> "model_loaded"; the
//           host then listens by itself, and after every "stopped" the page sends "r" again until
//           the audio is used up. With raw feeding: after "model_loaded", "h" with the audio's
//           rate and "r", then the audio as array buffers of 100 ms.
//   enrol   "model", "l"/"d", "m" -> "model_loaded", the track, "b"; "a" after each "stopped"
//           until three utterances were heard, then "f", and the page ends at "sm_saved".
//   script  the steps of a page script (page_script.h).
//
// Every message goes to the output (output.h), and every flow ends with its end line. A load that
// fails (no response, or a status outside 2xx) is reported on the error stream as the browser's
// console would ("GET URL: HTTP 404"); the model's failing ends the page with that reason. When the
// output cannot be written (a closed pipe), the page ends quietly with kExitOk and prints nothing
// more.
#ifndef PLATFORM_RUNNER_PAGE_H_
#define PLATFORM_RUNNER_PAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/runner/audio_file.h"
#include "platform/runner/output.h"
#include "platform/runner/page_script.h"
#include "platform/runner/report.h"

namespace hotword {
namespace runner {

// Set (from a signal handler: lock-free, nothing else done there) to end the page at once.
extern std::atomic<bool> g_page_interrupted;

enum class PageFlow { kDetect, kEnrol, kScript };

struct PageConfig {
  PageFlow flow = PageFlow::kDetect;
  std::vector<PageStep> script;  // kScript
  std::string model_url;         // sent with "m"; empty: the page has no model
  std::string model_path;        // --model FILE, checked with the engine before it was served
  // --audio: a sound file, or raw PCM from standard input.
  bool has_audio = false;
  std::string audio_path;  // empty for standard input
  AudioFileInfo audio_info;
  bool realtime = false;  // the track's buffers, or the fed array buffers, at real time
  bool raw = false;       // detect: feed array buffers instead of handing over the track
  bool mono = false;      // the audio's channels mixed down to one before the module sees them
  // "l" and "d", sent when set.
  bool capture_set = false;
  uint32_t capture_seconds = 0;
  bool timeout_set = false;
  uint32_t timeout_seconds = 0;
  std::string capture_dir;  // where the WAV files of captured audio go
};

class Page {
 public:
  // The instance was created; its "model" message may already have been posted. The page prints
  // its JSON lines on out and the browser's console lines (prefixed "hotword-run: ") on err.
  Page(PP_Instance instance, const PageConfig& config, std::ostream* out, std::ostream* err);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Plays the page: kExitOk when it ran to its end, kExitInterrupted, or kExitFailed with
  // *error (one line).
  int Run(std::string* error);
  // Destroys the instance, then gives up the page's track. Also done by the destructor.
  void Close();

 private:
  enum class Outcome { kDone, kTimedOut, kInterrupted, kFailed, kOutputClosed };

  // Runs the main loop until done() holds, the page fails or is interrupted, or limit seconds pass
  // (limit < 0: no limit).
  Outcome RunUntil(const std::function<bool()>& done, double limit);
  // Runs the loop until everything queued so far (the messages sent) has been handled.
  Outcome Settle();
  // The next message text after the last one found; moves past it.
  bool FindMessage(const std::string& text);
  Outcome WaitFor(const std::string& text, double limit, const std::string& failure);
  void Send(const std::string& text);

  bool TrackOpen(std::string* error);
  void TrackHandOver();
  bool TrackUsedUp() const;
  // Fails the page when the track had a buffer handed back and "audio" never came: the engine did
  // not open the model. Otherwise waits for "audio".
  Outcome WaitForEngine();
  // Why the engine did not open a model the runner could not check (a --model-url).
  std::string RefusedText() const;
  // Fails the page when a track read from a file delivered nothing for a while.
  bool TrackStalled();

  bool FeedOpen(std::string* error);
  void FeedStart(double seconds);
  void FeedNext();

  void OnLoadFailure(const browser::LoadFailure& failure);
  // The end line: how the page ended (status) and the seconds of audio handed over.
  void EndPrint(int status);

  void OnMessage();
  // Where the audio buffer behind a "hotword" starts: in the track, or the array buffer fed last.
  AudioPosition HotwordPosition(const browser::PageMessage& message) const;
  void MessageReact(const std::string& text);

  Outcome Fail(const std::string& failure);
  int Finish(Outcome outcome);

  // "l" and "d" when set, "m", then "model_loaded".
  Outcome SettingsAndModelSend();
  // The track to the module, then "ms_configured".
  Outcome TrackConfigure();
  int RunDetect();
  int RunEnrol();
  int RunScript();

  PP_Instance instance_;
  bool closed_ = false;
  PageConfig config_;
  Output output_;
  std::ostream* err_;
  // Tasks posted to the loop may outlive the page; they run only while this holds true.
  std::shared_ptr<bool> alive_;
  std::string failure_;

  size_t printed_ = 0;  // messages printed so far
  size_t cursor_ = 0;   // messages looked at by FindMessage

  PP_Resource track_ = 0;
  bool track_ended_ = false;
  int64_t stall_delivered_ = -1;
  double stall_since_ = 0.0;

  std::vector<int16_t> feed_samples_;
  bool feed_loaded_ = false;
  int64_t feed_frame_ = 0;  // next frame to feed
  int64_t feed_stop_ = 0;   // frame where the running feed stops
  bool feeding_ = false;
  int64_t feed_sent_frame_ = -1;  // first frame of the array buffer handled last
  // Realtime feeding: BrowserNow() and the frame at the start of the running feed.
  double feed_clock_start_ = 0.0;
  int64_t feed_clock_frame_ = 0;

  // Flow state for the reactions to "hotword" and "stopped".
  bool rearm_after_stop_ = false;  // detect: "r" after each "stopped"
  bool enrolling_ = false;
  int utterances_ = 0;
  bool saving_ = false;
  double saving_since_ = 0.0;
  bool timed_out_ = false;  // "timeout" was posted
};

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_PAGE_H_
