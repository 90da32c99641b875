// Converters of the 8-bit host formats: planar YV12, I420 and I444, the packed 4:2:2 orders,
// VUYA, the four RGB formats and the packed 4:4:4 unpack. The 8-bit conversions into subsampled
// chroma go through the row converters; deeper pictures are widened inline (s << (depth - 8)),
// stamped where no deep path exists, or, for BGR4, converted in 12-bit fixed point.
#include <algorithm>
#include <cstddef>

#include "kernels/copy_bytes.h"
#include "kernels/cvt_formats.h"
#include "kernels/cvt_rows.h"

namespace {

// Luma depth alone decides between the 8-bit and the 16-bit destination planes; chroma depth is
// not consulted.
bool deep(const ConversionRequest* r) { return r->luma_bit_depth > 8; }

// The area a converter without the crop takes: the source's top-left part that fits the slot.
struct Area {
  int32_t width;
  int32_t height;
};
// Leaves the request unchanged, unlike cvt_centre_crop with a null out, so callers must use the
// returned size and not src_width and src_height.
Area clamped_area(const ConversionRequest* r) {
  return {std::min(r->src_width, r->coded_width), std::min(r->src_height, r->coded_height)};
}

// The pitch is in bytes and is widened before the multiplication, so large pictures do not
// overflow 32 bits and negative pitches work.
const uint8_t* row_at(const uint8_t* base, int32_t pitch, int32_t row) {
  return base + static_cast<ptrdiff_t>(pitch) * row;
}
// The stride counts elements of T, so for the 16-bit planes it is a number of samples, not of
// bytes.
template <typename T>
T* line_at(T* base, int32_t stride, int32_t row) {
  return base + static_cast<ptrdiff_t>(stride) * row;
}

// Fills the added low bits with zeros: at 10 bits, 255 becomes 1020, not 1023.
uint16_t widen(uint8_t s, int32_t shift) { return static_cast<uint16_t>(s << shift); }

// Source rows 2k and 2k + 1 and the 16-bit rows they convert into: luma rows 2k and 2k + 1,
// chroma row k.
struct DeepRowPair {
  const uint8_t* a;
  const uint8_t* b;
  uint16_t* ya;
  uint16_t* yb;
  uint16_t* cb;
  uint16_t* cr;
};
// Callers unpack the result by position with structured bindings. The pointers of each kind share
// a type, so reordering the fields would swap planes or rows without a compile error.
DeepRowPair deep_row_pair(const ConversionRequest* r, int32_t k) {
  return {row_at(r->src, r->src_pitch, 2 * k),
          row_at(r->src, r->src_pitch, 2 * k + 1),
          line_at(r->dst16_y, r->luma_stride, 2 * k),
          line_at(r->dst16_y, r->luma_stride, 2 * k + 1),
          line_at(r->dst16_u, r->chroma_stride, k),
          line_at(r->dst16_v, r->chroma_stride, k)};
}

// Source row y and the 16-bit luma and chroma rows y it converts into (4:2:2).
struct DeepRow {
  const uint8_t* s;
  uint16_t* dy;
  uint16_t* du;
  uint16_t* dv;
};
DeepRow deep_row(const ConversionRequest* r, int32_t y) {
  return {row_at(r->src, r->src_pitch, y), line_at(r->dst16_y, r->luma_stride, y),
          line_at(r->dst16_u, r->chroma_stride, y), line_at(r->dst16_v, r->chroma_stride, y)};
}

// Copies whole rows of 8-bit samples, so width is also the byte count. The early return keeps a
// negative width from turning into a huge size_t, and a row count of zero or less copies nothing.
// The copy function is loaded once, so one call uses the same function for all its rows.
void copy_rows(uint8_t* dst, int32_t dst_stride, const uint8_t* src, ptrdiff_t src_pitch,
               int32_t width, int32_t rows) {
  if (width <= 0) return;
  const CopyBytesFn copy = g_copy_bytes_fn.load(std::memory_order_relaxed);
  for (int32_t r = 0; r < rows; ++r) {
    copy(dst + static_cast<ptrdiff_t>(dst_stride) * r, src + src_pitch * r,
         static_cast<size_t>(width));
  }
}

// ---- planar 4:2:0 ----------------------------------------------------------------------------

void planar_420(ConversionRequest* r, int32_t format, bool with_chroma) {
  // Tested before anything is read from the source, so a deep picture gets the stamp and no
  // converted samples.
  if (deep(r)) {
    cvt_stamp_unsupported(r);
    return;
  }
  int32_t crop[4];
  // Passing crop keeps src and src_height as they came. Both are needed below, because the chroma
  // planes are located from the full source height, not the cropped one.
  cvt_centre_crop(r, crop, format);
  const int32_t col = crop[0], row = crop[1], width = crop[2], height = crop[3];
  const int32_t pitch = r->src_pitch;
  copy_rows(r->dst_y, r->luma_stride, r->src + row + col, pitch, width, height);
  if (with_chroma) {
    const int32_t cpitch = pitch / 2;
    // The two chroma planes follow the luma plane directly, with half its pitch and half its rows.
    // For a 640 x 480 source with pitch 640, first lies at byte 307200 and second at 307200 + 240
    // * 320 = 384000.
    const uint8_t* first = r->src + static_cast<ptrdiff_t>(r->src_height) * pitch;
    const uint8_t* second = first + static_cast<ptrdiff_t>(r->src_height / 2) * cpitch;
    // The luma row offset is even, so the chroma plane starts half as many rows down.
    const int32_t crop_row = pitch != 0 ? row / pitch : 0;
    // Halves the luma offsets in both directions. With pitch 2048 and a row offset of 8192 bytes,
    // crop_row is 4, so chroma starts 2 rows of 1024 bytes down, at 2048 plus half the column
    // offset.
    const ptrdiff_t off = col / 2 + static_cast<ptrdiff_t>(crop_row / 2) * cpitch;
    // YV12 stores V before U and I420 stores U before V; only the destinations are exchanged, the
    // source addresses stay the same.
    uint8_t* dst_first = format == kInputYV12 ? r->dst_v : r->dst_u;
    uint8_t* dst_second = format == kInputYV12 ? r->dst_u : r->dst_v;
    copy_rows(dst_first, r->chroma_stride, first + off, cpitch, width / 2, height / 2);
    copy_rows(dst_second, r->chroma_stride, second + off, cpitch, width / 2, height / 2);
  }
  // Alpha has the size, pitch and crop of luma and is copied only when both source and destination
  // exist. It is handled for luma-only conversions too.
  if (r->src_alpha && r->dst_alpha) {
    copy_rows(r->dst_alpha, r->luma_stride, r->src_alpha + row + col, pitch, width, height);
  }
}

// ---- packed 4:2:2 ----------------------------------------------------------------------------

// Byte positions in a 4-byte pixel pair.
struct PairOrder {
  int y0, u, y1, v;
};
// The luma positions match in YUY2 and YVYU; only the places of u and v differ.
constexpr PairOrder kOrderYuy2{0, 1, 2, 3};
constexpr PairOrder kOrderYvyu{0, 3, 2, 1};
constexpr PairOrder kOrderUyvy{1, 0, 3, 2};

void packed422_to_400(ConversionRequest* r, int32_t format, PairOrder o) {
  if (deep(r)) {
    cvt_stamp_unsupported(r);
    return;
  }
  // With a null out the crop is applied to the request itself, so from here on src, src_width and
  // src_height describe the cropped area.
  cvt_centre_crop(r, nullptr, format);
  const int32_t pairs = r->src_width / 2;
  // An odd last row is left out, as is an odd last column through pairs.
  for (int32_t y = 0; y < (r->src_height / 2) * 2; ++y) {
    const uint8_t* s = row_at(r->src, r->src_pitch, y);
    uint8_t* d = line_at(r->dst_y, r->luma_stride, y);
    for (int32_t i = 0; i < pairs; ++i) {
      d[2 * i] = s[4 * i + o.y0];
      d[2 * i + 1] = s[4 * i + o.y1];
    }
  }
}

void packed422_to_420(ConversionRequest* r, int32_t format, PairOrder o) {
  // Must come before both paths below, since each reads the cropped src and size from the request.
  cvt_centre_crop(r, nullptr, format);
  if (!deep(r)) {
    const bool frame = r->frame_chroma != 0;
    const bool yvyu = format == kInputYVYU;
    // There is no row converter for YVYU. It is YUY2 with Cb and Cr exchanged, so swapping the
    // destination planes lets the YUY2 converter serve: it stores byte 1, which is Cr here,
    // through planes[1], which is then dst_v.
    uint8_t* planes[3] = {r->dst_y, yvyu ? r->dst_v : r->dst_u, yvyu ? r->dst_u : r->dst_v};
    const CvtRowSlot slot = format == kInputUYVY
                                ? (frame ? kRowsUyvy_420Frame : kRowsUyvy_420Field)
                                : (frame ? kRowsYuy2_420Frame : kRowsYuy2_420Field);
    cvt_call_rows(slot, r->src, r->src_pitch, r->luma_stride, r->chroma_stride, planes,
                  r->src_width, r->src_height);
    return;
  }
  // Deeper pictures: luma widened on every row; chroma of each row pair averaged at the
  // widened precision ((a + b) << (depth - 8)) >> 1, which loses no bit.
  const int32_t shift = r->luma_bit_depth - 8;
  const int32_t pairs = r->src_width / 2;
  for (int32_t y = 0; y < r->src_height; ++y) {
    const uint8_t* s = row_at(r->src, r->src_pitch, y);
    uint16_t* d = line_at(r->dst16_y, r->luma_stride, y);
    for (int32_t i = 0; i < pairs; ++i) {
      d[2 * i] = widen(s[4 * i + o.y0], shift);
      d[2 * i + 1] = widen(s[4 * i + o.y1], shift);
    }
    // Chroma is written on odd rows, when both rows of the pair are known. An odd last row
    // therefore gets luma but no chroma row.
    if (y & 1) {
      const uint8_t* a = row_at(r->src, r->src_pitch, y - 1);
      uint16_t* cb = line_at(r->dst16_u, r->chroma_stride, y / 2);
      uint16_t* cr = line_at(r->dst16_v, r->chroma_stride, y / 2);
      for (int32_t i = 0; i < pairs; ++i) {
        // At 10 bits, 100 and 101 give (201 << 2) >> 1 = 402, which keeps the half that the 8-bit
        // path drops.
        cb[i] = static_cast<uint16_t>(((a[4 * i + o.u] + s[4 * i + o.u]) << shift) >> 1);
        cr[i] = static_cast<uint16_t>(((a[4 * i + o.v] + s[4 * i + o.v]) << shift) >> 1);
      }
    }
  }
}

// Source and destination both have one chroma pair per two pixels on every row, so samples are
// only moved or widened, never averaged. The source is not centred: its top-left part is taken.
void packed422_to_422(ConversionRequest* r, PairOrder o) {
  const Area a = clamped_area(r);
  const int32_t pairs = a.width / 2;
  const int32_t shift = r->luma_bit_depth - 8;
  for (int32_t y = 0; y < a.height; ++y) {
    const uint8_t* s = row_at(r->src, r->src_pitch, y);
    if (!deep(r)) {
      uint8_t* dy = line_at(r->dst_y, r->luma_stride, y);
      uint8_t* du = line_at(r->dst_u, r->chroma_stride, y);
      uint8_t* dv = line_at(r->dst_v, r->chroma_stride, y);
      for (int32_t i = 0; i < pairs; ++i) {
        dy[2 * i] = s[4 * i + o.y0];
        dy[2 * i + 1] = s[4 * i + o.y1];
        du[i] = s[4 * i + o.u];
        dv[i] = s[4 * i + o.v];
      }
    } else {
      uint16_t* dy = line_at(r->dst16_y, r->luma_stride, y);
      uint16_t* du = line_at(r->dst16_u, r->chroma_stride, y);
      uint16_t* dv = line_at(r->dst16_v, r->chroma_stride, y);
      for (int32_t i = 0; i < pairs; ++i) {
        dy[2 * i] = widen(s[4 * i + o.y0], shift);
        dy[2 * i + 1] = widen(s[4 * i + o.y1], shift);
        du[i] = widen(s[4 * i + o.u], shift);
        dv[i] = widen(s[4 * i + o.v], shift);
      }
    }
  }
}

// ---- VUYA ------------------------------------------------------------------------------------

void vuya_420_deep(ConversionRequest* r) {
  const int32_t shift = r->luma_bit_depth - 8;
  const int32_t pairs = r->src_width / 2;
  for (int32_t k = 0; k < r->src_height / 2; ++k) {
    const auto [a, b, ya, yb, cb, cr] = deep_row_pair(r, k);
    for (int32_t i = 0; i < pairs; ++i) {
      const uint8_t* p = a + 8 * i;
      const uint8_t* q = b + 8 * i;
      ya[2 * i] = widen(p[2], shift);
      ya[2 * i + 1] = widen(p[6], shift);
      yb[2 * i] = widen(q[2], shift);
      yb[2 * i + 1] = widen(q[6], shift);
      // The sum is widened before the division, so the fraction survives: at 10 bits, 100, 101,
      // 101 and 101 add up to 403, and (1612 + 2) >> 2 is 403, where an 8-bit average would be 101
      // and widen to 404.
      cb[i] = static_cast<uint16_t>((((p[1] + p[5] + q[1] + q[5]) << shift) + 2) >> 2);
      cr[i] = static_cast<uint16_t>((((p[0] + p[4] + q[0] + q[4]) << shift) + 2) >> 2);
    }
  }
}

void vuya_422_deep(const ConversionRequest* r, Area a) {
  const int32_t shift = r->luma_bit_depth - 8;
  const int32_t pairs = a.width / 2;
  for (int32_t y = 0; y < a.height; ++y) {
    const auto [s, dy, du, dv] = deep_row(r, y);
    for (int32_t i = 0; i < pairs; ++i) {
      const uint8_t* p = s + 8 * i;
      dy[2 * i] = widen(p[2], shift);
      dy[2 * i + 1] = widen(p[6], shift);
      // Here the average is rounded at 8 bits and widened afterwards, so the low bits are zero:
      // 100 and 101 give 101, which is 404 at 10 bits.
      du[i] = static_cast<uint16_t>(((p[1] + p[5] + 1) >> 1) << shift);
      dv[i] = static_cast<uint16_t>(((p[0] + p[4] + 1) >> 1) << shift);
    }
  }
}

// ---- BGR4 above 8 bits -----------------------------------------------------------------------

struct FixedRgb {
  // The luma sums and the chroma sums both carry 12 fraction bits. oy and oc hold the offsets with
  // the rounding half included, and the two maxima bound the clipped results.
  int32_t kr, kg, kb, oy;
  int32_t cb_r, cb_g, cb_b, cr_r, cr_g, cr_b, oc;
  int32_t luma_max, chroma_max;
};

// Truncation moves negative coefficients up and positive ones down, so changing it to rounding
// would change output samples. At 10 bits, kr is 16384 * 0.299 * 0.85882354 = 4207.2, stored as
// 4207.
int32_t fixed_coef(int32_t n, float coefficient, float scale) {
  const float v = static_cast<float>(1 << n) * coefficient * scale;
  return static_cast<int32_t>(v);  // toward zero
}

// Coefficients in 12 fraction bits; chroma_shift is chroma depth + 3 for sums of two pixels
// (4:2:0) and + 4 for single pixels (4:2:2).
FixedRgb fixed_rgb(const ConversionRequest* r, int32_t chroma_shift) {
  const int32_t d = r->luma_bit_depth, c = r->chroma_bit_depth;
  const float ys = 0.85882354f, cs = 0.8784314f;
  FixedRgb f;
  f.kr = fixed_coef(d + 4, 0.299f, ys);
  f.kg = fixed_coef(d + 4, 0.58699995f, ys);
  f.kb = fixed_coef(d + 4, 0.114f, ys);
  // Black level 16 at the target depth plus 2048, half of the later divisor 4096. For 10 bits this
  // is 264192, so a black pixel gives 264192 >> 12 = 64.
  f.oy = ((16 << d) + 128) << 4;
  f.cb_r = fixed_coef(chroma_shift, -0.16873589f, cs);
  f.cb_g = fixed_coef(chroma_shift, -0.33126408f, cs);
  f.cb_b = fixed_coef(chroma_shift, 0.5f, cs);
  f.cr_r = fixed_coef(chroma_shift, 0.5f, cs);
  f.cr_g = fixed_coef(chroma_shift, -0.41868758f, cs);
  f.cr_b = fixed_coef(chroma_shift, -0.08131241f, cs);
  // The neutral chroma level in the same scale: for 10 bits, (16 << 15) << 2 is 2097152, and
  // shifting that right by 12 gives 512. The 2048 is the rounding half.
  f.oc = ((16 << (c + 5)) << 2) + 2048;
  f.luma_max = (1 << d) - 1;
  f.chroma_max = (1 << c) - 1;
  return f;
}

uint16_t clip_to(int32_t v, int32_t max) {
  return static_cast<uint16_t>(v < 0 ? 0 : (v > max ? max : v));
}

// Bytes 0 to 2 are blue, green and red. White at 10 bits gives (4207 + 8259 + 1604) * 255 + 264192
// = 3852042, and 3852042 >> 12 is 940.
uint16_t fixed_luma(const FixedRgb& f, const uint8_t* p) {
  return clip_to((f.kr * p[2] + f.kg * p[1] + f.kb * p[0] + f.oy) >> 12, f.luma_max);
}

// The inputs may be single pixels or sums of two; the coefficients must have been built with the
// matching chroma_shift, or the colour part would be off by a factor of two.
void fixed_chroma(const FixedRgb& f, int32_t red, int32_t green, int32_t blue, uint16_t* cb,
                  uint16_t* cr) {
  *cb = clip_to((f.cb_r * red + f.cb_g * green + f.cb_b * blue + f.oc) >> 12, f.chroma_max);
  *cr = clip_to((f.cr_r * red + f.cr_g * green + f.cr_b * blue + f.oc) >> 12, f.chroma_max);
}

void bgr4_420_deep(ConversionRequest* r) {
  // One bit less than in bgr4_422_deep, because the sum of two pixels passed to fixed_chroma is
  // halved by the coefficients.
  const FixedRgb f = fixed_rgb(r, r->chroma_bit_depth + 3);
  const int32_t pairs = r->src_width / 2;
  for (int32_t k = 0; k < r->src_height / 2; ++k) {
    const auto [a, b, ya, yb, cb, cr] = deep_row_pair(r, k);
    for (int32_t i = 0; i < pairs; ++i) {
      const uint8_t* p = a + 8 * i;
      const uint8_t* q = b + 8 * i;
      ya[2 * i] = fixed_luma(f, p);
      ya[2 * i + 1] = fixed_luma(f, p + 4);
      yb[2 * i] = fixed_luma(f, q);
      yb[2 * i + 1] = fixed_luma(f, q + 4);
      // Chroma comes from the left pixel of each pair, summed over the two rows; the right pixels
      // at p + 4 and q + 4 contribute luma only. The 8-bit rows average all four pixels instead.
      fixed_chroma(f, p[2] + q[2], p[1] + q[1], p[0] + q[0], &cb[i], &cr[i]);
    }
  }
}

void bgr4_422_deep(const ConversionRequest* r, Area area) {
  const FixedRgb f = fixed_rgb(r, r->chroma_bit_depth + 4);
  const int32_t pairs = area.width / 2;
  for (int32_t y = 0; y < area.height; ++y) {
    const auto [s, dy, du, dv] = deep_row(r, y);
    for (int32_t i = 0; i < pairs; ++i) {
      const uint8_t* p = s + 8 * i;
      dy[2 * i] = fixed_luma(f, p);
      dy[2 * i + 1] = fixed_luma(f, p + 4);
      // Chroma is taken from the left pixel alone, hence the larger chroma_shift above.
      fixed_chroma(f, p[2], p[1], p[0], &du[i], &dv[i]);
    }
  }
}

// ---- RGB dispatch ----------------------------------------------------------------------------

void rgb_to_420(ConversionRequest* r, int32_t format, CvtRowSlot frame_slot,
                CvtRowSlot field_slot) {
  // BGR4 is the one RGB format with a deep path. The test comes before the crop, so the request
  // reaches the stamp unchanged.
  if (deep(r) && format != kInputBGR4) {
    cvt_stamp_unsupported(r);
    return;
  }
  cvt_centre_crop(r, nullptr, format);
  if (deep(r)) {
    bgr4_420_deep(r);
    return;
  }
  uint8_t* planes[3] = {r->dst_y, r->dst_u, r->dst_v};
  // The nonzero flag selects pairing of neighbouring rows; zero selects pairing within each field.
  cvt_call_rows(r->frame_chroma ? frame_slot : field_slot, r->src, r->src_pitch, r->luma_stride,
                r->chroma_stride, planes, r->src_width, r->src_height);
}

void rgb_to_422(ConversionRequest* r, int32_t format, CvtRowSlot slot) {
  if (deep(r) && format != kInputBGR4) {
    cvt_stamp_unsupported(r);
    return;
  }
  // Every row keeps its own chroma here, so there is no frame or field choice, and the area is
  // passed on without moving src.
  const Area a = clamped_area(r);
  if (deep(r)) {
    bgr4_422_deep(r, a);
    return;
  }
  uint8_t* planes[3] = {r->dst_y, r->dst_u, r->dst_v};
  cvt_call_rows(slot, r->src, r->src_pitch, r->luma_stride, r->chroma_stride, planes, a.width,
                a.height);
}

// Sorts bytes 0, 1 and 2 of each pixel into the Y, U and V planes without any colour arithmetic;
// with bpp 4 the fourth byte is skipped. All three planes are full size and are stepped by
// luma_stride.
void unpack_444(ConversionRequest* r, int32_t bpp) {
  if (deep(r)) {
    cvt_stamp_unsupported(r);
    return;
  }
  const Area a = clamped_area(r);
  for (int32_t y = 0; y < a.height; ++y) {
    const uint8_t* s = row_at(r->src, r->src_pitch, y);
    uint8_t* dy = line_at(r->dst_y, r->luma_stride, y);
    uint8_t* du = line_at(r->dst_u, r->luma_stride, y);
    uint8_t* dv = line_at(r->dst_v, r->luma_stride, y);
    for (int32_t x = 0; x < a.width; ++x) {
      dy[x] = s[bpp * x];
      du[x] = s[bpp * x + 1];
      dv[x] = s[bpp * x + 2];
    }
  }
}

}  // namespace

void cvt_yv12_to_400(ConversionRequest* r) { planar_420(r, kInputYV12, false); }
void cvt_i420_to_400(ConversionRequest* r) { planar_420(r, kInputI420, false); }
void cvt_yv12_to_420(ConversionRequest* r) { planar_420(r, kInputYV12, true); }
void cvt_i420_to_420(ConversionRequest* r) { planar_420(r, kInputI420, true); }

void cvt_yuy2_to_400(ConversionRequest* r) { packed422_to_400(r, kInputYUY2, kOrderYuy2); }
void cvt_yvyu_to_400(ConversionRequest* r) { packed422_to_400(r, kInputYVYU, kOrderYvyu); }
void cvt_uyvy_to_400(ConversionRequest* r) { packed422_to_400(r, kInputUYVY, kOrderUyvy); }

void cvt_yuy2_to_420(ConversionRequest* r) { packed422_to_420(r, kInputYUY2, kOrderYuy2); }
void cvt_yvyu_to_420(ConversionRequest* r) {
  // Checked here because packed422_to_420 would take its widening path for a deep picture.
  if (deep(r)) {
    cvt_stamp_unsupported(r);
    return;
  }
  packed422_to_420(r, kInputYVYU, kOrderYvyu);
}
void cvt_uyvy_to_420(ConversionRequest* r) { packed422_to_420(r, kInputUYVY, kOrderUyvy); }

void cvt_yuy2_to_422(ConversionRequest* r) { packed422_to_422(r, kOrderYuy2); }
void cvt_yvyu_to_422(ConversionRequest* r) { packed422_to_422(r, kOrderYvyu); }
void cvt_uyvy_to_422(ConversionRequest* r) { packed422_to_422(r, kOrderUyvy); }

void cvt_vuya_to_420(ConversionRequest* r) {
  // Applied before the depth test, as vuya_420_deep reads the cropped size from the request as
  // well.
  cvt_centre_crop(r, nullptr, kInputVUYA);
  if (deep(r)) {
    vuya_420_deep(r);
    return;
  }
  uint8_t* planes[3] = {r->dst_y, r->dst_u, r->dst_v};
  cvt_call_rows(r->frame_chroma ? kRowsVuya_420Frame : kRowsVuya_420Field, r->src, r->src_pitch,
                r->luma_stride, r->chroma_stride, planes, r->src_width, r->src_height);
}

void cvt_vuya_to_422(ConversionRequest* r) {
  const Area a = clamped_area(r);
  if (deep(r)) {
    vuya_422_deep(r, a);
    return;
  }
  uint8_t* planes[3] = {r->dst_y, r->dst_u, r->dst_v};
  cvt_call_rows(kRowsVuya_422, r->src, r->src_pitch, r->luma_stride, r->chroma_stride, planes,
                a.width, a.height);
}

void cvt_bgr3_to_420(ConversionRequest* r) {
  rgb_to_420(r, kInputBGR3, kRowsBgr3_420Frame, kRowsBgr3_420Field);
}
void cvt_bgr4_to_420(ConversionRequest* r) {
  rgb_to_420(r, kInputBGR4, kRowsBgr4_420Frame, kRowsBgr4_420Field);
}
void cvt_r24c_to_420(ConversionRequest* r) {
  rgb_to_420(r, kInputR24C, kRowsR24c_420Frame, kRowsR24c_420Field);
}
void cvt_r32c_to_420(ConversionRequest* r) {
  rgb_to_420(r, kInputR32C, kRowsR32c_420Frame, kRowsR32c_420Field);
}
void cvt_bgr3_to_422(ConversionRequest* r) { rgb_to_422(r, kInputBGR3, kRowsBgr3_422); }
void cvt_bgr4_to_422(ConversionRequest* r) { rgb_to_422(r, kInputBGR4, kRowsBgr4_422); }
void cvt_r24c_to_422(ConversionRequest* r) { rgb_to_422(r, kInputR24C, kRowsR24c_422); }
void cvt_r32c_to_422(ConversionRequest* r) { rgb_to_422(r, kInputR32C, kRowsR32c_422); }

void cvt_i444_to_444(ConversionRequest* r) {
  const Area a = clamped_area(r);
  // Distance between planes in bytes. It uses the full source height, since a clamped height would
  // point into the middle of a plane when the source is taller than the coded picture.
  const ptrdiff_t plane = static_cast<ptrdiff_t>(r->src_height) * r->src_pitch;
  if (!deep(r)) {
    copy_rows(r->dst_y, r->luma_stride, r->src, r->src_pitch, a.width, a.height);
    copy_rows(r->dst_u, r->chroma_stride, r->src + plane, r->src_pitch, a.width, a.height);
    copy_rows(r->dst_v, r->chroma_stride, r->src + 2 * plane, r->src_pitch, a.width, a.height);
    return;
  }
  // 16-bit little-endian samples, rows src_pitch bytes apart. Samples above the picture's
  // depth are limited to its largest value: later stages index tables by sample differences.
  const int32_t luma_max = (1 << r->luma_bit_depth) - 1;
  const int32_t chroma_max = (1 << r->chroma_bit_depth) - 1;
  uint16_t* const dst[3] = {r->dst16_y, r->dst16_u, r->dst16_v};
  // Luma and chroma may differ in depth and stride, so both are chosen per plane.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t stride = p == 0 ? r->luma_stride : r->chroma_stride;
    const int32_t max = p == 0 ? luma_max : chroma_max;
    for (int32_t y = 0; y < a.height; ++y) {
      const uint8_t* s = r->src + p * plane + static_cast<ptrdiff_t>(r->src_pitch) * y;
      uint16_t* d = line_at(dst[p], stride, y);
      for (int32_t x = 0; x < a.width; ++x) {
        // Putting the sample together from bytes works for any host byte order and source
        // alignment. At 10 bits, the bytes 0xFF and 0x0F make 4095, which is limited to 1023.
        d[x] = clip_to(s[2 * x] | (s[2 * x + 1] << 8), max);
      }
    }
  }
}

void cvt_unpack_packed444_3byte(ConversionRequest* r) { unpack_444(r, 3); }
void cvt_unpack_packed444_4byte(ConversionRequest* r) { unpack_444(r, 4); }
