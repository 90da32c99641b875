/*
 * Turns 8-bit RGB and packed YUV rows into separate Y, Cb and Cr planes. At compile time
 * make_table builds two 256-entry tables of partial sums, so the RGB loops only look up, add and
 * shift. Each exported converter fixes its format through template arguments or a row function and
 * hands over to walk_420 or walk_422, which work out the row addresses. Callers arrive through
 * cvt_call_rows, which indexes the table g_cvt_rows points to; that pointer starts at the scalar
 * table, so calls work before another one is installed.
 */
#include "kernels/cvt_rows.h"

#include <array>
#include <cstddef>

namespace {

// The cast drops the fraction toward zero, so a negative value with a fraction comes out one too
// high and is lowered: -2.3 casts to -2 and becomes -3.
constexpr double floor_constexpr(double x) {
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t;
}

// Nearest integer, halves upward.
constexpr int64_t round_half_up(double x) { return static_cast<int64_t>(floor_constexpr(x + 0.5)); }

constexpr int64_t clamp_field(int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// BT.601 weights as the tables use them.
constexpr double kYr = 0.299, kYg = 0.58699995, kYb = 0.114;
// Each set of chroma weights adds up to zero within rounding, so a grey pixel is left with the
// offset alone.
constexpr double kCbR = -0.16873589, kCbG = -0.33126408, kCbB = 0.5;
constexpr double kCrR = 0.5, kCrG = -0.41868758, kCrB = -0.08131241;

struct RangeSpec {
  double luma_scale;    // applied to the Y weights
  double chroma_scale;  // applied to the Cb and Cr weights
  double luma_offset;   // folded into word 1
  double cb_offset_r;   // R field of word 3, in 1/32
  double cb_offset_g;   // G field of word 3, in 1/16
  bool limited;         // the studio table's fields are limited to their widths
};

// Scales, rounds and packs the parts of one byte value. The constants 107.5 and 21.0 add up to
// 128.5, the neutral Cr of 128 plus the rounding half. The fields are joined by OR, so each must
// be non-negative and fit its width, or it would corrupt its neighbour. For v = 0 in the full
// table, y_g is 16.5 * 256 = 4224, and 4224 >> 8 gives black as 16.
constexpr CvtRgbEntry make_entry(const RangeSpec& s, int v) {
  const double x = v;
  int64_t y_r = round_half_up(kYr * s.luma_scale * x * 256.0);
  int64_t y_g = round_half_up((kYg * s.luma_scale * x + s.luma_offset) * 256.0);
  int64_t y_b = round_half_up(kYb * s.luma_scale * x * 256.0);
  int64_t cr_r = round_half_up(kCrR * s.chroma_scale * x * 256.0);
  int64_t cr_g = round_half_up((kCrG * s.chroma_scale * x + 107.5) * 256.0);
  int64_t cr_b = round_half_up((kCrB * s.chroma_scale * x + 21.0) * 256.0);
  int64_t cb_r = round_half_up(kCbR * s.chroma_scale * x * 32.0 + s.cb_offset_r);
  int64_t cb_g = round_half_up(kCbG * s.chroma_scale * x * 16.0 + s.cb_offset_g);
  int64_t cb_b = round_half_up(kCbB * s.chroma_scale * x * 8.0);
  // The studio chroma scale is above 1, so extreme values leave their fields: for v = 255, cb_r
  // rounds to -16 and becomes 0. The largest Cr total is then 32637 + 27520 + 5376 = 65533, which
  // cannot carry into the luma bits.
  if (s.limited) {
    // Keeps the three Cr parts below 65536 together and the Cb total below 256 in 1/32.
    cr_r = clamp_field(cr_r, 32637);
    cr_g = clamp_field(cr_g, 0xFFFF);
    cr_b = clamp_field(cr_b, 0xFFFF);
    cb_r = clamp_field(cb_r, 0x7FF);
    cb_g = clamp_field(cb_g, 0x7FF);
    // With this limit the Cb total peaks at 1392 + 2 * 1360 + 4 * 1019 = 8188, below the 8192 that
    // stands for 256.
    cb_b = clamp_field(cb_b, 1019);
  }
  CvtRgbEntry e{};
  e.word[0] = static_cast<uint32_t>((y_r << 16) | cr_r);
  e.word[1] = static_cast<uint32_t>((y_g << 16) | cr_g);
  e.word[2] = static_cast<uint32_t>((y_b << 16) | cr_b);
  e.word[3] = static_cast<uint32_t>(cb_r | (cb_g << 11) | (cb_b << 22));
  return e;
}

constexpr std::array<CvtRgbEntry, 256> make_table(const RangeSpec& s) {
  std::array<CvtRgbEntry, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = make_entry(s, v);
  return t;
}

// The Cb offsets count in different units: 1391.36 / 32 + 1360.13 / 16 is about 128.5. The scale
// below 1 keeps these fields in range without limiting; red 255 still leaves 182 in cb_r.
constexpr RangeSpec kFullRange{0.85882354, 0.8784314, 16.5, 1391.36, 1360.13, false};
constexpr RangeSpec kStudioRange{1.0, 224.0 / 219.0, 0.5, 1392.0, 1360.15, true};

constexpr std::array<CvtRgbEntry, 256> kFullTable = make_table(kFullRange);
constexpr std::array<CvtRgbEntry, 256> kStudioTable = make_table(kStudioRange);

// ---- RGB -------------------------------------------------------------------------------------

struct RgbSums {
  uint32_t cr = 0;  // 1/256
  uint32_t cb = 0;  // 1/32
};

// Reads blue, green and red from bytes 0 to 2; a fourth byte is not touched. One addition sums Y
// in the upper half and Cr in the lower half, which works because the Cr sum stays below 65536.
// White in the full table gives a Y sum of 16763 + 37134 + 6391 = 60288, and 60288 >> 8 is 235.
// The factors 2 and 4 bring the G and B parts of Cb to 1/32.
inline uint8_t rgb_pixel(const CvtRgbEntry* t, const uint8_t* p, RgbSums& s) {
  const uint8_t b = p[0], g = p[1], r = p[2];
  const uint32_t w = t[r].word[0] + t[g].word[1] + t[b].word[2];
  s.cr += w & 0xFFFF;
  s.cb += (t[r].word[3] & 0x7FF) + 2 * ((t[g].word[3] >> 11) & 0x7FF) + 4 * (t[b].word[3] >> 22);
  return static_cast<uint8_t>(w >> 24);
}

template <int Bpp>
void rgb_row_422(const CvtRgbEntry* t, const uint8_t* src, uint8_t* y, uint8_t* cb, uint8_t* cr,
                 int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    RgbSums s;
    y[2 * i] = rgb_pixel(t, src + (2 * i) * Bpp, s);
    y[2 * i + 1] = rgb_pixel(t, src + (2 * i + 1) * Bpp, s);
    // Averages two pixels and drops the fraction bits in one shift. Each pixel brings its own
    // half, so the average is rounded: two black pixels give 65792 >> 9 = 128.
    cr[i] = static_cast<uint8_t>(s.cr >> 9);
    cb[i] = static_cast<uint8_t>(s.cb >> 6);
  }
}

template <int Bpp>
void rgb_rows_420(const CvtRgbEntry* t, const uint8_t* ra, const uint8_t* rb, uint8_t* ya,
                  uint8_t* yb, uint8_t* cb, uint8_t* cr, int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    RgbSums s;
    ya[2 * i] = rgb_pixel(t, ra + (2 * i) * Bpp, s);
    ya[2 * i + 1] = rgb_pixel(t, ra + (2 * i + 1) * Bpp, s);
    yb[2 * i] = rgb_pixel(t, rb + (2 * i) * Bpp, s);
    yb[2 * i + 1] = rgb_pixel(t, rb + (2 * i + 1) * Bpp, s);
    // Four pixels share this chroma sample, so both shifts are one larger than in rgb_row_422.
    cr[i] = static_cast<uint8_t>(s.cr >> 10);
    cb[i] = static_cast<uint8_t>(s.cb >> 7);
  }
}

// ---- packed YUV ------------------------------------------------------------------------------

void vuya_row_422(const uint8_t* src, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    const uint8_t* p = src + 8 * i;
    y[2 * i] = p[2];
    y[2 * i + 1] = p[6];
    // The added 1 rounds halves up: 100 and 101 give 101.
    cb[i] = static_cast<uint8_t>((p[1] + p[5] + 1) >> 1);
    cr[i] = static_cast<uint8_t>((p[0] + p[4] + 1) >> 1);
  }
}

void vuya_rows_420(const uint8_t* ra, const uint8_t* rb, uint8_t* ya, uint8_t* yb, uint8_t* cb,
                   uint8_t* cr, int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    const uint8_t* a = ra + 8 * i;
    const uint8_t* b = rb + 8 * i;
    ya[2 * i] = a[2];
    ya[2 * i + 1] = a[6];
    yb[2 * i] = b[2];
    yb[2 * i + 1] = b[6];
    cb[i] = static_cast<uint8_t>((a[1] + a[5] + b[1] + b[5] + 2) >> 2);
    cr[i] = static_cast<uint8_t>((a[0] + a[4] + b[0] + b[4] + 2) >> 2);
  }
}

// Offsets of Y0, Cb, Y1, Cr in a 4-byte pixel pair.
template <int Y0, int U, int Y1, int V>
void pair422_rows_420(const uint8_t* ra, const uint8_t* rb, uint8_t* ya, uint8_t* yb, uint8_t* cb,
                      uint8_t* cr, int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    const uint8_t* a = ra + 4 * i;
    const uint8_t* b = rb + 4 * i;
    ya[2 * i] = a[Y0];
    ya[2 * i + 1] = a[Y1];
    yb[2 * i] = b[Y0];
    yb[2 * i + 1] = b[Y1];
    // The source already has one chroma sample per pixel pair, so only the two rows are averaged.
    // Halves are dropped here: 100 and 101 give 100, unlike in the VUYA rows.
    cb[i] = static_cast<uint8_t>((a[U] + b[U]) >> 1);
    cr[i] = static_cast<uint8_t>((a[V] + b[V]) >> 1);
  }
}

// ---- row walks -------------------------------------------------------------------------------

// Calls rows(source row a, source row b, luma row a, luma row b, Cb row, Cr row) for every row
// pair of a 4:2:0 conversion, frame-wise or field-wise.
template <typename Rows>
void walk_420(bool field, const uint8_t* src, int32_t src_pitch, int32_t luma_stride,
              int32_t chroma_stride, uint8_t* const* planes, int32_t height, Rows rows) {
  // Widened first, so that row offsets are computed in pointer width and a negative source pitch
  // steps backward.
  const ptrdiff_t sp = src_pitch, ls = luma_stride, cs = chroma_stride;
  if (!field) {
    for (int32_t k = 0; k < height / 2; ++k) {
      rows(src + 2 * k * sp, src + (2 * k + 1) * sp, planes[0] + 2 * k * ls,
           planes[0] + (2 * k + 1) * ls, planes[1] + k * cs, planes[2] + k * cs);
    }
    return;
  }
  // Pairs rows of the same field, so chroma never mixes two fields. For height 8 the source pairs
  // are (0, 2), (1, 3), (4, 6) and (5, 7), giving chroma rows 0 to 3.
  for (int32_t g = 0; g < height / 4; ++g) {
    for (int32_t j = 0; j < 2; ++j) {
      const ptrdiff_t r0 = 4 * g + j, r1 = 4 * g + j + 2, c = 2 * g + j;
      rows(src + r0 * sp, src + r1 * sp, planes[0] + r0 * ls, planes[0] + r1 * ls,
           planes[1] + c * cs, planes[2] + c * cs);
    }
  }
}

template <typename Row>
void walk_422(const uint8_t* src, int32_t src_pitch, int32_t luma_stride, int32_t chroma_stride,
              uint8_t* const* planes, int32_t height, Row row) {
  for (int32_t r = 0; r < height; ++r) {
    row(src + static_cast<ptrdiff_t>(r) * src_pitch,
        planes[0] + static_cast<ptrdiff_t>(r) * luma_stride,
        planes[1] + static_cast<ptrdiff_t>(r) * chroma_stride,
        planes[2] + static_cast<ptrdiff_t>(r) * chroma_stride);
  }
}

// Picks the table once per picture. The lambda captures locals by reference, which holds because
// walk_420 finishes before this function returns.
template <int Bpp, bool Studio>
void rgb_420(bool field, const uint8_t* src, int32_t src_pitch, int32_t ls, int32_t cs,
             uint8_t* const* planes, int32_t width, int32_t height) {
  if (width < 2) return;
  const CvtRgbEntry* t = Studio ? cvt_rgb_table_studio : cvt_rgb_table_full;
  const int32_t pairs = width / 2;
  walk_420(field, src, src_pitch, ls, cs, planes, height,
           [&](const uint8_t* ra, const uint8_t* rb, uint8_t* ya, uint8_t* yb, uint8_t* cb,
               uint8_t* cr) { rgb_rows_420<Bpp>(t, ra, rb, ya, yb, cb, cr, pairs); });
}

template <int Bpp, bool Studio>
void rgb_422(const uint8_t* src, int32_t src_pitch, int32_t ls, int32_t cs, uint8_t* const* planes,
             int32_t width, int32_t height) {
  if (width < 2) return;
  const CvtRgbEntry* t = Studio ? cvt_rgb_table_studio : cvt_rgb_table_full;
  const int32_t pairs = width / 2;
  walk_422(src, src_pitch, ls, cs, planes, height,
           [&](const uint8_t* s, uint8_t* y, uint8_t* cb, uint8_t* cr) {
             rgb_row_422<Bpp>(t, s, y, cb, cr, pairs);
           });
}

template <typename Rows>
void packed_420(bool field, const uint8_t* src, int32_t src_pitch, int32_t ls, int32_t cs,
                uint8_t* const* planes, int32_t width, int32_t height, Rows rows) {
  if (width < 2) return;
  const int32_t pairs = width / 2;
  walk_420(field, src, src_pitch, ls, cs, planes, height,
           [&](const uint8_t* ra, const uint8_t* rb, uint8_t* ya, uint8_t* yb, uint8_t* cb,
               uint8_t* cr) { rows(ra, rb, ya, yb, cb, cr, pairs); });
}

}  // namespace

// A plain array cannot be initialised from a std::array, so the macros spell out the elements by
// index: E64(64) expands to kFullTable[64] up to kFullTable[127].
const CvtRgbEntry cvt_rgb_table_full[256] = {
#define E(i) kFullTable[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) \
  E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)};
// E8 and E64 expand E where they are used, so redefining E alone makes them read the studio table.
const CvtRgbEntry cvt_rgb_table_studio[256] = {
#undef E
#define E(i) kStudioTable[i]
    E64(0), E64(64), E64(128), E64(192)};
#undef E
#undef E8
#undef E64

#define CVT_ROWS_ARGS                                                                \
  const uint8_t *src, int32_t src_pitch, int32_t luma_stride, int32_t chroma_stride, \
      uint8_t *const *planes, int32_t width, int32_t height
#define CVT_ROWS_PASS src, src_pitch, luma_stride, chroma_stride, planes, width, height

// The template arguments are the bytes per pixel and the studio flag; the leading call argument
// selects the field-wise walk.
void cvt_rows_bgr4_420_frame_c(CVT_ROWS_ARGS) { rgb_420<4, false>(false, CVT_ROWS_PASS); }
void cvt_rows_bgr4_420_field_c(CVT_ROWS_ARGS) { rgb_420<4, false>(true, CVT_ROWS_PASS); }
void cvt_rows_bgr4_422_c(CVT_ROWS_ARGS) { rgb_422<4, false>(CVT_ROWS_PASS); }
void cvt_rows_r32c_420_frame_c(CVT_ROWS_ARGS) { rgb_420<4, true>(false, CVT_ROWS_PASS); }
void cvt_rows_r32c_420_field_c(CVT_ROWS_ARGS) { rgb_420<4, true>(true, CVT_ROWS_PASS); }
void cvt_rows_r32c_422_c(CVT_ROWS_ARGS) { rgb_422<4, true>(CVT_ROWS_PASS); }
void cvt_rows_bgr3_420_frame_c(CVT_ROWS_ARGS) { rgb_420<3, false>(false, CVT_ROWS_PASS); }
void cvt_rows_bgr3_420_field_c(CVT_ROWS_ARGS) { rgb_420<3, false>(true, CVT_ROWS_PASS); }
void cvt_rows_bgr3_422_c(CVT_ROWS_ARGS) { rgb_422<3, false>(CVT_ROWS_PASS); }
void cvt_rows_r24c_420_frame_c(CVT_ROWS_ARGS) { rgb_420<3, true>(false, CVT_ROWS_PASS); }
void cvt_rows_r24c_420_field_c(CVT_ROWS_ARGS) { rgb_420<3, true>(true, CVT_ROWS_PASS); }
void cvt_rows_r24c_422_c(CVT_ROWS_ARGS) { rgb_422<3, true>(CVT_ROWS_PASS); }

void cvt_rows_vuya_420_frame_c(CVT_ROWS_ARGS) { packed_420(false, CVT_ROWS_PASS, vuya_rows_420); }
void cvt_rows_vuya_420_field_c(CVT_ROWS_ARGS) { packed_420(true, CVT_ROWS_PASS, vuya_rows_420); }
void cvt_rows_vuya_422_c(CVT_ROWS_ARGS) {
  if (width < 2) return;
  const int32_t pairs = width / 2;
  walk_422(src, src_pitch, luma_stride, chroma_stride, planes, height,
           [&](const uint8_t* s, uint8_t* y, uint8_t* cb, uint8_t* cr) {
             vuya_row_422(s, y, cb, cr, pairs);
           });
}
void cvt_rows_yuy2_420_frame_c(CVT_ROWS_ARGS) {
  packed_420(false, CVT_ROWS_PASS, pair422_rows_420<0, 1, 2, 3>);
}
void cvt_rows_yuy2_420_field_c(CVT_ROWS_ARGS) {
  packed_420(true, CVT_ROWS_PASS, pair422_rows_420<0, 1, 2, 3>);
}
void cvt_rows_uyvy_420_frame_c(CVT_ROWS_ARGS) {
  packed_420(false, CVT_ROWS_PASS, pair422_rows_420<1, 0, 3, 2>);
}
void cvt_rows_uyvy_420_field_c(CVT_ROWS_ARGS) {
  packed_420(true, CVT_ROWS_PASS, pair422_rows_420<1, 0, 3, 2>);
}

// Filled by position, so the order must follow CvtRowSlot exactly. All entries share one type, so
// a swapped pair would still compile and convert with the wrong function.
const CvtRowTable cvt_rows_table_c = {{
    cvt_rows_bgr4_420_frame_c, cvt_rows_bgr4_420_field_c, cvt_rows_bgr4_422_c,
    cvt_rows_r32c_420_frame_c, cvt_rows_r32c_420_field_c, cvt_rows_r32c_422_c,
    cvt_rows_bgr3_420_frame_c, cvt_rows_bgr3_420_field_c, cvt_rows_bgr3_422_c,
    cvt_rows_r24c_420_frame_c, cvt_rows_r24c_420_field_c, cvt_rows_r24c_422_c,
    cvt_rows_vuya_420_frame_c, cvt_rows_vuya_420_field_c, cvt_rows_vuya_422_c,
    cvt_rows_yuy2_420_frame_c, cvt_rows_yuy2_420_field_c, cvt_rows_uyvy_420_frame_c,
    cvt_rows_uyvy_420_field_c,
}};

std::atomic<const CvtRowTable*> g_cvt_rows{&cvt_rows_table_c};

// The slot is used as an index without a check, so it must be below kCvtRowSlotCount.
void cvt_call_rows(CvtRowSlot slot, CVT_ROWS_ARGS) {
  g_cvt_rows.load(std::memory_order_relaxed)->slot[slot](CVT_ROWS_PASS);
}
