// Picture import of every host format into every coded chroma layout, against a model written
// here from the formats' layouts and the BT.601 equations: converted cells within the rounding
// of their arithmetic, stamped cells carrying the bitmap and nothing else, and no sample written
// outside what the cell converts. Host pictures sit in heap blocks of exactly the bytes the
// format needs, so AddressSanitizer sees any read past them.
#include "input/picture_import.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bt601_model.h"
#include "common/conversion_request.h"
#include "kernels/cvt_formats.h"
#include "kernels/dispatch.h"

namespace {

constexpr int kSentinel8 = 0xA5;
constexpr int kSentinel16 = 0x5A5;

const char* const kFormatNames[kInputFormatCount] = {
    "YV12", "I420", "YUY2", "YVYU", "UYVY", "VUYA", "P444x3", "P444x4", "BGR3", "BGR4",
    "R24C", "R32C", "v210", "P10",  "Y32F", "B32F", "I422",   "I444",   "H264"};

// Which cells convert: C at every depth, 8 at 8 bits only (stamped deeper), S stamped, - empty.
// Rows by format, columns 4:0:0, 4:2:0, 4:2:2, 4:4:4, unpack.
const char* const kCells[kInputFormatCount] = {
    "88SSS", "88SSS", "8CCSS", "88CSS", "8CCSS", "SCCSS", "SSSS8", "SSSS8", "S88SS", "SCCSS",
    "S88SS", "S88SS", "CCCSS", "SCSSS", "SCCCS", "SCCCS", "SSSSS", "SSSCS", "-----"};

bool converts(int format, int layout, int depth) {
  const char c = kCells[format][layout];
  return c == 'C' || (c == '8' && depth == 8);
}

// ---- host pictures ---------------------------------------------------------------------------

// Samples of a host picture as the model reads them: per pixel luma and chroma (chroma of the
// pixel's pair or block for subsampled formats) or R, G, B.
struct HostPicture {
  int format = 0, width = 0, height = 0, pitch = 0, depth = 8;
  std::vector<double> c0, c1, c2;  // Y Cb Cr, or R G B
  std::vector<uint8_t> bytes;      // laid out for a positive pitch
  double& at(std::vector<double>& v, int x, int y) { return v[static_cast<size_t>(y) * width + x]; }
  double get(const std::vector<double>& v, int x, int y) const {
    return v[static_cast<size_t>(y) * width + x];
  }
};

// Bytes a row of the first plane takes: whole groups of `pixels` pixels, `bytes` bytes a group.
struct RowLayout {
  int pixels, bytes;
};
const RowLayout kRowLayouts[kInputFormatCount] = {
    {1, 1},   // YV12: a byte a luma sample
    {1, 1},   // I420
    {1, 2},   // YUY2: Y0 Cb Y1 Cr, two bytes a pixel (an odd last pixel takes two as well)
    {1, 2},   // YVYU
    {1, 2},   // UYVY
    {1, 4},   // VUYA
    {1, 3},   // packed 4:4:4, three bytes a pixel
    {1, 4},   // packed 4:4:4, four bytes a pixel
    {1, 3},   // BGR3
    {1, 4},   // BGR4
    {1, 3},   // R24C
    {1, 4},   // R32C
    {6, 16},  // v210: six pixels in four 32-bit words
    {1, 2},   // planar 10-bit: two bytes a sample
    {1, 16},  // Y32F: four floats a pixel
    {1, 16},  // B32F
    {1, 1},   // I422
    {1, 1},   // I444 at 8 bits (two bytes a sample deeper)
    {0, 0},   // H.264: no rows
};

int row_bytes_of(int format, int w, int depth) {
  const RowLayout l = kRowLayouts[format];
  if (l.pixels == 0) return 0;
  const int group_bytes = format == kInputI444 && depth > 8 ? 2 * l.bytes : l.bytes;
  return (w + l.pixels - 1) / l.pixels * group_bytes;
}

void put_float(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

// Random host picture of the format, its rows `pitch` bytes apart; the byte vector ends at the
// last byte the picture needs.
HostPicture make_host(int format, int w, int h, int pitch, int depth, std::mt19937& rng,
                      bool extremes = false) {
  HostPicture p;
  p.format = format;
  p.width = w;
  p.height = h;
  p.pitch = pitch;
  p.depth = depth;
  const size_t n = static_cast<size_t>(w) * h;
  p.c0.assign(n, 0);
  p.c1.assign(n, 0);
  p.c2.assign(n, 0);
  std::uniform_int_distribution<int> byte(0, 255), ten(0, 1023);
  std::uniform_real_distribution<float> unit(-0.1f, 1.1f), half(-0.6f, 0.6f);
  auto pick8 = [&] { return extremes ? (byte(rng) & 1 ? 255 : 0) : byte(rng); };
  auto pick10 = [&] {
    return extremes ? (byte(rng) & 1 ? 1023 : (byte(rng) & 1 ? 1022 : 0)) : ten(rng);
  };
  const int rb = row_bytes_of(format, w, depth);
  auto single_plane_size = [&] { return static_cast<size_t>(h - 1) * pitch + rb; };
  switch (format) {
    case kInputYV12:
    case kInputI420:
    case kInputPlanar10Msb: {
      const bool ten_bit = format == kInputPlanar10Msb;
      const int cp = pitch / 2, cw = w / 2, ch = h / 2;
      const size_t first = static_cast<size_t>(h) * pitch;
      const size_t second = first + static_cast<size_t>(ch) * cp;
      const size_t end = ch > 0 && cw > 0
                             ? second + static_cast<size_t>(ch - 1) * cp + (ten_bit ? 2 * cw : cw)
                             : single_plane_size();
      p.bytes.assign(end, 0x77);
      auto put = [&](size_t off, int v) {
        if (ten_bit) {
          p.bytes[off] = static_cast<uint8_t>(v >> 2);
          p.bytes[off + 1] = static_cast<uint8_t>((v & 3) << 6 | (byte(rng) & 0x3F));
        } else {
          p.bytes[off] = static_cast<uint8_t>(v);
        }
      };
      const int bps = ten_bit ? 2 : 1;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int v = ten_bit ? pick10() : pick8();
          put(static_cast<size_t>(y) * pitch + bps * x, v);
          p.at(p.c0, x, y) = v;
        }
      // Cb and Cr planes: YV12 stores Cr first.
      const bool cr_first = format == kInputYV12;
      for (int k = 0; k < ch; ++k)
        for (int i = 0; i < cw; ++i) {
          const int u = ten_bit ? pick10() : pick8(), v = ten_bit ? pick10() : pick8();
          put((cr_first ? second : first) + static_cast<size_t>(k) * cp + bps * i, u);
          put((cr_first ? first : second) + static_cast<size_t>(k) * cp + bps * i, v);
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              p.at(p.c1, 2 * i + dx, 2 * k + dy) = u;
              p.at(p.c2, 2 * i + dx, 2 * k + dy) = v;
            }
        }
      break;
    }
    case kInputI422: {
      const int cp = pitch / 2;
      p.bytes.assign(static_cast<size_t>(h) * pitch + static_cast<size_t>(h) * cp +
                         static_cast<size_t>(h - 1) * cp + w / 2,
                     0x55);
      break;
    }
    case kInputI444: {
      const bool wide = depth > 8;
      p.bytes.assign(static_cast<size_t>(2 * h) * pitch + single_plane_size(), 0);
      std::vector<double>* planes[3] = {&p.c0, &p.c1, &p.c2};
      std::uniform_int_distribution<int> any16(0, 65535);
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // Deep samples at the picture's depth, with an occasional value above it.
            int v = wide ? (byte(rng) < 8
                                ? any16(rng)
                                : std::uniform_int_distribution<int>(0, (1 << depth) - 1)(rng))
                         : pick8();
            const size_t off = static_cast<size_t>(c) * h * pitch + static_cast<size_t>(y) * pitch;
            if (wide) {
              p.bytes[off + 2 * x] = static_cast<uint8_t>(v);
              p.bytes[off + 2 * x + 1] = static_cast<uint8_t>(v >> 8);
            } else {
              p.bytes[off + x] = static_cast<uint8_t>(v);
            }
            p.at(*planes[c], x, y) = v;
          }
      break;
    }
    case kInputYUY2:
    case kInputYVYU:
    case kInputUYVY: {
      p.bytes.assign(single_plane_size(), 0x33);
      const int y0 = format == kInputUYVY ? 1 : 0, y1 = y0 + 2;
      const int u = format == kInputYUY2 ? 1 : (format == kInputYVYU ? 3 : 0);
      const int v = format == kInputYUY2 ? 3 : (format == kInputYVYU ? 1 : 2);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bytes.data() + static_cast<size_t>(y) * pitch;
        for (int i = 0; i < w / 2; ++i) {
          const int a = pick8(), b = pick8(), cb = pick8(), cr = pick8();
          row[4 * i + y0] = static_cast<uint8_t>(a);
          row[4 * i + y1] = static_cast<uint8_t>(b);
          row[4 * i + u] = static_cast<uint8_t>(cb);
          row[4 * i + v] = static_cast<uint8_t>(cr);
          p.at(p.c0, 2 * i, y) = a;
          p.at(p.c0, 2 * i + 1, y) = b;
          p.at(p.c1, 2 * i, y) = p.at(p.c1, 2 * i + 1, y) = cb;
          p.at(p.c2, 2 * i, y) = p.at(p.c2, 2 * i + 1, y) = cr;
        }
        // The odd last pixel of an odd width: two bytes of a pair that is never converted.
        for (int b = 4 * (w / 2); b < rb; ++b) row[b] = static_cast<uint8_t>(byte(rng));
      }
      break;
    }
    case kInputV210: {
      p.bytes.assign(single_plane_size(), 0);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bytes.data() + static_cast<size_t>(y) * pitch;
        for (int g = 0; g * 6 < w; ++g) {
          int ys[6], us[3], vs[3];
          for (int& s : ys) s = pick10();
          for (int& s : us) s = pick10();
          for (int& s : vs) s = pick10();
          const uint32_t words[4] = {
              static_cast<uint32_t>(us[0] | ys[0] << 10 | vs[0] << 20) | (byte(rng) & 3u) << 30,
              static_cast<uint32_t>(ys[1] | us[1] << 10 | ys[2] << 20),
              static_cast<uint32_t>(vs[1] | ys[3] << 10 | us[2] << 20),
              static_cast<uint32_t>(ys[4] | vs[2] << 10 | ys[5] << 20) | (byte(rng) & 3u) << 30};
          for (int k = 0; k < 4; ++k)
            for (int b = 0; b < 4; ++b)
              row[16 * g + 4 * k + b] = static_cast<uint8_t>(words[k] >> (8 * b));
          for (int i = 0; i < 6 && 6 * g + i < w; ++i) {
            const int x = 6 * g + i;
            p.at(p.c0, x, y) = ys[i];
            p.at(p.c1, x, y) = us[i / 2];
            p.at(p.c2, x, y) = vs[i / 2];
          }
        }
      }
      break;
    }
    case kInputY32F:
    case kInputB32F: {
      p.bytes.assign(single_plane_size(), 0);
      const bool rgb = format == kInputB32F;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bytes.data() + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
          float f[4];
          f[0] = rgb ? unit(rng) : half(rng);  // B or Cr
          f[1] = rgb ? unit(rng) : half(rng);  // G or Cb
          f[2] = unit(rng);                    // R or Y
          p.at(p.c0, x, y) = f[2];
          p.at(p.c1, x, y) = f[1];
          p.at(p.c2, x, y) = f[0];
          f[3] = 12345.0f;
          for (int k = 0; k < 4; ++k) put_float(row + 16 * x + 4 * k, f[k]);
        }
      }
      break;
    }
    default: {  // one pixel of bpp bytes: VUYA, packed 4:4:4, RGB
      p.bytes.assign(single_plane_size(), 0);
      const int bpp = rb / w;
      for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bytes.data() + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
          uint8_t* px = row + bpp * x;
          // Studio-range RGB stays within its nominal 16..235.
          const bool studio = format == kInputR24C || format == kInputR32C;
          for (int k = 0; k < bpp; ++k)
            px[k] = static_cast<uint8_t>(studio && k < 3 ? 16 + pick8() * 219 / 255 : pick8());
          // Y Cb Cr in that byte order for packed 4:4:4; VUYA (Cr Cb Y) and B G R reversed.
          const bool reversed = format != kInputPacked444x3 && format != kInputPacked444x4;
          p.at(p.c0, x, y) = px[reversed ? 2 : 0];
          p.at(p.c1, x, y) = px[1];
          p.at(p.c2, x, y) = px[reversed ? 0 : 2];
        }
      }
      break;
    }
  }
  return p;
}

// ---- the slot ------------------------------------------------------------------------------

struct Slot {
  int cw, ch, layout, depth, ls, cs, chroma_w, chroma_h;
  std::vector<uint8_t> p8[3];
  std::vector<uint16_t> p16[3];

  Slot(int w, int h, int lay, int d) : cw(w), ch(h), layout(lay), depth(d) {
    ls = w + 16;
    chroma_w = lay == kLayout444 || lay == kLayoutUnpack ? w : w / 2;
    chroma_h = lay == kLayout420 || lay == kLayout400 ? h / 2 : h;
    // The chroma stride is deliberately not half the luma stride.
    cs = lay == kLayoutUnpack ? ls : chroma_w + 4;
    for (int p = 0; p < 3; ++p) {
      const size_t size = p == 0 ? static_cast<size_t>(ls) * h : static_cast<size_t>(cs) * chroma_h;
      p8[p].assign(d > 8 ? 0 : size, kSentinel8);
      p16[p].assign(d > 8 ? size : 0, kSentinel16);
    }
  }
  int stride(int p) const { return p == 0 ? ls : cs; }
  int get(int p, int x, int y) const {
    const size_t i = static_cast<size_t>(y) * stride(p) + x;
    return depth > 8 ? p16[p][i] : p8[p][i];
  }
  int sentinel() const { return depth > 8 ? kSentinel16 : kSentinel8; }
  int plane_w(int p) const { return p == 0 ? cw : chroma_w; }
  int plane_h(int p) const { return p == 0 ? ch : chroma_h; }
};

ConversionRequest make_request(Slot& s, const uint8_t* src, int64_t size, int w, int h, int pitch,
                               int frame_chroma) {
  ConversionRequest r{};
  if (s.depth > 8) {
    r.dst16_y = s.p16[0].data();
    r.dst16_u = s.p16[1].data();
    r.dst16_v = s.p16[2].data();
  } else {
    r.dst_y = s.p8[0].data();
    r.dst_u = s.p8[1].data();
    r.dst_v = s.p8[2].data();
  }
  r.src = src;
  r.coded_width = s.cw;
  r.coded_height = s.ch;
  r.luma_stride = s.ls;
  r.chroma_stride = s.cs;
  r.src_width = w;
  r.src_height = h;
  r.src_pitch = pitch;
  r.frame_chroma = frame_chroma;
  r.luma_bit_depth = s.depth;
  r.chroma_bit_depth = s.depth;
  r.src_size = size;
  return r;
}

// A heap copy of exactly the host picture's bytes.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[bytes.size()]);
  std::memcpy(b.get(), bytes.data(), bytes.size());
  return b;
}

// ---- the model ------------------------------------------------------------------------------

// Expected value and allowed difference of every slot sample; NaN = keeps the sentinel.
struct Expected {
  std::vector<double> value[3];
  std::vector<double> tol[3];
  Slot* slot;
  explicit Expected(Slot& s) : slot(&s) {
    for (int p = 0; p < 3; ++p) {
      const size_t n = static_cast<size_t>(s.plane_w(p)) * s.plane_h(p);
      value[p].assign(n, NAN);
      tol[p].assign(n, 0.0);
    }
  }
  void set(int p, int x, int y, double v, double t = 0.0) {
    ASSERT_LT(x, slot->plane_w(p));
    ASSERT_LT(y, slot->plane_h(p));
    const size_t i = static_cast<size_t>(y) * slot->plane_w(p) + x;
    value[p][i] = v;
    tol[p][i] = t;
  }
};

int crop_off(int src, int coded) {
  const int excess = src - coded;
  // Half the excess, made even.
  return excess <= 1 ? 0 : ((excess / 2) + 1) / 2 * 2;
}

bool crops(int format, int layout) {
  if (layout == kLayout400) return format <= kInputUYVY;
  if (layout == kLayout420)
    return format <= kInputVUYA || (format >= kInputBGR3 && format <= kInputR32C);
  return false;
}

double clip(double v, int depth) {
  return std::clamp(v, 0.0, static_cast<double>((1 << depth) - 1));
}

// 10-bit sample into depth d, rounded, saturating.
double scale10(double x, int d) {
  if (d == 10) return x;
  return std::min(std::floor((x + (1 << (9 - d))) / (1 << (10 - d))),
                  static_cast<double>((1 << d) - 1));
}
double avg10(double a, double b, int d) {
  return std::min(std::floor((a + b + (1 << (10 - d))) / (1 << (11 - d))),
                  static_cast<double>((1 << d) - 1));
}

void model(const HostPicture& hp, Slot& s, int frame_chroma, Expected& e) {
  const int f = hp.format, lay = s.layout, d = s.depth, shift = d - 8;
  const double mul = 1 << shift;
  if (!converts(f, lay, d)) {
    if (s.cw < 73 || s.ch < 42) return;
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 56; ++c) {
        const bool on = (unsupported_format_bitmap[r][c / 8] >> (7 - c % 8)) & 1;
        e.set(0, 16 + c, 16 + r, on ? (1 << d) - 1 : 0);
      }
    return;
  }
  int ox = 0, oy = 0;
  if (crops(f, lay)) {
    ox = crop_off(hp.width, s.cw);
    oy = crop_off(hp.height, s.ch);
  }
  const int w = std::min(hp.width, s.cw), h = std::min(hp.height, s.ch);
  auto Y = [&](int x, int y) { return hp.get(hp.c0, x + ox, y + oy); };
  auto U = [&](int x, int y) { return hp.get(hp.c1, x + ox, y + oy); };
  auto V = [&](int x, int y) { return hp.get(hp.c2, x + ox, y + oy); };
  const bool packed422 = f == kInputYUY2 || f == kInputYVYU || f == kInputUYVY;
  const bool rgb8 = f >= kInputBGR3 && f <= kInputR32C;
  const bool studio = f == kInputR24C || f == kInputR32C;
  const bool deep = d > 8;
  // Rows of chroma row k of a 4:2:0 conversion.
  auto rows_of = [&](int k, bool field, int* a, int* b) {
    if (field) {
      *a = 4 * (k / 2) + (k & 1);
      *b = *a + 2;
    } else {
      *a = 2 * k;
      *b = 2 * k + 1;
    }
  };
  auto chroma_rows_420 = [&](bool field) { return field ? 2 * (h / 4) : h / 2; };
  auto yuv_rgb = [&](int x, int y) {
    return studio ? bt601::from_studio_rgb(Y(x, y), U(x, y), V(x, y))
                  : bt601::from_full_rgb(Y(x, y), U(x, y), V(x, y));
  };

  if (f == kInputYV12 || f == kInputI420) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) e.set(0, x, y, Y(x, y));
    if (lay == kLayout420)
      for (int k = 0; k < h / 2; ++k)
        for (int i = 0; i < w / 2; ++i) {
          e.set(1, i, k, U(2 * i, 2 * k));
          e.set(2, i, k, V(2 * i, 2 * k));
        }
    return;
  }
  if (packed422 && lay == kLayout400) {
    for (int y = 0; y < 2 * (h / 2); ++y)
      for (int x = 0; x < 2 * (w / 2); ++x) e.set(0, x, y, Y(x, y));
    return;
  }
  if ((packed422 || f == kInputVUYA || rgb8) && lay == kLayout420) {
    const bool field = !deep && frame_chroma == 0;
    const int luma_rows = packed422 && deep ? h : (field ? 4 * (h / 4) : 2 * (h / 2));
    for (int y = 0; y < luma_rows; ++y)
      for (int x = 0; x < 2 * (w / 2); ++x)
        e.set(0, x, y, rgb8 ? yuv_rgb(x, y).y * mul : Y(x, y) * mul, rgb8 ? 0.56 * mul : 0);
    for (int k = 0; k < chroma_rows_420(field); ++k) {
      int a, b;
      rows_of(k, field, &a, &b);
      for (int i = 0; i < w / 2; ++i) {
        const int x = 2 * i;
        if (packed422) {
          e.set(1, i, k, std::floor((U(x, a) + U(x, b)) * mul / 2));
          e.set(2, i, k, std::floor((V(x, a) + V(x, b)) * mul / 2));
        } else if (f == kInputVUYA) {
          const double su = U(x, a) + U(x + 1, a) + U(x, b) + U(x + 1, b);
          const double sv = V(x, a) + V(x + 1, a) + V(x, b) + V(x + 1, b);
          e.set(1, i, k, std::floor((su * mul + 2) / 4));
          e.set(2, i, k, std::floor((sv * mul + 2) / 4));
        } else if (!deep) {
          const bt601::Yuv p0 = yuv_rgb(x, a), p1 = yuv_rgb(x + 1, a), p2 = yuv_rgb(x, b),
                           p3 = yuv_rgb(x + 1, b);
          e.set(1, i, k, (p0.cb + p1.cb + p2.cb + p3.cb) / 4, 0.75);
          e.set(2, i, k, (p0.cr + p1.cr + p2.cr + p3.cr) / 4, 0.75);
        } else {  // BGR4 deep: the left pixels of both rows
          const bt601::Yuv p0 = yuv_rgb(x, a), p2 = yuv_rgb(x, b);
          e.set(1, i, k, (p0.cb + p2.cb) / 2 * mul, 0.56 * mul);
          e.set(2, i, k, (p0.cr + p2.cr) / 2 * mul, 0.56 * mul);
        }
      }
    }
    return;
  }
  if ((packed422 || f == kInputVUYA || rgb8) && lay == kLayout422) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < 2 * (w / 2); ++x)
        e.set(0, x, y, rgb8 ? yuv_rgb(x, y).y * mul : Y(x, y) * mul, rgb8 ? 0.56 * mul : 0);
      for (int i = 0; i < w / 2; ++i) {
        const int x = 2 * i;
        if (packed422) {
          e.set(1, i, y, U(x, y) * mul);
          e.set(2, i, y, V(x, y) * mul);
        } else if (f == kInputVUYA) {
          e.set(1, i, y, std::floor((U(x, y) + U(x + 1, y) + 1) / 2) * mul);
          e.set(2, i, y, std::floor((V(x, y) + V(x + 1, y) + 1) / 2) * mul);
        } else if (!deep) {
          const bt601::Yuv p0 = yuv_rgb(x, y), p1 = yuv_rgb(x + 1, y);
          e.set(1, i, y, (p0.cb + p1.cb) / 2, 0.75);
          e.set(2, i, y, (p0.cr + p1.cr) / 2, 0.75);
        } else {
          const bt601::Yuv p0 = yuv_rgb(x, y);
          e.set(1, i, y, p0.cb * mul, 0.56 * mul);
          e.set(2, i, y, p0.cr * mul, 0.56 * mul);
        }
      }
    }
    return;
  }
  if (lay == kLayoutUnpack || f == kInputI444) {
    const double max = (1 << d) - 1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        e.set(0, x, y, std::min(Y(x, y), max));
        e.set(1, x, y, std::min(U(x, y), max));
        e.set(2, x, y, std::min(V(x, y), max));
      }
    return;
  }
  if (f == kInputV210) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) e.set(0, x, y, scale10(Y(x, y), d));
    if (lay == kLayout422)
      for (int y = 0; y < h; ++y)
        for (int i = 0; i < w / 2; ++i) {
          e.set(1, i, y, scale10(U(2 * i, y), d));
          e.set(2, i, y, scale10(V(2 * i, y), d));
        }
    if (lay == kLayout420)
      for (int k = 0; k < h / 2; ++k)
        for (int i = 0; i < w / 2; ++i) {
          e.set(1, i, k, avg10(U(2 * i, 2 * k), U(2 * i, 2 * k + 1), d));
          e.set(2, i, k, avg10(V(2 * i, 2 * k), V(2 * i, 2 * k + 1), d));
        }
    return;
  }
  if (f == kInputPlanar10Msb) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) e.set(0, x, y, scale10(Y(x, y), d));
    for (int k = 0; k < h / 2; ++k)
      for (int i = 0; i < w / 2; ++i) {
        e.set(1, i, k, scale10(U(2 * i, 2 * k), d));
        e.set(2, i, k, scale10(V(2 * i, 2 * k), d));
      }
    return;
  }
  // Y32F and B32F: float arithmetic rounded to nearest, clipped to the depth.
  const bool rgbf = f == kInputB32F;
  auto fy = [&](int x, int y) {
    // B32F's scale is 256 to the unit (white gives 236 at 8 bits, as the format defines).
    const double v = rgbf ? bt601::from_full_rgb(256 * Y(x, y), 256 * U(x, y), 256 * V(x, y)).y
                          : 16 + 219 * Y(x, y);
    return clip(v * mul, d);
  };
  auto fc = [&](int x, int y, int which) {
    if (rgbf) {
      const bt601::Yuv c = bt601::from_full_rgb(256 * Y(x, y), 256 * U(x, y), 256 * V(x, y));
      return which == 1 ? c.cb : c.cr;
    }
    return 128 + 224 * (which == 1 ? U(x, y) : V(x, y));
  };
  const double ft = 0.51;
  if (lay == kLayout444) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        e.set(0, x, y, fy(x, y), ft);
        e.set(1, x, y, clip(fc(x, y, 1) * mul, d), ft);
        e.set(2, x, y, clip(fc(x, y, 2) * mul, d), ft);
      }
    return;
  }
  if (lay == kLayout422) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < 2 * (w / 2); ++x) e.set(0, x, y, fy(x, y), ft);
      for (int i = 0; i < w / 2; ++i) {
        e.set(1, i, y, clip(fc(2 * i, y, 1) * mul, d), ft);
        e.set(2, i, y, clip(fc(2 * i, y, 2) * mul, d), ft);
      }
    }
    return;
  }
  for (int y = 0; y < 2 * (h / 2); ++y)
    for (int x = 0; x < 2 * (w / 2); ++x) e.set(0, x, y, fy(x, y), ft);
  for (int k = 0; k < h / 2; ++k)
    for (int i = 0; i < w / 2; ++i) {
      for (int which = 1; which <= 2; ++which) {
        double v;
        if (rgbf) {
          v = (fc(2 * i, 2 * k, which) + fc(2 * i, 2 * k + 1, which)) / 2;
        } else {
          v = (fc(2 * i, 2 * k, which) + fc(2 * i + 1, 2 * k, which) + fc(2 * i, 2 * k + 1, which) +
               fc(2 * i + 1, 2 * k + 1, which)) /
              4;
        }
        e.set(which, i, k, clip(v * mul, d), ft);
      }
    }
}

// Compares the slot with the model; returns the number of mismatches (reporting a few).
int compare(const Slot& s, const Expected& e, const std::string& what) {
  int bad = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < s.plane_h(p); ++y)
      for (int x = 0; x < s.plane_w(p); ++x) {
        const size_t i = static_cast<size_t>(y) * s.plane_w(p) + x;
        const double want = e.value[p][i];
        const int got = s.get(p, x, y);
        const bool ok =
            std::isnan(want) ? got == s.sentinel() : std::fabs(got - want) <= e.tol[p][i] + 1e-9;
        if (!ok && ++bad <= 3) {
          ADD_FAILURE() << what << " plane " << p << " at (" << x << ", " << y << "): got " << got
                        << ", want " << (std::isnan(want) ? s.sentinel() : want) << " +- "
                        << e.tol[p][i];
        }
      }
  return bad;
}

class PictureImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { eng_install_kernels(6); }
};

int pitch_for(int format, int w, int depth, int pad) {
  const int rb = row_bytes_of(format, w, depth);
  if (format == kInputY32F || format == kInputB32F) return rb + 4 * pad;
  if (format <= kInputI420 || format == kInputPlanar10Msb || format == kInputI422 ||
      format == kInputI444)
    return rb + 2 * pad;  // chroma planes take half the pitch
  return rb + pad;
}

struct SizeCase {
  int src_w, src_h;
  const char* name;
};

// Every format and layout, at 8 and 10 bits, frame- and field-wise chroma, with sources equal to,
// larger than and smaller than (odd) the coded picture, padded line sizes.
TEST_F(PictureImport, EveryCellMatchesTheModel) {
  std::mt19937 rng(1234);
  const SizeCase sizes[] = {{80, 48, "same"}, {87, 55, "larger"}, {77, 45, "smaller"}};
  for (int format = 0; format < kInputH264; ++format)
    for (int layout = 0; layout < kChromaLayoutCount; ++layout)
      for (int depth : {8, 10})
        for (const SizeCase& sz : sizes)
          for (int frame_chroma : {1, 0}) {
            if (frame_chroma == 0 && layout != kLayout420) continue;
            const int pitch = pitch_for(format, sz.src_w, depth, 3);
            const HostPicture hp = make_host(format, sz.src_w, sz.src_h, pitch, depth, rng);
            auto buf = exact_copy(hp.bytes);
            Slot slot(80, 48, layout, depth);
            ConversionRequest req =
                make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), sz.src_w,
                             sz.src_h, pitch, frame_chroma);
            const std::string what = std::string(kFormatNames[format]) + " layout " +
                                     std::to_string(layout) + " depth " + std::to_string(depth) +
                                     " " + sz.name + " frame_chroma " +
                                     std::to_string(frame_chroma);
            ASSERT_EQ(cvt_source_extent(&req, format), static_cast<int64_t>(hp.bytes.size()))
                << what;
            ASSERT_EQ(cvt_import_picture(&req, format, layout), 1) << what;
            Expected e(slot);
            model(hp, slot, frame_chroma, e);
            ASSERT_EQ(compare(slot, e, what), 0);
          }
}

// 9-bit pictures of the cells whose arithmetic depends on the depth.
TEST_F(PictureImport, NineBitPictures) {
  std::mt19937 rng(99);
  const int cells[][2] = {{kInputYUY2, kLayout420}, {kInputVUYA, kLayout420},
                          {kInputVUYA, kLayout422}, {kInputBGR4, kLayout420},
                          {kInputBGR4, kLayout422}, {kInputV210, kLayout420},
                          {kInputV210, kLayout422}, {kInputPlanar10Msb, kLayout420},
                          {kInputY32F, kLayout420}, {kInputB32F, kLayout444}};
  for (const auto& c : cells) {
    const int pitch = pitch_for(c[0], 80, 9, 0);
    const HostPicture hp = make_host(c[0], 80, 48, pitch, 9, rng);
    auto buf = exact_copy(hp.bytes);
    Slot slot(80, 48, c[1], 9);
    ConversionRequest req =
        make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), 80, 48, pitch, 1);
    ASSERT_EQ(cvt_import_picture(&req, c[0], c[1]), 1);
    Expected e(slot);
    model(hp, slot, 1, e);
    EXPECT_EQ(compare(slot, e, std::string(kFormatNames[c[0]]) + " 9 bits"), 0);
  }
}

// 10-bit and float sources at their extremes: 0, 1022 and 1023 saturate into 8 and 9 bits;
// floats outside their nominal range clip.
TEST_F(PictureImport, TenBitAndFloatExtremes) {
  std::mt19937 rng(7);
  for (int format : {kInputV210, kInputPlanar10Msb})
    for (int depth : {8, 9, 10})
      for (int layout : {kLayout420, kLayout422}) {
        if (format == kInputPlanar10Msb && layout != kLayout420) continue;
        const int pitch = pitch_for(format, 74, depth, 1);
        const HostPicture hp = make_host(format, 74, 44, pitch, depth, rng, true);
        auto buf = exact_copy(hp.bytes);
        Slot slot(74, 44, layout, depth);
        ConversionRequest req =
            make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), 74, 44, pitch, 1);
        ASSERT_EQ(cvt_import_picture(&req, format, layout), 1);
        Expected e(slot);
        model(hp, slot, 1, e);
        EXPECT_EQ(compare(slot, e,
                          std::string(kFormatNames[format]) + " extremes " + std::to_string(depth)),
                  0);
      }
}

// Known values of the float formats, and NaN and infinities, which count as 0 and as the
// largest values.
TEST_F(PictureImport, FloatSamplesAtTheirLimits) {
  struct Case {
    int format, depth;
    float a, b, c;  // bytes 0..11 of the pixel: Y32F Cr, Cb, Y; B32F B, G, R
    int y, cb, cr;
  };
  const float inf = INFINITY, nan = NAN;
  const Case cases[] = {
      {kInputY32F, 8, 0.0f, 0.0f, 0.0f, 16, 128, 128},
      {kInputY32F, 8, 0.5f, -0.5f, 1.0f, 235, 16, 240},
      {kInputY32F, 10, 0.5f, -0.5f, 1.0f, 940, 64, 960},
      {kInputY32F, 10, 0.0f, 0.0f, 0.0f, 64, 512, 512},
      {kInputY32F, 8, inf, -inf, inf, 255, 0, 255},
      {kInputY32F, 8, nan, nan, nan, 16, 128, 128},
      {kInputY32F, 10, -inf, inf, -inf, 0, 1023, 0},
      {kInputB32F, 8, 0.0f, 0.0f, 0.0f, 16, 128, 128},
      {kInputB32F, 8, 1.0f, 1.0f, 1.0f, 236, 128, 128},
      {kInputB32F, 8, 1.0f, 0.0f, 0.0f, 41, 240, 110},
      {kInputB32F, 10, 1.0f, 0.0f, 0.0f, 164, 962, 439},
      {kInputB32F, 8, nan, nan, nan, 16, 128, 128},
      {kInputB32F, 8, inf, 0.0f, 0.0f, 255, 255, 0},
      {kInputB32F, 8, 0.0f, 0.0f, -inf, 0, 255, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px(16 * 80 * 48);
    for (size_t i = 0; i < 80 * 48; ++i) {
      put_float(&px[16 * i], c.a);
      put_float(&px[16 * i + 4], c.b);
      put_float(&px[16 * i + 8], c.c);
      put_float(&px[16 * i + 12], nan);
    }
    auto buf = exact_copy(px);
    Slot slot(80, 48, kLayout444, c.depth);
    ConversionRequest req =
        make_request(slot, buf.get(), static_cast<int64_t>(px.size()), 80, 48, 16 * 80, 1);
    ASSERT_EQ(cvt_import_picture(&req, c.format, kLayout444), 1);
    EXPECT_EQ(slot.get(0, 5, 5), c.y)
        << kFormatNames[c.format] << " " << c.a << " " << c.b << " " << c.c;
    EXPECT_EQ(slot.get(1, 5, 5), c.cb)
        << kFormatNames[c.format] << " " << c.a << " " << c.b << " " << c.c;
    EXPECT_EQ(slot.get(2, 5, 5), c.cr)
        << kFormatNames[c.format] << " " << c.a << " " << c.b << " " << c.c;
  }
}

// The same picture stored bottom-up with a negative pitch gives the same planes.
TEST_F(PictureImport, NegativePitchWalksUpward) {
  std::mt19937 rng(5);
  const int formats[] = {kInputYUY2,        kInputYVYU, kInputUYVY, kInputVUYA,
                         kInputBGR3,        kInputBGR4, kInputR24C, kInputR32C,
                         kInputPacked444x3, kInputY32F, kInputB32F};
  for (int format : formats)
    for (int layout : {kLayout420, kLayout422, kLayout444, kLayoutUnpack})
      for (const int size : {0, 1}) {
        if (!converts(format, layout, 8)) continue;
        // Smaller than the slot, and larger (cropped where the cell crops).
        const int w = size ? 86 : 78, h = size ? 55 : 47, pitch = pitch_for(format, w, 8, 2);
        const HostPicture hp = make_host(format, w, h, pitch, 8, rng);
        auto up = exact_copy(hp.bytes);
        // Rows in reverse memory order: row y at (h - 1 - y) * pitch.
        std::vector<uint8_t> rev(hp.bytes.size());
        const int rb = row_bytes_of(format, w, 8);
        for (int y = 0; y < h; ++y)
          std::memcpy(&rev[static_cast<size_t>(h - 1 - y) * pitch],
                      &hp.bytes[static_cast<size_t>(y) * pitch], rb);
        auto down = exact_copy(rev);
        Slot a(80, 48, layout, 8), b(80, 48, layout, 8);
        ConversionRequest ra =
            make_request(a, up.get(), static_cast<int64_t>(hp.bytes.size()), w, h, pitch, 1);
        ConversionRequest rb_req = make_request(b, down.get() + static_cast<size_t>(h - 1) * pitch,
                                                static_cast<int64_t>(rev.size()), w, h, -pitch, 1);
        ASSERT_EQ(cvt_import_picture(&ra, format, layout), 1);
        ASSERT_EQ(cvt_import_picture(&rb_req, format, layout), 1) << kFormatNames[format];
        for (int p = 0; p < 3; ++p)
          EXPECT_EQ(a.p8[p], b.p8[p]) << kFormatNames[format] << " layout " << layout;
      }
}

// Host pictures that do not fit their line size or buffer are refused before anything is read
// or written; so are pitches a format cannot walk.
TEST_F(PictureImport, RefusesPicturesThatDoNotFit) {
  std::mt19937 rng(3);
  for (int format = 0; format < kInputH264; ++format) {
    const int layout = format == kInputPacked444x3 || format == kInputPacked444x4 ? kLayoutUnpack
                       : format == kInputI444                                     ? kLayout444
                                                                                  : kLayout420;
    const int w = 80, h = 48;
    const int rb = row_bytes_of(format, w, 8);
    const HostPicture hp = make_host(format, w, h, pitch_for(format, w, 8, 0), 8, rng);
    auto buf = exact_copy(hp.bytes);
    const int64_t size = static_cast<int64_t>(hp.bytes.size());
    struct Bad {
      int width, height, pitch;
      int64_t size;
      const char* what;
    };
    const bool multi = format <= kInputI420 || format == kInputPlanar10Msb ||
                       format == kInputI422 || format == kInputI444 || format == kInputV210;
    std::vector<Bad> bad = {
        {w, h, rb - 1, 0, "line size one byte short"},
        {w, h, pitch_for(format, w, 8, 0), size - 1, "buffer one byte short"},
        {0, h, rb, 0, "zero width"},
        {w, 0, rb, 0, "zero height"},
        {-w, h, rb, 0, "negative width"},
        {w, h, 0, 0, "zero pitch"},
    };
    if (multi) bad.push_back({w, h, -pitch_for(format, w, 8, 0), 0, "negative pitch"});
    for (const Bad& b : bad) {
      Slot slot(80, 48, layout, 8);
      ConversionRequest req = make_request(slot, buf.get(), b.size, b.width, b.height, b.pitch, 1);
      EXPECT_EQ(cvt_import_picture(&req, format, layout), 0)
          << kFormatNames[format] << ": " << b.what;
      Expected untouched(slot);
      EXPECT_EQ(compare(slot, untouched, std::string(kFormatNames[format]) + " refused"), 0);
    }
  }
  // I444 above 8 bits: the pitch is in bytes, two a sample.
  Slot slot(80, 48, kLayout444, 10);
  std::vector<uint8_t> px(3 * 48 * 160);
  ConversionRequest req =
      make_request(slot, px.data(), static_cast<int64_t>(px.size()), 80, 48, 159, 1);
  EXPECT_EQ(cvt_import_picture(&req, kInputI444, kLayout444), 0);
  req.src_pitch = 160;
  EXPECT_EQ(cvt_import_picture(&req, kInputI444, kLayout444), 1);
}

TEST_F(PictureImport, DispatchEdges) {
  Slot slot(80, 48, kLayout420, 8);
  uint8_t px[64] = {};
  ConversionRequest req = make_request(slot, px, sizeof px, 4, 4, 16, 1);
  EXPECT_EQ(cvt_import_picture(&req, 19, kLayout420), 0);
  EXPECT_EQ(cvt_import_picture(&req, -1, kLayout420), 0);
  EXPECT_EQ(cvt_import_picture(&req, kInputI420, 5), 0);
  for (int layout = 0; layout < kChromaLayoutCount; ++layout)
    EXPECT_EQ(cvt_import_picture(&req, kInputH264, layout), 0);
  req.luma_bit_depth = 12;
  EXPECT_EQ(cvt_import_picture(&req, kInputI420, kLayout420), 0);
  // A null source is done without writing, for every pair that has a converter.
  req.luma_bit_depth = 8;
  req.src = nullptr;
  for (int format = 0; format < kInputH264; ++format)
    for (int layout = 0; layout < kChromaLayoutCount; ++layout)
      EXPECT_EQ(cvt_import_picture(&req, format, layout), 1);
  Expected untouched(slot);
  EXPECT_EQ(compare(slot, untouched, "null source"), 0);
}

// The stamp only on pictures of at least 73 x 42; 10-bit pictures get 1023 for set bits. An
// I422 picture into 1920 x 1080 4:2:2 is stamped at (16, 16) and nothing else changes.
TEST_F(PictureImport, StampNeedsRoomAndUsesTheDepth) {
  std::mt19937 rng(11);
  struct Case {
    int w, h, depth;
    bool stamped;
  };
  for (const Case c : {Case{72, 42, 8, false}, Case{73, 41, 8, false}, Case{73, 42, 8, true},
                       Case{73, 42, 10, true}, Case{1920, 1080, 8, true}}) {
    const int pitch = c.w + 2;
    const HostPicture hp = make_host(kInputI422, c.w, c.h, pitch, c.depth, rng);
    auto buf = exact_copy(hp.bytes);
    Slot slot(c.w, c.h, kLayout422, c.depth);
    ConversionRequest req =
        make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), c.w, c.h, pitch, 1);
    ASSERT_EQ(cvt_import_picture(&req, kInputI422, kLayout422), 1);
    Expected e(slot);
    model(hp, slot, 1, e);
    EXPECT_EQ(compare(slot, e, "I422 " + std::to_string(c.w) + "x" + std::to_string(c.h)), 0);
    EXPECT_EQ(slot.get(0, 16, 16) == (1 << c.depth) - 1, c.stamped);  // top-left of the F
  }
  // The bitmap's first and last text rows.
  const uint8_t row0[7] = {0xF8, 0x00, 0x00, 0x71, 0xC0, 0x00, 0x00};
  const uint8_t row22[7] = {0xF1, 0xEF, 0x3C, 0x72, 0x03, 0x9E, 0x78};
  EXPECT_EQ(std::memcmp(unsupported_format_bitmap[0], row0, 7), 0);
  EXPECT_EQ(std::memcmp(unsupported_format_bitmap[22], row22, 7), 0);
}

// Known crops: 1928 x 1088 into 1920 x 1080 starts 4 columns and 4 rows in; one column more
// is not shifted.
TEST_F(PictureImport, CentreCropOffsets) {
  ConversionRequest r{};
  r.coded_width = 1920;
  r.coded_height = 1080;
  r.src_width = 1928;
  r.src_height = 1088;
  r.src_pitch = 3856;
  int32_t out[4];
  cvt_centre_crop(&r, out, kInputYUY2);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 4 * 3856);
  EXPECT_EQ(out[2], 1920);
  EXPECT_EQ(out[3], 1080);
  r.src_width = 1921;
  r.src_height = 1000;
  cvt_centre_crop(&r, out, kInputBGR4);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 1000);
  const int excess_to_offset[][2] = {{0, 0}, {1, 0}, {2, 2}, {5, 2}, {6, 4}, {9, 4}, {10, 6}};
  for (const auto& c : excess_to_offset) {
    r.src_width = 1920 + c[0];
    cvt_centre_crop(&r, out, kInputI420);
    EXPECT_EQ(out[0], c[1]) << "excess " << c[0];
  }
}

// Worked values of the 8-bit and deep paths.
TEST_F(PictureImport, KnownValues) {
  auto one = [](int format, int layout, int depth, std::vector<uint8_t> px, int w, int h, int pitch,
                int plane, int x, int y) {
    auto buf = exact_copy(px);
    Slot slot(80, 48, layout, depth);
    ConversionRequest req =
        make_request(slot, buf.get(), static_cast<int64_t>(px.size()), w, h, pitch, 1);
    EXPECT_EQ(cvt_import_picture(&req, format, layout), 1);
    return slot.get(plane, x, y);
  };
  // YUY2 10-bit 4:2:2: bytes 16, 128, 235, 240 give Y 64, Cb 512, Y 940, Cr 960.
  const std::vector<uint8_t> yuy2 = {16, 128, 235, 240};
  EXPECT_EQ(one(kInputYUY2, kLayout422, 10, yuy2, 2, 1, 4, 0, 0, 0), 64);
  EXPECT_EQ(one(kInputYUY2, kLayout422, 10, yuy2, 2, 1, 4, 1, 0, 0), 512);
  EXPECT_EQ(one(kInputYUY2, kLayout422, 10, yuy2, 2, 1, 4, 0, 1, 0), 940);
  EXPECT_EQ(one(kInputYUY2, kLayout422, 10, yuy2, 2, 1, 4, 2, 0, 0), 960);
  // VUYA 4:2:2 10 bits: Cr 100 and 101 give 404; 4:2:0 Cb 1, 2, 3, 4 give 10 (8 bits: 3).
  const std::vector<uint8_t> vuya422 = {100, 0, 0, 0, 101, 0, 0, 0};
  EXPECT_EQ(one(kInputVUYA, kLayout422, 10, vuya422, 2, 1, 8, 2, 0, 0), 404);
  EXPECT_EQ(one(kInputVUYA, kLayout422, 8, vuya422, 2, 1, 8, 2, 0, 0), 101);
  const std::vector<uint8_t> vuya420 = {0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0};
  EXPECT_EQ(one(kInputVUYA, kLayout420, 10, vuya420, 2, 2, 8, 1, 0, 0), 10);
  EXPECT_EQ(one(kInputVUYA, kLayout420, 8, vuya420, 2, 2, 8, 1, 0, 0), 3);
  // BGR4 white and black at 10 bits.
  const std::vector<uint8_t> white(16, 255), black(16, 0);
  EXPECT_EQ(one(kInputBGR4, kLayout420, 10, white, 2, 2, 8, 0, 0, 0), 940);
  EXPECT_EQ(one(kInputBGR4, kLayout420, 10, white, 2, 2, 8, 1, 0, 0), 512);
  EXPECT_EQ(one(kInputBGR4, kLayout422, 10, black, 2, 2, 8, 0, 1, 1), 64);
  EXPECT_EQ(one(kInputBGR4, kLayout422, 10, black, 2, 2, 8, 2, 0, 1), 512);
  // 8-bit RGB: full-range black and white, studio red.
  EXPECT_EQ(one(kInputBGR3, kLayout422, 8, std::vector<uint8_t>(6, 0), 2, 1, 6, 0, 0, 0), 16);
  EXPECT_EQ(one(kInputBGR3, kLayout422, 8, std::vector<uint8_t>(6, 255), 2, 1, 6, 0, 0, 0), 235);
  EXPECT_EQ(one(kInputR24C, kLayout422, 8, {16, 16, 235, 16, 16, 235}, 2, 1, 6, 2, 0, 0), 240);
  // v210 into 8 bits: Y 64 gives 16, 940 gives 235, 1023 saturates to 255; 9 bits: 940 -> 470.
  auto v210_y0 = [&](int value, int depth) {
    std::vector<uint8_t> g(16, 0);
    const uint32_t w0 = static_cast<uint32_t>(value) << 10;
    for (int b = 0; b < 4; ++b) g[b] = static_cast<uint8_t>(w0 >> (8 * b));
    return one(kInputV210, kLayout422, depth, g, 6, 1, 16, 0, 0, 0);
  };
  EXPECT_EQ(v210_y0(64, 8), 16);
  EXPECT_EQ(v210_y0(940, 8), 235);
  EXPECT_EQ(v210_y0(1022, 8), 255);
  EXPECT_EQ(v210_y0(1023, 8), 255);
  EXPECT_EQ(v210_y0(940, 9), 470);
  EXPECT_EQ(v210_y0(64, 9), 32);
  EXPECT_EQ(v210_y0(1023, 9), 511);
  // Planar 10-bit bytes 0x40 0x00 are 256, 64 in an 8-bit picture; 0xFF 0xC0 are 1023.
  std::vector<uint8_t> p10 = {0x40, 0x00, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(one(kInputPlanar10Msb, kLayout420, 8, p10, 2, 2, 4, 0, 0, 0), 64);
  EXPECT_EQ(one(kInputPlanar10Msb, kLayout420, 10, p10, 2, 2, 4, 0, 1, 0), 1023);
}

// The alpha plane of a planar picture is copied like its luma, crop included; 16-bit pictures
// have no alpha path.
TEST_F(PictureImport, AlphaPlaneFollowsTheLuma) {
  std::mt19937 rng(17);
  const int w = 86, h = 52, pitch = 90;
  const HostPicture hp = make_host(kInputI420, w, h, pitch, 8, rng);
  auto buf = exact_copy(hp.bytes);
  std::vector<uint8_t> alpha(static_cast<size_t>(pitch) * h);
  for (auto& a : alpha) a = static_cast<uint8_t>(rng());
  Slot slot(80, 48, kLayout420, 8);
  std::vector<uint8_t> dst_alpha(static_cast<size_t>(slot.ls) * 48, 0xA5);
  ConversionRequest req =
      make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), w, h, pitch, 1);
  req.src_alpha = alpha.data();
  req.dst_alpha = dst_alpha.data();
  ASSERT_EQ(cvt_import_picture(&req, kInputI420, kLayout420), 1);
  // Excess 6 and 4: offsets 4 and 2.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < slot.ls; ++x) {
      const int want = x < 80 ? alpha[static_cast<size_t>(y + 2) * pitch + x + 4] : 0xA5;
      ASSERT_EQ(dst_alpha[static_cast<size_t>(y) * slot.ls + x], want) << x << ", " << y;
    }
}

// A v210 picture 1280 wide converts 213 whole groups and two pixels of the last; its row
// buffer follows the picture width, not the (much larger) pitch.
TEST_F(PictureImport, V210WidthsAndPitches) {
  std::mt19937 rng(21);
  for (int w : {1280, 1281, 6, 7, 11}) {
    for (int pad : {0, 4096}) {
      const int h = 5;
      const int pitch = row_bytes_of(kInputV210, w, 10) + pad;
      const HostPicture hp = make_host(kInputV210, w, h, pitch, 10, rng);
      auto buf = exact_copy(hp.bytes);
      Slot slot(w, h, kLayout420, 10);
      ConversionRequest req =
          make_request(slot, buf.get(), static_cast<int64_t>(hp.bytes.size()), w, h, pitch, 1);
      ASSERT_EQ(cvt_import_picture(&req, kInputV210, kLayout420), 1);
      Expected e(slot);
      model(hp, slot, 1, e);
      EXPECT_EQ(compare(slot, e, "v210 width " + std::to_string(w)), 0);
    }
  }
}

}  // namespace
