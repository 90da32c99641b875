/*
 * Scalar weighted prediction for 8-bit and high-bit-depth samples, plus sums of absolute
 * differences from a constant. Block and row entry points both reach one per-sample formula, so
 * they round and clip alike. Block functions overwrite their input, with fixed-width wrappers
 * gathered in tables; row functions write to a separate destination pointer.
 */
#include "kernels/weight.h"

#include "kernels/cpu.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_WP_BLOCK_KERNELS)
ENC_AVC_DEFINE_KERNELS(ENC_AVC_WP_ROW_KERNELS)

namespace {

// The offset is added after the shift, so it is in output sample units and is not scaled by the
// weight. With x = 100, w = 40, r = 16, s = 5, o = 3: 4016 >> 5 = 125, then 128. x * w + r must
// fit in 32 signed bits.
inline int32_t weigh(int32_t x, int32_t w, int32_t o, int32_t r, int32_t s, int32_t max) {
  const int32_t v = ((x * w + r) >> s) + o;
  // Clipping must precede the callers' narrowing casts, which would otherwise wrap: 260 would
  // become 4 in 8 bits.
  return v < 0 ? 0 : (v > max ? max : v);
}

template <typename T>
void weigh_block(T* blk, int32_t width, int32_t rows, int32_t stride, int32_t w, int32_t o,
                 int32_t r, int32_t s, int32_t max) {
  for (int32_t y = 0; y < rows; ++y) {
    // Stride counts samples, not bytes; samples from width up to stride stay untouched.
    T* p = blk + static_cast<intptr_t>(y) * stride;
    for (int32_t x = 0; x < width; ++x) p[x] = static_cast<T>(weigh(p[x], w, o, r, s, max));
  }
}

template <typename T>
uint32_t abs_sum(const T* row, int32_t c, int32_t n) {
  uint32_t sum = 0;
  // The index is negative for samples below c, so the table must be addressable on both sides of
  // its zero entry.
  for (int32_t i = 0; i < n; ++i) sum += g_abs_table[int32_t(row[i]) - c];
  return sum;
}

}  // namespace

void wp_block_c(uint8_t* blk, int32_t width, int32_t rows, int32_t stride, int32_t w, int32_t o,
                int32_t r, int32_t s) {
  weigh_block(blk, width, rows, stride, w, o, r, s, 255);
}
void wp_block_hbd_c(uint16_t* blk, int32_t width, int32_t rows, int32_t stride, int32_t w,
                    int32_t o, int32_t r, int32_t s, int32_t max) {
  weigh_block(blk, width, rows, stride, w, o, r, s, max);
}

void wp_block_w4_c(uint8_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                   int32_t s) {
  wp_block_c(b, 4, rows, st, w, o, r, s);
}
void wp_block_w8_c(uint8_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                   int32_t s) {
  wp_block_c(b, 8, rows, st, w, o, r, s);
}
void wp_block_w16_c(uint8_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                    int32_t s) {
  wp_block_c(b, 16, rows, st, w, o, r, s);
}
void wp_block_w4_hbd_c(uint16_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                       int32_t s, int32_t max) {
  wp_block_hbd_c(b, 4, rows, st, w, o, r, s, max);
}
void wp_block_w8_hbd_c(uint16_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                       int32_t s, int32_t max) {
  wp_block_hbd_c(b, 8, rows, st, w, o, r, s, max);
}
void wp_block_w16_hbd_c(uint16_t* b, int32_t rows, int32_t st, int32_t w, int32_t o, int32_t r,
                        int32_t s, int32_t max) {
  wp_block_hbd_c(b, 16, rows, st, w, o, r, s, max);
}

// Entries run in ascending width: index 0 is 4, 1 is 8, 2 is 16.
const WpBlockTable wp_block_table_c = {{wp_block_w4_c, wp_block_w8_c, wp_block_w16_c}};
const WpBlockHbdTable wp_block_hbd_table_c = {
    {wp_block_w4_hbd_c, wp_block_w8_hbd_c, wp_block_w16_hbd_c}};

void wp_row_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t o, int32_t r, int32_t s,
              int32_t n) {
  // Each sample is read before its own position is written, so dst may equal src.
  for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(weigh(src[i], w, o, r, s, 255));
}
void wp_row_hbd_c(const uint16_t* src, uint16_t* dst, int32_t w, int32_t o, int32_t r, int32_t s,
                  int32_t n, int32_t max) {
  for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<uint16_t>(weigh(src[i], w, o, r, s, max));
}

uint32_t row_abs_sum_c(const uint8_t* row, int32_t c, int32_t n) { return abs_sum(row, c, n); }
uint32_t row_abs_sum_hbd_c(const uint16_t* row, int32_t c, int32_t n) {
  return abs_sum(row, c, n);
}
