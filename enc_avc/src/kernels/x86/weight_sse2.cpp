// SSE2 weighted prediction (block and row) and row sums of absolute differences.
//
// 8-bit weighting works in 16-bit lanes: exact within the callers' contract (weights 0..127,
// x * w + r < 32768, offsets -128..127). 16-bit weighting forms full 32-bit products and
// equals the scalar formula for every 10-bit sample, weight and offset of that contract.
#include "kernels/weight.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

// Holds the weight, rounding term and offset broadcast to all lanes, so that a block or row sets
// them up once and then only does arithmetic. The shift count sits in the low 64 bits of s, the
// form that _mm_srl_epi16 takes for a count known at run time.
struct Weight8 {
  __m128i w, r, o, s;
  Weight8(int32_t wt, int32_t off, int32_t rnd, int32_t sh)
      : w(_mm_set1_epi16(static_cast<int16_t>(wt))),
        r(_mm_set1_epi16(static_cast<int16_t>(rnd))),
        o(_mm_set1_epi16(static_cast<int16_t>(off))),
        s(_mm_cvtsi32_si128(sh)) {}
  // Eight samples in 16-bit lanes.
  __m128i apply(__m128i x16) const {
    // The sum stays below 32768 under the contract, so the signed saturating add leaves it intact
    // and the logical shift meets no sign bit. The offset is added after the shift because it is
    // in output sample units: x 100, w 40, r 16, s 5 and o -3 give 4016 >> 5 = 125, then 122.
    const __m128i v = _mm_srl_epi16(_mm_adds_epi16(_mm_mullo_epi16(x16, w), r), s);
    return _mm_adds_epi16(v, o);
  }
  // Sixteen bytes in, sixteen clipped bytes out.
  __m128i apply16(__m128i x) const {
    const __m128i z = _mm_setzero_si128();
    // After the offset a lane may be negative or above 255; the unsigned saturating pack clips it
    // to 0..255, so apply needs no clamp of its own.
    return _mm_packus_epi16(apply(_mm_unpacklo_epi8(x, z)), apply(_mm_unpackhi_epi8(x, z)));
  }
};

struct Weight16 {
  __m128i w, r, o, s, max;
  Weight16(int32_t wt, int32_t off, int32_t rnd, int32_t sh, int32_t mx)
      : w(_mm_set1_epi16(static_cast<int16_t>(wt))),
        r(_mm_set1_epi32(rnd)),
        o(_mm_set1_epi32(off)),
        s(_mm_cvtsi32_si128(sh)),
        max(_mm_set1_epi16(static_cast<int16_t>(mx))) {}
  // Eight samples in, eight clipped samples out.
  __m128i apply(__m128i x) const {
    // The low and high halves of each signed product are interleaved into 32-bit lanes: 1023 * 127
    // = 129921 is held as high 1 and low 64385. p0 takes samples 0..3 and p1 samples 4..7, the
    // order that the pack below restores.
    const __m128i lo = _mm_mullo_epi16(x, w), hi = _mm_mulhi_epi16(x, w);
    const __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
    const __m128i v0 = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(p0, r), s), o);
    const __m128i v1 = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(p1, r), s), o);
    const __m128i v = _mm_packs_epi32(v0, v1);
    // The pack saturates to the signed 16-bit range, not to the sample range, so the clip to
    // 0..max is a separate step.
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), max);
  }
};

// Weights the block in place; stride counts bytes. Any W other than 16 takes the 8-wide path, so
// the template is meant for 8 and 16.
template <int W>
void wp_block8(uint8_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o, int32_t r,
               int32_t s) {
  const Weight8 k(w, o, r, s);
  if constexpr (W == 16) {
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* p = blk + static_cast<intptr_t>(y) * stride;
      storeu(p, k.apply16(loadu(p)));
    }
  } else {
    int32_t y = 0;
    for (; y + 2 <= rows; y += 2) {  // two rows of 8 per register
      uint8_t* p0 = blk + static_cast<intptr_t>(y) * stride;
      uint8_t* p1 = p0 + stride;
      const __m128i v = k.apply16(load_rows2x8(p0, p1));
      store64(p0, v);
      store64(p1, _mm_srli_si128(v, 8));
    }
    // An odd row count leaves one row over, such as row 4 of 5. It is handled alone so that the
    // row below the block is not touched.
    if (y < rows) {
      uint8_t* p = blk + static_cast<intptr_t>(y) * stride;
      store64(p, k.apply16(load64(p)));
    }
  }
}

// Works in place with a stride in samples, not bytes, since blk is a uint16_t pointer. W must be a
// multiple of 8: a width of 16 takes two steps per row.
template <int W>
void wp_block16(uint16_t* blk, int32_t rows, int32_t stride, int32_t w, int32_t o, int32_t r,
                int32_t s, int32_t max) {
  const Weight16 k(w, o, r, s, max);
  for (int32_t y = 0; y < rows; ++y) {
    uint16_t* p = blk + static_cast<intptr_t>(y) * stride;
    for (int x = 0; x < W; x += 8) storeu(p + x, k.apply(loadu(p + x)));
  }
}

}  // namespace

void wp_block_w8_sse2(uint8_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                      int32_t s) {
  wp_block8<8>(b, rows, st, w, o, r, s);
}
void wp_block_w16_sse2(uint8_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                       int32_t s) {
  wp_block8<16>(b, rows, st, w, o, r, s);
}
void wp_block_w8_hbd_sse2(uint16_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                          int32_t s, int32_t max) {
  wp_block16<8>(b, rows, st, w, o, r, s, max);
}
void wp_block_w16_hbd_sse2(uint16_t* b, int32_t rows, int32_t st, int32_t w, int32_t o,
                           int32_t r, int32_t s, int32_t max) {
  wp_block16<16>(b, rows, st, w, o, r, s, max);
}

// The width-4 slots keep the scalar kernel.
const WpBlockTable wp_block_table_sse2 = {{wp_block_w4_c, wp_block_w8_sse2, wp_block_w16_sse2}};
const WpBlockHbdTable wp_block_hbd_table_sse2 = {
    {wp_block_w4_hbd_c, wp_block_w8_hbd_sse2, wp_block_w16_hbd_sse2}};

void wp_row_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t o, int32_t r, int32_t s,
                 int32_t n) {
  const Weight8 k(w, o, r, s);
  int32_t i = 0;
  // With n = 45 this loop covers 32 samples, the next one 8, and the scalar kernel the last 5, so
  // n needs no particular multiple.
  for (; i + 32 <= n; i += 32) {
    const __m128i a = k.apply16(loadu(src + i)), b = k.apply16(loadu(src + i + 16));
    storeu(dst + i, a);
    storeu(dst + i + 16, b);
  }
  for (; i + 8 <= n; i += 8) store64(dst + i, k.apply16(load64(src + i)));
  if (i < n) wp_row_c(src + i, dst + i, w, o, r, s, n - i);
}

void wp_row_hbd_sse2(const uint16_t* src, uint16_t* dst, int32_t w, int32_t o, int32_t r,
                     int32_t s, int32_t n, int32_t max) {
  const Weight16 k(w, o, r, s, max);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) storeu(dst + i, k.apply(loadu(src + i)));
  if (i < n) wp_row_hbd_c(src + i, dst + i, w, o, r, s, n - i, max);
}

// c is compared as one byte, so it must lie in 0..255. _mm_sad_epu8 adds eight differences into
// each 64-bit half, and the halves stay apart until the final fold.
uint32_t row_abs_sum_sse2(const uint8_t* row, int32_t c, int32_t n) {
  const __m128i cv = _mm_set1_epi8(static_cast<char>(c));
  __m128i acc = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_sad_epu8(loadu(row + i), cv), b = _mm_sad_epu8(loadu(row + i + 16), cv);
    const __m128i d = _mm_sad_epu8(loadu(row + i + 32), cv);
    const __m128i e = _mm_sad_epu8(loadu(row + i + 48), cv);
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(d, e)));
  }
  const __m128i cv_low = _mm_move_epi64(cv);  // the zero upper lanes of an 8-byte load add 0
  // With the full cv and c = 10, the empty upper half would add 8 * 10 = 80 at each step.
  for (; i + 8 <= n; i += 8) acc = _mm_add_epi64(acc, _mm_sad_epu8(load64(row + i), cv_low));
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si64(_mm_add_epi64(acc, _mm_srli_si128(acc, 8))));
  if (i < n) sum += row_abs_sum_c(row + i, c, n - i);
  return sum;
}

uint32_t row_abs_sum_hbd_sse2(const uint16_t* row, int32_t c, int32_t n) {
  // 16-bit lane sums over chunks of at most 512 samples (64 values of at most 1023 per lane),
  // widened to 32 bits after each chunk.
  const __m128i cv = _mm_set1_epi16(static_cast<int16_t>(c));
  __m128i acc32 = _mm_setzero_si128();
  int32_t i = 0;
  while (i + 8 <= n) {
    // The chunk ends before a 16-bit lane can wrap: 64 * 1023 = 65472 still fits in 65535. For n =
    // 1100 the chunks are 512, 512 and 72 samples, and the scalar kernel takes the last 4.
    const int32_t end = (n - i) / 8 * 8 > 512 ? i + 512 : i + (n - i) / 8 * 8;
    __m128i acc16 = _mm_setzero_si128();
    for (; i < end; i += 8) acc16 = _mm_add_epi16(acc16, absdiff_u16(loadu(row + i), cv));
    acc32 = add_widened_u16(acc32, acc16);
  }
  uint32_t sum = hsum32(acc32);
  if (i < n) sum += row_abs_sum_hbd_c(row + i, c, n - i);
  return sum;
}
