// A synthetic encode for rate-control tests: a GOP of I, P and B pictures in coding order with
// the picture queue's HRD timing, per-picture complexities of several kinds of content, and a
// picture coder model whose bits fall with the QP and rise with the complexity. It drives the
// rate-control front exactly as the access-unit encoder does (QP, re-quantisation on overflow,
// counters, update, filler) and returns what a stream of those pictures would carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/hrd_checker.h"
#include "common/picture_records.h"
#include "params/parameter_context.h"

namespace rc_synth {

enum class Content { kStatic, kPanning, kNoiseBursts, kSceneCuts };
const char* content_name(Content c);

struct Setup {
  Content content = Content::kPanning;
  int frames = 300;
  int width = 640;
  int height = 368;
  int fps = 25;
  int rc_mode = 2;  // RCMode
  int avg_bitrate = 1000000;
  int hss_rate = 0;  // 0: as avg_bitrate (CBR) or 1.5 x (VBR)
  int cpb_size = 0;  // 0: one second at hss_rate
  int use_hrd = 1;
  int b_frames = 2;
  int gop = 50;  // MaxIntraPeriod
  int pass = 0;
  std::string stat_file;
  int cpb_fullness = 80;  // percent
  uint32_t seed = 1;
};

struct Picture {
  int type = 0;
  int qp = 0;
  int64_t bits = 0;    // access unit without filler
  int64_t filler = 0;  // filler bits the model asked for
};

struct Run {
  int status = 0;  // rc_create's result
  std::string error;
  std::vector<Picture> pictures;  // coding order
  hrd_check::Stream stream;       // what the stream would carry, for the checker
  double achieved_bps = 0;
  double target_bps = 0;
  int requant = 0;  // pictures coded more than once
};

// A parameter context with the setup's values, derived as the engine derives it.
std::unique_ptr<ParameterContext> make_context(const Setup& s);

Run run(const Setup& s);

// Frame `number` of a progressive stream coded in display order, with the picture queue's
// numbering and HRD timing; a reference picture unless it is a B picture.
CodingPicture frame_in_order(PictureType type, int number, uint32_t extra_flags = 0);

}  // namespace rc_synth
