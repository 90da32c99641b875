/*
 * Prepares or measures the source samples of one macroblock ahead of coding. The 8-bit and
 * high-bit-depth entry points differ only in sample type and transform kernel and share the
 * helpers that do the arithmetic. Denoising transforms an 8x8 block, shrinks its coefficients and
 * writes the inverse over the same samples, while the energy measure stops after the forward
 * transform and leaves the block as it was. Kernels come from global atomic pointers, with the C
 * versions standing in while a pointer is null.
 */
#include "analysis/prefilters.h"

#include <algorithm>

#include "kernels/dct8x8.h"

namespace {

template <typename T>
void clip_black(T* y, int32_t level) {
  if (level <= 16) return;
  // In this range brightness alone decides, and samples already under 16 are raised to it: level
  // 20 turns both 5 and 18 into 16.
  if (level < 30) {
    for (int i = 0; i < 256; ++i)
      if (int32_t{y[i]} <= level) y[i] = 16;
    return;
  }
  // Only dark samples inside a dark area are pulled down: all marks come from the block as it
  // was, then every marked sample with at least four marked neighbours inside the block is set.
  bool dark[16][16];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dark[r][c] = int32_t{y[16 * r + c]} <= level;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      if (!dark[r][c]) continue;
      int n = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr >= 0 && rr < 16 && cc >= 0 && cc < 16 && dark[rr][cc]) ++n;
        }
      if (n >= 4) y[16 * r + c] = 16;
    }
  }
}

// Starts at k = 1 so the DC coefficient, and with it the block's mean brightness, is left alone.
void shrink_ac(int16_t* coef, int32_t strength) {
  for (int k = 1; k < 64; ++k) {
    const int32_t f = std::max(k >> 3, k & 7);
    coef[k] = static_cast<int16_t>(std::clamp(mb_denoise_shrink(coef[k], f, strength), -32768, 32767));
  }
}

uint32_t energy(const int16_t* coef, int32_t k) {
  if (k >= 8) return 0;
  k = std::max(k, 0);
  // 64 squares of up to 2^30 can reach 2^36, hence the 64-bit sum and the saturation on return.
  uint64_t sum = 0;
  for (int u = k; u < 8; ++u)
    for (int v = k; v < 8; ++v) {
      const int64_t c = coef[8 * u + v];
      sum += static_cast<uint64_t>(c * c);
    }
  return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
}

Dct8x8FwdFn fwd8() {
  const Dct8x8FwdFn f = g_dct8x8_fwd_fn.load(std::memory_order_relaxed);
  return f != nullptr ? f : dct8x8_fwd_c;
}
Dct8x8FwdHbdFn fwd16() {
  const Dct8x8FwdHbdFn f = g_dct8x8_fwd_hbd_fn.load(std::memory_order_relaxed);
  return f != nullptr ? f : dct8x8_fwd_hbd_c;
}

}  // namespace

void mb_clip_black_level(uint8_t* y, uint8_t*, uint8_t*, int32_t level) { clip_black(y, level); }

void mb_clip_black_level_hbd(uint16_t* y, uint16_t*, uint16_t*, int32_t level) {
  clip_black(y, level);
}

int32_t mb_denoise_shrink(int32_t c, int32_t f, int32_t s) {
  // Coefficients are 16-bit; bounding them keeps a x c inside 64 bits.
  c = std::clamp(c, -32768, 32767);
  f = std::clamp(f, 0, 7);
  const int64_t m = c < 0 ? -int64_t{c} : int64_t{c};
  const int64_t a = m * m * m;
  // The 1 keeps the divisor positive when c and f x s are both 0. For c = 10, f = 2, s = 100: a =
  // 1000, d = 1401, and (700 + 10000) / 1401 gives 7.
  const int64_t d = int64_t{f} * f * std::max(s, 0) + 1 + a;
  return static_cast<int32_t>((d / 2 + a * c) / d);
}

void mb_denoise_8x8(uint8_t* block, int32_t stride, int32_t strength) {
  int16_t coef[64];
  fwd8()(block, coef, stride);
  shrink_ac(coef, strength);
  const Dct8x8InvFn inv = g_dct8x8_inv_fn.load(std::memory_order_relaxed);
  (inv != nullptr ? inv : dct8x8_inv_c)(block, coef, stride);
}

void mb_denoise_8x8_hbd(uint16_t* block, int32_t stride, int32_t strength, uint16_t max) {
  int16_t coef[64];
  fwd16()(block, coef, stride, max);
  shrink_ac(coef, strength);
  const Dct8x8InvHbdFn inv = g_dct8x8_inv_hbd_fn.load(std::memory_order_relaxed);
  (inv != nullptr ? inv : dct8x8_inv_hbd_c)(block, coef, stride, max);
}

uint32_t mb_measure_dct_energy(const uint8_t* block, int32_t k) {
  if (k >= 8) return 0;
  int16_t coef[64];
  fwd8()(block, coef, 16);
  return energy(coef, k);
}

uint32_t mb_measure_dct_energy_hbd(const uint16_t* block, int32_t k, uint16_t max) {
  if (k >= 8) return 0;
  int16_t coef[64];
  fwd16()(block, coef, 16, max);
  return energy(coef, k);
}
