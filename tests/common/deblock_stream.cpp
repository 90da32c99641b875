/*
 * Builds small random H.264 streams with their expected decoded pictures, then checks them against
 * ffmpeg. Builder draws each macroblock from a seeded generator, predicts, transforms and
 * reconstructs it, writes the syntax, and runs the deblocking filter either straight after each
 * macroblock or over the whole picture. Reconstructed samples go into two frames: recon stays
 * unfiltered and feeds intra prediction, while work is filtered in place and becomes a reference
 * for later pictures. check_with_ffmpeg decodes the finished stream and reports the first sample
 * that differs from the filtered frames, so an error in prediction, entropy coding or filtering
 * shows up as a mismatch.
 */
#include "common/deblock_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "bitstream/bit_writer.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "bitstream/entropy_context.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/mb_records.h"
#include "common/parameter_sets.h"
#include "common/stream_units.h"
#include "common/test_util.h"
#include "kernels/tq.h"
#include "kernels/tq_fixture.h"
#include "loopfilter/boundary_strength.h"
#include "loopfilter/deblock_post_pass.h"
#include "loopfilter/deblock_tables.h"
#include "loopfilter/mb_deblock.h"

namespace dbs {
namespace {

using namespace tqfix;

// Payload buffer of one slice. The writer holds a raw pointer into buf, so buf must keep its
// storage for as long as w is in use.
struct Rbsp {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 21);
  BitWriter w{};
  Rbsp() {
    w.buffer = buf.data();
    bs_reset(&w);
  }
};


// QuantParams of a chroma plane at QP'c `qpc` (QPc plus the bit-depth offset).
QuantParams chroma_params_at(const KindTables& kt, int qpc, bool inter, bool field) {
  // Quantiser and dequantiser rows are picked by QP modulo 6 and rounding by QP divided by 6. The
  // DC block of 4:2:2 chroma works at a QP three higher: qpc 29 gives qp_per 4 and remainder 5,
  // while the 4:2:2 DC fields get qp_per 5 and remainder 2.
  QuantParams p{};
  p.qp_per = qpc / 6;
  p.table_index = inter ? 1 : 0;
  p.field_scan = field;
  const int r = qpc % 6, r3 = (qpc + 3) % 6;
  p.qp_per_dc422 = (qpc + 3) / 6;
  for (int t = 0; t < 2; ++t) {
    p.quant[t] = kt.q4[t][r];
    p.dequant[t] = kt.d4[t][r];
    p.rounding[t] = kt.f4[t][p.qp_per];
    p.quant_dc422[t] = kt.q4[t][r3];
    p.dequant_dc422[t] = kt.d4[t][r3];
    p.rounding_dc422[t] = kt.f4[t][p.qp_per_dc422];
  }
  return p;
}

// Levels of scan positions first..n-1 up to the last non-zero one; returns TotalCoeff.
int push(std::vector<int16_t>* out, const int16_t* lv, int first, int n) {
  // The number of entries appended can exceed the returned count, because zeros between non-zero
  // levels are kept. Levels 5, 0, -1, 0 append 5, 0, -1 and return 2; an all-zero block appends
  // nothing and returns 0.
  int last = -1, tc = 0;
  for (int k = first; k < n; ++k)
    if (lv[k]) last = k, ++tc;
  for (int k = first; k <= last; ++k) out->push_back(lv[k]);
  return tc;
}

// One frame's three planes (frame lines; a field is every other line).
template <typename T>
struct Frame {
  // Each plane is stored without padding, so its width is also its stride. In 4:0:0 the chroma
  // widths and heights are 0 and those planes are empty.
  std::array<std::vector<T>, 3> p;
  std::array<int, 3> w{}, h{};
};

// Motion of a neighbouring location for the vector prediction.
struct NbMotion {
  // An intra neighbour is available but has ref -1. It therefore never matches a reference, yet it
  // still stops the rule that copies A over missing B and C.
  bool avail;
  int ref, x, y;
};

// For 3, 9, 5 the inner terms are min(3, 9) = 3 and min(9, 5) = 5, and their maximum, 5, is the
// median.
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// T is the sample type of the planes: uint8_t for 8-bit streams, uint16_t above that. One Builder
// makes one stream, since the generator and the reference list carry on from picture to picture.
template <typename T>
class Builder {
 public:
  // Derives the parameter sets and plane sizes from the configuration. The picture loop and the
  // headers both rely on them, so a size changed in one place has to change in the other.
  explicit Builder(const Config& c)
      : c_(c), kt_(flat_lists()), rng_(c.seed), hbd_(c.bit_depth > 8), max_((1 << c.bit_depth) - 1) {
    sps_.valid = 1;
    sps_.profile_idc = c.chroma_format == 2 ? 122 : (c.bit_depth > 8 ? 110 : 100);
    sps_.level_idc = 40;
    sps_.log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps_.num_ref_frames = 2;
    sps_.pic_width_in_mbs_minus1 = c.width_mbs - 1;
    // Streams that may contain fields count map units in pairs of macroblock rows, so height_mbs 8
    // is written as 3, meaning 4 units. height_mbs must be even for field and MBAFF streams, as
    // the halving would drop an odd row.
    sps_.pic_height_in_map_units_minus1 = (c.field ? c.height_mbs / 2 : c.height_mbs) - 1;
    sps_.frame_mbs_only_flag = c.field || c.mbaff ? 0 : 1;
    sps_.mb_adaptive_frame_field_flag = c.mbaff;
    if (c.mbaff) sps_.pic_height_in_map_units_minus1 = c.height_mbs / 2 - 1;
    sps_.field_pictures = c.field;
    sps_.direct_8x8_inference_flag = 1;
    sps_.chroma_format_idc = c.chroma_format;
    sps_.bit_depth_luma_minus8 = sps_.bit_depth_chroma_minus8 = c.bit_depth - 8;
    pps_.valid = 1;
    pps_.entropy_coding_mode_flag = c.cabac;
    pps_.deblocking_filter_control_present_flag = 1;
    pps_.transform_8x8_mode_flag = c.transform_8x8;
    pps_.chroma_qp_index_offset = c.cb_offset;
    pps_.second_chroma_qp_index_offset = c.cr_offset;
    fw_ = 16 * c.width_mbs;
    fh_ = 16 * c.height_mbs;
    cw_ = c.chroma_format == 0 ? 0 : 8 * c.width_mbs;
    mb_ch_ = c.chroma_format == 1 ? 8 : 16;
    ch_ = c.chroma_format == 0 ? 0 : (c.chroma_format == 1 ? fh_ / 2 : fh_);
    // Macroblock rows of one coded picture: a field covers half the rows of its frame.
    field_rows_ = c.field ? c.height_mbs / 2 : c.height_mbs;
  }

  // Each entry of qps yields one frame, coded as two field pictures when field is set. Both fields
  // share the same recon and work frames, and the frame joins refs_ after its last field, so a
  // second field predicts from earlier frames and not from the first field.
  Built build() {
    Built out;
    test_stream::append_parameter_sets(&out.stream, sps_, pps_);
    for (int f = 0; f < int(c_.qps.size()); ++f) {
      Frame<T> recon = new_frame(), work = new_frame();
      for (int par = 0; par < (c_.field ? 2 : 1); ++par) picture(f, par, &recon, &work, &out.stream);
      out.frames.push_back(flatten(work));
      out.unfiltered.push_back(flatten(recon));
      refs_.insert(refs_.begin(), work);
      // Keeps the same two frames that num_ref_frames = 2 lets the decoder hold; a longer or
      // shorter list would make reference indices disagree.
      if (refs_.size() > 2) refs_.pop_back();
    }
    // The optional B picture comes last and needs two reference frames, so at least two entries in
    // qps. It is written as a non-reference picture and is not added to refs_.
    if (c_.b_picture && !c_.field && !c_.mbaff && refs_.size() == 2) {
      b_pic_ = true;
      Frame<T> recon = new_frame(), work = new_frame();
      picture(int(c_.qps.size()), 0, &recon, &work, &out.stream);
      out.frames.push_back(flatten(work));
      out.unfiltered.push_back(flatten(recon));
      b_pic_ = false;
    }
    return out;
  }

 private:
  Frame<T> new_frame() const {
    Frame<T> fr;
    fr.w = {fw_, cw_, cw_};
    fr.h = {fh_, ch_, ch_};
    for (int k = 0; k < 3; ++k) fr.p[k].assign(size_t(fr.w[k]) * fr.h[k], T(0));
    return fr;
  }

  std::vector<int> flatten(const Frame<T>& fr) const {
    std::vector<int> v;
    for (int k = 0; k < (c_.chroma_format ? 3 : 1); ++k) v.insert(v.end(), fr.p[k].begin(), fr.p[k].end());
    return v;
  }

  // Uniform enough draw from 0 to n - 1; n must be positive. Each call advances the shared
  // generator, so adding, removing or reordering a draw changes everything that follows for the
  // same seed.
  int rnd(int n) { return int(rng_() % uint32_t(n)); }

  // Field-aware sample access: row r of the current picture (a field row in field pictures).
  int row_of(int r) const { return c_.field ? 2 * r + par_ : r; }
  T& at(Frame<T>* fr, int k, int x, int y) { return fr->p[k][size_t(row_of(y)) * fr->w[k] + x]; }
  int ref_at(const Frame<T>& fr, int k, int x, int y) const {
    // Clamping happens in rows of the current picture, before the mapping to frame lines. In a
    // field picture a vector past the edge thus repeats the last line of the same parity, not that
    // of the other field.
    const int pw = fr.w[k], ph = (c_.field ? fr.h[k] / 2 : fr.h[k]);
    x = std::clamp(x, 0, pw - 1);
    y = std::clamp(y, 0, ph - 1);
    return fr.p[k][size_t(row_of(y)) * pw + x];
  }

  struct SliceRun {
    int first, count;
  };

  // Codes one frame or field: splits it into slices, then for each slice writes the header, the
  // macroblocks and the NAL unit. The order inside the macroblock loop matters: decide and
  // reconstruct, write the syntax, then filter.
  void picture(int f, int par, Frame<T>* recon, Frame<T>* work, std::vector<uint8_t>* stream) {
    par_ = par;
    const bool intra_pic = f == 0, idr = f == 0 && par == 0;
    const int qp_of_pic = b_pic_ ? c_.qps.back() + 2 : c_.qps[size_t(f)];
    // The reference pictures as the lists name them: P list 0 the latest frame first; B list 0
    // the same, list 1 the other order (all references precede the B picture in output order).
    for (int k = 0; k < 2; ++k) {
      lists_[0].views[k] = &views_[k];
      lists_[1].views[k] = &views_[1 - k];
    }
    const int n = c_.width_mbs * field_rows_;
    // Sized once per picture and not resized afterwards, because neighbour links, the entropy
    // context and the filter slices all keep pointers into this array.
    mbs_.assign(size_t(n), MacroblockInfo{});
    std::vector<SliceRun> runs;
    // In MBAFF frames each macroblock pair becomes its own slice and the configured slice count is
    // ignored. This keeps other pairs out of prediction.
    if (c_.mbaff) {
      for (int k = 0; k < n / 2; ++k) runs.push_back({2 * k, 2});
    }
    for (int k = 0; !c_.mbaff && k < c_.slices; ++k) {
      // Integer bounds spread the remainder: 10 macroblocks in 3 slices give 0-2, 3-5 and 6-9.
      // With more slices than macroblocks some ranges are empty, and these are dropped since a
      // slice must hold a macroblock.
      const int a = n * k / c_.slices, b = n * (k + 1) / c_.slices;
      if (b > a) runs.push_back({a, b - a});
    }
    pair_field_.assign(size_t(n / 2 + 1), 0);
    for (int& f : pair_field_) f = c_.mbaff ? rnd(2) : 0;
    std::vector<DeblockSlice> dslices;
    // Field pictures use a single reference, the field of the same parity in the latest frame.
    // Frame pictures use up to two, fewer while refs_ is still filling.
    const int refs = intra_pic ? 0 : (c_.field ? 1 : std::min<int>(2, int(refs_.size())));
    for (int k = 0; k < int(runs.size()); ++k) {
      // Odd slices run two QP steps higher, so edges between slices join macroblocks of different
      // QP.
      const int qp = std::clamp(qp_of_pic + (k % 2 ? 2 : 0), 0, 51);
      int ad = c_.alpha_div2, bd = c_.beta_div2;
      if (c_.vary_offsets) {
        // Successive slices shift alpha by -1, 0, +1 and beta by +1, 0, -1, held to the -6 to 6
        // range that the slice header syntax allows.
        ad = std::clamp(ad + (k % 3) - 1, -6, 6);
        bd = std::clamp(bd - (k % 3) + 1, -6, 6);
      }
      SliceHeader sh{};
      sh.sps = &sps_;
      sh.pps = &pps_;
      // In MBAFF frames the header counts macroblock pairs, so the address is halved.
      sh.first_mb_in_slice = c_.mbaff ? runs[k].first / 2 : runs[k].first;
      sh.slice_type = intra_pic ? 2 : (b_pic_ ? 1 : 0);
      sh.frame_num = f;
      sh.frame_mbs_only_flag = sps_.frame_mbs_only_flag;
      sh.field_pic_flag = c_.field;
      sh.bottom_field_flag = par;
      // Order counts rise with f, so output order equals coding order and decoded frames can be
      // compared index by index.
      sh.pic_order_cnt_lsb = 4 * f + par;
      sh.direct_spatial_mv_pred_flag = 1;
      sh.num_ref_idx_active_override_flag = 1;
      // The syntax element is a count minus one; intra slices have no references, so the maximum
      // keeps it from becoming -1.
      sh.num_ref_idx_l0_active_minus1 = std::max(refs - 1, 0);
      sh.num_ref_idx_l1_active_minus1 = b_pic_ ? refs - 1 : 0;
      sh.slice_qp_delta = qp - 26;
      sh.disable_deblocking_filter_idc = c_.idc;
      sh.slice_alpha_c0_offset_div2 = ad;
      sh.slice_beta_offset_div2 = bd;
      Rbsp r;
      // The NAL type and reference indication given here must equal those passed to append_nal
      // below, because parts of the slice header depend on them. The second field of the first
      // frame is intra but not IDR, hence type 1.
      slice_write_header(&r.w, &sh, idr ? 5 : 1, b_pic_ ? 0 : 3, nullptr);
      EntropyContext ctx{};
      ctx.slice_type = sh.slice_type;
      ctx.writer = &r.w;
      ctx.width_mbs = c_.width_mbs;
      ctx.self_available = 1;
      // QP differences are coded against the previous macroblock, and the first one in a slice
      // against the slice QP.
      ctx.qp_pred = qp;
      entropy_bind_parameter_sets(&ctx, &sps_, &pps_);
      CodingCounters counters;
      coding_counters_clear(&counters);
      ctx.stats = &counters;
      CabacEngine engine{};
      uint8_t states[kCabacContextCount];
      if (c_.cabac) {
        // The arithmetic coder takes over at the byte where the header ended. At the end of the
        // slice its final position goes back into the bit writer, so that append_nal receives the
        // whole payload.
        cabac_start_slice(&engine, states, sh.slice_type, qp, r.w.write_ptr);
        ctx.cabac_engine = &engine;
        ctx.cabac_contexts = states;
        ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
      }
      DeblockSlice ds{};
      // The header carries the offsets halved, while the filter context takes them at full size.
      ds.dc = deblock_context(work, 2 * ad, 2 * bd, uint32_t(sh.slice_type));
      // Frame and MBAFF pictures name their reference frames through the lists (field
      // macroblocks the fields of those frames); field pictures here use one field per index.
      lf_init_slice(&ds, &sh, mbs_.data(), uint32_t(runs[k].count), c_.field ? nullptr : lists_, 0);
      for (int a = runs[k].first; a < runs[k].first + runs[k].count; ++a) {
        std::vector<int16_t> coeffs;
        macroblock(a, k, qp, intra_pic, refs, recon, work, &coeffs);
        // Field macroblocks of MBAFF frames index fields: twice the frames.
        ctx.num_ref_active[0] = c_.mbaff && (mbs_[a].flags & kMbField) ? 2 * refs : refs;
        ctx.num_ref_active[1] = b_pic_ ? refs : 0;
        ctx.mb = &mbs_[a];
        ctx.last_mb_in_slice = a == runs[k].first + runs[k].count - 1;
        // Set after macroblock() has filled the list, since appending may move the vector's
        // storage. The order of the pushes must be the order in which the syntax codes the blocks.
        ctx.coeff_cursor = coeffs.data();
        if (c_.cabac) {
          cabac_write_macroblock(&ctx);
        } else {
          cavlc_write_macroblock(&ctx);
        }
        ctx.prev_mb = &mbs_[a];
        ctx.prev_mb_present = 1;
        if (!c_.post_pass) {
          // In the loop: right after the macroblock, with the QP its writer left in the record.
          lf_compute_mb_bs(&mbs_[a], &ds.bs);
          // Boundary strengths are computed even when idc is 1; just the filtering itself is
          // skipped, leaving work equal to recon for those macroblocks.
          if (c_.idc != 1) lf_filter_mb(&ds.dc, &mbs_[a], &ds.format);
        }
      }
      if (c_.cabac) {
        r.w.write_ptr = cabac_finish_slice(&engine);
      } else {
        bs_write_trailing_bits(&r.w, 0);
      }
      test_stream::append_nal(stream, r.w, idr ? 5 : 1, b_pic_ ? 0 : 3);
      dslices.push_back(ds);
    }
    // With post_pass set, the slices gathered above are filtered together once the whole picture
    // has been coded. This has to happen before the picture returns, as the next one overwrites
    // mbs_.
    if (c_.post_pass) {
      if (c_.post_pass_runner) {
        c_.post_pass_runner(dslices.data(), int(dslices.size()), c_.post_pass_user);
      } else {
        lf_run_post_pass(dslices.data(), int32_t(dslices.size()));
      }
    }
  }

  DeblockContext deblock_context(Frame<T>* work, int fa, int fb, uint32_t slice_type) {
    DeblockContext dc{};
    // A bottom field starts one frame line down. The strides below stay those of the frame, which
    // matches pos_y and pos_cy being given in frame lines.
    const size_t off_y = c_.field ? size_t(par_) * fw_ : 0, off_c = c_.field ? size_t(par_) * cw_ : 0;
    // Resolved at compile time because the plane pointers differ in type; with an ordinary if, the
    // branch for the other sample type would not compile.
    if constexpr (sizeof(T) == 1) {
      dc.y_plane = work->p[0].data() + off_y;
      if (c_.chroma_format) {
        dc.cb_plane = work->p[1].data() + off_c;
        dc.cr_plane = work->p[2].data() + off_c;
      }
    } else {
      dc.y_plane16 = work->p[0].data() + off_y;
      if (c_.chroma_format) {
        dc.cb_plane16 = work->p[1].data() + off_c;
        dc.cr_plane16 = work->p[2].data() + off_c;
      }
    }
    dc.luma_stride = uint32_t(fw_);
    dc.chroma_stride = uint32_t(cw_);
    dc.filter_offset_a = fa;
    dc.filter_offset_b = fb;
    dc.slice_type = slice_type;
    return dc;
  }

  // ---- motion vector prediction (whole partitions of 8x8 blocks) ---------------------------

  // Motion at luma location (x, y) relative to macroblock `a`; `done` marks the current
  // macroblock's 8x8 blocks already predicted.
  NbMotion motion_at(int a, int x, int y, int done, int list = 0) const {
    const int w = c_.width_mbs;
    const int mx = a % w, my = a / w;
    if (x >= 0 && x < 16 && y >= 0 && y < 16) {
      // Blocks are numbered 0 1 over 2 3. One that is not yet marked in done counts as
      // unavailable, just as it would be for a decoder working through the partitions in order.
      const int b = (y / 8) * 2 + x / 8;
      if (!(done >> b & 1)) return {false, -1, 0, 0};
      const MvRef& m = mbs_[a].mv[list][b];
      return {true, m.ref_idx, m.x, m.y};
    }
    const int nx = mx + (x < 0 ? -1 : (x >= 16 ? 1 : 0)), ny = my + (y < 0 ? -1 : 0);
    if (y >= 16 || nx < 0 || nx >= w || ny < 0) return {false, -1, 0, 0};
    const int na = ny * w + nx;
    // Blocks later in coding order and other slices are unavailable. A location to the right of
    // the macroblock with y from 0 to 15 gives address a + 1 and is rejected by the first test.
    if (na >= a || slice_of_[na] != slice_of_[a]) return {false, -1, 0, 0};
    const MacroblockInfo& n = mbs_[na];
    if (n.flags & kMbIntraMask) return {true, -1, 0, 0};
    // Wraps the location into the neighbour's own coordinates: (-1, -1) becomes (15, 15), block 3
    // of the macroblock up and to the left, and (16, -1) becomes (0, 15), block 2 of the one up
    // and to the right.
    const int b = (((y + 16) % 16) / 8) * 2 + ((x + 16) % 16) / 8;
    const MvRef& m = n.mv[list][b];
    return {true, m.ref_idx, m.x, m.y};
  }

  // The prediction of a partition at (x0, y0), w x h, reference `ref`; `shape` and `part` for
  // the directional rules of 16x8 and 8x16.
  std::pair<int, int> predict(int a, int x0, int y0, int w, int h, int ref, int shape, int part,
                              int done, int list = 0) const {
    NbMotion A = motion_at(a, x0 - 1, y0, done, list), B = motion_at(a, x0, y0 - 1, done, list);
    NbMotion C = motion_at(a, x0 + w, y0 - 1, done, list);
    // The above-left location replaces a missing above-right one. For the lower half of a 16x8
    // split, C is asked for at (16, 7), which is never available, so (-1, 7) in the left
    // macroblock is used.
    if (!C.avail) C = motion_at(a, x0 - 1, y0 - 1, done, list);
    if (shape == kPartition16x8) {
      if (part == 0 && B.ref == ref) return {B.x, B.y};
      if (part == 1 && A.ref == ref) return {A.x, A.y};
    }
    if (shape == kPartition8x16) {
      if (part == 0 && A.ref == ref) return {A.x, A.y};
      if (part == 1 && C.ref == ref) return {C.x, C.y};
    }
    (void)h;
    // With A alone available, all three candidates become A, so the median returns its vector
    // whether or not its reference matches.
    if (!B.avail && !C.avail && A.avail) B = C = A;
    // A single neighbour with the same reference supplies its vector directly. With none, two or
    // three matches the median is taken, where missing and intra neighbours take part as zero
    // vectors.
    const int matches = (A.ref == ref) + (B.ref == ref) + (C.ref == ref);
    if (matches == 1) {
      const NbMotion& m = A.ref == ref ? A : (B.ref == ref ? B : C);
      return {m.x, m.y};
    }
    return {median3(A.x, B.x, C.x), median3(A.y, B.y, C.y)};
  }

  // Motion of a skipped macroblock in a P picture, which the stream does not transmit. It is zero
  // at a picture or slice edge or beside a still neighbour using reference 0, and otherwise the
  // ordinary 16x16 prediction for reference 0.
  std::pair<int, int> predict_skip(int a) const {
    const NbMotion A = motion_at(a, -1, 0, 0), B = motion_at(a, 0, -1, 0);
    if (!A.avail || !B.avail) return {0, 0};
    if ((A.ref == 0 && A.x == 0 && A.y == 0) || (B.ref == 0 && B.x == 0 && B.y == 0)) return {0, 0};
    return predict(a, 0, 0, 16, 16, 0, kPartition16x16, 0, 0);
  }

  // ---- one macroblock ------------------------------------------------------------------------

  void macroblock(int a, int slice, int slice_qp, bool intra_pic, int refs, Frame<T>* recon,
                  Frame<T>* work, std::vector<int16_t>* coeffs) {
    // Address 0 opens a new picture, so the slice map is cleared there. Stale entries would make
    // macroblocks of the previous picture look available.
    if (a == 0 || int(slice_of_.size()) != int(mbs_.size())) slice_of_.assign(mbs_.size(), -1);
    slice_of_[a] = slice;
    MacroblockInfo& mb = mbs_[a];
    const int w = c_.width_mbs, ch = mb_ch_;
    const int pair = a / 2, bottom = a & 1;
    const bool mbaff = c_.mbaff;
    const bool fieldmb = mbaff ? pair_field_[pair] != 0 : c_.field;
    const int x0 = mbaff ? pair % w : a % w, y0 = mbaff ? pair / w : a / w;  // (pair) row
    // Picture row of line y of this macroblock in a plane with `mbh` lines per macroblock.
    auto prow = [&](int mbh, int y) {
      // Example for the bottom macroblock of pair row 1 with mbh 16 and y 3: a frame pair gives 32
      // + 16 + 3 = 51, a field pair 32 + 1 + 6 = 39. Outside MBAFF the result is a row of the
      // current picture, which at() maps to a frame line.
      if (!mbaff) return mbh * y0 + y;
      return fieldmb ? 2 * mbh * y0 + bottom + 2 * y : 2 * mbh * y0 + mbh * bottom + y;
    };
    bool left, up, up_right, up_left;
    if (mbaff) {
      // Every pair is a slice: only the top macroblock of a frame pair is a neighbour.
      left = up_right = up_left = false;
      // In a field pair the macroblock above the bottom one belongs to the pair above, which is a
      // different slice, so the pair's own top macroblock does not count as a neighbour.
      up = !fieldmb && bottom;
    } else {
      left = x0 > 0 && slice_of_[a - 1] == slice;
      up = y0 > 0 && slice_of_[a - w] == slice;
      up_right = y0 > 0 && x0 < w - 1 && slice_of_[a - w + 1] == slice;
      up_left = y0 > 0 && x0 > 0 && slice_of_[a - w - 1] == slice;
    }
    uint32_t avail = 0;
    // In MBAFF frames the availability flags name neighbouring pairs (none here).
    if (left) avail |= kMbAvailA;
    if (up && !mbaff) avail |= kMbAvailB;
    if (up_right) avail |= kMbAvailC;
    if (up_left) avail |= kMbAvailD;
    mb.mb_addr = uint32_t(a);
    mb.flags = avail | (fieldmb ? kMbField : 0u) | (uint32_t(slice) << kMbSliceShift);
    MacroblockInfo* above = up ? (mbaff ? &mbs_[a - 1] : &mbs_[a - w]) : nullptr;
    mb.left_nb = {left ? &mbs_[a - 1] : nullptr, uint8_t(left), 3, 0, 0};
    mb.top_nb = {above, uint8_t(up), 0, 3, 0};
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    // Reference -1 marks a list as unused. Intra macroblocks keep it in both lists and P
    // macroblocks in list 1, and both vector prediction and inter_sample depend on that.
    for (auto& list : mb.mv)
      for (MvRef& m : list) m = MvRef{0, 0, -1, 0};
    // A spread of 3 adds -3 to +3 to the slice QP. The lower limit falls by 6 for each bit above
    // 8, so 10-bit luma may go down to -12.
    const int qp = std::clamp(slice_qp + (c_.qp_spread ? rnd(2 * c_.qp_spread + 1) - c_.qp_spread : 0),
                              -6 * (c_.bit_depth - 8), 51);
    mb.plane_qp[0].qp = int8_t(qp);
    mb.pos_x = uint16_t(16 * x0);
    // Positions are in frame lines: a field macroblock row covers 16 lines of its own field, hence
    // 32 of the frame.
    mb.pos_y = uint16_t(c_.field ? 32 * y0 : prow(16, 0));
    mb.pos_cx = uint16_t(8 * x0);
    mb.pos_cy = uint16_t(c_.field ? 2 * ch * y0 : prow(ch, 0));

    // P pictures get about 6% PCM, 18% intra 16x16, 16% skip, 30% inter 16x16 and 10% each of the
    // three split shapes. Intra pictures get 30% PCM and the rest intra 16x16.
    const int roll = rnd(100);
    enum Kind { kPcm, kIntra16, kSkip, k16x16, k16x8, k8x16, k8x8 } kind;
    if (intra_pic) {
      kind = roll < 30 ? kPcm : kIntra16;
    } else if (roll < 6) {
      kind = kPcm;
    } else if (roll < 24) {
      kind = kIntra16;
    } else if (roll < 40) {
      kind = kSkip;
    } else if (roll < 70) {
      kind = k16x16;
    } else if (roll < 80) {
      kind = k16x8;
    } else if (roll < 90) {
      kind = k8x16;
    } else {
      kind = k8x8;
    }
    mbs_cur_field_ = fieldmb;
    // B macroblocks are reduced to the 16x16 shape, which sends its motion explicitly and so needs
    // no direct prediction.
    if (b_pic_ && kind != kPcm && kind != kIntra16) kind = k16x16;
    // When both macroblocks of a pair are skipped, the field flag is not sent, and with no
    // neighbouring pair in the slice the decoder infers a frame pair. Coding the bottom one as
    // 16x16 makes the flag of a field pair appear in the stream.
    if (mbaff && fieldmb && bottom && kind == kSkip && (mbs_[a - 1].flags & kMbSkip)) kind = k16x16;
    const bool chroma = c_.chroma_format != 0;
    // Both frames receive the unfiltered sample. Filtering later changes work alone, so recon
    // still has what intra prediction of the following macroblocks must read.
    auto put = [&](int k, int x, int y, int v) {
      at(recon, k, x, y) = T(v);
      at(work, k, x, y) = T(v);
    };
    if (kind == kPcm) {
      mb.flags |= kMbIPcm;
      mb.mb_type = uint8_t((intra_pic ? kMbTypeIIntraBase : (b_pic_ ? kMbTypeBIntraBase : kMbTypePIntraBase)) + kMbTypeIPcmOffset);
      // Smooth blocks with a random level, so that their edges are filtered.
      const int base = rnd(max_ + 1);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int v = std::clamp(base + rnd(9) - 4, 0, max_);
          put(0, 16 * x0 + x, prow(16, y), v);
          // For PCM the coefficient list carries the samples themselves, luma first and then each
          // chroma plane in raster order.
          coeffs->push_back(int16_t(v));
        }
      for (int k = 1; chroma && k < 3; ++k)
        for (int y = 0; y < ch; ++y)
          for (int x = 0; x < 8; ++x) {
            const int v = std::clamp(base / 2 + rnd(5) - 2, 0, max_);
            put(k, 8 * x0 + x, prow(ch, y), v);
            coeffs->push_back(int16_t(v));
          }
      // PCM macroblocks count as having 16 coefficients in each block and all blocks coded.
      // Neighbours derive their entropy coding contexts from these values.
      mb.dc_count_y = mb.dc_count_cb = mb.dc_count_cr = 16;
      std::memset(mb.total_coeff_y, 16, 16);
      std::memset(mb.total_coeff_cb, 16, 16);
      std::memset(mb.total_coeff_cr, 16, 16);
      mb.coded_blocks_y = mb.coded_blocks_cb = mb.coded_blocks_cr = 0xffffffffu;
      return;
    }

    LumaBuffers lb;
    ChromaBuffers cb;
    const bool intra = kind == kIntra16;
    int pred_mode = 2, chroma_mode = 0;  // Intra 16x16 DC, chroma DC (no neighbours)
    if (intra) {
      // Takes the row above if it exists, then the left column, and DC when neither does. DC is
      // thus used just where it means mid-grey, 128 for 8 bits. The numbering differs between
      // planes: vertical is 0 for luma but 2 for chroma.
      pred_mode = up ? 0 : (left ? 1 : 2);
      chroma_mode = up ? 2 : (left ? 1 : 0);
    }
    // Motion: per 8x8 block the reference and the vector; partitions in coding order.
    int shape = kPartition16x16;
    if (kind == k16x8) shape = kPartition16x8;
    if (kind == k8x16) shape = kPartition8x16;
    if (kind == k8x8) shape = kPartition8x8;
    if (!intra) {
      // A quarter of the draws are forced to zero; the others are multiples of 8 quarter samples
      // from -32 to 32, which is up to 8 luma samples. Those are whole samples in luma and in
      // subsampled chroma too, so prediction needs no interpolation filter.
      auto pick_mv = [&](int* mx, int* my) {
        const int r = rnd(4);
        if (r == 0) {
          *mx = *my = 0;
        } else {
          *mx = 8 * (rnd(9) - 4);
          *my = 8 * (rnd(9) - 4);
        }
      };
      if (b_pic_) {
        // List 0, list 1 or both, mostly zero vectors, each list predicted on its own.
        b_pred_ = rnd(3);
        for (int list = 0; list < 2; ++list) {
          // b_pred_ 0 or 1 selects that list alone and 2 both; a list passed over keeps reference
          // -1.
          if (b_pred_ != 2 && b_pred_ != list) continue;
          const int ref = rnd(refs);
          int mx = 0, my = 0;
          if (rnd(5) < 2) {
            mx = 8 * (rnd(9) - 4);
            my = 8 * (rnd(9) - 4);
          }
          const auto [px, py] = predict(a, 0, 0, 16, 16, ref, kPartition16x16, 0, 0, list);
          for (int b = 0; b < 4; ++b) {
            mb.mv[list][b] = MvRef{int16_t(mx), int16_t(my), int8_t(ref), 0};
            mb.mvd[list][b][0] = int16_t(mx - px);
            mb.mvd[list][b][1] = int16_t(my - py);
          }
        }
      } else if (mbaff) {
        // No neighbour in the slice but the pair's own top macroblock: every prediction is zero.
        static const int kParts[4][4] = {{15}, {3, 12}, {5, 10}, {1, 2, 4, 8}};
        // The masks hold one bit per 8x8 block: 3 and 12 are the upper and lower halves, 5 and 10
        // the left and right ones.
        const int nparts = kind == kSkip ? 1 : (shape == 0 ? 1 : (shape == 3 ? 4 : 2));
        for (int part = 0; part < nparts; ++part) {
          const int r = kind == kSkip || refs < 2 ? 0 : rnd(refs);
          // Field macroblocks see two fields per frame, so frame r is reached through index 2r,
          // its field of the same parity.
          const int idx = fieldmb ? 2 * r : r;
          const int blocks = kind == kSkip ? 15 : kParts[shape][part];
          for (int b = 0; b < 4; ++b)
            if (blocks >> b & 1) mb.mv[0][b] = MvRef{0, 0, int8_t(idx), 0};
        }
      } else if (kind == kSkip) {
        const auto [px, py] = predict_skip(a);
        for (int b = 0; b < 4; ++b) mb.mv[0][b] = MvRef{int16_t(px), int16_t(py), 0, 0};
      } else {
        static const int kParts[4][4][4] = {
            {{0, 0, 16, 16}},
            {{0, 0, 16, 8}, {0, 8, 16, 8}},
            {{0, 0, 8, 16}, {8, 0, 8, 16}},
            {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}}};
        const int nparts = shape == 0 ? 1 : (shape == 3 ? 4 : 2);
        int done = 0;
        for (int part = 0; part < nparts; ++part) {
          const int* g = kParts[shape][part];
          const int ref = refs > 1 ? rnd(refs) : 0;
          int mx, my;
          pick_mv(&mx, &my);
          // The prediction is taken before the partition is stored and marked in done. In an 8x8
          // split, block 2 can then use block 1 as its above-right neighbour, while block 3 finds
          // none and falls back to block 0.
          const auto [px, py] = predict(a, g[0], g[1], g[2], g[3], ref, shape, part, done);
          for (int b = 0; b < 4; ++b) {
            const int bx = 8 * (b & 1), by = 8 * (b >> 1);
            if (bx < g[0] || bx >= g[0] + g[2] || by < g[1] || by >= g[1] + g[3]) continue;
            mb.mv[0][b] = MvRef{int16_t(mx), int16_t(my), int8_t(ref), 0};
            mb.mvd[0][b][0] = int16_t(mx - px);
            mb.mvd[0][b][1] = int16_t(my - py);
            done |= 1 << b;
          }
        }
      }
    }
    // Prediction and source.
    const int amp = rnd(3) == 0 ? 0 : (rnd(2) ? 3 : 24) << (c_.bit_depth - 8);
    const bool zero_residual = kind == kSkip;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        int pv;
        if (intra) {
          // The neighbours come from recon because H.264 predicts intra blocks from samples before
          // deblocking.
          if (pred_mode == 0) pv = recon_at(recon, 0, 16 * x0 + x, prow(16, -1));
          else if (pred_mode == 1) pv = recon_at(recon, 0, 16 * x0 - 1, prow(16, y));
          else pv = 1 << (c_.bit_depth - 1);
        } else {
          pv = inter_sample(mb, 0, (y / 8) * 2 + x / 8, 16 * x0 + x, prow(16, y), 4, 4);
        }
        // The source is the prediction plus noise of up to amp either way. About a third of the
        // macroblocks have amp 0 and so no residual, which leaves their edges to be judged by
        // motion and references; the rest use 3 or 24, scaled to 12 or 96 at 10 bits.
        const int sv = zero_residual ? pv : std::clamp(pv + rnd(2 * amp + 1) - amp, 0, max_);
        lb.pred[16 * y + x] = uint8_t(pv);
        lb.pred16[16 * y + x] = uint16_t(pv);
        lb.src[16 * y + x] = uint8_t(sv);
        lb.src16[16 * y + x] = uint16_t(sv);
      }
    for (int k = 0; chroma && k < 2; ++k)
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < 8; ++x) {
          int pv;
          if (intra) {
            if (chroma_mode == 2) pv = recon_at(recon, 1 + k, 8 * x0 + x, prow(ch, -1));
            else if (chroma_mode == 1) pv = recon_at(recon, 1 + k, 8 * x0 - 1, prow(ch, y));
            else pv = 1 << (c_.bit_depth - 1);
          } else {
            // Brings the chroma row to luma scale to find its 8x8 block. In 4:2:0 vertical vectors
            // are in eighths of a chroma sample; in 4:2:2 chroma has full height, so they stay in
            // quarters.
            const int ly = c_.chroma_format == 1 ? 2 * y : y;
            pv = inter_sample(mb, 1 + k, (ly / 8) * 2 + (2 * x) / 8, 8 * x0 + x, prow(ch, y), 8,
                              c_.chroma_format == 1 ? 8 : 4);
          }
          const int sv = zero_residual ? pv : std::clamp(pv + rnd(2 * amp + 1) - amp, 0, max_);
          cb.pred[k][8 * y + x] = uint8_t(pv);
          cb.pred16[k][8 * y + x] = uint16_t(pv);
          cb.src[k][8 * y + x] = uint8_t(sv);
          cb.src16[k][8 * y + x] = uint16_t(sv);
        }
    // Residual.
    const QuantParams q4 = luma_params(kt_, qp, c_.bit_depth, false, fieldmb, c_.cabac);
    const QuantParams q8 = luma_params(kt_, qp, c_.bit_depth, true, fieldmb, c_.cabac);
    const uint16_t m16 = uint16_t(max_);
    uint32_t luma_cbp = 0;
    bool t8 = false;
    if (zero_residual) {
      for (int i = 0; i < 256; ++i) {
        lb.dst[i] = lb.pred[i];
        lb.dst16[i] = lb.pred16[i];
      }
    } else if (intra) {
      // Intra 16x16 signals its AC levels for the whole macroblock or not at all, so the result is
      // widened to 15 or 0.
      luma_cbp = (hbd_ ? tq_intra16x16_hbd_c(&lb.cand, &q4, m16) : tq_intra16x16_c(&lb.cand, &q4)) ? 15 : 0;
    } else {
      t8 = c_.transform_8x8 && rnd(2);
      if (t8) {
        luma_cbp = hbd_ ? tq_inter8x8_hbd_c(&lb.cand, &q8, m16) : tq_inter8x8_c(&lb.cand, &q8);
      } else {
        luma_cbp = hbd_ ? tq_inter4x4_hbd_c(&lb.cand, &q4, m16) : tq_inter4x4_c(&lb.cand, &q4);
      }
      // The transform size flag is not transmitted without luma coefficients and the decoder then
      // assumes 4x4. Keeping t8 set would make the record disagree with the stream.
      t8 = t8 && luma_cbp;
    }
    uint32_t chroma_bits = 0;
    for (int k = 0; chroma && k < 2; ++k) {
      const int off = k == 0 ? c_.cb_offset : c_.cr_offset;
      // deblock_chroma_qp gives QPc, and the 6 per extra bit turns it into the QP'c that the
      // transform works with.
      const int qpc = deblock_chroma_qp(qp, off, c_.bit_depth) + 6 * (c_.bit_depth - 8);
      const QuantParams qc = chroma_params_at(kt_, qpc, !intra, fieldmb);
      if (zero_residual) {
        for (int i = 0; i < 8 * ch; ++i) {
          cb.dst[k][i] = cb.pred[k][i];
          cb.dst16[k][i] = cb.pred16[k][i];
        }
      } else if (c_.chroma_format == 1) {
        chroma_bits |= hbd_ ? tq_chroma420_hbd_c(&cb.cand, &qc, k, m16) : tq_chroma420_c(&cb.cand, &qc, k);
      } else {
        chroma_bits |= hbd_ ? tq_chroma422_hbd_c(&cb.cand, &qc, k, m16) : tq_chroma422_c(&cb.cand, &qc, k);
      }
    }
    // Bit 1 of either plane raises the pattern to 2, which codes DC and AC for both planes; bit 0
    // alone gives 1, DC only. Cb 1 with Cr 2 therefore gives 2.
    int chroma_cbp = (chroma_bits & 2) ? 2 : int(chroma_bits & 1);
    if (kind == kSkip) chroma_cbp = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) put(0, 16 * x0 + x, prow(16, y), hbd_ ? lb.dst16[16 * y + x] : lb.dst[16 * y + x]);
    for (int k = 0; chroma && k < 2; ++k)
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < 8; ++x) put(1 + k, 8 * x0 + x, prow(ch, y), hbd_ ? cb.dst16[k][8 * y + x] : cb.dst[k][8 * y + x]);

    // The record and the coefficient list.
    mb.cbp = uint8_t(luma_cbp | uint32_t(chroma_cbp << 4));
    if (intra) {
      mb.flags |= kMbIntra16x16;
      // An intra 16x16 type packs prediction mode and coded pattern together: mode 2 with chroma
      // pattern 1 and luma levels present is 1 + 2 + 4 + 12 = 19 above the base.
      mb.mb_type = uint8_t((intra_pic ? kMbTypeIIntraBase : (b_pic_ ? kMbTypeBIntraBase : kMbTypePIntraBase)) + 1 + pred_mode +
                           4 * chroma_cbp + (luma_cbp ? 12 : 0));
      mb.intra_chroma_mode = uint8_t(chroma_mode);
      // The luma DC block is pushed whatever the coded pattern says, as its syntax is present in
      // every intra 16x16 macroblock. Bit 0 of coded_blocks_y stands for it.
      const int tc = push(coeffs, lb.dc_levels, 0, 16);
      mb.dc_count_y = uint8_t(tc);
      if (tc) mb.coded_blocks_y |= 1;
    } else if (kind == kSkip) {
      mb.flags |= kMbSkip;
      mb.mb_type = 0;
      mb.partition_shape = kPartition16x16;
      return;
    } else {
      mb.partition_shape = int8_t(shape);
      mb.flags |= (shape == kPartition8x8 ? kMbInter8x8 : kMbInter) | (t8 ? kMbTransform8x8 : 0u);
      mb.mb_type = uint8_t(b_pic_ ? 1 + b_pred_ : kMbTypeP16x16 + shape);
    }
    for (int b8 = 0; b8 < 4; ++b8) {
      if (!(luma_cbp & (1u << b8))) continue;
      const int x8 = b8 & 1, y8 = b8 >> 1;
      if (t8 && c_.cabac) {
        // With CABAC an 8x8 transform block is a single run of 64 levels, counted at its first 4x4
        // block. All four covered blocks are marked as coded: b8 3 sets bits 11, 12, 15 and 16.
        mb.total_coeff_y[8 * x8 + 2 * y8] = uint8_t(push(coeffs, lb.levels + 64 * b8, 0, 64));
        for (int d = 0; d < 4; ++d) mb.coded_blocks_y |= 1u << (1 + 2 * x8 + (d & 1) + 4 * (2 * y8 + (d >> 1)));
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const int y = kLumaBlockOrder[4 * b8 + k][0], x = kLumaBlockOrder[4 * b8 + k][1];
        // With CAVLC an 8x8 block is sent as four runs of 16 levels, one for each 4x4 position.
        // Intra blocks start at scan position 1 because their DC level has already gone into the
        // separate DC block.
        const int tc = t8 ? push(coeffs, lb.levels + 64 * b8 + 16 * k, 0, 16)
                          : push(coeffs, lb.levels + 16 * (4 * y + x), intra ? 1 : 0, 16);
        // Counts are stored by column and coded bits by row: the block at x 2, y 1 has its count
        // at index 9 and its flag in bit 7.
        mb.total_coeff_y[4 * x + y] = uint8_t(tc);
        // An 8x8 transform spans all four blocks, so each is flagged even if its own run of 16
        // happens to be empty.
        if (tc || t8) mb.coded_blocks_y |= 1u << (1 + x + 4 * y);
      }
    }
    if (chroma_cbp == 0) return;
    const int n = c_.chroma_format == 1 ? 4 : 8;
    // Rearranges the 4:2:2 DC levels into the order in which they are coded: position 2 takes
    // dc_levels[4] and position 3 takes dc_levels[2].
    static const int kCodedOrder422[8] = {0, 1, 4, 2, 3, 5, 6, 7};
    for (int k = 0; k < 2; ++k) {
      int16_t dc[8];
      for (int i = 0; i < n; ++i) dc[i] = cb.dc_levels[k][n == 4 ? i : kCodedOrder422[i]];
      const int tc = push(coeffs, dc, 0, n);
      (k == 0 ? mb.dc_count_cb : mb.dc_count_cr) = uint8_t(tc);
      if (tc) (k == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |= 1;
    }
    if (chroma_cbp < 2) return;
    // AC levels follow once the DC levels of both planes are in the list, as the syntax demands.
    // For i = 3 the count goes to index 5 and the flag to bit 4.
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < n; ++i) {
        const int x = i & 1, y = i >> 1, tc = push(coeffs, cb.levels[k] + 16 * i, 1, 16);
        (k == 0 ? mb.total_coeff_cb : mb.total_coeff_cr)[4 * x + y] = uint8_t(tc);
        if (tc) (k == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |= 1u << (1 + x + 2 * y);
      }
  }

  int recon_at(Frame<T>* fr, int k, int x, int y) { return at(fr, k, x, y); }

  // The motion-compensated sample of plane k at (x, y) for 8x8 block b8: the list-0 and list-1
  // predictions (whole-sample vectors divided by the plane's units) and their rounded average.
  int inter_sample(const MacroblockInfo& mb, int k, int b8, int x, int y, int divx, int divy) const {
    int sum = 0, n = 0;
    for (int list = 0; list < 2; ++list) {
      const MvRef& m = mb.mv[list][b8];
      if (m.ref_idx < 0) continue;
      // List 1 holds the two frames in reverse, so its index 0 means refs_[1]. This must agree
      // with the way picture() fills lists_.
      const int frame = list == 0 ? ref_frame(m.ref_idx) : 1 - m.ref_idx;
      sum += ref_at(refs_[frame], k, x + m.x / divx, y + m.y / divy);
      ++n;
    }
    // Two predictions are averaged with rounding up, so 5 and 8 give 7; a single one is returned
    // unchanged.
    return n == 2 ? (sum + 1) >> 1 : sum;
  }

  // The reference frame of a reference index of the current macroblock (field macroblocks of
  // MBAFF frames index fields: same parity at even indices, which are the only ones used).
  int ref_frame(int idx) const { return c_.mbaff && (mbs_cur_field_) ? idx >> 1 : idx; }

  Config c_;
  KindTables kt_;
  std::mt19937 rng_;
  bool hbd_;
  int max_;
  SeqParameterSet sps_{};
  PicParameterSet pps_{};
  // Frame size in luma and chroma samples, chroma lines per macroblock, macroblock rows per coded
  // picture, and the parity of the field being coded.
  int fw_ = 0, fh_ = 0, cw_ = 0, ch_ = 0, mb_ch_ = 0, field_rows_ = 0, par_ = 0;
  std::vector<MacroblockInfo> mbs_;
  // Slice number of each macroblock coded so far in the picture, -1 for those still to come.
  std::vector<int> slice_of_;
  std::vector<int> pair_field_;
  bool b_pic_ = false;
  int b_pred_ = 0;  // B macroblock: 0 list 0, 1 list 1, 2 both
  PictureView views_[2]{};  // stand for refs_[0] and refs_[1]
  RefPicList lists_[2]{};
  // Set by macroblock() before any call to inter_sample, which reads it through ref_frame to
  // interpret the reference index.
  bool mbs_cur_field_ = false;
  std::vector<Frame<T>> refs_;  // deblocked frames, most recent first
};

}  // namespace

// Samples above 8 bits need the wider type, and that choice also decides which plane pointers the
// filter context receives.
Built build(const Config& c) {
  if (c.bit_depth > 8) return Builder<uint16_t>(c).build();
  return Builder<uint8_t>(c).build();
}

std::string pix_fmt(const Config& c) {
  // 4:0:0 comes out as 4:2:0 with constant chroma (a grey format would be range-converted).
  std::string f = c.chroma_format == 2 ? "yuv422p" : "yuv420p";
  if (c.bit_depth > 8) f += std::to_string(c.bit_depth) + "le";
  return f;
}

// Returns an empty string when all samples agree, otherwise a description of the first problem. b
// must contain at least one frame.
std::string check_with_ffmpeg(const Config& c, const Built& b) {
  const test_util::DecodeResult d = test_util::ffmpeg_decode(b.stream, pix_fmt(c));
  // Any decoder output in the log counts as a failure, even with exit status 0, since a damaged
  // stream may be concealed instead of rejected.
  if (d.status != 0 || !d.log.empty()) return "ffmpeg failed (" + std::to_string(d.status) + "): " + d.log;
  const int bytes = c.bit_depth > 8 ? 2 : 1;
  const size_t per = b.frames[0].size();
  // A 4:0:0 stream is decoded as 4:2:0, half as large again as the luma plane. The extra chroma is
  // stepped over and not compared.
  const size_t decoded_per = c.chroma_format == 0 ? per * 3 / 2 : per;
  // Checking the total size first keeps the indexing below within the decoded data and catches
  // missing or surplus pictures.
  if (d.frames.size() != decoded_per * b.frames.size() * size_t(bytes))
    return "decoded " + std::to_string(d.frames.size()) + " bytes, expected " +
           std::to_string(decoded_per * b.frames.size() * size_t(bytes));
  const int fw = 16 * c.width_mbs, fh = 16 * c.height_mbs;
  for (size_t f = 0; f < b.frames.size(); ++f)
    for (size_t i = 0; i < per; ++i) {
      const size_t o = (f * decoded_per + i) * size_t(bytes);
      // Samples above 8 bits arrive as two bytes with the low one first, matching the "le" format
      // requested by pix_fmt.
      const int v = bytes == 2 ? d.frames[o] | (d.frames[o + 1] << 8) : d.frames[o];
      if (v != b.frames[f][i]) {
        const size_t luma = size_t(fw) * fh;
        std::string where;
        if (i < luma) {
          where = "luma x " + std::to_string(i % fw) + " y " + std::to_string(i / fw);
        } else {
          const int cw = fw / 2, chh = c.chroma_format == 1 ? fh / 2 : fh;
          // Turns the flat index into a plane position. For a 32x32 4:2:0 picture, index 1300 is
          // 276 past the luma; with 256 samples per chroma plane that is Cr, offset 20, so x 4, y
          // 1.
          const size_t j = (i - luma) % (size_t(cw) * chh);
          where = std::string((i - luma) / (size_t(cw) * chh) ? "Cr" : "Cb") + " x " +
                  std::to_string(j % cw) + " y " + std::to_string(j / cw);
        }
        return "picture " + std::to_string(f) + " " + where + ": decoder " + std::to_string(v) +
               ", deblocked " + std::to_string(b.frames[f][i]) + ", before deblocking " +
               std::to_string(b.unfiltered[f][i]);
      }
    }
  return "";
}

}  // namespace dbs
