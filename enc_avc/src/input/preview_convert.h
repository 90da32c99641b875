// Preview conversion: an 8-bit planar 4:2:0 or 4:2:2 picture into the host's packed preview
// formats. RGB is BT.601 from studio-range YUV to full-range bytes through one fixed-point table;
// YUY2 and UYVY are copied. The pixel at column x of row y takes the chroma pair at column x / 2
// of chroma row y / 2 (4:2:0) or y (4:2:2). Rows are written top-down: source row r goes to
// destination row r, so a negative destination stride gives a bottom-up image.
#pragma once

#include <cstdint>

// 256 rows of five terms in 2^-23 units, by sample value: luma term (0.5 + 255/219 x (max(i, 16)
// - 16), the 0.5 rounding the final truncation to nearest), Cb term subtracted for G, Cb term
// added for B, Cr term subtracted for G, Cr term added for R. The terms and the sums of a pixel
// are 64-bit, so no entry (the B term at Cb 0, 1 and 255, luma terms above 2^31) and no sum of
// an out-of-gamut colour wraps: every result saturates to 0 or 255.
extern const int64_t preview_yuv_rgb_table[256][5];

// (first destination byte, destination stride in bytes, source stride (luma bytes a row; chroma
// rows are half of it apart), the planes Y, Cb, Cr, width, height). Only width x bytes-per-pixel
// bytes of each destination row are written. 4:2:0 converters work on row pairs (an odd last row
// is not written); 4:2:2 converters on every row.
using PreviewConvertFn = void (*)(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                                  const uint8_t* const* planes, int32_t width, int32_t height);

void preview_i420_to_bgr4(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i422_to_bgr4(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i420_to_bgr3(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i422_to_bgr3(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i420_to_yuy2(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i422_to_yuy2(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i420_to_uyvy(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
void preview_i422_to_uyvy(uint8_t* dst, int32_t dst_stride, int32_t src_stride,
                          const uint8_t* const* planes, int32_t width, int32_t height);
