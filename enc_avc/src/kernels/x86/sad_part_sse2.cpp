// SSE2 partition SADs (8-bit and 16-bit) and the SSE2 partition minimum update.
#include "kernels/sad_part.h"
#include "kernels/x86/part_min_x86.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

// 8-bit, 8 columns: two rows per register (cur rows 16 apart).
uint32_t strip8(const uint8_t* cur, const uint8_t* ref, intptr_t rs, int rows) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < rows; y += 2)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(load_rows2x8(cur + 16 * y, cur + 16 * y + 16),
                                          load_rows2x8(ref + y * rs, ref + (y + 1) * rs)));
  return hsum_sad(acc);
}

// 8-bit, 16 columns: the two 64-bit lanes of the sum are the left and right 8 columns.
__m128i strip16(const uint8_t* cur, const uint8_t* ref, intptr_t rs, int rows) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < rows; ++y)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(cur + 16 * y), loadu(ref + y * rs)));
  return acc;
}

// 16-bit, 8 columns of `rows` rows as 16-bit lane sums (at most 16 x 1023 per lane).
__m128i strip8_hbd(const uint16_t* cur, const uint16_t* ref, intptr_t rs, int rows) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < rows; ++y)
    acc = _mm_add_epi16(acc, absdiff_u16(loadu(cur + 16 * y), loadu(ref + y * rs)));
  return acc;
}

inline uint32_t sum_u16_lanes(__m128i v) { return hsum32(add_widened_u16(_mm_setzero_si128(), v)); }

}  // namespace

uint32_t sad_part_8x8_sse2(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return strip8(cur, ref, rs, 8);
}
uint32_t sad_part_8x16_sse2(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return strip8(cur, ref, rs, 16);
}
uint32_t sad_part_16x8_sse2(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return hsum_sad(strip16(cur, ref, rs, 8));
}
uint32_t sad_part_16x16_sse2(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t* q) {
  const __m128i top = strip16(cur, ref, rs, 8);  // 64-bit lanes: q0, q1
  const __m128i bottom = strip16(cur + 128, ref + static_cast<intptr_t>(8) * rs, rs, 8);
  // q0..q3 (each at most 16,320) as four 16-bit words, written with one store so that the
  // minimum update's 8-byte load of them is forwarded from it.
  const __m128i q32 = _mm_unpacklo_epi64(_mm_shuffle_epi32(top, _MM_SHUFFLE(3, 1, 2, 0)),
                                         _mm_shuffle_epi32(bottom, _MM_SHUFFLE(3, 1, 2, 0)));
  const __m128i q16 = _mm_packs_epi32(q32, q32);
  store64(q, q16);
  return hsum32(q32);
}

uint32_t sad_part_8x8_hbd_sse2(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return sum_u16_lanes(strip8_hbd(cur, ref, rs, 8));
}
uint32_t sad_part_8x16_hbd_sse2(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return sum_u16_lanes(strip8_hbd(cur, ref, rs, 16));
}
uint32_t sad_part_16x8_hbd_sse2(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return sum_u16_lanes(strip8_hbd(cur, ref, rs, 8)) +
         sum_u16_lanes(strip8_hbd(cur + 8, ref + 8, rs, 8));
}
uint32_t sad_part_16x16_hbd_sse2(const uint16_t* cur, const uint16_t* ref, int32_t rs,
                                 uint16_t* q) {
  const intptr_t down = static_cast<intptr_t>(8) * rs;
  const uint32_t q0 = sum_u16_lanes(strip8_hbd(cur, ref, rs, 8));
  const uint32_t q1 = sum_u16_lanes(strip8_hbd(cur + 8, ref + 8, rs, 8));
  const uint32_t q2 = sum_u16_lanes(strip8_hbd(cur + 128, ref + down, rs, 8));
  const uint32_t q3 = sum_u16_lanes(strip8_hbd(cur + 136, ref + down + 8, rs, 8));
  q[0] = static_cast<uint16_t>(q0);
  q[1] = static_cast<uint16_t>(q1);
  q[2] = static_cast<uint16_t>(q2);
  q[3] = static_cast<uint16_t>(q3);
  return q0 + q1 + q2 + q3;
}

const SadPartFn sad_part_sse2_kernels[4] = {sad_part_8x8_sse2, sad_part_8x16_sse2,
                                            sad_part_16x8_sse2, sad_part_16x16_sse2};

SadPartTable sad_part_table_sse2 = {
    {sad_part_8x8_sse2, sad_part_8x16_sse2, sad_part_16x8_sse2, sad_part_16x16_sse2}};
const SadPartHbdTable sad_part_hbd_table_sse2 = {{sad_part_8x8_hbd_sse2, sad_part_8x16_hbd_sse2,
                                                  sad_part_16x8_hbd_sse2,
                                                  sad_part_16x16_hbd_sse2}};

void part_min_update_sse2(const uint16_t* quarters, uint16_t* minima) {
  // Unsigned minimum through the signed one: both operands offset by 0x8000.
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i c = _mm_xor_si128(part_min_candidates(quarters), bias);
  const __m128i m = _mm_xor_si128(loadu(minima), bias);
  storeu(minima, _mm_xor_si128(_mm_min_epi16(c, m), bias));
}
