/*
 * Checks that a host picture fits its pitch and buffer, then hands it to the converter picked from
 * the shared table by layout and format. cvt_row_bytes gives the bytes one row needs,
 * cvt_source_extent uses it to find how far the last plane reaches, and cvt_import_picture
 * compares that reach with src_size. The checks come before the converter call, so a refused
 * picture is neither read nor written.
 */
#include "input/picture_import.h"

#include <climits>
#include <cstdlib>

#include "kernels/cvt_table.h"

namespace {

bool multi_plane(int32_t format) {
  return format == kInputYV12 || format == kInputI420 || format == kInputPlanar10Msb ||
         format == kInputI422 || format == kInputI444;
}

// Last byte + 1 of `rows` rows of `row_bytes` bytes, `pitch` apart, starting at `start`.
int64_t plane_end(int64_t start, int64_t pitch, int64_t rows, int64_t row_bytes) {
  // The last row counts row_bytes, not a full pitch, so a buffer without padding after its final
  // row still fits. An empty plane gives 0.
  if (rows <= 0 || row_bytes <= 0) return 0;
  return start + (rows - 1) * pitch + row_bytes;
}

}  // namespace

int64_t cvt_row_bytes(int32_t format, int32_t width, int32_t luma_bit_depth) {
  if (width <= 0) return 0;
  const int64_t w = width;
  switch (format) {
    case kInputYV12:
    case kInputI420:
    case kInputI422:
      return w;
    case kInputYUY2:
    case kInputYVYU:
    case kInputUYVY:
    case kInputPlanar10Msb:
      return 2 * w;
    case kInputPacked444x3:
    case kInputBGR3:
    case kInputR24C:
      return 3 * w;
    case kInputVUYA:
    case kInputPacked444x4:
    case kInputBGR4:
    case kInputR32C:
      return 4 * w;
    case kInputV210:
      // Six pixels take 16 bytes and a partial group rounds up: width 1280 gives 1285 / 6 = 214
      // groups, 3424 bytes.
      return (w + 5) / 6 * 16;
    case kInputY32F:
    case kInputB32F:
      return 16 * w;
    case kInputI444:
      return luma_bit_depth > 8 ? 2 * w : w;
    default:
      return 0;
  }
}

int64_t cvt_source_extent(const ConversionRequest* req, int32_t format) {
  const int32_t w = req->src_width, h = req->src_height;
  if (w <= 0 || h <= 0) return -1;
  const int64_t row = cvt_row_bytes(format, w, req->luma_bit_depth);
  if (row <= 0) return -1;
  int64_t pitch = req->src_pitch;
  // The float formats step whole floats.
  if (format == kInputY32F || format == kInputB32F) pitch = pitch / 4 * 4;
  // Later planes are located by adding h * pitch, which needs a positive pitch. The formats that
  // remain are measured by its magnitude.
  if (pitch < 0 && (multi_plane(format) || format == kInputV210)) return -1;
  const int64_t step = std::llabs(pitch);
  if (step < row) return -1;
  if (!multi_plane(format)) return plane_end(0, step, h, row);
  switch (format) {
    case kInputYV12:
    case kInputI420:
    case kInputPlanar10Msb: {
      const int64_t cpitch = pitch / 2;
      const int64_t crow = format == kInputPlanar10Msb ? 2 * (w / 2) : w / 2;
      // For 1920x1080 YV12 at pitch 1920 the second chroma plane starts at 2592000 and ends at
      // 3110400.
      const int64_t second = h * pitch + (h / 2) * cpitch;
      const int64_t end = plane_end(second, cpitch, h / 2, crow);
      // A width or height of 1 leaves no chroma, so the luma plane alone sets the extent.
      return end > 0 ? end : plane_end(0, pitch, h, row);
    }
    case kInputI422: {
      const int64_t cpitch = pitch / 2;
      const int64_t end = plane_end(h * pitch + h * cpitch, cpitch, h, w / 2);
      return end > 0 ? end : plane_end(0, pitch, h, row);
    }
    default:  // I444: three planes of h rows, one behind the other
      return plane_end(2 * h * pitch, pitch, h, row);
  }
}

int32_t cvt_import_picture(const ConversionRequest* req, int32_t format, int32_t layout) {
  if (static_cast<uint32_t>(format) >= kInputFormatCount ||
      static_cast<uint32_t>(layout) >= kChromaLayoutCount || !req) {
    return 0;
  }
  if (!req->src) return 1;
  const ConverterTable* table = g_cvt_table.load(std::memory_order_relaxed);
  if (!table) return 0;
  const ConverterFn convert = table->cell[layout][format];
  if (!convert) return 0;
  if (req->luma_bit_depth < 8 || req->luma_bit_depth > 10 || req->chroma_bit_depth < 8 ||
      req->chroma_bit_depth > 10) {
    return 0;
  }
  if (req->coded_width < 0 || req->coded_height < 0 || req->luma_stride < req->coded_width) {
    return 0;
  }
  // The host's picture is outside input: it must fit its line size and its buffer before any
  // converter reads it.
  const int64_t extent = cvt_source_extent(req, format);
  // Pictures beyond 2 GiB are refused too, so that every offset into them fits 32 bits.
  if (extent < 0 || extent > INT32_MAX || req->src_size < 0) return 0;
  if (req->src_size > 0 && extent > req->src_size) return 0;
  // The converter gets a copy, so whatever it changes stays out of the caller's request.
  ConversionRequest local = *req;
  convert(&local);
  return 1;
}
