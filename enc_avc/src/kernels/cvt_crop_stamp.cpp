/*
 * Centres an oversized source on the coded picture, and marks pictures of a rejected format with a
 * fixed bitmap in the luma plane. The crop either reports its result to the caller or applies it
 * to the request, while the stamp writes straight into the destination and never reads the source.
 */
#include <algorithm>
#include <cstddef>

#include "kernels/cvt_formats.h"

// One bit per pixel: 25 rows of 7 bytes give 56 columns, with the leftmost pixel in the top bit of
// each byte.
const uint8_t unsupported_format_bitmap[25][7] = {
    {0xF8, 0x00, 0x00, 0x71, 0xC0, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x8A, 0x20, 0x00, 0x00},
    {0x81, 0xC8, 0xAC, 0x82, 0x00, 0x00, 0x00}, {0xF2, 0x28, 0xB2, 0x82, 0x00, 0x00, 0x00},
    {0x82, 0x28, 0xA0, 0x82, 0x00, 0x00, 0x00}, {0x82, 0x28, 0xA0, 0x8A, 0x20, 0x00, 0x00},
    {0x81, 0xC7, 0xA0, 0x71, 0xC0, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
    {0x61, 0xE0, 0x3C, 0x71, 0xC0, 0x00, 0x00}, {0x22, 0x00, 0x22, 0x89, 0x00, 0x00, 0x00},
    {0x21, 0xC0, 0x22, 0x89, 0x00, 0x00, 0x00}, {0x20, 0x20, 0x22, 0x89, 0x00, 0x00, 0x00},
    {0x23, 0xC0, 0x22, 0x70, 0xE0, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x08}, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x08},
    {0x7A, 0x2F, 0x3C, 0x72, 0xC7, 0x1C, 0x78}, {0x82, 0x28, 0xA2, 0x8B, 0x24, 0x22, 0x88},
    {0x72, 0x28, 0xA2, 0x8A, 0x04, 0x3E, 0x88}, {0x0A, 0x28, 0xA2, 0x8A, 0x04, 0x20, 0x88},
    {0xF1, 0xEF, 0x3C, 0x72, 0x03, 0x9E, 0x78}, {0x00, 0x08, 0x20, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x08, 0x20, 0x00, 0x00, 0x00, 0x00},
};

// Planar formats count their luma samples only. An unlisted format yields 0, which makes the
// column byte offset 0.
int32_t cvt_crop_bytes_per_pixel(int32_t format) {
  switch (format) {
    case kInputYV12:
    case kInputI420:
      return 1;
    case kInputYUY2:
    case kInputYVYU:
    case kInputUYVY:
      return 2;
    case kInputPacked444x3:
    case kInputBGR3:
    case kInputR24C:
      return 3;
    case kInputVUYA:
    case kInputPacked444x4:
    case kInputBGR4:
    case kInputR32C:
      return 4;
    default:
      return 0;
  }
}

namespace {

// Half the excess, rounded down, then made even (rounding up): excess 0 or 1 gives 0, 2 to 5
// gives 2, 6 to 9 gives 4.
int32_t crop_offset(int32_t src_size, int32_t coded_size) {
  const int32_t excess = src_size - coded_size;
  const int32_t half = excess > 0 ? excess / 2 : 0;
  // Rounding up stays inside the source: an excess of 2 moves by 2, leaving nothing to cut on the
  // far side.
  return (half + 1) & ~1;
}

}  // namespace

// With `out` the request stays untouched; without it the source pointer and size are rewritten, so
// a repeated call finds no excess. A 1930-wide BGR3 source for 1920 coded pixels has excess 10,
// column 6 and byte offset 18.
void cvt_centre_crop(ConversionRequest* req, int32_t* out, int32_t format) {
  const int32_t bpp = cvt_crop_bytes_per_pixel(format);
  const int32_t col = crop_offset(req->src_width, req->coded_width);
  const int32_t row = crop_offset(req->src_height, req->coded_height);
  const int32_t col_bytes = col * bpp;
  const int32_t row_bytes = row * req->src_pitch;
  const int32_t width = std::min(req->src_width, req->coded_width);
  const int32_t height = std::min(req->src_height, req->coded_height);
  if (out) {
    out[0] = col_bytes;
    out[1] = row_bytes;
    out[2] = width;
    out[3] = height;
    return;
  }
  req->src += static_cast<ptrdiff_t>(col_bytes) + row_bytes;
  req->src_width = width;
  req->src_height = height;
}

void cvt_stamp_unsupported(ConversionRequest* req) {
  if (req->coded_width < 73 || req->coded_height < 42) return;
  const bool deep = req->luma_bit_depth > 8;
  const uint16_t set16 = static_cast<uint16_t>((1u << req->luma_bit_depth) - 1);
  for (int32_t r = 0; r < 25; ++r) {
    const ptrdiff_t line = static_cast<ptrdiff_t>(16 + r) * req->luma_stride + 16;
    for (int32_t c = 0; c < 56; ++c) {
      // Column 10, for example, reads bit 5 of byte 1.
      const bool on = (unsupported_format_bitmap[r][c >> 3] >> (7 - (c & 7))) & 1;
      if (deep) {
        // Clear bits are written as 0 too, so the stamp covers its whole rectangle.
        if (req->dst16_y) req->dst16_y[line + c] = on ? set16 : 0;
      } else if (req->dst_y) {
        req->dst_y[line + c] = on ? 255 : 0;
      }
    }
  }
}

void cvt_reject_packed444(ConversionRequest* req) { cvt_stamp_unsupported(req); }
