// SSE2 row converters of the packed 4:2:2 sources YUY2 and UYVY into 4:2:0: sixteen pixels of
// a row pair per step, the remaining pairs by the scalar arithmetic. The other slots of the
// table are the scalar converters.
#include <emmintrin.h>

#include <cstddef>

#include "kernels/cvt_rows.h"

namespace {

// Two source rows of a chroma row: luma copied, chroma (a + b) >> 1.
template <bool Uyvy>
void pair422_rows_sse2(const uint8_t* ra, const uint8_t* rb, uint8_t* ya, uint8_t* yb, uint8_t* cb,
                       uint8_t* cr, int32_t pairs) {
  // The first mask keeps the even byte of each 16-bit word, the second the even word of each
  // 32-bit group. Together with right shifts they separate luma from chroma, then Cb from Cr.
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i low32 = _mm_set1_epi32(0x0000FFFF);
  int32_t i = 0;
  // Eight pairs are sixteen pixels, or 32 source bytes per row, hence two loads per row.
  for (; i + 8 <= pairs; i += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + 4 * i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + 4 * i + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + 4 * i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + 4 * i + 16));
    __m128i la0, la1, lb0, lb1, ca0, ca1, cb0, cb1;
    // Uyvy is a template constant, so one branch remains per instantiation. UYVY holds luma in the
    // odd bytes, reached by the shift; YUY2 holds it in the even bytes, reached by the mask.
    if (Uyvy) {
      la0 = _mm_srli_epi16(a0, 8);
      la1 = _mm_srli_epi16(a1, 8);
      lb0 = _mm_srli_epi16(b0, 8);
      lb1 = _mm_srli_epi16(b1, 8);
      ca0 = _mm_and_si128(a0, low);
      ca1 = _mm_and_si128(a1, low);
      cb0 = _mm_and_si128(b0, low);
      cb1 = _mm_and_si128(b1, low);
    } else {
      la0 = _mm_and_si128(a0, low);
      la1 = _mm_and_si128(a1, low);
      lb0 = _mm_and_si128(b0, low);
      lb1 = _mm_and_si128(b1, low);
      ca0 = _mm_srli_epi16(a0, 8);
      ca1 = _mm_srli_epi16(a1, 8);
      cb0 = _mm_srli_epi16(b0, 8);
      cb1 = _mm_srli_epi16(b1, 8);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + 2 * i), _mm_packus_epi16(la0, la1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + 2 * i), _mm_packus_epi16(lb0, lb1));
    // Words Cb0 Cr0 Cb1 Cr1 ... averaged over the two rows.
    const __m128i c0 = _mm_srli_epi16(_mm_add_epi16(ca0, cb0), 1);
    // The sum is at most 510 and fits its word. The shift truncates, as the scalar tail does: 10
    // and 13 give 11, where the SSE2 average instruction would give 12.
    const __m128i c1 = _mm_srli_epi16(_mm_add_epi16(ca1, cb1), 1);
    // The signed pack cannot saturate here because each 32-bit value is at most 255.
    const __m128i u = _mm_packs_epi32(_mm_and_si128(c0, low32), _mm_and_si128(c1, low32));
    const __m128i v = _mm_packs_epi32(_mm_srli_epi32(c0, 16), _mm_srli_epi32(c1, 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_packus_epi16(v, v));
  }
  // Byte offsets within a four-byte pixel pair, used by the tail for up to seven leftover pairs.
  constexpr int Y0 = Uyvy ? 1 : 0, U = Uyvy ? 0 : 1, Y1 = Uyvy ? 3 : 2, V = Uyvy ? 2 : 3;
  for (; i < pairs; ++i) {
    const uint8_t* a = ra + 4 * i;
    const uint8_t* b = rb + 4 * i;
    ya[2 * i] = a[Y0];
    ya[2 * i + 1] = a[Y1];
    yb[2 * i] = b[Y0];
    yb[2 * i + 1] = b[Y1];
    cb[i] = static_cast<uint8_t>((a[U] + b[U]) >> 1);
    cr[i] = static_cast<uint8_t>((a[V] + b[V]) >> 1);
  }
}

// Walks the picture by chroma rows. Frame mode averages the chroma of adjacent rows; field mode
// averages rows of the same parity, so the two fields do not mix. An odd last column is left out.
template <bool Uyvy, bool Field>
void pair422_420_sse2(const uint8_t* src, int32_t src_pitch, int32_t luma_stride,
                      int32_t chroma_stride, uint8_t* const* planes, int32_t width,
                      int32_t height) {
  if (width < 2) return;
  const int32_t pairs = width / 2;
  // Widened before multiplying by row numbers, so offsets are formed at pointer width.
  const ptrdiff_t sp = src_pitch, ls = luma_stride, cs = chroma_stride;
  if (!Field) {
    for (int32_t k = 0; k < height / 2; ++k) {
      pair422_rows_sse2<Uyvy>(src + 2 * k * sp, src + (2 * k + 1) * sp, planes[0] + 2 * k * ls,
                              planes[0] + (2 * k + 1) * ls, planes[1] + k * cs, planes[2] + k * cs,
                              pairs);
    }
    return;
  }
  // Group g = 1 pairs rows 4 and 6 into chroma row 2, then rows 5 and 7 into chroma row 3. Rows
  // after the last full group of four are not converted.
  for (int32_t g = 0; g < height / 4; ++g) {
    for (int32_t j = 0; j < 2; ++j) {
      const ptrdiff_t r0 = 4 * g + j, r1 = 4 * g + j + 2, c = 2 * g + j;
      pair422_rows_sse2<Uyvy>(src + r0 * sp, src + r1 * sp, planes[0] + r0 * ls,
                              planes[0] + r1 * ls, planes[1] + c * cs, planes[2] + c * cs, pairs);
    }
  }
}

}  // namespace

// Entries are positional. The last four are YUY2 frame, YUY2 field, UYVY frame and UYVY field.
const CvtRowTable cvt_rows_table_sse2 = {{
    cvt_rows_bgr4_420_frame_c,      cvt_rows_bgr4_420_field_c,     cvt_rows_bgr4_422_c,
    cvt_rows_r32c_420_frame_c,      cvt_rows_r32c_420_field_c,     cvt_rows_r32c_422_c,
    cvt_rows_bgr3_420_frame_c,      cvt_rows_bgr3_420_field_c,     cvt_rows_bgr3_422_c,
    cvt_rows_r24c_420_frame_c,      cvt_rows_r24c_420_field_c,     cvt_rows_r24c_422_c,
    cvt_rows_vuya_420_frame_c,      cvt_rows_vuya_420_field_c,     cvt_rows_vuya_422_c,
    pair422_420_sse2<false, false>, pair422_420_sse2<false, true>, pair422_420_sse2<true, false>,
    pair422_420_sse2<true, true>,
}};
