/*
 * Computes the mean and mean absolute deviation of a plane or field, and writes weighted copies of
 * one. The 8-bit and 16-bit entry points differ in sample type and row function; both feed shared
 * templates that walk the rows. Each entry point loads its row function pointer once per call and
 * falls back to the C version when it is null, so one call uses one implementation throughout.
 */
#include "pipeline/weighted_pred_measure.h"

#include "kernels/cpu.h"
#include "kernels/weight.h"

namespace {

template <typename T, typename SumFn>
void measure(const T* origin, const PlaneGeometry* g, uint32_t field_shift, int32_t* mean,
             int32_t* deviation, int32_t row_step, SumFn sum_row) {
  *mean = 0;
  *deviation = 0;
  // Both outputs are already 0 here, so a rejected or empty plane still leaves defined results;
  // mean and deviation themselves must not be null.
  if (origin == nullptr || g == nullptr || row_step < 1) return;
  const int64_t rows = int64_t{g->height >> field_shift} / row_step;
  // Counted in samples, not bytes: stride 1920, one field and row_step 2 give 1920 x 2 x 2 = 7680.
  const int64_t distance = (int64_t{g->stride} << field_shift) * row_step;
  const int64_t n = (int64_t{g->width} * g->height >> field_shift) / row_step;
  if (rows < 1 || n < 1 || g->width < 1) return;
  const int32_t width = static_cast<int32_t>(g->width);
  uint64_t sum = 0;
  for (int64_t r = 0; r < rows; ++r) sum += sum_row(origin + r * distance, 0, width);
  // Adding n / 2 rounds to nearest: sum 10 over n 4 gives (2 + 10) / 4 = 3.
  const int32_t m = static_cast<int32_t>((n / 2 + static_cast<int64_t>(sum)) / n);
  uint64_t dev = 0;
  // The second pass needs the finished mean: the row function that summed against 0 now sums
  // distances from m.
  for (int64_t r = 0; r < rows; ++r) dev += sum_row(origin + r * distance, m, width);
  *mean = m;
  *deviation = static_cast<int32_t>((n / 2 + static_cast<int64_t>(dev)) / n);
  cpu_emms();
}

// Every row of the picture (or of one field) through `weight_row`, source into destination.
template <typename T, typename RowFn>
void weight_rows(const T* src, T* dst, const PlaneGeometry* g, uint32_t field_shift,
                 RowFn weight_row) {
  if (src == nullptr || dst == nullptr || g == nullptr) return;
  // For a field, both pointers must start at that field's first row; the rows between are skipped
  // and keep their old content in dst.
  const int64_t distance = int64_t{g->stride} << field_shift;
  const int64_t rows = g->height >> field_shift;
  for (int64_t r = 0; r < rows; ++r) weight_row(src + r * distance, dst + r * distance);
  cpu_emms();
}

}  // namespace

void wp_measure_plane(const uint8_t* origin, const PlaneGeometry* g, uint32_t field_shift,
                      int32_t* mean, int32_t* deviation, int32_t row_step) {
  const RowAbsSumFn fn = g_row_abs_sum_fn.load(std::memory_order_relaxed);
  measure(origin, g, field_shift, mean, deviation, row_step,
          [fn](const uint8_t* row, int32_t c, int32_t n) {
            return fn != nullptr ? fn(row, c, n) : row_abs_sum_c(row, c, n);
          });
}

void wp_measure_plane_hbd(const uint16_t* origin, const PlaneGeometry* g, uint32_t field_shift,
                          int32_t* mean, int32_t* deviation, int32_t row_step) {
  const RowAbsSumHbdFn fn = g_row_abs_sum_hbd_fn.load(std::memory_order_relaxed);
  measure(origin, g, field_shift, mean, deviation, row_step,
          [fn](const uint16_t* row, int32_t c, int32_t n) {
            return fn != nullptr ? fn(row, c, n) : row_abs_sum_hbd_c(row, c, n);
          });
}

void wp_weight_plane(const uint8_t* src, uint8_t* dst, const PlaneGeometry* g, uint32_t field_shift,
                     int32_t weight, int32_t offset, int32_t rounding, int32_t shift) {
  WpRowFn fn = g_wp_row_fn.load(std::memory_order_relaxed);
  if (fn == nullptr) fn = wp_row_c;
  // The lambda reads g->width only when a row is processed, after weight_rows has turned away a
  // null g.
  weight_rows(src, dst, g, field_shift, [&](const uint8_t* s, uint8_t* d) {
    fn(s, d, weight, offset, rounding, shift, static_cast<int32_t>(g->width));
  });
}

void wp_weight_plane_hbd(const uint16_t* src, uint16_t* dst, const PlaneGeometry* g,
                         uint32_t field_shift, int32_t weight, int32_t offset, int32_t rounding,
                         int32_t shift, int32_t max_value) {
  WpRowHbdFn fn = g_wp_row_hbd_fn.load(std::memory_order_relaxed);
  if (fn == nullptr) fn = wp_row_hbd_c;
  weight_rows(src, dst, g, field_shift, [&](const uint16_t* s, uint16_t* d) {
    fn(s, d, weight, offset, rounding, shift, static_cast<int32_t>(g->width), max_value);
  });
}
