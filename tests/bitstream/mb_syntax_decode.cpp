// Random macroblock decisions for I, P and B slices, written with CAVLC and with CABAC as whole
// slices inside hand-made parameter sets and slice headers, then decoded by ffmpeg: every stream
// must decode without a message, and the macroblock types, field modes and QPs the decoder reports
// must equal what was written. Along the way the CAVLC count is compared with the written bits of
// every macroblock and the CABAC estimate with the written bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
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

namespace {

// Parameters of one random stream. Builder keeps a copy, but intra16_turns is copied as a pointer,
// so the counters behind it must outlive the Builder. With the pointer null the Builder uses its
// own counters. bit_depth is applied to luma and chroma alike.
struct StreamConfig {
  int cabac = 0;
  int chroma_format_idc = 1;
  int bit_depth = 8;
  int transform_8x8 = 1;
  int mbaff = 0;
  int width_mbs = 6;
  int height_mbs = 4;  // even for MBAFF
  int frames = 6;
  uint32_t seed = 1;
  // Index 0..2 is the Intra 16x16 turn by slice type, 3 the B inter type turn and 4..6 the I_PCM
  // turn by slice type, so the slice type constants must lie in 0..2.
  int* intra16_turns = nullptr;  // 7 turn counters shared by the streams of one test
};

// What was written for one macroblock position.
struct WrittenMb {
  char type = '?';     // ffmpeg's type letter
  char partition = 0;  // '+', '-', '|', ' ', or 0 when not compared
  int field = 0;
  int qp = 0;
};

// Filled by Builder::slice and Builder::measure for one stream. The test then adds up the sums and
// keeps the error of largest magnitude.
struct BitStats {
  uint64_t macroblocks = 0;
  // Sum of the bit counts returned by the macroblock writers; slice headers and trailing bits are
  // not part of it.
  uint64_t written_bits = 0;
  // CAVLC count differing from the written bits; CABAC estimate leaving other context states
  // than the writer
  uint64_t count_mismatches = 0;
  std::string first_mismatch;
  double estimate_bits = 0;  // CABAC
  double abs_error_sum = 0;
  // Estimate minus written bits with its sign kept, so a positive value is an estimate that was
  // too high. Only the magnitude decides which error is kept.
  int worst_error = 0;
  int worst_error_without_pcm = 0;           // I_PCM is estimated without its alignment and flush
  // Skipped macroblocks are left out, as they have no coded mb_type.
  std::map<std::pair<int, int>, int> types;  // (slice type, mb_type code) of coded macroblocks
  std::map<int, int> sub_types;              // B sub-macroblock directions 1..3, P 0
};

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<WrittenMb>> pictures;  // per picture, raster order of positions
  BitStats stats;
};

// ---- parameter sets and slice headers (test-made) -------------------------------------------

struct Rbsp {
  // The writer points into this vector, so an Rbsp must not be copied: the writer of the copy
  // would still point to the buffer of the source. The megabyte has to hold the largest slice in
  // one piece.
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
  BitWriter w{};
  Rbsp() {
    w.buffer = buf.data();
    bs_reset(&w);
  }
  void u(uint32_t v, uint32_t n) { bs_write_bits(&w, v, n); }
  void ue(uint32_t v) { bs_write_ue(&w, v); }
  void se(int32_t v) { bs_write_se(&w, v); }
};

// Wraps a finished payload as a NAL unit and appends it to the stream. The payload length is taken
// in whole bytes from write_ptr, so the trailing bits, or the end of the CABAC data, must be in
// place before the call. The extra 4096 bytes are the room for what the NAL layer adds to the
// payload.
void append_nal(std::vector<uint8_t>* out, const BitWriter& payload, uint32_t ref_idc,
                uint32_t type) {
  std::vector<uint8_t> buf(payload.write_ptr - payload.buffer + 4096);
  BitWriter o{};
  o.buffer = buf.data();
  bs_reset(&o);
  NalUnitDescriptor d{ref_idc, type, 0, 1};
  nal_write_unit(&payload, &o, &d);
  out->insert(out->end(), buf.data(), o.write_ptr);
}

// Parameter sets and slice headers come from the project's writers.
struct ParameterSets {
  // The slice header writer gets pointers to these two members, so they have to stay in place
  // while a header is written.
  SeqParameterSet sps{};
  PicParameterSet pps{};
  explicit ParameterSets(const StreamConfig& c) {
    sps.valid = 1;
    // The chroma format decides before the bit depth: 4:2:2 takes 122 at 8 bits as well, 4:2:0 or
    // monochrome with 10 bits takes 110, and both with 8 bits take 100.
    sps.profile_idc = c.chroma_format_idc == 3
                          ? 144
                          : (c.chroma_format_idc == 2 ? 122 : (c.bit_depth > 8 ? 110 : 100));
    sps.level_idc = 40;
    // Zero gives a 4-bit frame_num and the 4 in log2_max_pic_order_cnt_lsb_minus4 an 8-bit picture
    // order count. write_slice_header masks with 15 and 255 to match, so these values and the
    // masks must change together.
    sps.log2_max_frame_num_minus4 = 0;
    sps.pic_order_cnt_type = 0;
    sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
    // Must not be below the limit of 3 that picture() puts on the reference count, or slices would
    // refer to pictures the decoder has already dropped.
    sps.num_ref_frames = 3;
    sps.pic_width_in_mbs_minus1 = c.width_mbs - 1;
    // Without frame_mbs_only_flag a map unit is a macroblock pair. Four macroblock rows give 2 map
    // units and the value 1 with MBAFF, and the value 3 without it.
    sps.pic_height_in_map_units_minus1 = (c.mbaff ? c.height_mbs / 2 : c.height_mbs) - 1;
    sps.frame_mbs_only_flag = c.mbaff ? 0 : 1;
    sps.mb_adaptive_frame_field_flag = c.mbaff;
    // The standard demands this flag when frame_mbs_only_flag is 0, so the MBAFF streams depend on
    // it.
    sps.direct_8x8_inference_flag = 1;
    sps.chroma_format_idc = c.chroma_format_idc;
    sps.bit_depth_luma_minus8 = c.bit_depth - 8;
    sps.bit_depth_chroma_minus8 = c.bit_depth - 8;
    pps.valid = 1;
    pps.entropy_coding_mode_flag = c.cabac;
    // Without this flag the slice header has no deblocking syntax, and the
    // disable_deblocking_filter_idc of 1 set in write_slice_header could not be sent.
    pps.deblocking_filter_control_present_flag = 1;
    pps.transform_8x8_mode_flag = c.transform_8x8;
  }
  // The SPS goes first because the PPS refers to it. build() calls this once, so one pair of
  // parameter sets serves the whole stream.
  void write(std::vector<uint8_t>* out) const {
    Rbsp s;
    sps_write(&s.w, &sps);
    bs_write_trailing_bits(&s.w, 0);
    append_nal(out, s.w, 3, kNalSps);
    Rbsp p;
    pps_write(&p.w, &sps, &pps);
    bs_write_trailing_bits(&p.w, 0);
    append_nal(out, p.w, 3, kNalPps);
  }
};

// first_unit counts macroblocks, or macroblock pairs with MBAFF. num_ref counts reference frames,
// 0 for a list the slice type does not use; slice() and decide() double it for field macroblocks.
struct SliceParams {
  int first_unit;
  int slice_type;
  int idr;
  int frame_num;
  int poc_lsb;
  int qp;
  int num_ref[2];
};

void write_slice_header(Rbsp* r, const ParameterSets& ps, const SliceParams& s) {
  SliceHeader sh{};
  sh.sps = &ps.sps;
  sh.pps = &ps.pps;
  // With MBAFF the standard counts first_mb_in_slice in pairs, so the unit number goes in
  // unchanged: pair 7 is sent as 7 although its first macroblock has address 14.
  sh.first_mb_in_slice = s.first_unit;
  sh.slice_type = s.slice_type;
  sh.frame_num = s.frame_num & 15;
  sh.frame_mbs_only_flag = ps.sps.frame_mbs_only_flag;
  sh.pic_order_cnt_lsb = s.poc_lsb & 255;
  sh.direct_spatial_mv_pred_flag = 1;
  sh.num_ref_idx_active_override_flag = 1;
  sh.num_ref_idx_l0_active_minus1 = std::max(s.num_ref[0] - 1, 0);
  sh.num_ref_idx_l1_active_minus1 = std::max(s.num_ref[1] - 1, 0);
  // The delta is taken from 26 because pic_init_qp_minus26 stays zero in the PPS. A slice QP of 12
  // is sent as -14.
  sh.slice_qp_delta = s.qp - 26;
  sh.disable_deblocking_filter_idc = 1;
  slice_write_header(&r->w, &sh, s.idr ? kNalSliceIdr : kNalSlice, s.idr ? 3 : 1, nullptr);
}

// ---- neighbour geometry, written independently of the coders --------------------------------

struct Geometry {
  // Repeats the neighbour rules of the standard apart from the code under test, so that a geometry
  // error in the coders shows as a difference. With mbaff set, records 2n and 2n+1 are the top and
  // bottom macroblock of pair n. The flags of the current record and of the pairs beside and above
  // it must be set before a call.
  int w, h, mbaff;
  // Left neighbour (record index, row) of luma pixel row yn (0..max_h-1) of record a, or -1.
  std::pair<int, int> left_of(const std::vector<MacroblockInfo>& mbs, int a, int yn,
                              int max_h) const {
    const MacroblockInfo& cur = mbs[a];
    if (!(cur.flags & kMbAvailA)) return {-1, 0};
    if (!mbaff) return {a - 1, yn};
    // The left pair lies two records back. Its top record tells the field mode for both, as
    // prepare() gives both macroblocks of a pair the same one.
    const int top = a & ~1, left_top = top - 2;
    const bool bottom = a & 1;
    const bool cur_field = cur.flags & kMbField;
    const bool left_field = mbs[left_top].flags & kMbField;
    if (!cur_field) {
      if (!left_field) return {left_top + (bottom ? 1 : 0), yn};
      // Frame macroblock beside a field pair: rows alternate between the two fields. Row 5 of a
      // bottom macroblock with max_h 16 is row 21 of the pair, which is odd and so in the bottom
      // field, at row (5 + 16) >> 1 = 10.
      const int ym = bottom ? (yn + max_h) >> 1 : yn >> 1;
      return {left_top + (yn % 2), ym};
    }
    if (left_field) return {left_top + (bottom ? 1 : 0), yn};
    // Field macroblock beside a frame pair: its rows are every second row of the pair. Row 9 of a
    // bottom field macroblock is pair row 19, past the first 16, so it falls in the lower
    // macroblock at row 18 + 1 - 16 = 3.
    if (yn < max_h / 2) return {left_top, bottom ? (yn << 1) + 1 : yn << 1};
    return {left_top + 1, bottom ? (yn << 1) + 1 - max_h : (yn << 1) - max_h};
  }
  // Upper neighbour record of record a (its bottom row), or -1.
  int above_of(const std::vector<MacroblockInfo>& mbs, int a) const {
    const MacroblockInfo& cur = mbs[a];
    if (!mbaff) return (cur.flags & kMbAvailB) ? a - w : -1;
    const int top = a & ~1;
    const bool bottom = a & 1;
    const bool cur_field = cur.flags & kMbField;
    // The upper neighbour of a bottom frame macroblock is the top one of its own pair, which is in
    // the same slice. This has to come before the kMbAvailB test, which speaks of the pair above.
    if (!cur_field && bottom) return a - 1;
    if (!(cur.flags & kMbAvailB)) return -1;
    const int above_top = top - 2 * w;
    if (!cur_field) return above_top + 1;
    if (bottom) return above_top + 1;
    // Only a top field macroblock depends on the mode of the pair above: it takes the field of the
    // same parity from a field pair, and the lower macroblock from a frame pair.
    return (mbs[above_top].flags & kMbField) ? above_top : above_top + 1;
  }
};

// ---- random macroblock decisions -------------------------------------------------------------

class Builder {
 public:
  // Members are initialised in the order of their declaration. mbs_ gets its final size here and
  // is not resized later, since neighbour pointers and ctx.prev_mb point into it.
  explicit Builder(const StreamConfig& c)
      : c_(c),
        ps_(c),
        rng_(c.seed),
        geo_{c.width_mbs, c.height_mbs, c.mbaff},
        mbs_(c.width_mbs * c.height_mbs) {}

  Stream build() {
    Stream s;
    ps_.write(&s.bytes);
    for (int k = 0; k < c_.frames; ++k) {
      int type = kSliceI;
      if (k > 0) type = (rng_() % 5 == 0) ? kSliceI : ((rng_() % 2) ? kSliceB : kSliceP);
      picture(k, type, &s);
    }
    s.stats = stats_;
    return s;
  }

 private:
  // Gives 0..n-1. n must be positive, as zero would divide by zero. The order of the calls fixes
  // the stream for a seed, so an added or moved draw changes everything after it.
  int rnd(int n) { return int(rng_() % uint32_t(n)); }
  bool chance(int percent) { return rnd(100) < percent; }

  int units() const {
    return c_.mbaff ? c_.width_mbs * c_.height_mbs / 2 : c_.width_mbs * c_.height_mbs;
  }

  // Codes one picture as one or two slices of the same type. The split lies in 1..n-1, so neither
  // slice is empty; without a split the first slice ends at n and the loop stops after it.
  void picture(int k, int type, Stream* s) {
    const int n = units();
    std::vector<int> slice_of(n, 0);
    int split = n;
    if (chance(50) && n > 2) split = 1 + rnd(n - 1);
    for (int u = split; u < n; ++u) slice_of[u] = 1;
    std::vector<WrittenMb> written(c_.width_mbs * c_.height_mbs);
    // Flags, modes and counts of the previous picture must not be seen as neighbour data of this
    // one. mb_addr is set again after the clearing because measure() takes the position in the
    // pair from its lowest bit.
    for (auto& m : mbs_) m = MacroblockInfo{};
    for (int a = 0; a < int(mbs_.size()); ++a) mbs_[a].mb_addr = uint32_t(a);
    // Picture k has k earlier pictures, and all are kept as references because slices go out with
    // a non-zero nal_ref_idc, B slices included. That is also why frame_num advances with k.
    const int avail_refs = std::min(k, 3);
    int first = 0;
    for (int sl = 0; first < n; ++sl) {
      const int end = sl == 0 ? split : n;
      SliceParams p{};
      p.first_unit = first;
      p.slice_type = type;
      p.idr = k == 0;
      p.frame_num = k;
      // Rising picture order counts make output order equal to coding order, so both lists of a B
      // slice refer to earlier pictures.
      p.poc_lsb = 2 * k;
      p.qp = 12 + rnd(30);
      p.num_ref[0] = type == kSliceI ? 0 : 1 + rnd(avail_refs);
      p.num_ref[1] = type == kSliceB ? 1 + rnd(avail_refs) : 0;
      slice(p, first, end, sl, slice_of, &written, s);
      first = end;
    }
    s->pictures.push_back(written);
  }

  // Writes one slice over the units first..end-1. For each macroblock the order is fixed:
  // prepare() sets flags and neighbours, decide() draws the content from them, measure() tries it
  // on copies, the writer codes it and record() notes what the decoder should report.
  void slice(const SliceParams& p, int first, int end, int slice_id,
             const std::vector<int>& slice_of, std::vector<WrittenMb>* written, Stream* s) {
    Rbsp r;
    slice_type_ = p.slice_type;
    write_slice_header(&r, ps_, p);
    EntropyContext ctx{};
    ctx.slice_type = p.slice_type;
    ctx.writer = &r.w;
    ctx.width_mbs = c_.width_mbs;
    ctx.self_available = 1;
    ctx.qp_pred = p.qp;
    entropy_bind_parameter_sets(&ctx, &ps_.sps, &ps_.pps);
    CodingCounters counters;
    coding_counters_clear(&counters);
    ctx.stats = &counters;
    CabacEngine engine{};
    uint8_t states[kCabacContextCount];
    if (c_.cabac) {
      // The engine writes straight on from the end of the slice header in the same buffer. Until
      // cabac_finish_slice gives the end back, write_ptr of the bit writer does not show the slice
      // length.
      cabac_start_slice(&engine, states, p.slice_type, p.qp, r.w.write_ptr);
      ctx.cabac_engine = &engine;
      ctx.cabac_contexts = states;
      // The residual contexts are the upper part of the same array, not a second copy, so one
      // memcpy in measure() takes both.
      ctx.cabac_residual_contexts = states + kCabacResidualContextBase;
    }
    uint64_t slice_bits = 0;
    const int first_mb = c_.mbaff ? 2 * first : first;
    const int end_mb = c_.mbaff ? 2 * end : end;
    for (int a = first_mb; a < end_mb; ++a) {
      MacroblockInfo& mb = mbs_[a];
      prepare(a, slice_id, slice_of, p);
      std::vector<int16_t> coeffs;
      decide(a, p, ctx.qp_pred, &coeffs);
      const int field_mb = (mb.flags & kMbField) ? 1 : 0;
      // A field macroblock addresses the two fields of each reference frame, so 3 frames become 6
      // indices. decide() applies the same factor when it draws ref_idx; a mismatch would give
      // indices outside the coded range.
      const int mul = (c_.mbaff && field_mb) ? 2 : 1;
      ctx.num_ref_active[0] = p.num_ref[0] * mul;
      ctx.num_ref_active[1] = p.num_ref[1] * mul;
      ctx.mb = &mb;
      ctx.last_mb_in_slice = a == end_mb - 1;
      // Must come before the real write, because the comparison has to start from the state in
      // which this macroblock will be coded.
      measure(ctx, coeffs);
      ctx.coeff_cursor = coeffs.data();
      const uint32_t bits = c_.cabac ? cabac_write_macroblock(&ctx) : cavlc_write_macroblock(&ctx);
      stats_.written_bits += bits;
      slice_bits += bits;
      // The writer moves the cursor over the list that decide() filled. Any other end position
      // means that the two disagree on which blocks are coded or how long they are.
      EXPECT_EQ(ctx.coeff_cursor, coeffs.data() + coeffs.size())
          << "macroblock " << a << " left entries";
      // Has to follow the write: a skipped macroblock carries a random QP until the writer
      // replaces it.
      record(a, written);
      if (!(mb.flags & kMbSkip)) ++stats_.types[{p.slice_type, mb.mb_type}];
      if (mb.flags & kMbInter8x8) {
        for (int b = 0; b < 4; ++b) {
          const bool l0 = mb.mv[0][b].ref_idx >= 0, l1 = mb.mv[1][b].ref_idx >= 0;
          // P sub-macroblocks count under 0, B ones under 1 for list 0, 2 for list 1 and 3 for
          // both. The test later asks for four keys, so all of these must occur.
          ++stats_.sub_types[p.slice_type == kSliceP ? 0 : (l0 && l1 ? 3 : (l1 ? 2 : 1))];
        }
      }
      ctx.prev_mb = &mb;
      ctx.prev_mb_present = 1;
    }
    // The split into header and residual bits and the split into macroblock classes must each add
    // up to the slice, so a macroblock that is missed or counted twice shows here.
    EXPECT_EQ(counters.header_bits + counters.residual_bits, slice_bits);
    EXPECT_EQ(counters.intra_mbs + counters.coded_inter_mbs + counters.uncoded_inter_mbs,
              uint32_t(end_mb - first_mb));
    EXPECT_EQ(counters.other_count, 0u);
    EXPECT_LE(counters.qp_min, counters.qp_max);
    if (c_.cabac) {
      // The end pointer goes back to the bit writer because append_nal takes the payload length
      // from it. The CAVLC branch needs the trailing bits instead to reach a byte boundary.
      r.w.write_ptr = cabac_finish_slice(&engine);
    } else {
      bs_write_trailing_bits(&r.w, 0);
    }
    append_nal(&s->bytes, r.w, p.idr ? 3 : 1, p.idr ? 5 : 1);
  }

  // The counter and the estimator against the writer, each from the same slice state.
  void measure(const EntropyContext& ctx, const std::vector<int16_t>& coeffs) {
    // As in mode decision: no previous macroblock in the counting and estimating context.
    EntropyContext m = ctx;
    m.stats = nullptr;
    m.prev_mb = nullptr;
    m.prev_mb_present = 0;
    // The copied contexts still point to the same macroblock record, so whatever the trial runs
    // change in it is undone from this copy after each run. Otherwise the second run and the real
    // write would not start from the drawn values.
    MacroblockInfo saved = *ctx.mb;
    m.coeff_cursor = coeffs.data();
    ++stats_.macroblocks;
    if (!c_.cabac) {
      // This writer has no buffer, so the counting pass may only count bits and must not store
      // any.
      BitWriter counting{};
      bs_reset(&counting);
      m.writer = &counting;
      const int32_t counted = cavlc_estimate_macroblock_bits(&m);
      // The writer's bits for the same state, measured on a scratch writer at the slice's bit
      // position so that the I_PCM alignment matches.
      std::vector<uint8_t> scratch(1 << 16);
      BitWriter w{};
      w.buffer = scratch.data();
      bs_reset(&w);
      // I_PCM samples start on a byte boundary, so the number of alignment bits depends on where
      // the macroblock begins. With 21 bits already in the slice, 5 filler bits put the scratch
      // writer at the same offset.
      const uint32_t misalign = bs_bits_written(ctx.writer) % 8;
      if (misalign) bs_write_bits(&w, 0, misalign);
      EntropyContext wc = ctx;
      wc.stats = nullptr;
      wc.writer = &w;
      wc.coeff_cursor = coeffs.data();
      const uint32_t wrote = cavlc_write_macroblock(&wc);
      *ctx.mb = saved;
      const bool pcm = (saved.flags & kMbIPcm) != 0;
      // The count leaves out the I_PCM alignment, so the written size may be larger by 0 to 7
      // bits. Other macroblocks must agree exactly.
      const bool ok = pcm ? (uint32_t(counted) <= wrote && wrote <= uint32_t(counted) + 7)
                          : uint32_t(counted) == wrote;
      if (!ok) {
        if (stats_.count_mismatches == 0) {
          std::ostringstream o;
          o << "mb_type " << int(saved.mb_type) << " flags " << std::hex << saved.flags << std::dec
            << " cbp " << int(saved.cbp) << ": counted " << counted << ", wrote " << wrote;
          stats_.first_mismatch = o.str();
        }
        ++stats_.count_mismatches;
      }
      return;
    }
    // The estimator gets its own engine and context states, because adapting the real ones would
    // make the slice differ from what the decoder expects.
    CabacEngine e = *ctx.cabac_engine;
    uint8_t states[kCabacContextCount];
    std::memcpy(states, ctx.cabac_contexts, sizeof states);
    m.cabac_engine = &e;
    m.cabac_contexts = states;
    m.cabac_residual_contexts = states + kCabacResidualContextBase;
    const int32_t est = cabac_estimate_macroblock_bits(&m);
    *ctx.mb = saved;
    // The written bits, from the writer on copies of the engine and states.
    std::vector<uint8_t> scratch(1 << 16);
    CabacEngine we = *ctx.cabac_engine;
    // The copied engine would otherwise write into the slice buffer. It starts 8 bytes in, so the
    // bytes just before its output pointer belong to the scratch buffer too.
    we.out = scratch.data() + 8;
    uint8_t wstates[kCabacContextCount];
    std::memcpy(wstates, ctx.cabac_contexts, sizeof wstates);
    EntropyContext wc = ctx;
    wc.stats = nullptr;
    wc.cabac_engine = &we;
    wc.cabac_contexts = wstates;
    wc.cabac_residual_contexts = wstates + kCabacResidualContextBase;
    wc.coeff_cursor = coeffs.data();
    const int32_t wrote = int32_t(cabac_write_macroblock(&wc));
    *ctx.mb = saved;
    // The estimate moves the states as coding does, except where it has no previous macroblock:
    // the bottom macroblock of a pair after a skipped top one.
    const bool after_skipped_top =
        c_.mbaff && (saved.mb_addr & 1) && ctx.prev_mb_present && (ctx.prev_mb->flags & kMbSkip);
    // Equal final states show that the estimator visited the same contexts with the same bin
    // values, which a comparison of bit totals alone could not prove.
    if (!after_skipped_top && std::memcmp(states, wstates, sizeof states) != 0) {
      if (stats_.count_mismatches == 0) {
        std::ostringstream o;
        o << "mb_type " << int(saved.mb_type) << " flags " << std::hex << saved.flags << std::dec
          << ": the estimate leaves other context states than the writer";
        stats_.first_mismatch = o.str();
      }
      ++stats_.count_mismatches;
    }
    // The estimate is not required to be exact for a macroblock; the test limits only the total
    // over its streams.
    const int err = est - wrote;
    stats_.estimate_bits += est;
    stats_.abs_error_sum += std::abs(err);
    if (std::abs(err) > std::abs(stats_.worst_error)) stats_.worst_error = err;
    if (!(saved.flags & kMbIPcm) && std::abs(err) > std::abs(stats_.worst_error_without_pcm)) {
      stats_.worst_error_without_pcm = err;
    }
  }

  // Availability, neighbour records and the pair's field mode.
  void prepare(int a, int slice_id, const std::vector<int>& slice_of, const SliceParams& p) {
    // Works on macroblocks in coding order, as it reads the flags of records already prepared in
    // this picture. In MBAFF the top macroblock of a pair must be prepared before the bottom one,
    // which takes over its decisions.
    MacroblockInfo& mb = mbs_[a];
    const int w = c_.width_mbs;
    const int unit = c_.mbaff ? a / 2 : a;
    const int ux = unit % w, uy = unit / w;
    // A neighbour counts only if it is inside the picture and in the same slice. The callers check
    // the picture edges through ux and uy first, so unit - w + 1 cannot run into the next row.
    auto same = [&](int u) { return u >= 0 && slice_of[u] == slice_id; };
    uint32_t avail = 0;
    if (ux > 0 && same(unit - 1)) avail |= kMbAvailA;
    if (uy > 0 && same(unit - w)) avail |= kMbAvailB;
    if (uy > 0 && ux < w - 1 && same(unit - w + 1)) avail |= kMbAvailC;
    if (uy > 0 && ux > 0 && same(unit - w - 1)) avail |= kMbAvailD;
    // An assignment, not an OR: it drops old flags and must therefore come before the field flag
    // and the mode flags that decide() adds. The slice number sits above kMbSliceShift.
    mb.flags = (uint32_t(slice_id) << kMbSliceShift) | avail;
    if (c_.mbaff) {
      if ((a & 1) == 0) {
        // Decide skipping of both macroblocks now: a skipped pair takes the inferred mode.
        pair_skip_[0] = p.slice_type != kSliceI && chance(25);
        pair_skip_[1] = p.slice_type != kSliceI && chance(25);
        int field = rnd(2);
        // A pair with both macroblocks skipped sends no field flag. The decoder takes the mode of
        // the left pair, else of the pair above, else frame mode. A free draw here would make the
        // written field mode differ from the decoded one.
        if (pair_skip_[0] && pair_skip_[1]) {
          field = 0;
          if (avail & kMbAvailA) {
            field = (mbs_[a - 2].flags & kMbField) ? 1 : 0;
          } else if (avail & kMbAvailB) {
            field = (mbs_[a - 2 * w].flags & kMbField) ? 1 : 0;
          }
        }
        pair_field_ = field;
      }
      // The field flag has to be set before the geometry calls below, as they read it from this
      // record.
      if (pair_field_) mb.flags |= kMbField;
    }
    // Asks for the left neighbour of row 0 only. In MBAFF other rows may lie in the other
    // macroblock of the left pair, which is why intra_nxn() asks again for each block.
    const auto left = geo_.left_of(mbs_, a, 0, 16);
    const int above = geo_.above_of(mbs_, a);
    mb.left_nb = {left.first >= 0 ? &mbs_[left.first] : nullptr, uint8_t(left.first >= 0), 3, 0, 0};
    mb.top_nb = {above >= 0 ? &mbs_[above] : nullptr, uint8_t(above >= 0), 0, 3, 0};
  }

  int intra_mode_of(int rec, int x4, int y4) const {
    const MacroblockInfo& n = mbs_[rec];
    // A neighbour that is available but not I_NxN counts as mode 2 (DC), as the standard sets it
    // for mode prediction. Unavailable neighbours are handled by the caller.
    if (!(n.flags & kMbIntraNxN)) return 2;
    return n.intra_modes[x4 + 4 * y4][0];
  }

  // Intra prediction sides of the block at (x4, y4) of size s (4x4 units).
  void sides(int a, int x4, int y4, bool* left, bool* top, bool* top_left) {
    const MacroblockInfo& mb = mbs_[a];
    const bool mb_left = geo_.left_of(mbs_, a, 0, 16).first >= 0;
    const bool mb_top = geo_.above_of(mbs_, a) >= 0;
    // In MBAFF the corner sample may come from the left pair or from the pair diagonally above,
    // depending on the macroblock. Asking for both can rule out a mode that would be legal, but
    // does not let through one whose samples are missing.
    const bool mb_d = (mb.flags & kMbAvailD) && (!c_.mbaff || (mb.flags & kMbAvailA));
    *left = x4 > 0 || mb_left;
    *top = y4 > 0 || mb_top;
    if (x4 > 0 && y4 > 0) {
      *top_left = true;
    } else if (x4 == 0 && y4 > 0) {
      *top_left = mb_left;
    } else if (x4 > 0 && y4 == 0) {
      *top_left = mb_top;
    } else {
      *top_left = mb_left && mb_top && mb_d;
    }
  }

  // Draws the prediction modes in coding order and fills the table as it goes, because later
  // blocks predict their mode from earlier ones. Entry [0] is the chosen mode and entry [1] the
  // predicted one.
  void intra_nxn(int a, bool t8) {
    MacroblockInfo& mb = mbs_[a];
    const int step = t8 ? 2 : 1;
    for (int k = 0; k < (t8 ? 4 : 16); ++k) {
      int x4, y4;
      if (t8) {
        x4 = 2 * (k & 1), y4 = 2 * (k >> 1);
      } else {
        y4 = kLumaBlockOrder[k][0], x4 = kLumaBlockOrder[k][1];
      }
      // Most probable mode from the neighbouring 4x4 blocks of the block's top-left 4x4 block.
      int ma = -1, mbm = -1;
      if (x4 > 0) {
        ma = mb.intra_modes[(x4 - 1) + 4 * y4][0];
      } else {
        // The pixel row 4 * y4 is mapped to a row of the left neighbour and divided by 4 again,
        // since in MBAFF the left block can be in another record and at another height. Column 3
        // is the one that touches this macroblock.
        const auto l = geo_.left_of(mbs_, a, 4 * y4, 16);
        if (l.first >= 0) ma = intra_mode_of(l.first, 3, l.second / 4);
      }
      if (y4 > 0) {
        mbm = mb.intra_modes[x4 + 4 * (y4 - 1)][0];
      } else {
        const int ab = geo_.above_of(mbs_, a);
        if (ab >= 0) mbm = intra_mode_of(ab, x4, 3);
      }
      // One missing neighbour is enough to make the prediction 2, even if the other has mode 0.
      // With both there, modes 1 and 8 predict 1.
      const int mpm = (ma < 0 || mbm < 0) ? 2 : std::min(ma, mbm);
      bool left, top, tl;
      sides(a, x4, y4, &left, &top, &tl);
      // DC needs no neighbours. Modes 0, 3 and 7 read the row above, 1 and 8 the left column, and
      // 4, 5 and 6 both sides and the corner. Missing samples above right are replaced from the
      // row above, so they need no test.
      std::vector<int> allowed = {2};
      if (top) allowed.insert(allowed.end(), {0, 3, 7});
      if (left) allowed.insert(allowed.end(), {1, 8});
      if (left && top && tl) allowed.insert(allowed.end(), {4, 5, 6});
      int mode = allowed[rnd(int(allowed.size()))];
      // Takes the predicted mode more often than chance would, so that its short form is coded
      // regularly, but only where the neighbours allow that mode.
      if (chance(30) && std::find(allowed.begin(), allowed.end(), mpm) != allowed.end()) mode = mpm;
      for (int dy = 0; dy < step; ++dy)
        for (int dx = 0; dx < step; ++dx) {
          // An 8x8 block fills the four 4x4 entries it covers, so neighbours can look up modes in
          // 4x4 units whatever the transform size.
          mb.intra_modes[(x4 + dx) + 4 * (y4 + dy)][0] = uint8_t(mode);
          mb.intra_modes[(x4 + dx) + 4 * (y4 + dy)][1] = uint8_t(mpm);
        }
    }
  }

  // Levels of a block with tc non-zero levels among n positions, appended up to the last one.
  int add_block(std::vector<int16_t>* out, int n, int tc) {
    // An empty block adds nothing to the list, so the writer can know of it only from the counts
    // that residual() stores.
    if (tc == 0) return 0;
    std::vector<int> pos(n);
    for (int i = 0; i < n; ++i) pos[i] = i;
    std::shuffle(pos.begin(), pos.end(), rng_);
    pos.resize(tc);
    std::sort(pos.begin(), pos.end());
    // The list stops at the last non-zero level. Two levels at scan positions 1 and 4 give five
    // entries, with zeros at 0, 2 and 3, and the 11 zeros after them in a block of 16 are left
    // out.
    std::vector<int16_t> lv(pos.back() + 1, 0);
    // Up to the largest magnitude a level can have: 2^(7 + bit depth) - 1.
    const int max_level = (1 << (7 + c_.bit_depth)) - 1 - 46;
    // More than half of the levels have magnitude 1 and most others are small, as in real
    // residuals. A few per cent are large enough to need the escape codes.
    for (int p : pos) {
      int m = 1;
      const int r = rnd(100);
      if (r < 55) {
        m = 1;
      } else if (r < 85) {
        m = 2 + rnd(4);
      } else if (r < 97) {
        m = 6 + rnd(40);
      } else if (r < 99) {
        m = 46 + rnd(2000);
      } else {
        m = 46 + rnd(max_level);
      }
      lv[p] = int16_t(chance(50) ? -m : m);
    }
    out->insert(out->end(), lv.begin(), lv.end());
    return tc;
  }

  // Gives 0 in 30 of 100 draws, 1 to 4 (at most n) in 50 and anything from 1 to n in 20, so empty,
  // sparse and full blocks all have a chance.
  int draw_tc(int n) {
    const int r = rnd(100);
    if (r < 30) return 0;
    if (r < 80) return 1 + rnd(std::min(n, 4));
    return 1 + rnd(n);
  }

  // Appends the levels in the order the writer consumes them: luma DC, luma blocks, chroma DC of
  // both components, then chroma AC of both. Flags and cbp must be final before the call.
  // Alongside, it stores the counts and coded-block bits, where bit 0 stands for the DC block.
  void residual(int a, std::vector<int16_t>* out) {
    MacroblockInfo& mb = mbs_[a];

    const bool i16 = mb.flags & kMbIntra16x16;
    const bool t8 = mb.flags & kMbTransform8x8;
    if (i16) {
      const int tc = draw_tc(16);
      add_block(out, 16, tc);
      mb.dc_count_y = uint8_t(tc);
      if (tc) mb.coded_blocks_y |= 1;
    }
    for (int b8 = 0; b8 < 4; ++b8) {
      if (!(mb.cbp & (1 << b8))) continue;
      const int x8 = b8 & 1, y8 = b8 >> 1;
      // CABAC codes an 8x8 transform block as one list of 64 levels, while CAVLC splits it into
      // four blocks of 16 and so takes the loop below.
      if (t8 && c_.cabac) {
        // At least one level is needed: for these chroma formats CABAC sends no coded-block flag
        // for an 8x8 block, so a set cbp bit already promises a coefficient.
        const int tc = 1 + rnd(chance(70) ? 8 : 64);
        add_block(out, 64, tc);
        mb.total_coeff_y[4 * (2 * x8) + 2 * y8] = uint8_t(tc);
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            mb.coded_blocks_y |= 1u << (1 + 2 * x8 + dx + 4 * (2 * y8 + dy));
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const int y = kLumaBlockOrder[4 * b8 + k][0], x = kLumaBlockOrder[4 * b8 + k][1];
        const int n = i16 ? 15 : 16;
        const int tc = draw_tc(n);
        add_block(out, n, tc);
        // The counts are indexed by column and the coded bits by row. The block at x = 2, y = 1
        // has its count at 4 * 2 + 1 = 9 and its bit at 1 + 2 + 4 = 7.
        mb.total_coeff_y[4 * x + y] = uint8_t(tc);
        // With the 8x8 transform all four parts are marked as coded, even an empty one, because
        // the transform block covers them together.
        if (tc || t8) mb.coded_blocks_y |= 1u << (1 + x + 4 * y);
      }
    }
    const int f = c_.chroma_format_idc;
    const int chroma = mb.cbp >> 4;
    if (f == 0 || chroma == 0) return;
    // The DC block has one coefficient per 4x4 chroma block of a component: 4 for 4:2:0, 8 for
    // 4:2:2 and 16 for 4:4:4.
    const int dc_n = f == 1 ? 4 : (f == 2 ? 8 : 16);
    for (int comp = 0; comp < 2; ++comp) {
      const int tc = draw_tc(dc_n);
      add_block(out, dc_n, tc);
      (comp == 0 ? mb.dc_count_cb : mb.dc_count_cr) = uint8_t(tc);
      if (tc) (comp == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |= 1;
    }
    // A chroma pattern of 1 means DC only, and AC blocks follow only with 2.
    if (chroma < 2) return;
    for (int comp = 0; comp < 2; ++comp) {
      for (int k = 0; k < (f == 1 ? 4 : (f == 2 ? 8 : 16)); ++k) {
        // 4:4:4 chroma AC blocks go in luma block order and number their bits like luma.
        const int x = f == 3 ? kLumaBlockOrder[k][1] : k & 1;
        const int y = f == 3 ? kLumaBlockOrder[k][0] : k >> 1;
        const int tc = draw_tc(15);
        add_block(out, 15, tc);
        (comp == 0 ? mb.total_coeff_cb : mb.total_coeff_cr)[4 * x + y] = uint8_t(tc);
        if (tc)
          (comp == 0 ? mb.coded_blocks_cb : mb.coded_blocks_cr) |=
              1u << (1 + x + (f == 3 ? 4 : 2) * y);
      }
    }
  }

  // Half of the draws keep the prediction, so that a zero delta is common; the rest reach the ends
  // of the delta range and beyond. The result stays in 0..51 at all bit depths.
  int draw_qp(int qp_pred) {
    const int r = rnd(100);
    if (r < 50) return qp_pred;
    // At 8 bits a delta must lie in -26..25 and is taken modulo 52. From 10 to 51 the difference
    // of 41 has to be coded as -11.
    if (r < 60) return qp_pred <= 25 ? 51 : 0;  // wraps
    if (r < 70) return std::clamp(qp_pred + (chance(50) ? 25 : -26), 0, 51);
    return rnd(52);
  }

  // I types: 0 I_NxN, 1..24 Intra 16x16, 25 I_PCM. Fills intra fields; returns the I mb_type.
  int intra(int a, std::vector<int16_t>* out) {
    MacroblockInfo& mb = mbs_[a];
    // Every tenth intra macroblock of a slice type is I_PCM; of the others, I slices draw I_NxN
    // more often, P and B slices Intra 16x16.
    int* turns = c_.intra16_turns ? c_.intra16_turns : i16_turn_;
    // The counter belongs to the slice type and starts at 0, so the tenth, twentieth and later
    // tenth turns give I_PCM. A fixed turn makes sure that the type occurs without letting its
    // large size fill the stream.
    const bool pcm = turns[4 + slice_type_]++ % 10 == 9;
    const int r = 5 + rnd(95);
    const int nxn_end = slice_type_ == kSliceI ? 55 : 25;
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    if (pcm) {
      mb.flags |= kMbIPcm;
      mb.cbp = 0;
      // Samples of one chroma component: 64, 128 or 256. In 4:2:0 the list gets 256 + 2 * 64 = 384
      // entries.
      const int chroma = c_.chroma_format_idc == 0 ? 0 : (64 << (c_.chroma_format_idc - 1));
      const int maxv = (1 << c_.bit_depth) - 1;
      for (int i = 0; i < 256 + 2 * chroma; ++i) out->push_back(int16_t(1 + rnd(maxv)));
      // Later blocks take their contexts from these counts and bits. The standard treats an I_PCM
      // neighbour as having 16 coefficients in each block and its coded-block flags set.
      mb.dc_count_y = mb.dc_count_cb = mb.dc_count_cr = 16;
      std::memset(mb.total_coeff_y, 16, 16);
      std::memset(mb.total_coeff_cb, 16, 16);
      std::memset(mb.total_coeff_cr, 16, 16);
      mb.coded_blocks_y = mb.coded_blocks_cb = mb.coded_blocks_cr = 0xffffffffu;
      return 25;
    }
    bool left, top, tl;
    sides(a, 0, 0, &left, &top, &tl);
    // Chroma mode 0 (DC) works without neighbours, 1 needs the left side, 2 the top, and 3 (plane)
    // both and the corner.
    std::vector<int> chroma_modes = {0};
    if (left) chroma_modes.push_back(1);
    if (top) chroma_modes.push_back(2);
    if (left && top && tl) chroma_modes.push_back(3);
    mb.intra_chroma_mode =
        c_.chroma_format_idc ? uint8_t(chroma_modes[rnd(int(chroma_modes.size()))]) : 0;
    if (r < nxn_end) {
      const int chroma = c_.chroma_format_idc ? rnd(3) : 0;
      mb.flags |= kMbIntraNxN;
      const bool t8 = c_.transform_8x8 && chance(50);
      if (t8) mb.flags |= kMbTransform8x8;
      intra_nxn(a, t8);
      // The flags and cbp decide which blocks residual() makes, so they are set before it is
      // called.
      mb.cbp = uint8_t(rnd(16) | (chroma << 4));
      residual(a, out);
      return 0;
    }
    mb.flags |= kMbIntra16x16;
    // The Intra 16x16 types are taken in turn per slice type (skipping prediction modes the
    // neighbours do not allow), so that every type occurs.
    const int kinds = c_.chroma_format_idc ? 24 : 8;
    const int t = turns[slice_type_] % kinds;
    // The turn t holds the whole type: t % 4 is the prediction mode, (t / 4) % 3 the chroma
    // pattern, and t from 12 on means coded luma. For t = 17 this is mode 1, chroma 1 and luma 15,
    // returned as 1 + 1 + 4 + 12 = 18, which is t + 1.
    int mode = t % 4;
    if (mode == 2 || (mode == 0 && top) || (mode == 1 && left) ||
        (mode == 3 && left && top && tl)) {
      ++turns[slice_type_];
    } else {
      mode = 2;  // the type waits for a macroblock whose neighbours allow its mode
    }
    const int i16_chroma = c_.chroma_format_idc ? (t / 4) % 3 : 0;
    // Intra 16x16 has no separate cbp syntax, so luma is either coded in all four 8x8 blocks or in
    // none. Without chroma there are 8 types and the luma half starts at 4.
    const int luma = (c_.chroma_format_idc ? t >= 12 : t >= 4) ? 15 : 0;
    const int chroma = i16_chroma;
    mb.cbp = uint8_t(luma | (chroma << 4));
    residual(a, out);
    return 1 + mode + 4 * chroma + (luma ? 12 : 0);
  }

  // The difference is drawn directly and no vector is predicted or added up, since the syntax
  // carries only ref_idx and the difference. Small values dominate, and one draw in twenty reaches
  // up to 1000 either way for long codes.
  void motion(MacroblockInfo& mb, int b8, int list, int nref) {
    mb.mv[list][b8].ref_idx = int8_t(rnd(nref));
    for (int c = 0; c < 2; ++c) {
      const int r = rnd(100);
      int v = r < 20 ? 0 : (r < 80 ? rnd(9) - 4 : (r < 95 ? rnd(129) - 64 : rnd(2001) - 1000));
      mb.mvd[list][b8][c] = int16_t(v);
    }
  }

  // Later blocks read their neighbours in 8x8 units, so a block inside a larger partition must
  // show the same reference and difference as the block that was coded.
  void copy_partition(MacroblockInfo& mb, int from, int to) {
    for (int l = 0; l < 2; ++l) {
      mb.mv[l][to] = mb.mv[l][from];
      mb.mvd[l][to][0] = mb.mvd[l][from][0];
      mb.mvd[l][to][1] = mb.mvd[l][from][1];
    }
  }

  void decide(int a, const SliceParams& p, int qp_pred, std::vector<int16_t>* out) {
    MacroblockInfo& mb = mbs_[a];
    for (int l = 0; l < 2; ++l)
      for (int b = 0; b < 4; ++b) mb.mv[l][b] = MvRef{0, 0, -1, 0};
    for (auto& m : mb.intra_modes) m[0] = m[1] = 2;
    const int mul = (c_.mbaff && (mb.flags & kMbField)) ? 2 : 1;
    const int nref[2] = {p.num_ref[0] * mul, p.num_ref[1] * mul};
    bool skip = p.slice_type != kSliceI && (c_.mbaff ? pair_skip_[a & 1] : chance(20));
    if (skip) {
      mb.flags |= kMbSkip;
      mb.mb_type = 0;
      mb.plane_qp[0].qp = int8_t(rnd(52));  // the writer replaces it with the predicted QP
      return;
    }
    int itype = -1;
    if (p.slice_type == kSliceI || chance(30)) {
      itype = intra(a, out);
      const int base = p.slice_type == kSliceI ? 0 : (p.slice_type == kSliceP ? 6 : 23);
      mb.mb_type = uint8_t(base + itype);
    } else if (p.slice_type == kSliceP) {
      const int shape = rnd(4);
      mb.partition_shape = int8_t(shape);
      mb.flags |= shape == 3 ? kMbInter8x8 : kMbInter;
      mb.mb_type = uint8_t(shape == 3 ? 4 : shape + 1);
      // Entry 0 of kPartitionBlocks is the number of partitions, and the entries after it are the
      // first 8x8 block of each. Motion is drawn for those blocks alone and then copied over the
      // partition.
      for (int k = 1; k <= kPartitionBlocks[shape][0]; ++k)
        motion(mb, kPartitionBlocks[shape][k], 0, nref[0]);
      fill_partitions(mb, shape);
    } else {
      const int r = rnd(100);
      // Direct macroblocks carry no motion, so the references stay at -1; unlike skipped ones they
      // go on to draw a cbp and residual below.
      if (r < 12) {
        mb.flags |= kMbDirect16x16;
        mb.mb_type = 0;
      } else {
        // The B inter types 1..22 are taken in turn, so that every one occurs.
        static const int kT[9] = {0, 4, 8, 6, 2, 10, 12, 14, 16};
        int* turns = c_.intra16_turns ? c_.intra16_turns : i16_turn_;
        const int v = 1 + turns[3]++ % 22;
        // A direction is 0 for list 0, 1 for list 1 and 2 for both, for each partition in coding
        // order.
        int shape = 0, dirs[4] = {0, 0, 0, 0};
        if (v <= 3) {
          dirs[0] = v - 1;
        } else if (v <= 21) {
          // Even types are two 16x8 parts and odd ones two 8x16 parts. Type 8 gives shape 1 and t
          // = 4, found at index 1 of kT, so the upper part uses list 0 and the lower part list 1.
          // Type 9 has the same directions with shape 2.
          shape = (v % 2 == 0) ? 1 : 2;
          const int t = v - 3 - shape;
          for (int i = 0; i < 9; ++i)
            if (kT[i] == t) dirs[0] = i / 3, dirs[1] = i % 3;
        } else {
          shape = 3;
          // Values 0..2 cover list 0, list 1 and both; direct sub-macroblocks are not drawn.
          for (int& d : dirs) d = rnd(3);
        }
        mb.partition_shape = int8_t(shape);
        mb.flags |= shape == 3 ? kMbInter8x8 : kMbInter;
        for (int k = 1; k <= kPartitionBlocks[shape][0]; ++k) {
          const int b8 = kPartitionBlocks[shape][k];
          if (dirs[k - 1] != 1) motion(mb, b8, 0, nref[0]);
          if (dirs[k - 1] != 0) motion(mb, b8, 1, nref[1]);
        }
        fill_partitions(mb, shape);
        mb.mb_type = uint8_t(v);
      }
    }
    if (itype < 0) {
      const int chroma = c_.chroma_format_idc ? rnd(3) : 0;
      mb.cbp = uint8_t((chance(25) ? 0 : rnd(16)) | (chroma << 4));
      if (chance(20)) mb.cbp = 0;
      // For inter macroblocks the transform size is sent only when luma is coded, so the flag must
      // stay clear with an empty luma cbp.
      if (c_.transform_8x8 && (mb.cbp & 15) && chance(50)) mb.flags |= kMbTransform8x8;
      residual(a, out);
    }
    // Asked last, because the answer depends on the finished type and cbp. Where no delta is sent
    // the QP is random, and the decoder's report can match only if the writer puts the predicted
    // QP in its place.
    mb.plane_qp[0].qp = int8_t(entropy_codes_qp_delta(&mb) ? draw_qp(qp_pred) : rnd(52));
  }

  // Shape 1 copies left to right within each half, shape 2 copies top to bottom within each half,
  // and shape 3 needs nothing as its four blocks have their own motion.
  void fill_partitions(MacroblockInfo& mb, int shape) {
    if (shape == 0) {
      copy_partition(mb, 0, 1), copy_partition(mb, 0, 2), copy_partition(mb, 0, 3);
    } else if (shape == 1) {
      copy_partition(mb, 0, 1), copy_partition(mb, 2, 3);
    } else if (shape == 2) {
      copy_partition(mb, 0, 2), copy_partition(mb, 1, 3);
    }
  }

  void record(int a, std::vector<WrittenMb>* written) {
    const MacroblockInfo& mb = mbs_[a];
    int x, y;
    if (c_.mbaff) {
      const int pair = a / 2;
      // Turns pair order into raster order. With 6 macroblocks per row, record 15 is the bottom
      // one of pair 7, which is column 1 and row 2 * 1 + 1 = 3. Field pairs are placed the same
      // way, top field above bottom field.
      x = pair % c_.width_mbs;
      y = 2 * (pair / c_.width_mbs) + (a & 1);
    } else {
      x = a % c_.width_mbs;
      y = a / c_.width_mbs;
    }
    WrittenMb& wm = (*written)[x + y * c_.width_mbs];
    wm.field = (mb.flags & kMbField) ? 1 : 0;
    // QP'Y is the QP plus 6 for each bit above 8, so a QP of 20 at 10 bits is reported as 32.
    wm.qp = mb.plane_qp[0].qp + 6 * (c_.bit_depth - 8);  // the decoder reports QP'Y
    wm.partition = 0;
    const MbFlags f = mb.flags;
    if (f & kMbIPcm) {
      wm.type = 'P';
      wm.qp = 0;  // the decoder reports QP 0 for I_PCM (its deblocking QP); the prediction goes on
    } else if (f & kMbIntra16x16) {
      wm.type = 'I';
    } else if (f & kMbIntraNxN) {
      wm.type = 'i';
    } else if (f & kMbSkip) {
      wm.type = slice_type_ == kSliceB ? 'd' : 'S';
    } else if (f & kMbDirect16x16) {
      wm.type = 'D';
    } else {
      bool l0 = false, l1 = false;
      for (int b = 0; b < 4; ++b) {
        l0 |= mb.mv[0][b].ref_idx >= 0;
        l1 |= mb.mv[1][b].ref_idx >= 0;
      }
      wm.type = l0 && l1 ? 'X' : (l1 ? '<' : '>');
      // The decoder reports B_8x8 with both lists whatever its sub-macroblock types.
      if (slice_type_ == kSliceB && (f & kMbInter8x8)) wm.type = 'X';
      static const char kPart[4] = {' ', '-', '|', '+'};
      wm.partition = kPart[mb.partition_shape & 3];
    }
  }

  StreamConfig c_;
  ParameterSets ps_;
  std::mt19937 rng_;
  Geometry geo_;
  // One record per macroblock in coding order, which differs from raster order in MBAFF. The test
  // output uses raster order, and record() converts.
  std::vector<MacroblockInfo> mbs_;
  BitStats stats_;
  // Set at the top macroblock of a pair and read again at the bottom one, like pair_field_.
  bool pair_skip_[2] = {false, false};
  int pair_field_ = 0;
  int slice_type_ = kSliceI;
  // Turns: Intra 16x16 types per slice type, the B inter types, I_PCM per slice type.
  int i16_turn_[7] = {0, 0, 0, 0, 0, 0, 0};
};

// ---- the decoder's report --------------------------------------------------------------------

// Runs ffmpeg with the macroblock-type and QP debug output; returns the log.
std::string decode_with_debug(const std::vector<uint8_t>& stream, int* status) {
  // ffmpeg reads the stream from a file, which is removed after the run. The level prefix in the
  // log is what the checks for errors and warnings search for, a single thread keeps the grids in
  // order, and -xerror turns a decoding error into a non-zero status.
  const std::string in = test_util::temp_path("mbsyntax.264");
  test_util::write_file(in, stream);
  std::string out;
  *status = test_util::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel level+debug -xerror -threads 1 "
      "-debug mb_type+qp -f h264 -i '" +
          in + "' -f null - ",
      &out);
  std::remove(in.c_str());
  return out;
}

// The per-picture grids of "-debug mb_type+qp": each cell is a 2-digit QP, the type letter, the
// partition sign and '=' for a field macroblock.
std::vector<std::vector<WrittenMb>> parse_grids(const std::string& log, int w, int h) {
  // Stream probing decodes with a decoder instance of its own: keep the grids of the instance
  // that printed the last picture.
  std::map<std::string, std::vector<std::vector<WrittenMb>>> by_decoder;
  std::map<std::string, int> rows_left;
  std::string last;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. The decoder's lines begin with its name and
    // address, and the text up to the bracket serves as the key for that instance.
    if (line.rfind("[h264 @ ", 0) != 0) continue;
    const size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    const std::string who = line.substr(0, close);
    std::string rest = line.substr(close + 2);
    // The level tag would shift the columns of a grid row, so it is cut off before the cells are
    // read at fixed offsets.
    if (rest.rfind("[debug] ", 0) == 0) rest = rest.substr(8);
    if (rest.find("New frame, type:") != std::string::npos) {
      by_decoder[who].emplace_back();
      rows_left[who] = h;
      last = who;
      continue;
    }
    // Rows are accepted only after a picture header and until h of them have been read. An
    // instance not seen before gets 0 here, so its lines are passed over until its first header.
    if (rows_left[who] == 0 || rest.size() < size_t(5 * w)) continue;
    for (int x = 0; x < w; ++x) {
      // A cell is five characters wide. "26>-=" means QP 26, list 0 prediction, two 16x8 parts and
      // a field macroblock.
      const std::string c = rest.substr(5 * x, 5);
      WrittenMb m;
      m.qp = std::atoi(c.substr(0, 2).c_str());
      m.type = c[2];
      m.partition = c[3];
      m.field = c[4] == '=';
      by_decoder[who].back().push_back(m);
    }
    --rows_left[who];
  }
  // If no picture was reported, last is empty and so is the result, and the caller fails on the
  // picture count.
  return by_decoder[last];
}

// The ASSERT checks leave only this function, so the test goes on with its next seed. Mismatches
// in single macroblocks use EXPECT and are all listed.
void expect_decodes_as_written(const StreamConfig& c, const Stream& s, const std::string& what) {
  int status = -1;
  const std::string log = decode_with_debug(s.bytes, &status);
  // Error lines are reported first, since the status check below ends the function and would say
  // only that decoding failed.
  if (status != 0) {
    std::istringstream errs(log);
    std::string e;
    while (std::getline(errs, e))
      if (e.find("[error]") != std::string::npos) ADD_FAILURE() << what << ": " << e;
  }
  ASSERT_EQ(status, 0) << what;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // Warnings count only when they come from the H.264 decoder; those of other ffmpeg parts say
    // nothing about the stream.
    const bool bad =
        line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos ||
        (line.rfind("[h264 @ ", 0) == 0 && line.find("[warning]") != std::string::npos);
    ASSERT_FALSE(bad) << what << ": " << line;
  }
  const auto pics = parse_grids(log, c.width_mbs, c.height_mbs);
  ASSERT_EQ(pics.size(), s.pictures.size()) << what;
  for (size_t k = 0; k < pics.size(); ++k) {
    ASSERT_EQ(pics[k].size(), s.pictures[k].size()) << what << " picture " << k;
    for (size_t i = 0; i < pics[k].size(); ++i) {
      const WrittenMb& got = pics[k][i];
      const WrittenMb& want = s.pictures[k][i];
      const std::string at = what + " picture " + std::to_string(k) + " mb " + std::to_string(i);
      EXPECT_EQ(got.type, want.type) << at;
      EXPECT_EQ(got.qp, want.qp) << at;
      if (want.partition) {
        EXPECT_EQ(got.partition, want.partition) << at;
      }
      EXPECT_EQ(got.field, want.field) << at;
    }
  }
}

// The cases below fill this by position: name, cabac, chroma format, 8x8 transform, MBAFF and, if
// not 8, the bit depth.
struct DecodeCase {
  const char* name;
  int cabac, chroma_format_idc, transform_8x8, mbaff;
  int bit_depth = 8;
};

class MbSyntaxDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MbSyntaxDecode, RandomSlicesDecodeAsWritten) {
  ENC_AVC_REQUIRE_FFMPEG();
  const DecodeCase& d = GetParam();
  BitStats total;
  // Shared by the six streams, so a type whose turn has not come in one stream comes up in a later
  // one. Starting over for each seed could leave types undrawn.
  int turns[7] = {0, 0, 0, 0, 0, 0, 0};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    StreamConfig c;
    c.intra16_turns = turns;
    c.frames = 10;
    c.cabac = d.cabac;
    c.chroma_format_idc = d.chroma_format_idc;
    c.transform_8x8 = d.transform_8x8;
    c.mbaff = d.mbaff;
    c.bit_depth = d.bit_depth;
    // Transform size and bit depth are not part of the seed, so cases that differ only in those
    // start from the same one. For cabac_420 the first seed is 7919 + 13 + 1 = 7933.
    c.seed = seed * 7919 + d.cabac * 13 + d.mbaff * 101 + d.chroma_format_idc;
    // Widths of 6, 7, 5, 6, 7 and 5 macroblocks move the picture edges against the coding order;
    // the height stays even for MBAFF.
    c.width_mbs = 5 + int(seed % 3);
    c.height_mbs = 4;
    const Stream s = Builder(c).build();
    expect_decodes_as_written(c, s, std::string(d.name) + " seed " + std::to_string(seed));
    total.macroblocks += s.stats.macroblocks;
    total.written_bits += s.stats.written_bits;
    total.count_mismatches += s.stats.count_mismatches;
    if (total.first_mismatch.empty()) total.first_mismatch = s.stats.first_mismatch;
    total.estimate_bits += s.stats.estimate_bits;
    total.abs_error_sum += s.stats.abs_error_sum;
    if (std::abs(s.stats.worst_error) > std::abs(total.worst_error))
      total.worst_error = s.stats.worst_error;
    if (std::abs(s.stats.worst_error_without_pcm) > std::abs(total.worst_error_without_pcm)) {
      total.worst_error_without_pcm = s.stats.worst_error_without_pcm;
    }
    for (const auto& [k, n] : s.stats.types) total.types[k] += n;
    for (const auto& [k, n] : s.stats.sub_types) total.sub_types[k] += n;
  }
  // Every macroblock type of every slice type was drawn: I 0..25, P 1..4 and 6..31, B 0..48
  // (without chroma, the Intra 16x16 types of chroma pattern 0 only).
  std::string missing;
  auto need = [&](int st, int lo, int hi) {
    const int intra_base = st == kSliceI ? 0 : (st == kSliceP ? 6 : 23);
    for (int t = lo; t <= hi; ++t) {
      const int i16 = t - intra_base - 1;
      if (d.chroma_format_idc == 0 && i16 >= 0 && i16 < 24 && (i16 / 4) % 3 != 0) continue;
      if (!total.types.count({st, t}))
        missing += " " + std::to_string(st) + ":" + std::to_string(t);
    }
  };
  need(kSliceI, 0, 25);
  need(kSliceP, 1, 4);
  need(kSliceP, 6, 31);
  need(kSliceB, 0, 48);
  EXPECT_EQ(missing, "") << "macroblock types never drawn (slice type:mb_type)";
  EXPECT_EQ(total.sub_types.size(), 4u);
  EXPECT_EQ(total.count_mismatches, 0u) << total.first_mismatch;
  if (d.cabac) {
    // The mean of the magnitudes is printed only. The limit applies to the bias, where estimates
    // that are too high and too low cancel out.
    const double mean_abs = total.abs_error_sum / double(total.macroblocks);
    const double bias =
        (total.estimate_bits - double(total.written_bits)) / double(total.written_bits);
    std::printf(
        "[ %s ] CABAC estimate over %llu macroblocks (%llu bits): mean |error| %.2f bits, worst %d "
        "bits "
        "(%d without I_PCM), total %+.3f%%\n",
        d.name, (unsigned long long)total.macroblocks, (unsigned long long)total.written_bits,
        mean_abs, total.worst_error, total.worst_error_without_pcm, 100.0 * bias);
    EXPECT_LT(std::fabs(bias), 0.02);
  }
}

// 4:4:4 is coded in the form of the 2005 High 4:4:4 profile, which current decoders read
// differently; its slices are checked for the writer and the counter (and estimator) agreeing and
// for every coefficient entry being consumed.
TEST(MbSyntax444, WriterAndCounterAgreeAndConsumeTheList) {
  for (int cabac = 0; cabac < 2; ++cabac) {
    for (int mbaff = 0; mbaff < 2; ++mbaff) {
      StreamConfig c;
      c.cabac = cabac;
      c.mbaff = mbaff;
      c.chroma_format_idc = 3;
      // Gives each of the four combinations its own seed, 4441 to 4444. No turn counters are
      // passed, so each stream uses those of its Builder.
      c.seed = 4441 + 2 * cabac + mbaff;
      const Stream s = Builder(c).build();
      // The check that the coefficient list is used up is made inside Builder::slice for each
      // macroblock, so building the stream already runs it.
      EXPECT_EQ(s.stats.count_mismatches, 0u) << s.stats.first_mismatch;
      if (cabac) {
        EXPECT_LT(std::fabs(s.stats.estimate_bits - double(s.stats.written_bits)),
                  0.02 * double(s.stats.written_bits));
      }
    }
  }
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, MbSyntaxDecode,
    ::testing::Values(DecodeCase{"cavlc_420", 0, 1, 1, 0}, DecodeCase{"cabac_420", 1, 1, 1, 0},
                      DecodeCase{"cavlc_420_4x4", 0, 1, 0, 0},
                      DecodeCase{"cabac_420_4x4", 1, 1, 0, 0}, DecodeCase{"cavlc_422", 0, 2, 1, 0},
                      DecodeCase{"cabac_422", 1, 2, 1, 0}, DecodeCase{"cavlc_mono", 0, 0, 1, 0},
                      DecodeCase{"cabac_mono", 1, 0, 1, 0},
                      DecodeCase{"cavlc_420_10bit", 0, 1, 1, 0, 10},
                      DecodeCase{"cabac_420_10bit", 1, 1, 1, 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(MbaffPairs, MbSyntaxDecode,
                         ::testing::Values(DecodeCase{"cavlc_mbaff", 0, 1, 1, 1},
                                           DecodeCase{"cabac_mbaff", 1, 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
