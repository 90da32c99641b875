// A test rig around the access-unit encoder: a parameter context derived from edited
// parameters, the analysis context, constant-QP rate control, the reference store and the
// access-unit context, coding pictures of deterministic content in coding order and keeping the
// stream and every reconstruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_context.h"
#include "common/picture_coder.h"
#include "params/parameter_context.h"
#include "pipeline/access_unit.h"
#include "pipeline/lookahead_ring.h"
#include "pipeline/rate_control.h"
#include "pipeline/ref_store.h"

namespace au_rig {

struct Rig {
  // `row_items`: row items per slice (0: the encoder's own count).
  Rig(int width, int height, const std::function<void(EncoderParams&)>& edit, int row_items = 0);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Codes one picture: `type`, IDR flag, reference flag, POC and frame_num as given.
  void code(const picture_coder::Frame& source, PictureType type, bool idr, bool reference,
            int poc, int frame_num);
  // Codes a frame as two field pictures, top field first: the first of `first_type`, the second
  // of `second_type`; POCs 2 x `poc` and 2 x `poc` + 1.
  void code_fields(const picture_coder::Frame& source, PictureType first_type,
                   PictureType second_type, bool idr, bool reference, int poc, int frame_num);
  picture_coder::Frame content(uint32_t seed) const;
  std::string pix_fmt() const;
  // Every reconstruction as ffmpeg writes raw frames (in coding order).
  std::vector<uint8_t> raw_recon() const;

  bool ready = false;
  std::unique_ptr<ParameterContext> pc;
  AnalysisContext analysis{};
  bool analysis_made = false;
  RateControl rc{};
  bool rc_made = false;
  BitWriter header{}, output{};
  RefPictureStore store{};
  bool store_made = false;
  AccessUnitContext au{};
  bool au_made = false;
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recon;  // raw frames, coding order
  std::vector<int> recon_display;           // display index of each
  // Input planes (padded, at the configured sample size).
  std::vector<uint8_t> in8[3];
  std::vector<uint16_t> in16[3];
  void load(const picture_coder::Frame& f);
  void load_alpha(const picture_coder::Frame& f);  // alpha_source, or the frame's luma
  void keep_recon(const PictureView* frame_view, int poc);
  // With AuxFormatIdc >= 1: the alpha plane of the pictures coded next (none: their luma), and
  // the alpha reconstruction of every picture (luma size, coding order).
  const picture_coder::Frame* alpha_source = nullptr;
  std::vector<uint8_t> in_alpha;
  std::vector<std::vector<uint8_t>> alpha_recon;
  // Each coded frame picture as it came back, and the rate-control counters after it.
  std::vector<CodingPicture> coded;
  std::vector<CodingCounters> rc_counters;
  int verdict = 0;  // lookahead verdict of the pictures coded next
  LookaheadSlot* slot = nullptr;  // lookahead slot of the pictures coded next (none: no slot)
  int weighted_pictures = 0;  // pictures coded with weights that are not the identity
  int idr_count = 0;
  int pictures = 0;
};

}  // namespace au_rig
