/*
 * Scalar SAD and SSD kernels for blocks 4, 8 and 16 samples wide, plus the installer that sets the
 * dispatch pointers of several kernel families. Both metrics share the same loops and differ only
 * in the lookup table that turns a sample difference into its cost. A macro generates the
 * fixed-width functions, which the constant tables then arrange by width and kind. The pointers
 * are null until kern_install_metrics runs, so it must come before the first kernel call.
 */
#include "kernels/metrics.h"

#include "kernels/copy.h"
#include "kernels/cpu.h"
#include "kernels/dct8x8.h"
#include "kernels/mad.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"
#include "kernels/weight.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_SAD_SSD_KERNELS)

namespace {

// Sum of table[cur - ref] over w x h: table is g_abs_table (SAD) or g_sqr_table (SSD).
template <typename T>
uint32_t diff_sum(const uint32_t* table, const T* cur, const T* ref, int32_t w, int32_t h,
                  int32_t cur_stride, int32_t ref_stride) {
  uint32_t sum = 0;
  for (int32_t y = 0; y < h; ++y) {
    // Widening y before the multiply keeps the row offset from overflowing 32 bits with large
    // strides.
    const T* c = cur + static_cast<intptr_t>(y) * cur_stride;
    const T* r = ref + static_cast<intptr_t>(y) * ref_stride;
    // The index is signed, so table must point at its entry for difference 0, with entries on both
    // sides: cur 10 against ref 13 reads table[-3], which adds 3 for SAD and 9 for SSD.
    for (int32_t x = 0; x < w; ++x) sum += table[int32_t(c[x]) - int32_t(r[x])];
  }
  return sum;
}

// The metric against the rounded average of ref0 and ref1: the average goes into a local
// W-wide buffer of 2W rows, taken in pieces so that any height stays inside it.
template <typename T, int W>
uint32_t diff_sum_avg(const uint32_t* table, const T* cur, const T* ref0, const T* ref1,
                      int32_t cur_stride, int32_t ref_stride, int32_t h) {
  T avg[2 * W * W];
  uint32_t sum = 0;
  for (int32_t y = 0; y < h; y += 2 * W) {
    // The last piece takes what is left: W = 4 and h = 20 give pieces of 8, 8 and 4 rows. With h
    // zero or negative the loop never runs and the result is 0.
    const int32_t rows = h - y < 2 * W ? h - y : 2 * W;
    const intptr_t ro = static_cast<intptr_t>(y) * ref_stride;
    copy_avg_packed(avg, ref0 + ro, ref1 + ro, W, rows, ref_stride);
    // The averaged rows are packed, so their stride is W, and each piece starts again at the top
    // of avg while cur moves on by y rows.
    sum += diff_sum(table, cur + static_cast<intptr_t>(y) * cur_stride, avg, W, rows, cur_stride,
                    W);
  }
  return sum;
}

}  // namespace

// The macro below reaches this function and its SSD twin by pasting NAME in front of _wxh_hbd_c,
// so both names must keep that form.
uint32_t sad_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride) {
  return diff_sum(g_abs_table, cur, ref, w, h, cur_stride, ref_stride);
}
uint32_t ssd_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride) {
  return diff_sum(g_sqr_table, cur, ref, w, h, cur_stride, ref_stride);
}

// Generates six functions for one metric and width. The 16-bit packed and strided ones pick their
// table through NAME, the other four through TABLE, so the two arguments must agree on the metric.
// Kernels take the height last, whereas diff_sum takes it before the strides.
#define ENC_METRIC_KERNELS(NAME, TABLE, W)                                                      \
  uint32_t NAME##_##W##x##W##_c(const uint8_t* cur, const uint8_t* ref) {                      \
    return diff_sum<uint8_t>(TABLE, cur, ref, W, W, W, W);                                     \
  }                                                                                            \
  uint32_t NAME##_##W##xh_c(const uint8_t* cur, const uint8_t* ref, int32_t cs, int32_t rs,    \
                            int32_t h) {                                                       \
    return diff_sum<uint8_t>(TABLE, cur, ref, W, h, cs, rs);                                   \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_c(const uint8_t* cur, const uint8_t* r0, const uint8_t* r1,      \
                                int32_t cs, int32_t rs, int32_t h) {                           \
    return diff_sum_avg<uint8_t, W>(TABLE, cur, r0, r1, cs, rs, h);                            \
  }                                                                                            \
  uint32_t NAME##_##W##x##W##_hbd_c(const uint16_t* cur, const uint16_t* ref) {                \
    return NAME##_wxh_hbd_c(cur, ref, W, W, W, W);                                             \
  }                                                                                            \
  uint32_t NAME##_##W##xh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t cs,          \
                                int32_t rs, int32_t h) {                                       \
    return NAME##_wxh_hbd_c(cur, ref, W, h, cs, rs);                                           \
  }                                                                                            \
  uint32_t NAME##_##W##xh_avg_hbd_c(const uint16_t* cur, const uint16_t* r0, const uint16_t* r1, \
                                    int32_t cs, int32_t rs, int32_t h) {                       \
    return diff_sum_avg<uint16_t, W>(TABLE, cur, r0, r1, cs, rs, h);                           \
  }

ENC_METRIC_KERNELS(sad, g_abs_table, 4)
ENC_METRIC_KERNELS(sad, g_abs_table, 8)
ENC_METRIC_KERNELS(sad, g_abs_table, 16)
ENC_METRIC_KERNELS(ssd, g_sqr_table, 4)
ENC_METRIC_KERNELS(ssd, g_sqr_table, 8)
ENC_METRIC_KERNELS(ssd, g_sqr_table, 16)
#undef ENC_METRIC_KERNELS

const MetricTable sad_table_c = {{
    {sad_4x4_c, sad_4xh_c, sad_4xh_avg_c},
    {sad_8x8_c, sad_8xh_c, sad_8xh_avg_c},
    {sad_16x16_c, sad_16xh_c, sad_16xh_avg_c},
}};
// Rows follow the width class and columns the kind, so sad_8xh_avg_hbd_c is slot 3 * 1 + 2 = 5.
// Function types carry no width, so swapped rows would still compile.
const MetricHbdTable sad_hbd_table_c = {{
    {sad_4x4_hbd_c, sad_4xh_hbd_c, sad_4xh_avg_hbd_c},
    {sad_8x8_hbd_c, sad_8xh_hbd_c, sad_8xh_avg_hbd_c},
    {sad_16x16_hbd_c, sad_16xh_hbd_c, sad_16xh_avg_hbd_c},
}};
const MetricTable ssd_table_c = {{
    {ssd_4x4_c, ssd_4xh_c, ssd_4xh_avg_c},
    {ssd_8x8_c, ssd_8xh_c, ssd_8xh_avg_c},
    {ssd_16x16_c, ssd_16xh_c, ssd_16xh_avg_c},
}};
const MetricHbdTable ssd_hbd_table_c = {{
    {ssd_4x4_hbd_c, ssd_4xh_hbd_c, ssd_4xh_avg_hbd_c},
    {ssd_8x8_hbd_c, ssd_8xh_hbd_c, ssd_8xh_avg_hbd_c},
    {ssd_16x16_hbd_c, ssd_16xh_hbd_c, ssd_16xh_avg_hbd_c},
}};

// Each list expansion stores the scalar versions first and then overwrites them with what the CPU
// supports.
void kern_install_metrics() {
  constexpr auto relaxed = std::memory_order_relaxed;
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_SAD_SSD_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_SATD_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_MAD_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_SAD_PART_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_COEF_ACTIVITY_KERNELS);
  ENC_AVC_INSTALL_KERNELS(ENC_AVC_WP_ROW_KERNELS);
  // g_sad_part is stored by hand, scalar first so that it stays valid without SSE2. Both stores
  // must precede the contest, which works on the table the pointer designates.
  g_sad_part.store(&sad_part_table_c, relaxed);
  if (cpu_has_features(CPU_SSE2)) g_sad_part.store(&sad_part_table_sse2, relaxed);
  // The contest decides between the MMX and SSE2 kernels of each slot of the table that
  // g_sad_part designates (the SSE2 table at this point).
  if (cpu_has_features(CPU_SSE2) && cpu_has_features(CPU_SSSE3)) kern_bench_sad_part();
}
