// The runner's standard output: one JSON object a line, flushed line by line, for each message
// the module posts, then the end line.
//
//   {"time":0.005,"message":"hotword","audio_frame":51200,"audio_seconds":3.2}
//   {"time":0.005,"message":"capture","channels":1,"bytes_per_sample":2,"sample_rate":16000,
//    "frames":32000,"wav":"DIR/capture-20261219-081500-1.wav"}
//   {"time":0.012,"message":"end","exit":0,"audio_seconds":24.0,"hotwords":4}
//
// time: seconds since the browser started; audio_frame, audio_seconds (with "hotword"): where the
// audio buffer that carried the detection starts. The capture dictionary's "buffer" is written
// as a WAV file into the capture directory ("wav", or "wav_error" when it cannot be). A message
// that is neither a string nor a dictionary prints as "message":null with its "var_type".
// Once a line cannot be written nothing more is: a closed pipe (EPIPE) ends the output quietly,
// any other write error with error().
#ifndef PLATFORM_RUNNER_OUTPUT_H_
#define PLATFORM_RUNNER_OUTPUT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/browser/browser.h"

namespace hotword {
namespace runner {

// The part of --help that tells what standard output holds.
extern const char kOutputHelp[];

// Where in the audio a buffer starts.
struct AudioPosition {
  int64_t frame = -1;        // one sample of every channel; -1: not known
  uint32_t sample_rate = 0;  // Hz; 0: not known
};

class Output {
 public:
  Output(std::ostream* out, const std::string& capture_dir);

  // A message the module posted; hotword_at (with a "hotword") where its buffer starts.
  void MessagePrint(const browser::PageMessage& message, const AudioPosition& hotword_at);
  // The last line: how the run ended (the exit status), the seconds of audio handed to the
  // module and the "hotword" lines printed.
  void EndPrint(double time, int status, double audio_seconds);

  bool closed() const { return closed_; }
  // Why a line could not be written; empty while it could, and after a closed pipe.
  const std::string& error() const { return error_; }

 private:
  void LinePrint(const std::string& line);

  std::ostream* out_;
  std::string capture_dir_;
  bool closed_ = false;
  std::string error_;
  int captures_ = 0;      // capture WAV files named so far
  int64_t hotwords_ = 0;  // "hotword" messages
};

}  // namespace runner
}  // namespace hotword

#endif  // PLATFORM_RUNNER_OUTPUT_H_
