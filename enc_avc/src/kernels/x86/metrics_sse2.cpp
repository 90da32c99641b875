// SSE2 SAD and SSD kernels, 8-bit and 16-bit samples. They take any h >= 0 (fully unrolled forms
// for the packed blocks and the common heights, groups of rows with the remainder row by row
// otherwise) and give exactly the scalar results for samples of up to 10 bits.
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

// ---- fixed sizes: fully unrolled, two accumulators --------------------------------------
// The block sizes the motion search and the mode decisions call most. Packed blocks are
// contiguous (stride = width), so an 8x8 block is four 16-byte loads and a 4x4 block one.
// Two accumulators halve the dependency chain of the sums.

#define ENC_UNROLL _Pragma("GCC unroll 4")

// 16 columns, H rows (H even), 8-bit.
template <int H, bool Avg>
inline uint32_t sad8_w16(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                         intptr_t rs) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  ENC_UNROLL
  for (int y = 0; y < H; y += 2) {
    __m128i ra = loadu(r0 + y * rs), rb = loadu(r0 + (y + 1) * rs);
    if constexpr (Avg) {
      ra = _mm_avg_epu8(ra, loadu(r1 + y * rs));
      rb = _mm_avg_epu8(rb, loadu(r1 + (y + 1) * rs));
    }
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(loadu(c + y * cs), ra));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(loadu(c + (y + 1) * cs), rb));
  }
  return hsum_sad(_mm_add_epi64(a0, a1));
}

// 8 columns, H rows (H a multiple of 4), 8-bit: two rows per register.
template <int H, bool Avg>
inline uint32_t sad8_w8(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                        intptr_t rs) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  ENC_UNROLL
  for (int y = 0; y < H; y += 4) {
    __m128i ra = load_rows2x8(r0 + y * rs, r0 + (y + 1) * rs);
    __m128i rb = load_rows2x8(r0 + (y + 2) * rs, r0 + (y + 3) * rs);
    if constexpr (Avg) {
      ra = _mm_avg_epu8(ra, load_rows2x8(r1 + y * rs, r1 + (y + 1) * rs));
      rb = _mm_avg_epu8(rb, load_rows2x8(r1 + (y + 2) * rs, r1 + (y + 3) * rs));
    }
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(load_rows2x8(c + y * cs, c + (y + 1) * cs), ra));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(load_rows2x8(c + (y + 2) * cs, c + (y + 3) * cs), rb));
  }
  return hsum_sad(_mm_add_epi64(a0, a1));
}

// Squared differences of 16 bytes into two 32-bit accumulators: |c - r| from saturating
// subtractions, widened and squared by multiply-add.
inline void ssd8_acc16(__m128i c, __m128i r, __m128i& a0, __m128i& a1) {
  const __m128i z = _mm_setzero_si128();
  const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
  const __m128i lo = _mm_unpacklo_epi8(d, z), hi = _mm_unpackhi_epi8(d, z);
  a0 = _mm_add_epi32(a0, _mm_madd_epi16(lo, lo));
  a1 = _mm_add_epi32(a1, _mm_madd_epi16(hi, hi));
}

template <int H, bool Avg>
inline uint32_t ssd8_w16(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                         intptr_t rs) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  __m128i a2 = _mm_setzero_si128(), a3 = _mm_setzero_si128();
  _Pragma("GCC unroll 4")
  for (int y = 0; y < H; y += 2) {
    __m128i ra = loadu(r0 + y * rs), rb = loadu(r0 + (y + 1) * rs);
    if constexpr (Avg) {
      ra = _mm_avg_epu8(ra, loadu(r1 + y * rs));
      rb = _mm_avg_epu8(rb, loadu(r1 + (y + 1) * rs));
    }
    ssd8_acc16(loadu(c + y * cs), ra, a0, a1);
    ssd8_acc16(loadu(c + (y + 1) * cs), rb, a2, a3);
  }
  return hsum32(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
}

template <int H, bool Avg>
inline uint32_t ssd8_w8(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                        intptr_t rs) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  _Pragma("GCC unroll 4")
  for (int y = 0; y < H; y += 2) {
    __m128i r = load_rows2x8(r0 + y * rs, r0 + (y + 1) * rs);
    if constexpr (Avg) r = _mm_avg_epu8(r, load_rows2x8(r1 + y * rs, r1 + (y + 1) * rs));
    ssd8_acc16(load_rows2x8(c + y * cs, c + (y + 1) * cs), r, a0, a1);
  }
  return hsum32(_mm_add_epi32(a0, a1));
}

// Packed blocks: n bytes contiguous in both operands (n a multiple of 32).
// With Aligned (c 16-byte aligned, as packed current blocks usually are) the loads of c fold
// into the SAD instructions; only the 16x16 block gains by it.
template <int N, bool Aligned>
inline uint32_t sad8_packed_impl(const uint8_t* c, const uint8_t* r) {
  auto cur = [c](int i) {
    if constexpr (Aligned) return _mm_load_si128(reinterpret_cast<const __m128i*>(c + i));
    return loadu(c + i);
  };
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  ENC_UNROLL
  for (int i = 0; i < N; i += 32) {
    a0 = _mm_add_epi64(a0, _mm_sad_epu8(loadu(r + i), cur(i)));
    a1 = _mm_add_epi64(a1, _mm_sad_epu8(loadu(r + i + 16), cur(i + 16)));
  }
  return hsum_sad(_mm_add_epi64(a0, a1));
}
template <int N>
inline uint32_t sad8_packed(const uint8_t* c, const uint8_t* r) {
  if constexpr (N >= 256)
    if ((reinterpret_cast<uintptr_t>(c) & 15) == 0) return sad8_packed_impl<N, true>(c, r);
  return sad8_packed_impl<N, false>(c, r);
}
// With an aligned current block, |c - r| = max(c, r) - min(c, r) reads c twice from memory
// (c2 is the same address hidden from the compiler, which would otherwise load c once into a
// register and copy it), saving an instruction a row.
template <int N, bool Aligned>
inline uint32_t ssd8_packed_impl(const uint8_t* c, const uint8_t* r) {
  const uint8_t* c2 = c;
  if constexpr (Aligned) __asm__("" : "+r"(c2));
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  _Pragma("GCC unroll 4")
  for (int i = 0; i < N; i += 16) {
    if constexpr (Aligned) {
      const __m128i y = loadu(r + i);
      const __m128i hi = _mm_max_epu8(y, _mm_load_si128(reinterpret_cast<const __m128i*>(c + i)));
      const __m128i lo = _mm_min_epu8(y, _mm_load_si128(reinterpret_cast<const __m128i*>(c2 + i)));
      const __m128i z = _mm_setzero_si128();
      const __m128i d = _mm_sub_epi8(hi, lo);
      const __m128i dl = _mm_unpacklo_epi8(d, z), dh = _mm_unpackhi_epi8(d, z);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(dl, dl));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(dh, dh));
    } else {
      ssd8_acc16(loadu(c + i), loadu(r + i), a0, a1);
    }
  }
  return hsum32(_mm_add_epi32(a0, a1));
}
template <int N>
inline uint32_t ssd8_packed(const uint8_t* c, const uint8_t* r) {
  if constexpr (N >= 256)
    if ((reinterpret_cast<uintptr_t>(c) & 15) == 0) return ssd8_packed_impl<N, true>(c, r);
  return ssd8_packed_impl<N, false>(c, r);
}
inline uint32_t sad8_4x4_packed(const uint8_t* c, const uint8_t* r) {
  return hsum_sad(_mm_sad_epu8(loadu(c), loadu(r)));
}

// ---- 16-bit fixed sizes (samples of up to 10 bits) ----

// n contiguous samples (n a multiple of 16). Each 16-bit lane gathers at most n / 16 absolute
// differences of at most 1023 (16368 for 16x16), so multiply-add by one widens it exactly.
template <int N, bool Square>
inline uint32_t metric16_packed(const uint16_t* c, const uint16_t* r) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  ENC_UNROLL
  for (int i = 0; i < N; i += 16) {
    const __m128i c0 = loadu(c + i), c1 = loadu(c + i + 8);
    const __m128i r0 = loadu(r + i), r1 = loadu(r + i + 8);
    if constexpr (Square) {
      const __m128i d0 = _mm_sub_epi16(c0, r0), d1 = _mm_sub_epi16(c1, r1);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(d0, d0));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(d1, d1));
    } else {
      a0 = _mm_add_epi16(a0, absdiff_u16(c0, r0));
      a1 = _mm_add_epi16(a1, absdiff_u16(c1, r1));
    }
  }
  if constexpr (Square) return hsum32(_mm_add_epi32(a0, a1));
  const __m128i one = _mm_set1_epi16(1);
  return hsum32(_mm_add_epi32(_mm_madd_epi16(a0, one), _mm_madd_epi16(a1, one)));
}

// 16 columns, 16 rows of 16-bit samples, strided.
template <bool Square, bool Avg>
inline uint32_t metric16_w16(const uint16_t* c, const uint16_t* r0, const uint16_t* r1,
                             intptr_t cs, intptr_t rs) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  ENC_UNROLL
  for (int y = 0; y < 16; ++y) {
    __m128i ra = loadu(r0 + y * rs), rb = loadu(r0 + y * rs + 8);
    if constexpr (Avg) {
      ra = _mm_avg_epu16(ra, loadu(r1 + y * rs));
      rb = _mm_avg_epu16(rb, loadu(r1 + y * rs + 8));
    }
    const __m128i ca = loadu(c + y * cs), cb = loadu(c + y * cs + 8);
    if constexpr (Square) {
      const __m128i d0 = _mm_sub_epi16(ca, ra), d1 = _mm_sub_epi16(cb, rb);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(d0, d0));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(d1, d1));
    } else {
      a0 = _mm_add_epi16(a0, absdiff_u16(ca, ra));
      a1 = _mm_add_epi16(a1, absdiff_u16(cb, rb));
    }
  }
  if constexpr (Square) return hsum32(_mm_add_epi32(a0, a1));
  const __m128i one = _mm_set1_epi16(1);
  return hsum32(_mm_add_epi32(_mm_madd_epi16(a0, one), _mm_madd_epi16(a1, one)));
}

#undef ENC_UNROLL

// Strided entry points: the fixed-size forms for the heights searches use most, the generic
// walk for any other.
template <int W, bool Avg>
uint32_t sad8_any(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                  intptr_t rs, int h) {
  if constexpr (W == 16) {
    if (h == 16) return sad8_w16<16, Avg>(c, r0, r1, cs, rs);
    if (h == 8) return sad8_w16<8, Avg>(c, r0, r1, cs, rs);
  } else if constexpr (W == 8) {
    if (h == 16) return sad8_w8<16, Avg>(c, r0, r1, cs, rs);
    if (h == 8) return sad8_w8<8, Avg>(c, r0, r1, cs, rs);
  }
  return sad8<W, Avg>(c, r0, r1, cs, rs, h);
}
template <int W, bool Avg>
uint32_t ssd8_any(const uint8_t* c, const uint8_t* r0, const uint8_t* r1, intptr_t cs,
                  intptr_t rs, int h) {
  if constexpr (W == 16) {
    if (h == 16) return ssd8_w16<16, Avg>(c, r0, r1, cs, rs);
    if (h == 8) return ssd8_w16<8, Avg>(c, r0, r1, cs, rs);
  } else if constexpr (W == 8) {
    if (h == 16) return ssd8_w8<16, Avg>(c, r0, r1, cs, rs);
    if (h == 8) return ssd8_w8<8, Avg>(c, r0, r1, cs, rs);
  }
  return ssd8<W, Avg>(c, r0, r1, cs, rs, h);
}
template <int W, bool Avg>
uint32_t sad16_any(const uint16_t* c, const uint16_t* r0, const uint16_t* r1, intptr_t cs,
                   intptr_t rs, int h) {
  if constexpr (W == 16)
    if (h == 16) return metric16_w16<false, Avg>(c, r0, r1, cs, rs);
  return sad16<W, Avg>(c, r0, r1, cs, rs, h);
}
template <int W, bool Avg>
uint32_t ssd16_any(const uint16_t* c, const uint16_t* r0, const uint16_t* r1, intptr_t cs,
                   intptr_t rs, int h) {
  if constexpr (W == 16)
    if (h == 16) return metric16_w16<true, Avg>(c, r0, r1, cs, rs);
  return ssd16<W, Avg>(c, r0, r1, cs, rs, h);
}

}  // namespace

#define ENC_METRIC_SSE2(NAME, W, PACKED8, PACKED16)                                           \
  uint32_t NAME##_##W##x##W##_sse2(const uint8_t* c, const uint8_t* r) { return PACKED8; }    \
  uint32_t NAME##_##W##xh_sse2(const uint8_t* c, const uint8_t* r, int32_t cs, int32_t rs,     \
                               int32_t h) {                                                    \
    return NAME##8_any<W, false>(c, r, r, cs, rs, h);                                          \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_sse2(const uint8_t* c, const uint8_t* r0, const uint8_t* r1,     \
                                   int32_t cs, int32_t rs, int32_t h) {                        \
    return NAME##8_any<W, true>(c, r0, r1, cs, rs, h);                                         \
  }                                                                                            \
  uint32_t NAME##_##W##x##W##_hbd_sse2(const uint16_t* c, const uint16_t* r) {                \
    return PACKED16;                                                                           \
  }                                                                                            \
  uint32_t NAME##_##W##xh_hbd_sse2(const uint16_t* c, const uint16_t* r, int32_t cs,           \
                                   int32_t rs, int32_t h) {                                    \
    return NAME##16_any<W, false>(c, r, r, cs, rs, h);                                         \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_hbd_sse2(const uint16_t* c, const uint16_t* r0,                  \
                                       const uint16_t* r1, int32_t cs, int32_t rs, int32_t h) { \
    return NAME##16_any<W, true>(c, r0, r1, cs, rs, h);                                        \
  }

ENC_METRIC_SSE2(sad, 4, sad8_4x4_packed(c, r), (metric16_packed<16, false>(c, r)))
ENC_METRIC_SSE2(sad, 8, sad8_packed<64>(c, r), (metric16_packed<64, false>(c, r)))
ENC_METRIC_SSE2(sad, 16, sad8_packed<256>(c, r), (metric16_packed<256, false>(c, r)))
ENC_METRIC_SSE2(ssd, 4, ssd8_packed<16>(c, r), (metric16_packed<16, true>(c, r)))
ENC_METRIC_SSE2(ssd, 8, ssd8_packed<64>(c, r), (metric16_packed<64, true>(c, r)))
ENC_METRIC_SSE2(ssd, 16, ssd8_packed<256>(c, r), (metric16_packed<256, true>(c, r)))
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
