// A test picture coder for P and B pictures with several references: codes each picture
// through the full macroblock mode decision (md_decide_macroblock) and the CAVLC or CABAC
// macroblock writer, keeps its own decoded picture buffer of reference pictures (sliding
// window, edge-padded planes, each with its motion records for co-located lookups), builds the
// default reference lists (frame lists, and the field lists of MBAFF field macroblocks), and
// writes a byte stream that a decoder must reconstruct exactly. Pictures are handed over in
// coding order with their display index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/picture_coder.h"

namespace inter_coder {

enum class Kind { kI, kP, kB, kBRef };

struct Config {
  picture_coder::Config base;  // size, format, entropy coder, QP and switches
  int num_refs = 1;            // reference frames kept (num_ref_frames)
  int skip_all_from = -1;      // pictures from this coding index on are coded as skip-all slices
  int air_rows = 0;            // intra-refresh band height (rows) of every reference picture
  // Explicit weighted prediction of P slices: luma weight and offset of every reference (log2
  // denominator 5) and Cb and Cr weights and offsets (denominator 0); offsets in 8-bit units.
  // The Cb defaults clip at both ends of the sample range.
  bool weighted = false;
  int luma_weight = 40, luma_offset = -3;
  int cb_weight = 2, cb_offset = -120;
  int cr_weight = 1, cr_offset = 5;
  // Called after mb_prepare of every macroblock of an inter picture, before its decision.
  std::function<void(MacroblockContext*, int coding_index)> before_decision;
};

// The decided motion of one macroblock of the last picture.
struct MbMotion {
  int x, y;      // macroblock column and row
  bool inter;    // inter coded (skip included)
  MvRef mv;      // list-0 motion of its first 8x8 block
};

struct Stats {
  int skip = 0, direct = 0, inter16 = 0, parts = 0, p8x8 = 0, bipred = 0, l1only = 0, intra = 0;
  int ref_above_zero = 0, quarter = 0, outside = 0, field = 0;
};

class Coder {
 public:
  explicit Coder(const Config& c);
  ~Coder();
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  // Codes the next picture in coding order; `display` is its display index (POC / 2).
  void code_picture(const picture_coder::Frame& source, Kind kind, int display);
  const std::vector<uint8_t>& stream() const { return stream_; }
  // Reconstructed frames in display order, as ffmpeg writes them.
  std::vector<uint8_t> raw_frames() const;
  std::string pix_fmt() const;
  const Stats& stats() const { return stats_; }
  const std::vector<MbMotion>& motion() const { return motion_; }
  MacroblockContext* context();

  struct State;

 private:
  Config c_;
  std::unique_ptr<State> s_;
  std::vector<uint8_t> stream_;
  std::vector<std::pair<int, picture_coder::Frame>> recon_;  // display index, frame
  Stats stats_;
  std::vector<MbMotion> motion_;
  int coded_ = 0;
};

}  // namespace inter_coder
