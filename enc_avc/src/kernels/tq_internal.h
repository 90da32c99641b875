// Arithmetic shared by the scalar and vector residual pipelines: the quantisation and
// dequantisation rules, the DC transforms and the level layouts. Internal to the kernels.
#pragma once

#include <cstdint>

#include "kernels/tq.h"

namespace tq_detail {

// Level arrays and 8-bit working coefficients are signed 16-bit; values that valid input
// produces fit, anything beyond saturates.
inline int32_t sat16(int64_t v) {
  return v > 32767 ? 32767 : (v < -32768 ? -32768 : static_cast<int32_t>(v));
}
inline int32_t sat32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

template <typename Coef>
inline Coef store_coef(int64_t v) {
  if constexpr (sizeof(Coef) == 2) {
    return static_cast<Coef>(sat16(v));
  } else {
    return static_cast<Coef>(sat32(v));
  }
}

// level = sign(c) x ((|c| x q + f) >> shift). The product is formed in 64 bits: 10-bit residuals
// with small scaling-list weights take |c| x q + f past 32 bits.
inline int32_t quantise(int32_t c, uint32_t q, uint64_t f, int32_t shift) {
  const uint64_t mag = static_cast<uint64_t>(c < 0 ? -static_cast<int64_t>(c) : c);
  uint64_t level = (mag * q + f) >> shift;
  if (level > 32767) level = 32767;  // symmetric: magnitudes saturate before the sign
  return c < 0 ? -static_cast<int32_t>(level) : static_cast<int32_t>(level);
}

// 4x4: (((l x D) << qp_per) + 8) >> 4; 8x8: (((l x D) << qp_per) + 32) >> 6.
inline int64_t dequant4x4(int32_t level, int32_t d, int32_t qp_per) {
  return ((static_cast<int64_t>(level) * d) * (int64_t{1} << qp_per) + 8) >> 4;
}
inline int64_t dequant8x8(int32_t level, int32_t d, int32_t qp_per) {
  return ((static_cast<int64_t>(level) * d) * (int64_t{1} << qp_per) + 32) >> 6;
}
// Luma 16x16 DC and 4:4:4 / 4:2:2 chroma DC: (h x (D0 << per) + 32) >> 6.
inline int64_t dequant_dc(int64_t h, int32_t d0, int32_t per) {
  return (h * (static_cast<int64_t>(d0) * (int64_t{1} << per)) + 32) >> 6;
}

inline const ScanPos* scan4x4(const QuantParams* qp) {
  return qp->field_scan ? tq_scan4x4_field : tq_scan4x4_zigzag;
}
inline const ScanPos* scan8x8(const QuantParams* qp) {
  return qp->field_scan ? tq_scan8x8_field : tq_scan8x8_zigzag;
}

// Index of scan position k of an 8x8 block in its level array: CABAC keeps scan order, CAVLC
// deals the positions into four groups of 16 (group k mod 4, entry k / 4).
constexpr int level8x8_index(int k, int32_t cabac) { return cabac ? k : 16 * (k & 3) + (k >> 2); }

// 4x4 Hadamard transform (rows (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1)) of a raster
// 4x4 matrix, on columns and rows.
inline void hadamard4x4(int64_t m[16]) {
  for (int x = 0; x < 4; ++x) {
    const int64_t a = m[x], b = m[4 + x], c = m[8 + x], d = m[12 + x];
    m[x] = a + b + c + d;
    m[4 + x] = a + b - c - d;
    m[8 + x] = a - b - c + d;
    m[12 + x] = a - b + c - d;
  }
  for (int y = 0; y < 4; ++y) {
    int64_t* r = m + 4 * y;
    const int64_t a = r[0], b = r[1], c = r[2], d = r[3];
    r[0] = a + b + c + d;
    r[1] = a + b - c - d;
    r[2] = a - b - c + d;
    r[3] = a - b + c - d;
  }
}

// Intra 16x16 / 4:4:4 DC path on the 16 DCs (block i of the raster order at dc[i]): halving,
// Hadamard, quantisation in scan order into dc_levels, inverse Hadamard and dequantisation back
// into dc[]. Uses entry `e` of the record. Returns non-zero when a level is non-zero.
inline int32_t dc4x4_path(int64_t dc[16], int16_t* dc_levels, const QuantParams* qp, int e) {
  int64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = dc[i] >> 1;
  hadamard4x4(m);
  const ScanPos* scan = scan4x4(qp);
  const uint32_t q0 = qp->quant[e][0];
  const uint64_t f0 = 2 * static_cast<uint64_t>(qp->rounding[e][0]);
  const int32_t shift = qp->qp_per + 16;
  int64_t lv[16];
  int32_t any = 0;
  for (int k = 0; k < 16; ++k) {
    const int p = static_cast<int>(4 * scan[k].y + scan[k].x);
    const int32_t l = quantise(sat32(m[p]), q0, f0, shift);
    dc_levels[k] = static_cast<int16_t>(l);
    lv[p] = l;
    any |= l;
  }
  if (!any) {
    for (int i = 0; i < 16; ++i) dc[i] = 0;
    return 0;
  }
  hadamard4x4(lv);
  const int32_t d0 = qp->dequant[e][0];
  for (int i = 0; i < 16; ++i) dc[i] = dequant_dc(lv[i], d0, qp->qp_per);
  return 1;
}

// 2x2 chroma DC (4:2:0) on four DC values; entry `e`.
inline int32_t dc2x2_path(int64_t c[4], int16_t* dc_levels, const QuantParams* qp, int e) {
  const int64_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3],
                        c[0] + c[1] - c[2] - c[3], c[0] - c[1] - c[2] + c[3]};
  const uint32_t q0 = qp->quant[e][0];
  const uint64_t f0 = 2 * static_cast<uint64_t>(qp->rounding[e][0]);
  const int32_t shift = qp->qp_per + 16;
  int32_t l[4];
  int32_t any = 0;
  for (int k = 0; k < 4; ++k) {
    l[k] = quantise(sat32(f[k]), q0, f0, shift);
    dc_levels[k] = static_cast<int16_t>(l[k]);
    any |= l[k];
  }
  if (!any) {
    for (int k = 0; k < 4; ++k) c[k] = 0;
    return 0;
  }
  const int64_t dq = static_cast<int64_t>(qp->dequant[e][0]) * (int64_t{1} << (qp->qp_per + 1));
  c[0] = ((l[0] + l[1] + l[2] + l[3]) * dq) >> 6;
  c[1] = ((l[0] - l[1] + l[2] - l[3]) * dq) >> 6;
  c[2] = ((l[0] + l[1] - l[2] - l[3]) * dq) >> 6;
  c[3] = ((l[0] - l[1] - l[2] + l[3]) * dq) >> 6;
  return 1;
}

// 2x4 chroma DC (4:2:2) on eight DC values, block b at column b mod 2, row b div 2; entry `e`.
inline int32_t dc2x4_path(int64_t d[8], int16_t* dc_levels, const QuantParams* qp, int e) {
  auto a_mul = [](const int64_t v[4], int64_t out[4]) {
    out[0] = v[0] + v[1] + v[2] + v[3];
    out[1] = v[0] + v[1] - v[2] - v[3];
    out[2] = v[0] - v[1] - v[2] + v[3];
    out[3] = v[0] - v[1] + v[2] - v[3];
  };
  int64_t s[4], t[4], f[8];
  for (int y = 0; y < 4; ++y) {
    s[y] = d[2 * y] + d[2 * y + 1];
    t[y] = d[2 * y] - d[2 * y + 1];
  }
  a_mul(s, f);
  a_mul(t, f + 4);
  const uint32_t q0 = qp->quant_dc422[e][0];
  const uint64_t f0 = 2 * static_cast<uint64_t>(qp->rounding_dc422[e][0]);
  const int32_t shift = qp->qp_per_dc422 + 16;
  int64_t l[8];
  int32_t any = 0;
  for (int k = 0; k < 8; ++k) {
    const int32_t lv = quantise(sat32(f[k]), q0, f0, shift);
    dc_levels[k] = static_cast<int16_t>(lv);
    l[k] = lv;
    any |= lv;
  }
  if (!any) {
    for (int k = 0; k < 8; ++k) d[k] = 0;
    return 0;
  }
  int64_t p[4], m[4], hp[4], hm[4];
  for (int r = 0; r < 4; ++r) {
    p[r] = l[r] + l[r + 4];
    m[r] = l[r] - l[r + 4];
  }
  a_mul(p, hp);
  a_mul(m, hm);
  const int32_t d0 = qp->dequant_dc422[e][0];
  for (int y = 0; y < 4; ++y) {
    d[2 * y] = dequant_dc(hp[y], d0, qp->qp_per_dc422);
    d[2 * y + 1] = dequant_dc(hm[y], d0, qp->qp_per_dc422);
  }
  return 1;
}

}  // namespace tq_detail
