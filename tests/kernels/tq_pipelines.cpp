// Residual pipelines against a model written from the equations of the standard: forward 4x4
// transform as a matrix product, the encoder's quantisation rule, and the decoder's scaling,
// DC transforms, inverse transforms and reconstruction (H.264 clauses 8.5.6 to 8.5.14), with
// the scans and scaling lists taken from the table files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/tq.h"
#include "kernels/tq_internal.h"
#include "tq_fixture.h"

using namespace tqfix;

namespace {

// ---- encoder side ----

std::vector<int64_t> fwd4_matrix(const int r[16]) {
  // Computes A x r x A transposed as a plain quadruple sum, with no butterflies that could share a
  // mistake with the pipelines. The first output index is the vertical frequency. A flat residual
  // of 20 gives 320 at position 0 and zero elsewhere.
  static const int A[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  std::vector<int64_t> out(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      int64_t s = 0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) s += int64_t(A[i][a]) * r[4 * a + b] * A[j][b];
      out[4 * i + j] = s;
    }
  return out;
}

// One dimension of the forward 8x8 transform: sums of mirrored samples feed the even outputs,
// differences the odd ones. Eight inputs of 1 give y[0] = 8 and zeros otherwise.
void fwd8_1d(const int64_t x[8], int64_t y[8]) {
  const int64_t a0 = x[0] + x[7], a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const int64_t a4 = x[0] - x[7], a5 = x[1] - x[6], a6 = x[2] - x[5], a7 = x[3] - x[4];
  const int64_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
  // The shifts round towards minus infinity, so these lines cannot be regrouped or factored
  // without changing low bits.
  const int64_t b4 = a5 + a6 + (a4 + (a4 >> 1)), b5 = a4 - a7 - (a6 + (a6 >> 1));
  const int64_t b6 = a4 + a7 - (a5 + (a5 >> 1)), b7 = a5 - a6 + (a7 + (a7 >> 1));
  y[0] = b0 + b1;
  y[2] = b2 + (b3 >> 1);
  y[4] = b0 - b1;
  y[6] = (b2 >> 1) - b3;
  y[1] = b4 + (b7 >> 2);
  y[3] = b5 + (b6 >> 2);
  y[5] = b6 - (b5 >> 2);
  y[7] = (b4 >> 2) - b7;
}

// Rows first, then columns. Because of the truncating shifts in fwd8_1d the two orders are not
// interchangeable to the last bit.
std::vector<int64_t> fwd8(const int r[64]) {
  int64_t m[64];
  for (int y = 0; y < 8; ++y) {
    int64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = r[8 * y + i];
    fwd8_1d(x, m + 8 * y);
  }
  std::vector<int64_t> out(64);
  for (int c = 0; c < 8; ++c) {
    int64_t x[8], y[8];
    for (int i = 0; i < 8; ++i) x[i] = m[8 * i + c];
    fwd8_1d(x, y);
    for (int i = 0; i < 8; ++i) out[8 * i + c] = y[i];
  }
  return out;
}

// Works on the magnitude and restores the sign, so rounding is symmetric. With q = 8192, f =
// 174592 and shift 19 a step is 64: magnitude 42 gives 518656 >> 19 = 0, magnitude 43 gives 526848
// >> 19 = 1, so one third rounding needs about two thirds of a step.
int quant(int64_t c, int64_t q, int64_t f, int shift) {
  const int64_t m = c < 0 ? -c : c;
  const int64_t l = (m * q + f) >> shift;
  return int(c < 0 ? -l : l);
}

// ---- decoder side ----

int64_t scale4(int64_t c, int qp, int64_t ls) {
  // The weight 16 built into `ls` accounts for the shift by 4. From QP 24 on it turns into a left
  // shift; below that the right shift rounds by half, as in (160 + 8) >> 4 = 10 at QP 0. The
  // branch also keeps both shift counts from going negative.
  return qp >= 24 ? (c * ls) << (qp / 6 - 4) : (c * ls + (int64_t(1) << (3 - qp / 6))) >> (4 - qp / 6);
}
int64_t scale8(int64_t c, int qp, int64_t ls) {
  // Same scheme with a shift of 6, so the switch to a left shift comes at QP 36.
  return qp >= 36 ? (c * ls) << (qp / 6 - 6) : (c * ls + (int64_t(1) << (5 - qp / 6))) >> (6 - qp / 6);
}
// Intra 16x16 / 4:4:4 DC and 4:2:2 DC (with qP + 3) scaling.
int64_t scale_dc(int64_t f, int qp, int64_t ls) {
  // The input is the output of the DC transform, not a single level. For f = 40, QP 28 and ls =
  // 256 this is (10240 + 2) >> 2 = 2560.
  return qp >= 36 ? (f * ls) << (qp / 6 - 6) : (f * ls + (int64_t(1) << (5 - qp / 6))) >> (6 - qp / 6);
}

// 8.5.12.2: residual of a 4x4 block from scaled coefficients d (raster).
void inv4(const int64_t d[16], int64_t r[16]) {
  // Rows, then columns, with full precision kept between the passes; rounding happens once, at the
  // end. A lone DC of 1280 gives (1280 + 32) >> 6 = 20 in all sixteen samples.
  int64_t f[16];
  for (int i = 0; i < 4; ++i) {
    const int64_t* di = d + 4 * i;
    const int64_t e0 = di[0] + di[2], e1 = di[0] - di[2];
    // Only the odd coefficients are halved, and with a truncating shift, so the order of the two
    // passes is part of the exact result.
    const int64_t e2 = (di[1] >> 1) - di[3], e3 = di[1] + (di[3] >> 1);
    f[4 * i + 0] = e0 + e3;
    f[4 * i + 1] = e1 + e2;
    f[4 * i + 2] = e1 - e2;
    f[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int64_t g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j];
    const int64_t g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
    const int64_t h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
    for (int i = 0; i < 4; ++i) r[4 * i + j] = (h[i] + 32) >> 6;
  }
}

// 8.5.13.2, one dimension.
void inv8_1d(const int64_t d[8], int64_t o[8]) {
  // Even coefficients feed e0, e2, e4 and e6, odd ones the rest. The f values combine each half,
  // and the outputs pair up as sum and difference around the middle. A lone d[0] passes through
  // unchanged to all eight outputs.
  const int64_t e0 = d[0] + d[4], e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int64_t e2 = d[0] - d[4], e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int64_t e4 = (d[2] >> 1) - d[6], e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int64_t e6 = d[2] + (d[6] >> 1), e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int64_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
  const int64_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
  o[0] = f0 + f7;
  o[1] = f2 + f5;
  o[2] = f4 + f3;
  o[3] = f6 + f1;
  o[4] = f6 - f1;
  o[5] = f4 - f3;
  o[6] = f2 - f5;
  o[7] = f0 - f7;
}

void inv8(const int64_t d[64], int64_t r[64]) {
  int64_t g[64];
  // Rows come first here as well, and inv8_1d does no rounding of its own, so the + 32 and >> 6
  // belong to the column pass alone.
  for (int i = 0; i < 8; ++i) inv8_1d(d + 8 * i, g + 8 * i);
  for (int j = 0; j < 8; ++j) {
    int64_t c[8], o[8];
    for (int i = 0; i < 8; ++i) c[i] = g[8 * i + j];
    inv8_1d(c, o);
    for (int i = 0; i < 8; ++i) r[8 * i + j] = (o[i] + 32) >> 6;
  }
}

int64_t clip(int64_t v, int64_t mx) { return std::min<int64_t>(std::max<int64_t>(v, 0), mx); }

Lists small_lists() {
  Lists l{};
  for (int t = 0; t < 2; ++t) {
    // Weight 4 makes the factor four times the flat one: 16 x 13107 / 4 = 52428 still fits 16
    // bits, while weight 3 would give 69904.
    for (int& w : l.w4[t]) w = 4;
    for (int& w : l.w8[t]) w = 6;  // the smallest weights whose factors fit 16 bits
  }
  return l;
}

// ---- the model ----

enum class Pipe { Intra16, Intra4, Intra8, Inter4, Inter8, C420, C422, C444 };

// Everything model and run need to know besides the samples. The tests fill it by position, so a
// changed field order must be carried over to them.
struct Case {
  Pipe pipe;
  int qp;
  int bd;
  bool field;
  bool cabac;
  int lists;  // 0 flat, 1 default, 2 smallest weights (largest products)
  bool inter_chroma;  // chroma: code as an inter macroblock
};

struct Geometry {
  int w, h;       // source block size
  int ss;         // source / prediction stride
  int ds;         // destination stride
};

Geometry geometry(Pipe p) {
  // run copies the samples as one packed array, so w has to equal the row length the pipeline
  // reads its source with. The default covers the three 16x16 luma pipelines.
  switch (p) {
    case Pipe::Intra4: return {4, 4, 4, 16};
    case Pipe::Intra8: return {8, 8, 8, 16};
    case Pipe::C420: return {8, 8, 8, 8};
    case Pipe::C422: return {8, 16, 8, 8};
    case Pipe::C444: return {16, 16, 16, 16};
    default: return {16, 16, 16, 16};
  }
}

struct Outcome {
  std::vector<int> levels;     // as laid out by the pipeline (DC positions of AC blocks ignored)
  std::vector<int> dc_levels;
  std::vector<int64_t> dst;    // w x h, raster
  // Ends up as 0 or -1, the form in which the pipelines store it.
  int dc_coded = 0;
  uint32_t ac_mask = 0;
  uint32_t result = 0;
};

bool is_chroma(Pipe p) { return p == Pipe::C420 || p == Pipe::C422 || p == Pipe::C444; }
bool is_8x8(Pipe p) { return p == Pipe::Intra8 || p == Pipe::Inter8; }

// Computes levels, flags and reconstruction for one case from w x h samples in raster order. Cases
// with an 8x8 transform return early. The others run in three stages: forward transform of all
// blocks, the DC path where there is one, then AC levels and reconstruction per block.
Outcome model(const Case& cs, const std::vector<int>& src, const std::vector<int>& pred) {
  const H264Data& h = h264();
  const Geometry g = geometry(cs.pipe);
  // The numbering has to match the table choice in run, or the two sides would use different
  // lists.
  const Lists lists = cs.lists == 1 ? default_lists() : (cs.lists == 2 ? small_lists() : flat_lists());
  const int mx = (1 << cs.bd) - 1;
  const bool chroma = is_chroma(cs.pipe);
  // Selects the list, the rounding and, through the lambdas below, every factor. Luma takes it
  // from the pipeline, chroma from the macroblock kind.
  const int t = chroma ? (cs.inter_chroma ? 1 : 0)
                       : ((cs.pipe == Pipe::Inter4 || cs.pipe == Pipe::Inter8) ? 1 : 0);
  const int qpp = chroma ? chroma_qpp(cs.qp, cs.bd) : cs.qp + 6 * (cs.bd - 8);
  const int per = qpp / 6, rem = qpp % 6;
  const int* scan4 = cs.field ? h.field4 : h.zigzag4;
  const int* scan8 = cs.field ? h.field8 : h.zigzag8;
  // Divides in integers exactly as KindTables does; the position p picks both the class and the
  // weight.
  auto q4 = [&](int r, int p) { return int64_t(16 * h.mf4[r][h.class4[p]] / lists.w4[t][p]); };
  auto ls4 = [&](int r, int p) { return int64_t(lists.w4[t][p]) * h.na4[r][h.class4[p]]; };
  auto f4 = [&](int n) { return int64_t(t == 0 ? 341 : 171) << (n + 5); };

  Outcome o;
  o.dst.assign(g.w * g.h, 0);
  auto residual = [&](int bx, int by, int n, int* r) {
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        r[n * y + x] = src[(by + y) * g.w + bx + x] - pred[(by + y) * g.w + bx + x];
  };
  auto recon = [&](int bx, int by, int n, const int64_t* r) {
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // `pred` and the output share the block's own w as stride, unlike the destination in run,
        // which has stride 16 for luma.
        const int i = (by + y) * g.w + bx + x;
        o.dst[i] = clip(pred[i] + r[n * y + x], mx);
      }
  };

  if (is_8x8(cs.pipe)) {
    // Intra 8x8 codes a single block, inter 8x8 the four quarters: 0 top left, 1 top right, 2
    // bottom left, 3 bottom right.
    const int nb = cs.pipe == Pipe::Intra8 ? 1 : 4;
    o.levels.assign(64 * nb, 0);
    for (int b = 0; b < nb; ++b) {
      const int bx = 8 * (b & 1), by = 8 * (b >> 1);
      int r[64];
      residual(bx, by, 8, r);
      const std::vector<int64_t> c = fwd8(r);
      int64_t d[64] = {};
      bool any = false;
      for (int k = 0; k < 64; ++k) {
        const int p = scan8[k];
        // The 8x8 path shifts by per + 16 and builds its offset with per + 6, one more each than
        // 4x4, so the rounding fraction stays the same.
        const int l = quant(c[p], 16 * h.mf8[rem][h.class8[p]] / lists.w8[t][p],
                            int64_t(t == 0 ? 341 : 171) << (per + 6), per + 16);
        // CABAC keeps scan order. CAVLC deals the 64 levels out to four groups of 16, so scan
        // position 5 lands at 16 x 1 + 1 = 17.
        o.levels[64 * b + (cs.cabac ? k : 16 * (k % 4) + k / 4)] = l;
        d[p] = scale8(l, qpp, int64_t(lists.w8[t][p]) * h.na8[rem][h.class8[p]]);
        any |= l != 0;
      }
      int64_t res[64];
      inv8(d, res);
      recon(bx, by, 8, res);
      if (any) {
        o.result |= 1u << b;
        // In the mask, 4x4 block b owns bit 15 - b. These four bits are blocks 0, 2, 8 and 10, the
        // top left 4x4 block of each quarter.
        static const uint32_t kBits[4] = {1u << 15, 1u << 13, 1u << 7, 1u << 5};
        if (cs.cabac) o.ac_mask |= kBits[b];
      }
    }
    // The single-block pipeline reports coded or not through its return value only, and run leaves
    // the mask of its outcome at 0.
    if (cs.pipe == Pipe::Intra8) {
      o.result = o.result ? 1 : 0;
      o.ac_mask = 0;
    }
    return o;
  }

  // 4x4-transform pipelines.
  const int bw = g.w / 4, bh = g.h / 4, nb = bw * bh;
  const bool has_dc = cs.pipe == Pipe::Intra16 || chroma;
  std::vector<std::vector<int64_t>> coef(nb);
  // All blocks are transformed before anything is quantised, because the DC path needs the first
  // coefficient of every block at once.
  for (int b = 0; b < nb; ++b) {
    int r[16];
    residual(4 * (b % bw), 4 * (b / bw), 4, r);
    coef[b] = fwd4_matrix(r);
  }
  o.levels.assign(16 * nb, 0);
  std::vector<int64_t> dcs(nb, 0);  // scaled DC of each block
  if (has_dc) {
    // DC levels use the factor of position 0 with twice the offset and one more bit of shift, so
    // the rounding stays at the same fraction of a step.
    const int64_t q0 = q4(rem, 0), ff0 = 2 * f4(per);
    if (cs.pipe == Pipe::Intra16 || cs.pipe == Pipe::C444) {
      // Hadamard of halved DCs; block i at matrix (i mod 4, i div 4).
      static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
      int64_t m[16], f[16];
      // The halving is an arithmetic shift, so an odd negative DC rounds downwards: -5 becomes -3.
      for (int i = 0; i < 16; ++i) m[i] = coef[i][0] >> 1;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // H is symmetric, so the same matrix serves as its own transpose here and again in the
          // decoder step below.
          int64_t s = 0;
          for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) s += H[i][a] * m[4 * a + b] * H[j][b];
          f[4 * i + j] = s;
        }
      int64_t c[16] = {};
      o.dc_levels.assign(16, 0);
      for (int k = 0; k < 16; ++k) {
        // DC levels follow the 4x4 scan of the macroblock, field or frame. The level is written
        // back to its raster place in c, so that the inverse works on positions rather than scan
        // order.
        const int l = quant(f[scan4[k]], q0, ff0, per + 16);
        o.dc_levels[k] = l;
        c[scan4[k]] = l;
        o.dc_coded |= l != 0;
      }
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          int64_t s = 0;
          for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) s += H[i][a] * c[4 * a + b] * H[j][b];
          // The transform comes before the scaling, and entry (i, j) belongs to block 4 * i + j.
          // It is already at the scale inv4 expects, so no further step is applied.
          dcs[4 * i + j] = scale_dc(s, qpp, ls4(rem, 0));
        }
    } else if (cs.pipe == Pipe::C420) {
      // Blocks are in raster order: f[1] is left minus right, f[2] top minus bottom and f[3] the
      // diagonal difference.
      const int64_t d0 = coef[0][0], d1 = coef[1][0], d2 = coef[2][0], d3 = coef[3][0];
      const int64_t f[4] = {d0 + d1 + d2 + d3, d0 - d1 + d2 - d3, d0 + d1 - d2 - d3,
                            d0 - d1 - d2 + d3};
      int l[4];
      o.dc_levels.assign(4, 0);
      for (int k = 0; k < 4; ++k) {
        l[k] = quant(f[k], q0, ff0, per + 16);
        o.dc_levels[k] = l[k];
        o.dc_coded |= l[k] != 0;
      }
      // Decoder: c = [[l0, l1], [l2, l3]], f = [[1,1],[1,-1]] c [[1,1],[1,-1]].
      const int64_t fd[4] = {l[0] + l[1] + l[2] + l[3], l[0] - l[1] + l[2] - l[3],
                             l[0] + l[1] - l[2] - l[3], l[0] - l[1] - l[2] + l[3]};
      // Unlike scale_dc this truncates without a rounding term. At QP 28 a sum of 10 gives ((10 x
      // 256) << 4) >> 5 = 1280.
      for (int k = 0; k < 4; ++k) dcs[k] = ((fd[k] * ls4(rem, 0)) << per) >> 5;
    } else {  // 4:2:2
      static const int A[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
      // Quantiser and scaling both take the raised QP, so a chroma QP of 28 works with 31, that is
      // shift part 5 and remainder 1. The AC coefficients further down stay with per and rem.
      const int qdc = qpp + 3, perd = qdc / 6, remd = qdc % 6;
      // Encoder: forward over the 4x2 matrix of DCs (block b at row b / 2, column b % 2).
      int64_t f[4][2];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) {
          int64_t s = 0;
          // Column 0 adds the left and right block of each row, column 1 subtracts them; A then
          // works down the four rows. These DCs are not halved first, in contrast to the 4x4 case
          // above.
          for (int a = 0; a < 4; ++a)
            s += A[i][a] * (coef[2 * a][0] + (j == 0 ? 1 : -1) * coef[2 * a + 1][0]);
          f[i][j] = s;
        }
      o.dc_levels.assign(8, 0);
      int64_t c[4][2];
      for (int k = 0; k < 8; ++k) {
        const int l = quant(f[k % 4][k / 4], q4(remd, 0), 2 * f4(perd), perd + 16);
        o.dc_levels[k] = l;
        c[k % 4][k / 4] = l;
        o.dc_coded |= l != 0;
      }
      // Decoder: f = A c [[1,1],[1,-1]], then scaling with qP,dc = qP + 3.
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) {
          int64_t s = 0;
          for (int a = 0; a < 4; ++a) s += A[i][a] * (c[a][0] + (j == 0 ? 1 : -1) * c[a][1]);
          // Scales with the remainder of the raised QP as well; mixing in rem here would no longer
          // match the quantiser.
          dcs[2 * i + j] = scale_dc(s, qdc, ls4(remd, 0));
        }
    }
  }
  uint32_t mask = 0;
  for (int b = 0; b < nb; ++b) {
    int64_t d[16] = {};
    bool any = false;
    // Where DC travels separately the scan starts at 1, leaving position 0 without a level and out
    // of `any`, so the mask describes AC only.
    for (int k = has_dc ? 1 : 0; k < 16; ++k) {
      const int p = scan4[k];
      const int l = quant(coef[b][p], q4(rem, p), f4(per), per + 15);
      o.levels[16 * b + k] = l;
      d[p] = scale4(l, qpp, ls4(rem, p));
      any |= l != 0;
    }
    // The DC from the separate path is already scaled and must be in place before inv4, even when
    // the block has no AC level at all.
    if (has_dc) d[0] = dcs[b];
    // The first block takes the highest bit: block 0 is bit 15 of 16 blocks, bit 7 for 4:2:2 and
    // bit 3 for 4:2:0.
    if (any) mask |= 1u << (nb - 1 - b);
    int64_t res[16];
    inv4(d, res);
    recon(4 * (b % bw), 4 * (b / bw), 4, res);
  }
  switch (cs.pipe) {
    case Pipe::Intra16:
      o.ac_mask = mask;
      // The result is all or nothing: a single coded AC block marks all four quarters. DC levels
      // do not influence it.
      o.result = mask ? 15 : 0;
      o.dc_coded = o.dc_coded ? -1 : 0;
      break;
    case Pipe::Intra4:
      o.result = mask ? 1 : 0;
      break;
    case Pipe::Inter4:
      o.ac_mask = mask;
      // Each constant gathers the four blocks of one 8x8 quarter. 0xcc00 holds bits 15, 14, 11 and
      // 10, which are blocks 0, 1, 4 and 5, the top left.
      o.result = ((mask & 0xcc00) ? 1 : 0) | ((mask & 0x3300) ? 2 : 0) | ((mask & 0xcc) ? 4 : 0) |
                 ((mask & 0x33) ? 8 : 0);
      break;
    default:  // chroma
      o.ac_mask = mask;
      o.result = (mask ? 2 : 0) | (o.dc_coded ? 1 : 0);
      // Up to here the flag is 0 or 1, while the pipelines store a coded DC as -1.
      o.dc_coded = o.dc_coded ? -1 : 0;
      break;
  }
  return o;
}

// ---- running the pipelines ----

struct Tables {
  // Building a KindTables is much repeated arithmetic, so each choice of lists gets one shared
  // instance for the whole sweep.
  KindTables flat{flat_lists()};
  KindTables def{default_lists()};
  KindTables small{small_lists()};
};
const Tables& tables() {
  // Never deleted, as the QuantParams built in run only point into these tables.
  static const Tables* t = new Tables;
  return *t;
}

// Runs the C pipeline for the case and gathers its output in the same layout as model, so that
// expect_same can compare the two field by field.
Outcome run(const Case& cs, const std::vector<int>& src, const std::vector<int>& pred) {
  const Geometry g = geometry(cs.pipe);
  const KindTables& kt = cs.lists == 1 ? tables().def : (cs.lists == 2 ? tables().small : tables().flat);
  const uint16_t mx = uint16_t((1 << cs.bd) - 1);
  // The 16-bit entry points are used above bit depth 8 only; they take the largest sample value as
  // an extra clipping limit.
  const bool hbd = cs.bd > 8;
  Outcome o;
  o.dst.assign(g.w * g.h, 0);
  if (is_chroma(cs.pipe)) {
    ChromaBuffers cb;
    const int plane = cs.qp & 1;  // both planes over the QP sweep
    for (int i = 0; i < g.w * g.h; ++i) {
      // Both sample widths are filled for every case. Above bit depth 8 the 8-bit copies are
      // truncated, but then the result is read from the 16-bit destination.
      cb.src[plane][i] = uint8_t(src[i]);
      cb.pred[plane][i] = uint8_t(pred[i]);
      cb.src16[plane][i] = uint16_t(src[i]);
      cb.pred16[plane][i] = uint16_t(pred[i]);
    }
    // Sentinels in the other plane must survive.
    std::fill(std::begin(cb.levels[plane ^ 1]), std::end(cb.levels[plane ^ 1]), int16_t(0x5a5a));
    // The other plane gets a flag and a mask no pipeline would produce here, so a write to the
    // wrong plane shows up below.
    cb.cand.dc_coded[plane ^ 1] = 77;
    cb.cand.ac_mask[plane ^ 1] = 0x5a;
    const QuantParams qp = chroma_params(kt, cs.qp, cs.bd, cs.inter_chroma, cs.field);
    switch (cs.pipe) {
      case Pipe::C420: o.result = hbd ? tq_chroma420_hbd_c(&cb.cand, &qp, plane, mx) : tq_chroma420_c(&cb.cand, &qp, plane); break;
      case Pipe::C422: o.result = hbd ? tq_chroma422_hbd_c(&cb.cand, &qp, plane, mx) : tq_chroma422_c(&cb.cand, &qp, plane); break;
      default: o.result = hbd ? tq_chroma444_hbd_c(&cb.cand, &qp, plane, mx) : tq_chroma444_c(&cb.cand, &qp, plane); break;
    }
    EXPECT_EQ(cb.cand.dc_coded[plane ^ 1], 77);
    EXPECT_EQ(cb.cand.ac_mask[plane ^ 1], 0x5au);
    EXPECT_EQ(cb.levels[plane ^ 1][100], int16_t(0x5a5a));
    const int nb = g.w * g.h / 16;
    // Only the levels of the blocks in this format are taken, 16 per block: 64, 128 or 256.
    o.levels.assign(cb.levels[plane], cb.levels[plane] + 16 * nb);
    o.dc_levels.assign(cb.dc_levels[plane], cb.dc_levels[plane] + nb);
    for (int i = 0; i < g.w * g.h; ++i) o.dst[i] = hbd ? cb.dst16[plane][i] : cb.dst[plane][i];
    o.dc_coded = cb.cand.dc_coded[plane];
    o.ac_mask = cb.cand.ac_mask[plane];
    return o;
  }
  LumaBuffers lb;
  for (int i = 0; i < g.w * g.h; ++i) {
    lb.src[i] = uint8_t(src[i]);
    lb.pred[i] = uint8_t(pred[i]);
    lb.src16[i] = uint16_t(src[i]);
    lb.pred16[i] = uint16_t(pred[i]);
  }
  // The intra 4x4 / 8x8 pipelines write their block into a stride-16 buffer at an offset.
  const int off = cs.pipe == Pipe::Intra4 ? 4 * 16 + 8 : (cs.pipe == Pipe::Intra8 ? 8 : 0);
  // Offset 72 is row 4, column 8 and offset 8 is row 0, column 8. A pipeline that ignored the
  // candidate's pointer or used the wrong stride would write elsewhere and the read-back would
  // fail.
  lb.cand.dst = lb.dst + off;
  lb.cand.dst_hbd = lb.dst16 + off;
  // For the macroblock pipelines these odd values must be overwritten; for the single-block ones
  // they must survive.
  lb.cand.dc_coded = 55;
  lb.cand.ac_mask = 0x55;
  const QuantParams qp = luma_params(kt, cs.qp, cs.bd, is_8x8(cs.pipe), cs.field, cs.cabac);
  switch (cs.pipe) {
    case Pipe::Intra16: o.result = hbd ? tq_intra16x16_hbd_c(&lb.cand, &qp, mx) : tq_intra16x16_c(&lb.cand, &qp); break;
    case Pipe::Intra4: o.result = hbd ? tq_intra4x4_hbd_c(&lb.cand, &qp, mx) : tq_intra4x4_c(&lb.cand, &qp); break;
    case Pipe::Intra8: o.result = hbd ? tq_intra8x8_hbd_c(&lb.cand, &qp, mx) : tq_intra8x8_c(&lb.cand, &qp); break;
    case Pipe::Inter4: o.result = hbd ? tq_inter4x4_hbd_c(&lb.cand, &qp, mx) : tq_inter4x4_c(&lb.cand, &qp); break;
    default: o.result = hbd ? tq_inter8x8_hbd_c(&lb.cand, &qp, mx) : tq_inter8x8_c(&lb.cand, &qp); break;
  }
  const int nlev = cs.pipe == Pipe::Intra4 ? 16 : (cs.pipe == Pipe::Intra8 ? 64 : 256);
  o.levels.assign(lb.levels, lb.levels + nlev);
  if (cs.pipe == Pipe::Intra16) o.dc_levels.assign(lb.dc_levels, lb.dc_levels + 16);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      o.dst[y * g.w + x] = hbd ? lb.dst16[off + 16 * y + x] : lb.dst[off + 16 * y + x];
  if (cs.pipe == Pipe::Intra4 || cs.pipe == Pipe::Intra8) {
    // The single-block pipelines leave the candidate's flags alone.
    EXPECT_EQ(lb.cand.dc_coded, 55);
    EXPECT_EQ(lb.cand.ac_mask, 0x55u);
  } else {
    // Copied for the macroblock pipelines alone; the others keep the zeros of a new Outcome, which
    // is what the model gives for them.
    o.dc_coded = lb.cand.dc_coded;
    o.ac_mask = lb.cand.ac_mask;
  }
  return o;
}

const char* pipe_name(Pipe p) {
  // Indexed by the enum value, so the names must stay in the order of Pipe.
  static const char* n[] = {"intra16x16", "intra4x4", "intra8x8", "inter4x4",
                            "inter8x8",   "chroma420", "chroma422", "chroma444"};
  return n[int(p)];
}

void expect_same(const Case& cs, const Outcome& want, const Outcome& got, const char* what) {
  // The trace carries the whole case, because a failure would otherwise not tell which of the many
  // loop rounds it came from.
  SCOPED_TRACE(testing::Message() << pipe_name(cs.pipe) << " qp " << cs.qp << " bd " << cs.bd
                                  << " field " << cs.field << " cabac " << cs.cabac
                                  << " lists " << cs.lists << " inter "
                                  << cs.inter_chroma << " " << what);
  const bool has_dc = cs.pipe == Pipe::Intra16 || is_chroma(cs.pipe);
  // ASSERT returns from this function only, so the callers have to test for a fatal failure
  // themselves. The sizes are compared first since the loop indexes both vectors.
  ASSERT_EQ(want.levels.size(), got.levels.size());
  for (size_t i = 0; i < want.levels.size(); ++i) {
    if (has_dc && i % 16 == 0) continue;  // DC position of an AC block carries no level
    ASSERT_EQ(want.levels[i], got.levels[i]) << "level " << i;
  }
  ASSERT_EQ(want.dc_levels, got.dc_levels);
  ASSERT_EQ(want.dst, got.dst);
  ASSERT_EQ(want.dc_coded, got.dc_coded);
  ASSERT_EQ(want.ac_mask, got.ac_mask);
  ASSERT_EQ(want.result, got.result);
}

// Source and prediction: random prediction, source = prediction + noise of a given amplitude.
void make_block(Rng& rng, int n, int bd, int amp, std::vector<int>* src, std::vector<int>* pred) {
  // Clamping keeps the source in range, so the residual can be smaller than the noise when the
  // prediction lies near 0 or the maximum.
  const int mx = (1 << bd) - 1;
  src->resize(n);
  pred->resize(n);
  for (int i = 0; i < n; ++i) {
    (*pred)[i] = rng.range(0, mx);
    (*src)[i] = std::clamp((*pred)[i] + rng.range(-amp, amp), 0, mx);
  }
}

TEST(TqPipelines, MatchTheStandardsEquationsAtEveryQp) {
  const Pipe pipes[] = {Pipe::Intra16, Pipe::Intra4, Pipe::Intra8, Pipe::Inter4,
                        Pipe::Inter8,  Pipe::C420,   Pipe::C422,   Pipe::C444};
  for (Pipe pipe : pipes) {
    for (int bd : {8, 9, 10}) {
      for (int variant = 0; variant < 4; ++variant) {
        // Bit 0 of the variant picks the field scan, bit 1 the default lists, so four rounds cover
        // all combinations.
        const bool field = variant & 1, def = variant & 2;
        for (int qp = 0; qp <= 51; ++qp) {
          // The seed depends on nothing but the loop values, so a failing case can be repeated
          // alone. The generator runs on through the amplitudes, which therefore get different
          // blocks.
          Rng rng(uint64_t(qp) * 131 + bd * 7 + variant + 1000 * int(pipe));
          const Geometry g = geometry(pipe);
          // Small, medium and full-range residuals.
          for (int amp : {3 << (bd - 8), 24 << (bd - 8), (1 << bd) - 1}) {
            // Entropy mode and chroma kind come from two bits of the QP, which covers their four
            // combinations along the sweep without two more loops.
            Case cs{pipe, qp, bd, field, (qp & 2) != 0, def ? 1 : 0, (qp & 4) != 0};
            std::vector<int> src, pred;
            make_block(rng, g.w * g.h, bd, amp, &src, &pred);
            expect_same(cs, model(cs, src, pred), run(cs, src, pred), "random");
            // Stops at the first mismatch instead of repeating it for each remaining case.
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// Extreme blocks: full-scale residuals of both signs, checkerboards, stripes and impulses.
TEST(TqPipelines, MatchTheModelOnExtremeBlocks) {
  const Pipe pipes[] = {Pipe::Intra16, Pipe::Intra4, Pipe::Intra8, Pipe::Inter4,
                        Pipe::Inter8,  Pipe::C420,   Pipe::C422,   Pipe::C444};
  for (Pipe pipe : pipes) {
    const Geometry g = geometry(pipe);
    for (int bd : {8, 10}) {
      const int mx = (1 << bd) - 1;
      for (int pattern = 0; pattern < 6; ++pattern) {
        std::vector<int> src(g.w * g.h), pred(g.w * g.h);
        for (int y = 0; y < g.h; ++y)
          for (int x = 0; x < g.w; ++x) {
            const int i = y * g.w + x;
            switch (pattern) {
              // Patterns 0 and 1 give a constant residual of full size, which drives the DC sums
              // to their positive and negative limits.
              case 0: src[i] = mx; pred[i] = 0; break;
              case 1: src[i] = 0; pred[i] = mx; break;
              // Prediction is the complement of the source, so neighbouring residuals alternate
              // between +mx and -mx.
              case 2: src[i] = ((x + y) & 1) ? mx : 0; pred[i] = mx - src[i]; break;
              case 3: src[i] = (x & 3) < 2 ? 0 : mx; pred[i] = 0; break;
              case 4: src[i] = (i == 5 || i == g.w * g.h - 1) ? mx : 0; pred[i] = 0; break;
              // Vertical stripes in the source against horizontal ones in the prediction produce
              // residuals of -mx, 0 and +mx within each 2x2 group.
              default: src[i] = (x & 1) ? mx : 0; pred[i] = (y & 1) ? mx : 0; break;
            }
          }
        // Together with the bit depths these reach both sides of the switches from right to left
        // shift at QP 24 and 36.
        for (int qp : {0, 1, 12, 26, 40, 51}) {
          for (int variant = 0; variant < 6; ++variant) {
            // variant >> 1 walks through the three lists, two rounds each, and bit 0 switches scan
            // and entropy mode together. Chroma is coded as inter with the flat and the smallest
            // lists, as intra with the default ones.
            Case cs{pipe, qp, bd, (variant & 1) != 0, (variant & 1) == 0, variant >> 1,
                    (variant & 2) == 0};
            expect_same(cs, model(cs, src, pred), run(cs, src, pred), "extreme");
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
