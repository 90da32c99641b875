// SSE2 residual pipelines, equal to the scalar versions bit for bit for both sample depths.
// 8-bit samples: two horizontally adjacent 4x4 blocks share each register in 16-bit lanes from
// the residual to the reconstruction, in column layout (one transpose each way), with the 32-bit
// arithmetic taken only where a level or a dequantised value exceeds the range in which the
// 16-bit one is exact. 16-bit samples: coefficients in 32-bit lanes, 4x4 blocks of the macroblock
// pipelines in column layout, quantisation products from 16-bit multiplies of eight magnitudes
// while the table's product limit allows, 64-bit products (_mm_mul_epu32) beyond it. Scan orders
// of 4x4 blocks come from shuffles.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/tq.h"
#include "kernels/tq_internal.h"
#include "kernels/x86/simd_util.h"

using namespace tq_detail;

namespace {

// The per-pair steps are forced inline so that their records stay in registers.
#define ENC_TQ_INLINE inline __attribute__((always_inline))
#define ENC_TQ_UNROLL _Pragma("GCC unroll 4")
#define ENC_TQ_UNROLL8 _Pragma("GCC unroll 16")

// ---- sample loads and stores ----

ENC_TQ_INLINE __m128i load4_u32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  const __m128i z = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z);
}
ENC_TQ_INLINE __m128i load4_u32(const uint16_t* p) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                            _mm_setzero_si128());
}

// Writes clip(v, 0, maxv) for four 32-bit lanes.
ENC_TQ_INLINE void store4_clip(uint8_t* p, __m128i v, __m128i /*maxv*/) {
  const __m128i s = _mm_packs_epi32(v, v);
  const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(s, s));
  std::memcpy(p, &b, 4);
}
ENC_TQ_INLINE void store4_clip(uint16_t* p, __m128i v, __m128i maxv) {
  __m128i s = _mm_packs_epi32(v, v);
  s = _mm_min_epi16(_mm_max_epi16(s, _mm_setzero_si128()), maxv);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), s);
}

template <typename T>
ENC_TQ_INLINE void copy_rows(const T* pred, int ps, T* dst, int ds, int w, int h) {
  for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, pred + y * ps, sizeof(T) * size_t(w));
}

// ---- lane helpers ----

ENC_TQ_INLINE void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// 8-bit working coefficients are signed 16-bit: saturate 32-bit lanes to that range.
ENC_TQ_INLINE __m128i sat16_lanes(__m128i v) {
  const __m128i p = _mm_packs_epi32(v, v);
  return _mm_srai_epi32(_mm_unpacklo_epi16(p, p), 16);
}

template <bool kSat16>
ENC_TQ_INLINE __m128i to_coef(__m128i v) {
  if constexpr (kSat16) {
    return sat16_lanes(v);
  } else {
    return v;
  }
}

// Factors of four positions: unsigned 16-bit Q and signed 16-bit D widened to 32-bit lanes
// (D in the low half, 0 in the high half, the form _mm_madd_epi16 multiplies by).
ENC_TQ_INLINE __m128i load_q4(const uint16_t* q) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                            _mm_setzero_si128());
}
ENC_TQ_INLINE __m128i load_d4(const int16_t* d) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)),
                            _mm_setzero_si128());
}
ENC_TQ_INLINE __m128i load_f4(const uint32_t* f) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
}

// level = sign(c) x min(32767, (|c| x q + f) >> shift), products and sums in 64 bits.
ENC_TQ_INLINE __m128i quant4(__m128i c, __m128i q, __m128i f, __m128i shift) {
  const __m128i sign = _mm_srai_epi32(c, 31);
  const __m128i mag = _mm_sub_epi32(_mm_xor_si128(c, sign), sign);
  const __m128i z = _mm_setzero_si128();
  // Lanes 0 and 2, then 1 and 3.
  __m128i p02 = _mm_mul_epu32(mag, q);
  __m128i p13 = _mm_mul_epu32(_mm_srli_epi64(mag, 32), _mm_srli_epi64(q, 32));
  p02 = _mm_add_epi64(p02, _mm_unpacklo_epi32(_mm_shuffle_epi32(f, 0x08), z));  // f0, f2
  p13 = _mm_add_epi64(p13, _mm_unpacklo_epi32(_mm_shuffle_epi32(f, 0x0d), z));  // f1, f3
  p02 = _mm_srl_epi64(p02, shift);
  p13 = _mm_srl_epi64(p13, shift);
  // Levels stay far below 2^31 for coefficients of valid input; saturate at 32767.
  const __m128i lo = _mm_shuffle_epi32(p02, 0x08);  // l0, l2 in lanes 0, 1
  const __m128i hi = _mm_shuffle_epi32(p13, 0x08);  // l1, l3
  const __m128i lv = sat16_lanes(_mm_unpacklo_epi32(lo, hi));
  return _mm_sub_epi32(_mm_xor_si128(lv, sign), sign);
}

// d = ((l x D) << per + round) >> bits, then the working-coefficient range.
template <bool kSat16>
ENC_TQ_INLINE __m128i dequant4(__m128i l, __m128i d, __m128i per, __m128i round, int bits) {
  __m128i p = _mm_madd_epi16(l, d);
  p = _mm_sll_epi32(p, per);
  p = _mm_sra_epi32(_mm_add_epi32(p, round), _mm_cvtsi32_si128(bits));
  return to_coef<kSat16>(p);
}

// ---- 4x4 blocks ----

ENC_TQ_INLINE void fwd4_op(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s03 = _mm_add_epi32(x0, x3), d03 = _mm_sub_epi32(x0, x3);
  const __m128i s12 = _mm_add_epi32(x1, x2), d12 = _mm_sub_epi32(x1, x2);
  x0 = _mm_add_epi32(s03, s12);
  x2 = _mm_sub_epi32(s03, s12);
  x1 = _mm_add_epi32(_mm_add_epi32(d03, d03), d12);
  x3 = _mm_sub_epi32(d03, _mm_add_epi32(d12, d12));
}

ENC_TQ_INLINE void inv4_op(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  const __m128i e0 = _mm_add_epi32(d0, d2), e1 = _mm_sub_epi32(d0, d2);
  const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3);
  const __m128i e3 = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
  d0 = _mm_add_epi32(e0, e3);
  d1 = _mm_add_epi32(e1, e2);
  d2 = _mm_sub_epi32(e1, e2);
  d3 = _mm_sub_epi32(e0, e3);
}

// Residual and forward transform (rows, then columns) into four raster rows.
template <typename T, bool kSat16>
ENC_TQ_INLINE void fwd4x4(const T* src, int ss, const T* pred, int ps, __m128i c[4]) {
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) c[y] = _mm_sub_epi32(load4_u32(src + y * ss), load4_u32(pred + y * ps));
  transpose4(c[0], c[1], c[2], c[3]);
  fwd4_op(c[0], c[1], c[2], c[3]);
  transpose4(c[0], c[1], c[2], c[3]);
  fwd4_op(c[0], c[1], c[2], c[3]);
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) c[y] = to_coef<kSat16>(c[y]);
}

// Inverse transform and reconstruction from columns: c[x] holds column x of the coefficients.
// The horizontal pass runs first, across the column vectors.
template <typename T>
ENC_TQ_INLINE void inv4x4_recon_cols(__m128i c[4], const T* pred, int ps, T* dst, int ds, __m128i maxv) {
  inv4_op(c[0], c[1], c[2], c[3]);
  transpose4(c[0], c[1], c[2], c[3]);
  inv4_op(c[0], c[1], c[2], c[3]);
  const __m128i r32 = _mm_set1_epi32(32);
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i r = _mm_srai_epi32(_mm_add_epi32(c[y], r32), 6);
    store4_clip(dst + y * ds, _mm_add_epi32(r, load4_u32(pred + y * ps)), maxv);
  }
}


// A block whose only value is its DC d: every residual sample is (d + 32) >> 6.
template <typename T>
ENC_TQ_INLINE void dc_only_recon(int32_t d, const T* pred, int ps, T* dst, int ds, __m128i maxv) {
  const __m128i r = _mm_set1_epi32(static_cast<int32_t>((int64_t(d) + 32) >> 6));
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) store4_clip(dst + y * ds, _mm_add_epi32(r, load4_u32(pred + y * ps)), maxv);
}

// Raster index of every entry of a level array: 4x4 frame and field scans, and 8x8 frame and
// field scans in CAVLC groups and in CABAC order.
struct ReorderTables {
  uint8_t r4[2][16] = {};
  uint8_t r8[2][2][64] = {};  // [field][cabac]
  constexpr ReorderTables() {
    for (int f = 0; f < 2; ++f) {
      const ScanPos* s4 = f ? tq_scan4x4_field : tq_scan4x4_zigzag;
      const ScanPos* s8 = f ? tq_scan8x8_field : tq_scan8x8_zigzag;
      for (int k = 0; k < 16; ++k) r4[f][k] = uint8_t(4 * s4[k].y + s4[k].x);
      for (int cabac = 0; cabac < 2; ++cabac)
        for (int k = 0; k < 64; ++k)
          r8[f][cabac][level8x8_index(k, cabac)] = uint8_t(8 * s8[k].y + s8[k].x);
    }
  }
};
constexpr ReorderTables kReorder{};

// Raster levels of a 4x4 block into scan order from position `first`.
inline void reorder4x4(const int16_t lv[16], int16_t* out, const QuantParams* qp, int first) {
  const uint8_t* r = kReorder.r4[qp->field_scan ? 1 : 0];
  for (int k = first; k < 16; ++k) out[k] = lv[r[k]];
}

template <typename T>
inline __m128i max_vec(int32_t maxv) {
  return _mm_set1_epi16(static_cast<int16_t>(maxv));
}

// ---- 8x8 blocks: row r in c[2r] (columns 0..3) and c[2r + 1] (columns 4..7) ----

ENC_TQ_INLINE void transpose8(__m128i c[16]) {
  __m128i a[4] = {c[0], c[2], c[4], c[6]}, b[4] = {c[1], c[3], c[5], c[7]};
  __m128i l[4] = {c[8], c[10], c[12], c[14]}, d[4] = {c[9], c[11], c[13], c[15]};
  transpose4(a[0], a[1], a[2], a[3]);
  transpose4(b[0], b[1], b[2], b[3]);
  transpose4(l[0], l[1], l[2], l[3]);
  transpose4(d[0], d[1], d[2], d[3]);
  ENC_TQ_UNROLL8
  for (int i = 0; i < 4; ++i) {
    c[2 * i] = a[i];
    c[2 * i + 1] = l[i];
    c[8 + 2 * i] = b[i];
    c[8 + 2 * i + 1] = d[i];
  }
}

// Forward pass across the eight rows x[0..7] (each a vector of four lanes).
ENC_TQ_INLINE void fwd8_op(__m128i* x) {
  const __m128i a0 = _mm_add_epi32(x[0], x[7]), a1 = _mm_add_epi32(x[1], x[6]);
  const __m128i a2 = _mm_add_epi32(x[2], x[5]), a3 = _mm_add_epi32(x[3], x[4]);
  const __m128i a4 = _mm_sub_epi32(x[0], x[7]), a5 = _mm_sub_epi32(x[1], x[6]);
  const __m128i a6 = _mm_sub_epi32(x[2], x[5]), a7 = _mm_sub_epi32(x[3], x[4]);
  const __m128i b0 = _mm_add_epi32(a0, a3), b1 = _mm_add_epi32(a1, a2);
  const __m128i b2 = _mm_sub_epi32(a0, a3), b3 = _mm_sub_epi32(a1, a2);
  const __m128i b4 = _mm_add_epi32(_mm_add_epi32(a5, a6), _mm_add_epi32(a4, _mm_srai_epi32(a4, 1)));
  const __m128i b5 = _mm_sub_epi32(_mm_sub_epi32(a4, a7), _mm_add_epi32(a6, _mm_srai_epi32(a6, 1)));
  const __m128i b6 = _mm_sub_epi32(_mm_add_epi32(a4, a7), _mm_add_epi32(a5, _mm_srai_epi32(a5, 1)));
  const __m128i b7 = _mm_add_epi32(_mm_sub_epi32(a5, a6), _mm_add_epi32(a7, _mm_srai_epi32(a7, 1)));
  x[0] = _mm_add_epi32(b0, b1);
  x[2] = _mm_add_epi32(b2, _mm_srai_epi32(b3, 1));
  x[4] = _mm_sub_epi32(b0, b1);
  x[6] = _mm_sub_epi32(_mm_srai_epi32(b2, 1), b3);
  x[1] = _mm_add_epi32(b4, _mm_srai_epi32(b7, 2));
  x[3] = _mm_add_epi32(b5, _mm_srai_epi32(b6, 2));
  x[5] = _mm_sub_epi32(b6, _mm_srai_epi32(b5, 2));
  x[7] = _mm_sub_epi32(_mm_srai_epi32(b4, 2), b7);
}

ENC_TQ_INLINE void inv8_op(__m128i* d) {
  const __m128i a0 = _mm_add_epi32(d[0], d[4]), a4 = _mm_sub_epi32(d[0], d[4]);
  const __m128i a2 = _mm_sub_epi32(_mm_srai_epi32(d[2], 1), d[6]);
  const __m128i a6 = _mm_add_epi32(d[2], _mm_srai_epi32(d[6], 1));
  const __m128i b0 = _mm_add_epi32(a0, a6), b2 = _mm_add_epi32(a4, a2);
  const __m128i b4 = _mm_sub_epi32(a4, a2), b6 = _mm_sub_epi32(a0, a6);
  const __m128i a1 = _mm_sub_epi32(_mm_sub_epi32(d[5], d[3]), _mm_add_epi32(d[7], _mm_srai_epi32(d[7], 1)));
  const __m128i a3 = _mm_sub_epi32(_mm_add_epi32(d[1], d[7]), _mm_add_epi32(d[3], _mm_srai_epi32(d[3], 1)));
  const __m128i a5 = _mm_add_epi32(_mm_sub_epi32(d[7], d[1]), _mm_add_epi32(d[5], _mm_srai_epi32(d[5], 1)));
  const __m128i a7 = _mm_add_epi32(_mm_add_epi32(d[3], d[5]), _mm_add_epi32(d[1], _mm_srai_epi32(d[1], 1)));
  const __m128i b1 = _mm_add_epi32(a1, _mm_srai_epi32(a7, 2));
  const __m128i b7 = _mm_sub_epi32(a7, _mm_srai_epi32(a1, 2));
  const __m128i b3 = _mm_add_epi32(a3, _mm_srai_epi32(a5, 2));
  const __m128i b5 = _mm_sub_epi32(_mm_srai_epi32(a3, 2), a5);
  d[0] = _mm_add_epi32(b0, b7);
  d[1] = _mm_add_epi32(b2, b5);
  d[2] = _mm_add_epi32(b4, b3);
  d[3] = _mm_add_epi32(b6, b1);
  d[4] = _mm_sub_epi32(b6, b1);
  d[5] = _mm_sub_epi32(b4, b3);
  d[6] = _mm_sub_epi32(b2, b5);
  d[7] = _mm_sub_epi32(b0, b7);
}

// Applies an eight-row pass to both column halves of an 8x8 block.
template <void (*Op)(__m128i*)>
ENC_TQ_INLINE void pass8(__m128i c[16]) {
  __m128i l[8], r[8];
  ENC_TQ_UNROLL8
  for (int i = 0; i < 8; ++i) {
    l[i] = c[2 * i];
    r[i] = c[2 * i + 1];
  }
  Op(l);
  Op(r);
  ENC_TQ_UNROLL8
  for (int i = 0; i < 8; ++i) {
    c[2 * i] = l[i];
    c[2 * i + 1] = r[i];
  }
}

template <typename T, bool kSat16>
ENC_TQ_INLINE void fwd8x8(const T* src, int ss, const T* pred, int ps, __m128i c[16]) {
  ENC_TQ_UNROLL8
  for (int y = 0; y < 8; ++y) {
    c[2 * y] = _mm_sub_epi32(load4_u32(src + y * ss), load4_u32(pred + y * ps));
    c[2 * y + 1] = _mm_sub_epi32(load4_u32(src + y * ss + 4), load4_u32(pred + y * ps + 4));
  }
  transpose8(c);
  pass8<fwd8_op>(c);
  transpose8(c);
  pass8<fwd8_op>(c);
  ENC_TQ_UNROLL8
  for (int i = 0; i < 16; ++i) c[i] = to_coef<kSat16>(c[i]);
}



template <typename T>
ENC_TQ_INLINE void inv8x8_recon(__m128i c[16], const T* pred, int ps, T* dst, int ds, __m128i maxv) {
  transpose8(c);
  pass8<inv8_op>(c);
  transpose8(c);
  pass8<inv8_op>(c);
  const __m128i r32 = _mm_set1_epi32(32);
  ENC_TQ_UNROLL8
  for (int y = 0; y < 8; ++y)
    ENC_TQ_UNROLL8
    for (int h = 0; h < 2; ++h) {
      const __m128i r = _mm_srai_epi32(_mm_add_epi32(c[2 * y + h], r32), 6);
      store4_clip(dst + y * ds + 4 * h, _mm_add_epi32(r, load4_u32(pred + y * ps + 4 * h)), maxv);
    }
}

inline void reorder8x8(const int16_t lv[64], int16_t* out, const QuantParams* qp) {
  const uint8_t* r = kReorder.r8[qp->field_scan ? 1 : 0][qp->cabac ? 1 : 0];
  for (int k = 0; k < 64; ++k) out[k] = lv[r[k]];
}


// ---- 8-bit block pairs in 16-bit lanes ----
// Two horizontally adjacent 4x4 blocks A and B share each register: lanes 0..3 A, 4..7 B. For
// 8-bit samples every forward value fits 16 bits exactly (at most 36 x 255), and |c| x Q + F
// stays below 2^32, so these steps equal the 32-bit ones.
//
// The pairs of the macroblock pipelines are held in column layout from the forward transform to
// the reconstruction: vector x holds column x of both blocks, lane y (and 4 + y) its row y. The
// forward transform then needs a single transpose (its passes have no rounding and commute, so
// the vertical pass runs first, on the rows), and so does the inverse (its horizontal pass, which
// must come first, runs across the column vectors); the quantiser rows are transposed once per
// call instead. A lone block (Intra 4x4) keeps row layout, where its tables need no transposing.

// Transposes the 4x4 halves of four vectors of a pair.
inline void transpose_pair(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpacklo_epi16(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi16(r0, r1), t3 = _mm_unpackhi_epi16(r2, r3);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi32(t2, t3), u3 = _mm_unpackhi_epi32(t2, t3);
  r0 = _mm_unpacklo_epi64(u0, u2);
  r1 = _mm_unpackhi_epi64(u0, u2);
  r2 = _mm_unpacklo_epi64(u1, u3);
  r3 = _mm_unpackhi_epi64(u1, u3);
}

inline void fwd4_op16(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
  const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s03, s12);
  x2 = _mm_sub_epi16(s03, s12);
  x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

inline void inv4_op16(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  const __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3);
  const __m128i e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
  d0 = _mm_add_epi16(e0, e3);
  d1 = _mm_add_epi16(e1, e2);
  d2 = _mm_sub_epi16(e1, e2);
  d3 = _mm_sub_epi16(e0, e3);
}

// Residual and forward transform of a pair of 8-bit blocks into column layout.
ENC_TQ_INLINE void fwd_pair8(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m128i r[4]) {
  const __m128i z = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)), z);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * ps)), z);
    r[y] = _mm_sub_epi16(a, b);
  }
  fwd4_op16(r[0], r[1], r[2], r[3]);  // vertical pass, on the rows
  transpose_pair(r[0], r[1], r[2], r[3]);
  fwd4_op16(r[0], r[1], r[2], r[3]);  // horizontal pass, on the columns
}

// Residual and forward transform of a band of four 8-bit blocks 16 samples wide: blocks 0 and 1
// into the pair a, blocks 2 and 3 into b, column layout.
ENC_TQ_INLINE void fwd_quad8(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m128i a[4],
                             __m128i b[4]) {
  const __m128i z = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * ss));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * ps));
    a[y] = _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(p, z));
    b[y] = _mm_sub_epi16(_mm_unpackhi_epi8(s, z), _mm_unpackhi_epi8(p, z));
  }
  fwd4_op16(a[0], a[1], a[2], a[3]);
  fwd4_op16(b[0], b[1], b[2], b[3]);
  transpose_pair(a[0], a[1], a[2], a[3]);
  transpose_pair(b[0], b[1], b[2], b[3]);
  fwd4_op16(a[0], a[1], a[2], a[3]);
  fwd4_op16(b[0], b[1], b[2], b[3]);
}

// Residual and forward transform of one packed 8-bit 4x4 block (stride 4) into column layout in
// lanes 0..3; the lanes of block B stay 0. A lone block is bound by the latency of its chain of
// steps, which column layout shortens by two transposes; its tables are transposed beside it.
ENC_TQ_INLINE void fwd_single8(const uint8_t* src, const uint8_t* pred, __m128i r[4]) {
  const __m128i z = _mm_setzero_si128();
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred));
  const __m128i r01 = _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(p, z));
  const __m128i r23 = _mm_sub_epi16(_mm_unpackhi_epi8(s, z), _mm_unpackhi_epi8(p, z));
  r[0] = _mm_move_epi64(r01);
  r[1] = _mm_srli_si128(r01, 8);
  r[2] = _mm_move_epi64(r23);
  r[3] = _mm_srli_si128(r23, 8);
  fwd4_op16(r[0], r[1], r[2], r[3]);
  transpose_pair(r[0], r[1], r[2], r[3]);
  fwd4_op16(r[0], r[1], r[2], r[3]);
}

// The dequantised values of 8-bit blocks are signed 16-bit (saturated as the scalar code stores
// them). When none exceeds kInv16Bound in magnitude, the row pass of the inverse transform yields
// at most 3.5 x the bound and the column pass 12.25 x the bound, so with the rounding offset every
// intermediate stays below 2^15 and 16-bit lanes give the 32-bit results exactly. A pair beyond
// the bound is rebuilt in 32-bit lanes.
constexpr int kInv16Bound = 2047;

struct Pair16 {
  __m128i lv[4];  // levels: lanes 0..3 block A, 4..7 block B
  __m128i dq[4];  // dequantised values, same layout
  __m128i big;    // lanes whose |value| exceeds kInv16Bound
  int coded[2];
};

inline __m128i beyond_inv16(__m128i v) {
  const __m128i b = _mm_set1_epi16(kInv16Bound);
  return _mm_or_si128(_mm_cmpgt_epi16(v, b), _mm_cmpgt_epi16(_mm_sub_epi16(_mm_setzero_si128(), b), v));
}

// Quantiser vectors of one table entry, loaded once for all pairs of a pipeline, in the layout of
// the pairs they serve. Dequantisation takes a 16-bit form where the level allows it: for
// qp_per >= 4 the value is l x D x 2^(per - 4) exactly, below that (l x D + 2^(3 - per)) >>
// (4 - per). `lmax` is the largest magnitude for which that form neither overflows 16 bits nor
// gives a value beyond kInv16Bound; larger levels take the 32-bit form.
struct QuantRows {
  __m128i q[4], f[4], d[4], d16[4];
  __m128i shift, per;            // 32-bit forms
  __m128i dq_round, dq_shift;    // 16-bit dequantisation
  __m128i lmax;
  bool dq_exact;                 // qp_per >= 4: the 16-bit form is a plain product
};

// Column layout. Without `with_limit` (a lone block, for which working out the limit costs more than
// it saves) every level takes the 32-bit dequantisation.
ENC_TQ_INLINE void load_quant_cols(const QuantParams* qp, int e, QuantRows* t, bool with_limit = true) {
  const int per = qp->qp_per;
  const int up = per >= 4 ? per - 4 : 0, sh = per >= 4 ? 0 : 4 - per;
  const int r = sh ? 1 << (sh - 1) : 0;
  const __m128i cup = _mm_cvtsi32_si128(up);
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    t->q[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qp->quant[e] + 8 * y));
    t->f[y] = load_f4(qp->rounding[e] + 4 * y);
    t->d[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qp->dequant[e] + 8 * y));
  }
  // Rows of eight hold each 4x4 row twice, so a pair transpose gives both blocks' columns.
  transpose_pair(t->q[0], t->q[1], t->q[2], t->q[3]);
  transpose_pair(t->d[0], t->d[1], t->d[2], t->d[3]);
  transpose4(t->f[0], t->f[1], t->f[2], t->f[3]);
  ENC_TQ_UNROLL
  for (int x = 0; x < 4; ++x) t->d16[x] = _mm_sll_epi16(t->d[x], cup);
  t->shift = _mm_cvtsi32_si128(per + 15);
  t->per = _mm_cvtsi32_si128(per);
  t->dq_round = _mm_set1_epi16(static_cast<int16_t>(r));
  t->dq_shift = _mm_cvtsi32_si128(sh);
  t->dq_exact = sh == 0;
  if (!with_limit) {
    t->lmax = _mm_set1_epi16(-1);
    return;
  }
  // Largest factor magnitude, as unsigned 16-bit lanes.
  auto mag = [](__m128i v) {
    const __m128i sg = _mm_srai_epi16(v, 15);
    return _mm_sub_epi16(_mm_xor_si128(v, sg), sg);
  };
  auto maxu = [](__m128i a, __m128i b) { return _mm_add_epi16(_mm_subs_epu16(a, b), b); };
  __m128i m = maxu(maxu(mag(t->d[0]), mag(t->d[1])), maxu(mag(t->d[2]), mag(t->d[3])));
  m = maxu(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = maxu(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  m = maxu(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
  const uint32_t dscaled = static_cast<uint32_t>(_mm_cvtsi128_si32(m) & 0xffff) << up;
  const uint32_t limit =
      static_cast<uint32_t>(std::min(32767, ((kInv16Bound + 1) << sh) - 1) - r);
  const uint32_t lmax = dscaled ? limit / dscaled : 32767u;
  t->lmax = _mm_set1_epi16(static_cast<int16_t>(lmax));
}

// Quantisation (one factor vector serves both blocks) and dequantisation of a forward-transformed
// pair, values kept as saturated 16-bit lanes; with `skip_dc` the DC positions (lanes 0 and 4 of
// vector 0 in either layout) get level 0 and value 0.
ENC_TQ_INLINE void quant_dequant_pair16(const __m128i r[4], const QuantRows& t, bool skip_dc,
                                        Pair16* out) {
  __m128i lmx = _mm_setzero_si128();  // largest level magnitude per lane
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i c = r[y];
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i mag = _mm_max_epi16(c, _mm_sub_epi16(_mm_setzero_si128(), c));  // |c| <= 36 x 255
    const __m128i lo = _mm_mullo_epi16(mag, t.q[y]), hi = _mm_mulhi_epu16(mag, t.q[y]);
    const __m128i pa = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), t.f[y]), t.shift);
    const __m128i pb = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), t.f[y]), t.shift);
    __m128i lm = _mm_packs_epi32(pa, pb);  // magnitudes saturate at 32767
    if (y == 0 && skip_dc) lm = _mm_and_si128(lm, _mm_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1));
    lmx = _mm_max_epi16(lmx, lm);
    out->lv[y] = _mm_sub_epi16(_mm_xor_si128(lm, sign), sign);
  }
  const int zero = _mm_movemask_epi8(_mm_cmpeq_epi16(lmx, _mm_setzero_si128()));
  out->coded[0] = (zero & 0x00ff) != 0x00ff;
  out->coded[1] = (zero & 0xff00) != 0xff00;
  if (_mm_movemask_epi8(_mm_cmpgt_epi16(lmx, t.lmax)) == 0) {
    if (t.dq_exact) {
      ENC_TQ_UNROLL
      for (int y = 0; y < 4; ++y) out->dq[y] = _mm_mullo_epi16(out->lv[y], t.d16[y]);
    } else {
      ENC_TQ_UNROLL
      for (int y = 0; y < 4; ++y)
        out->dq[y] = _mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(out->lv[y], t.d16[y]), t.dq_round),
                                   t.dq_shift);
    }
    out->big = _mm_setzero_si128();
    return;
  }
  const __m128i round = _mm_set1_epi32(8);
  __m128i vbig = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i l = out->lv[y];
    const __m128i plo = _mm_mullo_epi16(l, t.d[y]), phi = _mm_mulhi_epi16(l, t.d[y]);
    const __m128i da = _mm_sll_epi32(_mm_unpacklo_epi16(plo, phi), t.per);
    const __m128i db = _mm_sll_epi32(_mm_unpackhi_epi16(plo, phi), t.per);
    const __m128i d = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(da, round), 4),
                                      _mm_srai_epi32(_mm_add_epi32(db, round), 4));
    out->dq[y] = d;
    vbig = _mm_or_si128(vbig, beyond_inv16(d));
  }
  out->big = vbig;
}

// Puts the reconstructed DC values of blocks A and B (already in the 16-bit coefficient range)
// into a pair whose DC positions are empty.
ENC_TQ_INLINE void set_pair_dc(Pair16* p, int32_t da, int32_t db) {
  const __m128i dc = _mm_insert_epi16(_mm_cvtsi32_si128(da & 0xffff), db, 4);
  p->dq[0] = _mm_or_si128(p->dq[0], dc);
  p->big = _mm_or_si128(p->big, beyond_inv16(dc));
}

constexpr int16_t kW = -1;  // mask word taken

// Zig-zag order of one block's raster levels r01 (rows 0, 1) and r23 (rows 2, 3).
ENC_TQ_INLINE void zigzag4x4(__m128i r01, __m128i r23, int16_t* out) {
  const __m128i x = _mm_shuffle_epi32(r01, _MM_SHUFFLE(3, 1, 2, 0));  // 0 1 4 5 2 3 6 7
  const __m128i y = _mm_shuffle_epi32(r23, _MM_SHUFFLE(3, 1, 2, 0));  // 8 9 12 13 10 11 14 15
  const __m128i m012 = _mm_setr_epi16(kW, kW, kW, 0, 0, 0, 0, 0);
  const __m128i m3 = _mm_setr_epi16(0, 0, 0, kW, 0, 0, 0, 0);
  const __m128i m4 = _mm_setr_epi16(0, 0, 0, 0, kW, 0, 0, 0);
  const __m128i m4567 = _mm_setr_epi16(0, 0, 0, 0, kW, kW, kW, kW);
  const __m128i m567 = _mm_setr_epi16(0, 0, 0, 0, 0, kW, kW, kW);
  // 0 1 4 8 5 2 3 6
  const __m128i lo = _mm_or_si128(_mm_or_si128(_mm_and_si128(x, m012),
                                               _mm_and_si128(_mm_slli_si128(x, 2), m4567)),
                                  _mm_and_si128(_mm_slli_si128(r23, 6), m3));
  // 9 12 13 10 7 11 14 15
  const __m128i hi = _mm_or_si128(_mm_or_si128(_mm_andnot_si128(m4567, _mm_srli_si128(y, 2)),
                                               _mm_and_si128(_mm_srli_si128(r01, 6), m4)),
                                  _mm_and_si128(y, m567));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
}

// Words 3 and 4 of v exchanged, every other word 0.
ENC_TQ_INLINE __m128i swap_words34(__m128i v) {
  return _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), _mm_setr_epi16(0, 0, 0, kW, 0, 0, 0, 0)),
                      _mm_and_si128(_mm_slli_si128(v, 2), _mm_setr_epi16(0, 0, 0, 0, kW, 0, 0, 0)));
}

// Levels of both blocks of a column-layout pair into scan order (16 entries each).
ENC_TQ_INLINE void pair_levels_cols(const Pair16& p, const QuantParams* qp, int16_t* out_a,
                                    int16_t* out_b) {
  int16_t* out[2] = {out_a, out_b};
  if (!qp->field_scan) {
    // Per block, u = positions (0,0) (1,0) (0,1) (1,1) (0,2) (1,2) (0,3) (1,3) and w the same
    // for columns 2 and 3; zig-zag is u0 u1 u2 u4 u3 w0 w1 w2 | u5 u6 u7 w4 w3 w5 w6 w7.
    const __m128i u[2] = {_mm_unpacklo_epi16(p.lv[0], p.lv[1]), _mm_unpackhi_epi16(p.lv[0], p.lv[1])};
    const __m128i w[2] = {_mm_unpacklo_epi16(p.lv[2], p.lv[3]), _mm_unpackhi_epi16(p.lv[2], p.lv[3])};
    const __m128i m012 = _mm_setr_epi16(kW, kW, kW, 0, 0, 0, 0, 0);
    const __m128i m567 = _mm_setr_epi16(0, 0, 0, 0, 0, kW, kW, kW);
    ENC_TQ_UNROLL
    for (int h = 0; h < 2; ++h) {
      const __m128i lo = _mm_or_si128(_mm_or_si128(_mm_and_si128(u[h], m012), swap_words34(u[h])),
                                      _mm_slli_si128(w[h], 10));
      const __m128i hi = _mm_or_si128(_mm_or_si128(_mm_and_si128(w[h], m567), swap_words34(w[h])),
                                      _mm_srli_si128(u[h], 10));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[h]), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[h] + 8), hi);
    }
    return;
  }
  // Field scan: columns 0 and 1 as c0 c1 c4 c2 c3 c5 c6 c7 (c = [column 0 | column 1]), then
  // columns 2 and 3 in order.
  const __m128i c01[2] = {_mm_unpacklo_epi64(p.lv[0], p.lv[1]), _mm_unpackhi_epi64(p.lv[0], p.lv[1])};
  const __m128i c23[2] = {_mm_unpacklo_epi64(p.lv[2], p.lv[3]), _mm_unpackhi_epi64(p.lv[2], p.lv[3])};
  ENC_TQ_UNROLL
  for (int h = 0; h < 2; ++h) {
    const __m128i c = c01[h];
    const __m128i lo = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(c, _mm_setr_epi16(kW, kW, 0, 0, 0, kW, kW, kW)),
                     _mm_and_si128(_mm_slli_si128(c, 2), _mm_setr_epi16(0, 0, 0, kW, kW, 0, 0, 0))),
        _mm_and_si128(_mm_srli_si128(c, 4), _mm_setr_epi16(0, 0, kW, 0, 0, 0, 0, 0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[h]), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[h] + 8), c23[h]);
  }
}

// Block h of a pair widened to 32-bit lanes, one vector per entry of p.dq.
ENC_TQ_INLINE void widen_half(const Pair16& p, int h, __m128i c[4]) {
  ENC_TQ_UNROLL
  for (int i = 0; i < 4; ++i) {
    const __m128i v = h ? _mm_unpackhi_epi16(p.dq[i], p.dq[i]) : _mm_unpacklo_epi16(p.dq[i], p.dq[i]);
    c[i] = _mm_srai_epi32(v, 16);
  }
}

// The rounding offset of the reconstruction, added to both DC values: a DC enters every output
// of the inverse transform with weight 1, so this adds 32 to each.
inline __m128i dc_round_pair() { return _mm_setr_epi16(32, 0, 0, 0, 32, 0, 0, 0); }

// Inverse transform of a column-layout pair within the 16-bit bound: the residual rows (lanes
// 0..3 block A, 4..7 block B).
ENC_TQ_INLINE void inv_pair16(const Pair16& p, __m128i res[4]) {
  __m128i d0 = _mm_add_epi16(p.dq[0], dc_round_pair()), d1 = p.dq[1], d2 = p.dq[2], d3 = p.dq[3];
  inv4_op16(d0, d1, d2, d3);  // horizontal pass, across the columns
  transpose_pair(d0, d1, d2, d3);
  inv4_op16(d0, d1, d2, d3);  // vertical pass, on the rows
  res[0] = _mm_srai_epi16(d0, 6);
  res[1] = _mm_srai_epi16(d1, 6);
  res[2] = _mm_srai_epi16(d2, 6);
  res[3] = _mm_srai_epi16(d3, 6);
}

// Inverse transform and reconstruction of a column-layout pair.
ENC_TQ_INLINE void recon_pair_cols(const Pair16& p, const uint8_t* pred, int ps, uint8_t* dst, int ds) {
  if (_mm_movemask_epi8(p.big) != 0) {
    // Beyond the 16-bit bound: each block in 32-bit lanes.
    ENC_TQ_UNROLL
    for (int h = 0; h < 2; ++h) {
      __m128i c[4];
      widen_half(p, h, c);
      inv4x4_recon_cols(c, pred + 4 * h, ps, dst + 4 * h, ds, _mm_setzero_si128());
    }
    return;
  }
  __m128i res[4];
  inv_pair16(p, res);
  const __m128i z = _mm_setzero_si128();
  auto pred_row = [&](int y) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * ps)), z);
  };
  const __m128i v01 = _mm_packus_epi16(_mm_add_epi16(res[0], pred_row(0)), _mm_add_epi16(res[1], pred_row(1)));
  const __m128i v23 = _mm_packus_epi16(_mm_add_epi16(res[2], pred_row(2)), _mm_add_epi16(res[3], pred_row(3)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v01);
  _mm_storeh_pd(reinterpret_cast<double*>(dst + ds), _mm_castsi128_pd(v01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * ds), v23);
  _mm_storeh_pd(reinterpret_cast<double*>(dst + 3 * ds), _mm_castsi128_pd(v23));
}

// Inverse transform and reconstruction of the two column-layout pairs of a 16-wide band (a on
// the left, b on the right).
ENC_TQ_INLINE void recon_quad_cols(const Pair16& a, const Pair16& b, const uint8_t* pred, int ps,
                                   uint8_t* dst, int ds) {
  if (_mm_movemask_epi8(_mm_or_si128(a.big, b.big)) != 0) {
    recon_pair_cols(a, pred, ps, dst, ds);
    recon_pair_cols(b, pred + 8, ps, dst + 8, ds);
    return;
  }
  __m128i ra[4], rb[4];
  inv_pair16(a, ra);
  inv_pair16(b, rb);
  const __m128i z = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i pr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * ps));
    const __m128i v = _mm_packus_epi16(_mm_add_epi16(ra[y], _mm_unpacklo_epi8(pr, z)),
                                       _mm_add_epi16(rb[y], _mm_unpackhi_epi8(pr, z)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), v);
  }
}

// Inverse transform and reconstruction of a lone column-layout block (lanes 0..3) from a packed
// prediction (stride 4) into a destination of stride ds.
ENC_TQ_INLINE void recon_single(const Pair16& p, const uint8_t* pred, uint8_t* dst, int ds) {
  if (_mm_movemask_epi8(p.big) != 0) {
    __m128i c[4];
    widen_half(p, 0, c);
    inv4x4_recon_cols(c, pred, 4, dst, ds, _mm_setzero_si128());
    return;
  }
  __m128i res[4];
  inv_pair16(p, res);
  const __m128i z = _mm_setzero_si128();
  const __m128i pr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred));
  const __m128i v01 = _mm_add_epi16(_mm_unpacklo_epi64(res[0], res[1]), _mm_unpacklo_epi8(pr, z));
  const __m128i v23 = _mm_add_epi16(_mm_unpacklo_epi64(res[2], res[3]), _mm_unpackhi_epi8(pr, z));
  const __m128i v = _mm_packus_epi16(v01, v23);
  const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
  const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  const uint32_t rows[4] = {uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)};
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) std::memcpy(dst + y * ds, &rows[y], 4);
}

// AC coding of a column-layout pair whose DC values da, db were coded apart (Intra 16x16,
// chroma): levels from scan position 1 (position 0 holds the empty DC), reconstruction with the
// DC values. Returns bit 1 for an AC level of A, bit 0 for B.
ENC_TQ_INLINE uint32_t code_pair_with_dc(const __m128i r[4], int64_t da, int64_t db,
                                         const QuantParams* qp, const QuantRows& t,
                                         int16_t* levels_a, int16_t* levels_b,
                                         const uint8_t* pred, uint8_t* dst, int stride) {
  Pair16 p;
  quant_dequant_pair16(r, t, true, &p);
  pair_levels_cols(p, qp, levels_a, levels_b);
  set_pair_dc(&p, sat16(da), sat16(db));
  recon_pair_cols(p, pred, stride, dst, stride);
  return (p.coded[0] ? 2u : 0u) | (p.coded[1] ? 1u : 0u);
}

// The same for the two pairs of a 16-wide band. Returns bits 3..0 for blocks 0..3 of the band.
ENC_TQ_INLINE uint32_t code_quad_with_dc(const __m128i ra[4], const __m128i rb[4],
                                         const int16_t dc[4], const QuantParams* qp,
                                         const QuantRows& t, int16_t* levels, const uint8_t* pred,
                                         uint8_t* dst, int stride) {
  Pair16 a, b;
  quant_dequant_pair16(ra, t, true, &a);
  quant_dequant_pair16(rb, t, true, &b);
  pair_levels_cols(a, qp, levels, levels + 16);
  pair_levels_cols(b, qp, levels + 32, levels + 48);
  set_pair_dc(&a, dc[0], dc[1]);
  set_pair_dc(&b, dc[2], dc[3]);
  recon_quad_cols(a, b, pred, stride, dst, stride);
  return (a.coded[0] ? 8u : 0u) | (a.coded[1] ? 4u : 0u) | (b.coded[0] ? 2u : 0u) |
         (b.coded[1] ? 1u : 0u);
}

// ---- 8-bit Intra 16x16 DC path ----
// The DC of an 8-bit block is at most 16 x 255 in magnitude, halved at most 2040, so the
// forward Hadamard sums (at most 16 x 2040) fit 16-bit lanes. Quantisation runs in 16-bit lanes
// with 32-bit sums while Q x 32640 + F stays below 2^32, and the inverse Hadamard and the
// dequantisation in 16- and 32-bit lanes while the levels are at most 2047 (sums below 2^15)
// and 16 x level x D0 x 2^per stays below 2^31. Beyond those limits the quantisation products
// and the inverse Hadamard sums (at most 16 x 32767) are formed in 32- and 64-bit lanes, and
// dequantised values whose product could pass 2^37 take the scalar path.

// One Hadamard pass of a 4x4 matrix held as x = [row 0 | row 1], y = [row 2 | row 3] (16-bit
// lanes): returns [row 0 | row 1] and [row 3 | row 2] of the result.
inline void hadamard_halves(__m128i x, __m128i y, __m128i& o01, __m128i& o32) {
  const __m128i s = _mm_add_epi16(x, y), d = _mm_sub_epi16(x, y);
  const __m128i p = _mm_unpacklo_epi64(s, d), q = _mm_unpackhi_epi64(s, d);
  o01 = _mm_add_epi16(p, q);
  o32 = _mm_sub_epi16(p, q);
}

// Both passes of the Hadamard transform of a raster 4x4 matrix x01 = [row 0 | row 1], x23 =
// [row 2 | row 3] in 16-bit lanes (the caller keeps the sums in range); raster result.
inline void hadamard4x4_16(__m128i x01, __m128i x23, __m128i& f01, __m128i& f23) {
  // Vertical pass, then the horizontal pass on the columns.
  __m128i v01, v32;
  hadamard_halves(x01, x23, v01, v32);
  // Columns of v (rows in the order 0, 1, 3, 2): [c0 | c1] and [c2 | c3].
  const __m128i ta = _mm_unpacklo_epi16(v01, v32), tb = _mm_unpackhi_epi16(v01, v32);
  __m128i h01, h32;  // [column 0 | column 1] and [column 3 | column 2] of the result
  hadamard_halves(_mm_unpacklo_epi16(ta, tb), _mm_unpackhi_epi16(ta, tb), h01, h32);
  // Back to raster order: words of h01 are F00 F10 F30 F20 | F01 F11 F31 F21, of h32 F03 F13
  // F33 F23 | F02 F12 F32 F22.
  const __m128i a = _mm_unpacklo_epi16(h01, h32), b = _mm_unpackhi_epi16(h01, h32);
  auto fix = [](__m128i v) {  // columns 0 1 3 2 -> 0 1 2 3 in both halves
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 1, 0)), _MM_SHUFFLE(2, 3, 1, 0));
  };
  f01 = fix(_mm_unpacklo_epi16(a, b));
  f23 = _mm_shuffle_epi32(fix(_mm_unpackhi_epi16(a, b)), _MM_SHUFFLE(1, 0, 3, 2));
}

inline void hadamard4_op32(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i s0 = _mm_add_epi32(a, b), s1 = _mm_add_epi32(c, d);
  const __m128i d0 = _mm_sub_epi32(a, b), d1 = _mm_sub_epi32(c, d);
  a = _mm_add_epi32(s0, s1);
  b = _mm_sub_epi32(s0, s1);
  c = _mm_sub_epi32(d0, d1);
  d = _mm_add_epi32(d0, d1);
}

// sat16((h x m + 32) >> 6) of four 32-bit lanes, with m >= 0 and |h| x m below 2^37.
inline __m128i dequant_dc_lanes(__m128i h, __m128i m) {
  const __m128i sign = _mm_srai_epi32(h, 31);
  const __m128i mag = _mm_sub_epi32(_mm_xor_si128(h, sign), sign);
  const __m128i z = _mm_setzero_si128();
  // Floor division of a negative value: -((|h| x m + 31) >> 6).
  const __m128i add = _mm_add_epi32(_mm_set1_epi32(32), sign);
  __m128i p02 = _mm_mul_epu32(mag, m);
  __m128i p13 = _mm_mul_epu32(_mm_srli_epi64(mag, 32), m);
  p02 = _mm_srli_epi64(_mm_add_epi64(p02, _mm_unpacklo_epi32(_mm_shuffle_epi32(add, 0x08), z)), 6);
  p13 = _mm_srli_epi64(_mm_add_epi64(p13, _mm_unpacklo_epi32(_mm_shuffle_epi32(add, 0x0d), z)), 6);
  const __m128i r = _mm_unpacklo_epi32(_mm_shuffle_epi32(p02, 0x08), _mm_shuffle_epi32(p13, 0x08));
  return _mm_sub_epi32(_mm_xor_si128(r, sign), sign);
}

// sign(v) x min(32767, (|v| x q + f) >> shift) of eight 16-bit lanes with |v| <= 32640 and
// 32640 x q + f below 2^32 (the sums are exact in 32 bits, shift >= 16).
inline __m128i quant_dc16(__m128i v, __m128i q, __m128i f, __m128i shift) {
  const __m128i sign = _mm_srai_epi16(v, 15);
  const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
  const __m128i lo = _mm_mullo_epi16(mag, q), hi = _mm_mulhi_epu16(mag, q);
  const __m128i pa = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), f), shift);
  const __m128i pb = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), f), shift);
  return _mm_sub_epi16(_mm_xor_si128(_mm_packs_epi32(pa, pb), sign), sign);
}

// sat16((h x D0 x 2^per + 32) >> 6) of eight 16-bit lanes, with |h x D0| x 2^per + 32 below 2^31.
inline __m128i dequant_dc16(__m128i h, __m128i d0, __m128i per) {
  const __m128i lo = _mm_mullo_epi16(h, d0), hi = _mm_mulhi_epi16(h, d0);
  const __m128i r = _mm_set1_epi32(32);
  const __m128i a = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(_mm_unpacklo_epi16(lo, hi), per), r), 6);
  const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(_mm_unpackhi_epi16(lo, hi), per), r), 6);
  return _mm_packs_epi32(a, b);
}

// The DC path of tq_detail::dc4x4_path for 8-bit forward pairs: levels into dc_levels in scan
// order, the dequantised DC of block i (sat16) into out[i]. Returns non-zero when a level is.
inline int32_t dc_path_pairs8(const __m128i (*pr)[4], int16_t* dc_levels, const QuantParams* qp,
                              int e, int16_t out[16]) {
  // Raster DC matrix: [A, B] of pair k in the low dword of two(k).
  auto two = [&](int k) {
    return _mm_shufflelo_epi16(_mm_shuffle_epi32(pr[k][0], _MM_SHUFFLE(3, 1, 2, 0)),
                               _MM_SHUFFLE(3, 1, 2, 0));
  };
  const __m128i d01 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(two(0), two(1)),
                                         _mm_unpacklo_epi32(two(2), two(3)));
  const __m128i d23 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(two(4), two(5)),
                                         _mm_unpacklo_epi32(two(6), two(7)));
  __m128i f01, f23;
  hadamard4x4_16(_mm_srai_epi16(d01, 1), _mm_srai_epi16(d23, 1), f01, f23);
  const uint32_t q0 = qp->quant[e][0];
  const uint64_t fr = 2 * static_cast<uint64_t>(qp->rounding[e][0]);
  const __m128i shift = _mm_cvtsi32_si128(qp->qp_per + 16);
  __m128i lv01, lv23;
  if (uint64_t{q0} * 32640 + fr < (uint64_t{1} << 32)) {
    const __m128i q = _mm_set1_epi16(static_cast<int16_t>(q0));
    const __m128i f = _mm_set1_epi32(static_cast<int32_t>(fr));
    lv01 = quant_dc16(f01, q, f, shift);
    lv23 = quant_dc16(f23, q, f, shift);
  } else {
    // Quantisation in 32-bit lanes with 64-bit products (rows 0..3).
    const __m128i q = _mm_set1_epi32(static_cast<int32_t>(q0));
    const __m128i f = _mm_set1_epi32(static_cast<int32_t>(fr));
    auto widen_lo = [](__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); };
    auto widen_hi = [](__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); };
    lv01 = _mm_packs_epi32(quant4(widen_lo(f01), q, f, shift), quant4(widen_hi(f01), q, f, shift));
    lv23 = _mm_packs_epi32(quant4(widen_lo(f23), q, f, shift), quant4(widen_hi(f23), q, f, shift));
  }
  if (qp->field_scan) {
    alignas(16) int16_t lv[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lv), lv01);
    _mm_store_si128(reinterpret_cast<__m128i*>(lv + 8), lv23);
    reorder4x4(lv, dc_levels, qp, 0);
  } else {
    zigzag4x4(lv01, lv23, dc_levels);
  }
  const __m128i z = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(lv01, lv23), z)) == 0xffff) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), z);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), z);
    return 0;
  }
  // The inverse sums are at most 16 x the largest level.
  auto mag16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(z, v)); };
  __m128i lm = _mm_max_epi16(mag16(lv01), mag16(lv23));
  lm = _mm_max_epi16(lm, _mm_shuffle_epi32(lm, _MM_SHUFFLE(1, 0, 3, 2)));
  lm = _mm_max_epi16(lm, _mm_shuffle_epi32(lm, _MM_SHUFFLE(2, 3, 0, 1)));
  lm = _mm_max_epi16(lm, _mm_shufflelo_epi16(lm, _MM_SHUFFLE(2, 3, 0, 1)));
  const int64_t lmax = _mm_cvtsi128_si32(lm) & 0xffff;
  const int32_t d0 = qp->dequant[e][0];
  const int64_t d0mag = d0 < 0 ? -int64_t{d0} : d0;
  if (lmax <= 2047 && 16 * lmax * d0mag * (int64_t{1} << qp->qp_per) + 32 < (int64_t{1} << 31)) {
    __m128i h01, h23;
    hadamard4x4_16(lv01, lv23, h01, h23);
    const __m128i dv = _mm_set1_epi16(static_cast<int16_t>(d0));
    const __m128i per = _mm_cvtsi32_si128(qp->qp_per);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), dequant_dc16(h01, dv, per));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), dequant_dc16(h23, dv, per));
    return 1;
  }
  // Dequantisation factor D0 x 2^per.
  const int64_t m = static_cast<int64_t>(d0) * (int64_t{1} << qp->qp_per);
  if (m < 0 || 16 * lmax * m + 64 >= (int64_t{1} << 37)) {
    int64_t dc[16];
    for (int k = 0; k < 8; ++k) {
      dc[2 * k] = int16_t(_mm_extract_epi16(pr[k][0], 0));
      dc[2 * k + 1] = int16_t(_mm_extract_epi16(pr[k][0], 4));
    }
    const int32_t any = dc4x4_path(dc, dc_levels, qp, e);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<int16_t>(sat16(dc[i]));
    return any;
  }
  const __m128i mv = _mm_set1_epi32(static_cast<int32_t>(m));
  // Inverse Hadamard (32-bit lanes), columns then rows.
  __m128i l0 = _mm_srai_epi32(_mm_unpacklo_epi16(lv01, lv01), 16);
  __m128i l1 = _mm_srai_epi32(_mm_unpackhi_epi16(lv01, lv01), 16);
  __m128i l2 = _mm_srai_epi32(_mm_unpacklo_epi16(lv23, lv23), 16);
  __m128i l3 = _mm_srai_epi32(_mm_unpackhi_epi16(lv23, lv23), 16);
  hadamard4_op32(l0, l1, l2, l3);
  transpose4(l0, l1, l2, l3);
  hadamard4_op32(l0, l1, l2, l3);
  transpose4(l0, l1, l2, l3);
  const __m128i r0 = dequant_dc_lanes(l0, mv), r1 = dequant_dc_lanes(l1, mv);
  const __m128i r2 = dequant_dc_lanes(l2, mv), r3 = dequant_dc_lanes(l3, mv);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(r0, r1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(r2, r3));
  return 1;
}

// ---- 8-bit 8x8 blocks in 16-bit lanes: one vector per row of eight ----
// Every value of the forward 8x8 transform of an 8-bit residual fits 16 bits (at most 64 x 255),
// so this equals the 32-bit computation.

inline void fwd8_op16(__m128i* x) {
  const __m128i a0 = _mm_add_epi16(x[0], x[7]), a1 = _mm_add_epi16(x[1], x[6]);
  const __m128i a2 = _mm_add_epi16(x[2], x[5]), a3 = _mm_add_epi16(x[3], x[4]);
  const __m128i a4 = _mm_sub_epi16(x[0], x[7]), a5 = _mm_sub_epi16(x[1], x[6]);
  const __m128i a6 = _mm_sub_epi16(x[2], x[5]), a7 = _mm_sub_epi16(x[3], x[4]);
  const __m128i b0 = _mm_add_epi16(a0, a3), b1 = _mm_add_epi16(a1, a2);
  const __m128i b2 = _mm_sub_epi16(a0, a3), b3 = _mm_sub_epi16(a1, a2);
  const __m128i b4 = _mm_add_epi16(_mm_add_epi16(a5, a6), _mm_add_epi16(a4, _mm_srai_epi16(a4, 1)));
  const __m128i b5 = _mm_sub_epi16(_mm_sub_epi16(a4, a7), _mm_add_epi16(a6, _mm_srai_epi16(a6, 1)));
  const __m128i b6 = _mm_sub_epi16(_mm_add_epi16(a4, a7), _mm_add_epi16(a5, _mm_srai_epi16(a5, 1)));
  const __m128i b7 = _mm_add_epi16(_mm_sub_epi16(a5, a6), _mm_add_epi16(a7, _mm_srai_epi16(a7, 1)));
  x[0] = _mm_add_epi16(b0, b1);
  x[2] = _mm_add_epi16(b2, _mm_srai_epi16(b3, 1));
  x[4] = _mm_sub_epi16(b0, b1);
  x[6] = _mm_sub_epi16(_mm_srai_epi16(b2, 1), b3);
  x[1] = _mm_add_epi16(b4, _mm_srai_epi16(b7, 2));
  x[3] = _mm_add_epi16(b5, _mm_srai_epi16(b6, 2));
  x[5] = _mm_sub_epi16(b6, _mm_srai_epi16(b5, 2));
  x[7] = _mm_sub_epi16(_mm_srai_epi16(b4, 2), b7);
}

inline void fwd8x8_8bit(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m128i r[8]) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)), z);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + y * ps)), z);
    r[y] = _mm_sub_epi16(a, b);
  }
  simd::transpose8x8_16(r);
  fwd8_op16(r);
  simd::transpose8x8_16(r);
  fwd8_op16(r);
}

// Quantisation and dequantisation of an 8-bit 8x8 block: raster levels into lv, dequantised
// values into c in the 32-bit row-half layout. Returns non-zero when a level is.
inline int quant_dequant8x8_8bit(const __m128i r[8], int16_t lv[64], const QuantParams* qp,
                                 int e, __m128i c[16]) {
  const __m128i shift = _mm_cvtsi32_si128(qp->qp_per + 16);
  const __m128i per = _mm_cvtsi32_si128(qp->qp_per);
  const __m128i round = _mm_set1_epi32(32);
  __m128i any = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i v = r[y];
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qp->quant[e] + 8 * y));
    const __m128i lo = _mm_mullo_epi16(mag, q), hi = _mm_mulhi_epu16(mag, q);
    const __m128i pa = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), load_f4(qp->rounding[e] + 8 * y)), shift);
    const __m128i pb = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), load_f4(qp->rounding[e] + 8 * y + 4)), shift);
    __m128i l = _mm_packs_epi32(pa, pb);
    l = _mm_sub_epi16(_mm_xor_si128(l, sign), sign);
    any = _mm_or_si128(any, l);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lv + 8 * y), l);
    const __m128i dq = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qp->dequant[e] + 8 * y));
    const __m128i plo = _mm_mullo_epi16(l, dq), phi = _mm_mulhi_epi16(l, dq);
    const __m128i da = _mm_sll_epi32(_mm_unpacklo_epi16(plo, phi), per);
    const __m128i db = _mm_sll_epi32(_mm_unpackhi_epi16(plo, phi), per);
    c[2 * y] = sat16_lanes(_mm_srai_epi32(_mm_add_epi32(da, round), 6));
    c[2 * y + 1] = sat16_lanes(_mm_srai_epi32(_mm_add_epi32(db, round), 6));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff;
}

// ---- 16-bit samples: 4x4 blocks in column layout, quantisation from 16-bit products ----
// A coefficient of a 16-bit pipeline is a 32-bit lane, and a block is held as four column
// vectors from the forward transform to the reconstruction (one transpose each way, as for the
// 8-bit pairs), with the quantiser tables transposed once per call. While |c| <= 65535 the
// product |c| x Q is formed exactly from 16-bit multiplies of eight magnitudes at once, and while
// |c| x Q + F stays below 2^32 the sum is exact in 32 bits; `cbound` is the largest |c| for which
// both hold with the table's largest Q and F. A block with a larger magnitude takes the 64-bit
// products instead.
struct HbdQuant {
  __m128i q01, q23;  // Q of columns 0, 1 and of columns 2, 3 (16-bit)
  __m128i q[4];      // Q of column x in 32-bit lanes
  __m128i f[4];      // F of column x
  __m128i d[4];      // D of column x in the form _mm_madd_epi16 multiplies by
  __m128i shift, per;
  __m128i cbound;
};

// kCols: tables in column layout (macroblock pipelines); otherwise in row layout, for a lone
// block, whose single pass through the data costs less than transposing the tables.
template <bool kCols>
inline void load_hbd_quant(const QuantParams* qp, int e, HbdQuant* t) {
  const uint16_t* q = qp->quant[e];
  const uint32_t* f = qp->rounding[e];
  const __m128i z = _mm_setzero_si128();
  __m128i qv[4], dv[4];
  for (int y = 0; y < 4; ++y) {
    qv[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8 * y));
    dv[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qp->dequant[e] + 8 * y));
    t->f[y] = load_f4(f + 4 * y);
  }
  if constexpr (kCols) {
    // Rows of eight hold each 4x4 row twice: after the transpose vector x holds column x twice.
    transpose_pair(qv[0], qv[1], qv[2], qv[3]);
    transpose_pair(dv[0], dv[1], dv[2], dv[3]);
    transpose4(t->f[0], t->f[1], t->f[2], t->f[3]);
  }
  for (int x = 0; x < 4; ++x) {
    t->q[x] = _mm_unpacklo_epi16(qv[x], z);
    t->d[x] = _mm_unpacklo_epi16(dv[x], z);
  }
  t->q01 = _mm_unpacklo_epi64(qv[0], qv[1]);
  t->q23 = _mm_unpacklo_epi64(qv[2], qv[3]);
  t->shift = _mm_cvtsi32_si128(qp->qp_per + 15);
  t->per = _mm_cvtsi32_si128(qp->qp_per);
  uint32_t qmax = 0, fmax = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      qmax = std::max<uint32_t>(qmax, q[8 * y + x]);
      fmax = std::max(fmax, f[4 * y + x]);
    }
  const uint32_t room = 0xffffffffu - fmax;
  const uint32_t cb = std::min<uint32_t>(65535, qmax ? room / qmax : 65535);
  t->cbound = _mm_set1_epi32(static_cast<int32_t>(cb));
}

// Residual and forward transform of a 4x4 block into columns c[0..3] (32-bit lanes).
template <typename T>
ENC_TQ_INLINE void fwd4x4_cols(const T* src, int ss, const T* pred, int ps, __m128i c[4]) {
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) c[y] = _mm_sub_epi32(load4_u32(src + y * ss), load4_u32(pred + y * ps));
  fwd4_op(c[0], c[1], c[2], c[3]);  // vertical pass, on the rows
  transpose4(c[0], c[1], c[2], c[3]);
  fwd4_op(c[0], c[1], c[2], c[3]);  // horizontal pass, on the columns
}

// Levels of two columns (32-bit lanes each) as signed 16-bit lanes [column a | column b], given
// their magnitudes (at most cbound) and signs.
ENC_TQ_INLINE __m128i quant_rows16(__m128i mag_a, __m128i mag_b, __m128i sign_a, __m128i sign_b,
                                   __m128i q, __m128i fa, __m128i fb, __m128i shift) {
  const __m128i bias = _mm_set1_epi32(32768);
  // Unsigned 16-bit magnitudes: biased into the signed range for the pack, then restored.
  const __m128i m = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(mag_a, bias), _mm_sub_epi32(mag_b, bias)),
                                  _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  const __m128i lo = _mm_mullo_epi16(m, q), hi = _mm_mulhi_epu16(m, q);
  const __m128i pa = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), fa), shift);
  const __m128i pb = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), fb), shift);
  const __m128i l = _mm_packs_epi32(pa, pb);  // magnitudes saturate at 32767
  const __m128i sg = _mm_packs_epi32(sign_a, sign_b);
  return _mm_sub_epi16(_mm_xor_si128(l, sg), sg);
}

// Scan order of one block's levels in column layout, l01 = [column 0 | column 1], l23 =
// [column 2 | column 3] (the per-block form of pair_levels_cols), or with !kCols in row layout.
template <bool kCols>
ENC_TQ_INLINE void scan_block(__m128i l01, __m128i l23, const QuantParams* qp, int16_t* out) {
  if constexpr (!kCols) {
    if (qp->field_scan) {
      alignas(16) int16_t lv[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lv), l01);
      _mm_store_si128(reinterpret_cast<__m128i*>(lv + 8), l23);
      reorder4x4(lv, out, qp, 0);
    } else {
      zigzag4x4(l01, l23, out);
    }
    return;
  }
  if (!qp->field_scan) {
    const __m128i u = _mm_unpacklo_epi16(l01, _mm_srli_si128(l01, 8));
    const __m128i w = _mm_unpacklo_epi16(l23, _mm_srli_si128(l23, 8));
    const __m128i lo = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(u, _mm_setr_epi16(kW, kW, kW, 0, 0, 0, 0, 0)), swap_words34(u)),
        _mm_slli_si128(w, 10));
    const __m128i hi = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(w, _mm_setr_epi16(0, 0, 0, 0, 0, kW, kW, kW)), swap_words34(w)),
        _mm_srli_si128(u, 10));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
    return;
  }
  const __m128i lo = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(l01, _mm_setr_epi16(kW, kW, 0, 0, 0, kW, kW, kW)),
                   _mm_and_si128(_mm_slli_si128(l01, 2), _mm_setr_epi16(0, 0, 0, kW, kW, 0, 0, 0))),
      _mm_and_si128(_mm_srli_si128(l01, 4), _mm_setr_epi16(0, 0, kW, 0, 0, 0, 0, 0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), l23);
}

// Quantises and dequantises a 16-bit 4x4 block in place (columns c[0..3], or rows with !kCols)
// and writes its levels in scan order; with `skip_dc` position 0 gets level 0. Returns non-zero
// when a level is.
template <bool kCols = true>
ENC_TQ_INLINE int quant_block_hbd(__m128i c[4], int16_t* out, const QuantParams* qp,
                                  const HbdQuant& t, bool skip_dc) {
  __m128i sign[4], mag[4];
  __m128i over = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int x = 0; x < 4; ++x) {
    sign[x] = _mm_srai_epi32(c[x], 31);
    mag[x] = _mm_sub_epi32(_mm_xor_si128(c[x], sign[x]), sign[x]);
    over = _mm_or_si128(over, _mm_cmpgt_epi32(mag[x], t.cbound));
  }
  __m128i l01, l23;
  if (_mm_movemask_epi8(over) == 0) {
    l01 = quant_rows16(mag[0], mag[1], sign[0], sign[1], t.q01, t.f[0], t.f[1], t.shift);
    l23 = quant_rows16(mag[2], mag[3], sign[2], sign[3], t.q23, t.f[2], t.f[3], t.shift);
  } else {
    // 64-bit products (quant4 saturates the levels to 16 bits).
    l01 = _mm_packs_epi32(quant4(c[0], t.q[0], t.f[0], t.shift), quant4(c[1], t.q[1], t.f[1], t.shift));
    l23 = _mm_packs_epi32(quant4(c[2], t.q[2], t.f[2], t.shift), quant4(c[3], t.q[3], t.f[3], t.shift));
  }
  if (skip_dc) l01 = _mm_and_si128(l01, _mm_setr_epi16(0, kW, kW, kW, kW, kW, kW, kW));
  scan_block<kCols>(l01, l23, qp, out);
  const __m128i z = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(l01, l23), z)) == 0xffff) return 0;
  const __m128i round = _mm_set1_epi32(8);
  c[0] = dequant4<false>(_mm_unpacklo_epi16(l01, l01), t.d[0], t.per, round, 4);
  c[1] = dequant4<false>(_mm_unpackhi_epi16(l01, l01), t.d[1], t.per, round, 4);
  c[2] = dequant4<false>(_mm_unpacklo_epi16(l23, l23), t.d[2], t.per, round, 4);
  c[3] = dequant4<false>(_mm_unpackhi_epi16(l23, l23), t.d[3], t.per, round, 4);
  return 1;
}

// Inverse transform of a 16-bit block from columns and reconstruction, two rows per store
// vector; the rounding offset rides on the DC (weight 1 in every output).
template <typename T, bool kCols = true>
ENC_TQ_INLINE void recon_cols_hbd(__m128i c[4], const T* pred, int ps, T* dst, int ds, __m128i maxv) {
  c[0] = _mm_add_epi32(c[0], _mm_cvtsi32_si128(32));
  if constexpr (!kCols) transpose4(c[0], c[1], c[2], c[3]);
  inv4_op(c[0], c[1], c[2], c[3]);  // horizontal pass, across the columns
  transpose4(c[0], c[1], c[2], c[3]);
  inv4_op(c[0], c[1], c[2], c[3]);  // vertical pass, on the rows
  const __m128i z = _mm_setzero_si128();
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; y += 2) {
    const __m128i a = _mm_add_epi32(_mm_srai_epi32(c[y], 6), load4_u32(pred + y * ps));
    const __m128i b = _mm_add_epi32(_mm_srai_epi32(c[y + 1], 6), load4_u32(pred + (y + 1) * ps));
    if constexpr (sizeof(T) == 2) {
      const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), z), maxv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), v);
      _mm_storeh_pd(reinterpret_cast<double*>(dst + (y + 1) * ds), _mm_castsi128_pd(v));
    } else {
      store4_clip(dst + y * ds, a, maxv);
      store4_clip(dst + (y + 1) * ds, b, maxv);
    }
  }
}

// The product limit of a 16-bit 8x8 table entry (cbound of HbdQuant).
inline uint32_t hbd_cbound8x8(const QuantParams* qp, int e) {
  uint32_t qmax = 0, fmax = 0;
  for (int p = 0; p < 64; ++p) {
    qmax = std::max<uint32_t>(qmax, qp->quant[e][p]);
    fmax = std::max(fmax, qp->rounding[e][p]);
  }
  const uint32_t room = 0xffffffffu - fmax;
  return std::min<uint32_t>(65535, qmax ? room / qmax : 65535);
}

// Quantises and dequantises a 16-bit 8x8 block in place (row r in c[2r], c[2r + 1]) with raster
// levels into lv: a row whose magnitudes are all at most cb from 16-bit products, any other row
// with 64-bit products. Returns non-zero when a level is.
ENC_TQ_INLINE int quant_dequant8x8(__m128i c[16], int16_t lv[64], const QuantParams* qp, int e,
                                   uint32_t cb) {
  const __m128i shift = _mm_cvtsi32_si128(qp->qp_per + 16);
  const __m128i per = _mm_cvtsi32_si128(qp->qp_per);
  const __m128i round = _mm_set1_epi32(32);
  const __m128i cbound = _mm_set1_epi32(static_cast<int32_t>(cb));
  const uint16_t* q = qp->quant[e];
  const uint32_t* f = qp->rounding[e];
  const int16_t* d = qp->dequant[e];
  __m128i any = _mm_setzero_si128();
  ENC_TQ_UNROLL8
  for (int r = 0; r < 8; ++r) {
    const __m128i a = c[2 * r], b = c[2 * r + 1];
    const __m128i sa = _mm_srai_epi32(a, 31), sb = _mm_srai_epi32(b, 31);
    const __m128i ma = _mm_sub_epi32(_mm_xor_si128(a, sa), sa);
    const __m128i mb = _mm_sub_epi32(_mm_xor_si128(b, sb), sb);
    __m128i l;
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi32(ma, cbound), _mm_cmpgt_epi32(mb, cbound))) == 0) {
      l = quant_rows16(ma, mb, sa, sb, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8 * r)),
                       load_f4(f + 8 * r), load_f4(f + 8 * r + 4), shift);
    } else {
      l = _mm_packs_epi32(quant4(a, load_q4(q + 8 * r), load_f4(f + 8 * r), shift),
                          quant4(b, load_q4(q + 8 * r + 4), load_f4(f + 8 * r + 4), shift));
    }
    any = _mm_or_si128(any, l);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lv + 8 * r), l);
    c[2 * r] = dequant4<false>(_mm_unpacklo_epi16(l, l), load_d4(d + 8 * r), per, round, 6);
    c[2 * r + 1] = dequant4<false>(_mm_unpackhi_epi16(l, l), load_d4(d + 8 * r + 4), per, round, 6);
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff;
}

// The DC path of tq_detail::dc4x4_path for 16-bit pipelines in 32-bit lanes: c[i][0] holds the
// forward coefficients of block i in column layout (its DC in lane 0); the dequantised DCs go to
// dc[]. The halved DCs of 16-bit samples (at most 8 x 65535) keep the Hadamard sums within 32
// bits, the quantisation products are formed in 64 bits, and the dequantisation takes the 64-bit
// products while 16 x level x D0 x 2^per stays below 2^36 (dequantised values below 2^30, so the
// inverse transform's 32-bit sums hold them); beyond that, or with a negative factor or an
// offset past 2^31, the scalar path runs.
inline int32_t dc_path_hbd(const __m128i (*c)[4], int64_t dc[16], int16_t* dc_levels,
                           const QuantParams* qp, int e) {
  __m128i r[4];
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) {
    const __m128i t0 = _mm_unpacklo_epi32(c[4 * y][0], c[4 * y + 1][0]);
    const __m128i t1 = _mm_unpacklo_epi32(c[4 * y + 2][0], c[4 * y + 3][0]);
    r[y] = _mm_srai_epi32(_mm_unpacklo_epi64(t0, t1), 1);
  }
  auto scalar = [&] {
    for (int i = 0; i < 16; ++i) dc[i] = _mm_cvtsi128_si32(c[i][0]);
    return dc4x4_path(dc, dc_levels, qp, e);
  };
  const uint32_t rounding = qp->rounding[e][0];
  const int32_t d0 = qp->dequant[e][0];
  if (rounding >= 0x80000000u || d0 < 0) return scalar();
  hadamard4_op32(r[0], r[1], r[2], r[3]);
  transpose4(r[0], r[1], r[2], r[3]);
  hadamard4_op32(r[0], r[1], r[2], r[3]);
  transpose4(r[0], r[1], r[2], r[3]);
  const __m128i q = _mm_set1_epi32(static_cast<int32_t>(qp->quant[e][0]));
  const __m128i f = _mm_set1_epi32(static_cast<int32_t>(2 * rounding));
  const __m128i shift = _mm_cvtsi32_si128(qp->qp_per + 16);
  __m128i l[4];
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y) l[y] = quant4(r[y], q, f, shift);
  const __m128i lv01 = _mm_packs_epi32(l[0], l[1]), lv23 = _mm_packs_epi32(l[2], l[3]);
  if (qp->field_scan) {
    alignas(16) int16_t lv[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lv), lv01);
    _mm_store_si128(reinterpret_cast<__m128i*>(lv + 8), lv23);
    reorder4x4(lv, dc_levels, qp, 0);
  } else {
    zigzag4x4(lv01, lv23, dc_levels);
  }
  const __m128i z = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(lv01, lv23), z)) == 0xffff) {
    for (int i = 0; i < 16; ++i) dc[i] = 0;
    return 0;
  }
  auto mag16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(z, v)); };
  __m128i lm = _mm_max_epi16(mag16(lv01), mag16(lv23));
  lm = _mm_max_epi16(lm, _mm_shuffle_epi32(lm, _MM_SHUFFLE(1, 0, 3, 2)));
  lm = _mm_max_epi16(lm, _mm_shuffle_epi32(lm, _MM_SHUFFLE(2, 3, 0, 1)));
  lm = _mm_max_epi16(lm, _mm_shufflelo_epi16(lm, _MM_SHUFFLE(2, 3, 0, 1)));
  const int64_t lmax = _mm_cvtsi128_si32(lm) & 0xffff;
  const int64_t m = static_cast<int64_t>(d0) * (int64_t{1} << qp->qp_per);
  if (16 * lmax * m + 64 >= (int64_t{1} << 36)) return scalar();
  const __m128i mv = _mm_set1_epi32(static_cast<int32_t>(m));
  hadamard4_op32(l[0], l[1], l[2], l[3]);
  transpose4(l[0], l[1], l[2], l[3]);
  hadamard4_op32(l[0], l[1], l[2], l[3]);
  transpose4(l[0], l[1], l[2], l[3]);
  alignas(16) int32_t out[16];
  ENC_TQ_UNROLL
  for (int y = 0; y < 4; ++y)
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * y), dequant_dc_lanes(l[y], mv));
  for (int i = 0; i < 16; ++i) dc[i] = out[i];
  return 1;
}

// One 4x4 block of a 16-bit pipeline whose DC values are coded apart (Intra 16x16, chroma):
// quantise and dequantise its AC levels, write them in scan order, put the reconstructed DC back
// and rebuild the block from the prediction. Returns whether an AC level is non-zero. (8-bit
// pipelines code block pairs in 16-bit lanes instead.)
template <typename T, bool kSat16>
ENC_TQ_INLINE bool code_ac_block_with_dc(__m128i cb[4], int64_t dc, const QuantParams* qp,
                           const HbdQuant& t, int16_t* block_levels, const T* pred, T* dst,
                           int stride, __m128i mx) {
  using Coef = std::conditional_t<kSat16, int16_t, int32_t>;
  const int coded = quant_block_hbd(cb, block_levels, qp, t, true);
  const int32_t d = static_cast<Coef>(store_coef<Coef>(dc));
  if (coded) {
    cb[0] = _mm_or_si128(_mm_and_si128(cb[0], _mm_setr_epi32(0, -1, -1, -1)),
                         _mm_cvtsi32_si128(d));
    recon_cols_hbd(cb, pred, stride, dst, stride, mx);
  } else {
    if (d != 0) {
      dc_only_recon(d, pred, stride, dst, stride, mx);
    } else {
      copy_rows(pred, stride, dst, stride, 4, 4);
    }
  }
  return coded != 0;
}

// ---- pipelines ----

// Intra 16x16 algorithm on a stride-16 block (luma, and 4:4:4 chroma with entry e).
template <typename T, bool kSat16>
uint32_t code16x16_dc(const T* src, const T* pred, T* dst, int16_t* levels, int16_t* dc_levels,
                      const QuantParams* qp, int e, int32_t maxv, int32_t* dc_any) {
  __m128i c[16][4];
  __m128i pr[8][4];  // 8-bit: forward pairs in 16-bit lanes
  int64_t dc[16];
  if constexpr (sizeof(T) == 1) {
    for (int j = 0; j < 4; ++j) fwd_quad8(src + 64 * j, 16, pred + 64 * j, 16, pr[2 * j], pr[2 * j + 1]);
    alignas(16) int16_t dcv[16];
    *dc_any = dc_path_pairs8(pr, dc_levels, qp, e, dcv);
    QuantRows t;
    load_quant_cols(qp, e, &t);
    uint32_t mask = 0;
    for (int j = 0; j < 4; ++j)
      mask |= code_quad_with_dc(pr[2 * j], pr[2 * j + 1], dcv + 4 * j, qp, t, levels + 64 * j,
                                pred + 64 * j, dst + 64 * j, 16)
              << (12 - 4 * j);
    return mask;
  } else {
    for (int i = 0; i < 16; ++i) {
      const int off = 64 * (i >> 2) + 4 * (i & 3);
      fwd4x4_cols(src + off, 16, pred + off, 16, c[i]);
    }
  }
  *dc_any = dc_path_hbd(c, dc, dc_levels, qp, e);
  uint32_t mask = 0;
  const __m128i mx = max_vec<T>(maxv);
  HbdQuant t;
  load_hbd_quant<true>(qp, e, &t);
  for (int i = 0; i < 16; ++i) {
    const int off = 64 * (i >> 2) + 4 * (i & 3);
    if (code_ac_block_with_dc<T, kSat16>(c[i], dc[i], qp, t, levels + 16 * i,
                                         pred + off, dst + off, 16, mx))
      mask |= 1u << (15 - i);
  }
  return mask;
}

template <typename T, bool kSat16>
uint32_t intra16x16(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred,
                    T* dst, int32_t maxv) {
  int32_t dc_any = 0;
  const uint32_t mask = code16x16_dc<T, kSat16>(src, pred, dst, cand->levels, cand->dc_levels,
                                                qp, 0, maxv, &dc_any);
  cand->dc_coded = dc_any ? -1 : 0;
  cand->ac_mask = mask;
  return mask ? 15u : 0u;
}

template <typename T, bool kSat16>
uint32_t intra4x4(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  if constexpr (sizeof(T) == 1) {
    __m128i r[4];
    fwd_single8(src, pred, r);
    QuantRows t;
    load_quant_cols(qp, 0, &t, false);
    Pair16 p;
    quant_dequant_pair16(r, t, false, &p);
    scan_block<true>(_mm_unpacklo_epi64(p.lv[0], p.lv[1]), _mm_unpacklo_epi64(p.lv[2], p.lv[3]), qp,
                     cand->levels);
    recon_single(p, pred, dst, 16);
    return p.coded[0] ? 1u : 0u;
  }
  __m128i c[4];
  fwd4x4<T, kSat16>(src, 4, pred, 4, c);
  HbdQuant t;
  load_hbd_quant<false>(qp, 0, &t);
  if (!quant_block_hbd<false>(c, cand->levels, qp, t, false)) {
    copy_rows(pred, 4, dst, 16, 4, 4);
    return 0;
  }
  recon_cols_hbd<T, false>(c, pred, 4, dst, 16, max_vec<T>(maxv));
  return 1;
}

template <typename T, bool kSat16>
uint32_t intra8x8(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  __m128i c[16];
  alignas(16) int16_t lv[64];
  int coded;
  if constexpr (sizeof(T) == 1) {
    __m128i r[8];
    fwd8x8_8bit(src, 8, pred, 8, r);
    coded = quant_dequant8x8_8bit(r, lv, qp, 0, c);
  } else {
    fwd8x8<T, kSat16>(src, 8, pred, 8, c);
    coded = quant_dequant8x8(c, lv, qp, 0, hbd_cbound8x8(qp, 0));
  }
  if (!coded) {
    std::memset(cand->levels, 0, 64 * sizeof(int16_t));
    copy_rows(pred, 8, dst, 16, 8, 8);
    return 0;
  }
  reorder8x8(lv, cand->levels, qp);
  inv8x8_recon(c, pred, 8, dst, 16, max_vec<T>(maxv));
  return 1;
}

inline uint32_t cbp_from_mask(uint32_t mask) {
  return ((mask & 0xcc00u) ? 1u : 0u) | ((mask & 0x3300u) ? 2u : 0u) | ((mask & 0xccu) ? 4u : 0u) |
         ((mask & 0x33u) ? 8u : 0u);
}

template <typename T, bool kSat16>
uint32_t inter4x4(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  uint32_t mask = 0;
  if constexpr (sizeof(T) == 1) {
    QuantRows t;
    load_quant_cols(qp, 1, &t);
    for (int j = 0; j < 4; ++j) {
      __m128i ra[4], rb[4];
      fwd_quad8(src + 64 * j, 16, pred + 64 * j, 16, ra, rb);
      Pair16 a, b;
      quant_dequant_pair16(ra, t, false, &a);
      quant_dequant_pair16(rb, t, false, &b);
      int16_t* lv = cand->levels + 64 * j;
      pair_levels_cols(a, qp, lv, lv + 16);
      pair_levels_cols(b, qp, lv + 32, lv + 48);
      recon_quad_cols(a, b, pred + 64 * j, 16, dst + 64 * j, 16);
      mask |= ((a.coded[0] ? 8u : 0u) | (a.coded[1] ? 4u : 0u) | (b.coded[0] ? 2u : 0u) |
               (b.coded[1] ? 1u : 0u))
              << (12 - 4 * j);
    }
    cand->dc_coded = 0;
    cand->ac_mask = mask;
    return cbp_from_mask(mask);
  }
  const __m128i mx = max_vec<T>(maxv);
  HbdQuant t;
  load_hbd_quant<true>(qp, 1, &t);
  for (int i = 0; i < 16; ++i) {
    const int off = 64 * (i >> 2) + 4 * (i & 3);
    __m128i c[4];
    fwd4x4_cols(src + off, 16, pred + off, 16, c);
    if (quant_block_hbd(c, cand->levels + 16 * i, qp, t, false)) {
      mask |= 1u << (15 - i);
      recon_cols_hbd(c, pred + off, 16, dst + off, 16, mx);
    } else {
      copy_rows(pred + off, 16, dst + off, 16, 4, 4);
    }
  }
  cand->dc_coded = 0;
  cand->ac_mask = mask;
  return cbp_from_mask(mask);
}

template <typename T, bool kSat16>
uint32_t inter8x8(LumaCandidate* cand, const QuantParams* qp, const T* src, const T* pred, T* dst,
                  int32_t maxv) {
  static const uint32_t kCabacBits[4] = {1u << 15, 1u << 13, 1u << 7, 1u << 5};
  const __m128i mx = max_vec<T>(maxv);
  uint32_t cb = 0;
  if constexpr (sizeof(T) == 2) cb = hbd_cbound8x8(qp, 1);
  uint32_t mask = 0, ac = 0;
  for (int b = 0; b < 4; ++b) {
    const int off = 128 * (b >> 1) + 8 * (b & 1);
    __m128i c[16];
    alignas(16) int16_t lv[64];
    int coded;
    if constexpr (sizeof(T) == 1) {
      __m128i r[8];
      fwd8x8_8bit(src + off, 16, pred + off, 16, r);
      coded = quant_dequant8x8_8bit(r, lv, qp, 1, c);
    } else {
      fwd8x8<T, kSat16>(src + off, 16, pred + off, 16, c);
      coded = quant_dequant8x8(c, lv, qp, 1, cb);
    }
    if (coded) {
      mask |= 1u << b;
      ac |= kCabacBits[b];
      reorder8x8(lv, cand->levels + 64 * b, qp);
      inv8x8_recon(c, pred + off, 16, dst + off, 16, mx);
    } else {
      std::memset(cand->levels + 64 * b, 0, 64 * sizeof(int16_t));
      copy_rows(pred + off, 16, dst + off, 16, 8, 8);
    }
  }
  cand->dc_coded = 0;
  cand->ac_mask = qp->cabac ? ac : 0;
  return mask;
}

template <typename T, bool kSat16>
uint32_t chroma420(ChromaCandidate* cand, const QuantParams* qp, int plane, const T* src,
                   const T* pred, T* dst, int32_t maxv) {
  const int e = qp->table_index ? 1 : 0;
  __m128i c[4][4];
  __m128i pr[2][4];
  int64_t dc[4];
  if constexpr (sizeof(T) == 1) {
    for (int k = 0; k < 2; ++k) {
      fwd_pair8(src + 32 * k, 8, pred + 32 * k, 8, pr[k]);
      dc[2 * k] = int16_t(_mm_extract_epi16(pr[k][0], 0));
      dc[2 * k + 1] = int16_t(_mm_extract_epi16(pr[k][0], 4));
    }
  } else {
    for (int b = 0; b < 4; ++b) {
      const int off = 32 * (b >> 1) + 4 * (b & 1);
      fwd4x4_cols(src + off, 8, pred + off, 8, c[b]);
      dc[b] = _mm_cvtsi128_si32(c[b][0]);
    }
  }
  const int32_t dc_any = dc2x2_path(dc, cand->dc_levels[plane], qp, e);
  const __m128i mx = max_vec<T>(maxv);
  int16_t* levels = cand->levels[plane];
  uint32_t mask = 0;
  if constexpr (sizeof(T) == 1) {
    QuantRows t;
    load_quant_cols(qp, e, &t);
    for (int k = 0; k < 2; ++k)
      mask |= code_pair_with_dc(pr[k], dc[2 * k], dc[2 * k + 1], qp, t, levels + 32 * k,
                                levels + 32 * k + 16, pred + 32 * k, dst + 32 * k, 8)
              << (2 - 2 * k);
  } else {
    HbdQuant t;
    load_hbd_quant<true>(qp, e, &t);
    for (int b = 0; b < 4; ++b) {
      const int off = 32 * (b >> 1) + 4 * (b & 1);
      if (code_ac_block_with_dc<T, kSat16>(c[b], dc[b], qp, t, levels + 16 * b,
                                           pred + off, dst + off, 8, mx))
        mask |= 1u << (3 - b);
    }
  }
  cand->dc_coded[plane] = dc_any ? -1 : 0;
  cand->ac_mask[plane] = mask;
  return (mask ? 2u : 0u) | (dc_any ? 1u : 0u);
}

}  // namespace

uint32_t tq_intra16x16_sse2(LumaCandidate* c, const QuantParams* qp) {
  return intra16x16<uint8_t, true>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_intra4x4_sse2(LumaCandidate* c, const QuantParams* qp) {
  return intra4x4<uint8_t, true>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_intra8x8_sse2(LumaCandidate* c, const QuantParams* qp) {
  return intra8x8<uint8_t, true>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_inter4x4_sse2(LumaCandidate* c, const QuantParams* qp) {
  return inter4x4<uint8_t, true>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_inter8x8_sse2(LumaCandidate* c, const QuantParams* qp) {
  return inter8x8<uint8_t, true>(c, qp, c->src, c->pred, c->dst, 255);
}
uint32_t tq_intra16x16_hbd_sse2(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra16x16<uint16_t, false>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_intra4x4_hbd_sse2(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra4x4<uint16_t, false>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_intra8x8_hbd_sse2(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return intra8x8<uint16_t, false>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_inter4x4_hbd_sse2(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return inter4x4<uint16_t, false>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_inter8x8_hbd_sse2(LumaCandidate* c, const QuantParams* qp, uint16_t max_sample) {
  return inter8x8<uint16_t, false>(c, qp, c->src_hbd, c->pred_hbd, c->dst_hbd, max_sample);
}
uint32_t tq_chroma420_sse2(ChromaCandidate* c, const QuantParams* qp, int32_t plane) {
  return chroma420<uint8_t, true>(c, qp, plane, c->src[plane], c->pred[plane], c->dst[plane], 255);
}
uint32_t tq_chroma420_hbd_sse2(ChromaCandidate* c, const QuantParams* qp, int32_t plane,
                               uint16_t max_sample) {
  return chroma420<uint16_t, false>(c, qp, plane, c->src_hbd[plane], c->pred_hbd[plane],
                                    c->dst_hbd[plane], max_sample);
}
