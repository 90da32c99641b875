// The 8x8 analysis transform pair (an integer approximation of the 2-D DCT and its clipping
// inverse) used by the source denoiser and the grain and detail measures, and the coefficient
// activity of adaptive quantisation. Scalar only.
//
// Coefficient order: the coefficient of horizontal frequency u and vertical frequency v is at
// index 8u + v.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using Dct8x8FwdFn = void (*)(const uint8_t* src, int16_t* coef, int32_t stride);
// The maximum sample value is passed by the callers and not used by the forward transform.
using Dct8x8FwdHbdFn = void (*)(const uint16_t* src, int16_t* coef, int32_t stride,
                                uint16_t max);
using Dct8x8InvFn = void (*)(uint8_t* dst, const int16_t* coef, int32_t stride);
using Dct8x8InvHbdFn = void (*)(uint16_t* dst, const int16_t* coef, int32_t stride,
                                uint16_t max);
// block: an 8x8 block at stride 16 (a quarter of the packed source macroblock).
using CoefActivityFn = uint32_t (*)(const uint8_t* block);

#define ENC_AVC_DCT_KERNELS(SLOT, SIMD)                      \
  SLOT(g_dct8x8_fwd_fn, Dct8x8FwdFn, dct8x8_fwd_c)           \
  SLOT(g_dct8x8_fwd_hbd_fn, Dct8x8FwdHbdFn, dct8x8_fwd_hbd_c) \
  SLOT(g_dct8x8_inv_fn, Dct8x8InvFn, dct8x8_inv_c)           \
  SLOT(g_dct8x8_inv_hbd_fn, Dct8x8InvHbdFn, dct8x8_inv_hbd_c)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_DCT_KERNELS)

// Installed with the metrics (kern_install_metrics).
#define ENC_AVC_COEF_ACTIVITY_KERNELS(SLOT, SIMD) \
  SLOT(g_coef_activity_fn, CoefActivityFn, coef_activity_c)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_COEF_ACTIVITY_KERNELS)

// The one-slot table g_coef_activity_fn is loaded from.
extern const CoefActivityFn coef_activity_table_c[1];

void dct8x8_fwd_c(const uint8_t* src, int16_t* coef, int32_t stride);
void dct8x8_fwd_hbd_c(const uint16_t* src, int16_t* coef, int32_t stride, uint16_t max);
void dct8x8_inv_c(uint8_t* dst, const int16_t* coef, int32_t stride);
void dct8x8_inv_hbd_c(uint16_t* dst, const int16_t* coef, int32_t stride, uint16_t max);
uint32_t coef_activity_c(const uint8_t* block);

// Installs the four transform pointers (scalar at every level).
void kern_install_dct();
