// Preview conversion: an 8-bit planar 4:2:0 or 4:2:2 picture into the host's packed preview
// formats. RGB is BT.601 from studio-range YUV to full-range bytes through one fixed-point table;
// YUY2 and UYVY are copied. The pixel at column x of row y takes the chroma pair at column x / 2
// of chroma row y / 2 (4:2:0) or y (4:2:2). Rows are written top-down: source row r goes to
// destination row r, so a negative destination stride gives a bottom-up image.
#pragma once

#include <cstdint>

// 256 rows of five words in 2^-23 units, by sample value: luma term (bit pattern of an unsigned
// word: rows 236 and above exceed 2^31), Cb term subtracted for G, Cb term added for B, Cr term
// subtracted for G, Cr term added for R. The B column at Cb 0, 1 and 255 holds the nearest
// signed 32-bit value (the exact terms do not fit).
extern const int32_t preview_yuv_rgb_table[256][5];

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
