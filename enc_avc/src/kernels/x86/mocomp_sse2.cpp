// SSE2 luma quarter-sample interpolation of 8-wide blocks and chroma eighth-sample
// interpolation of 4- and 8-wide blocks, for 8-bit and 16-bit samples. Each gives exactly the
// scalar result.
#include <emmintrin.h>

#include "kernels/mocomp.h"
#include "kernels/x86/luma_filter_sse2.h"

namespace {

using namespace luma_sse2;

// Vertical sums come from a sliding window of rows (one load per output row), averages are
// taken on the clipped bytes.
template <int XC, int YC>
void luma8(uint8_t* dst, const uint8_t* src, void*, int32_t rows, int32_t s, int32_t x34,
           int32_t y34, int32_t) {
  auto out = [&](int y, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 16), v);
  };
  auto bytes = [](const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  if constexpr (XC == 0 && YC == 0) {
    // Four rows per step; a row count that is no multiple of 4 still writes only its rows.
    int y = 0;
    for (; y + 4 <= rows; y += 4)
      for (int k = 0; k < 4; ++k) out(y + k, bytes(src + (y + k) * s));
    for (; y < rows; ++y) out(y, bytes(src + y * s));
  } else if constexpr ((XC == 2 && YC >= 1) || (XC == 1 && YC == 2)) {
    __m128i r0 = hsum8(src - 2 * s), r1 = hsum8(src - s), r2 = hsum8(src), r3 = hsum8(src + s),
            r4 = hsum8(src + 2 * s);
    VerticalWindow vw(src + (XC == 1 ? x34 : 0), s);
    for (int y = 0; y < rows; ++y) {
      const uint8_t* p = src + y * s;
      const __m128i r5 = hsum8(p + 3 * s);
      const __m128i jw = centre8_w(r0, r1, r2, r3, r4, r5);
      const __m128i j = _mm_packus_epi16(jw, jw);
      if constexpr (XC == 2 && YC == 2)
        out(y, j);
      else if constexpr (XC == 2)
        out(y, _mm_avg_epu8(j, round5_bytes(y34 ? r3 : r2)));
      else
        out(y, _mm_avg_epu8(j, round5_bytes(vw.next())));
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  } else if constexpr (XC == 1 && YC == 0) {
    for (int y = 0; y < rows; ++y) {
      const uint8_t* p = src + y * s;
      out(y, _mm_avg_epu8(round5_bytes(hsum8(p)), bytes(p + x34)));
    }
  } else if constexpr (XC == 2 && YC == 0) {
    for (int y = 0; y < rows; ++y) out(y, round5_bytes(hsum8(src + y * s)));
  } else {
    VerticalWindow vw(src + (XC == 1 ? x34 : 0), s);
    for (int y = 0; y < rows; ++y) {
      const uint8_t* p = src + y * s;
      const __m128i v = round5_bytes(vw.next());
      if constexpr (XC == 0 && YC == 1)
        out(y, _mm_avg_epu8(v, bytes(p + y34 * s)));
      else if constexpr (XC == 1 && YC == 1)
        out(y, _mm_avg_epu8(round5_bytes(hsum8(p + y34 * s)), v));
      else
        out(y, v);
    }
  }
}

template <int XC, int YC>
void luma16(uint16_t* dst, const uint16_t* src, void*, int32_t rows, int32_t s, int32_t x34,
            int32_t y34, int32_t max) {
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  if constexpr (XC == 0 && YC == 0) {
    int y = 0;
    for (; y + 4 <= rows; y += 4)
      for (int k = 0; k < 4; ++k) st16(dst + (y + k) * 16, ld16(src + (y + k) * s));
    for (; y < rows; ++y) st16(dst + y * 16, ld16(src + y * s));
  } else if constexpr ((XC == 2 && YC >= 1) || (XC == 1 && YC == 2)) {
    __m128i r0 = hsum16_offset(src - 2 * s), r1 = hsum16_offset(src - s),
            r2 = hsum16_offset(src), r3 = hsum16_offset(src + s), r4 = hsum16_offset(src + 2 * s);
    for (int y = 0; y < rows; ++y) {
      const uint16_t* p = src + y * s;
      const __m128i r5 = hsum16_offset(p + 3 * s);
      const __m128i j = centre16_offset(r0, r1, r2, r3, r4, r5, vmax);
      __m128i v;
      if constexpr (XC == 2 && YC == 2)
        v = j;
      else if constexpr (XC == 2)
        v = _mm_avg_epu16(j, round5_offset(y34 ? r3 : r2, vmax));
      else
        v = _mm_avg_epu16(j, round5_offset(vsum16_offset(p + x34, s), vmax));
      st16(dst + y * 16, v);
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  } else {
    for (int y = 0; y < rows; ++y) {
      const uint16_t* p = src + y * s;
      __m128i v;
      if constexpr (XC == 1 && YC == 0)
        v = _mm_avg_epu16(round5_offset(hsum16_offset(p), vmax), ld16(p + x34));
      else if constexpr (XC == 2 && YC == 0)
        v = round5_offset(hsum16_offset(p), vmax);
      else if constexpr (XC == 0 && YC == 1)
        v = _mm_avg_epu16(round5_offset(vsum16_offset(p, s), vmax), ld16(p + y34 * s));
      else if constexpr (XC == 1 && YC == 1)
        v = _mm_avg_epu16(round5_offset(hsum16_offset(p + y34 * s), vmax), round5_offset(vsum16_offset(p + x34, s), vmax));
      else
        v = round5_offset(vsum16_offset(p, s), vmax);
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
  __m128i a = load(src), b = load(src + 1);
  for (int y = 0; y < rows; ++y) {
    const uint16_t* p = src + (y + 1) * s;
    const __m128i c = load(p), d = load(p + 1);
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), kab),
                               _mm_madd_epi16(_mm_unpacklo_epi16(c, d), kcd));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, k32), 6);
    if constexpr (W == 8) {
      __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), kab),
                                 _mm_madd_epi16(_mm_unpackhi_epi16(c, d), kcd));
      hi = _mm_srai_epi32(_mm_add_epi32(hi, k32), 6);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * 8), _mm_packs_epi32(lo, hi));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * 8), _mm_packs_epi32(lo, lo));
    }
    a = c, b = d;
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
