// Converters of the host formats whose samples are not bytes: packed 10-bit v210, planar 10-bit
// with the significant bits first, and the floating-point formats Y32F (Cr, Cb, Y) and B32F
// (B, G, R). Each has an 8-bit path (luma depth 8) and a 16-bit path with the same arithmetic.
// None crops: each takes the top-left part of the source that fits the coded picture.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "kernels/cvt_formats.h"

namespace {

struct Area {
  int32_t width;
  int32_t height;
};
Area clamped_area(const ConversionRequest* r) {
  return {std::min(r->src_width, r->coded_width), std::min(r->src_height, r->coded_height)};
}

// The slot's planes in the sample type of the picture.
template <typename T>
struct Planes {
  T* y;
  T* u;
  T* v;
  int32_t luma_stride;
  int32_t chroma_stride;
  T* luma_row(int32_t row) const { return y + static_cast<ptrdiff_t>(luma_stride) * row; }
  T* cb_row(int32_t row) const { return u + static_cast<ptrdiff_t>(chroma_stride) * row; }
  T* cr_row(int32_t row) const { return v + static_cast<ptrdiff_t>(chroma_stride) * row; }
};

Planes<uint8_t> planes8(const ConversionRequest* r) {
  return {r->dst_y, r->dst_u, r->dst_v, r->luma_stride, r->chroma_stride};
}
Planes<uint16_t> planes16(const ConversionRequest* r) {
  return {r->dst16_y, r->dst16_u, r->dst16_v, r->luma_stride, r->chroma_stride};
}

bool deep(const ConversionRequest* r) { return r->luma_bit_depth > 8; }
int32_t plane_depth(const ConversionRequest* r) { return deep(r) ? r->luma_bit_depth : 8; }

// ---- 10-bit samples --------------------------------------------------------------------------

// A 10-bit sample into depth d (8 to 10), rounded to nearest and limited to the depth's range:
// 1022 and 1023 give 255 at 8 bits, 1023 gives 511 at 9 bits.
struct TenBitScale {
  int32_t depth;
  int32_t max;
  uint16_t one(int32_t x) const {
    if (depth >= 10) return static_cast<uint16_t>(x);
    const int32_t v = (x + (1 << (9 - depth))) >> (10 - depth);
    return static_cast<uint16_t>(std::min(v, max));
  }
  uint16_t avg(int32_t a, int32_t b) const {
    const int32_t v = (a + b + (1 << (10 - depth))) >> (11 - depth);
    return static_cast<uint16_t>(std::min(v, max));
  }
};
TenBitScale ten_bit_scale(const ConversionRequest* r) {
  const int32_t d = plane_depth(r);
  return {d, (1 << d) - 1};
}

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The six luma samples and three chroma pairs of a v210 group of four little-endian words.
struct V210Group {
  uint32_t y[6], u[3], v[3];
};
V210Group v210_group(const uint8_t* g) {
  const uint32_t w0 = load_le32(g), w1 = load_le32(g + 4), w2 = load_le32(g + 8),
                 w3 = load_le32(g + 12);
  return {{(w0 >> 10) & 0x3FF, w1 & 0x3FF, (w1 >> 20) & 0x3FF, (w2 >> 10) & 0x3FF, w3 & 0x3FF,
           (w3 >> 20) & 0x3FF},
          {w0 & 0x3FF, (w1 >> 10) & 0x3FF, (w2 >> 20) & 0x3FF},
          {(w0 >> 20) & 0x3FF, w2 & 0x3FF, (w3 >> 10) & 0x3FF}};
}

// One row of v210 unpacked: luma for width pixels, chroma for width / 2 pairs. The last,
// partial group converts its first width mod 6 pixels.
template <typename T>
void v210_unpack_row(const uint8_t* s, int32_t width, T* y, T* cb, T* cr) {
  for (int32_t x = 0; x < width; x += 6) {
    const V210Group g = v210_group(s + (x / 6) * 16);
    const int32_t count = width - x < 6 ? width - x : 6;
    for (int32_t i = 0; i < count; ++i) y[x + i] = static_cast<T>(g.y[i]);
    for (int32_t k = 0; k < count / 2; ++k) {
      cb[x / 2 + k] = static_cast<T>(g.u[k]);
      cr[x / 2 + k] = static_cast<T>(g.v[k]);
    }
  }
}

// layout: 0 luma only, 1 4:2:0 (rows 2k and 2k + 1 averaged), 2 4:2:2.
template <typename T>
void v210_convert(const ConversionRequest* r, Planes<T> p, int32_t layout) {
  const Area a = clamped_area(r);
  if (a.width <= 0 || a.height <= 0) return;
  const TenBitScale sc = ten_bit_scale(r);
  // Unpacked rows, sized from the converted width (never from the host's pitch).
  const size_t n = static_cast<size_t>(a.width) + 6;
  uint16_t* buf = new (std::nothrow) uint16_t[4 * n];
  if (!buf) return;
  uint16_t *y = buf, *cb = buf + n, *cr = buf + 2 * n, *prev = buf + 3 * n;
  const int32_t pairs = a.width / 2;
  if constexpr (sizeof(T) == 2) {
    // 10-bit 4:2:2 takes the samples as they are: unpacked straight into the slot's rows.
    if (sc.depth == 10 && layout == 2) {
      for (int32_t row = 0; row < a.height; ++row) {
        v210_unpack_row(r->src + static_cast<ptrdiff_t>(r->src_pitch) * row, a.width,
                        p.luma_row(row), p.cb_row(row), p.cr_row(row));
      }
      delete[] buf;
      return;
    }
  }
  for (int32_t row = 0; row < a.height; ++row) {
    v210_unpack_row(r->src + static_cast<ptrdiff_t>(r->src_pitch) * row, a.width, y, cb, cr);
    T* dy = p.luma_row(row);
    for (int32_t x = 0; x < a.width; ++x) dy[x] = static_cast<T>(sc.one(y[x]));
    if (layout == 2) {
      T* du = p.cb_row(row);
      T* dv = p.cr_row(row);
      for (int32_t k = 0; k < pairs; ++k) {
        du[k] = static_cast<T>(sc.one(cb[k]));
        dv[k] = static_cast<T>(sc.one(cr[k]));
      }
    } else if (layout == 1) {
      if ((row & 1) == 0) {
        // Keep the even row's chroma, Cb then Cr, for the odd row below.
        for (int32_t k = 0; k < pairs; ++k) {
          prev[2 * k] = cb[k];
          prev[2 * k + 1] = cr[k];
        }
      } else {
        T* du = p.cb_row(row / 2);
        T* dv = p.cr_row(row / 2);
        for (int32_t k = 0; k < pairs; ++k) {
          du[k] = static_cast<T>(sc.avg(prev[2 * k], cb[k]));
          dv[k] = static_cast<T>(sc.avg(prev[2 * k + 1], cr[k]));
        }
      }
    }
  }
  delete[] buf;
}

template <typename T>
void planar10_convert(const ConversionRequest* r, Planes<T> p) {
  const Area a = clamped_area(r);
  const TenBitScale sc = ten_bit_scale(r);
  const ptrdiff_t pitch = r->src_pitch, cpitch = r->src_pitch / 2;
  const uint8_t* cb_plane = r->src + static_cast<ptrdiff_t>(r->src_height) * pitch;
  const uint8_t* cr_plane = cb_plane + static_cast<ptrdiff_t>(r->src_height / 2) * cpitch;
  auto plane = [&](const uint8_t* src, ptrdiff_t sp, T* dst, int32_t stride, int32_t w, int32_t h) {
    for (int32_t row = 0; row < h; ++row) {
      const uint8_t* s = src + sp * row;
      T* d = dst + static_cast<ptrdiff_t>(stride) * row;
      for (int32_t x = 0; x < w; ++x)
        d[x] = static_cast<T>(sc.one(s[2 * x] * 4 + (s[2 * x + 1] >> 6)));
    }
  };
  plane(r->src, pitch, p.y, p.luma_stride, a.width, a.height);
  plane(cb_plane, cpitch, p.u, p.chroma_stride, a.width / 2, a.height / 2);
  plane(cr_plane, cpitch, p.v, p.chroma_stride, a.width / 2, a.height / 2);
}

// ---- floating point --------------------------------------------------------------------------

// A host float made safe for the arithmetic: NaN counts as 0 and the magnitude is limited, so
// infinities and huge values clip like any other out-of-range sample.
float load_sample(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  // Written as selections so that the compiler keeps them free of branches.
  f = f == f ? f : 0.0f;
  f = f > -65536.0f ? f : -65536.0f;
  return f < 65536.0f ? f : 65536.0f;
}

// Truncation toward zero, then clipping to 0 .. max.
int32_t to_sample(float v, int32_t max) {
  const float top = static_cast<float>(max);
  v = v > 0.0f ? v : 0.0f;
  v = v < top ? v : top;
  return static_cast<int32_t>(v);
}

struct FloatPixel {
  float c0, c1, c2;  // Y32F: Cr, Cb, Y; B32F: B, G, R
};
FloatPixel load_pixel(const uint8_t* p) {
  return {load_sample(p), load_sample(p + 4), load_sample(p + 8)};
}

struct FloatConsts {
  int32_t luma_max, chroma_max;
  // Y32F
  float ly, oy, lc, oc, lc4;
  // B32F: luma weights, chroma weights for one pixel (1) and for sums of two (2).
  float kr, kg, kb;
  float cb1[3], cr1[3], cb2[3], cr2[3];
};

FloatConsts float_consts(const ConversionRequest* r) {
  const int32_t dy = plane_depth(r);
  const int32_t dc = deep(r) ? r->chroma_bit_depth : 8;
  FloatConsts c;
  c.luma_max = (1 << dy) - 1;
  c.chroma_max = (1 << dc) - 1;
  const float ey = static_cast<float>(1 << (dy - 8));
  const float ec = static_cast<float>(1 << (dc - 8));
  c.ly = 219.0f * ey;
  c.oy = 16.0f * ey + 0.5f;
  c.lc = 224.0f * ec;
  c.oc = 128.0f * ec + 0.5f;
  c.lc4 = 224.0f * ec * 0.25f;
  const float sy = static_cast<float>(1 << dy);
  c.kr = sy * 0.299f * 0.85882354f;
  c.kg = sy * 0.58699995f * 0.85882354f;
  c.kb = sy * 0.114f * 0.85882354f;
  const float cbw[3] = {-0.16873589f, -0.33126408f, 0.5f};  // R, G, B
  const float crw[3] = {0.5f, -0.41868758f, -0.08131241f};
  const float s1 = static_cast<float>(1 << dc), s2 = static_cast<float>(1 << (dc - 1));
  for (int i = 0; i < 3; ++i) {
    c.cb1[i] = s1 * cbw[i] * 0.8784314f;
    c.cr1[i] = s1 * crw[i] * 0.8784314f;
    c.cb2[i] = s2 * cbw[i] * 0.8784314f;
    c.cr2[i] = s2 * crw[i] * 0.8784314f;
  }
  return c;
}

const uint8_t* float_row(const ConversionRequest* r, int32_t row) {
  // The pitch is taken as a whole number of floats.
  return r->src + static_cast<ptrdiff_t>(r->src_pitch / 4) * 4 * row;
}

int32_t y32f_luma(const FloatConsts& c, const FloatPixel& p) {
  return to_sample(c.ly * p.c2 + c.oy, c.luma_max);
}
int32_t b32f_luma(const FloatConsts& c, const FloatPixel& p) {
  return to_sample(c.kr * p.c2 + c.kg * p.c1 + c.kb * p.c0 + c.oy, c.luma_max);
}
// B32F chroma of (R, G, B) with weights w.
int32_t b32f_chroma(const FloatConsts& c, const float* w, float red, float green, float blue) {
  return to_sample(w[0] * red + w[1] * green + w[2] * blue + c.oc, c.chroma_max);
}

// layout 1 4:2:0, 2 4:2:2, 3 4:4:4.
template <typename T, bool Rgb>
void float_convert(const ConversionRequest* r, Planes<T> p, int32_t layout) {
  const Area a = clamped_area(r);
  const FloatConsts c = float_consts(r);
  auto luma = [&](const FloatPixel& px) { return Rgb ? b32f_luma(c, px) : y32f_luma(c, px); };
  if (layout == 3 || layout == 2) {
    const int32_t step = layout == 3 ? 1 : 2;
    const int32_t width = layout == 3 ? a.width : (a.width / 2) * 2;
    for (int32_t row = 0; row < a.height; ++row) {
      const uint8_t* s = float_row(r, row);
      T* dy = p.luma_row(row);
      T* du = p.cb_row(row);
      T* dv = p.cr_row(row);
      for (int32_t x = 0; x < width; x += step) {
        const FloatPixel px = load_pixel(s + 16 * x);
        dy[x] = static_cast<T>(luma(px));
        if (step == 2) dy[x + 1] = static_cast<T>(luma(load_pixel(s + 16 * (x + 1))));
        const int32_t ci = x / step;
        if (Rgb) {
          du[ci] = static_cast<T>(b32f_chroma(c, c.cb1, px.c2, px.c1, px.c0));
          dv[ci] = static_cast<T>(b32f_chroma(c, c.cr1, px.c2, px.c1, px.c0));
        } else {
          du[ci] = static_cast<T>(to_sample(c.lc * px.c1 + c.oc, c.chroma_max));
          dv[ci] = static_cast<T>(to_sample(c.lc * px.c0 + c.oc, c.chroma_max));
        }
      }
    }
    return;
  }
  // 4:2:0: rows and pixels in pairs, chroma from both rows of the pair.
  const int32_t pairs = a.width / 2;
  for (int32_t k = 0; k < a.height / 2; ++k) {
    const uint8_t* s0 = float_row(r, 2 * k);
    const uint8_t* s1 = float_row(r, 2 * k + 1);
    T* y0 = p.luma_row(2 * k);
    T* y1 = p.luma_row(2 * k + 1);
    T* du = p.cb_row(k);
    T* dv = p.cr_row(k);
    for (int32_t i = 0; i < pairs; ++i) {
      const FloatPixel a0 = load_pixel(s0 + 32 * i), a1 = load_pixel(s0 + 32 * i + 16);
      const FloatPixel b0 = load_pixel(s1 + 32 * i), b1 = load_pixel(s1 + 32 * i + 16);
      y0[2 * i] = static_cast<T>(luma(a0));
      y0[2 * i + 1] = static_cast<T>(luma(a1));
      y1[2 * i] = static_cast<T>(luma(b0));
      y1[2 * i + 1] = static_cast<T>(luma(b1));
      if (Rgb) {
        const float red = a0.c2 + b0.c2, green = a0.c1 + b0.c1, blue = a0.c0 + b0.c0;
        du[i] = static_cast<T>(b32f_chroma(c, c.cb2, red, green, blue));
        dv[i] = static_cast<T>(b32f_chroma(c, c.cr2, red, green, blue));
      } else {
        const float cr = (a0.c0 + a1.c0) + (b0.c0 + b1.c0);
        const float cb = (a0.c1 + a1.c1) + (b0.c1 + b1.c1);
        du[i] = static_cast<T>(to_sample(cb * c.lc4 + c.oc, c.chroma_max));
        dv[i] = static_cast<T>(to_sample(cr * c.lc4 + c.oc, c.chroma_max));
      }
    }
  }
}

void v210(ConversionRequest* r, int32_t layout) {
  if (deep(r)) {
    v210_convert(r, planes16(r), layout);
  } else {
    v210_convert(r, planes8(r), layout);
  }
}

template <bool Rgb>
void float_format(ConversionRequest* r, int32_t layout) {
  if (deep(r)) {
    float_convert<uint16_t, Rgb>(r, planes16(r), layout);
  } else {
    float_convert<uint8_t, Rgb>(r, planes8(r), layout);
  }
}

}  // namespace

void cvt_v210_to_400(ConversionRequest* r) { v210(r, 0); }
void cvt_v210_to_420(ConversionRequest* r) { v210(r, 1); }
void cvt_v210_to_422(ConversionRequest* r) { v210(r, 2); }

void cvt_planar10_msb_to_420(ConversionRequest* r) {
  if (deep(r)) {
    planar10_convert(r, planes16(r));
  } else {
    planar10_convert(r, planes8(r));
  }
}

void cvt_y32f_to_420(ConversionRequest* r) { float_format<false>(r, 1); }
void cvt_y32f_to_422(ConversionRequest* r) { float_format<false>(r, 2); }
void cvt_y32f_to_444(ConversionRequest* r) { float_format<false>(r, 3); }
void cvt_b32f_to_420(ConversionRequest* r) { float_format<true>(r, 1); }
void cvt_b32f_to_422(ConversionRequest* r) { float_format<true>(r, 2); }
void cvt_b32f_to_444(ConversionRequest* r) { float_format<true>(r, 3); }
