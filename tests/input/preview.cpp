// Preview conversion and request serving: the eight converters against the BT.601 model for
// 4:2:0 and 4:2:2 pictures with top-down and bottom-up destinations, the saturating table, the
// request check, centring and clipping, and a round trip through the picture import.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bt601_model.h"
#include "common/conversion_request.h"
#include "input/picture_import.h"
#include "input/preview_convert.h"
#include "input/preview_request.h"
#include "kernels/dispatch.h"

namespace {

// A planar 8-bit picture laid out as the export buffer: Y, then Cb, then Cr, chroma rows half
// the luma stride apart.
struct Planar {
  int w, h, chroma;  // 1 4:2:0, 2 4:2:2
  std::vector<uint8_t> buf;
  const uint8_t* planes[3];
  Planar(int width, int height, int c, std::mt19937& rng) : w(width), h(height), chroma(c) {
    size_t cb, cr;
    preview_plane_offsets(c, w, h, &cb, &cr);
    // The converters address chroma column x / 2 of rows half the luma stride apart, so with
    // an odd width the last pixel of a row reads one sample past its chroma row: slack keeps
    // that inside the buffer (the serving never passes an odd picture width).
    buf.resize(cr + (cr - cb) + w + 1);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    planes[0] = buf.data();
    planes[1] = buf.data() + cb;
    planes[2] = buf.data() + cr;
  }
  int y(int x, int r) const { return planes[0][static_cast<size_t>(r) * w + x]; }
  int crow(int r) const { return chroma == 1 ? r / 2 : r; }
  int cb(int x, int r) const { return planes[1][static_cast<size_t>(crow(r)) * (w / 2) + x / 2]; }
  int cr(int x, int r) const { return planes[2][static_cast<size_t>(crow(r)) * (w / 2) + x / 2]; }
};

struct Converter {
  PreviewConvertFn fn;
  int chroma;
  int bpp;
  int kind;  // 0 BGR4, 1 BGR3, 2 YUY2, 3 UYVY
  const char* name;
};
const Converter kConverters[] = {
    {preview_i420_to_bgr4, 1, 4, 0, "420 BGR4"}, {preview_i422_to_bgr4, 2, 4, 0, "422 BGR4"},
    {preview_i420_to_bgr3, 1, 3, 1, "420 BGR3"}, {preview_i422_to_bgr3, 2, 3, 1, "422 BGR3"},
    {preview_i420_to_yuy2, 1, 2, 2, "420 YUY2"}, {preview_i422_to_yuy2, 2, 2, 2, "422 YUY2"},
    {preview_i420_to_uyvy, 1, 2, 3, "420 UYVY"}, {preview_i422_to_uyvy, 2, 2, 3, "422 UYVY"},
};

// Expected bytes of destination row r (width pixels) from the model; rows a converter does not
// write stay at the fill value.
std::vector<double> model_row(const Converter& c, const Planar& p, int r, int width) {
  std::vector<double> out(static_cast<size_t>(width) * c.bpp);
  for (int x = 0; x < width; ++x) {
    double* d = &out[static_cast<size_t>(x) * c.bpp];
    if (c.kind <= 1) {
      const bt601::Rgb rgb = bt601::to_full_rgb(p.y(x, r), p.cb(x, r), p.cr(x, r));
      d[0] = std::clamp(rgb.b, 0.0, 255.0);
      d[1] = std::clamp(rgb.g, 0.0, 255.0);
      d[2] = std::clamp(rgb.r, 0.0, 255.0);
      if (c.bpp == 4) d[3] = 255;
    } else {
      const bool even = (x & 1) == 0;
      const double chroma = even ? p.cb(x, r) : p.cr(x, r);
      d[c.kind == 2 ? 0 : 1] = p.y(x, r);
      d[c.kind == 2 ? 1 : 0] = chroma;
    }
  }
  return out;
}

TEST(Preview, ConvertersMatchTheModelBothDirections) {
  std::mt19937 rng(31);
  for (const Converter& c : kConverters)
    for (int w : {1, 2, 3, 15, 16, 17, 33, 64})
      for (int h : {1, 2, 3, 5, 8})
        for (int bottom_up = 0; bottom_up < 2; ++bottom_up) {
          const Planar p(w, h, c.chroma, rng);
          const int stride = w * c.bpp + 7;
          std::vector<uint8_t> dst(static_cast<size_t>(stride) * h, 0x3C);
          uint8_t* first =
              bottom_up ? dst.data() + static_cast<size_t>(stride) * (h - 1) : dst.data();
          const int dstride = bottom_up ? -stride : stride;
          c.fn(first, dstride, w, p.planes, w, h);
          const int rows = c.chroma == 1 ? 2 * (h / 2) : h;
          int bad = 0;
          for (int r = 0; r < h; ++r) {
            const uint8_t* row = first + static_cast<ptrdiff_t>(dstride) * r;
            const std::vector<double> want = model_row(c, p, r, w);
            for (int b = 0; b < stride; ++b) {
              const bool written = r < rows && b < w * c.bpp;
              const double expect = written ? want[b] : 0x3C;
              // RGB is rounded to nearest; everything else is exact.
              const double tol = written && c.kind <= 1 ? 0.5001 : 0.0;
              if (std::fabs(row[b] - expect) > tol && ++bad <= 3) {
                ADD_FAILURE() << c.name << " " << w << "x" << h << (bottom_up ? " bottom-up" : "")
                              << " row " << r << " byte " << b << ": " << int(row[b]) << " vs "
                              << expect;
              }
            }
          }
          ASSERT_EQ(bad, 0);
        }
}

TEST(Preview, TableRowsAndSaturation) {
  struct Row {
    int i;
    int64_t col[5];
  };
  // The published rows, except where a 32-bit word could not hold the term: the luma terms
  // from 236 up are their true values (2^32 above the published images), and the B term at
  // Cb 0, 1 and 255 is the true term instead of -1, -1 and +1.
  const Row rows[] = {
      {0, {4194304, -420651556, -2165986521, -872917364, -1713720712}},
      {16, {4194304, -368070111, -1895238205, -763802694, -1499505623}},
      {17, {13961861, -364783771, -1878316436, -756983027, -1486117180}},
      {128, {1098160717, 0, 0, 0, 0}},
      {129, {1107928274, 3286340, 16921770, 6819667, 13388443}},
      {235, {2143289344, 351638410, 1810629357, 729704359, 1432563408}},
      {255, {-1956326807 + (int64_t{1} << 32), 417365216, 2149064751, 866097697, 1700332269}},
  };
  for (const Row& r : rows)
    for (int k = 0; k < 5; ++k)
      EXPECT_EQ(preview_yuv_rgb_table[r.i][k], r.col[k]) << r.i << " " << k;
  EXPECT_EQ(preview_yuv_rgb_table[1][2], -2149064751);

  // Worked values, and the colours where a wrapping sum would give the wrong byte.
  struct Px {
    int y, cb, cr, b, g, r;
  };
  const Px px[] = {
      {16, 128, 128, 0, 0, 0},        {235, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},
      {255, 128, 128, 255, 255, 255}, {81, 90, 240, 0, 0, 254},       {145, 54, 34, 1, 255, 0},
      {41, 240, 110, 255, 0, 0},      {128, 0, 128, 0, 181, 130},     {16, 16, 16, 0, 135, 0},
      {255, 255, 255, 255, 125, 255},
  };
  for (const Px& p : px) {
    const uint8_t y[2] = {static_cast<uint8_t>(p.y), static_cast<uint8_t>(p.y)};
    const uint8_t u = static_cast<uint8_t>(p.cb), v = static_cast<uint8_t>(p.cr);
    const uint8_t* planes[3] = {y, &u, &v};
    uint8_t out[8];
    preview_i422_to_bgr4(out, 8, 2, planes, 2, 1);
    EXPECT_EQ(out[0], p.b) << p.y << " " << p.cb << " " << p.cr;
    EXPECT_EQ(out[1], p.g) << p.y << " " << p.cb << " " << p.cr;
    EXPECT_EQ(out[2], p.r) << p.y << " " << p.cb << " " << p.cr;
    EXPECT_EQ(out[3], 255);
    uint8_t out3[6];
    preview_i422_to_bgr3(out3, 6, 2, planes, 2, 1);
    EXPECT_EQ(std::memcmp(out3, out, 3), 0);
  }
}

// Width 17: the last pixel takes chroma column 8; YUY2 and UYVY end with Y(16), Cb(8).
TEST(Preview, OddWidthLastPixel) {
  std::mt19937 rng(4);
  const Planar p(17, 4, 2, rng);
  std::vector<uint8_t> out(34 * 4);
  preview_i422_to_yuy2(out.data(), 34, 17, p.planes, 17, 4);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(out[r * 34 + 32], p.y(16, r));
    EXPECT_EQ(out[r * 34 + 33], p.cb(16, r));
  }
  preview_i422_to_uyvy(out.data(), 34, 17, p.planes, 17, 4);
  EXPECT_EQ(out[32], p.cb(16, 0));
  EXPECT_EQ(out[33], p.y(16, 0));
}

PreviewRequest make_request(const char (&fourcc)[5], int w, int h, std::vector<uint8_t> planes[3],
                            const int strides[3], int rows[3]) {
  PreviewRequest r{};
  r.width = w;
  r.height = h;
  r.fourcc = preview_fourcc(fourcc);
  for (int p = 0; p < 3; ++p) {
    if (strides[p] <= 0) continue;
    planes[p].assign(static_cast<size_t>(strides[p]) * rows[p], 0x11);
    r.plane[p] = planes[p].data();
    r.stride[p] = strides[p];
  }
  return r;
}

TEST(Preview, ServeClipsAndCentres) {
  std::mt19937 rng(8);
  {
    // 1920 x 1080 into a 1280 x 720 I420 frame: the first 720 rows and 1280 columns.
    const Planar p(1920, 1080, 1, rng);
    std::vector<uint8_t> planes[3];
    const int strides[3] = {1300, 650, 650};
    int rows[3] = {720, 360, 360};
    PreviewRequest r = make_request("I420", 1280, 720, planes, strides, rows);
    ASSERT_EQ(preview_serve_request(&r, p.buf.data(), 1, 1920, 1080), 0);
    for (int y : {0, 1, 719})
      for (int x : {0, 639, 1279}) EXPECT_EQ(planes[0][y * 1300 + x], p.y(x, y));
    EXPECT_EQ(planes[0][1280], 0x11);
    EXPECT_EQ(planes[1][359 * 650 + 639], p.cb(1278, 718));
    EXPECT_EQ(planes[2][359 * 650 + 639], p.cr(1278, 718));
    EXPECT_EQ(planes[1][640], 0x11);
    // YV12 swaps the chroma planes.
    r.fourcc = preview_fourcc("YV12");
    ASSERT_EQ(preview_serve_request(&r, p.buf.data(), 1, 1920, 1080), 0);
    EXPECT_EQ(planes[1][5], p.cr(10, 0));
    // The same frame for a 4:2:2 picture is not served.
    const Planar q(64, 32, 2, rng);
    EXPECT_EQ(preview_serve_request(&r, q.buf.data(), 2, 64, 32), 1);
  }
  {
    // 720 x 576 into a 1920 x 1080 BGRA frame: drawn at (600, 252), the rest untouched.
    const Planar p(720, 576, 1, rng);
    std::vector<uint8_t> planes[3];
    const int strides[3] = {1920 * 4, 0, 0};
    int rows[3] = {1080, 0, 0};
    PreviewRequest r = make_request("BGRA", 1920, 1080, planes, strides, rows);
    ASSERT_EQ(preview_serve_request(&r, p.buf.data(), 1, 720, 576), 0);
    const uint8_t* row = &planes[0][static_cast<size_t>(252) * 7680];
    EXPECT_EQ(row[599 * 4 + 3], 0x11);
    EXPECT_EQ(row[600 * 4 + 3], 255);
    EXPECT_EQ(row[1319 * 4 + 3], 255);
    EXPECT_EQ(row[1320 * 4 + 3], 0x11);
    EXPECT_EQ(planes[0][static_cast<size_t>(251) * 7680 + 600 * 4 + 3], 0x11);
    EXPECT_EQ(planes[0][static_cast<size_t>(827) * 7680 + 600 * 4 + 3], 255);
    EXPECT_EQ(planes[0][static_cast<size_t>(828) * 7680 + 600 * 4 + 3], 0x11);
  }
  {
    // VUYA passes the check but is not served; a bigger picture than the frame never gives a
    // negative offset.
    const Planar p(40, 20, 2, rng);
    std::vector<uint8_t> planes[3];
    const int strides[3] = {64, 0, 0};
    int rows[3] = {10, 0, 0};
    PreviewRequest r = make_request("VUYA", 16, 10, planes, strides, rows);
    EXPECT_EQ(preview_validate_request(&r), 0);
    EXPECT_EQ(preview_serve_request(&r, p.buf.data(), 2, 40, 20), 1);
    r.fourcc = preview_fourcc("UYVY");
    ASSERT_EQ(preview_serve_request(&r, p.buf.data(), 2, 40, 20), 0);
    EXPECT_EQ(planes[0][0], p.cb(0, 0));
    EXPECT_EQ(planes[0][32], 0x11);
  }
}

// Requests that describe no usable frame are invalid and nothing is written into them.
TEST(Preview, InvalidRequestsWriteNothing) {
  std::mt19937 rng(9);
  const Planar p(32, 16, 1, rng);
  struct Case {
    const char* fourcc;
    int w, h, s0, s1, s2;
    bool drop_plane1;
  };
  const Case cases[] = {
      {"BGR4", 0, 16, 128, 0, 0, false},   {"BGR4", 32, 0, 128, 0, 0, false},
      {"BGR4", -32, 16, 128, 0, 0, false}, {"BGR4", 32, 16, 127, 0, 0, false},
      {"BGR4", 32, 16, -128, 0, 0, false}, {"BGR3", 32, 16, 95, 0, 0, false},
      {"YUY2", 32, 16, 63, 0, 0, false},   {"I420", 32, 16, 32, 15, 16, false},
      {"I420", 32, 16, 32, 16, 0, false},  {"I420", 32, 16, 32, 16, 16, true},
      {"I444", 32, 16, 32, 32, 31, false}, {"NV12", 32, 16, 32, 16, 16, false},
  };
  for (const Case& c : cases) {
    PreviewRequest r{};
    r.width = c.w;
    r.height = c.h;
    std::memcpy(&r.fourcc, c.fourcc, 4);
    std::vector<uint8_t> mem(4096, 0x22);
    const int strides[3] = {c.s0, c.s1, c.s2};
    for (int k = 0; k < 3; ++k) {
      r.plane[k] = mem.data() + 1024 * k;
      r.stride[k] = strides[k];
    }
    if (c.drop_plane1) r.plane[1] = nullptr;
    EXPECT_EQ(preview_validate_request(&r), 1) << c.fourcc << " " << c.w << "x" << c.h;
    EXPECT_EQ(preview_serve_request(&r, p.buf.data(), 1, 32, 16), 1);
    EXPECT_EQ(mem, std::vector<uint8_t>(4096, 0x22)) << c.fourcc;
  }
  EXPECT_EQ(preview_validate_request(nullptr), 1);
}

TEST(Preview, DeliveryOutcomes) {
  std::vector<uint8_t> frame(64 * 16);
  PreviewRequest r{};
  r.width = 16;
  r.height = 16;
  r.fourcc = preview_fourcc("BGR4");
  r.plane[0] = frame.data();
  r.stride[0] = 64;
  const uint8_t buffer[4] = {};
  EXPECT_EQ(preview_check_delivery(&r, false, true, buffer), kPreviewServe);
  EXPECT_EQ(preview_check_delivery(&r, false, false, buffer), kPreviewNotExported);
  EXPECT_EQ(preview_check_delivery(&r, false, true, nullptr), kPreviewUnavailable);
  // Above 8 bits nothing is exported, and the host is told so instead of hearing nothing.
  EXPECT_EQ(preview_check_delivery(&r, true, false, nullptr), kPreviewUnavailable);
  EXPECT_STREQ(preview_delivery_message(kPreviewUnavailable), "No encoder preview available.");
  r.stride[0] = 0;
  EXPECT_EQ(preview_check_delivery(&r, true, true, buffer), kPreviewInvalidFrame);
  EXPECT_STREQ(preview_delivery_message(kPreviewInvalidFrame), "Invalid preview frame.");
  EXPECT_EQ(preview_delivery_message(kPreviewNotExported), nullptr);
}

// YUV -> preview -> import: packed YUV comes back unchanged; RGB within one code value for
// colours inside the RGB gamut.
TEST(Preview, RoundTripThroughTheImport) {
  eng_install_kernels(6);
  std::mt19937 rng(12);
  const int w = 48, h = 32;
  for (int chroma : {1, 2}) {
    // Pixel pairs (and, for 4:2:0, 2 x 2 blocks) of one in-gamut colour with slightly varied
    // luma, so that every pixel of a chroma sample stays inside the gamut.
    Planar p(w, h, chroma, rng);
    std::vector<uint8_t>& b = p.buf;
    const size_t cb_off = p.planes[1] - b.data(), cr_off = p.planes[2] - b.data();
    const int crows = chroma == 1 ? h / 2 : h;
    for (int k = 0; k < crows; ++k)
      for (int i = 0; i < w / 2; ++i) {
        const bt601::Yuv c =
            bt601::from_full_rgb(40 + rng() % 176, 40 + rng() % 176, 40 + rng() % 176);
        b[cb_off + k * (w / 2) + i] = static_cast<uint8_t>(std::lround(c.cb));
        b[cr_off + k * (w / 2) + i] = static_cast<uint8_t>(std::lround(c.cr));
        for (int dy = 0; dy < (chroma == 1 ? 2 : 1); ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const int row = chroma == 1 ? 2 * k + dy : k;
            b[static_cast<size_t>(row) * w + 2 * i + dx] =
                static_cast<uint8_t>(std::lround(c.y) + (rng() % 3) - 1);
          }
      }
    for (const char* fourcc : {"YUY2", "UYVY", "BGR4", "BGR3"}) {
      const int bpp = fourcc[0] == 'B' ? (fourcc[3] == '4' ? 4 : 3) : 2;
      std::vector<uint8_t> planes[1];
      PreviewRequest r{};
      r.width = w;
      r.height = h;
      std::memcpy(&r.fourcc, fourcc, 4);
      planes[0].assign(static_cast<size_t>(w) * bpp * h, 0);
      r.plane[0] = planes[0].data();
      r.stride[0] = w * bpp;
      ASSERT_EQ(preview_serve_request(&r, b.data(), chroma, w, h), 0);

      std::vector<uint8_t> y(w * h), u(w * h), v(w * h);
      ConversionRequest req{};
      req.dst_y = y.data();
      req.dst_u = u.data();
      req.dst_v = v.data();
      req.src = planes[0].data();
      req.coded_width = w;
      req.coded_height = h;
      req.luma_stride = w;
      req.chroma_stride = w / 2;
      req.src_width = w;
      req.src_height = h;
      req.src_pitch = w * bpp;
      req.frame_chroma = 1;
      req.luma_bit_depth = 8;
      req.chroma_bit_depth = 8;
      req.src_size = static_cast<int64_t>(planes[0].size());
      const int format = bpp == 2 ? (fourcc[0] == 'Y' ? kInputYUY2 : kInputUYVY)
                                  : (bpp == 4 ? kInputBGR4 : kInputBGR3);
      ASSERT_EQ(cvt_import_picture(&req, format, chroma), 1);
      const int tol = bpp == 2 ? 0 : 1;
      int worst = 0;
      for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
          worst = std::max(worst, std::abs(y[row * w + x] - p.y(x, row)));
          worst = std::max(
              worst, std::abs(u[(chroma == 1 ? row / 2 : row) * (w / 2) + x / 2] - p.cb(x, row)));
          worst = std::max(
              worst, std::abs(v[(chroma == 1 ? row / 2 : row) * (w / 2) + x / 2] - p.cr(x, row)));
        }
      EXPECT_LE(worst, tol) << fourcc << " chroma " << chroma;
    }
  }
}

}  // namespace
