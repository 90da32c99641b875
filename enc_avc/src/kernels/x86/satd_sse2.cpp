// SSE2 SATD kernels. The 8-bit kernels work on 16-bit lanes (no intermediate of 8-bit input
// leaves the 16-bit range: at most 9,180 per coefficient). Blocks 8 or 16 columns wide go four
// 4x4 blocks a register set: even and odd columns in separate registers, one transposition of
// each half between the vertical and the horizontal pass, and of the horizontal pass's second
// butterfly only the half that differs from the plain Hadamard one (|a + b| + |a - b| =
// 2 max(|a|, |b|) replaces the other half). The 16-bit kernels go two blocks a register set
// with the same passes on 16-bit lanes, except the two coefficients of the second horizontal
// butterfly that outgrow them, formed by multiply-add on 32-bit lanes; so they equal the scalar
// kernels for every 10-bit input.
#include "kernels/satd.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

// The per-group helpers run several times a kernel; inlined, their loads and sums interleave.
#define ENC_SATD_INLINE inline __attribute__((always_inline))

// The four butterflies of one pass, across four registers.
template <typename Add, typename Sub, typename Dbl>
inline void butterfly(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3, Add add, Sub sub,
                      Dbl dbl) {
  const __m128i s03 = add(v0, v3), d03 = sub(v0, v3);
  const __m128i s12 = add(v1, v2), d12 = sub(v1, v2);
  v0 = add(s03, s12);
  v1 = add(dbl(d03), d12);
  v2 = sub(s03, s12);
  v3 = sub(d03, dbl(d12));
}

// ---- 8-bit -------------------------------------------------------------------------------

inline void pass16(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  butterfly(
      a, b, c, d, [](__m128i x, __m128i y) { return _mm_add_epi16(x, y); },
      [](__m128i x, __m128i y) { return _mm_sub_epi16(x, y); },
      [](__m128i x) { return _mm_add_epi16(x, x); });
}

// Transposes the two 4x4 blocks of words held in r0..r3 (row k of the first block in lanes 0-3
// of r_k, of the second in lanes 4-7): c_j gets column j of both, the first block in lanes 0-3.
ENC_SATD_INLINE void transpose_pair(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i& c0,
                           __m128i& c1, __m128i& c2, __m128i& c3) {
  const __m128i a = _mm_unpacklo_epi16(r0, r1), b = _mm_unpackhi_epi16(r0, r1);
  const __m128i c = _mm_unpacklo_epi16(r2, r3), d = _mm_unpackhi_epi16(r2, r3);
  const __m128i e = _mm_unpacklo_epi32(a, c), f = _mm_unpackhi_epi32(a, c);
  const __m128i g = _mm_unpacklo_epi32(b, d), h = _mm_unpackhi_epi32(b, d);
  c0 = _mm_unpacklo_epi64(e, g);
  c1 = _mm_unpackhi_epi64(e, g);
  c2 = _mm_unpacklo_epi64(f, h);
  c3 = _mm_unpackhi_epi64(f, h);
}

// max(|x|, |y|) of 16-bit lanes (x, y > -32768).
ENC_SATD_INLINE __m128i max_abs16(__m128i x, __m128i y) {
  return _mm_max_epi16(_mm_max_epi16(x, y), _mm_sub_epi16(_mm_setzero_si128(), _mm_min_epi16(x, y)));
}
ENC_SATD_INLINE __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The horizontal pass and absolute sum of one row of W per lane, from x0..x3 = columns 0..3 of
// T. Of the four coefficients, |s03 + s12| + |s03 - s12| = 2 max(|s03|, |s12|) needs no second
// butterfly; w1 = 2 d03 + d12 and w3 = d03 - 2 d12 are formed. For 8-bit input a lane's sum is
// at most 15,300 (rows 1 and 3 of T reach 1,530 per entry), so two of them still fit in a
// signed 16-bit lane.
ENC_SATD_INLINE __m128i row_sums16(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
  const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
  const __m128i m = max_abs16(s03, s12);
  const __m128i w1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  const __m128i w3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
  return _mm_add_epi16(_mm_add_epi16(m, m), _mm_add_epi16(abs16(w1), abs16(w3)));
}

// r0..r3: rows 0..3 of the differences of two 4x4 blocks (lanes 0-3 the first block, 4-7 the
// second). Returns the per-lane row sums of both blocks (each lane at most 15,300).
ENC_SATD_INLINE __m128i satd_pair_rows(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  pass16(r0, r1, r2, r3);  // vertical pass: r_k holds row k of T for both blocks
  __m128i c0, c1, c2, c3;
  transpose_pair(r0, r1, r2, r3, c0, c1, c2, c3);
  return row_sums16(c0, c1, c2, c3);
}

inline __m128i widen_sum16(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

// The sum of the 32 absolute coefficients of two blocks spread over four 32-bit lanes.
inline __m128i satd_pair16(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  return widen_sum16(satd_pair_rows(r0, r1, r2, r3));
}

inline __m128i diff8(__m128i c, __m128i r) {
  const __m128i z = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(r, z));
}

// Four rows of 16 bytes of the current block (c0..c3) and of the reference (q0..q3), each row
// holding four 4x4 blocks side by side. The rows are split into even and odd columns as 16-bit
// differences; after the vertical pass and the transposition of each half, columns 0..3 of
// the blocks at bytes 0 and 8 are (e0, o0, e1, o1), of the blocks at bytes 4 and 12
// (e2, o2, e3, o3). Returns the row sums of the four blocks, two a lane (at most 30,600).
ENC_SATD_INLINE __m128i satd_quad_rows(__m128i c0, __m128i c1, __m128i c2, __m128i c3, __m128i q0,
                              __m128i q1, __m128i q2, __m128i q3) {
  const __m128i even = _mm_set1_epi16(0x00ff);
  auto ev = [&](__m128i c, __m128i q) {
    return _mm_sub_epi16(_mm_and_si128(c, even), _mm_and_si128(q, even));
  };
  auto od = [](__m128i c, __m128i q) {
    return _mm_sub_epi16(_mm_srli_epi16(c, 8), _mm_srli_epi16(q, 8));
  };
  __m128i e0 = ev(c0, q0), e1 = ev(c1, q1), e2 = ev(c2, q2), e3 = ev(c3, q3);
  __m128i o0 = od(c0, q0), o1 = od(c1, q1), o2 = od(c2, q2), o3 = od(c3, q3);
  pass16(e0, e1, e2, e3);
  pass16(o0, o1, o2, o3);
  transpose_pair(e0, e1, e2, e3, e0, e1, e2, e3);
  transpose_pair(o0, o1, o2, o3, o0, o1, o2, o3);
  return _mm_add_epi16(row_sums16(e0, o0, e1, o1), row_sums16(e2, o2, e3, o3));
}

// 16 columns x 4 rows (Wide) or 8 columns x 8 rows (rows i and i + 4 in one register).
template <bool Wide, bool Avg>
ENC_SATD_INLINE __m128i satd_quad(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                         intptr_t rs) {
  auto load = [](const uint8_t* p, intptr_t s, int i) {
    if constexpr (Wide) return loadu(p + i * s);
    return load_rows2x8(p + i * s, p + (i + 4) * s);
  };
  auto ref = [&](int i) {
    __m128i r = load(r0, rs, i);
    if constexpr (Avg) r = _mm_avg_epu8(r, load(r1, rs, i));
    return r;
  };
  return satd_quad_rows(load(cur, cs, 0), load(cur, cs, 1), load(cur, cs, 2), load(cur, cs, 3),
                        ref(0), ref(1), ref(2), ref(3));
}

// 8 columns x 4 rows starting at cur / ref (the reference optionally the rounded average).
// Returns the per-lane row sums (at most 15,300 each).
template <bool Avg>
inline __m128i satd_8x4(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                        intptr_t rs) {
  __m128i d[4];
  for (int i = 0; i < 4; ++i) {
    __m128i r = load64(r0 + i * rs);
    if constexpr (Avg) r = _mm_avg_epu8(r, load64(r1 + i * rs));
    d[i] = diff8(load64(cur + i * cs), r);
  }
  return satd_pair_rows(d[0], d[1], d[2], d[3]);
}

// 4 columns x 8 rows: the two vertically adjacent 4x4 blocks side by side in the lanes; with
// only 4 rows left the second block is empty.
template <bool Avg>
inline __m128i satd_4x8(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                        intptr_t rs, bool two) {
  __m128i d[4];
  for (int i = 0; i < 4; ++i) {
    __m128i c = load32(cur + i * cs), r = load32(r0 + i * rs);
    if constexpr (Avg) r = _mm_avg_epu8(r, load32(r1 + i * rs));
    if (two) {
      c = _mm_unpacklo_epi32(c, load32(cur + (i + 4) * cs));
      __m128i rl = load32(r0 + (i + 4) * rs);
      if constexpr (Avg) rl = _mm_avg_epu8(rl, load32(r1 + (i + 4) * rs));
      r = _mm_unpacklo_epi32(r, rl);
    }
    d[i] = diff8(c, r);
  }
  return satd_pair16(d[0], d[1], d[2], d[3]);
}

// A lone 8-bit 4x4 block in two full registers: x = [row 0 | row 1], y = [row 3 | row 2]
// (64-bit halves of 16-bit lanes). One pass gives [T0 | T1] and [T2 | T3].
inline void pass_halves(__m128i x, __m128i y, __m128i& o01, __m128i& o23) {
  const __m128i s = _mm_add_epi16(x, y);       // [s03 | s12]
  const __m128i d = _mm_sub_epi16(x, y);       // [d03 | d12]
  const __m128i p = _mm_unpacklo_epi64(s, d);  // [s03 | d03]
  const __m128i q = _mm_unpackhi_epi64(s, d);  // [s12 | d12]
  const __m128i hi = _mm_setr_epi32(0, 0, -1, -1);
  o01 = _mm_add_epi16(_mm_add_epi16(p, q), _mm_and_si128(p, hi));  // [s03 + s12 | 2 d03 + d12]
  o23 = _mm_sub_epi16(_mm_sub_epi16(p, q), _mm_and_si128(q, hi));  // [s03 - s12 | d03 - 2 d12]
}

inline uint32_t satd_4x4_halves(const uint8_t* cur, const uint8_t* ref, intptr_t cs,
                                intptr_t rs) {
  auto rows = [](const uint8_t* p, intptr_t s) {
    const __m128i r01 = _mm_unpacklo_epi32(load32(p), load32(p + s));
    const __m128i r32 = _mm_unpacklo_epi32(load32(p + 3 * s), load32(p + 2 * s));
    return _mm_unpacklo_epi64(r01, r32);
  };
  const __m128i z = _mm_setzero_si128();
  const __m128i c = rows(cur, cs), r = rows(ref, rs);
  __m128i t01, t23;
  pass_halves(_mm_sub_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(r, z)),
              _mm_sub_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(r, z)), t01, t23);
  // Columns of T: [column 0 | column 1] and [column 3 | column 2].
  const __m128i a = _mm_unpacklo_epi16(t01, t23), b = _mm_unpackhi_epi16(t01, t23);
  const __m128i c01 = _mm_unpacklo_epi16(a, b);
  const __m128i c32 = _mm_shuffle_epi32(_mm_unpackhi_epi16(a, b), _MM_SHUFFLE(1, 0, 3, 2));
  __m128i w01, w23;
  pass_halves(c01, c32, w01, w23);
  auto abs16 = [&](__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(z, x)); };
  // Each lane: two coefficients of at most 9,180.
  const __m128i sum = _mm_add_epi16(abs16(w01), abs16(w23));
  return hsum32(_mm_madd_epi16(sum, _mm_set1_epi16(1)));
}

template <int W, bool Avg>
uint32_t satd8(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs, intptr_t rs,
               int h) {
  __m128i acc = _mm_setzero_si128();
  if constexpr (W == 4) {
    for (int y = 0; y < h; y += 8) {
      if (!Avg && h - y <= 4) return hsum32(acc) + satd_4x4_halves(cur + y * cs, r0 + y * rs, cs, rs);
      acc = _mm_add_epi32(acc, satd_4x8<Avg>(cur + y * cs, r0 + y * rs, r1 + y * rs, cs, rs,
                                             h - y > 4));
    }
  } else if constexpr (W == 8) {
    // Pairs of 4-row groups (a partial group counts whole: its rows up to the next multiple
    // of 4 are read), the last group alone when only 4 or fewer rows remain.
    int y = 0;
    for (; h - y > 4; y += 8)
      acc = _mm_add_epi32(
          acc, widen_sum16(satd_quad<false, Avg>(cur + y * cs, r0 + y * rs, r1 + y * rs, cs, rs)));
    if (y < h)
      acc = _mm_add_epi32(acc, widen_sum16(satd_8x4<Avg>(cur + y * cs, r0 + y * rs, r1 + y * rs,
                                                         cs, rs)));
  } else {
    for (int y = 0; y < h; y += 4)
      acc = _mm_add_epi32(
          acc, widen_sum16(satd_quad<true, Avg>(cur + y * cs, r0 + y * rs, r1 + y * rs, cs, rs)));
  }
  return hsum32(acc);
}

// ---- 16-bit ------------------------------------------------------------------------------

ENC_SATD_INLINE __m128i abs32(__m128i x) {
  const __m128i s = _mm_srai_epi32(x, 31);
  return _mm_sub_epi32(_mm_xor_si128(x, s), s);
}

// r0..r3: rows 0..3 of the 16-bit differences of two 4x4 blocks (lanes 0-3 and 4-7), each at
// most 1023 in magnitude. The vertical pass and the first horizontal butterfly stay within 16
// bits (at most 6 x 1023 and 12 x 1023), and so does 2 max(|s03|, |s12|) for the coefficients
// 0 and 2; w1 = 2 d03 + d12 and w3 = d03 - 2 d12 reach 36 x 1023 and are formed by
// multiply-add on 32-bit lanes. Returns the sum of the 32 absolute coefficients over four
// 32-bit lanes.
ENC_SATD_INLINE __m128i satd_pair32(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  pass16(r0, r1, r2, r3);
  __m128i c0, c1, c2, c3;
  transpose_pair(r0, r1, r2, r3, c0, c1, c2, c3);
  const __m128i s03 = _mm_add_epi16(c0, c3), d03 = _mm_sub_epi16(c0, c3);
  const __m128i s12 = _mm_add_epi16(c1, c2), d12 = _mm_sub_epi16(c1, c2);
  const __m128i even = _mm_madd_epi16(max_abs16(s03, s12), _mm_set1_epi16(2));
  // Pairs (d03, d12) in 32-bit lanes; the low word takes the first factor.
  const __m128i lo = _mm_unpacklo_epi16(d03, d12), hi = _mm_unpackhi_epi16(d03, d12);
  const __m128i k1 = _mm_set1_epi32(0x00010002);                       // 2 d03 + d12
  const __m128i k3 = _mm_set1_epi32(static_cast<int32_t>(0xfffe0001));  // d03 - 2 d12
  const __m128i odd = _mm_add_epi32(
      _mm_add_epi32(abs32(_mm_madd_epi16(lo, k1)), abs32(_mm_madd_epi16(lo, k3))),
      _mm_add_epi32(abs32(_mm_madd_epi16(hi, k1)), abs32(_mm_madd_epi16(hi, k3))));
  return _mm_add_epi32(even, odd);
}

template <int W, bool Avg>
uint32_t satd16(const uint16_t* cur, const uint16_t* r0, const uint16_t* r1, intptr_t cs,
                intptr_t rs, int h) {
  __m128i acc = _mm_setzero_si128();
  if constexpr (W == 4) {
    // Two vertically adjacent blocks side by side; with only 4 rows left the second is empty.
    for (int y = 0; y < h; y += 8) {
      const bool two = h - y > 4;
      auto diff = [&](int i) {
        const intptr_t ci = (y + i) * cs, ri = (y + i) * rs;
        __m128i c = load64(cur + ci), r = load64(r0 + ri);
        if constexpr (Avg) r = _mm_avg_epu16(r, load64(r1 + ri));
        if (two) {
          c = _mm_unpacklo_epi64(c, load64(cur + ci + 4 * cs));
          __m128i rl = load64(r0 + ri + 4 * rs);
          if constexpr (Avg) rl = _mm_avg_epu16(rl, load64(r1 + ri + 4 * rs));
          r = _mm_unpacklo_epi64(r, rl);
        }
        return _mm_sub_epi16(c, r);
      };
      acc = _mm_add_epi32(acc, satd_pair32(diff(0), diff(1), diff(2), diff(3)));
    }
  } else {
    auto diff = [&](int y, int x) {
      __m128i r = loadu(r0 + y * rs + x);
      if constexpr (Avg) r = _mm_avg_epu16(r, loadu(r1 + y * rs + x));
      return _mm_sub_epi16(loadu(cur + y * cs + x), r);  // |d| <= 1023
    };
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < W; x += 8)
        acc = _mm_add_epi32(
            acc, satd_pair32(diff(y, x), diff(y + 1, x), diff(y + 2, x), diff(y + 3, x)));
  }
  return hsum32(acc);
}

}  // namespace

#define ENC_SATD_SSE2(W)                                                                       \
  uint32_t satd_##W##x##W##_sse2(const uint8_t* c, const uint8_t* r) {                        \
    if constexpr (W == 4) return satd_4x4_halves(c, r, 4, 4);                                   \
    return satd8<W, false>(c, r, r, W, W, W);                                                  \
  }                                                                                            \
  uint32_t satd_##W##xh_sse2(const uint8_t* c, const uint8_t* r, int32_t cs, int32_t rs,       \
                             int32_t h) {                                                      \
    return satd8<W, false>(c, r, r, cs, rs, h);                                                \
  }                                                                                            \
  uint32_t satd_##W##xh_avg_sse2(const uint8_t* c, const uint8_t* r0, const uint8_t* r1,       \
                                 int32_t cs, int32_t rs, int32_t h) {                          \
    return satd8<W, true>(c, r0, r1, cs, rs, h);                                               \
  }                                                                                            \
  uint32_t satd_##W##x##W##_hbd_sse2(const uint16_t* c, const uint16_t* r) {                  \
    return satd16<W, false>(c, r, r, W, W, W);                                                 \
  }                                                                                            \
  uint32_t satd_##W##xh_hbd_sse2(const uint16_t* c, const uint16_t* r, int32_t cs, int32_t rs, \
                                 int32_t h) {                                                  \
    return satd16<W, false>(c, r, r, cs, rs, h);                                               \
  }                                                                                            \
  uint32_t satd_##W##xh_avg_hbd_sse2(const uint16_t* c, const uint16_t* r0, const uint16_t* r1, \
                                     int32_t cs, int32_t rs, int32_t h) {                      \
    return satd16<W, true>(c, r0, r1, cs, rs, h);                                              \
  }

ENC_SATD_SSE2(4)
ENC_SATD_SSE2(8)
ENC_SATD_SSE2(16)
#undef ENC_SATD_SSE2

const SatdTable satd_table_sse2 = {{
    {satd_4x4_sse2, satd_4xh_sse2, satd_4xh_avg_sse2},
    {satd_8x8_sse2, satd_8xh_sse2, satd_8xh_avg_sse2},
    {satd_16x16_sse2, satd_16xh_sse2, satd_16xh_avg_sse2},
}};
const SatdHbdTable satd_hbd_table_sse2 = {{
    {satd_4x4_hbd_sse2, satd_4xh_hbd_sse2, satd_4xh_avg_hbd_sse2},
    {satd_8x8_hbd_sse2, satd_8xh_hbd_sse2, satd_8xh_avg_hbd_sse2},
    {satd_16x16_hbd_sse2, satd_16xh_hbd_sse2, satd_16xh_avg_hbd_sse2},
}};
