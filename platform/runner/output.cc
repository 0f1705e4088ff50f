/*
 * Turns each message posted by the module into one JSON line and closes the run with a line of
 * totals. MessagePrint tells strings, dictionaries and other values apart, and a dictionary's
 * audio also goes to a WAV file. Both print methods end in LinePrint, which writes nothing more
 * after its first failed write. The hotword and capture counters last for the life of the object,
 * so EndPrint reports the count reached when it is called. The ordered JSON type keeps the keys in
 * the order they are assigned.
 */
#include "platform/runner/output.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/runner/audio_file.h"

namespace hotword {
namespace runner {

const char kOutputHelp[] =
    R"(Output: one JSON object a line, {"time": seconds since start, "message": text}; a "hotword" also
has "audio_frame" and "audio_seconds", the start of the audio buffer that carried it; the capture
dictionary is printed as "message": "capture" with its channels, bytes_per_sample, sample_rate,
frames and the WAV file written from its buffer ("wav"). The last line is "message": "end" with
"exit" (the exit status), "audio_seconds" (the audio handed to the module) and "hotwords".)";

namespace {

// Keeps three decimals, so 1.23456 becomes 1.235 and 0.0004 becomes 0.0.
double Rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// A name no earlier run used: capture-YYYYmmdd-HHMMSS-N.wav.
std::string CaptureName(int index) {
  // The stamp has a resolution of one second, so the index is what separates two captures of one
  // run within the same second.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  return std::string("capture-") + stamp + "-" + std::to_string(index) + ".wav";
}

}  // namespace

Output::Output(std::ostream* out, const std::string& capture_dir)
    : out_(out), capture_dir_(capture_dir) {}

void Output::LinePrint(const std::string& line) {
  if (closed_) return;
  // A stream does not say why it failed, so errno is read afterwards. Clearing it first keeps an
  // older error from being reported as the cause of this one.
  errno = 0;
  *out_ << line << "\n";
  // Buffered text could hide a failure until a later line. The flush makes it show here and lets a
  // reader see each line at once.
  out_->flush();
  if (*out_) return;
  closed_ = true;
  // A closed pipe: the reader went away, so there is nothing more to say, and no error.
  if (errno != EPIPE) {
    error_ = std::string("cannot write standard output: ") +
             (errno != 0 ? std::strerror(errno) : "write error");
  }
}

void Output::MessagePrint(const browser::PageMessage& message, const AudioPosition& hotword_at) {
  nlohmann::ordered_json line;
  line["time"] = Rounded(message.seconds);
  const std::optional<std::string> text = browser::VarString(message.var);
  if (text) {
    line["message"] = *text;
    if (*text == "hotword") {
      ++hotwords_;
      // A hotword without a known frame still counts and prints, but without position keys. Frame
      // 51200 at 16000 Hz gives 3.2 seconds, and a rate of 0 leaves the seconds out rather than
      // dividing by it.
      if (hotword_at.frame >= 0) {
        line["audio_frame"] = hotword_at.frame;
        if (hotword_at.sample_rate != 0) {
          line["audio_seconds"] =
              Rounded(static_cast<double>(hotword_at.frame) / hotword_at.sample_rate);
        }
      }
    }
  } else if (message.var.type == PP_VARTYPE_DICTIONARY) {
    // The capture dictionary: three numbers and the audio, written to a WAV file.
    line["message"] = "capture";
    // An entry that is missing or not an integer stays 0 here and is left out of the line.
    uint32_t numbers[3] = {0, 0, 0};
    const char* keys[3] = {"channels", "bytes_per_sample", "sample_rate"};
    for (int i = 0; i < 3; ++i) {
      const PP_Var entry = browser::VarDictionaryEntry(message.var, keys[i]);
      if (entry.type == PP_VARTYPE_INT32) {
        numbers[i] = static_cast<uint32_t>(entry.value.as_int);
        line[keys[i]] = entry.value.as_int;
      }
    }
    const std::optional<std::vector<uint8_t>> bytes =
        browser::VarArrayBufferBytes(browser::VarDictionaryEntry(message.var, "buffer"));
    if (bytes) {
      // Frames are counted as 16-bit samples: 64000 bytes on one channel are 32000 frames. Without
      // a channel count the result is 0, which avoids a division by zero.
      const uint32_t frame_bytes = numbers[0] * 2;
      line["frames"] = frame_bytes == 0 ? 0 : bytes->size() / frame_bytes;
      // The counter advances before the write, so a capture that fails to be written still uses up
      // its number.
      const std::string path = capture_dir_ + "/" + CaptureName(++captures_);
      std::string error;
      if (CaptureWavWrite(path, *bytes, numbers[0], numbers[2], &error)) {
        line["wav"] = path;
      } else {
        line["wav_error"] = error;
      }
    }
  } else {
    line["message"] = nullptr;
    line["var_type"] = static_cast<int>(message.var.type);
  }
  LinePrint(line.dump());
}

void Output::EndPrint(double time, int status, double audio_seconds) {
  nlohmann::ordered_json line;
  line["time"] = Rounded(time);
  line["message"] = "end";
  line["exit"] = status;
  line["audio_seconds"] = Rounded(audio_seconds);
  line["hotwords"] = hotwords_;
  LinePrint(line.dump());
}

}  // namespace runner
}  // namespace hotword
