/*
 * Measures block differences as the sum of absolute 4x4 transform coefficients, for 8-bit and
 * 16-bit samples. The fixed-size and variable-height kernels pass through the generic forms to
 * satd_area, which splits the area into 4x4 blocks and adds up satd_block4. The averaging kernels
 * first build the mean of two references in a local buffer and then take the same route. The two
 * constant tables group these kernels by block width.
 */
#include "kernels/satd.h"

#include "kernels/copy.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_SATD_KERNELS)

namespace {

// One 4x4 block: vertical pass on each column, horizontal pass on each row of the result.
template <typename T>
uint32_t satd_block4(const T* cur, const T* ref, int32_t cur_stride, int32_t ref_stride) {
  // The transform is exact integer arithmetic without normalisation or rounding, so the order of
  // the two passes does not affect the sum. A flat difference of 1 leaves a single coefficient,
  // 16, and the result is 16.
  int32_t t[4][4];
  for (int j = 0; j < 4; ++j) {
    int32_t d[4];
    for (int i = 0; i < 4; ++i)
      d[i] = int32_t(cur[static_cast<intptr_t>(i) * cur_stride + j]) -
             int32_t(ref[static_cast<intptr_t>(i) * ref_stride + j]);
    t[0][j] = d[0] + d[1] + d[2] + d[3];
    // This is 2 * d0 + d1 - d2 - 2 * d3, the second row of the core transform, regrouped to share
    // differences.
    t[1][j] = 2 * (d[0] - d[3]) + (d[1] - d[2]);
    t[2][j] = (d[0] + d[3]) - (d[1] + d[2]);
    t[3][j] = (d[0] - d[3]) - 2 * (d[1] - d[2]);
  }
  uint32_t sum = 0;
  for (int k = 0; k < 4; ++k) {
    const int32_t* r = t[k];
    const int32_t w0 = r[0] + r[1] + r[2] + r[3];
    const int32_t w1 = 2 * (r[0] - r[3]) + (r[1] - r[2]);
    const int32_t w2 = (r[0] + r[3]) - (r[1] + r[2]);
    const int32_t w3 = (r[0] - r[3]) - 2 * (r[1] - r[2]);
    sum += uint32_t(w0 < 0 ? -w0 : w0) + uint32_t(w1 < 0 ? -w1 : w1) +
           uint32_t(w2 < 0 ? -w2 : w2) + uint32_t(w3 < 0 ? -w3 : w3);
  }
  return sum;
}

template <typename T>
uint32_t satd_area(const T* cur, const T* ref, int32_t w, int32_t h, int32_t cur_stride,
                   int32_t ref_stride) {
  if (w <= 0 || h <= 0) return 0;
  uint32_t sum = 0;
  // Blocks start at multiples of 4, so a width of 6 reads columns 0..7.
  for (int32_t y = 0; y < h; y += 4)
    for (int32_t x = 0; x < w; x += 4)
      sum += satd_block4(cur + static_cast<intptr_t>(y) * cur_stride + x,
                         ref + static_cast<intptr_t>(y) * ref_stride + x, cur_stride, ref_stride);
  return sum;
}

// SATD against the rounded average of ref0 and ref1. The average is formed for every row the
// transform reads (h rounded up to a multiple of 4), in pieces of 2W rows in a local buffer.
template <typename T, int W>
uint32_t satd_avg(const T* cur, const T* ref0, const T* ref1, int32_t cur_stride,
                  int32_t ref_stride, int32_t h) {
  // Holds 2W rows of W samples, which bounds the stack use whatever h is.
  T avg[2 * W * W];
  const int32_t rows_read = (h + 3) & ~3;
  uint32_t sum = 0;
  for (int32_t y = 0; y < rows_read; y += 2 * W) {
    // Both the piece height and rows_read are multiples of 4, so no 4x4 block straddles two pieces
    // and the total equals that of an unsplit area. With W = 4 and h = 18, 20 rows are read in
    // pieces of 8, 8 and 4.
    const int32_t rows = rows_read - y < 2 * W ? rows_read - y : 2 * W;
    const intptr_t ro = static_cast<intptr_t>(y) * ref_stride;
    copy_avg_packed(avg, ref0 + ro, ref1 + ro, W, rows, ref_stride);
    // The average is packed, so its stride is W while cur keeps its own.
    sum += satd_area(cur + static_cast<intptr_t>(y) * cur_stride, avg, W, rows, cur_stride, W);
  }
  return sum;
}

}  // namespace

uint32_t satd_wxh_c(const uint8_t* cur, const uint8_t* ref, int32_t w, int32_t h,
                    int32_t cur_stride, int32_t ref_stride) {
  return satd_area(cur, ref, w, h, cur_stride, ref_stride);
}
uint32_t satd_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                        int32_t cur_stride, int32_t ref_stride) {
  return satd_area(cur, ref, w, h, cur_stride, ref_stride);
}

// Generates three kernels for one width: a packed square with stride W on both sides, a
// variable-height form with free strides, and the averaging form. GEN must be the generic function
// for sample type T.
#define ENC_SATD_KERNELS(W, T, SFX, GEN)                                                        \
  uint32_t satd_##W##x##W##SFX(const T* cur, const T* ref) { return GEN(cur, ref, W, W, W, W); } \
  uint32_t satd_##W##xh##SFX(const T* cur, const T* ref, int32_t cs, int32_t rs, int32_t h) {  \
    return GEN(cur, ref, W, h, cs, rs);                                                        \
  }                                                                                            \
  uint32_t satd_##W##xh_avg##SFX(const T* cur, const T* r0, const T* r1, int32_t cs,           \
                                 int32_t rs, int32_t h) {                                      \
    return satd_avg<T, W>(cur, r0, r1, cs, rs, h);                                             \
  }

ENC_SATD_KERNELS(4, uint8_t, _c, satd_wxh_c)
ENC_SATD_KERNELS(8, uint8_t, _c, satd_wxh_c)
ENC_SATD_KERNELS(16, uint8_t, _c, satd_wxh_c)
ENC_SATD_KERNELS(4, uint16_t, _hbd_c, satd_wxh_hbd_c)
ENC_SATD_KERNELS(8, uint16_t, _hbd_c, satd_wxh_hbd_c)
ENC_SATD_KERNELS(16, uint16_t, _hbd_c, satd_wxh_hbd_c)
#undef ENC_SATD_KERNELS

const SatdTable satd_table_c = {{
    {satd_4x4_c, satd_4xh_c, satd_4xh_avg_c},
    {satd_8x8_c, satd_8xh_c, satd_8xh_avg_c},
    {satd_16x16_c, satd_16xh_c, satd_16xh_avg_c},
}};
// Rows follow widths 4, 8 and 16, and the entries are positional: square, variable height,
// average. Reordering them would silently select a different kernel, as the signatures alone
// distinguish the columns, not the widths.
const SatdHbdTable satd_hbd_table_c = {{
    {satd_4x4_hbd_c, satd_4xh_hbd_c, satd_4xh_avg_hbd_c},
    {satd_8x8_hbd_c, satd_8xh_hbd_c, satd_8xh_avg_hbd_c},
    {satd_16x16_hbd_c, satd_16xh_hbd_c, satd_16xh_avg_hbd_c},
}};
