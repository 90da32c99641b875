// The picture converters of the converter table, one per host format and coded chroma layout,
// with the centre crop and the unsupported-format stamp they share. Each takes one request and
// writes the slot's planes: 8-bit planes when luma_bit_depth is 8, 16-bit planes otherwise.
// A converter never writes outside the coded picture: the cropping ones fit a larger source by
// the centre crop, the others take its top-left coded_width x coded_height pixels. A smaller
// source is written from the top-left corner and the rest of the slot keeps its content.
// Converters trust the request: the import checks the host's picture before any of them runs.
#pragma once

#include <cstdint>

#include "common/conversion_request.h"

// 25 rows of 7 bytes: 56 one-bit pixels a row, most significant bit leftmost.
extern const uint8_t unsupported_format_bitmap[25][7];

// Bytes per pixel by which the crop scales its column offset (0 for formats never cropped).
int32_t cvt_crop_bytes_per_pixel(int32_t format);

// Centre crop of a source larger than the coded picture: offsets are half the excess, made
// even. With out given, stores column byte offset, row byte offset, width and height there and
// leaves the request alone; with out null, advances src and shrinks src_width and src_height.
void cvt_centre_crop(ConversionRequest* req, int32_t* out, int32_t format);

// Writes the 56 x 25 bitmap into the luma plane at (16, 16) of pictures of at least 73 x 42;
// touches nothing else.
void cvt_stamp_unsupported(ConversionRequest* req);
void cvt_reject_packed444(ConversionRequest* req);

// 8-bit planar, packed YUV and RGB sources.
void cvt_yv12_to_400(ConversionRequest* req);
void cvt_i420_to_400(ConversionRequest* req);
void cvt_yv12_to_420(ConversionRequest* req);
void cvt_i420_to_420(ConversionRequest* req);
void cvt_yuy2_to_400(ConversionRequest* req);
void cvt_yvyu_to_400(ConversionRequest* req);
void cvt_uyvy_to_400(ConversionRequest* req);
void cvt_yuy2_to_420(ConversionRequest* req);
void cvt_yvyu_to_420(ConversionRequest* req);
void cvt_uyvy_to_420(ConversionRequest* req);
void cvt_yuy2_to_422(ConversionRequest* req);
void cvt_yvyu_to_422(ConversionRequest* req);
void cvt_uyvy_to_422(ConversionRequest* req);
void cvt_vuya_to_420(ConversionRequest* req);
void cvt_vuya_to_422(ConversionRequest* req);
void cvt_bgr3_to_420(ConversionRequest* req);
void cvt_bgr4_to_420(ConversionRequest* req);
void cvt_r24c_to_420(ConversionRequest* req);
void cvt_r32c_to_420(ConversionRequest* req);
void cvt_bgr3_to_422(ConversionRequest* req);
void cvt_bgr4_to_422(ConversionRequest* req);
void cvt_r24c_to_422(ConversionRequest* req);
void cvt_r32c_to_422(ConversionRequest* req);
void cvt_i444_to_444(ConversionRequest* req);
void cvt_unpack_packed444_3byte(ConversionRequest* req);
void cvt_unpack_packed444_4byte(ConversionRequest* req);

// 10-bit and floating-point sources.
void cvt_v210_to_400(ConversionRequest* req);
void cvt_v210_to_420(ConversionRequest* req);
void cvt_v210_to_422(ConversionRequest* req);
void cvt_planar10_msb_to_420(ConversionRequest* req);
void cvt_y32f_to_420(ConversionRequest* req);
void cvt_y32f_to_422(ConversionRequest* req);
void cvt_y32f_to_444(ConversionRequest* req);
void cvt_b32f_to_420(ConversionRequest* req);
void cvt_b32f_to_422(ConversionRequest* req);
void cvt_b32f_to_444(ConversionRequest* req);
