// A picture queue made as the engine makes it (parameter context, analysis context, queue),
// fed with synthetic 4:2:0 pictures, for the tests of the lookahead and the GOP control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/analysis_context.h"
#include "params/parameter_context.h"
#include "pipeline/picture_queue.h"

namespace queue_rig {

// One I420 host picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // Y, then Cb, then Cr
  uint8_t* y() { return bytes.data(); }
  uint8_t* cb() { return bytes.data() + width * height; }
  uint8_t* cr() { return cb() + (width / 2) * (height / 2); }
};

Picture make_picture(int width, int height, uint8_t luma, uint8_t chroma = 128);

struct Rig {
  std::unique_ptr<ParameterContext> pc;
  AnalysisContext analysis{};
  PictureQueue queue{};
  bool analysis_made = false;
  bool queue_made = false;
  int32_t status = -1;
  ThreadPool* pool = nullptr;  // runs the 16-bit analysis rows when set

  // Defaults: 64x64, 25 frames a second, one second of buffering; `edit` changes the
  // parameters before the sequence values are derived.
  // `rc` is handed to the queue (null: no later-pass statistics).
  Rig(int width, int height, const std::function<void(EncoderParams&)>& edit,
      RateControl* rc = nullptr);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  EncoderParams& params() { return pc->params; }
  // Pushes one picture (its luma/chroma planes as an I420 buffer).
  int32_t push(const Picture& p, int32_t chapter_flag = 0, int32_t chapter_distance = -1,
               int32_t frame_code = 0);
  // The slot that holds a frame number, or null.
  LookaheadSlot* slot_of(int32_t frame_number);
};

}  // namespace queue_rig
