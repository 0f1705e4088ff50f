// The two opaque handles of the public interface. Each is the first block of its own heap arena,
// which owns every byte of the model or detector, the handle included.
#ifndef ENGINE_HANDLES_H_
#define ENGINE_HANDLES_H_

#include <cstdint>

#include "engine/detector.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/model/arena.h"

struct ModelHandle {
  hotword::Model* model;
  hotword::Arena arena;
  const uint8_t* trailer;  // the model file's trailer block, null when none
  uint16_t trailer_len;
};

struct DetectorHandle {
  hotword::Detector* detector;
  hotword::Arena arena;
};

#endif  // ENGINE_HANDLES_H_
