// SSSE3 deblocking kernels: the segment kernels with the absolute-value instruction, and the
// multi-segment kernels of horizontal edges (two luma segments, four chroma segments).
#include "kernels/deblock.h"
#include "kernels/x86/deblock_simd.h"

// Turns plain edge arguments into vector operands and hands them to the shared filters of
// deblock_simd, which change the samples around pix in place. Alpha and beta go through as
// integers or broadcast to eight 16-bit lanes, and clipping limits arrive either per segment, to
// be spread over lanes here, or as a ready array of 16-bit values. Normal filters also take the
// largest sample value, 255 for 8-bit samples and the caller's max for the hbd kernels, while the
// strong ones take neither limits nor maximum. No state is kept between calls.
ENC_AVC_DEBLOCK_SEGMENT_KERNELS(ssse3)

void deblock_luma_hedge_x2_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0_a, int32_t tc0_b, uint8_t*) {
  // Each limit is narrowed to 16 bits because the filter works in 16-bit lanes, so both must fit
  // int16_t.
  const int16_t a = int16_t(tc0_a), b = int16_t(tc0_b);
  // setr lists lane 0 first, so the first segment owns lanes 0..3 and the second lanes 4..7:
  // limits 2 and 5 give 2, 2, 2, 2, 5, 5, 5, 5. Swapping them would clip each segment with its
  // neighbour's limit.
  deblock_simd::luma_hedge<uint8_t, 8>(pix, stride, alpha, beta,
                                       _mm_setr_epi16(a, a, a, a, b, b, b, b), 255);
}

void deblock_luma_hedge_x2_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     int32_t tc0_a, int32_t tc0_b, uint16_t max) {
  const int16_t a = int16_t(tc0_a), b = int16_t(tc0_b);
  deblock_simd::luma_hedge<uint16_t, 8>(pix, stride, alpha, beta,
                                        _mm_setr_epi16(a, a, a, a, b, b, b, b), max);
}

void deblock_chroma_hedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   const uint16_t* tc0, const uint8_t* bs) {
  __m128i tc, enable;
  // Fills both outputs, so it has to run before the filter reads them. The eight lanes cover four
  // segments of two columns each, and the factor 1 leaves 8-bit limits unscaled.
  deblock_simd::chroma_x4_lanes(tc0, bs, 1, &tc, &enable);
  deblock_simd::chroma_hedge<uint8_t, 8>(pix, stride, alpha, beta, tc, enable, 255);
}

void deblock_chroma_hedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta, const uint16_t* tc0, const uint8_t* bs,
                                       uint16_t max) {
  __m128i tc, enable;
  // The factor scales the limits with the sample depth: max 255 gives 256 >> 8 = 1, as in the
  // 8-bit kernel, and max 1023 gives 1024 >> 8 = 4.
  deblock_simd::chroma_x4_lanes(tc0, bs, (int32_t(max) + 1) >> 8, &tc, &enable);
  deblock_simd::chroma_hedge<uint16_t, 8>(pix, stride, alpha, beta, tc, enable, max);
}

void deblock_luma_vedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 const int16_t* tc) {
  // All 16 lines go through one call here, whereas the 16-bit version needs two calls of eight
  // lines.
  deblock_simd::luma_vedge16_u8(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                _mm_set1_epi16(int16_t(beta)), tc, _mm_set1_epi16(255));
}

void deblock_luma_vedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int16_t* tc, uint16_t max) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  // max is reinterpreted as a signed lane, so it must not exceed 32767, or the lanes turn
  // negative.
  const __m128i m = _mm_set1_epi16(int16_t(max));
  deblock_simd::luma_vedge8<uint16_t>(pix, stride, a, b, tc, m);
  // The second half starts eight lines down, and its limits eight entries into tc, so tc must hold
  // values for all 16 lines. Stride counts samples, not bytes, since it is added to a uint16_t
  // pointer; widening it first keeps the product in pointer-sized arithmetic.
  deblock_simd::luma_vedge8<uint16_t>(pix + 8 * intptr_t(stride), stride, a, b, tc + 8, m);
}

void deblock_luma_hedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 const int16_t* tc) {
  // tc is passed on whole, as the helper covers all 16 columns itself.
  deblock_simd::luma_hedge16<uint8_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                      _mm_set1_epi16(int16_t(beta)), tc, _mm_set1_epi16(255));
}

void deblock_luma_hedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int16_t* tc, uint16_t max) {
  deblock_simd::luma_hedge16<uint16_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                       _mm_set1_epi16(int16_t(beta)), tc,
                                       _mm_set1_epi16(int16_t(max)));
}

void deblock_chroma_vedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   const int16_t* tc) {
  deblock_simd::chroma_vedge8<uint8_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                       _mm_set1_epi16(int16_t(beta)), tc, _mm_set1_epi16(255));
}

void deblock_chroma_vedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta, const int16_t* tc, uint16_t max) {
  deblock_simd::chroma_vedge8<uint16_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                        _mm_set1_epi16(int16_t(beta)), tc,
                                        _mm_set1_epi16(int16_t(max)));
}

// Strong (bS 4) whole edges: 16 luma lines or columns, 8 chroma lines or columns.
void deblock_luma_vedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                        int32_t beta) {
  // The thresholds are broadcast once and shared by both halves. With bS 4 the new samples are
  // rounded weighted averages of existing ones, so they cannot leave the sample range and no
  // maximum is needed.
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  deblock_simd::luma_vedge8_strong<uint8_t>(pix, stride, a, b);
  deblock_simd::luma_vedge8_strong<uint8_t>(pix + 8 * intptr_t(stride), stride, a, b);
}
void deblock_luma_vedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                            int32_t beta) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  deblock_simd::luma_vedge8_strong<uint16_t>(pix, stride, a, b);
  deblock_simd::luma_vedge8_strong<uint16_t>(pix + 8 * intptr_t(stride), stride, a, b);
}
void deblock_luma_hedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                        int32_t beta) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  deblock_simd::luma_hedge8_strong<uint8_t>(pix, stride, a, b);
  // Along a horizontal edge the second half lies eight columns to the right, not eight lines down
  // as for a vertical edge.
  deblock_simd::luma_hedge8_strong<uint8_t>(pix + 8, stride, a, b);
}
void deblock_luma_hedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                            int32_t beta) {
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  deblock_simd::luma_hedge8_strong<uint16_t>(pix, stride, a, b);
  // The offset is again 8, because pointer arithmetic counts samples: it moves 16 bytes here and 8
  // bytes in the 8-bit kernel.
  deblock_simd::luma_hedge8_strong<uint16_t>(pix + 8, stride, a, b);
}
void deblock_chroma_vedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                          int32_t beta) {
  // A single call is enough, since the eight chroma lines fill the eight 16-bit lanes.
  deblock_simd::chroma_vedge8_strong<uint8_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                              _mm_set1_epi16(int16_t(beta)));
}
void deblock_chroma_vedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                              int32_t beta) {
  deblock_simd::chroma_vedge8_strong<uint16_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                               _mm_set1_epi16(int16_t(beta)));
}
void deblock_chroma_hedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                          int32_t beta) {
  deblock_simd::chroma_hedge8_strong<uint8_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                              _mm_set1_epi16(int16_t(beta)));
}
void deblock_chroma_hedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                              int32_t beta) {
  deblock_simd::chroma_hedge8_strong<uint16_t>(pix, stride, _mm_set1_epi16(int16_t(alpha)),
                                               _mm_set1_epi16(int16_t(beta)));
}
