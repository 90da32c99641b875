/*
 * Fills a host's preview frame from an 8-bit planar picture whose planes lie one behind the other.
 * preview_serve_request validates the frame, finds the planes, clips and centres the picture, and
 * then either copies plane by plane, when the frame has the same chroma layout, or calls a packed
 * converter. preview_check_delivery decides beforehand whether there is anything to serve, and
 * preview_delivery_message gives the text for the outcomes that have one. Both entry points use
 * the same validation.
 */
#include "input/preview_request.h"

#include <algorithm>
#include <cstring>

#include "input/preview_convert.h"
#include "kernels/copy_bytes.h"

namespace {

// Minimum bytes of one row of each plane of a width-pixel frame, or 0 for a plane not needed;
// false for a FOURCC the preview does not know.
bool plane_row_bytes(uint32_t fourcc, int64_t w, int64_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (fourcc == preview_fourcc("I420") || fourcc == preview_fourcc("YV12") ||
      fourcc == preview_fourcc("I422") || fourcc == preview_fourcc("YV16")) {
    out[0] = w;
    // At width 1 the half would be 0, which means "plane not needed"; the minimum of 1 keeps the
    // chroma pointers and strides checked.
    out[1] = out[2] = std::max<int64_t>(w / 2, 1);
  } else if (fourcc == preview_fourcc("I444")) {
    out[0] = out[1] = out[2] = w;
  } else if (fourcc == preview_fourcc("YUY2") || fourcc == preview_fourcc("YUYV") ||
             fourcc == preview_fourcc("UYVY")) {
    out[0] = 2 * w;
  } else if (fourcc == preview_fourcc("BGR3")) {
    out[0] = 3 * w;
  } else if (fourcc == preview_fourcc("BGR4") || fourcc == preview_fourcc("BGRA") ||
             fourcc == preview_fourcc("VUYA")) {
    out[0] = 4 * w;
  } else if (fourcc == preview_fourcc("v210")) {
    out[0] = (w + 5) / 6 * 16;
  } else if (fourcc == preview_fourcc("Y32F") || fourcc == preview_fourcc("B32F")) {
    out[0] = 16 * w;
  } else {
    return false;
  }
  return true;
}

// Copies row by row because the two strides may differ; destination bytes past width are left
// alone. Until a copy routine is installed in g_copy_bytes_fn, the plain C one is used.
void copy_plane(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                int32_t width, int32_t rows) {
  if (width <= 0) return;
  CopyBytesFn copy = g_copy_bytes_fn.load(std::memory_order_relaxed);
  if (!copy) copy = copy_bytes_c;
  for (int32_t i = 0; i < rows; ++i) {
    copy(dst + static_cast<ptrdiff_t>(dst_stride) * i, src + static_cast<ptrdiff_t>(src_stride) * i,
         static_cast<size_t>(width));
  }
}

}  // namespace

// Returns 0 for a usable frame and 1 otherwise. Planes the format does not need may be null.
// Strides must be positive, so bottom-up frames are refused here although the converters could
// write them.
int32_t preview_validate_request(const PreviewRequest* req) {
  if (!req) return 1;
  if (req->width <= 0 || req->height <= 0) return 1;
  int64_t need[3];
  if (!plane_row_bytes(req->fourcc, req->width, need)) return 1;
  for (int p = 0; p < 3; ++p) {
    if (need[p] == 0) continue;
    if (!req->plane[p] || req->stride[p] <= 0 || req->stride[p] < need[p]) return 1;
  }
  return 0;
}

// The planes are packed without padding as Y, Cb, Cr. For 640x480 with chroma 1, Cb starts at
// 307200 and Cr 320 * 240 = 76800 bytes later, at 384000. The sizes are widened to size_t before
// multiplying, and the outputs are written only when the result is true.
bool preview_plane_offsets(int32_t chroma, int32_t width, int32_t height, size_t* cb_offset,
                           size_t* cr_offset) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  size_t chroma_size;
  switch (chroma) {
    case 1:
      chroma_size = (w / 2) * (h / 2);
      break;
    case 2:
      chroma_size = (w / 2) * h;
      break;
    case 3:
      chroma_size = w * h;
      break;
    default:
      return false;
  }
  *cb_offset = w * h;
  *cr_offset = w * h + chroma_size;
  return true;
}

// Returns 0 when the frame was filled and 1 when it was refused, in which case nothing has been
// written. Frame bytes outside the centred area keep their old content.
int32_t preview_serve_request(PreviewRequest* req, const uint8_t* picture, int32_t chroma,
                              int32_t width, int32_t height) {
  if (preview_validate_request(req) != 0 || !picture || width <= 0 || height <= 0) return 1;
  size_t cb_off, cr_off;
  if (!preview_plane_offsets(chroma, width, height, &cb_off, &cr_off)) return 1;
  const uint8_t* planes[3] = {picture, picture + cb_off, picture + cr_off};
  // Clipped to the frame and centred in it; both offsets are at least 0. An odd picture width
  // has no chroma for its last column (chroma rows are width / 2 long), so that column is left
  // out rather than read from the next chroma row.
  const int32_t usable = chroma == 3 ? width : width & ~1;
  if (usable <= 0) return 1;
  // A 640x480 picture in an 800x600 frame lands at ox 80, oy 60. A picture larger than the frame
  // gets offset 0, so its top left part is shown.
  const int32_t cw = std::min(usable, req->width), ch = std::min(height, req->height);
  const int32_t ox = (req->width - cw) / 2, oy = (req->height - ch) / 2;
  const uint32_t f = req->fourcc;

  const bool yv12 = f == preview_fourcc("YV12");
  if ((f == preview_fourcc("I420") || yv12) && chroma == 1) {
    copy_plane(req->plane[0] + static_cast<ptrdiff_t>(req->stride[0]) * oy + ox, req->stride[0],
               planes[0], width, cw, ch);
    for (int p = 1; p <= 2; ++p) {
      // YV12 frames hold Cr in plane 1 and Cb in plane 2, while planes[] is Y, Cb, Cr, so 3 - p
      // swaps the two.
      const uint8_t* src = planes[yv12 ? 3 - p : p];
      // In 4:2:0 both chroma offsets are half the luma ones, 40 and 30 for the 80 and 60 above.
      // The 4:2:2 branch below halves only the horizontal one.
      copy_plane(req->plane[p] + static_cast<ptrdiff_t>(req->stride[p]) * (oy / 2) + ox / 2,
                 req->stride[p], src, width / 2, cw / 2, ch / 2);
    }
    return 0;
  }
  if (f == preview_fourcc("I422") && chroma == 2) {
    copy_plane(req->plane[0] + static_cast<ptrdiff_t>(req->stride[0]) * oy + ox, req->stride[0],
               planes[0], width, cw, ch);
    for (int p = 1; p <= 2; ++p) {
      copy_plane(req->plane[p] + static_cast<ptrdiff_t>(req->stride[p]) * oy + ox / 2,
                 req->stride[p], planes[p], width / 2, cw / 2, ch);
    }
    return 0;
  }
  if (f == preview_fourcc("I444") && chroma == 3) {
    for (int p = 0; p <= 2; ++p) {
      copy_plane(req->plane[p] + static_cast<ptrdiff_t>(req->stride[p]) * oy + ox, req->stride[p],
                 planes[p], width, cw, ch);
    }
    return 0;
  }

  PreviewConvertFn convert = nullptr;
  int32_t bpp = 0;
  const bool c420 = chroma == 1, c422 = chroma == 2;
  // From here on the converters handle 4:2:0 and 4:2:2 only; a 4:4:4 picture is served as I444 or
  // not at all.
  if (!c420 && !c422) return 1;
  if (f == preview_fourcc("BGR4") || f == preview_fourcc("BGRA")) {
    convert = c420 ? preview_i420_to_bgr4 : preview_i422_to_bgr4;
    bpp = 4;
  } else if (f == preview_fourcc("BGR3")) {
    convert = c420 ? preview_i420_to_bgr3 : preview_i422_to_bgr3;
    bpp = 3;
  } else if (f == preview_fourcc("YUY2") || f == preview_fourcc("YUYV")) {
    convert = c420 ? preview_i420_to_yuy2 : preview_i422_to_yuy2;
    bpp = 2;
  } else if (f == preview_fourcc("UYVY")) {
    convert = c420 ? preview_i420_to_uyvy : preview_i422_to_uyvy;
    bpp = 2;
  } else {
    // Formats that pass validation but have no converter here, such as VUYA or v210, end here, as
    // does a planar frame whose chroma layout differs from the picture's.
    return 1;
  }
  uint8_t* dst = req->plane[0] + static_cast<ptrdiff_t>(req->stride[0]) * oy +
                 static_cast<ptrdiff_t>(bpp) * ox;
  // The picture's full width is the source stride, from which the converter derives width / 2 for
  // chroma; cw and ch limit only what is written.
  convert(dst, req->stride[0], width, planes, cw, ch);
  return 0;
}

// The order of the tests sets which outcome wins: a bad frame is reported even when no picture
// exists. Deep samples are turned down before the export state is looked at, since the copy and
// conversion code reads one byte a sample.
PreviewDelivery preview_check_delivery(const PreviewRequest* req, bool deep_samples, bool exported,
                                       const uint8_t* export_buffer) {
  if (preview_validate_request(req) != 0) return kPreviewInvalidFrame;
  if (deep_samples) return kPreviewUnavailable;
  if (!exported) return kPreviewNotExported;
  if (!export_buffer) return kPreviewUnavailable;
  return kPreviewServe;
}

const char* preview_delivery_message(PreviewDelivery outcome) {
  switch (outcome) {
    case kPreviewInvalidFrame:
      return "Invalid preview frame.";
    case kPreviewUnavailable:
      return "No encoder preview available.";
    // kPreviewServe and kPreviewNotExported have no text, so callers must expect null.
    default:
      return nullptr;
  }
}
