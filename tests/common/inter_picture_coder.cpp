/*
 * Codes whole pictures with the encoder's own mode decision and entropy writers and keeps the
 * reconstruction a decoder should reproduce. The constructor sets up parameter sets, plane
 * geometry, tables, one macroblock context and a pool of picture sets. Each code_picture call then
 * builds reference lists from the decoded picture buffer, copies the source, writes one slice
 * macroblock by macroblock, and pads the result as a reference for later calls. Pictures must
 * therefore be given in coding order; raw_frames puts them back in display order. The samples live
 * in 8-bit or 16-bit planes depending on the bit depth, and the other set stays empty.
 */
#include "common/inter_picture_coder.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/inter_state.h"
#include "analysis/mb_store.h"
#include "analysis/mode_decision.h"
#include "analysis/quant_tables.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cabac_engine.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "bitstream/entropy_context.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/aligned_alloc.h"
#include "common/stream_units.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "common/plane_geometry.h"
#include "common/quant_tables.h"
#include "kernels/dispatch.h"

namespace inter_coder {

using picture_coder::Frame;

namespace {


template <typename P>
struct PlaneBuf {
  std::vector<P> data;
  PlaneGeometry g{};
  // Skips two borders of rows above the picture and one border of columns to its left. With width
  // 64 and border 32 the stride is 128 and sample (0, 0) sits at 2 x 32 x 128 + 32 = 8224.
  P* origin() { return data.data() + 2 * g.border * g.stride + g.border; }
};

// Repeats the edge samples outwards. The side columns are filled first, because the rows above and
// below are copied at full stride, and that copy carries the corners along.
template <typename P>
void pad_plane(P* o, const PlaneGeometry& g) {
  const int s = int(g.stride), w = int(g.width), h = int(g.height), b = int(g.border);
  for (int y = 0; y < h; ++y) {
    P* row = o + y * s;
    for (int x = -b; x < 0; ++x) row[x] = row[0];
    for (int x = w; x < w + b; ++x) row[x] = row[w - 1];
  }
  for (int y = -2 * b; y < 0; ++y) std::memcpy(o + y * s - b, o - b, size_t(s) * sizeof(P));
  for (int y = h; y < h + 2 * b; ++y) std::memcpy(o + y * s - b, o + (h - 1) * s - b, size_t(s) * sizeof(P));
}

// One decoded picture: planes, motion records, frame and field views.
struct PictureSet {
  PlaneBuf<uint8_t> p8[3];
  PlaneBuf<uint16_t> p16[3];
  std::vector<MbMotionRecord> motion;
  PictureBuffer buffer{};
  PictureView frame{}, field[2]{};
  int frame_num = 0;
  int decode_index = 0;
};

}  // namespace

// Everything that lives from one picture to the next. The views in `sets` and `pic` point into
// vectors held here, so those vectors must not be resized after construction.
struct Coder::State {
  EncoderParams params{};
  FrameInfo frame{};
  SeqParameterSet sps{};
  PicParameterSet pps{};
  SeqParameterSetExtension ext{};
  PlaneGeometry luma{}, chroma{}, mbg{};
  AnalysisContext analysis{};
  QuantTables tables{};
  MacroblockContext* mb = nullptr;
  std::vector<MacroblockInfo> info;
  PlaneBuf<uint8_t> in8[3];
  PlaneBuf<uint16_t> in16[3];
  std::vector<PictureSet> sets;
  std::vector<int> dpb;  // set indices of the reference pictures, in decoding order
  CodingPicture pic{};
  WeightedPredTable wp{};
  int frame_num = 0;  // of the next picture
  int idr_count = 0;
};

Coder::Coder(const Config& cfg) : c_(cfg), s_(new State) {
  eng_install_kernels(6);
  const picture_coder::Config& c = cfg.base;
  State& s = *s_;
  EncoderParams& p = s.params;
  p.ChromaFormat = c.chroma_format;
  p.BitDepthLuma = p.BitDepthChroma = c.bit_depth;
  p.InterlaceMode = c.mbaff ? 2 : 0;
  p.MaxIntraPeriod = 1;
  p.TransformType = c.transform_8x8 ? 1 : 0;
  p.EnableIntra_16x16 = p.EnableInter_16x16 = c.enable_16x16;
  p.EnableIntra_8x8 = p.EnableInter_8x8 = c.enable_8x8;
  p.EnableIntra_4x4 = p.EnableInter_4x4 = c.enable_4x4;
  p.RDOMode = c.rdo_mode;
  p.FastIntraDecision = c.fast_intra;
  p.HadamardTransform = c.hadamard;
  p.SearchRange = c.search_range;
  p.EnableME = c.enable_me;
  p.SubPelMode = c.subpel_mode;
  p.SubBlockMode = c.subblock_mode;
  p.FastInterDecision = c.fast_inter;
  p.FastSBME = c.fast_sbme;
  p.FastMRME = c.fast_mrme;
  p.OutOfPicMVs = c.out_of_pic_mvs;
  p.AIRMode = cfg.air_rows > 0 ? 1 : 0;
  s.frame.Width = uint32_t(c.width);
  s.frame.Height = uint32_t(c.height);

  SeqParameterSet& sps = s.sps;
  sps.valid = 1;
  // Without a requested profile the smallest of the three that fits is taken: 4:2:2 needs 122,
  // more than 8 bits 110, and the rest use 100.
  sps.profile_idc = c.profile_idc ? c.profile_idc : (c.chroma_format == 2 ? 122 : (c.bit_depth > 8 ? 110 : 100));
  sps.level_idc = 40;
  // Gives the picture order count 8 bits in the slice header, which is why code_picture masks it
  // with 255.
  sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
  sps.num_ref_frames = cfg.num_refs;
  sps.pic_width_in_mbs_minus1 = c.width / 16 - 1;
  // With MBAFF a map unit is a macroblock pair, 32 rows high: a height of 64 gives 64 / 32 - 1 =
  // 1. The height must then be a multiple of 32.
  sps.pic_height_in_map_units_minus1 = (c.mbaff ? c.height / 32 : c.height / 16) - 1;
  sps.frame_mbs_only_flag = c.mbaff ? 0 : 1;
  sps.mb_adaptive_frame_field_flag = c.mbaff ? 1 : 0;
  sps.direct_8x8_inference_flag = 1;
  sps.chroma_format_idc = c.chroma_format;
  sps.bit_depth_luma_minus8 = sps.bit_depth_chroma_minus8 = c.bit_depth - 8;
  sps.vui_parameters_present_flag = 1;
  VuiParameters& v = sps.vui;
  v.bitstream_restriction_flag = 1;
  v.motion_vectors_over_pic_boundaries_flag = 1;
  v.log2_max_mv_length_horizontal = 16;
  v.log2_max_mv_length_vertical = 16;
  v.num_reorder_frames = 2;
  v.max_dec_frame_buffering = cfg.num_refs + 1;
  PicParameterSet& pps = s.pps;
  pps.valid = 1;
  pps.entropy_coding_mode_flag = c.cabac;
  // Lets each slice header carry disable_deblocking_filter_idc, which code_picture sets to 1.
  pps.deblocking_filter_control_present_flag = 1;
  pps.transform_8x8_mode_flag = c.transform_8x8 && sps.profile_idc >= 100;
  pps.weighted_pred_flag = cfg.weighted ? 1 : 0;
  s.ext.aux_format_idc = -1;

  // The padded size holds two borders of rows above and two below, as PlaneBuf::origin and
  // pad_plane expect. A 64x64 plane with border 32 takes (64 + 128) x 128 = 24576 samples.
  auto geo = [](PlaneGeometry* g, uint32_t w, uint32_t h, uint32_t b) {
    g->width = w;
    g->height = h;
    g->border = b;
    g->stride = w + 2 * b;
    g->area = w * h;
    g->padded_size = (h + 4 * b) * g->stride;
  };
  geo(&s.luma, uint32_t(c.width), uint32_t(c.height), 32);
  // 4:2:0 halves the border along with the chroma size; 4:2:2 keeps full height and the luma
  // border.
  geo(&s.chroma, uint32_t(c.width) / 2, c.chroma_format == 2 ? uint32_t(c.height) : uint32_t(c.height) / 2,
      c.chroma_format == 1 ? 16 : 32);
  s.mbg.width = uint32_t(c.width / 16);
  s.mbg.height = uint32_t(c.height / 16);
  s.mbg.stride = s.mbg.width;
  s.mbg.area = s.mbg.width * s.mbg.height;

  AnalysisSources src{};
  src.params = &s.params;
  src.frame_info = &s.frame;
  src.sps = &s.sps;
  src.sps_extension = &s.ext;
  src.pps = &s.pps;
  src.luma_geometry = &s.luma;
  src.chroma_geometry = &s.chroma;
  src.mb_geometry = &s.mbg;
  md_init_analysis_context(&s.analysis, src);
  s.analysis.air_band_rows = cfg.air_rows;
  SmFileReport report{};
  if (sm_alloc_quant_tables(&s.tables) == 0) {
    sm_build_quant_tables(&s.tables, &s.sps, &s.pps, &s.params, &report);
    sm_build_rounding_offsets(&s.tables, &s.params, &report);
  } else {
    // This records a test failure without throwing, so construction goes on.
    ADD_FAILURE() << "quantisation tables not allocated";
  }
  s.mb = static_cast<MacroblockContext*>(mem_alloc_aligned(sizeof(MacroblockContext)));
  const bool hbd = c.bit_depth > 8;
  const bool ok = hbd ? mb_init_context_hbd(s.mb, &s.analysis) : mb_init_context(s.mb, &s.analysis);
  // The inter state is attached only if the context itself was set up, as the || stops at the
  // first failure.
  if (!ok || !md_attach_inter_state(s.mb)) ADD_FAILURE() << "macroblock context not allocated";
  s.info.resize(s.mbg.area);
  for (uint32_t a = 0; a < s.mbg.area; ++a) s.info[a].mb_addr = a;
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    if (hbd) {
      s.in16[k].g = g;
      s.in16[k].data.assign(g.padded_size, 0);
    } else {
      s.in8[k].g = g;
      s.in8[k].data.assign(g.padded_size, 0);
    }
  }
  // One set more than the reference count, so that a set is always free for the picture being
  // coded while the buffer is full.
  s.sets.resize(size_t(cfg.num_refs) + 1);
  for (PictureSet& ps : s.sets) {
    ps.motion.resize(s.mbg.area);
    PictureView& fv = ps.frame;
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
      if (hbd) {
        ps.p16[k].g = g;
        ps.p16[k].data.assign(g.padded_size, 0);
      } else {
        ps.p8[k].g = g;
        ps.p8[k].data.assign(g.padded_size, 0);
      }
    }
    if (hbd) {
      fv.y16 = fv.work_y16 = ps.p16[0].origin();
      fv.cb16 = fv.work_cb16 = ps.p16[1].origin();
      fv.cr16 = fv.work_cr16 = ps.p16[2].origin();
    } else {
      fv.y = fv.work_y = ps.p8[0].origin();
      fv.cb = fv.work_cb = ps.p8[1].origin();
      fv.cr = fv.work_cr = ps.p8[2].origin();
    }
    fv.motion = ps.motion.data();
    fv.flags = kPicFrame | kPicReference;
    fv.buffer = &ps.buffer;
    for (int par = 0; par < 2; ++par) {
      PictureView& f = ps.field[par];
      // A field view starts as a copy of the frame view, so the frame pointers must be set before
      // this. Both fields share the frame's samples and motion records; the bottom one merely
      // starts a row lower.
      f = fv;
      f.flags = (par ? kPicBottomField : kPicTopField) | kPicReference;
      if (par) {
        const int ls = int(s.luma.stride), cs = int(s.chroma.stride);
        if (hbd) {
          f.y16 += ls, f.work_y16 += ls, f.cb16 += cs, f.work_cb16 += cs, f.cr16 += cs, f.work_cr16 += cs;
        } else {
          f.y += ls, f.work_y += ls, f.cb += cs, f.work_cb += cs, f.cr += cs, f.work_cr += cs;
        }
      }
    }
    ps.buffer.frame_view = &ps.frame;
    ps.buffer.top_view = &ps.field[0];
    ps.buffer.bottom_view = &ps.field[1];
  }
  // The source pointers are set once; code_picture overwrites the samples behind them for each
  // picture.
  s.pic.mb_info = s.info.data();
  if (hbd) {
    s.pic.plane_y16 = s.in16[0].origin();
    s.pic.plane_cb16 = s.in16[1].origin();
    s.pic.plane_cr16 = s.in16[2].origin();
  } else {
    s.pic.plane_y = s.in8[0].origin();
    s.pic.plane_cb = s.in8[1].origin();
    s.pic.plane_cr = s.in8[2].origin();
  }
}

Coder::~Coder() {
  if (s_->mb != nullptr) {
    // The inter state hangs on the context, so it goes before the context and its memory.
    md_release_inter_state(s_->mb);
    mb_free_context(s_->mb);
    mem_free_aligned(s_->mb);
  }
  sm_free_quant_tables(&s_->tables);
  md_free_analysis_context(&s_->analysis);
}

MacroblockContext* Coder::context() { return s_->mb; }

// For example yuv422p10le for 10-bit 4:2:2. Monochrome is reported as yuv420p, which raw_frames
// matches by adding grey chroma planes.
std::string Coder::pix_fmt() const {
  std::string f = c_.base.chroma_format == 2 ? "yuv422p" : "yuv420p";
  if (c_.base.bit_depth > 8) f += std::to_string(c_.base.bit_depth) + "le";
  return f;
}

std::vector<uint8_t> Coder::raw_frames() const {
  // Sorts a copy, leaving recon_ in coding order.
  auto sorted = recon_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint8_t> out;
  const int bits = c_.base.bit_depth;
  auto put = [&](const std::vector<int>& v) {
    for (int x : v) {
      // Samples above 8 bits are written low byte first: 700 becomes 188, 2.
      out.push_back(uint8_t(x & 255));
      if (bits > 8) out.push_back(uint8_t(x >> 8));
    }
  };
  for (const auto& e : sorted) {
    const Frame& f = e.second;
    put(f.y);
    if (c_.base.chroma_format == 0) {
      // Mid-grey is half the sample range, 128 at 8 bits and 512 at 10.
      const std::vector<int> mid(size_t(f.width / 2) * (f.height / 2), 1 << (bits - 1));
      put(mid);
      put(mid);
    } else {
      put(f.cb);
      put(f.cr);
    }
  }
  return out;
}

// Codes one picture as a single slice. `display` sets both the picture order count and the place
// in the output; the decoding order is the order of the calls.
void Coder::code_picture(const Frame& f, Kind kind, int display) {
  State& s = *s_;
  const picture_coder::Config& c = c_.base;
  const bool hbd = c.bit_depth > 8;
  if (coded_ == 0) kind = Kind::kI;
  const bool idr = kind == Kind::kI;
  const bool is_b = kind == Kind::kB || kind == Kind::kBRef;
  const bool reference = kind != Kind::kB;
  const int slice_type = idr ? 2 : (is_b ? 1 : 0);
  if (idr) {
    s.dpb.clear();
    s.frame_num = 0;
    ++s.idr_count;
  }
  // A free picture set.
  int cur = 0;
  while (std::find(s.dpb.begin(), s.dpb.end(), cur) != s.dpb.end()) ++cur;
  PictureSet& ps = s.sets[size_t(cur)];
  const int poc = 2 * display;
  // Reference lists.
  std::vector<int> l0, l1;
  if (slice_type == 0) {
    // Most recently decoded first, the default P order, so the header needs no reordering
    // commands.
    l0.assign(s.dpb.rbegin(), s.dpb.rend());
  } else if (slice_type == 1) {
    std::vector<int> before, after;
    // List 0 takes earlier pictures nearest first, then later ones; list 1 the reverse. For order
    // count 6 and references 0, 8, 4, list 0 is 4, 0, 8 and list 1 is 8, 4, 0.
    for (int i : s.dpb) (s.sets[size_t(i)].frame.poc < poc ? before : after).push_back(i);
    auto by_poc = [&](int a, int b) { return s.sets[size_t(a)].frame.poc < s.sets[size_t(b)].frame.poc; };
    std::sort(before.begin(), before.end(), by_poc);
    std::reverse(before.begin(), before.end());
    std::sort(after.begin(), after.end(), by_poc);
    l0 = before;
    l0.insert(l0.end(), after.begin(), after.end());
    l1 = after;
    l1.insert(l1.end(), before.begin(), before.end());
    // When all references lie on one side the two lists come out equal, and the standard then
    // swaps the first two entries of list 1.
    if (l1.size() > 1 && l1 == l0) std::swap(l1[0], l1[1]);
  }
  CodingPicture& pic = s.pic;
  pic.type = idr ? kPictureI : (is_b ? (reference ? kPictureBR : kPictureB) : kPictureP);
  pic.flags = kPicFrame | (reference ? uint32_t(kPicReference) : 0u) | (idr ? uint32_t(kPicIdr) : 0u);
  pic.poc = poc;
  for (int l = 0; l < 2; ++l) {
    const std::vector<int>& list = l == 0 ? l0 : l1;
    pic.list_counts[l] = int32_t(list.size());
    for (size_t i = 0; i < list.size(); ++i) pic.ref_lists[l].views[i] = &s.sets[size_t(list[i])].frame;
    for (int par = 0; par < 2; ++par) {
      // Lists 0 and 1 hold frames, 2 and 3 serve top field macroblocks, 4 and 5 bottom ones. Each
      // frame yields two entries, the field of the same parity first, so frame index 1 becomes
      // field indices 2 and 3.
      RefPicList& fl = pic.ref_lists[2 + 2 * par + l];
      pic.list_counts[2 + 2 * par + l] = int32_t(2 * list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        fl.views[2 * i] = &s.sets[size_t(list[i])].field[par];
        fl.views[2 * i + 1] = &s.sets[size_t(list[i])].field[par ^ 1];
      }
    }
  }
  ps.frame.poc = ps.field[0].poc = ps.field[1].poc = poc;
  ps.frame.type = ps.field[0].type = ps.field[1].type = pic.type;
  ps.frame_num = s.frame_num;
  // Explicit weights of list 0 (P slices).
  const bool weighted = c_.weighted && slice_type == 0;
  if (weighted) {
    // All 32 entries are alike, so the weights do not depend on the reference chosen.
    for (int r = 0; r < 32; ++r) {
      s.wp.luma_weight[r] = c_.luma_weight;
      s.wp.luma_offset[r] = c_.luma_offset;
      s.wp.cb_weight[r] = c_.cb_weight;
      s.wp.cb_offset[r] = c_.cb_offset;
      s.wp.cr_weight[r] = c_.cr_weight;
      s.wp.cr_offset[r] = c_.cr_offset;
    }
  }
  // Source planes.
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && c.chroma_format == 0) break;
    const std::vector<int>& v = k == 0 ? f.y : (k == 1 ? f.cb : f.cr);
    const int w = k == 0 ? f.width : f.cw, h = k == 0 ? f.height : f.ch;
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (hbd) {
          // The frame's rows are packed without gaps while the plane has a stride. Only the
          // picture area is filled, not the border.
          s.in16[k].origin()[y * int(g.stride) + x] = uint16_t(v[size_t(y) * w + x]);
        } else {
          s.in8[k].origin()[y * int(g.stride) + x] = uint8_t(v[size_t(y) * w + x]);
        }
      }
  }
  if (coded_ == 0) {
    test_stream::append_parameter_sets(&stream_, s.sps, s.pps);
  }
  // The band moves down by air_rows with each picture and wraps: with 4 macroblock rows and
  // air_rows 3 it starts at rows 0, 3, 2.
  s.analysis.air_band_start = c_.air_rows > 0 ? (coded_ * c_.air_rows) % int(s.mbg.height) : 0;
  MacroblockContext* ctx = s.mb;
  const int wmbs = int(s.mbg.width), hmbs = int(s.mbg.height);
  // In MBAFF the address runs down each pair before moving right, so a row of pairs has twice as
  // many macroblocks.
  const int per_row = c.mbaff ? 2 * wmbs : wmbs;
  const int count = wmbs * hmbs;
  std::vector<uint8_t> buf(size_t(count) * 3200 + 4096);
  BitWriter w{};
  // The writer works on a bare pointer, so buf must not be resized while the slice is written.
  w.buffer = buf.data();
  bs_reset(&w);
  SliceHeader sh{};
  sh.sps = &s.sps;
  sh.pps = &s.pps;
  sh.first_mb_in_slice = 0;
  sh.slice_type = slice_type;
  sh.frame_num = s.frame_num & 15;
  sh.pic_order_cnt_lsb = poc & 255;
  sh.frame_mbs_only_flag = s.sps.frame_mbs_only_flag;
  sh.idr_pic_id = s.idr_count & 1;
  sh.direct_spatial_mv_pred_flag = 1;
  if (slice_type != 2) {
    sh.num_ref_idx_active_override_flag = 1;
    sh.num_ref_idx_l0_active_minus1 = int32_t(l0.size()) - 1;
    // List 1 is empty in P slices, and the clamp keeps the count minus one from going to -1.
    sh.num_ref_idx_l1_active_minus1 = std::max(0, int32_t(l1.size()) - 1);
  }
  if (weighted) {
    // Weights are scaled by these denominators: a luma weight of 32 and a chroma weight of 1 leave
    // the prediction unscaled. The table and the header must carry the same weights, or encoder
    // and decoder would drift apart.
    sh.luma_log2_weight_denom = 5;
    sh.chroma_log2_weight_denom = 0;
    for (size_t r = 0; r < l0.size(); ++r) {
      sh.weights[0][r].luma_weight_flag = 1;
      sh.weights[0][r].luma_weight = c_.luma_weight;
      sh.weights[0][r].luma_offset = c_.luma_offset;
      sh.weights[0][r].chroma_weight_flag = c.chroma_format != 0 ? 1 : 0;
      sh.weights[0][r].chroma_weight[0] = c_.cb_weight;
      sh.weights[0][r].chroma_offset[0] = c_.cb_offset;
      sh.weights[0][r].chroma_weight[1] = c_.cr_weight;
      sh.weights[0][r].chroma_offset[1] = c_.cr_offset;
    }
  }
  sh.slice_qp_delta = c.qp - 26;
  // A value of 1 turns the filter off, so the unfiltered reconstruction is what a decoder outputs.
  sh.disable_deblocking_filter_idc = 1;
  const uint32_t nal_type = idr ? 5 : 1, ref_idc = reference ? 2 : 0;
  slice_write_header(&w, &sh, nal_type, ref_idc, &s.params);
  CabacEngine engine{};
  uint8_t states[kCabacContextCount];
  EntropyContext ec{};
  ec.slice_type = slice_type;
  ec.writer = &w;
  ec.width_mbs = wmbs;
  ec.self_available = 1;
  ec.qp_pred = c.qp;
  ec.params = &s.params;
  entropy_bind_parameter_sets(&ec, &s.sps, &s.pps);
  CodingCounters counters;
  coding_counters_clear(&counters);
  ec.stats = &counters;
  SliceContext slice{};
  slice.slice_type = uint32_t(slice_type);
  slice.qp = c.qp;
  slice.picture = &pic;
  slice.view = &ps.frame;
  slice.analysis = &s.analysis;
  slice.quant_tables = &s.tables;
  slice.skip_all = (c_.skip_all_from >= 0 && coded_ >= c_.skip_all_from && slice_type != 2) ? 1u : 0u;
  if (weighted) slice.wp_tables[0] = &s.wp;
  if (c.cabac) {
    // The arithmetic coder takes over at the writer's position, so the slice header has to be
    // complete by now. The position is handed back when the slice is finished.
    cabac_start_slice(&engine, states, slice_type, c.qp, w.write_ptr);
    ec.cabac_engine = &engine;
    ec.cabac_contexts = states;
    ec.cabac_residual_contexts = states + kCabacResidualContextBase;
    slice.cabac_engine = &engine;
    slice.cabac_contexts = states;
  }
  mb_bind_slice(ctx, &slice);
  std::vector<int16_t> coefs(size_t(kMaxCoefficientsPerMb) + 16);
  motion_.clear();
  for (int a = 0; a < count; ++a) {
    // At the start of each row of macroblocks, or of pairs, the line cursors return to the left
    // picture edge, just past the border.
    if ((a % per_row) == 0) {
      for (int k = 0; k < 3; ++k) {
        const int32_t border = k == 0 ? ctx->luma_border : ctx->chroma_border;
        for (int j = 0; j < 2; ++j) {
          if (hbd) {
            ctx->s16.line_cursor[k][j] = ctx->s16.line[k][j] + border;
          } else {
            ctx->s8.line_cursor[k][j] = ctx->s8.line[k][j] + border;
          }
        }
      }
    }
    ctx->mb_field = c.mbaff ? (c.field_pair(a / 2, coded_) ? 1u : 0u) : 0u;
    // Both macroblocks of a pair must be coded alike, so the bottom one takes the flag stored for
    // the top one.
    if (c.mbaff && (a & 1)) ctx->mb_field = (s.info[size_t(a - 1)].flags & kMbField) ? 1u : 0u;
    mb_set_qp(ctx, c.qp);
    mb_prepare(ctx, a);
    if (c_.before_decision && slice_type != 2) c_.before_decision(ctx, coded_);
    if (slice_type == 2) {
      picture_coder::decide_intra_macroblock(ctx);
    } else {
      md_decide_macroblock(ctx);
    }
    ec.num_ref_active[0] = int32_t(ctx->num_ref[0]);
    ec.num_ref_active[1] = int32_t(ctx->num_ref[1]);
    if (hbd) {
      mb_write_back_recon_hbd(ctx);
    } else {
      mb_write_back_recon(ctx);
    }
    // Fills s.info[a], which the statistics and the entropy writer read below, so it must come
    // before them.
    mb_store_info(ctx);
    // The collector advances this cursor from the start of the shared buffer. The writer later
    // reads from the same start and must stop exactly where the collector did; the check after
    // writing catches a mismatch.
    ctx->coef_cursor = coefs.data();
    if (hbd) {
      mb_collect_coefficients_hbd(ctx);
    } else {
      mb_collect_coefficients(ctx);
    }
    const MacroblockInfo& info = s.info[size_t(a)];
    const uint32_t fl = info.flags;
    motion_.push_back(MbMotion{info.pos_x / 16, info.pos_y / 16, (fl & kMbIntraMask) == 0 && slice_type != 2, info.mv[0][0]});
    if (fl & kMbField) ++stats_.field;
    if (fl & kMbIntraMask) {
      ++stats_.intra;
    } else if (slice_type != 2) {
      if (fl & kMbSkip) ++stats_.skip;
      if (fl & kMbDirect16x16) ++stats_.direct;
      if (fl & kMbInter) (info.partition_shape == 0 ? stats_.inter16 : stats_.parts)++;
      if (fl & kMbInter8x8) ++stats_.p8x8;
      for (int q = 0; q < 4; ++q) {
        const MvRef &m0 = info.mv[0][q], &m1 = info.mv[1][q];
        // Counted per 8x8 quarter and only for coded inter macroblocks, so skipped and direct ones
        // add nothing unless they also carry those flags.
        if ((fl & (kMbInter | kMbInter8x8)) && m0.ref_idx >= 0 && m1.ref_idx >= 0) ++stats_.bipred;
        if ((fl & (kMbInter | kMbInter8x8)) && m0.ref_idx < 0 && m1.ref_idx >= 0) ++stats_.l1only;
        for (const MvRef* m : {&m0, &m1}) {
          if (m->ref_idx < 0) continue;
          if (m->ref_idx > 0) ++stats_.ref_above_zero;
          // Vectors are in quarter samples, so any set low bit means interpolation. An x of -5
          // counts here, and its whole-sample part -5 >> 2 = -2 puts a block at the left edge
          // outside the picture.
          if ((m->x | m->y) & 3) ++stats_.quarter;
          const int bx = info.pos_x + 8 * (q & 1) + (m->x >> 2);
          // Field macroblocks are measured in field rows, against half the picture height.
          const int by = ((fl & kMbField) ? info.pos_y / 2 : info.pos_y) + 8 * (q >> 1) + (m->y >> 2);
          const int hh = (fl & kMbField) ? c.height / 2 : c.height;
          if (bx < 0 || by < 0 || bx + 8 > c.width || by + 8 > hh) ++stats_.outside;
        }
      }
    }
    ec.mb = &s.info[size_t(a)];
    ec.last_mb_in_slice = a == count - 1;
    ec.coeff_cursor = coefs.data();
    const int16_t* expected_end = ctx->coef_cursor;
    if (c.cabac) {
      cabac_write_macroblock(&ec);
    } else {
      cavlc_write_macroblock(&ec);
    }
    if (ec.coeff_cursor != expected_end) ADD_FAILURE() << "macroblock " << a << " left coefficients unread";
    // Set only after writing, since the next macroblock is coded relative to this one.
    ec.prev_mb = &s.info[size_t(a)];
    ec.prev_mb_present = 1;
  }
  if (c.cabac) {
    // Finishing the arithmetic coder gives the end of the slice data; the CAVLC path has to add
    // its stop bit and alignment itself.
    w.write_ptr = cabac_finish_slice(&engine);
  } else {
    bs_write_trailing_bits(&w, 0);
  }
  test_stream::append_nal(&stream_, w, nal_type, ref_idc);
  // Reconstruction, padding and the decoded picture buffer.
  Frame r;
  r.width = f.width;
  r.height = f.height;
  r.cw = f.cw;
  r.ch = f.ch;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && c.chroma_format == 0) break;
    std::vector<int>& v = k == 0 ? r.y : (k == 1 ? r.cb : r.cr);
    const int ww = k == 0 ? f.width : f.cw, h = k == 0 ? f.height : f.ch;
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    v.resize(size_t(ww) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < ww; ++x)
        v[size_t(y) * ww + x] = hbd ? ps.p16[k].origin()[y * int(g.stride) + x] : ps.p8[k].origin()[y * int(g.stride) + x];
    if (hbd) {
      // Later pictures may have vectors that point beyond the edges, so the border is filled once
      // all macroblocks are in place.
      pad_plane(ps.p16[k].origin(), g);
    } else {
      pad_plane(ps.p8[k].origin(), g);
    }
  }
  recon_.emplace_back(display, std::move(r));
  if (reference) {
    // A sliding window: the oldest reference leaves when the buffer is full, and its set becomes
    // free for reuse.
    if (int(s.dpb.size()) == c_.num_refs) s.dpb.erase(s.dpb.begin());
    s.dpb.push_back(cur);
    // Only reference pictures advance frame_num, so a non-reference B picture has the same number
    // as the picture after it, unless that one is an IDR picture. It wraps from 15 to 0.
    s.frame_num = (s.frame_num + 1) & 15;
  }
  ++coded_;
}

}  // namespace inter_coder
