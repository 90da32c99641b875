// CAVLC macroblock writer and bit counter.
//
// The syntax is written once, as templates over a sink: the writing sink appends codes to the
// slice's BitWriter, the counting sink adds their lengths to a counting writer's bit_count. The
// two differ only where they are meant to: the counter writes nothing, never rewrites the record's
// QP, keeps no statistics, and takes the I_PCM alignment from its counting writer.

#include "bitstream/cavlc_writer.h"

#include "bitstream/cavlc_tables.h"

namespace {

struct WriteSink {
  static constexpr bool kWriting = true;
  BitWriter* w;
  void put(uint32_t value, uint32_t n) { bs_write_bits(w, value, n); }
  uint32_t position() const { return bs_bits_written(w); }
  void align() { bs_align_fill(w, 0); }
};

// Counting looks only at n, so a caller may pass any value and may merge many codes into one put,
// as code_pcm does for all its samples.
struct CountSink {
  static constexpr bool kWriting = false;
  BitWriter* w;
  void put(uint32_t, uint32_t n) { w->bit_count += n; }
  uint32_t position() const { return w->bit_count; }
  // The counting writer never holds bits, so its alignment is free_bits mod 8 (0).
  void align() { w->bit_count += static_cast<uint32_t>(w->free_bits % 8); }
};

// Length of ue(v) for codeNum + 1 = x (x up to 65535).
inline uint32_t ue_length(uint32_t x) {
  // Each further bit of x adds two bits to its code, so dropping the low 8 bits takes 16 off the
  // length. For x = 256 the table is read at 1, and 16 + 1 = 17 bits.
  return x <= 255u ? ue_length_table[x] : 16u + ue_length_table[x >> 8];
}

// Written in ue_length(x) bits, x brings its own leading zeros: code_num 3 gives x = 4, sent in 5
// bits as 00100.
template <typename Sink>
inline void put_ue(Sink& s, uint32_t code_num) {
  const uint32_t x = code_num + 1u;
  s.put(x, ue_length(x));
}

// Positive values take the odd code numbers and the others the even ones: 0, 1, -1, 2, -2 become
// 0, 1, 2, 3, 4.
template <typename Sink>
inline void put_se(Sink& s, int32_t v) {
  put_ue(s, v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 2u * static_cast<uint32_t>(-v));
}

// Escape of a level beyond level_prefix 15. `rest` is the level code less the first code of
// level_prefix 16; level_prefix p >= 16 carries a suffix of p - 3 bits and starts at
// rest = 2^(p-3) - 8192. Prefix 16 (the 13-bit suffix) serves most levels; longer prefixes the
// magnitudes of low QPs and high bit depths.
template <typename Sink>
inline void level_escape(Sink& s, uint32_t rest) {
  // With rest = 8191 the sum is 16383, so p stays 16 with suffix 8191; with rest = 8192 it reaches
  // 2^14, so p becomes 17 with suffix 0.
  uint32_t p = 16;
  while (rest + 8192u >= (1u << (p - 2))) ++p;
  const uint32_t suffix = rest + 8192u - (1u << (p - 3));
  // The p zeros go out apart from the marker bit and suffix. Together they take 2p - 2 bits, which
  // from p = 18 on is more than the 32 bits of one value.
  s.put(0, p);
  s.put((1u << (p - 3)) | suffix, p - 2);
}

// One level, suffixLength 0. m is the magnitude after the first-level reduction.
template <typename Sink>
inline void level_vlc0(Sink& s, uint32_t m, uint32_t negative) {
  // m must be at least 1, or the subtraction wraps. The level codes fall into ranges: 0 to 13 are
  // sent as that many zeros and a 1, 14 to 29 as prefix 14 with a 4-bit suffix (19 bits), the next
  // 4096 as prefix 15 with a 12-bit suffix (28 bits), and the rest as escapes. The 28-bit form
  // ends at m = 2063, where a negative level gives 4125 - 30 = 4095.
  const uint32_t level_code = 2 * (m - 1) + negative;
  if (m < 8) {
    s.put(1, level_code + 1);
  } else if (m < 16) {
    s.put(16 + (level_code - 14), 19);
  } else if (level_code - 30 < 4096) {
    s.put(4096 + (level_code - 30), 28);
  } else {
    level_escape(s, level_code - 30 - 4096);
  }
}

// One level with suffixLength n >= 1.
template <typename Sink>
inline void level_vlcn(Sink& s, uint32_t m, uint32_t negative, uint32_t n) {
  // Magnitudes below the limit have a prefix of at most 14. The low n - 1 bits of m - 1 and the
  // sign form the n-bit suffix: for n = 2, m = 4 and a negative level, the prefix is 1 and the
  // suffix 3, sent as 0111.
  const uint32_t limit = (15u << (n - 1)) + 1u;
  if (m < limit) {
    const uint32_t prefix = (m - 1) >> (n - 1);
    const uint32_t suffix = (((m - 1) & ((1u << (n - 1)) - 1u)) << 1) | negative;
    s.put((1u << n) | suffix, prefix + 1 + n);
    return;
  }
  // Prefix 15 restarts the count at the limit, with 12 bits for magnitude and sign. Its reach is
  // shortest for n = 1, where the limit is 16 and the last magnitude 16 + 2047 = 2063, the same
  // bound as with suffixLength 0.
  const uint32_t v = 2 * (m - limit) + negative;
  if (v < 4096) {
    s.put(4096 + v, 28);
  } else {
    level_escape(s, v - 4096);
  }
}

// Predicts nC from the coefficient counts of the blocks to the left and above. Counts are stored
// by column, at 4 * x + y, with a stride of 4 even for the chroma grids of two columns or two
// rows. Neighbours inside the macroblock are read from `own`, so the record's counts must be
// filled in before its first block is coded.
int32_t nc_from_neighbours(const EntropyContext* ctx, const uint8_t* own,
                           const uint8_t* (*plane)(const MacroblockInfo*), int32_t x, int32_t y,
                           int32_t cols, int32_t rows) {
  // -1 marks a missing neighbour, which differs from a neighbour with a count of 0: a left count
  // of 6 predicts 6 when nothing is above, but 3 when the block above is empty.
  int32_t na = -1, nb = -1;
  if (x > 0) {
    na = own[4 * (x - 1) + y];
  } else {
    const EntropyNeighbour n = entropy_left_neighbour(ctx, y, rows);
    if (n.mb != nullptr) na = plane(n.mb)[4 * (cols - 1) + n.row];
  }
  if (y > 0) {
    nb = own[4 * x + y - 1];
  } else if (const MacroblockInfo* a = entropy_above_neighbour(ctx)) {
    // The block above is in the bottom row of the macroblock above, in the same column.
    nb = plane(a)[4 * x + rows - 1];
  }
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  if (na >= 0) return na;
  if (nb >= 0) return nb;
  return 0;
}

// Passed as function pointers, so that the neighbours' counts are read from the same plane as the
// macroblock's own.
const uint8_t* plane_y(const MacroblockInfo* m) { return m->total_coeff_y; }
const uint8_t* plane_cb(const MacroblockInfo* m) { return m->total_coeff_cb; }
const uint8_t* plane_cr(const MacroblockInfo* m) { return m->total_coeff_cr; }

int32_t nc_chroma(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c, int32_t cols,
                  int32_t rows) {
  return c == 0 ? nc_from_neighbours(ctx, ctx->mb->total_coeff_cb, plane_cb, x, y, cols, rows)
                : nc_from_neighbours(ctx, ctx->mb->total_coeff_cr, plane_cr, x, y, cols, rows);
}

// Levels of one block in scan order, read from the coefficient cursor.
struct BlockScan {
  int32_t level[64];  // the non-zero levels, first to last
  int32_t run[64];    // zeros directly before each non-zero level
  int32_t total_zeros;
  int32_t trailing_ones;
};

// Reads up to the tc-th non-zero level and no further, so tc must match the data: with too large a
// count the scan would run on into what follows. Coefficients 0, 3, 0, 1, -1 with tc = 3 give
// levels 3, 1, -1, runs 1, 1, 0, two zeros and two trailing ones.
inline void scan_block(const int16_t* p, int32_t tc, BlockScan* b) {
  int32_t seen = 0, zeros = 0, run = 0, t1 = 0;
  while (seen < tc) {
    const int32_t v = *p++;
    if (v == 0) {
      ++zeros;
      ++run;
      continue;
    }
    b->level[seen] = v;
    b->run[seen] = run;
    run = 0;
    ++seen;
    // A larger level restarts the count, so only the unbroken row of ±1 at the end of the scan
    // remains.
    t1 = (v == 1 || v == -1) ? t1 + 1 : 0;
  }
  b->total_zeros = zeros;
  b->trailing_ones = t1 > 3 ? 3 : t1;
}

// residual_block_cavlc of one block. `chroma_dc_format` is 0 for AC and luma blocks, else the
// chroma_format_idc of a chroma DC block.
template <typename Sink>
void code_block(Sink& s, EntropyContext* ctx, int32_t tc, int32_t max_coeff, int32_t nc,
                int32_t chroma_dc_format) {
  BlockScan b;
  scan_block(ctx->coeff_cursor, tc, &b);
  const int32_t t1 = tc > 0 ? b.trailing_ones : 0;
  if (chroma_dc_format > 0) {
    const int32_t f = chroma_dc_format - 1;
    s.put(static_cast<uint32_t>(cavlc_chroma_dc_coeff_token_tables[1][f][t1][tc]),
          static_cast<uint32_t>(cavlc_chroma_dc_coeff_token_tables[0][f][t1][tc]));
  } else {
    // The class table ends at 16, so larger predictions are clamped to its last entry.
    const int32_t cls = cavlc_nc_class_table[nc > 16 ? 16 : nc];
    if (cls == 3) {
      // The fixed-length code holds tc - 1 in four bits and the trailing ones in two: tc = 5 with
      // t1 = 2 gives 18. An empty block takes 3, a value no other pair yields, since tc = 1 allows
      // at most one trailing one.
      s.put(tc == 0 ? 3u : static_cast<uint32_t>(((tc - 1) << 2) | t1), 6);
    } else {
      s.put(static_cast<uint32_t>(cavlc_coeff_token_tables[1][cls][t1][tc]),
            static_cast<uint32_t>(cavlc_coeff_token_tables[0][cls][t1][tc]));
    }
  }
  if (tc == 0) return;
  if (t1 > 0) {
    uint32_t signs = 0;
    // Signs, like the levels and runs after them, are sent from the last level of the scan back to
    // the first.
    for (int32_t i = 0; i < t1; ++i) signs = (signs << 1) | (b.level[tc - 1 - i] < 0 ? 1u : 0u);
    s.put(signs, static_cast<uint32_t>(t1));
  }
  uint32_t suffix_length =
      (tc > 10 && t1 < 3 && chroma_dc_format != 1 && chroma_dc_format != 2) ? 1 : 0;
  bool first = true;
  for (int32_t i = tc - 1 - t1; i >= 0; --i) {
    const int32_t v = b.level[i];
    const uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
    // With fewer than three trailing ones, the next level cannot be ±1, or it would have been
    // counted as one. Its magnitude is therefore at least 2 and is sent one smaller. With three, a
    // further ±1 is possible and nothing is taken off.
    const uint32_t coded = (first && t1 < 3) ? m - 1 : m;
    const uint32_t negative = v < 0 ? 1u : 0u;
    if (suffix_length == 0) {
      level_vlc0(s, coded, negative);
    } else {
      level_vlcn(s, coded, negative, suffix_length);
    }
    // Both tests use the full magnitude m, not the reduced one. The second gives a first level of
    // 4 or more an extra step, up to suffixLength 2. The last threshold has to be one no level
    // exceeds, as a step beyond 6 would leave the table's seven entries.
    if (static_cast<int32_t>(m) > cavlc_suffix_length_thresholds[suffix_length]) ++suffix_length;
    if (first && m >= 4 && suffix_length < 2) ++suffix_length;
    first = false;
  }
  // A full block has no zeros, so neither total_zeros nor any run is sent for it.
  if (tc < max_coeff) {
    const int32_t tz = b.total_zeros;
    if (chroma_dc_format > 0) {
      const int32_t f = chroma_dc_format - 1;
      s.put(static_cast<uint32_t>(cavlc_chroma_dc_total_zeros_tables[1][f][tc][tz]),
            static_cast<uint32_t>(cavlc_chroma_dc_total_zeros_tables[0][f][tc][tz]));
    } else {
      s.put(static_cast<uint32_t>(cavlc_total_zeros_tables[1][tc][tz]),
            static_cast<uint32_t>(cavlc_total_zeros_tables[0][tc][tz]));
    }
    // The run before the first level is not sent, as it is whatever zeros are left. Runs 1, 1, 0
    // with two zeros send 0 and then 1, both with two zeros left, and the last zero is implied.
    int32_t zeros_left = tz;
    for (int32_t i = tc - 1; i > 0 && zeros_left > 0; --i) {
      const int32_t r = b.run[i];
      const int32_t row = cavlc_zeros_left_row[zeros_left];
      s.put(static_cast<uint32_t>(cavlc_run_before_table[1][row][r]),
            static_cast<uint32_t>(cavlc_run_before_table[0][row][r]));
      zeros_left -= r;
    }
  }
  // The cursor stops right after the last non-zero level, so the next block must start there, with
  // no trailing zeros stored between. An empty block returns earlier and takes nothing from the
  // stream.
  ctx->coeff_cursor += b.total_zeros + tc;
}

// Chooses the nC grid by block kind. Chroma DC blocks have their own coeff_token tables and need
// no nC, so they leave the switch early. The luma DC block predicts from the position it is given,
// which is (0, 0) in code_luma_residual.
template <typename Sink>
void code_residual_block(Sink& s, EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                         int32_t component, int32_t tc) {
  int32_t nc = 0;
  switch (kind) {
    case kBlockLumaDc16x16:
    case kBlockLumaAc16x16:
    case kBlockLuma4x4:
      nc = cavlc_predict_nc_luma(ctx, x, y);
      break;
    case kBlockChromaAc420:
      nc = cavlc_predict_nc_chroma_ac_420(ctx, x, y, component);
      break;
    case kBlockChromaAc422:
      nc = cavlc_predict_nc_chroma_ac_422(ctx, x, y, component);
      break;
    case kBlockChromaAc444:
      nc = cavlc_predict_nc_chroma_ac_444(ctx, x, y, component);
      break;
    case kBlockChromaDc420:
    case kBlockChromaDc422:
    case kBlockChromaDc444:
      code_block(s, ctx, tc, kBlockMaxCoeff[kind], 0,
                 kind == kBlockChromaDc420 ? 1 : (kind == kBlockChromaDc422 ? 2 : 3));
      return;
    default:
      break;
  }
  code_block(s, ctx, tc, kBlockMaxCoeff[kind], nc, 0);
}

template <typename Sink>
void code_chroma_dc(Sink& s, EntropyContext* ctx, int32_t component) {
  const MacroblockInfo* mb = ctx->mb;
  const int32_t tc = component == 0 ? mb->dc_count_cb : mb->dc_count_cr;
  const int32_t f = ctx->chroma_format_idc;
  const int32_t n = f == 1 ? 4 : (f == 2 ? 8 : 16);
  code_block(s, ctx, tc, n, 0, f);
}

template <typename Sink>
void code_luma_residual(Sink& s, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const bool i16 = (mb->flags & kMbIntra16x16) != 0;
  // The DC block is coded whatever cbp says; the cbp bits govern only the blocks below.
  if (i16) code_residual_block(s, ctx, kBlockLumaDc16x16, 0, 0, 0, mb->dc_count_y);
  const int32_t kind = i16 ? kBlockLumaAc16x16 : kBlockLuma4x4;
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    // Blocks of a clear bit send nothing, yet their counts are still read for the nC of later
    // blocks, so the record has to hold 0 for them. A macroblock with the 8x8 transform takes this
    // path too, so its levels must stand in the stream as four 4x4-sized blocks per quarter.
    if (!(mb->cbp & (1u << b8))) continue;
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t y = kLumaBlockOrder[4 * b8 + k][0], x = kLumaBlockOrder[4 * b8 + k][1];
      code_residual_block(s, ctx, kind, x, y, 0, mb->total_coeff_y[4 * x + y]);
    }
  }
}

template <typename Sink>
void code_chroma_residual(Sink& s, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const int32_t f = ctx->chroma_format_idc;
  // The chroma part of cbp is 0 for no residual, 1 for DC only and 2 for DC and AC. Both DC blocks
  // come before the first AC block, and the coefficient stream must be laid out in that order.
  const uint32_t chroma = mb->cbp >> 4;
  if (f == 0 || chroma == 0) return;
  code_chroma_dc(s, ctx, 0);
  code_chroma_dc(s, ctx, 1);
  if (chroma < 2) return;
  for (int32_t c = 0; c < 2; ++c) {
    const uint8_t* tc = c == 0 ? mb->total_coeff_cb : mb->total_coeff_cr;
    if (f == 1) {
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t x = k & 1, y = k >> 1;
        code_residual_block(s, ctx, kBlockChromaAc420, x, y, c, tc[4 * x + y]);
      }
    } else if (f == 2) {
      for (int32_t k = 0; k < 8; ++k) {
        // The blocks run in raster order over two columns and four rows: k = 5 is column 1, row 2,
        // with its count at index 6.
        const int32_t x = k & 1, y = k >> 1;
        code_residual_block(s, ctx, kBlockChromaAc422, x, y, c, tc[4 * x + y]);
      }
    } else {
      for (int32_t k = 0; k < 16; ++k) {
        const int32_t y = kLumaBlockOrder[k][0], x = kLumaBlockOrder[k][1];
        code_residual_block(s, ctx, kBlockChromaAc444, x, y, c, tc[4 * x + y]);
      }
    }
  }
}

template <typename Sink>
void code_intra_pred_modes(Sink& s, const MacroblockInfo* mb) {
  const bool t8 = (mb->flags & kMbTransform8x8) != 0;
  for (int32_t k = 0; k < (t8 ? 4 : 16); ++k) {
    // The modes are stored by row, at x + 4 * y, unlike the coefficient counts. With the 8x8
    // transform, the mode of each quarter is read at its top-left 4x4 block: indices 0, 2, 8 and
    // 10.
    const int32_t idx =
        t8 ? 2 * (k & 1) + 8 * (k >> 1) : kLumaBlockOrder[k][1] + 4 * kLumaBlockOrder[k][0];
    const uint32_t mode = mb->intra_modes[idx][0], mpm = mb->intra_modes[idx][1];
    if (mode == mpm) {
      s.put(1, 1);
    } else {
      // The four bits are a 0 flag and the 3-bit remaining mode. The predicted mode is left out of
      // the numbering, so that 0 to 8 fits: with mpm = 2, mode 1 stays 1 and mode 8 becomes 7.
      s.put(mode - (mode > mpm ? 1u : 0u), 4);
    }
  }
}

inline uint32_t b_sub_mb_type(const MacroblockInfo* mb, int32_t b8) {
  const bool l0 = mb->mv[0][b8].ref_idx >= 0, l1 = mb->mv[1][b8].ref_idx >= 0;
  return l0 && l1 ? 3u : (l1 ? 2u : 1u);
}

// Returns false for a skipped macroblock.
template <typename Sink>
bool code_mb_header(Sink& s, EntropyContext* ctx) {
  MacroblockInfo* mb = ctx->mb;
  const bool inter_slice = ctx->slice_type != kSliceI;
  if (inter_slice && (mb->flags & kMbSkip)) {
    // A skipped macroblock only lengthens the run, which is sent ahead of the next coded
    // macroblock. At the end of the slice none follows, so the run is sent at once.
    ctx->skip_run += 1;
    if (ctx->last_mb_in_slice) put_ue(s, ctx->skip_run);
    return false;
  }
  if (inter_slice) {
    put_ue(s, ctx->skip_run);
    ctx->skip_run = 0;
  }
  if (ctx->mbaff) {
    // The flag is coded for the top macroblock of a pair, and for the bottom one when the top one
    // was skipped. The top one is the record before the bottom one, so the counter, which has no
    // previous macroblock, decides exactly as the writer does.
    const bool bottom = (mb->mb_addr & 1) != 0;
    if (!bottom || (mb[-1].flags & kMbSkip)) s.put((mb->flags & kMbField) ? 1 : 0, 1);
  }
  // In P slices the record's mb_type is one above the code number, so a coded macroblock must hold
  // at least 1 there.
  put_ue(s, ctx->slice_type == kSliceP ? mb->mb_type - 1u : mb->mb_type);
  if (mb->flags & kMbInter8x8) {
    for (int32_t b8 = 0; b8 < 4; ++b8) {
      if (ctx->slice_type == kSliceP) {
        // A single 1 bit is ue(0), the P sub-macroblock type of an undivided 8x8 block.
        s.put(1, 1);
      } else {
        put_ue(s, b_sub_mb_type(mb, b8));
      }
    }
  }
  if (mb->flags & kMbIntraNxN) {
    // The flag has to precede the modes, since it decides whether 4 or 16 of them follow.
    if (ctx->transform_8x8_mode) s.put((mb->flags & kMbTransform8x8) ? 1 : 0, 1);
    code_intra_pred_modes(s, mb);
  }
  if ((mb->flags & (kMbIntraNxN | kMbIntra16x16)) && ctx->chroma_format_idc != 0) {
    put_ue(s, mb->intra_chroma_mode);
  }
  return true;
}

template <typename Sink>
void code_mb_pred_inter(Sink& s, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  // Entry 0 is the number of partitions, and the entries after it are the 8x8 blocks whose motion
  // stands for each partition.
  const int32_t* blocks = kPartitionBlocks[mb->partition_shape & 3];
  for (int32_t list = 0; list < 2; ++list) {
    const int32_t n = ctx->num_ref_active[list];
    // With a single active reference the index can only be 0 and is not sent. With two it is one
    // inverted bit, 1 for index 0; with more it is ue(v).
    if (n < 2) continue;
    for (int32_t k = 1; k <= blocks[0]; ++k) {
      const int32_t ref = mb->mv[list][blocks[k]].ref_idx;
      if (ref < 0) continue;
      if (n == 2) {
        s.put(1u - static_cast<uint32_t>(ref), 1);
      } else {
        put_ue(s, static_cast<uint32_t>(ref));
      }
    }
  }
  // The differences follow in a loop of their own, because the syntax wants the reference indices
  // of both lists before the first mvd.
  for (int32_t list = 0; list < 2; ++list) {
    if (ctx->num_ref_active[list] < 1) continue;
    for (int32_t k = 1; k <= blocks[0]; ++k) {
      const int32_t b8 = blocks[k];
      if (mb->mv[list][b8].ref_idx < 0) continue;
      put_se(s, mb->mvd[list][b8][0]);
      put_se(s, mb->mvd[list][b8][1]);
    }
  }
}

// Returns true when no mb_qp_delta was coded.
template <typename Sink>
bool code_mb_qp_delta(Sink& s, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  if (!entropy_codes_qp_delta(mb)) {
    // qp_pred stays as it was, so the next coded delta is still relative to the last QP that was
    // sent.
    ctx->last_qp_delta = 0;
    return true;
  }
  const int32_t d = entropy_wrap_qp_delta(mb->plane_qp[0].qp, ctx->qp_pred, ctx->bit_depth_luma);
  put_se(s, d);
  ctx->qp_pred = mb->plane_qp[0].qp;
  ctx->last_qp_delta = d;
  return false;
}

template <typename Sink>
void code_pcm(Sink& s, EntropyContext* ctx) {
  s.align();
  const int32_t f = ctx->chroma_format_idc;
  const uint32_t chroma = f == 0 ? 0u : (f == 1 ? 64u : (f == 2 ? 128u : 256u));
  const uint32_t bdl = static_cast<uint32_t>(ctx->bit_depth_luma);
  const uint32_t bdc = static_cast<uint32_t>(ctx->bit_depth_chroma);
  if constexpr (Sink::kWriting) {
    const int16_t* p = ctx->coeff_cursor;
    // Samples are held as int16_t and widen with their sign, so the mask keeps high bits out of
    // the neighbouring codes.
    const uint32_t ml = (1u << bdl) - 1u, mc = (1u << bdc) - 1u;
    for (uint32_t i = 0; i < 256; ++i) s.put(static_cast<uint32_t>(p[i]) & ml, bdl);
    for (uint32_t i = 0; i < 2 * chroma; ++i) s.put(static_cast<uint32_t>(p[256 + i]) & mc, bdc);
  } else {
    // One put covers the whole payload: 8-bit 4:2:0 gives 256 * 8 + 128 * 8 = 3072 bits.
    s.put(0, 256 * bdl + 2 * chroma * bdc);
  }
  ctx->coeff_cursor += 256 + 2 * chroma;
}

// The macroblock in element order. Returns the bits of the header part (up to and including
// mb_qp_delta) through *header_end.
template <typename Sink>
void code_macroblock(Sink& s, EntropyContext* ctx, uint32_t* header_end, bool* skipped,
                     bool* no_qp_delta) {
  // The neighbours must be loaded first, as the nC predictions further down read them.
  entropy_load_neighbours(ctx);
  MacroblockInfo* mb = ctx->mb;
  *skipped = !code_mb_header(s, ctx);
  if (*skipped) {
    ctx->last_qp_delta = 0;
    *no_qp_delta = true;
    *header_end = s.position();
    return;
  }
  if (mb->flags & (kMbInter | kMbInter8x8)) code_mb_pred_inter(s, ctx);
  // Intra 16x16 carries its cbp within mb_type, and I_PCM has none.
  if (!(mb->flags & (kMbIntra16x16 | kMbIPcm))) {
    const uint32_t cbp = mb->cbp;
    const bool intra = (mb->flags & kMbIntraNxN) != 0;
    const int32_t code_num = ctx->chroma_format_idc == 0
                                 ? cbp_code_num_table_mono[cbp & 15][intra ? 0 : 1]
                                 : cbp_code_num_table[cbp][intra ? 0 : 1];
    put_ue(s, static_cast<uint32_t>(code_num));
    // The inter transform flag is sent only when some luma is coded. Intra NxN has already sent
    // its own in the header.
    if (ctx->transform_8x8_mode &&
        (mb->flags & (kMbInter | kMbInter8x8 | kMbSkip | kMbDirect16x16)) && (cbp & 15)) {
      s.put((mb->flags & kMbTransform8x8) ? 1 : 0, 1);
    }
  }
  *no_qp_delta = code_mb_qp_delta(s, ctx);
  *header_end = s.position();
  if (mb->flags & kMbIPcm) {
    code_pcm(s, ctx);
    return;
  }
  code_luma_residual(s, ctx);
  code_chroma_residual(s, ctx);
}

}  // namespace

int32_t cavlc_predict_nc_luma(const EntropyContext* ctx, int32_t x, int32_t y) {
  return nc_from_neighbours(ctx, ctx->mb->total_coeff_y, plane_y, x, y, 4, 4);
}
int32_t cavlc_predict_nc_chroma_ac_420(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c) {
  return nc_chroma(ctx, x, y, c, 2, 2);
}
int32_t cavlc_predict_nc_chroma_ac_422(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c) {
  return nc_chroma(ctx, x, y, c, 2, 4);
}
int32_t cavlc_predict_nc_chroma_ac_444(const EntropyContext* ctx, int32_t x, int32_t y, int32_t c) {
  return nc_chroma(ctx, x, y, c, 4, 4);
}

void cavlc_write_residual_block(EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                                int32_t component, int32_t total_coeff) {
  WriteSink s{ctx->writer};
  code_residual_block(s, ctx, kind, x, y, component, total_coeff);
}

// Adds to bit_count without clearing it, so the counts of several blocks can be summed.
void cavlc_count_residual_block(EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                                int32_t component, int32_t total_coeff) {
  CountSink s{ctx->writer};
  code_residual_block(s, ctx, kind, x, y, component, total_coeff);
}

void cavlc_write_level_vlc0(BitWriter* w, int32_t level) {
  WriteSink s{w};
  level_vlc0(s, static_cast<uint32_t>(level < 0 ? -level : level), level < 0 ? 1u : 0u);
}

void cavlc_write_level_vlcn(BitWriter* w, int32_t level, uint32_t suffix_length) {
  WriteSink s{w};
  level_vlcn(s, static_cast<uint32_t>(level < 0 ? -level : level), level < 0 ? 1u : 0u,
             suffix_length);
}

uint32_t cavlc_write_macroblock(EntropyContext* ctx) {
  WriteSink s{ctx->writer};
  MacroblockInfo* mb = ctx->mb;
  const uint32_t start = s.position();
  // Kept for the statistics, because the record's QP may be replaced below.
  const int32_t qp = mb->plane_qp[0].qp;
  uint32_t header_end = 0;
  bool skipped = false, no_qp_delta = false;
  code_macroblock(s, ctx, &header_end, &skipped, &no_qp_delta);
  const uint32_t end = s.position();
  // With no delta sent, a decoder keeps the predicted QP, so the record takes it over too.
  if (no_qp_delta) mb->plane_qp[0].qp = static_cast<int8_t>(ctx->qp_pred);
  if (skipped) {
    // A skipped macroblock has no header share: its bits, if any, are the skip run sent at the end
    // of the slice.
    entropy_update_stats(ctx, qp, 0, end - start);
  } else {
    entropy_update_stats(ctx, qp, header_end - start, end - header_end);
  }
  return end - start;
}

// Counting moves the context on as writing does: skip_run, qp_pred, last_qp_delta and coeff_cursor
// all change. A caller that wants to code the macroblock afterwards needs a separate context or
// has to restore these.
int32_t cavlc_estimate_macroblock_bits(EntropyContext* ctx) {
  ctx->writer->bit_count = 0;
  CountSink s{ctx->writer};
  uint32_t header_end = 0;
  bool skipped = false, no_qp_delta = false;
  code_macroblock(s, ctx, &header_end, &skipped, &no_qp_delta);
  return static_cast<int32_t>(ctx->writer->bit_count);
}
