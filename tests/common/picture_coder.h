// A small single-threaded picture coder for tests: codes whole I pictures macroblock by
// macroblock through the macroblock coder (mb_set_qp, mb_prepare, the intra decisions, the
// write-back, mb_store_info, mb_collect_coefficients) and the CAVLC or CABAC macroblock writer,
// inside parameter sets and slice headers from the bitstream writers. The stream is an H.264
// byte stream of IDR pictures with deblocking off; the coder keeps its reconstruction, which a
// decoder must reproduce exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/mb_context.h"

namespace picture_coder {

// Flat lists, the standard defaults, lists of the settings, or a scaling-matrix file.
class Coder;

enum class Lists { kFlat, kDefault, kCustom, kFile };

struct Config {
  int width = 64;         // multiple of 16
  int height = 48;        // multiple of 16 (of 32 with MBAFF)
  int chroma_format = 1;  // 0 4:0:0, 1 4:2:0, 2 4:2:2
  int bit_depth = 8;
  bool cabac = false;
  bool mbaff = false;
  int qp = 26;
  bool constrained_intra = false;
  bool transform_8x8 = true;
  Lists lists = Lists::kFlat;
  std::string scaling_file;  // text of the scaling-matrix file for Lists::kFile
  int fast_intra = 0;
  int hadamard = 0;
  int rdo_mode = 1;
  int profile_idc = 0;  // 0: chosen from the format (High family)
  int enable_16x16 = 1, enable_8x8 = 1, enable_4x4 = 1;
  int chroma_qp_offset = 0, second_chroma_qp_offset = 0;
  int slices = 1;
  int max_intra_period = 1;
  int enable_me = 1;  // slices per picture (split by macroblock rows, pairs with MBAFF)
  // Field decision of each MBAFF pair (pair index in the picture) and picture number.
  std::function<bool(int pair, int picture)> field_pair = [](int pair, int pic) {
    return ((pair * 7 + pic * 3) % 5) < 2;
  };
  // Called after mb_prepare of every macroblock, before its decision (may be empty).
  std::function<void(MacroblockContext*)> before_decision;
  // Inter pictures by the full mode decision (motion search, partitions, skip) instead of the
  // zero-vector decision; the reference planes are padded by edge replication.
  bool motion_search = false;
  int search_range = 16;
  int subpel_mode = 2, subblock_mode = 1;
  int fast_inter = 1, fast_sbme = 0, fast_mrme = 0;
  int out_of_pic_mvs = 1;
  // Called after each macroblock is stored and collected, before it is entropy coded (for
  // example to deblock it in the loop).
  std::function<void(MacroblockContext*)> after_macroblock;
  // disable_deblocking_filter_idc of the slice headers; a test that sets 0 or 2 deblocks the
  // reconstruction itself (after_macroblock, or after_picture on the planes).
  int deblocking_filter_idc = 1;
  int alpha_c0_offset_div2 = 0, beta_offset_div2 = 0;
  // Called after the last slice of a picture, before its reconstruction is taken and its
  // borders are replicated (planes and records are those of that picture).
  std::function<void(Coder&)> after_picture;
};

// A picture of three planes (chroma planes empty for 4:0:0), samples as ints.
struct Frame {
  int width = 0, height = 0, cw = 0, ch = 0;
  std::vector<int> y, cb, cr;
};

// Deterministic test content: gradients, edges, texture and noise, different per seed.
Frame make_content(const Config& c, uint32_t seed);

struct MbDecision {
  uint32_t flags;
  uint8_t mb_type;
  uint8_t chroma_mode;
  uint8_t intra_modes[16];
  int32_t best_cost, best_bits, best_dist;
  int32_t max_level;      // largest level magnitude in the macroblock's coefficient list
  uint32_t written_bits;  // bits the macroblock writer wrote for it
  int32_t qp;             // QP of its record (as the writer left it)
  MacroblockInfo info;    // the record as stored (neighbour pointers into the coder's array)
  std::vector<int16_t> coefficients;  // its CoefficientList entries
};

class Coder {
 public:
  explicit Coder(const Config& c);
  ~Coder();
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  // Codes one picture and appends its access unit (parameter sets before the first): an IDR
  // picture of intra macroblocks, or (`inter`, not for the first picture) a P picture whose
  // macroblocks choose between the zero-vector prediction from the previous picture (skip or
  // coded P 16x16) and intra coding.
  void code_picture(const Frame& source, bool inter = false);
  const std::vector<uint8_t>& stream() const { return stream_; }
  // The reconstruction of every coded picture.
  const std::vector<Frame>& recon() const { return recon_; }
  // The decisions of the last picture, by macroblock address.
  const std::vector<MbDecision>& decisions() const { return decisions_; }
  // Every coded picture's frames as ffmpeg writes them (planar, little-endian 16-bit above 8 bits).
  std::vector<uint8_t> raw_frames() const;
  std::string pix_fmt() const;
  MacroblockContext* context();
  // The live parameters the context reads (a test may change per-picture settings between
  // pictures, as staged updates do).
  EncoderParams* params();
  // The sequence parameter set as written (with the lists the table builder chose).
  const SeqParameterSet& sps() const;
  // The working planes of the picture being coded (during after_picture) at their origin, and
  // their stride in samples; 8-bit or 16-bit by the bit depth.
  uint8_t* plane8(int k);
  uint16_t* plane16(int k);
  int stride(int k) const;
  // The coder's record array (neighbour pointers of the decisions point into it).
  const MacroblockInfo* records() const;
  // Bits of the slice data of the last picture.
  uint32_t last_slice_bits() const { return last_bits_; }

  struct State;

 private:
  Config c_;
  std::unique_ptr<State> s_;
  std::vector<uint8_t> stream_;
  std::vector<Frame> recon_;
  std::vector<MbDecision> decisions_;
  uint32_t last_bits_ = 0;
  int pictures_ = 0;
  int last_idr_ = 0;
  int idr_count_ = 0;
};

// The intra decision of the current macroblock as the mode-decision driver makes it for I
// macroblocks: chroma, then Intra 16x16, 8x8 and 4x4 by rate-distortion cost (I_PCM when no
// candidate is usable), leaving the toggles naming the chosen records.
void decide_intra_macroblock(MacroblockContext* ctx);
// The decision of a P macroblock between the zero-vector candidate of reference 0 (skip or
// P 16x16 with residual) and the intra candidates.
void decide_zero_motion_macroblock(MacroblockContext* ctx);

}  // namespace picture_coder
