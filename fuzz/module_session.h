// The fuzz target of the page's session: the module's code, linked into the program, loaded into
// the stand-in browser, and a page that plays a sequence of steps decoded from the input. Any
// browser count left non-zero after the shutdown (a var, resource or lent buffer kept, a release
// with no reference left, a recycle to the wrong track, a mapped array buffer, a main-thread call
// from a worker) aborts, which the fuzzer reports like any crash.
#ifndef FUZZ_MODULE_SESSION_H_
#define FUZZ_MODULE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hotword {
namespace fuzz {

// The input is a sequence of steps, each a step byte and its argument bytes (missing bytes read
// as 0): a command string (a letter and an argument, among them "m" with the URL of one of the
// served models, of an empty body or of a missing path), an array buffer of some size, a track
// of some rate, channel count, length and reported format handed to the instance, a resource that
// is no track, the page releasing a track it handed over, the loop run for some tasks or until
// idle, and the instance destroyed and created again. At most kModuleSessionSteps steps run.
int FuzzModuleSession(const uint8_t* data, size_t size);

constexpr size_t kModuleSessionSteps = 48;

// Inputs that play the page's usual runs (the full run with a detection, an enrolment and its
// save, audio without a track, a second track, a re-created instance), named.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ModuleSessionSeeds();

}  // namespace fuzz
}  // namespace hotword

#endif  // FUZZ_MODULE_SESSION_H_
