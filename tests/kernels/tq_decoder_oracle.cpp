// The residual pipelines inside decodable streams: an IDR picture of I_PCM macroblocks, then P
// pictures whose macroblocks go through the pipelines (inter 16x16 with zero motion; Intra 16x16,
// Intra 4x4 and Intra 8x8 with vertical prediction; chroma with the tables of the macroblock's
// kind), written by the project's CAVLC or CABAC macroblock writer and decoded by ffmpeg. Every
// decoded picture must equal the pipelines' reconstruction sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/mb_records.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cabac_writer.h"
#include "bitstream/cavlc_writer.h"
#include "bitstream/entropy_context.h"
#include "bitstream/nal_writer.h"
#include "common/parameter_sets.h"
#include "bitstream/pps_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/test_util.h"
#include "analysis/quant_tables.h"
#include "common/encoder_params.h"
#include "kernels/tq.h"
#include "tq_fixture.h"

using namespace tqfix;

namespace {

// Rows of the case table fill this aggregate by position, so the field order is part of the table.
// Only the last field has a default; a row with seven values leaves it false.
struct OracleCase {
  int chroma_format;  // 1 4:2:0, 2 4:2:2
  int bit_depth;
  bool transform_8x8;
  bool default_lists;  // the standard's default lists (intra and inter lists differ)
  bool cabac;
  bool field;  // field pictures: field scans
  bool simd;   // the SSE2 pipelines where they exist
  // Custom lists in the sequence parameter set (every list its own, intra and inter apart) and
  // the library's QuantTables built from them, with position-dependent rounding offsets.
  bool custom_tables = false;
};

// The writer keeps a raw pointer into buf, so a copied Rbsp would still write into the buffer of
// the object it was copied from. The largest payload here, sixteen 10-bit 4:2:2 I_PCM macroblocks,
// takes about 10 KB of the 1 MiB.
struct Rbsp {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
  BitWriter w{};
  Rbsp() {
    w.buffer = buf.data();
    bs_reset(&w);
  }
};

// The payload size is taken from write_ptr, so callers end the payload first, with trailing bits
// or cabac_finish_slice. The extra 4096 bytes leave room for what the NAL wrapping adds.
void append_nal(std::vector<uint8_t>* out, const BitWriter& payload, uint32_t type) {
  std::vector<uint8_t> buf(size_t(payload.write_ptr - payload.buffer) + 4096);
  BitWriter o{};
  o.buffer = buf.data();
  bs_reset(&o);
  const NalUnitDescriptor d{3, type, 0, 1};
  nal_write_unit(&payload, &o, &d);
  out->insert(out->end(), buf.data(), o.write_ptr);
}

struct Plane {
  int w = 0, h = 0;
  std::vector<int> v;
  int& at(int x, int y) { return v[size_t(y) * w + x]; }
};

// One field or frame picture's three planes.
using Planes = std::array<Plane, 3>;

class StreamBuilder {
 public:
  // Frame and field cases cover the same 64x64 luma area. Everything later in the class takes its
  // geometry from height_mbs_ and chroma_h_, which are set here per coded picture, not per frame.
  explicit StreamBuilder(const OracleCase& c) : c_(c), kt_(c.default_lists ? default_lists() : flat_lists()) {
    sps_.valid = 1;
    sps_.profile_idc = c.chroma_format == 2 ? 122 : (c.bit_depth > 8 ? 110 : 100);
    sps_.level_idc = 40;
    sps_.log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps_.num_ref_frames = 2;
    sps_.pic_width_in_mbs_minus1 = kWidthMbs - 1;
    // With frame_mbs_only_flag 0 a map unit spans two macroblock rows, so four rows give 2 units
    // (value 1) for field cases and 4 units (value 3) for frame cases.
    sps_.pic_height_in_map_units_minus1 = (c.field ? kFrameHeightMbs / 2 : kFrameHeightMbs) - 1;
    sps_.frame_mbs_only_flag = c.field ? 0 : 1;
    sps_.field_pictures = c.field;
    sps_.direct_8x8_inference_flag = 1;
    sps_.chroma_format_idc = c.chroma_format;
    sps_.bit_depth_luma_minus8 = sps_.bit_depth_chroma_minus8 = c.bit_depth - 8;
    // No list present: every list falls back to its default.
    sps_.seq_scaling_matrix_present_flag = c.default_lists || c.custom_tables;
    // Reads the profile from sps_ and adds the scaling list flags to it, so it runs after the
    // profile is set and before build() writes the sequence parameter set.
    if (c.custom_tables) build_custom_tables();
    pps_.valid = 1;
    pps_.entropy_coding_mode_flag = c.cabac;
    // Lets each slice header carry disable_deblocking_filter_idc, which picture() needs to switch
    // the filter off.
    pps_.deblocking_filter_control_present_flag = 1;
    pps_.transform_8x8_mode_flag = c.transform_8x8;
    height_mbs_ = c.field ? kFrameHeightMbs / 2 : kFrameHeightMbs;
    chroma_h_ = c.chroma_format == 1 ? 8 : 16;
    for (Planes& r : refs_) {
      r[0] = {16 * kWidthMbs, 16 * height_mbs_, {}};
      r[1] = r[2] = {8 * kWidthMbs, chroma_h_ * height_mbs_, {}};
      for (Plane& p : r) p.v.assign(size_t(p.w) * p.h, 0);
    }
  }

  // The stream and the expected decoded frames (planes one after another).
  void build(std::vector<uint8_t>* stream, std::vector<std::vector<int>>* frames) {
    // Parameter sets go out first, then one frame (or two fields) per entry of kQps. refs_ holds
    // only the latest reconstruction, so each frame is copied out before the next picture() call
    // overwrites it.
    Rbsp s, p;
    sps_write(&s.w, &sps_);
    bs_write_trailing_bits(&s.w, 0);
    append_nal(stream, s.w, 7);
    pps_write(&p.w, &sps_, &pps_);
    bs_write_trailing_bits(&p.w, 0);
    append_nal(stream, p.w, 8);
    const int parities = c_.field ? 2 : 1;
    for (int f = 0; f < int(std::size(kQps)); ++f) {
      for (int par = 0; par < parities; ++par) picture(f, par, stream);
      std::vector<int> frame;
      for (int k = 0; k < 3; ++k) {
        const Plane& top = refs_[0][k];
        // Fields are woven into frame rows: with two parities, row 5 is row 2 of refs_[1]. With
        // one parity the division and the remainder change nothing.
        for (int y = 0; y < top.h * parities; ++y)
          for (int x = 0; x < top.w; ++x)
            frame.push_back(refs_[y % parities][k].v[size_t(y / parities) * top.w + x]);
      }
      frames->push_back(frame);
    }
  }

  static constexpr int kQps[] = {26, 0, 7, 16, 24, 30, 38, 45, 51};  // the first is the IDR's

  ~StreamBuilder() { sm_free_quant_tables(&qt_); }

 private:
  // Small pictures, yet with every neighbour case: first and last column, first row and rows below
  // it. A field keeps two macroblock rows, so it can still hold intra macroblocks in its second
  // row.
  static constexpr int kWidthMbs = 4, kFrameHeightMbs = 4;

  // Returns 0..n-1; n must be positive. All random content comes from one generator with a fixed
  // seed, so adding, removing or reordering a call changes everything drawn after it.
  int rnd(int n) { return int(rng_() % uint32_t(n)); }

  // Lists from the settings path of the table builder: lists 0..7 with their own weights
  // (list 4 absent, so Cb inter falls back to Y inter; list 7 the default list).
  void build_custom_tables() {
    // This work sits in a void function because ASSERT_EQ returns from the function that contains
    // it, which a constructor does not allow.
    auto p = std::make_unique<EncoderParams>();
    std::memset(p.get(), 0, sizeof(EncoderParams));
    p->Profile = sps_.profile_idc;
    p->UseScalingMatrix = 1;
    p->QuantOptimization = 2;
    for (int l = 0; l < 8; ++l) p->ScalingListFlags[l] = l != 4;
    std::mt19937 rng(5);
    // Random weights lie in 4..123. The lines below then place the extremes: entry 17 is the
    // second weight of list 1, and entry 160 is the first weight of list 7, after six lists of 16
    // and one of 64.
    for (uint8_t& b : p->ScalingLists) b = uint8_t(4 + rng() % 120);
    p->ScalingLists[0] = 4;    // the smallest weight the settings allow
    p->ScalingLists[17] = 255;
    p->ScalingLists[96 + 64] = 0;  // list 7: the default list
    // The sequence parameter set must describe the same lists as the settings, because the decoder
    // builds its dequantisation from these flags and weights alone.
    for (int l = 0; l < 8; ++l) {
      sps_.seq_scaling_list_present_flag[l] = p->ScalingListFlags[l];
      sps_.use_default_scaling_matrix_flag[l] = l == 7;
    }
    ASSERT_EQ(sm_alloc_quant_tables(&qt_), 0);
    sm_set_intra_class_matrices(&qt_, &sps_, p.get());
    sm_build_quant_tables(&qt_, &sps_, &pps_, p.get(), nullptr);
    sm_build_rounding_offsets(&qt_, p.get(), nullptr);
  }

  // The records of one macroblock in a P slice from the library's tables: luma 4x4 or 8x8,
  // and chroma plane k (0 Cb, 1 Cr).
  QuantParams table_params(int qp, int kind, bool inter_mb) const {
    QuantParams q{};
    const bool luma = kind == QUANT_Y4x4 || kind == QUANT_Y8x8;
    // Higher bit depths extend the QP range by 6 per extra bit. Luma QP 26 at 10 bits gives 38,
    // hence qp_per 6 and remainder 2; the remainder picks the row in the quant tables, the
    // quotient the row in the rounding tables.
    const int qpp = luma ? qp + 6 * (c_.bit_depth - 8) : chroma_qpp(qp, c_.bit_depth);
    q.qp_per = qpp / 6;
    q.cabac = c_.cabac;
    q.table_index = inter_mb ? 1 : 0;
    q.field_scan = c_.field;
    const int row = kind == QUANT_Y8x8 ? 64 : 16;
    const int plane = kind == QUANT_CB ? 1 : (kind == QUANT_CR ? 2 : 0);
    // Index 0 holds the intra tables and index 1 the inter ones, matching table_index and the two
    // rounding entries below.
    for (int j = 0; j < 2; ++j) {
      if (kind == QUANT_Y8x8) {
        q.quant[j] = qt_.quant8x8[j] + 64 * (qpp % 6);
        q.dequant[j] = qt_.dequant8x8[j] + 64 * (qpp % 6);
      } else {
        q.quant[j] = qt_.quant4x4[plane][j] + 32 * (qpp % 6);
        q.dequant[j] = qt_.dequant4x4[plane][j] + 32 * (qpp % 6);
        // The DC of 4:2:2 chroma is quantised at QP + 3. Row and shift must both come from qpp +
        // 3, since the sum can cross a multiple of 6: qpp 33 has remainder 3 and quotient 5, but
        // its DC uses remainder 0 and quotient 6.
        q.quant_dc422[j] = qt_.quant4x4[plane][j] + 32 * ((qpp + 3) % 6);
        q.dequant_dc422[j] = qt_.dequant4x4[plane][j] + 32 * ((qpp + 3) % 6);
      }
    }
    q.rounding[0] = qt_.rounding[kind][QUANT_ROUND_INTRA_PB] + row * q.qp_per;
    q.rounding[1] = qt_.rounding[kind][QUANT_ROUND_INTER_P] + row * q.qp_per;
    q.qp_per_dc422 = (qpp + 3) / 6;
    q.rounding_dc422[0] = qt_.rounding[kind][QUANT_ROUND_INTRA_PB] + row * q.qp_per_dc422;
    q.rounding_dc422[1] = qt_.rounding[kind][QUANT_ROUND_INTER_P] + row * q.qp_per_dc422;
    return q;
  }

  void picture(int f, int par, std::vector<uint8_t>* stream) {
    // Only the first picture of the stream is an IDR. In field cases the second field of frame 0
    // is also all I_PCM, but goes out as an ordinary non-IDR slice.
    const bool intra_pic = f == 0, idr = f == 0 && par == 0;
    const int qp = kQps[f];
    Rbsp r;
    SliceHeader sh{};
    sh.sps = &sps_;
    sh.pps = &pps_;
    sh.slice_type = intra_pic ? 2 : 0;
    sh.frame_num = f;
    sh.frame_mbs_only_flag = sps_.frame_mbs_only_flag;
    sh.field_pic_flag = c_.field;
    sh.bottom_field_flag = par;
    // Both fields of a frame share frame_num and differ here by one: frame 3 has 12 and 13. The
    // largest value, 33, fits the 8-bit counter set up in sps_.
    sh.pic_order_cnt_lsb = 4 * f + par;
    sh.direct_spatial_mv_pred_flag = 1;
    sh.num_ref_idx_active_override_flag = 1;
    // The delta counts from 26, so kQps spans -26 (QP 0) to 25 (QP 51).
    sh.slice_qp_delta = qp - 26;
    // The expected pictures are the raw pipeline output, so the decoder must not filter block
    // edges.
    sh.disable_deblocking_filter_idc = 1;
    slice_write_header(&r.w, &sh, idr ? 5 : 1, 3, nullptr);
    EntropyContext ctx{};
    ctx.slice_type = sh.slice_type;
    ctx.writer = &r.w;
    ctx.width_mbs = kWidthMbs;
    ctx.self_available = 1;
    ctx.qp_pred = qp;
    entropy_bind_parameter_sets(&ctx, &sps_, &pps_);
    CodingCounters counters;
    coding_counters_clear(&counters);
    ctx.stats = &counters;
    CabacEngine engine{};
    uint8_t states[kCabacContextCount];
    if (c_.cabac) {
      // The arithmetic coder takes over at the byte where the slice header stopped;
      // cabac_finish_slice later hands back the new end of the payload.
      cabac_start_slice(&engine, states, sh.slice_type, qp, r.w.write_ptr);
      ctx.cabac_engine = &engine;
      ctx.cabac_contexts = states;
      ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
    }
    // A field predicts from the field of the same parity of the previous frame (reference 0).
    const Planes ref = refs_[par];
    // Same storage that ref was copied from. Inter macroblocks read the previous picture through
    // ref, while intra ones read freshly reconstructed samples of this picture through cur.
    Planes& cur = refs_[par];
    // Sized once and not resized, because neighbour links and prev_mb are pointers into it.
    std::vector<MacroblockInfo> mbs(size_t(kWidthMbs) * height_mbs_);
    for (int a = 0; a < int(mbs.size()); ++a) {
      std::vector<int16_t> coeffs;
      macroblock(a, qp, intra_pic, ref, &cur, &mbs, &coeffs);
      ctx.num_ref_active[0] = intra_pic ? 0 : 1;
      ctx.num_ref_active[1] = 0;
      ctx.mb = &mbs[a];
      ctx.last_mb_in_slice = a == int(mbs.size()) - 1;
      // Taken only after macroblock() has finished, since its push_back calls may move the data.
      ctx.coeff_cursor = coeffs.data();
      if (c_.cabac) {
        cabac_write_macroblock(&ctx);
      } else {
        cavlc_write_macroblock(&ctx);
      }
      // The writer must consume exactly the levels that were queued. A difference means that the
      // record's counts, cbp or flags disagree with the coefficient list.
      ASSERT_EQ(ctx.coeff_cursor, coeffs.data() + coeffs.size()) << "macroblock " << a;
      ctx.prev_mb = &mbs[a];
      ctx.prev_mb_present = 1;
    }
    if (c_.cabac) {
      r.w.write_ptr = cabac_finish_slice(&engine);
    } else {
      bs_write_trailing_bits(&r.w, 0);
    }
    append_nal(stream, r.w, idr ? 5 : 1);
  }

  // Levels of scan positions first..n-1 up to the last non-zero one; returns TotalCoeff.
  static int push(std::vector<int16_t>* out, const int16_t* lv, int first, int n) {
    // Zeros before the last non-zero level are kept, so the number of levels pushed can exceed the
    // count returned: 0, 5, 0, -1, 0 pushes four values and returns 2. A block of zeros pushes
    // nothing and returns 0. With first = 1 the level at position 0 is ignored altogether.
    int last = -1, tc = 0;
    for (int k = first; k < n; ++k)
      if (lv[k]) last = k, ++tc;
    for (int k = first; k <= last; ++k) out->push_back(lv[k]);
    return tc;
  }

  void macroblock(int a, int qp, bool intra_pic, const Planes& ref, Planes* cur,
                  std::vector<MacroblockInfo>* mbs, std::vector<int16_t>* coeffs) {
    // Sets up neighbours, draws a prediction and a noisy source, runs the pipelines, stores their
    // reconstruction in cur, then fills the record and queues the levels. The queue must follow
    // the order in which the writer reads it: luma DC, luma blocks, chroma DC of both planes,
    // chroma AC.
    MacroblockInfo& mb = (*mbs)[a];
    const int x0 = a % kWidthMbs, y0 = a / kWidthMbs, ch = chroma_h_, mx = (1 << c_.bit_depth) - 1;
    uint32_t avail = 0;
    if (x0 > 0) avail |= kMbAvailA;
    if (y0 > 0) avail |= kMbAvailB;
    // The above-right macroblock is missing in the last column as well as in the first row:
    // address 5 has all four neighbours, address 7 lacks this one.
    if (y0 > 0 && x0 < kWidthMbs - 1) avail |= kMbAvailC;
    if (y0 > 0 && x0 > 0) avail |= kMbAvailD;
    mb.mb_addr = uint32_t(a);
    mb.flags = avail | (c_.field ? kMbField : 0u);
    mb.left_nb = {x0 > 0 ? &(*mbs)[a - 1] : nullptr, uint8_t(x0 > 0), 3, 0, 0};
    mb.top_nb = {y0 > 0 ? &(*mbs)[a - kWidthMbs] : nullptr, uint8_t(y0 > 0), 0, 3, 0};
    // DC prediction (mode 2) is the starting value for every block; only Intra 4x4 and Intra 8x8
    // macroblocks replace it.
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    for (auto& list : mb.mv)
      for (MvRef& m : list) m = MvRef{0, 0, -1, 0};
    mb.plane_qp[0].qp = int8_t(qp);
    mb.plane_qp[1].qp = mb.plane_qp[2].qp = int8_t(h264().chroma_qp[qp]);
    Plane& y_plane = (*cur)[0];
    if (intra_pic) {
      mb.flags |= kMbIPcm;
      mb.mb_type = kMbTypeIIntraBase + kMbTypeIPcmOffset;
      // Each sample goes both into the picture and into the coefficient list, which carries the
      // I_PCM samples. Values run from 1 to the maximum, so 0 does not occur.
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) coeffs->push_back(int16_t(y_plane.at(16 * x0 + x, 16 * y0 + y) = 1 + rnd(mx)));
      for (int k = 1; k < 3; ++k)
        for (int y = 0; y < ch; ++y)
          for (int x = 0; x < 8; ++x) coeffs->push_back(int16_t((*cur)[k].at(8 * x0 + x, ch * y0 + y) = 1 + rnd(mx)));
      // I_PCM counts as fully coded for the contexts of its neighbours, hence 16 coefficients
      // everywhere and all coded bits set.
      mb.dc_count_y = mb.dc_count_cb = mb.dc_count_cr = 16;
      std::memset(mb.total_coeff_y, 16, 16);
      std::memset(mb.total_coeff_cb, 16, 16);
      std::memset(mb.total_coeff_cr, 16, 16);
      mb.coded_blocks_y = mb.coded_blocks_cb = mb.coded_blocks_cr = 0xffffffffu;
      return;
    }
    // Intra macroblocks below the first row predict vertically from the row above.
    const bool intra = y0 > 0 && rnd(100) < 45;
    const int intra_kind = intra ? rnd(c_.transform_8x8 ? 3 : 2) : -1;  // 16x16, 4x4, 8x8
    const bool intra4x4 = intra_kind == 1, intra8x8 = intra_kind == 2;
    // One macroblock in three gets full-range noise. The others get 6 or 40, scaled to the bit
    // depth: 40 becomes 160 at 10 bits. The shift does not apply to mx.
    const int amp = rnd(3) == 0 ? mx : (rnd(2) ? 6 : 40) << (c_.bit_depth - 8);
    const bool hbd = c_.bit_depth > 8;
    LumaBuffers lb;
    ChromaBuffers cb;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // Vertical prediction repeats the row above for all 16 rows. Intra 4x4 and 8x8 recompute
        // their prediction block by block below and take only the source from here.
        const int pv = intra ? y_plane.at(16 * x0 + x, 16 * y0 - 1) : ref[0].v[size_t(16 * y0 + y) * y_plane.w + 16 * x0 + x];
        const int sv = std::clamp(pv + rnd(2 * amp + 1) - amp, 0, mx);
        // Both sample widths are filled, but hbd selects which one the pipelines use; above 8 bits
        // the byte versions are merely truncated.
        lb.pred[16 * y + x] = uint8_t(pv);
        lb.pred16[16 * y + x] = uint16_t(pv);
        lb.src[16 * y + x] = uint8_t(sv);
        lb.src16[16 * y + x] = uint16_t(sv);
      }
    for (int k = 0; k < 2; ++k) {
      Plane& cp = (*cur)[1 + k];
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < 8; ++x) {
          const int pv = intra ? cp.at(8 * x0 + x, ch * y0 - 1) : ref[1 + k].v[size_t(ch * y0 + y) * cp.w + 8 * x0 + x];
          const int sv = std::clamp(pv + rnd(2 * amp + 1) - amp, 0, mx);
          cb.pred[k][8 * y + x] = uint8_t(pv);
          cb.pred16[k][8 * y + x] = uint16_t(pv);
          cb.src[k][8 * y + x] = uint8_t(sv);
          cb.src16[k][8 * y + x] = uint16_t(sv);
        }
    }
    QuantParams q4 = luma_params(kt_, qp, c_.bit_depth, false, c_.field, c_.cabac);
    QuantParams q8 = luma_params(kt_, qp, c_.bit_depth, true, c_.field, c_.cabac);
    QuantParams qc[2];
    qc[0] = qc[1] = chroma_params(kt_, qp, c_.bit_depth, !intra, c_.field);
    if (c_.custom_tables) {
      q4 = table_params(qp, QUANT_Y4x4, !intra);
      q8 = table_params(qp, QUANT_Y8x8, !intra);
      qc[0] = table_params(qp, QUANT_CB, !intra);
      qc[1] = table_params(qp, QUANT_CR, !intra);
    }
    const uint16_t m16 = uint16_t(mx);
    uint32_t luma_cbp = 0;
    bool t8 = intra8x8;
    if (intra8x8) {
      // Sample of the reconstruction at (x, y) relative to the macroblock: blocks of this
      // macroblock come from its destination, the rest from the picture.
      auto sample = [&](int x, int y) {
        if (x >= 0 && x < 16 && y >= 0) return hbd ? int(lb.dst16[16 * y + x]) : int(lb.dst[16 * y + x]);
        return y_plane.at(16 * x0 + x, 16 * y0 + y);
      };
      // Blocks must run in this order, as each prediction reads what the pipeline has already
      // written to lb for earlier blocks.
      for (int b8 = 0; b8 < 4; ++b8) {
        const int bx = 8 * (b8 & 1), by = 8 * (b8 >> 1);
        const bool top_left = b8 == 1 || b8 == 3 || x0 > 0;
        // Block 0 looks into the macroblock above, block 2 into block 1, and block 1 into the
        // above-right macroblock. For block 3 those samples are not decoded yet, so the value read
        // for it is replaced by p[8].
        const bool top_right = b8 == 0 || b8 == 2 || (b8 == 1 && x0 < kWidthMbs - 1);
        int p[10];  // p[-1, -1], p[0..8, -1]
        for (int i = 0; i < 9; ++i) p[1 + i] = sample(bx + i, by - 1);
        p[0] = top_left ? sample(bx - 1, by - 1) : 0;
        if (!top_right) p[9] = p[8];
        LumaBuffers bb;
        for (int x = 0; x < 8; ++x) {
          // Vertical 8x8 prediction uses the smoothed row above. Without a top-left sample the
          // first one stands in for it: p[1] = 10 and p[2] = 14 give (10 + 20 + 14 + 2) >> 2 = 11.
          const int left = x > 0 || top_left ? p[x] : p[1];
          const int v = (left + 2 * p[1 + x] + p[2 + x] + 2) >> 2;
          for (int y = 0; y < 8; ++y) {
            bb.pred[8 * y + x] = uint8_t(v);
            bb.pred16[8 * y + x] = uint16_t(v);
            bb.src[8 * y + x] = lb.src[16 * (by + y) + bx + x];
            bb.src16[8 * y + x] = lb.src16[16 * (by + y) + bx + x];
          }
        }
        // Prediction and source are packed 8 wide in bb, while the destination stays inside the
        // 16-wide macroblock, where the next blocks look for their neighbours.
        bb.cand.dst = lb.dst + 16 * by + bx;
        bb.cand.dst_hbd = lb.dst16 + 16 * by + bx;
        bb.cand.levels = lb.levels + 64 * b8;
        const uint32_t coded = hbd ? (c_.simd ? tq_intra8x8_hbd_sse2 : tq_intra8x8_hbd_c)(&bb.cand, &q8, m16)
                                   : (c_.simd ? tq_intra8x8_sse2 : tq_intra8x8_c)(&bb.cand, &q8);
        if (coded) luma_cbp |= 1u << b8;
      }
    } else if (intra4x4) {
      for (int k = 0; k < 16; ++k) {
        const int y4 = kLumaBlockOrder[k][0], x4 = kLumaBlockOrder[k][1];
        LumaBuffers bb;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // Index of the sample just above this block in the 16-wide reconstruction: block row
            // 2, column 3 gives 124 + x, the last line of block row 1. Block row 0 reads the
            // picture instead.
            const int gx = 4 * x4 + x, above = 16 * (4 * y4 - 1) + gx;
            const int pv = y4 == 0 ? y_plane.at(16 * x0 + gx, 16 * y0 - 1) : (hbd ? lb.dst16[above] : lb.dst[above]);
            bb.pred[4 * y + x] = uint8_t(pv);
            bb.pred16[4 * y + x] = uint16_t(pv);
            bb.src[4 * y + x] = lb.src[16 * (4 * y4 + y) + gx];
            bb.src16[4 * y + x] = lb.src16[16 * (4 * y4 + y) + gx];
          }
        bb.cand.dst = lb.dst + 64 * y4 + 4 * x4;
        bb.cand.dst_hbd = lb.dst16 + 64 * y4 + 4 * x4;
        bb.cand.levels = lb.levels + 16 * (4 * y4 + x4);
        const uint32_t coded = hbd ? (c_.simd ? tq_intra4x4_hbd_sse2 : tq_intra4x4_hbd_c)(&bb.cand, &q4, m16)
                                   : (c_.simd ? tq_intra4x4_sse2 : tq_intra4x4_c)(&bb.cand, &q4);
        if (coded) luma_cbp |= 1u << (2 * (y4 / 2) + x4 / 2);
      }
    } else if (intra) {
      // An Intra 16x16 macroblock can only signal luma AC for all four 8x8 blocks or for none, so
      // any result becomes 15.
      luma_cbp = (hbd ? (c_.simd ? tq_intra16x16_hbd_sse2 : tq_intra16x16_hbd_c)(&lb.cand, &q4, m16)
                      : (c_.simd ? tq_intra16x16_sse2 : tq_intra16x16_c)(&lb.cand, &q4)) ? 15 : 0;
    } else {
      t8 = c_.transform_8x8 && rnd(2);
      if (t8) {
        luma_cbp = hbd ? (c_.simd ? tq_inter8x8_hbd_sse2 : tq_inter8x8_hbd_c)(&lb.cand, &q8, m16)
                       : (c_.simd ? tq_inter8x8_sse2 : tq_inter8x8_c)(&lb.cand, &q8);
      } else {
        luma_cbp = hbd ? (c_.simd ? tq_inter4x4_hbd_sse2 : tq_inter4x4_hbd_c)(&lb.cand, &q4, m16)
                       : (c_.simd ? tq_inter4x4_sse2 : tq_inter4x4_c)(&lb.cand, &q4);
      }
      // An inter macroblock without luma levels carries no transform size flag, so the decoder
      // assumes 4x4 and the record must say the same.
      t8 = t8 && luma_cbp;
    }
    uint32_t chroma_bits = 0;
    for (int k = 0; k < 2; ++k) {
      if (c_.chroma_format == 1) {
        chroma_bits |= hbd ? (c_.simd ? tq_chroma420_hbd_sse2 : tq_chroma420_hbd_c)(&cb.cand, &qc[k], k, m16)
                           : (c_.simd ? tq_chroma420_sse2 : tq_chroma420_c)(&cb.cand, &qc[k], k);
      } else {
        chroma_bits |= hbd ? tq_chroma422_hbd_c(&cb.cand, &qc[k], k, m16) : tq_chroma422_c(&cb.cand, &qc[k], k);
      }
    }
    // The two planes share one code: 0 for nothing, 1 for DC only, 2 once either plane has AC.
    // Bits 1 and 2 together give 2.
    const int chroma_cbp = (chroma_bits & 2) ? 2 : int(chroma_bits & 1);
    // Must be stored before the next macroblock is built, which may predict from these samples.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) y_plane.at(16 * x0 + x, 16 * y0 + y) = hbd ? lb.dst16[16 * y + x] : lb.dst[16 * y + x];
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < 8; ++x)
          (*cur)[1 + k].at(8 * x0 + x, ch * y0 + y) = hbd ? cb.dst16[k][8 * y + x] : cb.dst[k][8 * y + x];

    // The macroblock record and its coefficient list.
    mb.cbp = uint8_t(luma_cbp | uint32_t(chroma_cbp << 4));
    if (intra4x4 || intra8x8) {
      mb.flags |= kMbIntraNxN | (intra8x8 ? kMbTransform8x8 : 0u);
      mb.mb_type = kMbTypePIntraBase;
      mb.intra_chroma_mode = 2;
      for (int k = 0; k < 16; ++k) {
        // Vertical everywhere; the most probable mode from the neighbouring blocks' modes.
        // An 8x8 block takes the mode prediction of its top-left 4x4 block.
        const int x4 = intra8x8 ? k % 4 & ~1 : k % 4, y4 = intra8x8 ? k / 4 & ~1 : k / 4;
        const MacroblockInfo* left = x0 > 0 ? &(*mbs)[a - 1] : nullptr;
        // Intra macroblocks exist only below the first row, so the one above is there.
        const MacroblockInfo& up = (*mbs)[a - kWidthMbs];
        // Blocks inside this macroblock are vertical (0). Across its edge the neighbour's own mode
        // counts if it is Intra 4x4 or 8x8, otherwise DC (2). A missing left macroblock gives -1,
        // which forces the prediction to 2 whatever lies above.
        const int ma = x4 > 0 ? 0 : (!left ? -1 : ((left->flags & kMbIntraNxN) ? left->intra_modes[3 + 4 * y4][0] : 2));
        const int mbm = y4 > 0 ? 0 : ((up.flags & kMbIntraNxN) ? up.intra_modes[x4 + 12][0] : 2);
        mb.intra_modes[k][0] = 0;
        mb.intra_modes[k][1] = uint8_t(ma < 0 ? 2 : std::min(ma, mbm));
      }
    } else if (intra) {
      mb.flags |= kMbIntra16x16;
      // The type encodes the prediction mode, chroma cbp and luma cbp together: chroma 2 with luma
      // AC gives base + 1 + 8 + 12.
      mb.mb_type = uint8_t(kMbTypePIntraBase + 1 + 4 * chroma_cbp + (luma_cbp ? 12 : 0));  // vertical
      mb.intra_chroma_mode = 2;
      const int tc = push(coeffs, lb.dc_levels, 0, 16);
      mb.dc_count_y = uint8_t(tc);
      // Bit 0 marks coded DC; the bits for 4x4 blocks start at 1.
      if (tc) mb.coded_blocks_y |= 1;
    } else {
      mb.flags |= kMbInter | (t8 ? kMbTransform8x8 : 0u);
      mb.mb_type = kMbTypeP16x16;
      mb.partition_shape = kPartition16x16;
      for (MvRef& m : mb.mv[0]) m = MvRef{0, 0, 0, 0};  // every prediction is zero: mvd 0
    }
    for (int b8 = 0; b8 < 4; ++b8) {
      if (!(luma_cbp & (1u << b8))) continue;
      const int x8 = b8 & 1, y8 = b8 >> 1;
      if (t8 && c_.cabac) {
        // CABAC codes an 8x8 block as one run of 64 levels, with one count at its top-left 4x4
        // position. All four of its 4x4 bits are set: block 3 sets bits 11, 12, 15 and 16.
        mb.total_coeff_y[8 * x8 + 2 * y8] = uint8_t(push(coeffs, lb.levels + 64 * b8, 0, 64));
        for (int d = 0; d < 4; ++d) mb.coded_blocks_y |= 1u << (1 + 2 * x8 + (d & 1) + 4 * (2 * y8 + (d >> 1)));
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const int y = kLumaBlockOrder[4 * b8 + k][0], x = kLumaBlockOrder[4 * b8 + k][1];
        // CAVLC sends an 8x8 block as four runs of 16 levels. Intra 16x16 blocks start at position
        // 1, because their DC levels were queued earlier.
        const int tc = t8 ? push(coeffs, lb.levels + 64 * b8 + 16 * k, 0, 16)
                          : push(coeffs, lb.levels + 16 * (4 * y + x), (intra && !intra4x4) ? 1 : 0, 16);
        // Counts are indexed by column first, coded bits by row first: row 1, column 2 is count 9
        // but bit 7.
        mb.total_coeff_y[4 * x + y] = uint8_t(tc);
        if (tc || t8) mb.coded_blocks_y |= 1u << (1 + x + 4 * y);
      }
    }
    if (chroma_cbp == 0) return;
    const int n = c_.chroma_format == 1 ? 4 : 8;
    static const int kCodedOrder422[8] = {0, 1, 4, 2, 3, 5, 6, 7};
    for (int k = 0; k < 2; ++k) {
      int16_t dc[8];
      // Puts the eight 4:2:2 DC levels into coded order: coded position 2 takes level 4, position
      // 3 takes level 2. The four 4:2:0 levels keep their order.
      for (int i = 0; i < n; ++i) dc[i] = cb.dc_levels[k][n == 4 ? i : kCodedOrder422[i]];
      const int tc = push(coeffs, dc, 0, n);
      (k == 0 ? mb.dc_count_cb : mb.dc_count_cr) = uint8_t(tc);
      if (tc) (k == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |= 1;
    }
    if (chroma_cbp < 2) return;
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < n; ++i) {
        // AC only, from position 1. In 4:2:2 the row runs to 3, so block 5 (column 1, row 2) uses
        // count 6 and bit 6.
        const int x = i & 1, y = i >> 1, tc = push(coeffs, cb.levels[k] + 16 * i, 1, 16);
        (k == 0 ? mb.total_coeff_cb : mb.total_coeff_cr)[4 * x + y] = uint8_t(tc);
        if (tc) (k == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |= 1u << (1 + x + 2 * y);
      }
  }

  OracleCase c_;
  KindTables kt_;
  QuantTables qt_{};
  SeqParameterSet sps_{};
  PicParameterSet pps_{};
  int height_mbs_ = 0, chroma_h_ = 0;
  Planes refs_[2];  // per field parity (frames use entry 0)
  std::mt19937 rng_{7};
};

TEST(TqDecoderOracle, DecodedPicturesEqualThePipelinesReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  const OracleCase cases[] = {
      {1, 8, false, false, false, false, false},
      {1, 8, true, true, true, false, true},
      {1, 8, true, true, false, true, true},
      {1, 8, true, false, true, true, false},
      {2, 8, true, true, true, true, false},
      {2, 8, false, true, false, false, false},
      {1, 9, true, true, true, true, true},
      {2, 9, true, true, false, false, false},
      {1, 10, true, true, false, false, true},
      {1, 10, false, true, true, true, false},
      {2, 10, true, false, true, true, false},
      {2, 10, true, true, false, true, false},
      {1, 8, true, false, true, false, true, true},
      {2, 8, true, false, false, true, false, true},
      {1, 10, true, false, false, false, true, true},
      {2, 10, true, false, true, true, false, true},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "4:2:" << (c.chroma_format == 1 ? 0 : 2) << " bits " << c.bit_depth
                                    << " 8x8 " << c.transform_8x8 << " default lists " << c.default_lists
                                    << " cabac " << c.cabac << " field " << c.field << " simd " << c.simd
                                    << " library tables " << c.custom_tables);
    std::vector<uint8_t> stream;
    std::vector<std::vector<int>> frames;
    StreamBuilder(c).build(&stream, &frames);
    // A fatal assertion inside the builder returns only from its own function, so the test has to
    // stop here itself.
    if (testing::Test::HasFatalFailure()) return;
    const std::string fmt = std::string(c.chroma_format == 1 ? "yuv420p" : "yuv422p") +
                            (c.bit_depth == 9 ? "9le" : (c.bit_depth == 10 ? "10le" : ""));
    const test_util::DecodeResult d = test_util::ffmpeg_decode(stream, fmt);
    ASSERT_EQ(d.status, 0) << d.log;
    // ffmpeg can conceal damaged macroblocks and still exit with 0, so any message counts as a
    // failure.
    ASSERT_EQ(d.log, "");
    const int bytes = c.bit_depth > 8 ? 2 : 1;
    const size_t per = frames[0].size();
    // Catches missing or extra pictures before the comparison indexes the output. A 10-bit 4:2:0
    // case expects 6144 samples x 9 frames x 2 bytes = 110592.
    ASSERT_EQ(d.frames.size(), per * frames.size() * size_t(bytes));
    for (size_t f = 0; f < frames.size(); ++f)
      for (size_t i = 0; i < per; ++i) {
        const size_t o = (f * per + i) * size_t(bytes);
        // Samples above 8 bits arrive as two bytes, low byte first, as the "le" pixel formats
        // define.
        const int v = bytes == 2 ? d.frames[o] | (d.frames[o + 1] << 8) : d.frames[o];
        ASSERT_EQ(v, frames[f][i]) << "picture " << f << " (QP " << StreamBuilder::kQps[f] << ") sample " << i;
      }
  }
}

}  // namespace
