// SSE2 luma quarter-sample interpolation of 8-wide blocks and chroma eighth-sample
// interpolation of 4- and 8-wide blocks, for 8-bit and 16-bit samples. Each gives exactly the
// scalar result.
#include <emmintrin.h>

#include "kernels/mocomp.h"
#include "kernels/x86/luma_filter_sse2.h"

namespace {

using namespace luma_sse2;

struct Operands8 {
  __m128i p, q;
};

// Produces the output rows two at a time: next_row(y) returns row y in 16-bit lanes, still
// unclipped; each pair is clipped to bytes by one saturating pack. An odd last row is stored
// alone. next_row is called for y = 0, 1, 2, ... in order, so it may slide a window of rows.
// Row functions must be inlined into the row loop, or their windows live in memory.
#define ENC_AVC_ALWAYS_INLINE __attribute__((always_inline))

template <typename F>
ENC_AVC_ALWAYS_INLINE inline void emit_rows8(uint8_t* dst, int32_t rows, F&& next_row) {
  int y = 0;
  for (; y + 2 <= rows; y += 2) {
    const __m128i v0 = next_row(y);
    const __m128i v1 = next_row(y + 1);
    store_pair16(dst + y * 16, v0, v1);
  }
  if (y < rows) {
    const __m128i v = next_row(y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 16), _mm_packus_epi16(v, v));
  }
}

// The same for the averaging positions: next_row(y) returns the two operands of row y's
// average in 16-bit lanes, unclipped; each operand is clipped to bytes by a saturating pack of
// the row pair, and the pair averaged in byte lanes (the same rounding, (p + q + 1) >> 1).
template <typename F>
ENC_AVC_ALWAYS_INLINE inline void emit_avg_rows8(uint8_t* dst, int32_t rows, F&& next_row) {
  int y = 0;
  for (; y + 2 <= rows; y += 2) {
    const Operands8 v0 = next_row(y);
    const Operands8 v1 = next_row(y + 1);
    const __m128i v = _mm_avg_epu8(_mm_packus_epi16(v0.p, v1.p), _mm_packus_epi16(v0.q, v1.q));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 16), v);
    _mm_storeh_pd(reinterpret_cast<double*>(dst + (y + 1) * 16), _mm_castsi128_pd(v));
  }
  if (y < rows) {
    const Operands8 v = next_row(y);
    const __m128i a = _mm_avg_epu8(_mm_packus_epi16(v.p, v.p), _mm_packus_epi16(v.q, v.q));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 16), a);
  }
}

// The 8-bit kernels of one slot, with the 3/4 flags turned into template arguments so that the
// row loops carry no selection. Every vertical filter keeps a window of six widened rows in
// registers and loads one new row per output row; the centre positions keep five rows of
// biased horizontal sums and filter one new row per output row.
template <int XC, int YC, bool X34, bool Y34>
void luma8_body(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t s) {
  [[maybe_unused]] const __m128i k5 = opaque5();
  if constexpr (XC == 0 && YC == 0) {
    int y = 0;
    for (; y + 4 <= rows; y += 4)
      for (int k = 0; k < 4; ++k)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + k) * 16),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (y + k) * s)));
    for (; y < rows; ++y)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 16),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * s)));
  } else if constexpr (YC == 0) {
    // a, b, c: the horizontal half sample of the row, averaged with the sample at the output
    // position or its right neighbour for the quarter positions.
    auto row = [&](int y) ENC_AVC_ALWAYS_INLINE {
      const uint8_t* p = src + y * s;
      const __m128i h = half_from_biased(hsum8_biased(p, k5));
      if constexpr (XC == 2)
        return h;
      else
        return Operands8{h, load8(p + (X34 ? 1 : 0))};
    };
    if constexpr (XC == 2)
      emit_rows8(dst, rows, row);
    else
      emit_avg_rows8(dst, rows, row);
  } else if constexpr (XC == 0 || (XC == 1 && YC == 1)) {
    // d, h, n: the vertical half sample, averaged with the sample of the row or the row below;
    // e, g, p, r: the vertical half sample of column x + x34 averaged with the horizontal half
    // sample of row y + y34.
    const uint8_t* v = src + (XC == 1 && X34 ? 1 : 0);
    __m128i w0 = load8(v - 2 * s), w1 = load8(v - s), w2 = load8(v), w3 = load8(v + s),
            w4 = load8(v + 2 * s);
    auto row = [&](int y) ENC_AVC_ALWAYS_INLINE {
      const __m128i w5 = load8(v + (y + 3) * s);
      const __m128i vh = half_from_biased(tap6_biased(w0, w1, w2, w3, w4, w5, k5));
      if constexpr (YC == 2) {
        w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
        return vh;
      } else {
        Operands8 out;
        if constexpr (XC == 0)
          out = {vh, Y34 ? w3 : w2};
        else
          out = {vh, half_from_biased(hsum8_biased(src + (y + (Y34 ? 1 : 0)) * s, k5))};
        w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
        return out;
      }
    };
    if constexpr (YC == 2)
      emit_rows8(dst, rows, row);
    else
      emit_avg_rows8(dst, rows, row);
  } else if constexpr (XC == 2 && YC == 1) {
    // f, q: the centre sample averaged with the horizontal half sample of row y or y + 1.
    __m128i r0 = hsum8_biased(src - 2 * s, k5), r1 = hsum8_biased(src - s, k5), r2 = hsum8_biased(src, k5),
            r3 = hsum8_biased(src + s, k5), r4 = hsum8_biased(src + 2 * s, k5);
    emit_avg_rows8(dst, rows, [&](int y) ENC_AVC_ALWAYS_INLINE {
      const __m128i r5 = hsum8_biased(src + (y + 3) * s, k5);
      const Operands8 out{centre8_biased(r0, r1, r2, r3, r4, r5),
                          half_from_biased(Y34 ? r3 : r2)};
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
      return out;
    });
  } else if constexpr (XC == 2 && YC == 2) {
    // j: the centre sample.
    __m128i r0 = hsum8_biased(src - 2 * s, k5), r1 = hsum8_biased(src - s, k5), r2 = hsum8_biased(src, k5),
            r3 = hsum8_biased(src + s, k5), r4 = hsum8_biased(src + 2 * s, k5);
    emit_rows8(dst, rows, [&](int y) ENC_AVC_ALWAYS_INLINE {
      const __m128i r5 = hsum8_biased(src + (y + 3) * s, k5);
      const __m128i out = centre8_biased(r0, r1, r2, r3, r4, r5);
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
      return out;
    });
  } else {
    // i, k: the centre sample averaged with the vertical half sample of column x + x34; the
    // column window beside the ring of horizontal sums.
    static_assert(XC == 1 && YC == 2);
    const uint8_t* v = src + (X34 ? 1 : 0);
    __m128i r0 = hsum8_biased(src - 2 * s, k5), r1 = hsum8_biased(src - s, k5), r2 = hsum8_biased(src, k5),
            r3 = hsum8_biased(src + s, k5), r4 = hsum8_biased(src + 2 * s, k5);
    __m128i w0 = load8(v - 2 * s), w1 = load8(v - s), w2 = load8(v), w3 = load8(v + s),
            w4 = load8(v + 2 * s);
    emit_avg_rows8(dst, rows, [&](int y) ENC_AVC_ALWAYS_INLINE {
      const __m128i r5 = hsum8_biased(src + (y + 3) * s, k5);
      const __m128i w5 = load8(v + (y + 3) * s);
      const Operands8 out{centre8_biased(r0, r1, r2, r3, r4, r5),
                          half_from_biased(tap6_biased(w0, w1, w2, w3, w4, w5, k5))};
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
      w0 = w1, w1 = w2, w2 = w3, w3 = w4, w4 = w5;
      return out;
    });
  }
}

template <int XC, int YC>
void luma8(uint8_t* dst, const uint8_t* src, void*, int32_t rows, int32_t s, int32_t x34,
           int32_t y34, int32_t) {
  // The flags are 0 or 1; only the quarter classes read theirs.
  constexpr bool kUsesX = XC == 1, kUsesY = YC == 1;
  const bool fx = kUsesX && x34 != 0, fy = kUsesY && y34 != 0;
  if (fx) {
    if (fy)
      luma8_body<XC, YC, kUsesX, kUsesY>(dst, src, rows, s);
    else
      luma8_body<XC, YC, kUsesX, false>(dst, src, rows, s);
  } else {
    if (fy)
      luma8_body<XC, YC, false, kUsesY>(dst, src, rows, s);
    else
      luma8_body<XC, YC, false, false>(dst, src, rows, s);
  }
}

template <int XC, int YC>
void luma16(uint16_t* dst, const uint16_t* src, void*, int32_t rows, int32_t s, int32_t x34,
            int32_t y34, int32_t max) {
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  const __m128i k5 = opaque5();
  if constexpr (XC == 0 && YC == 0) {
    int y = 0;
    for (; y + 4 <= rows; y += 4)
      for (int k = 0; k < 4; ++k) st16(dst + (y + k) * 16, ld16(src + (y + k) * s));
    for (; y < rows; ++y) st16(dst + y * 16, ld16(src + y * s));
  } else if constexpr ((XC == 2 && YC >= 1) || (XC == 1 && YC == 2)) {
    __m128i r0 = hsum16_offset(src - 2 * s, k5), r1 = hsum16_offset(src - s, k5),
            r2 = hsum16_offset(src, k5), r3 = hsum16_offset(src + s, k5),
            r4 = hsum16_offset(src + 2 * s, k5);
    for (int y = 0; y < rows; ++y) {
      const uint16_t* p = src + y * s;
      const __m128i r5 = hsum16_offset(p + 3 * s, k5);
      const __m128i j = centre16_offset(r0, r1, r2, r3, r4, r5, vmax);
      __m128i v;
      if constexpr (XC == 2 && YC == 2)
        v = j;
      else if constexpr (XC == 2)
        v = _mm_avg_epu16(j, round5_offset(y34 ? r3 : r2, vmax));
      else
        v = _mm_avg_epu16(j, round5_offset(vsum16_offset(p + x34, s, k5), vmax));
      st16(dst + y * 16, v);
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  } else {
    for (int y = 0; y < rows; ++y) {
      const uint16_t* p = src + y * s;
      __m128i v;
      if constexpr (XC == 1 && YC == 0)
        v = _mm_avg_epu16(round5_offset(hsum16_offset(p, k5), vmax), ld16(p + x34));
      else if constexpr (XC == 2 && YC == 0)
        v = round5_offset(hsum16_offset(p, k5), vmax);
      else if constexpr (XC == 0 && YC == 1)
        v = _mm_avg_epu16(round5_offset(vsum16_offset(p, s, k5), vmax), ld16(p + y34 * s));
      else if constexpr (XC == 1 && YC == 1)
        v = _mm_avg_epu16(round5_offset(hsum16_offset(p + y34 * s, k5), vmax), round5_offset(vsum16_offset(p + x34, s, k5), vmax));
      else
        v = round5_offset(vsum16_offset(p, s, k5), vmax);
      st16(dst + y * 16, v);
    }
  }
}

// ---- Chroma ------------------------------------------------------------------------------------

// 8-bit: products and their sum stay below 64 * 255, so 16-bit lanes hold them.
template <int W>
void chroma8(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t s, int32_t xfrac,
             int32_t yfrac) {
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - xfrac) * (8 - yfrac)));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(xfrac * (8 - yfrac)));
  const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - xfrac) * yfrac));
  const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(xfrac * yfrac));
  const __m128i k32 = _mm_set1_epi16(32);
  const __m128i z = _mm_setzero_si128();
  auto load = [&](const uint8_t* p) {
    if constexpr (W == 8)
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), z);
    else {
      int32_t v;
      __builtin_memcpy(&v, p, 4);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z);
    }
  };
  __m128i a = load(src), b = load(src + 1);
#pragma GCC unroll 2
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = src + (y + 1) * s;
    const __m128i c = load(p), d = load(p + 1);
    __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb)),
                              _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
    v = _mm_srli_epi16(_mm_add_epi16(v, k32), 6);
    v = _mm_packus_epi16(v, v);
    if constexpr (W == 8)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 8), v);
    else {
      const int32_t o = _mm_cvtsi128_si32(v);
      __builtin_memcpy(dst + y * 8, &o, 4);
    }
    a = c, b = d;
  }
}

// 16-bit: multiply-add of (A, B) and (C, D) sample pairs into 32-bit lanes.
template <int W>
void chroma16(uint16_t* dst, const uint16_t* src, int32_t rows, int32_t s, int32_t xfrac,
              int32_t yfrac) {
  const int32_t wa = (8 - xfrac) * (8 - yfrac), wb = xfrac * (8 - yfrac);
  const int32_t wc = (8 - xfrac) * yfrac, wd = xfrac * yfrac;
  const __m128i kab = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(wb) << 16) | wa));
  const __m128i kcd = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(wd) << 16) | wc));
  const __m128i k32 = _mm_set1_epi32(32);
  auto load = [&](const uint16_t* p) {
    if constexpr (W == 8)
      return ld16(p);
    else
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  };
  // The interleaved sample pairs of a row serve as (C, D) of one output row and (A, B) of the
  // next, so each row is unpacked once.
  __m128i ab_lo = _mm_unpacklo_epi16(load(src), load(src + 1));
  __m128i ab_hi = _mm_unpackhi_epi16(load(src), load(src + 1));
#pragma GCC unroll 2
  for (int y = 0; y < rows; ++y) {
    const uint16_t* p = src + (y + 1) * s;
    const __m128i c = load(p), d = load(p + 1);
    const __m128i cd_lo = _mm_unpacklo_epi16(c, d);
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(ab_lo, kab), _mm_madd_epi16(cd_lo, kcd));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, k32), 6);
    ab_lo = cd_lo;
    if constexpr (W == 8) {
      const __m128i cd_hi = _mm_unpackhi_epi16(c, d);
      __m128i hi = _mm_add_epi32(_mm_madd_epi16(ab_hi, kab), _mm_madd_epi16(cd_hi, kcd));
      hi = _mm_srai_epi32(_mm_add_epi32(hi, k32), 6);
      ab_hi = cd_hi;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * 8), _mm_packs_epi32(lo, hi));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 8), _mm_packs_epi32(lo, lo));
    }
  }
}

}  // namespace

const QpelKernelTable<uint8_t> mocomp_luma_w8_table_sse2 = {{
    luma8<0, 0>, luma8<1, 0>, luma8<2, 0>, luma8<0, 1>, luma8<1, 1>, luma8<2, 1>, luma8<0, 2>,
    luma8<1, 2>, luma8<2, 2>}};
const QpelKernelTable<uint16_t> mocomp_luma_w8_hbd_table_sse2 = {{
    luma16<0, 0>, luma16<1, 0>, luma16<2, 0>, luma16<0, 1>, luma16<1, 1>, luma16<2, 1>,
    luma16<0, 2>, luma16<1, 2>, luma16<2, 2>}};

const ChromaMcTable<uint8_t> mocomp_chroma_table_sse2 = {
    {mocomp_chroma_w2_c, chroma8<4>, chroma8<8>}};
const ChromaMcTable<uint16_t> mocomp_chroma_hbd_table_sse2 = {
    {mocomp_chroma_w2_hbd_c, chroma16<4>, chroma16<8>}};
