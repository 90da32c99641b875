// Scalar intra prediction kernels (the reference for every other version), their tables, the
// dispatch pointers and the installer.
#include "kernels/intra_pred.h"

#include "kernels/cpu.h"

namespace {

// The largest sample value: a constant 255 for 8-bit samples, where max is ignored, and the
// caller's max for 16-bit ones.
template <typename P>
constexpr int32_t sample_max(int32_t max) {
  return sizeof(P) == 1 ? 255 : max;
}

template <typename P>
inline P clip_sample(int32_t v, int32_t max) {
  const int32_t m = sample_max<P>(max);
  return static_cast<P>(v < 0 ? 0 : (v > m ? m : v));
}

// Both taps round to nearest with halves going up: tap3(10, 20, 40) is 92 >> 2 = 23. They work in
// 32 bits, so sums of 16-bit samples cannot overflow.
inline int32_t tap3(int32_t a, int32_t b, int32_t c) { return (a + 2 * b + c + 2) >> 2; }
inline int32_t tap2(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// ---- Block fills shared by luma and chroma ---------------------------------------------------

template <typename P, int W, int H>
void pred_v(P* dst, const P* top, const P*, int32_t) {
  // The prediction is written densely: the row pitch of dst is W, not a picture stride. This holds
  // for every block kernel here.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) dst[y * W + x] = top[x];
}

template <typename P, int W, int H>
void pred_h(P* dst, const P*, const P* left, int32_t) {
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) dst[y * W + x] = left[y];
}

// Plane prediction of a W x H block (16x16 luma and 4:4:4 chroma, 8x8 for 4:2:0, 8x16 for
// 4:2:2): xCF / yCF are 4 for a 16-sample side, the gradient multiplier 5 for a 16-sample side
// and 34 for an 8-sample side.
template <typename P, int W, int H>
void pred_plane(P* dst, const P* top, const P* left, int32_t max) {
  // These offsets move the gradient centre to the middle of the side: column 3 for 8 samples,
  // column 7 for 16.
  constexpr int xcf = W == 16 ? 4 : 0;
  constexpr int ycf = H == 16 ? 4 : 0;
  constexpr int bm = W == 16 ? 5 : 34;
  constexpr int cm = H == 16 ? 5 : 34;
  int32_t gh = 0, gv = 0;
  // The last step reads index -1 (for W = 16, i = 7 takes top[15] - top[-1]), so the corner sample
  // must be stored before both top and left.
  for (int i = 0; i <= 3 + xcf; ++i) gh += (i + 1) * (top[4 + xcf + i] - top[2 + xcf - i]);
  for (int i = 0; i <= 3 + ycf; ++i) gv += (i + 1) * (left[4 + ycf + i] - left[2 + ycf - i]);
  // The two end samples are weighted by 16 each, so the final shift by 5 yields their average
  // before the slopes are added.
  const int32_t a = 16 * (left[H - 1] + top[W - 1]);
  // b and c are slopes in 1/32 sample per step. A top edge rising by 2 per sample gives gh = 816
  // for W = 16, and (5 * 816 + 32) >> 6 = 64; for W = 8 it gives gh = 120, and 34 * 120 leads to
  // the same 64.
  const int32_t b = (bm * gh + 32) >> 6;
  const int32_t c = (cm * gv + 32) >> 6;
  // The plane is extrapolated from the edges and can leave the sample range, so each value is
  // clipped.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      dst[y * W + x] = clip_sample<P>((a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5, max);
}

// ---- 16x16 luma DC -----------------------------------------------------------------------------

template <typename P>
void pred16_dc(P* dst, const P* a, const P* b, int32_t max) {
  // 16 is half of the divisor 32. The two edges are simply added, so their order does not matter,
  // and passing one edge twice gives the rounded mean of that edge alone.
  int32_t s = 16;
  for (int i = 0; i < 16; ++i) s += a[i] + b[i];
  s >>= 5;
  // The mean of samples within the range cannot exceed the maximum; the bound acts only when the
  // inputs themselves are larger.
  if (s > sample_max<P>(max)) s = sample_max<P>(max);
  for (int i = 0; i < 256; ++i) dst[i] = static_cast<P>(s);
}

// ---- Chroma DC: fill each 4x4 block with its precomputed value ---------------------------------

template <typename P, int W, int H>
void chroma_dc(P* dst, const P* first, const P* second, int32_t) {
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The layout of the DC values depends on the block shape. For 8x8, first and second are the
      // upper and lower block rows; for 8x16 they are the left and right block columns. For 16x16,
      // first holds all 16 values column by column and second is not read: sample (9, 5) has bx =
      // 2, by = 1 and takes first[9].
      const int bx = x >> 2, by = y >> 2;
      P v;
      if (W == 8 && H == 8)
        v = (by == 0 ? first : second)[bx];
      else if (W == 8)
        v = (bx == 0 ? first : second)[by];
      else
        v = first[4 * bx + by];
      dst[y * W + x] = v;
    }
}

// ---- 4x4 and 8x8 luma modes (N = 4 or 8), literal forms of the prediction equations ------------
// p(x, -1) = top[x] for x = -1..2N-1; p(-1, y) = left[y] for y = -1..N-1.

template <typename P, int N>
void nxn_dc(P* dst, const P* a, const P* b, int32_t) {
  // N is half of the 2N samples summed, so it rounds the mean; the shift is 3 for N = 4 and 4 for
  // N = 8.
  int32_t s = N;
  for (int i = 0; i < N; ++i) s += a[i] + b[i];
  s >>= (N == 4 ? 3 : 4);
  for (int i = 0; i < N * N; ++i) dst[i] = static_cast<P>(s);
}

// Down-left diagonal: the value depends on x + y only. All 2N top samples are read, so the
// top-right half must be filled in beforehand.
template <typename P, int N>
void nxn_ddl(P* dst, const P* t, const P*, int32_t) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      int32_t v;
      // The regular filter would need t[2N] here, one past the edge. The last sample stands in for
      // it and so gets weight 3: for N = 4, t[6] + 3 * t[7].
      if (x == N - 1 && y == N - 1)
        v = (t[2 * N - 2] + 3 * t[2 * N - 1] + 2) >> 2;
      else
        v = tap3(t[x + y], t[x + y + 1], t[x + y + 2]);
      dst[y * N + x] = static_cast<P>(v);
    }
}

template <typename P, int N>
void nxn_ddr(P* dst, const P* t, const P* l, int32_t) {
  // Down-right diagonal: x - y selects the point on the edge. Samples next to the main diagonal
  // reach index -1 of top or left, so both arrays must hold the corner there.
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      int32_t v;
      if (x > y)
        v = tap3(t[x - y - 2], t[x - y - 1], t[x - y]);
      else if (x < y)
        v = tap3(l[y - x - 2], l[y - x - 1], l[y - x]);
      else
        v = tap3(t[0], t[-1], l[0]);
      dst[y * N + x] = static_cast<P>(v);
    }
}

template <typename P, int N>
void nxn_vr(P* dst, const P* t, const P* l, int32_t) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      // z tells which edge the steep direction meets: zero or more hits the top row, -1 the
      // corner, and anything lower the left column.
      const int z = 2 * x - y;
      int32_t v;
      // Parity is taken only for z >= 0, where even means a two-tap and odd a three-tap value; all
      // z below -1 are folded into -2 for the default case.
      switch (z < -1 ? -2 : (z == -1 ? -1 : (z & 1))) {
        case 0:
          v = tap2(t[x - (y >> 1) - 1], t[x - (y >> 1)]);
          break;
        case 1:
          v = tap3(t[x - (y >> 1) - 2], t[x - (y >> 1) - 1], t[x - (y >> 1)]);
          break;
        case -1:
          v = tap3(l[0], l[-1], t[0]);
          break;
        default:
          // The left samples are walked upwards towards the corner: at x = 0, y = 2 the taps are
          // l[1], l[0], l[-1].
          v = tap3(l[y - 2 * x - 1], l[y - 2 * x - 2], l[y - 2 * x - 3]);
          break;
      }
      dst[y * N + x] = static_cast<P>(v);
    }
}

template <typename P, int N>
void nxn_hd(P* dst, const P* t, const P* l, int32_t) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      // Same scheme as nxn_vr with x and y, and top and left, exchanged; here values below -1 run
      // along the top row, so x = 2, y = 0 uses t[1], t[0], t[-1].
      const int z = 2 * y - x;
      int32_t v;
      switch (z < -1 ? -2 : (z == -1 ? -1 : (z & 1))) {
        case 0:
          v = tap2(l[y - (x >> 1) - 1], l[y - (x >> 1)]);
          break;
        case 1:
          v = tap3(l[y - (x >> 1) - 2], l[y - (x >> 1) - 1], l[y - (x >> 1)]);
          break;
        case -1:
          v = tap3(l[0], l[-1], t[0]);
          break;
        default:
          v = tap3(t[x - 2 * y - 1], t[x - 2 * y - 2], t[x - 2 * y - 3]);
          break;
      }
      dst[y * N + x] = static_cast<P>(v);
    }
}

template <typename P, int N>
void nxn_vl(P* dst, const P* t, const P*, int32_t) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      // The direction leans to the right, so samples beyond the block width are needed: the
      // highest index read is t[6] for N = 4 and t[12] for N = 8.
      const int i = x + (y >> 1);
      const int32_t v = (y & 1) ? tap3(t[i], t[i + 1], t[i + 2]) : tap2(t[i], t[i + 1]);
      dst[y * N + x] = static_cast<P>(v);
    }
}

template <typename P, int N>
void nxn_hu(P* dst, const P*, const P* l, int32_t) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      // z counts half-sample steps down the left edge, and i equals z >> 1. From z = 2N - 3 on,
      // the regular taps would run past l[N - 1]: for N = 4, z = 5 uses l[2] + 3 * l[3], and
      // larger z repeat l[3].
      const int z = x + 2 * y;
      const int i = y + (x >> 1);
      int32_t v;
      if (z > 2 * N - 3)
        v = l[N - 1];
      else if (z == 2 * N - 3)
        v = (l[N - 2] + 3 * l[N - 1] + 2) >> 2;
      else if (z & 1)
        v = tap3(l[i], l[i + 1], l[i + 2]);
      else
        v = tap2(l[i], l[i + 1]);
      dst[y * N + x] = static_cast<P>(v);
    }
}

// ---- 8x8 reference-sample filter ---------------------------------------------------------------

template <typename P>
void filter8x8(P* top, P* left, int32_t tl_mask, int32_t t_mask, int32_t l_mask) {
  // The masks are availability flags; only zero or non-zero matters.
  const bool tl = tl_mask != 0, tp = t_mask != 0, lf = l_mask != 0;
  // Results are gathered here first because each tap needs the unfiltered neighbours; filtering in
  // place would feed changed samples into the next one.
  int32_t nt[16], nl[8];
  // The corner is read from top[-1] even when it is flagged absent, so that element must be
  // readable.
  const int32_t c = top[-1];
  if (tp) {
    // Without a corner the first sample replaces it and gets weight 3: samples 10, 20 give (30 +
    // 20 + 2) >> 2 = 13.
    nt[0] = tl ? tap3(c, top[0], top[1]) : (3 * top[0] + top[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x) nt[x] = tap3(top[x - 1], top[x], top[x + 1]);
    // There is no separate flag for the top-right samples: with top present, all of top[0..15] is
    // filtered and must hold values.
    nt[15] = (top[14] + 3 * top[15] + 2) >> 2;
  }
  if (lf) {
    nl[0] = tl ? tap3(c, left[0], left[1]) : (3 * left[0] + left[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y) nl[y] = tap3(left[y - 1], left[y], left[y + 1]);
    nl[7] = (left[6] + 3 * left[7] + 2) >> 2;
  }
  if (tl) {
    // A missing neighbour of the corner is replaced by the corner itself; with neither edge
    // present it keeps its value.
    int32_t nc = c;
    if (tp && lf)
      nc = tap3(top[0], c, left[0]);
    else if (tp)
      nc = (3 * c + top[0] + 2) >> 2;
    else if (lf)
      nc = (3 * c + left[0] + 2) >> 2;
    // The corner is stored twice because the directional kernels read it through either array.
    top[-1] = static_cast<P>(nc);
    left[-1] = static_cast<P>(nc);
  }
  if (tp)
    for (int x = 0; x < 16; ++x) top[x] = static_cast<P>(nt[x]);
  if (lf)
    for (int y = 0; y < 8; ++y) left[y] = static_cast<P>(nl[y]);
}

// ---- 16-bit 8x8 diagonal modes, one value per diagonal ----------------------------------------

// The 3-tap filtered edge line e[i], i = 0..16: left[7..0], corner, top[0..7] (e[8] the corner).
inline void edge_line8(int32_t* f, const uint16_t* t, const uint16_t* l) {
  int32_t e[17];
  for (int i = 0; i < 8; ++i) e[i] = l[7 - i];
  e[8] = t[-1];
  for (int i = 0; i < 8; ++i) e[9 + i] = t[i];
  // f[0] and f[16] stay unset since the ends of the line lack a neighbour; users must keep to
  // f[1..15].
  for (int i = 1; i < 16; ++i) f[i] = tap3(e[i - 1], e[i], e[i + 1]);
}

}  // namespace

void pred_intra8x8_filter_c(uint8_t* top, uint8_t* left, int32_t topleft_mask, int32_t top_mask,
                            int32_t left_mask) {
  filter8x8(top, left, topleft_mask, top_mask, left_mask);
}

void pred_intra8x8_filter_hbd_c(uint16_t* top, uint16_t* left, int32_t topleft_mask,
                                int32_t top_mask, int32_t left_mask) {
  filter8x8(top, left, topleft_mask, top_mask, left_mask);
}

void pred_intra8x8_ddl_unrolled_hbd_c(uint16_t* dst, const uint16_t* t, const uint16_t*,
                                      int32_t) {
  // An 8x8 block has 15 anti-diagonals, each with one value, so the filter runs 15 times instead
  // of 64.
  uint16_t f[15];
  for (int i = 0; i < 14; ++i) f[i] = static_cast<uint16_t>(tap3(t[i], t[i + 1], t[i + 2]));
  f[14] = static_cast<uint16_t>((t[14] + 3 * t[15] + 2) >> 2);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * 8 + x] = f[x + y];
}

void pred_intra8x8_ddr_unrolled_hbd_c(uint16_t* dst, const uint16_t* t, const uint16_t* l,
                                      int32_t) {
  // 8 + x - y stays within 1..15, so the two unset ends of f are not touched.
  int32_t f[17];
  edge_line8(f, t, l);
  // Sample (x, y) lies on the diagonal through e[8 + x - y].
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * 8 + x] = static_cast<uint16_t>(f[8 + x - y]);
}

// VR and HD: every sample is one of the filtered edge values f[1..15] or one of the eight
// two-tap values; a constant index per position picks it.
namespace {

constexpr int kHalf8 = 17;  // index of the first two-tap value after f[0..16]

// One index into the value array of pick8 per sample, in raster order. The struct lets a constexpr
// function return the array.
struct DiagIndex8 {
  uint8_t at[64];
};

// Evaluates the case split of nxn_vr at compile time. The corner case z = -1 needs no branch of
// its own, because 8 + x - (y >> 1) is then 8, the corner's filtered value.
constexpr DiagIndex8 vr_index8() {
  DiagIndex8 d{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int z = 2 * x - y;
      int k;
      if (z >= 0 && !(z & 1))
        k = kHalf8 + x - (y >> 1);
      else if (z >= -1)
        k = 8 + x - (y >> 1);
      else
        k = 9 - y + 2 * x;
      d.at[y * 8 + x] = static_cast<uint8_t>(k);
    }
  return d;
}

// Counterpart of vr_index8 for nxn_hd. Left samples lie at descending positions of the line, so
// the index falls as y grows: x = 1, y = 1 gives 7, centred on l[0].
constexpr DiagIndex8 hd_index8() {
  DiagIndex8 d{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int z = 2 * y - x;
      int k;
      if (z >= 0 && !(z & 1))
        k = kHalf8 + y - (x >> 1);
      else if (z >= -1)
        k = 8 - y + (x >> 1);
      else
        k = 7 + x - 2 * y;
      d.at[y * 8 + x] = static_cast<uint8_t>(k);
    }
  return d;
}

constexpr DiagIndex8 kVrIndex8 = vr_index8();
constexpr DiagIndex8 kHdIndex8 = hd_index8();

// half[i] = two-tap value between e[i - 1] and e[i] of one side (top for VR, left for HD).
inline void pick8(uint16_t* dst, const int32_t* f, const uint16_t* side, const DiagIndex8& idx) {
  // Slots 0..16 take the filtered line and 17..24 the two-tap values, matching the numbering of
  // the index tables.
  uint16_t v[kHalf8 + 8];
  for (int i = 1; i < 16; ++i) v[i] = static_cast<uint16_t>(f[i]);
  // edge_line8 leaves these two ends unset, and neither index table refers to them; zero merely
  // gives them a defined value.
  v[0] = v[16] = 0;
  // The first two-tap value uses side[-1], the corner.
  for (int i = 0; i < 8; ++i) v[kHalf8 + i] = static_cast<uint16_t>(tap2(side[i - 1], side[i]));
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) dst[i] = v[idx.at[i]];
}

}  // namespace

void pred_intra8x8_vr_unrolled_hbd_c(uint16_t* dst, const uint16_t* t, const uint16_t* l,
                                     int32_t) {
  int32_t f[17];
  edge_line8(f, t, l);
  // VR takes its two-tap values from the top edge.
  pick8(dst, f, t, kVrIndex8);
}

void pred_intra8x8_hd_unrolled_hbd_c(uint16_t* dst, const uint16_t* t, const uint16_t* l,
                                     int32_t) {
  int32_t f[17];
  edge_line8(f, t, l);
  // HD takes its two-tap values from the left edge, in the order hd_index8 counts them.
  pick8(dst, f, l, kHdIndex8);
}

void pred_intra8x8_hu_unrolled_hbd_c(uint16_t* dst, const uint16_t*, const uint16_t* l,
                                     int32_t) {
  // Values along zHU = x + 2y = 0..21.
  uint16_t v[22];
  // The largest position is 7 + 2 * 7 = 21. Position 13 is 2 * 8 - 3, the last one still blending
  // l[6] with l[7]; all later ones are plain l[7].
  for (int z = 0; z < 22; ++z) {
    const int i = z >> 1;
    int32_t s;
    if (z > 13)
      s = l[7];
    else if (z == 13)
      s = (l[6] + 3 * l[7] + 2) >> 2;
    else if (z & 1)
      s = tap3(l[i], l[i + 1], l[i + 2]);
    else
      s = tap2(l[i], l[i + 1]);
    v[z] = static_cast<uint16_t>(s);
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * 8 + x] = v[x + 2 * y];
}

// Named scalar directional kernels, which the SIMD tables hold in the slots where no vector
// version is faster.
#define ENC_AVC_NXN_NAMED(size, n, mode, kernel)                                                 \
  void pred_intra##size##_##mode##_c(uint8_t* d, const uint8_t* t, const uint8_t* l,           \
                                     int32_t m) {                                              \
    kernel<uint8_t, n>(d, t, l, m);                                                            \
  }                                                                                            \
  void pred_intra##size##_##mode##_hbd_c(uint16_t* d, const uint16_t* t, const uint16_t* l,    \
                                         int32_t m) {                                          \
    kernel<uint16_t, n>(d, t, l, m);                                                           \
  }
#define ENC_AVC_NXN_ALL(size, n)              \
  ENC_AVC_NXN_NAMED(size, n, ddl, nxn_ddl)    \
  ENC_AVC_NXN_NAMED(size, n, ddr, nxn_ddr)    \
  ENC_AVC_NXN_NAMED(size, n, vr, nxn_vr)      \
  ENC_AVC_NXN_NAMED(size, n, hd, nxn_hd)      \
  ENC_AVC_NXN_NAMED(size, n, vl, nxn_vl)      \
  ENC_AVC_NXN_NAMED(size, n, hu, nxn_hu)
// Each use expands to twelve functions, six modes in two sample widths. They must be defined
// outside the anonymous namespace to be reachable by other tables.
ENC_AVC_NXN_ALL(4x4, 4)
ENC_AVC_NXN_ALL(8x8, 8)
#undef ENC_AVC_NXN_ALL
#undef ENC_AVC_NXN_NAMED

// ---- Tables ------------------------------------------------------------------------------------

const Intra16x16PredTable<uint8_t> pred_intra16x16_table_c = {{
    pred_v<uint8_t, 16, 16>, pred_h<uint8_t, 16, 16>, pred16_dc<uint8_t>,
    pred_plane<uint8_t, 16, 16>}};
// Slots follow the H.264 mode numbers: vertical, horizontal, DC, plane. All kernels share one
// signature, so the DC slot's two edge arguments are interchangeable while the others need top,
// then left.
const Intra16x16PredTable<uint16_t> pred_intra16x16_hbd_table_c = {{
    pred_v<uint16_t, 16, 16>, pred_h<uint16_t, 16, 16>, pred16_dc<uint16_t>,
    pred_plane<uint16_t, 16, 16>}};

// 4:2:0 H and V are the 8x8 luma H and V kernels; 4:4:4 H, V and plane the 16x16 luma ones.
const ChromaPredTable<uint8_t> pred_chroma8x8_table_c = {{
    chroma_dc<uint8_t, 8, 8>, pred_h<uint8_t, 8, 8>, pred_v<uint8_t, 8, 8>,
    pred_plane<uint8_t, 8, 8>}};
// Chroma modes are numbered differently from 16x16 luma: DC comes first, then horizontal, vertical
// and plane. The DC slot expects precomputed block values rather than edges.
const ChromaPredTable<uint16_t> pred_chroma8x8_hbd_table_c = {{
    chroma_dc<uint16_t, 8, 8>, pred_h<uint16_t, 8, 8>, pred_v<uint16_t, 8, 8>,
    pred_plane<uint16_t, 8, 8>}};
const ChromaPredTable<uint8_t> pred_chroma8x16_table_c = {{
    chroma_dc<uint8_t, 8, 16>, pred_h<uint8_t, 8, 16>, pred_v<uint8_t, 8, 16>,
    pred_plane<uint8_t, 8, 16>}};
const ChromaPredTable<uint16_t> pred_chroma8x16_hbd_table_c = {{
    chroma_dc<uint16_t, 8, 16>, pred_h<uint16_t, 8, 16>, pred_v<uint16_t, 8, 16>,
    pred_plane<uint16_t, 8, 16>}};
const ChromaPredTable<uint8_t> pred_chroma16x16_table_c = {{
    chroma_dc<uint8_t, 16, 16>, pred_h<uint8_t, 16, 16>, pred_v<uint8_t, 16, 16>,
    pred_plane<uint8_t, 16, 16>}};
const ChromaPredTable<uint16_t> pred_chroma16x16_hbd_table_c = {{
    chroma_dc<uint16_t, 16, 16>, pred_h<uint16_t, 16, 16>, pred_v<uint16_t, 16, 16>,
    pred_plane<uint16_t, 16, 16>}};

// Slots are in the order of the H.264 mode numbers 0..8; the directional kernels must stay in this
// sequence.
const IntraNxNPredTable<uint8_t> pred_intra8x8_table_c = {{
    pred_v<uint8_t, 8, 8>, pred_h<uint8_t, 8, 8>, nxn_dc<uint8_t, 8>, pred_intra8x8_ddl_c,
    pred_intra8x8_ddr_c, pred_intra8x8_vr_c, pred_intra8x8_hd_c,
    pred_intra8x8_vl_c, pred_intra8x8_hu_c}};
const IntraNxNPredTable<uint16_t> pred_intra8x8_hbd_table_c = {{
    pred_v<uint16_t, 8, 8>, pred_h<uint16_t, 8, 8>, nxn_dc<uint16_t, 8>, pred_intra8x8_ddl_hbd_c,
    pred_intra8x8_ddr_hbd_c, pred_intra8x8_vr_hbd_c, pred_intra8x8_hd_hbd_c,
    pred_intra8x8_vl_hbd_c, pred_intra8x8_hu_hbd_c}};
const IntraNxNPredTable<uint8_t> pred_intra4x4_table_c = {{
    pred_v<uint8_t, 4, 4>, pred_h<uint8_t, 4, 4>, nxn_dc<uint8_t, 4>, pred_intra4x4_ddl_c,
    pred_intra4x4_ddr_c, pred_intra4x4_vr_c, pred_intra4x4_hd_c,
    pred_intra4x4_vl_c, pred_intra4x4_hu_c}};
const IntraNxNPredTable<uint16_t> pred_intra4x4_hbd_table_c = {{
    pred_v<uint16_t, 4, 4>, pred_h<uint16_t, 4, 4>, nxn_dc<uint16_t, 4>, pred_intra4x4_ddl_hbd_c,
    pred_intra4x4_ddr_hbd_c, pred_intra4x4_vr_hbd_c, pred_intra4x4_hd_hbd_c,
    pred_intra4x4_vl_hbd_c, pred_intra4x4_hu_hbd_c}};

// ---- Dispatch pointers and installer -----------------------------------------------------------

ENC_AVC_DEFINE_KERNELS(ENC_AVC_INTRA_PRED_KERNELS)

void kern_install_intra_pred() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_INTRA_PRED_KERNELS); }
