// Scalar residual pipelines (the reference for the vector versions), the scan tables and the
// installer of the residual-pipeline dispatch pointers.
#include "kernels/tq.h"

#include <type_traits>

#include "kernels/cpu.h"
#include "kernels/tq_internal.h"

using namespace tq_detail;

namespace {

// Residual and forward 4x4 core transform (rows, then columns) into raster coefficients.
template <typename T, typename Coef>
void fwd4x4(const T* src, int ss, const T* pred, int ps, Coef out[16]) {
  // The intermediates are 32-bit. The two passes together scale a residual by at most 6 * 6 = 36,
  // so 8-bit samples stay within 9180 and fit 16-bit coefficients, whereas 10-bit samples can
  // reach 36828 and need the 32-bit type.
  int32_t m[16];
  for (int y = 0; y < 4; ++y) {
    const int32_t x0 = int32_t(src[y * ss + 0]) - pred[y * ps + 0];
    const int32_t x1 = int32_t(src[y * ss + 1]) - pred[y * ps + 1];
    const int32_t x2 = int32_t(src[y * ss + 2]) - pred[y * ps + 2];
    const int32_t x3 = int32_t(src[y * ss + 3]) - pred[y * ps + 3];
    m[4 * y + 0] = x0 + x1 + x2 + x3;
    m[4 * y + 1] = 2 * x0 + x1 - x2 - 2 * x3;
    m[4 * y + 2] = x0 - x1 - x2 + x3;
    m[4 * y + 3] = x0 - 2 * x1 + 2 * x2 - x3;
  }
  // The column pass uses the same four equations on the row results; coefficient (x, y) lands at
  // out[4 * y + x], the raster order that the quantiser indexes.
  for (int x = 0; x < 4; ++x) {
    const int32_t x0 = m[x], x1 = m[4 + x], x2 = m[8 + x], x3 = m[12 + x];
    out[x] = store_coef<Coef>(x0 + x1 + x2 + x3);
    out[4 + x] = store_coef<Coef>(2 * x0 + x1 - x2 - 2 * x3);
    out[8 + x] = store_coef<Coef>(x0 - x1 - x2 + x3);
    out[12 + x] = store_coef<Coef>(x0 - 2 * x1 + 2 * x2 - x3);
  }
}

// The 64-bit parameter accepts sums of either accumulator type without narrowing them before the
// comparison.
template <typename T>
inline T clip_sample(int64_t v, int32_t maxv) {
  return static_cast<T>(v < 0 ? 0 : (v > maxv ? maxv : v));
}

// Inverse 4x4 transform of dequantised raster coefficients (rows, then columns) and
// reconstruction pred + ((x + 32) >> 6) clipped to 0..maxv.
// Sums of the inverse transforms: 32 bits hold every value from 16-bit coefficients; 32-bit
// coefficients are summed in 64 bits.
template <typename Coef>
using InvAcc = std::conditional_t<sizeof(Coef) == 2, int32_t, int64_t>;

// A lone DC coefficient of 64 spreads unchanged through both passes, and (64 + 32) >> 6 adds 1 to
// each predicted sample. With zero coefficients the output is the prediction itself, clipped.
template <typename T, typename Coef>
void inv4x4_recon(const Coef c[16], const T* pred, int ps, T* dst, int ds, int32_t maxv) {
  using Acc = InvAcc<Coef>;
  Acc m[16];
  for (int y = 0; y < 4; ++y) {
    const Acc d0 = c[4 * y], d1 = c[4 * y + 1], d2 = c[4 * y + 2], d3 = c[4 * y + 3];
    // The halving shifts drop the low bit of odd coefficients, so swapping the row and column
    // passes could change the result. A decoder runs rows first, and the reconstruction must match
    // it exactly.
    const Acc e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    m[4 * y + 0] = e0 + e3;
    m[4 * y + 1] = e1 + e2;
    m[4 * y + 2] = e1 - e2;
    m[4 * y + 3] = e0 - e3;
  }
  for (int x = 0; x < 4; ++x) {
    const Acc f0 = m[x], f1 = m[4 + x], f2 = m[8 + x], f3 = m[12 + x];
    const Acc g0 = f0 + f2, g1 = f0 - f2, g2 = (f1 >> 1) - f3, g3 = f1 + (f3 >> 1);
    const Acc h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
    // Rounding and the shift by 6 happen once, after both passes; rounding between them would
    // break the match with the decoder.
    for (int y = 0; y < 4; ++y)
      dst[y * ds + x] = clip_sample<T>(Acc(pred[y * ps + x]) + ((h[y] + 32) >> 6), maxv);
  }
}

// One pass of the forward 8x8 transform on eight values.
inline void fwd8_pass(const int32_t x[8], int32_t y[8]) {
  // Sums of mirrored inputs feed the even outputs and their differences feed the odd ones. Eight
  // inputs of 1 give y[0] = 8 and zeros elsewhere.
  const int32_t a0 = x[0] + x[7], a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const int32_t a4 = x[0] - x[7], a5 = x[1] - x[6], a6 = x[2] - x[5], a7 = x[3] - x[4];
  const int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  const int32_t b4 = a5 + a6 + (a4 + (a4 >> 1));
  const int32_t b5 = a4 - a7 - (a6 + (a6 >> 1));
  const int32_t b6 = a4 + a7 - (a5 + (a5 >> 1));
  const int32_t b7 = a5 - a6 + (a7 + (a7 >> 1));
  y[0] = b0 + b1;
  y[2] = b2 + (b3 >> 1);
  y[4] = b0 - b1;
  y[6] = (b2 >> 1) - b3;
  y[1] = b4 + (b7 >> 2);
  y[3] = b5 + (b6 >> 2);
  y[5] = b6 - (b5 >> 2);
  y[7] = (b4 >> 2) - b7;
}

template <typename T, typename Coef>
void fwd8x8(const T* src, int ss, const T* pred, int ps, Coef out[64]) {
  // The largest gain of a pass is 8, so two passes turn an 8-bit residual into at most 64 * 255 =
  // 16320, which fits 16-bit coefficients.
  int32_t m[64];
  for (int y = 0; y < 8; ++y) {
    int32_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = int32_t(src[y * ss + i]) - pred[y * ps + i];
    fwd8_pass(x, m + 8 * y);
  }
  for (int xcol = 0; xcol < 8; ++xcol) {
    int32_t x[8], r[8];
    for (int i = 0; i < 8; ++i) x[i] = m[8 * i + xcol];
    fwd8_pass(x, r);
    for (int i = 0; i < 8; ++i) out[8 * i + xcol] = store_coef<Coef>(r[i]);
  }
}

// One pass of the inverse 8x8 transform on eight values.
template <typename Acc>
inline void inv8_pass(const Acc d[8], Acc out[8]) {
  // Even inputs build b0, b2, b4 and b6, odd inputs build b1, b3, b5 and b7. Outputs i and 7 - i
  // are then the sum and difference of one even and one odd term.
  const Acc a0 = d[0] + d[4], a4 = d[0] - d[4];
  const Acc a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const Acc b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const Acc a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const Acc a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const Acc a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const Acc a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const Acc b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
  const Acc b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  out[0] = b0 + b7;
  out[1] = b2 + b5;
  out[2] = b4 + b3;
  out[3] = b6 + b1;
  out[4] = b6 - b1;
  out[5] = b4 - b3;
  out[6] = b2 - b5;
  out[7] = b0 - b7;
}

template <typename T, typename Coef>
void inv8x8_recon(const Coef c[64], const T* pred, int ps, T* dst, int ds, int32_t maxv) {
  using Acc = InvAcc<Coef>;
  Acc m[64];
  // Rows come before columns for the same reason as in the 4x4 inverse: the shifts inside a pass
  // discard bits, so the order is part of the result.
  for (int y = 0; y < 8; ++y) {
    Acc d[8];
    for (int i = 0; i < 8; ++i) d[i] = c[8 * y + i];
    inv8_pass(d, m + 8 * y);
  }
  for (int x = 0; x < 8; ++x) {
    Acc d[8], h[8];
    for (int i = 0; i < 8; ++i) d[i] = m[8 * i + x];
    inv8_pass(d, h);
    for (int y = 0; y < 8; ++y)
      dst[y * ds + x] = clip_sample<T>(Acc(pred[y * ps + x]) + ((h[y] + 32) >> 6), maxv);
  }
}

// Quantises scan positions `first`..15 of a 4x4 block with entry `e`, dequantises them in place
// and writes the levels in scan order. Returns non-zero when a level is non-zero.
template <typename Coef>
int32_t quant4x4_block(Coef c[16], int16_t* levels, const QuantParams* qp, int e, int first) {
  // Starting at first = 1 leaves both c[0] and levels[0] untouched, so a DC value that was coded
  // separately survives in the block until the inverse transform.
  const ScanPos* scan = scan4x4(qp);
  const uint16_t* q = qp->quant[e];
  const int16_t* dq = qp->dequant[e];
  const uint32_t* f = qp->rounding[e];
  // The 8x8 version shifts by one bit more; the quantiser tables and rounding offsets of an entry
  // must be scaled for the shift used with them.
  const int32_t shift = qp->qp_per + 15;
  int32_t any = 0;
  for (int k = first; k < 16; ++k) {
    const int x = static_cast<int>(scan[k].x), y = static_cast<int>(scan[k].y);
    const int p = 4 * y + x;
    // The quantiser and dequantiser tables keep a row pitch of 8 even for 4x4 blocks, while the
    // rounding table and the coefficients use a pitch of 4. Position x = 1, y = 2 reads q[17] and
    // dq[17] but f[9] and c[9].
    const int32_t l = quantise(c[p], q[8 * y + x], f[p], shift);
    levels[k] = static_cast<int16_t>(l);
    c[p] = store_coef<Coef>(dequant4x4(l, dq[8 * y + x], qp->qp_per));
    // Levels are combined by OR rather than added, because levels of opposite sign could cancel in
    // a sum.
    any |= l;
  }
  return any;
}

// Counterpart for a full 8x8 block: there is no separate DC, so the scan starts at 0, and the
// tables, the rounding offsets and the coefficients share one pitch of 8.
template <typename Coef>
int32_t quant8x8_block(Coef c[64], int16_t* levels, const QuantParams* qp, int e) {
  const ScanPos* scan = scan8x8(qp);
  const uint16_t* q = qp->quant[e];
  const int16_t* dq = qp->dequant[e];
  const uint32_t* f = qp->rounding[e];
  const int32_t shift = qp->qp_per + 16;
  int32_t any = 0;
  for (int k = 0; k < 64; ++k) {
    const int p = static_cast<int>(8 * scan[k].y + scan[k].x);
    const int32_t l = quantise(c[p], q[p], f[p], shift);
    // The slot comes from level8x8_index, which takes the cabac setting as well as the scan
    // position, so readers of the levels must apply the same mapping.
    levels[level8x8_index(k, qp->cabac)] = static_cast<int16_t>(l);
    c[p] = store_coef<Coef>(dequant8x8(l, dq[p], qp->qp_per));
    any |= l;
  }
  return any;
}

// Intra 16x16 algorithm on a stride-16 16x16 block with entry `e` (luma: 0; 4:4:4 chroma: the
// record's table_index). Writes levels, DC levels and the reconstruction; returns the AC mask
// (bit 15 - i per block) and sets *dc_any.
template <typename T, typename Coef>
uint32_t code16x16_dc(const T* src, const T* pred, T* dst, int16_t* levels, int16_t* dc_levels,
                      const QuantParams* qp, int e, int32_t maxv, int32_t* dc_any) {
  // The transformed blocks are kept together because the DC stage needs the first coefficient of
  // all sixteen before a single block can be reconstructed.
  alignas(64) Coef coef[16][16];
  for (int i = 0; i < 16; ++i) {
    // Blocks are numbered in raster order, not in the order of 8x8 quadrants. Block 6 starts at 64
    // + 8 = 72, which is row 4, column 8.
    const int off = 64 * (i >> 2) + 4 * (i & 3);
    fwd4x4(src + off, 16, pred + off, 16, coef[i]);
  }
  int64_t dc[16];
  for (int i = 0; i < 16; ++i) dc[i] = coef[i][0];
  *dc_any = dc4x4_path(dc, dc_levels, qp, e);
  // The DC values go back into the blocks before the inverse transform reads them; the AC
  // quantisation in between skips position 0 and leaves them alone.
  for (int i = 0; i < 16; ++i) coef[i][0] = store_coef<Coef>(dc[i]);
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    // The DC level is delivered in dc_levels, so its place in the block's own list is cleared
    // rather than left with an old value.
    levels[16 * i] = 0;
    if (quant4x4_block(coef[i], levels + 16 * i, qp, e, 1)) mask |= 1u << (15 - i);
  }
  for (int i = 0; i < 16; ++i) {
    const int off = 64 * (i >> 2) + 4 * (i & 3);
    inv4x4_recon(coef[i], pred + off, 16, dst + off, 16, maxv);
  }
  return mask;
}

template <typename T, typename Coef>
uint32_t intra16x16(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                    int32_t maxv) {
  int32_t dc_any = 0;
  const uint32_t mask =
      code16x16_dc<T, Coef>(src, pred, dst, cand->levels, cand->dc_levels, qp, 0, maxv, &dc_any);
  // The flag is stored as 0 or -1, a full-width mask, and not as 0 or 1.
  cand->dc_coded = dc_any ? -1 : 0;
  cand->ac_mask = mask;
  // Luma AC of this mode is coded for the whole macroblock or not at all, so one non-zero block
  // gives 15. DC levels alone give 0 and are reported through dc_coded.
  return mask ? 15u : 0u;
}

template <typename T, typename Coef>
uint32_t intra4x4(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  alignas(64) Coef coef[16];
  // Source and prediction are packed 4x4 blocks, while the reconstruction is written at stride 16.
  fwd4x4(src, 4, pred, 4, coef);
  const int32_t any = quant4x4_block(coef, cand->levels, qp, 0, 0);
  inv4x4_recon(coef, pred, 4, dst, 16, maxv);
  return any ? 1u : 0u;
}

// Same flow as intra4x4 with an 8x8 block: source and prediction are packed at stride 8, the
// output has stride 16, and 64 levels are written.
template <typename T, typename Coef>
uint32_t intra8x8(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  alignas(64) Coef coef[64];
  fwd8x8(src, 8, pred, 8, coef);
  const int32_t any = quant8x8_block(coef, cand->levels, qp, 0);
  inv8x8_recon(coef, pred, 8, dst, 16, maxv);
  return any ? 1u : 0u;
}

// Coded-block pattern of the four 8x8 quadrants from a 16-block mask.
inline uint32_t cbp_from_mask(uint32_t mask) {
  // Block i owns bit 15 - i, so 0xcc00 covers blocks 0, 1, 4 and 5, the top-left quadrant. A mask
  // with just block 6 set is 0x200, which falls in 0x3300 and yields 2, the top-right quadrant.
  return ((mask & 0xcc00u) ? 1u : 0u) | ((mask & 0x3300u) ? 2u : 0u) | ((mask & 0xccu) ? 4u : 0u) |
         ((mask & 0x33u) ? 8u : 0u);
}

template <typename T, typename Coef>
uint32_t inter4x4(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    const int off = 64 * (i >> 2) + 4 * (i & 3);
    alignas(64) Coef coef[16];
    fwd4x4(src + off, 16, pred + off, 16, coef);
    // Entry 1 is the inter entry, and scanning from 0 codes the DC together with the AC levels.
    // That is why dc_coded is cleared below.
    if (quant4x4_block(coef, cand->levels + 16 * i, qp, 1, 0)) mask |= 1u << (15 - i);
    inv4x4_recon(coef, pred + off, 16, dst + off, 16, maxv);
  }
  cand->dc_coded = 0;
  cand->ac_mask = mask;
  return cbp_from_mask(mask);
}

template <typename T, typename Coef>
uint32_t inter8x8(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  // Each quadrant is represented by the bit of its top-left 4x4 block: blocks 0, 2, 8 and 10 in
  // the 15 - i numbering.
  static const uint32_t kCabacBits[4] = {1u << 15, 1u << 13, 1u << 7, 1u << 5};
  uint32_t mask = 0, ac = 0;
  for (int b = 0; b < 4; ++b) {
    // Quadrant offsets at stride 16: 128 is eight rows down, 8 is eight columns right.
    const int off = 128 * (b >> 1) + 8 * (b & 1);
    alignas(64) Coef coef[64];
    fwd8x8(src + off, 16, pred + off, 16, coef);
    if (quant8x8_block(coef, cand->levels + 64 * b, qp, 1)) {
      mask |= 1u << b;
      ac |= kCabacBits[b];
    }
    inv8x8_recon(coef, pred + off, 16, dst + off, 16, maxv);
  }
  cand->dc_coded = 0;
  // Without cabac the 4x4 mask is reported as 0; the returned quadrant pattern is the same in both
  // cases.
  cand->ac_mask = qp->cabac ? ac : 0;
  return mask;
}

// 4:2:0 (rows = 2) and 4:2:2 (rows = 4) chroma plane: 4x4 blocks two per row at stride 8.
template <typename T, typename Coef>
uint32_t chroma_2wide(ChromaCandidate* cand, const QuantParams* qp, int plane, const T* src,
                      const T* pred, T* dst, int32_t maxv, int rows) {
  // Four blocks for 4:2:0 and eight for 4:2:2; the arrays below are sized for the larger case, and
  // the first n entries are used.
  const int n = 2 * rows;
  // A non-zero table_index selects entry 1, whatever its value.
  const int e = qp->table_index ? 1 : 0;
  alignas(64) Coef coef[8][16];
  for (int b = 0; b < n; ++b) {
    // At stride 8, 32 is four rows down: block 5 starts at 68, row 8, column 4.
    const int off = 32 * (b >> 1) + 4 * (b & 1);
    fwd4x4(src + off, 8, pred + off, 8, coef[b]);
  }
  int64_t dc[8];
  // The order matters: the DC values are taken out before the DC stage, replaced by its results,
  // and kept by the AC quantisation, which starts at scan position 1.
  for (int b = 0; b < n; ++b) dc[b] = coef[b][0];
  const int32_t dc_any = rows == 2 ? dc2x2_path(dc, cand->dc_levels[plane], qp, e)
                                   : dc2x4_path(dc, cand->dc_levels[plane], qp, e);
  for (int b = 0; b < n; ++b) coef[b][0] = store_coef<Coef>(dc[b]);
  uint32_t mask = 0;
  int16_t* levels = cand->levels[plane];
  for (int b = 0; b < n; ++b) {
    levels[16 * b] = 0;
    // The first block takes the highest of the n bits, so block 0 is bit 3 for 4:2:0 but bit 7 for
    // 4:2:2. Code reading ac_mask must know the chroma format.
    if (quant4x4_block(coef[b], levels + 16 * b, qp, e, 1)) mask |= 1u << (n - 1 - b);
  }
  for (int b = 0; b < n; ++b) {
    const int off = 32 * (b >> 1) + 4 * (b & 1);
    inv4x4_recon(coef[b], pred + off, 8, dst + off, 8, maxv);
  }
  cand->dc_coded[plane] = dc_any ? -1 : 0;
  cand->ac_mask[plane] = mask;
  // Bit 1 reports AC levels and bit 0 DC levels independently, so a plane with both returns 3.
  return (mask ? 2u : 0u) | (dc_any ? 1u : 0u);
}

// A 4:4:4 plane has the size of luma, so it takes the intra 16x16 path with its separate DC stage;
// the return value keeps the chroma convention of one AC bit and one DC bit.
template <typename T, typename Coef>
uint32_t chroma444(ChromaCandidate* cand, const QuantParams* qp, int plane, const T* src,
                   const T* pred, T* dst, int32_t maxv) {
  int32_t dc_any = 0;
  const uint32_t mask = code16x16_dc<T, Coef>(src, pred, dst, cand->levels[plane],
                                              cand->dc_levels[plane], qp, qp->table_index ? 1 : 0,
                                              maxv, &dc_any);
  cand->dc_coded[plane] = dc_any ? -1 : 0;
  cand->ac_mask[plane] = mask;
  return (mask ? 2u : 0u) | (dc_any ? 1u : 0u);
}

// Runs just the DC stage on four separately addressed coefficients. They are widened to 64 bits,
// processed in place by dc2x2_path and then written back over the inputs, so the originals are
// lost.
template <typename Coef>
int32_t dc2x2_entry(Coef* c0, Coef* c1, Coef* c2, Coef* c3, int16_t* dc_levels,
                    const QuantParams* qp) {
  int64_t c[4] = {*c0, *c1, *c2, *c3};
  const int32_t any = dc2x2_path(c, dc_levels, qp, qp->table_index ? 1 : 0);
  *c0 = store_coef<Coef>(c[0]);
  *c1 = store_coef<Coef>(c[1]);
  *c2 = store_coef<Coef>(c[2]);
  *c3 = store_coef<Coef>(c[3]);
  return any;
}

template <typename Coef>
int32_t dc2x4_entry(Coef* coef, int16_t* dc_levels, const QuantParams* qp) {
  int64_t d[8];
  // The DC values lie 16 apart because coef holds eight consecutive 4x4 blocks; the AC
  // coefficients between them are not touched.
  for (int b = 0; b < 8; ++b) d[b] = coef[16 * b];
  const int32_t any = dc2x4_path(d, dc_levels, qp, qp->table_index ? 1 : 0);
  for (int b = 0; b < 8; ++b) coef[16 * b] = store_coef<Coef>(d[b]);
  return any;
}

}  // namespace

// The 8-bit entry points pair 16-bit coefficients with a fixed maximum of 255 and use the 8-bit
// buffers of the candidate.
uint32_t tq_intra16x16_c(LumaCandidate* c, const QuantParams* qp) {
  return intra16x16<uint8_t, int16_t>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_intra4x4_c(LumaCandidate* c, const QuantParams* qp) {
  return intra4x4<uint8_t, int16_t>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_intra8x8_c(LumaCandidate* c, const QuantParams* qp) {
  return intra8x8<uint8_t, int16_t>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_inter4x4_c(LumaCandidate* c, const QuantParams* qp) {
  return inter4x4<uint8_t, int16_t>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_inter8x8_c(LumaCandidate* c, const QuantParams* qp) {
  return inter8x8<uint8_t, int16_t>(c, qp, c->src, c->pred, c->dst, 255);
}
// The 16-bit entry points use 32-bit coefficients, hence 64-bit inverse sums, and the separate
// _hbd buffers. Reconstruction clips to max_sample, so it must be the largest value of the actual
// bit depth.
uint32_t tq_intra16x16_hbd_c(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra16x16<uint16_t, int32_t>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_intra4x4_hbd_c(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra4x4<uint16_t, int32_t>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_intra8x8_hbd_c(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra8x8<uint16_t, int32_t>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_inter4x4_hbd_c(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return inter4x4<uint16_t, int32_t>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_inter8x8_hbd_c(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return inter8x8<uint16_t, int32_t>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}

// The plane index selects the buffers as well as the level, mask and flag slots, so planes are
// coded independently of each other. The last argument is the number of block rows, 2 here and 4
// for 4:2:2.
uint32_t tq_chroma420_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane) {
  return chroma_2wide<uint8_t, int16_t>(c, qp, plane, c->src[plane], c->pred[plane],
                                        c->dst[plane], 255, 2);
}
uint32_t tq_chroma422_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane) {
  return chroma_2wide<uint8_t, int16_t>(c, qp, plane, c->src[plane], c->pred[plane],
                                        c->dst[plane], 255, 4);
}
uint32_t tq_chroma444_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane) {
  return chroma444<uint8_t, int16_t>(c, qp, plane, c->src[plane], c->pred[plane], c->dst[plane],
                                     255);
}
uint32_t tq_chroma420_hbd_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane,
                            uint16_t max_sample) {
  return chroma_2wide<uint16_t, int32_t>(c, qp, plane, c->src_hbd[plane], c->pred_hbd[plane],
                                         c->dst_hbd[plane], max_sample, 2);
}
uint32_t tq_chroma422_hbd_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane,
                            uint16_t max_sample) {
  return chroma_2wide<uint16_t, int32_t>(c, qp, plane, c->src_hbd[plane], c->pred_hbd[plane],
                                         c->dst_hbd[plane], max_sample, 4);
}
uint32_t tq_chroma444_hbd_c(ChromaCandidate* c, const QuantParams* qp, int32_t plane,
                            uint16_t max_sample) {
  return chroma444<uint16_t, int32_t>(c, qp, plane, c->src_hbd[plane], c->pred_hbd[plane],
                                      c->dst_hbd[plane], max_sample);
}

// The pointer types choose the coefficient width of the shared template; the return value is
// non-zero when the DC stage reports a non-zero level.
int32_t tq_chroma_dc2x2_c(int16_t* c0, int16_t* c1, int16_t* c2, int16_t* c3, int16_t* dc_levels,
                          const QuantParams* qp) {
  return dc2x2_entry(c0, c1, c2, c3, dc_levels, qp);
}
int32_t tq_chroma_dc2x2_hbd_c(int32_t* c0, int32_t* c1, int32_t* c2, int32_t* c3,
                              int16_t* dc_levels, const QuantParams* qp) {
  return dc2x2_entry(c0, c1, c2, c3, dc_levels, qp);
}
// Expects coef to span at least 113 values, since the last DC is at index 16 * 7 = 112.
int32_t tq_chroma_dc2x4_c(int16_t* coef, int16_t* dc_levels, const QuantParams* qp) {
  return dc2x4_entry(coef, dc_levels, qp);
}
int32_t tq_chroma_dc2x4_hbd_c(int32_t* coef, int16_t* dc_levels, const QuantParams* qp) {
  return dc2x4_entry(coef, dc_levels, qp);
}

ENC_AVC_DEFINE_KERNELS(ENC_AVC_TQ_KERNELS)

void kern_install_tq() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_TQ_KERNELS); }
