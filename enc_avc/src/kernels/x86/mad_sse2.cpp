// SSE2 mean absolute deviation of a packed 16x16 block: region sums, truncated means, then the
// sum of |x - mean|. 8-bit with the packed-byte SAD instruction; 16-bit in 16-bit lanes (exact
// for samples of up to 10 bits), widened to 32 bits at the end.
#include "kernels/mad.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

inline __m128i row8(const uint8_t* b, int y) { return loadu(b + 16 * y); }

// Four bytes of each of four means: m0 in bytes 0-3, m1 in 4-7, m2 in 8-11, m3 in 12-15.
inline __m128i spread4(uint32_t m0, uint32_t m1, uint32_t m2, uint32_t m3) {
  return _mm_setr_epi32(static_cast<int>(m0 * 0x01010101u), static_cast<int>(m1 * 0x01010101u),
                        static_cast<int>(m2 * 0x01010101u), static_cast<int>(m3 * 0x01010101u));
}

inline uint32_t lane64(__m128i v, int i) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(i ? _mm_srli_si128(v, 8) : v));
}

uint32_t mad4_8(const uint8_t* b) {
  // Masks that keep alternate 4-byte groups: the SAD against zero of (row AND mask) gives the
  // sums of groups 0 and 2 (first mask) or 1 and 3 (second mask) in the two 64-bit lanes.
  const __m128i even = _mm_setr_epi32(-1, 0, -1, 0), odd = _mm_setr_epi32(0, -1, 0, -1);
  const __m128i z = _mm_setzero_si128();
  __m128i dev = z;
  for (int band = 0; band < 16; band += 4) {
    __m128i se = z, so = z;
    for (int y = band; y < band + 4; ++y) {
      const __m128i r = row8(b, y);
      se = _mm_add_epi64(se, _mm_sad_epu8(_mm_and_si128(r, even), z));
      so = _mm_add_epi64(so, _mm_sad_epu8(_mm_and_si128(r, odd), z));
    }
    const __m128i means =
        spread4(lane64(se, 0) >> 4, lane64(so, 0) >> 4, lane64(se, 1) >> 4, lane64(so, 1) >> 4);
    for (int y = band; y < band + 4; ++y) dev = _mm_add_epi64(dev, _mm_sad_epu8(row8(b, y), means));
  }
  return hsum_sad(dev);
}

uint32_t mad8_8(const uint8_t* b) {
  const __m128i z = _mm_setzero_si128();
  __m128i dev = z;
  for (int half = 0; half < 16; half += 8) {
    __m128i s = z;
    for (int y = half; y < half + 8; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(row8(b, y), z));
    const uint32_t ml = lane64(s, 0) >> 6, mr = lane64(s, 1) >> 6;
    const __m128i means = spread4(ml, ml, mr, mr);
    for (int y = half; y < half + 8; ++y) dev = _mm_add_epi64(dev, _mm_sad_epu8(row8(b, y), means));
  }
  return hsum_sad(dev);
}

uint32_t mad16_8(const uint8_t* b) {
  const __m128i z = _mm_setzero_si128();
  __m128i s = z;
  for (int y = 0; y < 16; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(row8(b, y), z));
  const __m128i mean = _mm_set1_epi8(static_cast<char>(hsum_sad(s) >> 8));
  __m128i dev = z;
  for (int y = 0; y < 16; ++y) dev = _mm_add_epi64(dev, _mm_sad_epu8(row8(b, y), mean));
  return hsum_sad(dev);
}

// ---- 16-bit: each row is two registers of 8 samples (left and right half) -----------------

inline __m128i half16(const uint16_t* b, int y, int h) { return loadu(b + 16 * y + 8 * h); }

// Sums of the 4-sample groups of an 8-lane register of 16-bit sums: lanes 0 and 1 of the
// 32-bit result hold groups 0 and 1.
inline void group4_sums(__m128i v, uint32_t& g0, uint32_t& g1) {
  const __m128i pairs = _mm_madd_epi16(v, _mm_set1_epi16(1));  // sums below 32768: exact
  const __m128i quads = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 4));
  g0 = static_cast<uint32_t>(_mm_cvtsi128_si32(quads));
  g1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(quads, 8)));
}

inline uint32_t sum_u16(__m128i v) { return hsum32(add_widened_u16(_mm_setzero_si128(), v)); }

inline __m128i means2(uint32_t m0, uint32_t m1) {
  const auto a = static_cast<int16_t>(m0), b = static_cast<int16_t>(m1);
  return _mm_setr_epi16(a, a, a, a, b, b, b, b);
}

uint32_t mad4_16(const uint16_t* b) {
  __m128i dev = _mm_setzero_si128();  // at most 16 deviations of 1023 per lane
  for (int band = 0; band < 16; band += 4)
    for (int h = 0; h < 2; ++h) {
      __m128i s = _mm_setzero_si128();
      for (int y = band; y < band + 4; ++y) s = _mm_add_epi16(s, half16(b, y, h));
      uint32_t g0, g1;
      group4_sums(s, g0, g1);
      const __m128i m = means2(g0 >> 4, g1 >> 4);
      for (int y = band; y < band + 4; ++y) dev = _mm_add_epi16(dev, absdiff_u16(half16(b, y, h), m));
    }
  return sum_u16(dev);
}

uint32_t mad8_16(const uint16_t* b) {
  __m128i dev32 = _mm_setzero_si128();
  for (int half = 0; half < 16; half += 8)
    for (int h = 0; h < 2; ++h) {
      __m128i s = _mm_setzero_si128();  // 8 rows: at most 8184 per lane
      for (int y = half; y < half + 8; ++y) s = _mm_add_epi16(s, half16(b, y, h));
      const __m128i m = _mm_set1_epi16(static_cast<int16_t>(sum_u16(s) >> 6));
      __m128i dev = _mm_setzero_si128();
      for (int y = half; y < half + 8; ++y) dev = _mm_add_epi16(dev, absdiff_u16(half16(b, y, h), m));
      dev32 = add_widened_u16(dev32, dev);
    }
  return hsum32(dev32);
}

uint32_t mad16_16(const uint16_t* b) {
  __m128i s = _mm_setzero_si128();  // 32 samples per lane: at most 32,736
  for (int y = 0; y < 16; ++y) s = _mm_add_epi16(s, _mm_add_epi16(half16(b, y, 0), half16(b, y, 1)));
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(sum_u16(s) >> 8));
  __m128i dev = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    dev = _mm_add_epi16(dev, _mm_add_epi16(absdiff_u16(half16(b, y, 0), m), absdiff_u16(half16(b, y, 1), m)));
  return sum_u16(dev);
}

}  // namespace

uint32_t mad_mean4x4_sse2(const uint8_t* b) { return mad4_8(b); }
uint32_t mad_mean8x8_sse2(const uint8_t* b) { return mad8_8(b); }
uint32_t mad_mean16x16_sse2(const uint8_t* b) { return mad16_8(b); }
uint32_t mad_mean4x4_hbd_sse2(const uint16_t* b) { return mad4_16(b); }
uint32_t mad_mean8x8_hbd_sse2(const uint16_t* b) { return mad8_16(b); }
uint32_t mad_mean16x16_hbd_sse2(const uint16_t* b) { return mad16_16(b); }

const MadTable mad_table_sse2 = {{mad_mean4x4_sse2, mad_mean8x8_sse2, mad_mean16x16_sse2}};
const MadHbdTable mad_hbd_table_sse2 = {
    {mad_mean4x4_hbd_sse2, mad_mean8x8_hbd_sse2, mad_mean16x16_hbd_sse2}};
