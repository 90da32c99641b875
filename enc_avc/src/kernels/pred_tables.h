// Function types and slot layouts of the prediction kernel families: intra prediction, luma
// quarter-sample and chroma eighth-sample interpolation, half-sample planes.
//
// Every family exists for 8-bit samples (P = uint8_t) and for 16-bit samples holding up to
// 10 significant bits (P = uint16_t). Both share one function type per slot layout. The intra,
// luma interpolation and half-sample plane types end in `max`, the largest sample value,
// (1 << bit depth) - 1: the 8-bit kernels ignore it (they clip to 255); the 16-bit kernels that
// clip (intra plane and 16x16 DC, interpolation, half-sample planes) clip to it, so 9-bit
// video gets the decoder's 511 rather than 1023; the others accept it unused. The chroma
// interpolation needs no clip (its weights sum to 64) and the 8x8 filter none either; their
// types have no `max`. Strides and counts are in samples.
#pragma once

#include <cstdint>

// A constant table of kernels indexed by slot.
template <typename Fn, int N>
struct KernelTable {
  Fn slot[N];
  constexpr Fn operator[](int i) const { return slot[i]; }
  static constexpr int size() { return N; }
};

// Intra edge arrays: `top` points at the sample row above the block with the corner sample
// top[-1] just before it; `left` points at the column to the left, top to bottom, with the
// same corner at left[-1].

// Intra 16x16 luma modes (and the H, V, plane modes of 4:4:4 chroma):
// (packed 16x16 destination, top, left, max). The DC slot takes the two runs it averages.
template <typename P>
using Intra16x16PredFn = void (*)(P* dst, const P* top, const P* left, int32_t max);

// Intra 4x4 and 8x8 luma modes: (packed destination, top, left, max). 8-bit callers may pass
// anything (the decision passes a mode number) as the last argument.
template <typename P>
using IntraNxNPredFn = void (*)(P* dst, const P* top, const P* left, int32_t max);

// Chroma modes. H, V, plane: (packed destination, top, left, max); DC: (destination, first
// values, second values, max) with the precomputed DC value of every 4x4 block.
template <typename P>
using ChromaPredFn = void (*)(P* dst, const P* a, const P* b, int32_t max);

// Intra 8x8 reference-sample filter, in place on top[-1..15] and left[-1..7]. The masks are 0
// (neighbour not available) or -1 (available).
template <typename P>
using Intra8x8FilterFn = void (*)(P* top, P* left, int32_t topleft_mask, int32_t top_mask,
                                  int32_t left_mask);

// Luma quarter-sample interpolation of a block 8 (or 4) wide: (destination with 16 samples per
// row, reference at the integer position, 64-byte aligned scratch of 512 bytes, rows (a multiple
// of 4), reference stride, x three-quarter flag, y three-quarter flag, max).
template <typename P>
using QpelKernelFn = void (*)(P* dst, const P* src, void* scratch, int32_t rows,
                              int32_t src_stride, int32_t x34, int32_t y34, int32_t max);

// Chroma eighth-sample interpolation: (destination with 8 samples per row, reference at the
// integer position, rows, reference stride, x fraction 0..7, y fraction 0..7).
template <typename P>
using ChromaMcFn = void (*)(P* dst, const P* src, int32_t rows, int32_t src_stride,
                            int32_t xfrac, int32_t yfrac);

// Half-sample planes of an area: (reference at the area's origin, cache of rows of 128 samples,
// 16-byte aligned scratch (768 bytes for 8-bit, 1536 for 16-bit samples), width, height,
// reference stride, max).
template <typename P>
using HpelPlanesFn = void (*)(const P* src, P* cache, void* scratch, int32_t w, int32_t h,
                              int32_t src_stride, int32_t max);

// Slot layouts.
// V, H, DC, Plane (Intra16x16PredMode 0-3).
template <typename P>
using Intra16x16PredTable = KernelTable<Intra16x16PredFn<P>, 4>;
// V, H, DC, DDL, DDR, VR, HD, VL, HU (Intra4x4PredMode / Intra8x8PredMode 0-8).
template <typename P>
using IntraNxNPredTable = KernelTable<IntraNxNPredFn<P>, 9>;
// DC, H, V, Plane (intra_chroma_pred_mode 0-3).
template <typename P>
using ChromaPredTable = KernelTable<ChromaPredFn<P>, 4>;
// 3 * yc + xc; class 0 integer, 1 quarter or three-quarter, 2 half.
template <typename P>
using QpelKernelTable = KernelTable<QpelKernelFn<P>, 9>;
// Block width 2, 4, 8.
template <typename P>
using ChromaMcTable = KernelTable<ChromaMcFn<P>, 3>;

enum Intra16x16Mode : int { kI16V = 0, kI16H = 1, kI16DC = 2, kI16Plane = 3 };
enum IntraNxNMode : int {
  kINxNV = 0, kINxNH, kINxNDC, kINxNDDL, kINxNDDR, kINxNVR, kINxNHD, kINxNVL, kINxNHU
};
enum ChromaMode : int { kChromaDC = 0, kChromaH = 1, kChromaV = 2, kChromaPlane = 3 };
