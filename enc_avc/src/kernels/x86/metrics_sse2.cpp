// SSE2 SAD and SSD kernels, 8-bit and 16-bit samples. They take any h >= 0 (groups of rows with
// the remainder row by row) and give exactly the scalar results for samples of up to 10 bits.
#include "kernels/metrics.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

// ---- 8-bit: rows of W bytes as registers (cur, ref) --------------------------------------

// Loads rows of the current block and of the reference (or of the rounded average of two
// references) for width W: returns registers with as many rows as fit (4 for W = 4, 2 for W = 8,
// 1 for W = 16), given the number of rows left.
template <int W>
struct Rows8;

template <>
struct Rows8<4> {
  static constexpr int kRows = 4;
  static __m128i load(const uint8_t* p, intptr_t s, int rows) {
    if (rows >= 4) return load_rows4x4(p, s);
    __m128i v = _mm_setzero_si128();
    for (int i = rows - 1; i >= 0; --i) v = _mm_or_si128(_mm_slli_si128(v, 4), load32(p + i * s));
    return v;
  }
};
template <>
struct Rows8<8> {
  static constexpr int kRows = 2;
  static __m128i load(const uint8_t* p, intptr_t s, int rows) {
    return rows >= 2 ? load_rows2x8(p, p + s) : load64(p);
  }
};
template <>
struct Rows8<16> {
  static constexpr int kRows = 1;
  static __m128i load(const uint8_t* p, intptr_t, int) { return loadu(p); }
};

// Walks the block in groups of rows; f(cur, ref, rows) accumulates one group.
template <int W, bool Avg, typename F>
void walk8(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs, intptr_t rs,
           int h, F&& f) {
  constexpr int g = Rows8<W>::kRows;
  for (int y = 0; y < h; y += g) {
    const int rows = h - y < g ? h - y : g;
    const __m128i c = Rows8<W>::load(cur + y * cs, cs, rows);
    __m128i r = Rows8<W>::load(r0 + y * rs, rs, rows);
    if constexpr (Avg) r = _mm_avg_epu8(r, Rows8<W>::load(r1 + y * rs, rs, rows));
    f(c, r);
  }
}

template <int W, bool Avg>
uint32_t sad8(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs, intptr_t rs,
              int h) {
  __m128i acc = _mm_setzero_si128();
  walk8<W, Avg>(cur, r0, r1, cs, rs, h,
                [&](__m128i c, __m128i r) { acc = _mm_add_epi64(acc, _mm_sad_epu8(c, r)); });
  return hsum_sad(acc);
}

template <int W, bool Avg>
uint32_t ssd8(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1, intptr_t cs, intptr_t rs,
              int h) {
  const __m128i z = _mm_setzero_si128();
  __m128i acc = _mm_setzero_si128();
  walk8<W, Avg>(cur, r0, r1, cs, rs, h, [&](__m128i c, __m128i r) {
    const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(r, z));
    const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(r, z));
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
  });
  return hsum32(acc);
}

// ---- 16-bit: rows of W samples as one or two registers ----------------------------------

// Walks the block row by row (two rows at a time for W = 4); f(cur, ref) gets registers of 8
// samples each.
template <int W, bool Avg, typename F>
void walk16(const uint16_t* cur, const uint16_t* r0, const uint16_t* r1, intptr_t cs, intptr_t rs,
            int h, F&& f) {
  if constexpr (W == 4) {
    int y = 0;
    for (; y + 2 <= h; y += 2) {
      const __m128i c = load_rows2x8(cur + y * cs, cur + (y + 1) * cs);
      __m128i r = load_rows2x8(r0 + y * rs, r0 + (y + 1) * rs);
      if constexpr (Avg) r = _mm_avg_epu16(r, load_rows2x8(r1 + y * rs, r1 + (y + 1) * rs));
      f(c, r);
    }
    if (y < h) {
      __m128i r = load64(r0 + y * rs);
      if constexpr (Avg) r = _mm_avg_epu16(r, load64(r1 + y * rs));
      f(load64(cur + y * cs), r);
    }
  } else {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < W; x += 8) {
        __m128i r = loadu(r0 + y * rs + x);
        if constexpr (Avg) r = _mm_avg_epu16(r, loadu(r1 + y * rs + x));
        f(loadu(cur + y * cs + x), r);
      }
    }
  }
}

template <int W, bool Avg>
uint32_t sad16(const uint16_t* cur, const uint16_t* r0, const uint16_t* r1, intptr_t cs,
               intptr_t rs, int h) {
  // 16-bit partial sums (at most 2 values of at most 1023 per lane and row) are widened to
  // 32 bits every 16 rows, so any height stays exact.
  __m128i acc32 = _mm_setzero_si128();
  for (int y = 0; y < h; y += 16) {
    const int rows = h - y < 16 ? h - y : 16;
    __m128i acc16 = _mm_setzero_si128();
    walk16<W, Avg>(cur + y * cs, r0 + y * rs, r1 + y * rs, cs, rs, rows,
                   [&](__m128i c, __m128i r) { acc16 = _mm_add_epi16(acc16, absdiff_u16(c, r)); });
    acc32 = add_widened_u16(acc32, acc16);
  }
  return hsum32(acc32);
}

template <int W, bool Avg>
uint32_t ssd16(const uint16_t* cur, const uint16_t* r0, const uint16_t* r1, intptr_t cs,
               intptr_t rs, int h) {
  __m128i acc = _mm_setzero_si128();
  walk16<W, Avg>(cur, r0, r1, cs, rs, h, [&](__m128i c, __m128i r) {
    const __m128i d = _mm_sub_epi16(c, r);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
  });
  return hsum32(acc);
}

}  // namespace

#define ENC_METRIC_SSE2(NAME, W)                                                               \
  uint32_t NAME##_##W##x##W##_sse2(const uint8_t* c, const uint8_t* r) {                      \
    return NAME##8<W, false>(c, r, r, W, W, W);                                                \
  }                                                                                            \
  uint32_t NAME##_##W##xh_sse2(const uint8_t* c, const uint8_t* r, int32_t cs, int32_t rs,     \
                               int32_t h) {                                                    \
    return NAME##8<W, false>(c, r, r, cs, rs, h);                                              \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_sse2(const uint8_t* c, const uint8_t* r0, const uint8_t* r1,     \
                                   int32_t cs, int32_t rs, int32_t h) {                        \
    return NAME##8<W, true>(c, r0, r1, cs, rs, h);                                             \
  }                                                                                            \
  uint32_t NAME##_##W##x##W##_hbd_sse2(const uint16_t* c, const uint16_t* r) {                \
    return NAME##16<W, false>(c, r, r, W, W, W);                                               \
  }                                                                                            \
  uint32_t NAME##_##W##xh_hbd_sse2(const uint16_t* c, const uint16_t* r, int32_t cs,           \
                                   int32_t rs, int32_t h) {                                    \
    return NAME##16<W, false>(c, r, r, cs, rs, h);                                             \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_hbd_sse2(const uint16_t* c, const uint16_t* r0,                  \
                                       const uint16_t* r1, int32_t cs, int32_t rs, int32_t h) { \
    return NAME##16<W, true>(c, r0, r1, cs, rs, h);                                            \
  }

ENC_METRIC_SSE2(sad, 4)
ENC_METRIC_SSE2(sad, 8)
ENC_METRIC_SSE2(sad, 16)
ENC_METRIC_SSE2(ssd, 4)
ENC_METRIC_SSE2(ssd, 8)
ENC_METRIC_SSE2(ssd, 16)
#undef ENC_METRIC_SSE2

const MetricTable sad_table_sse2 = {{
    {sad_4x4_sse2, sad_4xh_sse2, sad_4xh_avg_sse2},
    {sad_8x8_sse2, sad_8xh_sse2, sad_8xh_avg_sse2},
    {sad_16x16_sse2, sad_16xh_sse2, sad_16xh_avg_sse2},
}};
const MetricHbdTable sad_hbd_table_sse2 = {{
    {sad_4x4_hbd_sse2, sad_4xh_hbd_sse2, sad_4xh_avg_hbd_sse2},
    {sad_8x8_hbd_sse2, sad_8xh_hbd_sse2, sad_8xh_avg_hbd_sse2},
    {sad_16x16_hbd_sse2, sad_16xh_hbd_sse2, sad_16xh_avg_hbd_sse2},
}};
const MetricTable ssd_table_sse2 = {{
    {ssd_4x4_sse2, ssd_4xh_sse2, ssd_4xh_avg_sse2},
    {ssd_8x8_sse2, ssd_8xh_sse2, ssd_8xh_avg_sse2},
    {ssd_16x16_sse2, ssd_16xh_sse2, ssd_16xh_avg_sse2},
}};
const MetricHbdTable ssd_hbd_table_sse2 = {{
    {ssd_4x4_hbd_sse2, ssd_4xh_hbd_sse2, ssd_4xh_avg_hbd_sse2},
    {ssd_8x8_hbd_sse2, ssd_8xh_hbd_sse2, ssd_8xh_avg_hbd_sse2},
    {ssd_16x16_hbd_sse2, ssd_16xh_hbd_sse2, ssd_16xh_avg_hbd_sse2},
}};
