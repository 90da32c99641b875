/*
 * Filters one plane of one macroblock in place: left edge, internal vertical edges, top edge,
 * internal horizontal edges. The entry points choose sample type, largest sample value and MBAFF
 * flag, then run filter_luma or filter_chroma. These turn QP averages into threshold groups and
 * pass each edge with its bS entries to luma_edge or chroma_edge, which pick kernels through
 * Kernels<T>; MBAFF left edges go line by line instead. Boundary strengths and QP averages must
 * already be in the macroblock record, which is only read here.
 */
#include "loopfilter/mb_deblock.h"

#include <cstring>

#include "kernels/cpu.h"
#include "kernels/deblock.h"
#include "loopfilter/deblock_tables.h"

namespace {

// Four bS bytes of 4 seen as one word; the bytes are equal, so the machine's byte order does not
// matter.
constexpr uint32_t kAll4 = 0x04040404u;
constexpr auto kRelaxed = std::memory_order_relaxed;

inline uint32_t word(const uint8_t* b) {
  uint32_t w;
  std::memcpy(&w, b, 4);
  return w;
}
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The kernels of one sample type, loaded once per macroblock.
template <typename T>
struct Kernels;

// 8-bit kernels. luma and luma_strong take one 4-sample segment a call, chroma and chroma_strong
// two lines or columns. The constructor ignores its argument so that the filter templates can
// write k(max) for either sample type.
template <>
struct Kernels<uint8_t> {
  DeblockLumaFn luma_v = g_deblock_luma_vedge_fn.load(kRelaxed);
  DeblockLumaFn luma_h = g_deblock_luma_hedge_fn.load(kRelaxed);
  DeblockChromaFn chroma_v = g_deblock_chroma_vedge_fn.load(kRelaxed);
  DeblockChromaFn chroma_h = g_deblock_chroma_hedge_fn.load(kRelaxed);
  // Gate for the methods that name an _ssse3 kernel directly (luma_x4, chroma_v8, luma_strong_x4,
  // chroma_strong8, chroma_h_x4): they have no fallback of their own, so callers must test multi
  // first.
  bool multi = deblock_ssse3_installed();
  int max;
  explicit Kernels(int) : max(255) {}

  void luma(bool vertical, uint8_t* p, int s, int a, int b, int tc0, uint8_t* scratch) const {
    (vertical ? luma_v : luma_h)(p, s, a, b, tc0, scratch);
  }
  void luma_strong(bool vertical, uint8_t* p, int s, int a, int b) const {
    (vertical ? deblock_luma_vedge_strong_c : deblock_luma_hedge_strong_c)(p, s, a, b);
  }
  void chroma(bool vertical, uint8_t* p, int s, int a, int b, int tc0) const {
    (vertical ? chroma_v : chroma_h)(p, s, a, b, tc0);
  }
  void chroma_strong(bool vertical, uint8_t* p, int s, int a, int b) const {
    (vertical ? deblock_chroma_vedge_strong_c : deblock_chroma_hedge_strong_c)(p, s, a, b);
  }
  void luma_line(uint8_t* p, int a, int b, int bs, int tc0) const {
    if (bs == 4) deblock_luma_vedge_line_strong_c(p, 0, a, b, 0);
    else deblock_luma_vedge_line_c(p, 0, a, b, tc0);
  }
  void chroma_line(uint8_t* p, int a, int b, int bs, int tc0) const {
    if (bs == 4) deblock_chroma_vedge_line_strong_c(p, 0, a, b, 0);
    else deblock_chroma_vedge_line_c(p, 0, a, b, tc0);
  }
  void luma_x4(bool vertical, uint8_t* p, int s, int a, int b, const int16_t* tc) const {
    (vertical ? deblock_luma_vedge_x4_ssse3 : deblock_luma_hedge_x4_ssse3)(p, s, a, b, tc);
  }
  void chroma_v8(uint8_t* p, int s, int a, int b, const int16_t* tc) const {
    deblock_chroma_vedge_x4_ssse3(p, s, a, b, tc);
  }
  void luma_strong_x4(bool vertical, uint8_t* p, int s, int a, int b) const {
    (vertical ? deblock_luma_vedge_strong_x4_ssse3 : deblock_luma_hedge_strong_x4_ssse3)(p, s, a, b);
  }
  void chroma_strong8(bool vertical, uint8_t* p, int s, int a, int b) const {
    (vertical ? deblock_chroma_vedge_strong_x4_ssse3 : deblock_chroma_hedge_strong_x4_ssse3)(p, s, a,
                                                                                             b);
  }
  // tc0 as the table holds it.
  void chroma_h_x4(uint8_t* p, int s, int a, int b, const uint16_t* tc0,
                   const uint8_t* bs) const {
    deblock_chroma_hedge_x4_ssse3(p, s, a, b, tc0, bs);
  }
};

// 16-bit kernels behind the same methods, so that the templates below compile for either type. The
// normal filters also receive max as the upper clipping limit, 1023 for 10 bits.
template <>
struct Kernels<uint16_t> {
  DeblockLumaHbdFn luma_v = g_deblock_luma_vedge_hbd_fn.load(kRelaxed);
  DeblockLumaHbdFn luma_h = g_deblock_luma_hedge_hbd_fn.load(kRelaxed);
  DeblockChromaHbdFn chroma_v = g_deblock_chroma_vedge_hbd_fn.load(kRelaxed);
  DeblockChromaHbdFn chroma_h = g_deblock_chroma_hedge_hbd_fn.load(kRelaxed);
  bool multi = cpu_has_features(CPU_SSSE3) != 0;
  int max;
  explicit Kernels(int m) : max(m) {}

  void luma(bool vertical, uint16_t* p, int s, int a, int b, int tc0, uint8_t* scratch) const {
    (vertical ? luma_v : luma_h)(p, s, a, b, tc0, scratch, uint16_t(max));
  }
  void luma_strong(bool vertical, uint16_t* p, int s, int a, int b) const {
    (vertical ? deblock_luma_vedge_strong_hbd_c : deblock_luma_hedge_strong_hbd_c)(p, s, a, b);
  }
  void chroma(bool vertical, uint16_t* p, int s, int a, int b, int tc0) const {
    (vertical ? chroma_v : chroma_h)(p, s, a, b, tc0, uint16_t(max));
  }
  void chroma_strong(bool vertical, uint16_t* p, int s, int a, int b) const {
    (vertical ? deblock_chroma_vedge_strong_hbd_c : deblock_chroma_hedge_strong_hbd_c)(p, s, a,
                                                                                         b);
  }
  void luma_line(uint16_t* p, int a, int b, int bs, int tc0) const {
    if (bs == 4) deblock_luma_vedge_line_strong_hbd_c(p, 0, a, b, 0, nullptr, uint16_t(max));
    else deblock_luma_vedge_line_hbd_c(p, 0, a, b, tc0, nullptr, uint16_t(max));
  }
  void chroma_line(uint16_t* p, int a, int b, int bs, int tc0) const {
    if (bs == 4) deblock_chroma_vedge_line_strong_hbd_c(p, 0, a, b, 0, uint16_t(max));
    else deblock_chroma_vedge_line_hbd_c(p, 0, a, b, tc0, uint16_t(max));
  }
  void luma_x4(bool vertical, uint16_t* p, int s, int a, int b, const int16_t* tc) const {
    (vertical ? deblock_luma_vedge_x4_hbd_ssse3 : deblock_luma_hedge_x4_hbd_ssse3)(p, s, a, b, tc,
                                                                                 uint16_t(max));
  }
  void chroma_v8(uint16_t* p, int s, int a, int b, const int16_t* tc) const {
    deblock_chroma_vedge_x4_hbd_ssse3(p, s, a, b, tc, uint16_t(max));
  }
  void luma_strong_x4(bool vertical, uint16_t* p, int s, int a, int b) const {
    (vertical ? deblock_luma_vedge_strong_x4_hbd_ssse3 : deblock_luma_hedge_strong_x4_hbd_ssse3)(
        p, s, a, b);
  }
  void chroma_strong8(bool vertical, uint16_t* p, int s, int a, int b) const {
    (vertical ? deblock_chroma_vedge_strong_x4_hbd_ssse3
              : deblock_chroma_hedge_strong_x4_hbd_ssse3)(p, s, a, b);
  }
  void chroma_h_x4(uint16_t* p, int s, int a, int b, const uint16_t* tc0,
                   const uint8_t* bs) const {
    deblock_chroma_hedge_x4_hbd_ssse3(p, s, a, b, tc0, bs, uint16_t(max));
  }
};

// Thresholds of one edge group from its qPav.
struct Group {
  bool on;
  int alpha, beta, index_a, scale;
  int16_t lane_tc[5];  // by bS: the scaled tC0 of bS 1..3, -1 (no normal filtering) for 0 and 4
  int tc0(int bs) const { return lane_tc[bs]; }
  int tc0_unscaled(int bs) const { return int(tc0_table[index_a][bs - 1]); }
};

// Adds the slice offsets to the averaged QP and clips both indices to the table range. With qpav
// 30, offsets 2 and -4 and scale 4 (10 bits), indexA is 32, indexB is 26, and the table values are
// multiplied by 4.
Group group(int qpav, const DeblockContext* dc, int scale) {
  Group g{};
  g.index_a = clip3(0, 51, qpav + dc->filter_offset_a);
  const int index_b = clip3(0, 51, qpav + dc->filter_offset_b);
  // Below index 16 the standard's alpha' and beta' are 0, and no absolute sample difference is
  // smaller than 0, so the whole group can be skipped.
  g.on = g.index_a >= 16 && index_b >= 16;
  g.alpha = alpha_table[g.index_a] * scale;
  g.beta = beta_table[index_b] * scale;
  g.scale = scale;
  // -1 differs from a real tC0 of 0, which bS 1 has at low indexA and which still allows
  // filtering.
  g.lane_tc[0] = g.lane_tc[4] = -1;
  for (int b = 1; b <= 3; ++b) g.lane_tc[b] = int16_t(int(tc0_table[g.index_a][b - 1]) * scale);
  return g;
}

template <typename T>
T* plane_of(const DeblockContext* dc, int plane, bool aux);
template <>
uint8_t* plane_of<uint8_t>(const DeblockContext* dc, int plane, bool aux) {
  return plane == 0 ? (aux ? dc->aux_y_plane : dc->y_plane)
                    : (plane == 1 ? dc->cb_plane : dc->cr_plane);
}
template <>
uint16_t* plane_of<uint16_t>(const DeblockContext* dc, int plane, bool) {
  return plane == 0 ? dc->y_plane16 : (plane == 1 ? dc->cb_plane16 : dc->cr_plane16);
}

// The luma QP of the macroblock's internal edges: I_PCM samples are filtered as the lowest QP of
// the bit depth.
inline int own_luma_qp(const MacroblockInfo* mb, int max) {
  // Recovers the bit depth from the largest sample: 1023 stops at 10, giving -12 for I_PCM. Even
  // with the standard's largest offset of 12 the index stays below 16, so the internal luma edges
  // of I_PCM are not filtered.
  int bit_depth = 8;
  while ((1 << bit_depth) <= max) ++bit_depth;
  return (mb->flags & kMbIPcm) ? -6 * (bit_depth - 8) : mb->plane_qp[0].qp;
}

// Whether line y of an MBAFF left edge lies against the second macroblock of the left pair
// (whose QP average is qp_left_second_avg).
inline int left_second_for_line(const MacroblockInfo* mb, int y) {
  return (mb->left_pair_mode == kLeftPairFieldOfFrame && (y & 1)) ||
         (mb->left_pair_mode == kLeftPairFrameOfField && y >= 8);
}

// One luma edge of four 4-sample segments. `p` designates p3 of the first segment's first line
// (vertical edge) or column (horizontal edge); segment s starts `seg` samples further per s;
// `s` is the stride across a horizontal edge or along a vertical one.
template <typename T>
void luma_edge(const Kernels<T>& k, bool vertical, T* p, int s, int seg, const uint8_t* bs,
               const Group& g, bool macroblock_edge, uint8_t* scratch) {
  // An all-zero word ends the edge before a sample is read. Edges on the picture border depend on
  // this, because p lies outside the picture there.
  const uint32_t w = word(bs);
  if (!w || !g.on) return;
  // The flag only opens this shortcut; a bS 4 segment on an edge passed with false still gets the
  // strong filter in the loops below.
  if (macroblock_edge && w == kAll4) {
    if (k.multi) {
      k.luma_strong_x4(vertical, p, s, g.alpha, g.beta);
      return;
    }
    for (int i = 0; i < 4; ++i) k.luma_strong(vertical, p + i * seg, s, g.alpha, g.beta);
    return;
  }
  if (k.multi) {
    // The whole edge in one call, one tC0 per line or column; bS 4 segments apart.
    alignas(16) int16_t tc[16];
    for (int i = 0; i < 4; ++i) {
      const int b = bs[i] > 4 ? 0 : bs[i];
      // Lanes of bS 0 and 4 get -1, so luma_x4 leaves them alone and the strong filter's result
      // for a bS 4 segment survives that call.
      const int16_t t = g.lane_tc[b];
      for (int j = 0; j < 4; ++j) tc[4 * i + j] = t;
      if (b == 4) k.luma_strong(vertical, p + i * seg, s, g.alpha, g.beta);
    }
    k.luma_x4(vertical, p, s, g.alpha, g.beta, tc);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const int b = bs[i];
    if (b == 4) {
      k.luma_strong(vertical, p + i * seg, s, g.alpha, g.beta);
    } else if (b) {
      k.luma(vertical, p + i * seg, s, g.alpha, g.beta, g.tc0(b), scratch);
    }
  }
}

// Vertical edges are finished before horizontal ones because the horizontal edges read samples the
// vertical ones have changed; swapping them would alter the picture and break the match with a
// decoder.
template <typename T>
void filter_luma(const DeblockContext* dc, const MacroblockInfo* mb, int max, bool mbaff) {
  const Kernels<T> k(max);
  const int scale = (max + 1) >> 8;
  alignas(64) uint8_t scratch[64];
  const bool field = (mb->flags & kMbField) != 0;
  // Made signed and pointer-wide before any arithmetic, so that row offsets do not wrap at 32 bits
  // and p - 8 * stride moves upwards.
  const intptr_t stride = intptr_t(dc->luma_stride);
  const int s = int(field ? 2 * stride : stride);
  T* base = plane_of<T>(dc, 0, mb->aux_plane != 0);
  T* p = base + intptr_t(mb->pos_y) * stride + mb->pos_x;
  // A skipped P macroblock has one motion vector and no residual, so its internal edges need no
  // filtering. Skipped B macroblocks (slice type 1) may have different motion per block and keep
  // them.
  const bool inner = !((mb->flags & kMbSkip) && dc->slice_type != 1);
  const bool t8 = (mb->flags & kMbTransform8x8) != 0;

  // Left edge.
  if (!mbaff) {
    // Kernels take the sample four before the edge, hence p - 4. Only bs_left[0..3] is used here,
    // one entry per four lines.
    luma_edge(k, true, p - 4, s, 4 * s, mb->bs_left, group(mb->plane_qp[0].qp_left_avg, dc, scale),
              true, scratch);
  } else {
    Group g[2] = {group(mb->plane_qp[0].qp_left_avg, dc, scale),
                  group(mb->qp_left_second_avg[0], dc, scale)};
    // In MBAFF bs_left holds 16 entries, one per line, because neighbouring lines can face
    // different macroblocks of the left pair and so need different thresholds.
    for (int y = 0; y < 16; ++y) {
      const int b = mb->bs_left[y];
      if (!b) continue;
      const Group& gy = g[left_second_for_line(mb, y)];
      if (!gy.on) continue;
      k.luma_line(p - 4 + y * s, gy.alpha, gy.beta, b, b < 4 ? gy.tc0(b) : 0);
    }
  }
  const Group own = group(own_luma_qp(mb, max), dc, scale);
  if (inner) {
    // With the 8x8 transform only e = 1, the edge at column 8, is visited; otherwise e = 0, 1, 2
    // are columns 4, 8 and 12. p + 4 * e is again four samples before the edge.
    for (int e = t8 ? 1 : 0; e < 3; e += t8 ? 3 : 1)
      luma_edge(k, true, p + 4 * e, s, 4 * s, mb->bs_vertical[e], own, false, scratch);
  }
  // Top edge.
  const Group top = group(mb->plane_qp[0].qp_top_avg, dc, scale);
  // A nonzero bs_top_second means the top edge is filtered once per field of the pair above.
  if (mbaff && word(mb->bs_top_second)) {
    const int s2 = int(2 * stride);
    // First field: rows -8, -6, -4, -2 above the edge and 0, 2, 4 and so on below it.
    luma_edge(k, false, p - 8 * stride, s2, 4, mb->bs_top, top, true, scratch);
    // Second field: rows -7, -5, -3, -1 and 1, 3, 5 and so on, with its own bS entries and QP
    // average.
    luma_edge(k, false, p - 7 * stride, s2, 4, mb->bs_top_second,
              group(mb->qp_top_second_avg[0], dc, scale), false, scratch);
  } else {
    luma_edge(k, false, p - 4 * s, s, 4, mb->bs_top, top, true, scratch);
  }
  if (inner) {
    for (int e = t8 ? 1 : 0; e < 3; e += t8 ? 3 : 1)
      luma_edge(k, false, p + 4 * e * s, s, 4, mb->bs_horizontal[e], own, false, scratch);
  }
}

// One chroma edge: four bS segments of `n` lines or columns each (2 or 4), filtered two at a
// time; horizontal 4:2:0 and 4:2:2 edges go to the four-segment kernel when it is there.
template <typename T>
void chroma_edge(const Kernels<T>& k, bool vertical, T* p, int s, int n, const uint8_t* bs,
                 const Group& g, bool macroblock_edge) {
  const uint32_t w = word(bs);
  if (!w || !g.on) return;
  const int step = vertical ? s : 1;  // from one line (column) to the next along the edge
  if (macroblock_edge && w == kAll4) {
    if (k.multi) {
      for (int l = 0; l < 4 * n; l += 8) k.chroma_strong8(vertical, p + l * step, s, g.alpha, g.beta);
      return;
    }
    for (int i = 0; i < 2 * n; ++i) k.chroma_strong(vertical, p + i * 2 * step, s, g.alpha, g.beta);
    return;
  }
  // One bS of 4 sends the whole edge to the pairwise loop, since the calls here do normal
  // filtering only.
  if (k.multi && bs[0] < 4 && bs[1] < 4 && bs[2] < 4 && bs[3] < 4) {
    if (!vertical && n == 2) {
      uint16_t tc[4];
      // bS travels along with tC0, because a tC0 of 0 alone cannot tell bS 0 from a low-QP bS 1.
      for (int i = 0; i < 4; ++i) tc[i] = uint16_t(bs[i] ? g.tc0_unscaled(bs[i]) : 0);
      k.chroma_h_x4(p, s, g.alpha, g.beta, tc, bs);
      return;
    }
    if (vertical) {
      // 8 lines a call, one tC0 per line.
      alignas(16) int16_t tc[16];
      // With n = 2, bS entry 1 fills tc[2..3]; with n = 4 it fills tc[4..7], and a second call
      // starts at tc + 8.
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < n; ++j) tc[n * i + j] = g.lane_tc[bs[i]];
      for (int l = 0; l < 4 * n; l += 8) k.chroma_v8(p + l * s, s, g.alpha, g.beta, tc + l);
      return;
    }
  }
  // Pairwise path for edges with a bS of 4, for horizontal 4:4:4 edges and for when multi is
  // false. For n = 4, segment 1 is filtered at offsets 4 and 6.
  for (int i = 0; i < 4; ++i) {
    const int b = bs[i];
    if (!b) continue;
    for (int j = 0; j < n; j += 2) {
      T* q = p + (i * n + j) * step;
      if (b == 4) {
        k.chroma_strong(vertical, q, s, g.alpha, g.beta);
      } else {
        k.chroma(vertical, q, s, g.alpha, g.beta, g.tc0(b));
      }
    }
  }
}

// The bs_left entry of chroma line c on an MBAFF left edge.
inline int chroma_left_entry(const MacroblockInfo* mb, int format, int c) {
  if (format != 1) return c;
  if ((mb->flags & kMbField) && mb->left_pair_mode == kLeftPairFrameOfField) return 2 * c;
  return (c & 1) + 4 * (c >> 1);
}

template <typename T>
void filter_chroma(const DeblockContext* dc, const MacroblockInfo* mb, int plane, int format,
                   int max, bool mbaff) {
  const Kernels<T> k(max);
  const int scale = (max + 1) >> 8;
  const bool field = (mb->flags & kMbField) != 0;
  const intptr_t stride = intptr_t(dc->chroma_stride);
  const int s = int(field ? 2 * stride : stride);
  T* p = plane_of<T>(dc, 1 + plane, false) + intptr_t(mb->pos_cy) * stride + mb->pos_cx;
  const bool inner = !((mb->flags & kMbSkip) && dc->slice_type != 1);
  const MbPlaneQp& q = mb->plane_qp[1 + plane];
  const int height = format == 1 ? 8 : 16;
  const int lines = format == 1 ? 2 : 4;    // chroma lines per bS segment of a vertical edge
  const int columns = format == 3 ? 4 : 2;  // chroma columns per bS segment of a horizontal edge

  if (!mbaff) {
    chroma_edge(k, true, p - 4, s, lines, mb->bs_left, group(q.qp_left_avg, dc, scale), true);
  } else {
    for (int c = 0; c < height; ++c) {
      // The luma line y, not the chroma line c, decides the neighbour below, so that bS and QP
      // average belong to the same left macroblock.
      const int y = chroma_left_entry(mb, format, c);
      const int b = mb->bs_left[y];
      if (!b) continue;
      const Group g = group(left_second_for_line(mb, y) ? mb->qp_left_second_avg[1 + plane]
                                                        : q.qp_left_avg,
                            dc, scale);
      if (!g.on) continue;
      k.chroma_line(p - 4 + c * s, g.alpha, g.beta, b, b < 4 ? g.tc0(b) : 0);
    }
  }
  const Group own = group(q.qp, dc, scale);
  if (inner) {
    if (format == 3) {
      for (int e = 0; e < 3; ++e)
        chroma_edge(k, true, p + 4 * (e + 1) - 4, s, lines, mb->bs_vertical[e], own, false);
    } else {
      // Chroma 8 samples wide has one internal vertical edge, at column 4; it corresponds to luma
      // column 8 and takes that edge's bS.
      chroma_edge(k, true, p, s, lines, mb->bs_vertical[1], own, false);
    }
  }
  const Group top = group(q.qp_top_avg, dc, scale);
  if (mbaff && word(mb->bs_top_second)) {
    const int s2 = int(2 * stride);
    chroma_edge(k, false, p - 8 * stride, s2, columns, mb->bs_top, top, true);
    chroma_edge(k, false, p - 7 * stride, s2, columns, mb->bs_top_second,
                group(mb->qp_top_second_avg[1 + plane], dc, scale), false);
  } else {
    chroma_edge(k, false, p - 4 * s, s, columns, mb->bs_top, top, true);
  }
  if (inner) {
    if (format == 1) {
      chroma_edge(k, false, p, s, columns, mb->bs_horizontal[1], own, false);
    } else {
      for (int e = 0; e < 3; ++e)
        chroma_edge(k, false, p + intptr_t(4 * e) * s, s, columns, mb->bs_horizontal[e], own,
                    false);
    }
  }
}

}  // namespace

void lf_filter_mb_luma(const DeblockContext* dc, const MacroblockInfo* mb) {
  filter_luma<uint8_t>(dc, mb, 255, false);
}
void lf_filter_mb_luma_hbd(const DeblockContext* dc, const MacroblockInfo* mb, uint16_t max) {
  filter_luma<uint16_t>(dc, mb, max, false);
}
void lf_filter_mb_luma_mbaff(const DeblockContext* dc, const MacroblockInfo* mb) {
  filter_luma<uint8_t>(dc, mb, 255, true);
}
void lf_filter_mb_luma_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                 uint16_t max) {
  filter_luma<uint16_t>(dc, mb, max, true);
}

// Each expansion defines four functions for one format: 8-bit and 16-bit, each with and without
// MBAFF. idc must be the chroma_format_idc, since filter_chroma takes the edge layout from it.
#define ENC_AVC_CHROMA_FILTERS(fmt, idc)                                                        \
  void lf_filter_mb_chroma##fmt(const DeblockContext* dc, const MacroblockInfo* mb,             \
                                int32_t plane) {                                                \
    filter_chroma<uint8_t>(dc, mb, plane, idc, 255, false);                                     \
  }                                                                                             \
  void lf_filter_mb_chroma##fmt##_hbd(const DeblockContext* dc, const MacroblockInfo* mb,       \
                                      int32_t plane, uint16_t max) {                            \
    filter_chroma<uint16_t>(dc, mb, plane, idc, max, false);                                    \
  }                                                                                             \
  void lf_filter_mb_chroma##fmt##_mbaff(const DeblockContext* dc, const MacroblockInfo* mb,     \
                                        int32_t plane) {                                        \
    filter_chroma<uint8_t>(dc, mb, plane, idc, 255, true);                                      \
  }                                                                                             \
  void lf_filter_mb_chroma##fmt##_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb, \
                                            int32_t plane, uint16_t max) {                      \
    filter_chroma<uint16_t>(dc, mb, plane, idc, max, true);                                     \
  }
ENC_AVC_CHROMA_FILTERS(420, 1)
ENC_AVC_CHROMA_FILTERS(422, 2)
ENC_AVC_CHROMA_FILTERS(444, 3)
#undef ENC_AVC_CHROMA_FILTERS

void lf_filter_mb_luma_plane(const DeblockContext* dc, const MacroblockInfo* mb,
                             const DeblockFormat* f) {
  if (f->bit_depth_luma > 8) {
    filter_luma<uint16_t>(dc, mb, (1 << f->bit_depth_luma) - 1, f->mbaff != 0);
  } else {
    filter_luma<uint8_t>(dc, mb, 255, f->mbaff != 0);
  }
}

void lf_filter_mb_chroma_plane(const DeblockContext* dc, const MacroblockInfo* mb,
                               const DeblockFormat* f, int32_t plane) {
  const int format = f->chroma_format_idc;
  if (format < 1 || format > 3) return;
  // Chroma depth is tested apart from luma depth, since a stream may keep one in 8-bit planes and
  // the other in 16-bit ones.
  if (f->bit_depth_chroma > 8) {
    filter_chroma<uint16_t>(dc, mb, plane, format, (1 << f->bit_depth_chroma) - 1, f->mbaff != 0);
  } else {
    filter_chroma<uint8_t>(dc, mb, plane, format, 255, f->mbaff != 0);
  }
}

void lf_filter_mb(const DeblockContext* dc, const MacroblockInfo* mb, const DeblockFormat* f) {
  if (!mb->filter_edges) return;
  lf_filter_mb_luma_plane(dc, mb, f);
  // An auxiliary coded picture has luma only.
  if (mb->aux_plane) return;
  lf_filter_mb_chroma_plane(dc, mb, f, 0);
  lf_filter_mb_chroma_plane(dc, mb, f, 1);
}
