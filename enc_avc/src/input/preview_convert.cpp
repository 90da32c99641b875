/*
 * Turns 8-bit planar YUV rows into packed BGR, YUY2 or UYVY. The exported functions at the end
 * differ only in their template arguments: walk steps through the rows and locates the planes, and
 * rgb_row or packed_row writes one line. The RGB path takes its factors from
 * preview_yuv_rgb_table, whose values are worked out at compile time, so a pixel costs only
 * lookups, additions and shifts. No state is kept between calls.
 */
#include "input/preview_convert.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

// The cast truncates toward zero, so a negative fraction needs one less: -2.5 becomes -2, then -3.
constexpr double floor_constexpr(double x) {
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t;
}
constexpr int64_t round_half_up(double x) { return static_cast<int64_t>(floor_constexpr(x + 0.5)); }

constexpr double kKb = 0.114, kKr = 0.299, kKg = 1.0 - kKb - kKr;
constexpr double kOne = 8388608.0;  // 2^23
constexpr double kChromaRange = 255.0 / 224.0;

constexpr std::array<std::array<int64_t, 5>, 256> make_table() {
  std::array<std::array<int64_t, 5>, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const int y = i < 16 ? 0 : i - 16;
    // Codes below 16 count as black. Code 16 gives 0.5 and code 235 gives 255.5, which the later
    // shift cuts to 0 and 255.
    t[i][0] = round_half_up((0.5 + (255.0 / 219.0) * y) * kOne);
    // Code 128 makes c zero, so neutral chroma adds nothing to B, G or R.
    const double c = (i - 128) * kChromaRange * kOne;
    t[i][1] = (round_half_up(2.0 * kKb * (1.0 - kKb) / kKg * c));
    t[i][2] = (round_half_up(2.0 * (1.0 - kKb) * c));
    t[i][3] = (round_half_up(2.0 * kKr * (1.0 - kKr) / kKg * c));
    t[i][4] = (round_half_up(2.0 * (1.0 - kKr) * c));
  }
  return t;
}

constexpr auto kTable = make_table();

// The chroma parts of B, G and R for one chroma pair, in 2^-23 units.
struct ChromaTerms {
  int64_t b, g, r;
};
// Both G terms are stored with a positive factor and negated here, so rgb_pixel can add all three
// parts alike.
inline ChromaTerms chroma_terms(uint8_t cb, uint8_t cr) {
  const int64_t* u = preview_yuv_rgb_table[cb];
  const int64_t* v = preview_yuv_rgb_table[cr];
  return {u[2], -u[1] - v[3], v[4]};
}

// A sum in 2^-23 units to a byte: below 0 gives 0, 256 and more give 255. The sums are formed
// in 64 bits, so no combination of samples wraps around.
inline uint8_t to_byte(int64_t w) {
  return static_cast<uint8_t>(std::clamp<int64_t>(w >> 23, 0, 255));
}

template <int Bpp>
inline void rgb_pixel(uint8_t* d, uint8_t y, const ChromaTerms& c) {
  // Y 81, Cb 90, Cr 240 give sums of about -0.47 for B, 0.02 for G and 254.94 for R, so the bytes
  // written are 0, 0 and 254.
  const int64_t l = preview_yuv_rgb_table[y][0];
  d[0] = to_byte(l + c.b);
  d[1] = to_byte(l + c.g);
  d[2] = to_byte(l + c.r);
  if (Bpp == 4) d[3] = 255;
}

template <int Bpp>
void rgb_row(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width) {
  for (int32_t x = 0; x + 1 < width; x += 2) {
    const ChromaTerms c = chroma_terms(cb[x / 2], cr[x / 2]);
    rgb_pixel<Bpp>(d + Bpp * x, y[x], c);
    rgb_pixel<Bpp>(d + Bpp * (x + 1), y[x + 1], c);
  }
  // The last column of an odd width still reads its own chroma sample: width 5 reads cb[2], so the
  // chroma rows must hold (width + 1) / 2 samples.
  if (width & 1) {
    const int32_t x = width - 1;
    rgb_pixel<Bpp>(d + Bpp * x, y[x], chroma_terms(cb[x / 2], cr[x / 2]));
  }
}

template <bool Uyvy>
void packed_row(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width) {
  for (int32_t x = 0; x + 1 < width; x += 2) {
    uint8_t* p = d + 2 * x;
    if (Uyvy) {
      p[0] = cb[x / 2];
      p[1] = y[x];
      p[2] = cr[x / 2];
      p[3] = y[x + 1];
    } else {
      p[0] = y[x];
      p[1] = cb[x / 2];
      p[2] = y[x + 1];
      p[3] = cr[x / 2];
    }
  }
  // A lone last pixel gets two bytes, luma and Cb; its Cr has no place within the 2 * width bytes
  // of the row.
  if (width & 1) {
    const int32_t x = width - 1;
    uint8_t* p = d + 2 * x;
    p[0] = Uyvy ? cb[x / 2] : y[x];
    p[1] = Uyvy ? y[x] : cb[x / 2];
  }
}

// Walks the rows: 4:2:0 in pairs sharing one chroma row, 4:2:2 one chroma row a row.
template <bool Is420, typename Row>
void walk(uint8_t* dst, int32_t dst_stride, int32_t src_stride, const uint8_t* const* planes,
          int32_t width, int32_t height, Row row) {
  if (width <= 0) return;
  // The strides are widened before they are multiplied by a row number, so large offsets do not
  // overflow 32 bits and a negative dst_stride steps backwards.
  const ptrdiff_t ds = dst_stride, ss = src_stride, cs = src_stride / 2;
  const int32_t rows = Is420 ? (height / 2) * 2 : height;
  for (int32_t r = 0; r < rows; ++r) {
    const ptrdiff_t c = Is420 ? r / 2 : r;
    row(dst + ds * r, planes[0] + ss * r, planes[1] + cs * c, planes[2] + cs * c, width);
  }
}

}  // namespace

// A plain array cannot be initialised from a std::array, so the macros spell out all 256 rows.
const int64_t preview_yuv_rgb_table[256][5] = {
#define R(i) \
  { kTable[i][0], kTable[i][1], kTable[i][2], kTable[i][3], kTable[i][4] }
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)};
#undef R
#undef R8
#undef R64

#define PREVIEW_ARGS                                                                  \
  uint8_t *dst, int32_t dst_stride, int32_t src_stride, const uint8_t *const *planes, \
      int32_t width, int32_t height
#define PREVIEW_PASS dst, dst_stride, src_stride, planes, width, height

void preview_i420_to_bgr4(PREVIEW_ARGS) { walk<true>(PREVIEW_PASS, rgb_row<4>); }
void preview_i422_to_bgr4(PREVIEW_ARGS) { walk<false>(PREVIEW_PASS, rgb_row<4>); }
void preview_i420_to_bgr3(PREVIEW_ARGS) { walk<true>(PREVIEW_PASS, rgb_row<3>); }
void preview_i422_to_bgr3(PREVIEW_ARGS) { walk<false>(PREVIEW_PASS, rgb_row<3>); }
void preview_i420_to_yuy2(PREVIEW_ARGS) { walk<true>(PREVIEW_PASS, packed_row<false>); }
void preview_i422_to_yuy2(PREVIEW_ARGS) { walk<false>(PREVIEW_PASS, packed_row<false>); }
void preview_i420_to_uyvy(PREVIEW_ARGS) { walk<true>(PREVIEW_PASS, packed_row<true>); }
void preview_i422_to_uyvy(PREVIEW_ARGS) { walk<false>(PREVIEW_PASS, packed_row<true>); }
