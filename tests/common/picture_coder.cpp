/*
 * Turns raw frames into an H.264 byte stream for tests, driving the encoder's analysis and
 * entropy-writing modules one macroblock at a time. The constructor fills settings, parameter
 * sets, tables and planes once; code_picture then codes pictures in display order, as IDR pictures
 * or as P pictures that refer to the picture just before. Two plane sets alternate: one receives
 * the reconstruction while the other, with replicated borders, serves as the reference. Within a
 * picture each macroblock is prepared, decided, written back, stored and entropy coded before the
 * next starts, since neighbours and the running entropy state depend on it. Reconstructions and
 * per-macroblock decisions are kept for comparison with a decoder.
 */
#include "common/picture_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/intra_chroma.h"
#include "analysis/intra_luma.h"
#include "analysis/mb_mocomp.h"
#include "analysis/mb_store.h"
#include "analysis/inter_state.h"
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
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "common/plane_geometry.h"
#include "common/quant_tables.h"
#include "common/stream_units.h"
#include "common/test_util.h"
#include "kernels/dispatch.h"

namespace picture_coder {

namespace {


// A padded plane of either sample size.
template <typename P>
struct PlaneBuf {
  std::vector<P> data;
  PlaneGeometry g{};
  // Returns the address of sample (0,0). There are 2 * border rows above it but only border
  // columns to its left; in frame rows that leaves border rows of each field parity, so a field
  // view has as much vertical padding as horizontal.
  P* origin() { return data.data() + 2 * g.border * g.stride + g.border; }
};

}  // namespace

// Everything the modules point into. It lives on the heap and its vectors are sized once in the
// constructor, because pic, views and fields keep raw pointers to their data: resizing info,
// motion or a plane later would leave those pointers dangling.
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
  std::vector<MbMotionRecord> motion;
  PlaneBuf<uint8_t> in8[3], work8[2][3];
  PlaneBuf<uint16_t> in16[3], work16[2][3];
  // Flipped at the end of code_picture, so between pictures it names the set that the next picture
  // will overwrite.
  int cur = 0;  // the plane set being reconstructed; the other holds the reference
  CodingPicture pic{};
  PictureView views[2]{};
  PictureView fields[2][2]{};
  SliceContext slice{};  // top and bottom field of each plane set (MBAFF references)
};

// Builds a repeatable test frame for a seed: cells of 24x20 samples cycle through gradient,
// checker, stripes, noise and ramp. For seed 0 the cell at x = 24, y = 0 has region 1, a checker.
// All planes draw from the same generator in turn, so adding or removing one rng() call changes
// all content after it.
Frame make_content(const Config& c, uint32_t seed) {
  Frame f;
  f.width = c.width;
  f.height = c.height;
  f.cw = c.chroma_format == 0 ? 0 : c.width / 2;
  f.ch = c.chroma_format == 0 ? 0 : (c.chroma_format == 1 ? c.height / 2 : c.height);
  std::mt19937 rng(seed);
  const int mx = (1 << c.bit_depth) - 1;
  auto plane = [&](std::vector<int>* v, int w, int h, int kind) {
    v->resize(size_t(w) * h);
    const int a = int(rng() % 7), b = int(rng() % 5);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double s;
        const int region = ((x / 24) + (y / 20) + int(seed)) % 5;
        switch (region) {
          case 0:
            s = 40 + 3.0 * x + 1.5 * y * a / 6.0;
            break;  // gradient
          case 1:
            s = ((x / 4 + y / 4) & 1) ? 200 : 30;
            break;  // checker
          case 2:
            s = 128 + 90 * ((x * (b + 1) + y) % 17 < 8 ? 1 : -1);
            break;  // stripes
          case 3:
            s = 128 + int(rng() % 160) - 80;
            break;  // noise
          default:
            s = 16 + (y * 5 + x * 2) % 220;
            break;
        }
        // Chroma gets half the contrast around 128 and a shift of its own, so Cb and Cr differ in
        // level: a checker value of 200 becomes 174 in Cb and 154 in Cr.
        if (kind > 0) s = 128 + (s - 128) * 0.5 + (kind == 1 ? 10 : -10);
        int v8 = int(s) + int(rng() % 9) - 4;
        v8 = std::clamp(v8, 0, 255);
        // The extra low bits are random, so high bit depths use their full precision: at 10 bits,
        // 255 becomes 1020 plus 0 to 3. At 8 bits the remainder is 0 but the draw still happens,
        // which keeps the 8-bit base picture the same for a seed at every depth.
        int val = (v8 << (c.bit_depth - 8)) | int(rng() % (1u << (c.bit_depth - 8)));
        (*v)[size_t(y) * w + x] = std::clamp(val, 0, mx);
      }
  };
  plane(&f.y, f.width, f.height, 0);
  if (f.cw) {
    plane(&f.cb, f.cw, f.ch, 1);
    plane(&f.cr, f.cw, f.ch, 2);
  }
  return f;
}

// Settings, SPS and PPS must be complete before the quantisation tables are built from them, and
// the geometries before the analysis context is initialised. Failures are reported with
// ADD_FAILURE, which marks the test as failed but lets construction go on.
Coder::Coder(const Config& c) : c_(c), s_(new State) {
  eng_install_kernels(6);
  State& s = *s_;
  EncoderParams& p = s.params;
  p.ChromaFormat = c.chroma_format;
  p.BitDepthLuma = p.BitDepthChroma = c.bit_depth;
  p.InterlaceMode = c.mbaff ? 2 : 0;
  p.MaxIntraPeriod = c.max_intra_period;
  p.TransformType = c.transform_8x8 ? 1 : 0;
  p.EnableIntra_16x16 = c.enable_16x16;
  p.EnableIntra_8x8 = c.enable_8x8;
  p.EnableIntra_4x4 = c.enable_4x4;
  p.EnableInter_16x16 = c.enable_16x16;
  p.EnableInter_8x8 = c.enable_8x8;
  p.EnableInter_4x4 = c.enable_4x4;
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
  s.frame.Width = uint32_t(c.width);
  s.frame.Height = uint32_t(c.height);

  SeqParameterSet& sps = s.sps;
  sps.valid = 1;
  // Without an explicit profile, 4:2:2 takes precedence over bit depth: it selects 122 even at 8
  // bits, otherwise more than 8 bits selects 110 and the rest 100.
  sps.profile_idc =
      c.profile_idc ? c.profile_idc : (c.chroma_format == 2 ? 122 : (c.bit_depth > 8 ? 110 : 100));
  sps.level_idc = 40;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
  // One reference is enough because P pictures refer only to the picture before them, and just two
  // plane sets exist.
  sps.num_ref_frames = 1;
  sps.pic_width_in_mbs_minus1 = c.width / 16 - 1;
  // With frame_mbs_only_flag 0 a map unit covers a macroblock pair, 32 luma rows, so a height of
  // 64 gives 1 with MBAFF and 3 without. The divisions truncate: the height must be a multiple of
  // 32 with MBAFF and of 16 otherwise.
  sps.pic_height_in_map_units_minus1 = (c.mbaff ? c.height / 32 : c.height / 16) - 1;
  sps.frame_mbs_only_flag = c.mbaff ? 0 : 1;
  sps.mb_adaptive_frame_field_flag = c.mbaff ? 1 : 0;
  // The standard requires this flag to be 1 whenever frame_mbs_only_flag is 0, as it is with
  // MBAFF.
  sps.direct_8x8_inference_flag = 1;
  sps.chroma_format_idc = c.chroma_format;
  sps.bit_depth_luma_minus8 = sps.bit_depth_chroma_minus8 = c.bit_depth - 8;
  if (c.lists != Lists::kFlat) {
    sps.seq_scaling_matrix_present_flag = 1;
    p.UseScalingMatrix = 1;
  }
  if (c.lists == Lists::kCustom) {
    // Lists of their own for every list, from the settings (raster order).
    std::mt19937 rng(99);
    for (int k = 0; k < 8; ++k) {
      p.ScalingListFlags[k] = 1;
      // Six lists of 16 entries fill offsets 0 to 95, then two of 64 entries start at 96 and 160.
      const int n = k < 6 ? 16 : 64, off = k < 6 ? 16 * k : 96 + 64 * (k - 6);
      for (int i = 0; i < n; ++i) {
        const int x = k < 6 ? i % 4 : i % 8, y = k < 6 ? i / 4 : i / 8;
        // Entries grow with the distance from the DC corner at a slope that depends on the list,
        // plus a little noise, so a swapped list or a transposed scan changes the result. They
        // start at 6 or more and reach at most 82, in the far corner of list 7 (6 + 14 * 5 + 6).
        p.ScalingLists[off + i] =
            uint8_t(std::min(255, 6 + (x + y) * (2 + k % 4) + int(rng() % 7)));
      }
    }
  }
  if (c.lists == Lists::kFile) {
    // The object address in the name keeps coders that exist at the same time from overwriting
    // each other's file. The file must be written before sm_build_quant_tables runs with these
    // settings.
    const std::string name = test_util::temp_path(
        "scaling_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt");
    test_util::write_file(name, c.scaling_file.data(), c.scaling_file.size());
    std::snprintf(p.ScalingMatrixFile, sizeof p.ScalingMatrixFile, "%s", name.c_str());
  }
  PicParameterSet& pps = s.pps;
  pps.valid = 1;
  pps.entropy_coding_mode_flag = c.cabac;
  pps.deblocking_filter_control_present_flag = 1;
  // The PPS carries this flag only for the High profiles, so an explicit lower profile such as 77
  // turns it off whatever the setting says.
  pps.transform_8x8_mode_flag = c.transform_8x8 && sps.profile_idc >= 100;
  pps.constrained_intra_pred_flag = c.constrained_intra;
  pps.chroma_qp_index_offset = c.chroma_qp_offset;
  pps.second_chroma_qp_index_offset = c.second_chroma_qp_offset;
  s.ext.aux_format_idc = -1;

  const uint32_t cb = c.chroma_format == 1 ? 16 : 32;
  // Fills a geometry with b columns on each side and 2 * b rows above and below, which is the
  // layout that PlaneBuf::origin relies on. For a 64x64 plane with b = 32 the stride is 128 and
  // padded_size is 192 * 128 = 24576 samples.
  auto geo = [](PlaneGeometry* g, uint32_t w, uint32_t h, uint32_t b) {
    g->width = w;
    g->height = h;
    g->border = b;
    g->stride = w + 2 * b;
    g->area = w * h;
    g->padded_size = (h + 4 * b) * g->stride;
  };
  geo(&s.luma, uint32_t(c.width), uint32_t(c.height), 32);
  const uint32_t cw = c.chroma_format == 0 ? uint32_t(c.width) / 2 : uint32_t(c.width) / 2;
  // Monochrome also gets chroma planes, of 4:2:0 size, so the plane pointers are valid for all
  // formats. Its frames have cw and ch of 0, so the sample copies in code_picture skip these
  // planes.
  const uint32_t chh = c.chroma_format == 2 ? uint32_t(c.height) : uint32_t(c.height) / 2;
  geo(&s.chroma, cw, chh, cb);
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
  SmFileReport report{};
  if (sm_alloc_quant_tables(&s.tables) == 0) {
    sm_build_quant_tables(&s.tables, &s.sps, &s.pps, &s.params, &report);
    if (report.failed) ADD_FAILURE() << report.text;
    sm_build_rounding_offsets(&s.tables, &s.params, &report);
  } else {
    ADD_FAILURE() << "quantisation tables not allocated";
  }

  // This is raw aligned memory, so no constructor runs; the init call for the matching sample size
  // has to set it up before any other use.
  s.mb = static_cast<MacroblockContext*>(mem_alloc_aligned(sizeof(MacroblockContext)));
  if (c.bit_depth > 8) {
    mb_init_context_hbd(s.mb, &s.analysis);
  } else {
    mb_init_context(s.mb, &s.analysis);
  }
  if (c.motion_search && !md_attach_inter_state(s.mb)) ADD_FAILURE() << "inter state not allocated";
  s.info.resize(s.mbg.area);
  s.motion.resize(s.mbg.area);
  for (uint32_t a = 0; a < s.mbg.area; ++a) s.info[a].mb_addr = a;
  // Only the buffers of the sample size in use are allocated; those of the other size stay empty,
  // and their pointers in pic and views stay null.
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    if (c.bit_depth > 8) {
      s.in16[k].g = s.work16[0][k].g = s.work16[1][k].g = g;
      s.in16[k].data.assign(g.padded_size, 0);
      for (auto& w : s.work16) w[k].data.assign(g.padded_size, 0);
    } else {
      s.in8[k].g = s.work8[0][k].g = s.work8[1][k].g = g;
      s.in8[k].data.assign(g.padded_size, 0);
      for (auto& w : s.work8) w[k].data.assign(g.padded_size, 0);
    }
  }
  s.pic.type = kPictureI;
  s.pic.flags = kPicFrame | kPicReference | kPicIdr;
  s.pic.mb_info = s.info.data();
  if (c.bit_depth > 8) {
    s.pic.plane_y16 = s.in16[0].origin();
    s.pic.plane_cb16 = s.in16[1].origin();
    s.pic.plane_cr16 = s.in16[2].origin();
    for (int v = 0; v < 2; ++v) {
      // The output pointer and the reference pointer of a view name the same plane: a set is
      // written while it is current and read as the reference during the next picture.
      s.views[v].work_y16 = s.views[v].y16 = s.work16[v][0].origin();
      s.views[v].work_cb16 = s.views[v].cb16 = s.work16[v][1].origin();
      s.views[v].work_cr16 = s.views[v].cr16 = s.work16[v][2].origin();
    }
  } else {
    s.pic.plane_y = s.in8[0].origin();
    s.pic.plane_cb = s.in8[1].origin();
    s.pic.plane_cr = s.in8[2].origin();
    for (int v = 0; v < 2; ++v) {
      s.views[v].work_y = s.views[v].y = s.work8[v][0].origin();
      s.views[v].work_cb = s.views[v].cb = s.work8[v][1].origin();
      s.views[v].work_cr = s.views[v].cr = s.work8[v][2].origin();
    }
  }
  for (PictureView& v : s.views) {
    v.motion = s.motion.data();
    v.flags = kPicFrame | kPicReference;
  }
}

// The inter state is released through the context, so that comes before the context's memory is
// freed. The tables and the analysis context, which the macroblock context was initialised from,
// go last.
Coder::~Coder() {
  if (s_->mb != nullptr) {
    md_release_inter_state(s_->mb);
    mb_free_context(s_->mb);
    mem_free_aligned(s_->mb);
  }
  sm_free_quant_tables(&s_->tables);
  md_free_analysis_context(&s_->analysis);
}

MacroblockContext* Coder::context() { return s_->mb; }
EncoderParams* Coder::params() { return &s_->params; }
const MacroblockInfo* Coder::records() const { return s_->info.data(); }
const SeqParameterSet& Coder::sps() const { return s_->sps; }
// Gives the plane set named by cur, or null when the coder works with 16-bit samples. Inside the
// after_macroblock and after_picture callbacks that is the picture being coded; once code_picture
// has returned, cur has flipped and it is the other set.
uint8_t* Coder::plane8(int k) {
  return c_.bit_depth > 8 ? nullptr : s_->work8[s_->cur][k].origin();
}
uint16_t* Coder::plane16(int k) {
  return c_.bit_depth > 8 ? s_->work16[s_->cur][k].origin() : nullptr;
}
// Counted in samples, not bytes, so it applies unchanged to plane8 and plane16 pointers.
int Coder::stride(int k) const { return int(k == 0 ? s_->luma.stride : s_->chroma.stride); }

std::string Coder::pix_fmt() const {
  // Monochrome pictures are compared as 4:2:0 with mid-value chroma, as the decoder outputs them
  // (a conversion to a grey format would change the luma range).
  std::string f = c_.chroma_format == 2 ? "yuv422p" : "yuv420p";
  if (c_.bit_depth > 8) f += std::to_string(c_.bit_depth) + "le";
  return f;
}

// Concatenates the planes of the pictures in the order they were coded, which equals display order
// here. Samples above 8 bits take two bytes, low byte first, to match the "le" formats of pix_fmt:
// mid-grey at 10 bits is 512, written as 0 then 2.
std::vector<uint8_t> Coder::raw_frames() const {
  std::vector<uint8_t> out;
  auto put = [&](const std::vector<int>& v) {
    for (int x : v) {
      out.push_back(uint8_t(x & 255));
      if (c_.bit_depth > 8) out.push_back(uint8_t(x >> 8));
    }
  };
  for (const Frame& f : recon_) {
    put(f.y);
    if (c_.chroma_format == 0) {
      const std::vector<int> mid(size_t(f.width / 2) * (f.height / 2), 1 << (c_.bit_depth - 1));
      put(mid);
      put(mid);
    } else {
      put(f.cb);
      put(f.cr);
    }
  }
  return out;
}

// Tries the allowed intra luma types in turn and leaves the winner in the context. Chroma is
// decided first because its bits and distortion are passed into each luma evaluation. The costs
// must be reset beforehand, as they are compared with kCostNotFound below.
void decide_intra_macroblock(MacroblockContext* ctx) {
  const bool hbd = ctx->hbd != 0;
  ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
  ctx->best_me_cost = kCostNotFound;
  int32_t bc = 0, dc = 0;
  if (ctx->intra_type_mask & (kIntraAllow16x16 | kIntraAllow8x8 | kIntraAllow4x4)) {
    intra_decide_chroma(ctx);
    rdo_chroma_cost(ctx, &bc, &dc, 1);
    auto evaluate = [&](uint32_t flags, uint32_t ratio) {
      return hbd ? rdo_evaluate_candidate_hbd(ctx, flags, ratio, uint32_t(bc), uint32_t(dc))
                 : rdo_evaluate_candidate(ctx, flags, ratio, uint32_t(bc), uint32_t(dc));
    };
    const bool skip_nxn_fast = false;
    (void)skip_nxn_fast;
    if (ctx->intra_type_mask & kIntraAllow16x16) {
      if (hbd ? intra_decide_16x16_hbd(ctx) : intra_decide_16x16(ctx)) evaluate(kMbIntra16x16, 24);
    }
    // With fast_intra, smaller block sizes are skipped once the best candidate so far has no coded
    // luma coefficients. The test on best_bits comes first so that mb_best_luma is consulted only
    // after a candidate has been kept.
    auto nxn_skipped = [&]() {
      return ctx->fast_intra && ctx->best_bits != kCostNotFound && mb_best_luma(ctx)->cbp == 0;
    };
    if ((ctx->intra_type_mask & kIntraAllow8x8) && !nxn_skipped()) {
      if (hbd ? intra_decide_8x8_hbd(ctx) : intra_decide_8x8(ctx))
        evaluate(kMbIntraNxN | kMbTransform8x8, 32);
    }
    if ((ctx->intra_type_mask & kIntraAllow4x4) && !nxn_skipped()) {
      if (hbd ? intra_decide_4x4_hbd(ctx) : intra_decide_4x4(ctx)) evaluate(kMbIntraNxN, 32);
    }
  }
  // Reached with no cost when the type mask is empty or no candidate was accepted; PCM then
  // ensures that the macroblock can still be coded.
  if (ctx->best_cost == kCostNotFound) rdo_keep_pcm(ctx);
  // For an intra macroblock chroma_toggle flips here and again below, so it ends where it began
  // (0, 1, 0), while luma_toggle and motion_toggle change once. For other macroblocks all three
  // change once.
  if (ctx->mb_flags & kMbIntraMask) ctx->chroma_toggle ^= 1;
  ctx->luma_toggle ^= 1;
  ctx->chroma_toggle ^= 1;
  ctx->motion_toggle ^= 1;
}

// Stands in for the motion search in P pictures: codes one 16x16 candidate with a zero vector into
// reference 0, then lets the intra types compete with it. List 1 is marked unused with reference
// -1, and the vector predictors are zeroed together with the vectors.
void decide_zero_motion_macroblock(MacroblockContext* ctx) {
  const bool hbd = ctx->hbd != 0;
  ctx->best_cost = ctx->best_bits = ctx->best_dist = kCostNotFound;
  ctx->best_me_cost = kCostNotFound;
  for (MvRef& m : ctx->mb->mv[1]) m = MvRef{0, 0, -1, 0};
  for (MotionCandidate& m : ctx->motion) {
    for (int q = 0; q < 4; ++q) {
      m.mv[0][q] = MvRef{0, 0, 0, 0};
      m.mvp[0][q] = MvRef{0, 0, 0, 0};
      m.mv[1][q] = m.mvp[1][q] = MvRef{0, 0, -1, 0};
    }
    m.shape = kPartition16x16;
  }
  // The zero-vector prediction of reference 0, shared by both luma records.
  const MvRef zero{0, 0, 0, 0};
  if (hbd) {
    uint16_t* pred = ctx->s16.pred_scratch + 512;
    mocomp_luma_block_hbd(ctx, pred, zero, 0, 0, 0, 2, 2);
    // Both records must point at the prediction before the candidate is coded, because either one
    // may be the record in use.
    for (MbLumaCandidate& l : ctx->luma) l.rec.pred_hbd = pred;
    ctx->best_me_cost = int32_t(ctx->metric_fn_hbd->width[kBlockW16].packed(ctx->s16.src[0], pred));
    md_code_inter_candidate_hbd(ctx, 1);
  } else {
    uint8_t* pred = ctx->s8.pred_scratch + 512;
    mocomp_luma_block(ctx, pred, zero, 0, 0, 0, 2, 2);
    for (MbLumaCandidate& l : ctx->luma) l.rec.pred = pred;
    // The motion cost of the zero vector (its motion-vector bits cost nothing).
    ctx->best_me_cost = int32_t(ctx->metric_fn->width[kBlockW16].packed(ctx->s8.src[0], pred));
    md_code_inter_candidate(ctx, 1);
  }
  // Intra candidates of an inter macroblock.
  int32_t bc = 0, dc = 0;
  intra_decide_chroma(ctx);
  rdo_chroma_cost(ctx, &bc, &dc, 1);
  auto evaluate = [&](uint32_t flags, uint32_t ratio) {
    return hbd ? rdo_evaluate_candidate_hbd(ctx, flags, ratio, uint32_t(bc), uint32_t(dc))
               : rdo_evaluate_candidate(ctx, flags, ratio, uint32_t(bc), uint32_t(dc));
  };
  // With fast_intra, the luma intra types are tried only if the inter candidate was not already
  // cheap. With 10 chroma bits the limit is 20, so 19 bits skip them and 20 do not; the floor of 6
  // applies when chroma costs fewer than 3 bits.
  if (!(ctx->fast_intra && ctx->best_bits < std::max(2 * bc, 6))) {
    if ((ctx->intra_type_mask & kIntraAllow16x16) &&
        (hbd ? intra_decide_16x16_hbd(ctx) : intra_decide_16x16(ctx)))
      evaluate(kMbIntra16x16, 24);
    auto nxn_skipped = [&]() {
      return ctx->fast_intra && ctx->best_bits != kCostNotFound && mb_best_luma(ctx)->cbp == 0;
    };
    if ((ctx->intra_type_mask & kIntraAllow8x8) && !nxn_skipped() &&
        (hbd ? intra_decide_8x8_hbd(ctx) : intra_decide_8x8(ctx)))
      evaluate(kMbIntraNxN | kMbTransform8x8, 32);
    if ((ctx->intra_type_mask & kIntraAllow4x4) && !nxn_skipped() &&
        (hbd ? intra_decide_4x4_hbd(ctx) : intra_decide_4x4(ctx)))
      evaluate(kMbIntraNxN, 32);
  }
  if (ctx->mb_flags & kMbIntraMask) ctx->chroma_toggle ^= 1;
  ctx->luma_toggle ^= 1;
  ctx->chroma_toggle ^= 1;
  ctx->motion_toggle ^= 1;
}

// Codes one picture, appends its NAL units to the stream and makes its reconstruction the next
// reference. The first picture is coded as intra whatever is asked, as it has no reference. Every
// intra picture is an IDR picture, which restarts the frame number and picture order counts.
void Coder::code_picture(const Frame& f, bool inter) {
  State& s = *s_;
  if (pictures_ == 0) inter = false;
  if (!inter) {
    last_idr_ = pictures_;
    ++idr_count_;
  }
  s.pic.type = inter ? kPictureP : kPictureI;
  s.pic.flags = kPicFrame | kPicReference | (inter ? 0u : uint32_t(kPicIdr));
  s.pic.ref_lists[0].views[0] = &s.views[s.cur ^ 1];
  s.pic.list_counts[0] = inter ? 1 : 0;
  // Field macroblocks of MBAFF frames: the fields of the reference frame, same parity first.
  for (int par = 0; par < 2; ++par) {
    PictureView& fv = s.fields[s.cur ^ 1][par];
    // The field view begins as a copy of the frame view, and the bottom field then moves its
    // pointers down by one frame line. Only pointers of the sample size in use are moved; the
    // others must stay null.
    fv = s.views[s.cur ^ 1];
    fv.flags = (par ? kPicBottomField : kPicTopField) | kPicReference;
    if (par) {
      const int ls = int(s.luma.stride), cs = int(s.chroma.stride);
      if (fv.y)
        fv.y += ls, fv.work_y += ls, fv.cb += cs, fv.work_cb += cs, fv.cr += cs, fv.work_cr += cs;
      if (fv.y16)
        fv.y16 += ls, fv.work_y16 += ls, fv.cb16 += cs, fv.work_cb16 += cs, fv.cr16 += cs,
            fv.work_cr16 += cs;
    }
  }
  for (int par = 0; par < 2; ++par) {
    // Slot 2 serves top-field macroblocks and slot 4 bottom-field ones. For par = 1 the XOR gives
    // bottom first, then top.
    RefPicList& l = s.pic.ref_lists[2 + 2 * par];
    l.views[0] = &s.fields[s.cur ^ 1][par];
    l.views[1] = &s.fields[s.cur ^ 1][par ^ 1];
    s.pic.list_counts[2 + 2 * par] = inter ? 2 : 0;
  }
  const bool hbd = c_.bit_depth > 8;
  // Source planes.
  for (int k = 0; k < 3; ++k) {
    const std::vector<int>& v = k == 0 ? f.y : (k == 1 ? f.cb : f.cr);
    const int w = k == 0 ? f.width : f.cw, h = k == 0 ? f.height : f.ch;
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (hbd) {
          s.in16[k].origin()[y * int(g.stride) + x] = uint16_t(v[size_t(y) * w + x]);
        } else {
          s.in8[k].origin()[y * int(g.stride) + x] = uint8_t(v[size_t(y) * w + x]);
        }
      }
  }
  if (pictures_ == 0) {
    test_stream::append_parameter_sets(&stream_, s.sps, s.pps);
  }
  MacroblockContext* ctx = s.mb;
  const int wmbs = int(s.mbg.width), hmbs = int(s.mbg.height);
  const int rows = c_.mbaff ? hmbs / 2 : hmbs;  // macroblock rows (pair rows with MBAFF)
  const int per_row = c_.mbaff ? 2 * wmbs : wmbs;
  decisions_.assign(size_t(wmbs) * hmbs, MbDecision{});
  last_bits_ = 0;
  // Clamped so that each slice has at least one row, or one pair row with MBAFF.
  const int slices = std::max(1, std::min(c_.slices, rows));
  for (int sl = 0; sl < slices; ++sl) {
    // Multiplying before dividing spreads the remainder: 5 rows in 2 slices give rows 0 to 1 and 2
    // to 4, with no gap or overlap.
    const int row0 = rows * sl / slices, row1 = rows * (sl + 1) / slices;
    const int first = row0 * per_row, end = row1 * per_row;
    std::vector<uint8_t> buf(size_t(end - first) * 3200 + 4096);
    BitWriter w{};
    w.buffer = buf.data();
    bs_reset(&w);
    SliceHeader sh{};
    sh.sps = &s.sps;
    sh.pps = &s.pps;
    // With MBAFF the standard counts this in macroblock pairs, so address 40 is sent as 20.
    sh.first_mb_in_slice = c_.mbaff ? first / 2 : first;
    sh.slice_type = inter ? 0 : 2;
    // The SPS leaves the frame number at its minimum of 4 bits, so it wraps at 16. It rises by one
    // per picture because every picture is a reference.
    sh.frame_num = (pictures_ - last_idr_) & 15;
    // The count rises by 2 per frame and has 8 bits, as set by the SPS value 4, so it wraps to 0
    // at the 128th picture after an IDR.
    sh.pic_order_cnt_lsb = (2 * (pictures_ - last_idr_)) & 255;
    sh.frame_mbs_only_flag = s.sps.frame_mbs_only_flag;
    // Two IDR pictures in a row must carry different identifiers, which the alternating low bit
    // ensures.
    sh.idr_pic_id = idr_count_ & 1;
    // The PPS leaves the initial QP at 26, so a QP of 30 is sent as 4.
    sh.slice_qp_delta = c_.qp - 26;
    sh.disable_deblocking_filter_idc = c_.deblocking_filter_idc;
    sh.slice_alpha_c0_offset_div2 = c_.alpha_c0_offset_div2;
    sh.slice_beta_offset_div2 = c_.beta_offset_div2;
    slice_write_header(&w, &sh, inter ? 1 : 5, 3, &s.params);
    CabacEngine engine{};
    uint8_t states[kCabacContextCount];
    EntropyContext ec{};
    ec.slice_type = inter ? 0 : 2;
    ec.num_ref_active[0] = inter ? 1 : 0;
    ec.writer = &w;
    ec.width_mbs = wmbs;
    ec.self_available = 1;
    ec.qp_pred = c_.qp;
    ec.params = &s.params;
    entropy_bind_parameter_sets(&ec, &s.sps, &s.pps);
    CodingCounters counters;
    coding_counters_clear(&counters);
    ec.stats = &counters;
    // The slice record outlives the picture: the context keeps pointing at it.
    SliceContext& slice = s.slice;
    slice = SliceContext{};
    slice.slice_type = inter ? 0u : 2u;
    slice.index = sl;
    slice.qp = c_.qp;
    slice.picture = &s.pic;
    slice.view = &s.views[s.cur];
    slice.analysis = &s.analysis;
    slice.quant_tables = &s.tables;
    if (c_.cabac) {
      // The arithmetic coder continues at the byte position where the slice header ended. From
      // here on it holds the output position, and w.write_ptr is stale until cabac_finish_slice
      // returns the end.
      cabac_start_slice(&engine, states, inter ? 0 : 2, c_.qp, w.write_ptr);
      ec.cabac_engine = &engine;
      ec.cabac_contexts = states;
      ec.cabac_residual_contexts = states + kCabacResidualContextBase;
      slice.cabac_engine = &engine;
      slice.cabac_contexts = states;
    }
    mb_bind_slice(ctx, &slice);
    std::vector<int16_t> coefs(size_t(kMaxCoefficientsPerMb) + 16);
    for (int a = first; a < end; ++a) {
      // Slices begin at a row start, so the first macroblock of a slice also resets the line
      // cursors. With MBAFF a row holds both macroblocks of each pair: at 4 macroblocks wide the
      // resets come at addresses 0, 8 and 16.
      const bool row_start = c_.mbaff ? ((a % per_row) == 0) : ((a % wmbs) == 0);
      if (row_start) {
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
      // Dividing the address by 2 gives both macroblocks of a pair the same frame or field choice,
      // which MBAFF requires.
      ctx->mb_field = c_.mbaff ? (c_.field_pair(a / 2, pictures_) ? 1u : 0u) : 0u;
      // A field macroblock sees both fields of each reference frame.
      ec.num_ref_active[0] = inter ? (ctx->mb_field ? 2 : 1) : 0;
      mb_set_qp(ctx, c_.qp);
      mb_prepare(ctx, a);
      if (c_.before_decision) c_.before_decision(ctx);
      if (inter) {
        if (c_.motion_search) {
          md_decide_macroblock(ctx);
        } else {
          decide_zero_motion_macroblock(ctx);
        }
      } else {
        decide_intra_macroblock(ctx);
      }
      if (hbd) {
        mb_write_back_recon_hbd(ctx);
      } else {
        mb_write_back_recon(ctx);
      }
      mb_store_info(ctx);
      // Collection starts at the buffer's beginning and leaves the cursor at the end of this
      // macroblock's entries. The writer later reads the same entries through its own cursor, so
      // both must start at the same place.
      ctx->coef_cursor = coefs.data();
      if (hbd) {
        mb_collect_coefficients_hbd(ctx);
      } else {
        mb_collect_coefficients(ctx);
      }
      // Runs before the entropy writer, so the callback sees the record before the writer can
      // change its QP.
      if (c_.after_macroblock) c_.after_macroblock(ctx);
      MbDecision& d = decisions_[size_t(a)];
      d.flags = ctx->mb->flags;
      d.mb_type = ctx->mb->mb_type;
      d.chroma_mode = ctx->mb->intra_chroma_mode;
      for (int k = 0; k < 16; ++k) d.intra_modes[k] = ctx->mb->intra_modes[k][0];
      d.best_cost = ctx->best_cost;
      d.best_bits = ctx->best_bits;
      d.best_dist = ctx->best_dist;
      ec.mb = &s.info[size_t(a)];
      ec.last_mb_in_slice = a == end - 1;
      ec.coeff_cursor = coefs.data();
      const int16_t* expected_end = ctx->coef_cursor;
      d.max_level = 0;
      if (!(d.flags & kMbIPcm))
        for (const int16_t* q = coefs.data(); q < expected_end; ++q)
          d.max_level = std::max(d.max_level, int32_t(*q < 0 ? -*q : *q));
      d.written_bits = c_.cabac ? cabac_write_macroblock(&ec) : cavlc_write_macroblock(&ec);
      // The writer may have replaced the luma QP by the predicted one; the chroma QPs follow.
      mb_refresh_chroma_qp(&s.info[size_t(a)], &s.pps, c_.bit_depth);
      // The QP and the record copy are taken after writing so that they hold the final values,
      // whereas the costs above come from the decision.
      d.qp = s.info[size_t(a)].plane_qp[0].qp;
      d.info = s.info[size_t(a)];
      d.coefficients.assign(static_cast<const int16_t*>(coefs.data()), expected_end);
      // The writer must consume exactly what was collected. A different end position means the two
      // disagree about which blocks are coded, and the stream would not decode to this
      // reconstruction.
      if (ec.coeff_cursor != expected_end) {
        ADD_FAILURE() << "macroblock " << a << " left " << (expected_end - ec.coeff_cursor)
                      << " coefficient entries unread";
      }
      // The next macroblock in the slice sees this one as its predecessor. The entropy context is
      // new for each slice, so nothing carries across a slice boundary.
      ec.prev_mb = &s.info[size_t(a)];
      ec.prev_mb_present = 1;
    }
    if (c_.cabac) {
      w.write_ptr = cabac_finish_slice(&engine);
    } else {
      bs_write_trailing_bits(&w, 0);
    }
    last_bits_ += uint32_t(w.write_ptr - w.buffer) * 8;
    test_stream::append_nal(&stream_, w, inter ? 1 : 5, 3);
  }
  // Called before the reconstruction is copied and the borders are padded, so any change the
  // callback makes to the planes reaches both the saved frame and the next reference.
  if (c_.after_picture) c_.after_picture(*this);
  // The reconstruction.
  Frame r;
  r.width = f.width;
  r.height = f.height;
  r.cw = f.cw;
  r.ch = f.ch;
  for (int k = 0; k < 3; ++k) {
    std::vector<int>& v = k == 0 ? r.y : (k == 1 ? r.cb : r.cr);
    const int w = k == 0 ? f.width : f.cw, h = k == 0 ? f.height : f.ch;
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    v.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        v[size_t(y) * w + x] = hbd ? s.work16[s.cur][k].origin()[y * int(g.stride) + x]
                                   : s.work8[s.cur][k].origin()[y * int(g.stride) + x];
  }
  recon_.push_back(std::move(r));
  // Replicate the borders of the new reference picture for motion compensation.
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? s.luma : s.chroma;
    // Sides come first, then rows over the widened range from -b to w + b - 1, so the corners take
    // the value of the corner sample. In the opposite order the copied rows would carry old side
    // samples. The 2 * b rows fill the vertical padding completely.
    auto pad = [&](auto* o) {
      const int st = int(g.stride), b = int(g.border), w = int(g.width), h = int(g.height);
      for (int y = 0; y < h; ++y)
        for (int x = 1; x <= b; ++x) {
          o[y * st - x] = o[y * st];
          o[y * st + w - 1 + x] = o[y * st + w - 1];
        }
      for (int y = 1; y <= 2 * b; ++y)
        for (int x = -b; x < w + b; ++x) {
          o[-y * st + x] = o[x];
          o[(h - 1 + y) * st + x] = o[(h - 1) * st + x];
        }
    };
    if (hbd) {
      pad(s.work16[s.cur][k].origin());
    } else {
      pad(s.work8[s.cur][k].origin());
    }
  }
  ++pictures_;
  // The set just padded becomes the reference, and the older one is overwritten by the next
  // picture. This must stay last, since the copy and the padding above still address the new
  // picture through cur.
  s.cur ^= 1;
}

}  // namespace picture_coder
