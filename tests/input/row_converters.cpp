// The 8-bit row converters: the RGB tables against their published rows, the area each
// converter writes for odd and small sizes, field-wise row grouping, and SSE2 equal to scalar.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernels/cvt_rows.h"

namespace {

// Bytes per source pixel (or per pixel pair for YUY2/UYVY), output kind: 0 frame 4:2:0,
// 1 field 4:2:0, 2 4:2:2.
struct SlotInfo {
  // For YUY2 and UYVY the value is 2 and the tests size a source row as 2 * w bytes, so width 17
  // gives 34 bytes although only eight whole pairs of it are converted.
  int bytes_per_pixel;
  int kind;
};
// A slot that has no case here is taken for a two-byte field-wise one, so a new converter needs
// its own case; otherwise the tests size its source rows and chroma planes wrongly.
SlotInfo info(int slot) {
  switch (slot) {
    case kRowsBgr4_420Frame:
    case kRowsR32c_420Frame:
    case kRowsVuya_420Frame:
      return {4, 0};
    case kRowsBgr4_420Field:
    case kRowsR32c_420Field:
    case kRowsVuya_420Field:
      return {4, 1};
    case kRowsBgr4_422:
    case kRowsR32c_422:
    case kRowsVuya_422:
      return {4, 2};
    case kRowsBgr3_420Frame:
    case kRowsR24c_420Frame:
      return {3, 0};
    case kRowsBgr3_420Field:
    case kRowsR24c_420Field:
      return {3, 1};
    case kRowsBgr3_422:
    case kRowsR24c_422:
      return {3, 2};
    case kRowsYuy2_420Frame:
    case kRowsUyvy_420Frame:
      return {2, 0};
    default:
      return {2, 1};  // YUY2 and UYVY field-wise
  }
}

// Destination planes with guard space, filled with 0xEE so that any stray write shows. The strides
// exceed the written width: width 17 gives ls = 22 and cs = 11 for at most 16 luma and 8 chroma
// samples. The 4:2:0 kinds also get a spare chroma row, so height 8 allocates 5 rows of which 4
// are written.
struct Planes {
  int w, h, ls, cs, chroma_rows;
  std::vector<uint8_t> y, u, v;
  Planes(int width, int height, int kind) : w(width), h(height) {
    ls = width + 5;
    cs = width / 2 + 3;
    chroma_rows = kind == 2 ? height : height / 2 + 1;
    y.assign(static_cast<size_t>(ls) * height, 0xEE);
    u.assign(static_cast<size_t>(cs) * chroma_rows, 0xEE);
    v.assign(static_cast<size_t>(cs) * chroma_rows, 0xEE);
  }
};

void run(const CvtRowTable& table, int slot, const std::vector<uint8_t>& src, int pitch,
         Planes& p) {
  uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
  // The source pitch comes before the luma and chroma strides, and all three are passed as plain
  // ints, so a swapped pair would still compile.
  table.slot[slot](src.data(), pitch, p.ls, p.cs, planes, p.w, p.h);
}

TEST(RowConverters, RgbTablesMatchTheirPublishedRows) {
  struct Row {
    bool studio;
    int v;
    uint32_t w[4];
  };
  const Row rows[] = {
      {false, 0, {0x00000000, 0x10806B80, 0x00001500, 0x002A856F}},
      {false, 1, {0x00420070, 0x11016B22, 0x001914EE, 0x012A5D6B}},
      {false, 16, {0x041C0707, 0x1891659E, 0x019113DB, 0x0E283523}},
      {false, 128, {0x20DE3838, 0x51073C6C, 0x0C880BDB, 0x7097E310}},
      {false, 235, {0x3C586737, 0x86F81512, 0x17020437, 0xCE885115}},
      {false, 255, {0x417B7000, 0x910E0DB7, 0x18F702C9, 0xE00568B6}},
      {true, 0, {0x00000000, 0x00806B80, 0x00001500, 0x002A8570}},
      {true, 1, {0x004D0083, 0x01166B12, 0x001D14EB, 0x012A5D6A}},
      {true, 16, {0x04C9082F, 0x09E464A6, 0x01D313AB, 0x1067CD18}},
      {true, 128, {0x26464176, 0x4BA334AF, 0x0E980A5B, 0x8314D2AD}},
      {true, 235, {0x4644782F, 0x8A7206DD, 0x1ACA0175, 0xF042B05E}},
      {true, 255, {0x4C3F7F7D, 0x962F0000, 0x1D120000, 0xFEC00000}},
  };
  for (const Row& r : rows) {
    const CvtRgbEntry& e = (r.studio ? cvt_rgb_table_studio : cvt_rgb_table_full)[r.v];
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(e.word[k], r.w[k])
          << (r.studio ? "studio" : "full") << " v " << r.v << " word " << k;
  }
  // Sums never carry from Cr into Y and the Cb total stays below 256 in 1/32.
  for (const CvtRgbEntry* t : {cvt_rgb_table_full, cvt_rgb_table_studio}) {
    uint32_t cr_max = 0, cb_max = 0, y_max = 0;
    for (int v = 0; v < 256; ++v) {
      // Words 0 to 2 each carry two sums at once: the Cr term in the low 16 bits and the Y term in
      // the high 16. A pixel can combine any three values, so the worst case adds the maximum of
      // each word. The listed full rows already reach 0x417B + 0x910E + 0x18F7 = 60288 for Y,
      // close below the limit of 65536.
      cr_max = std::max(cr_max, t[v].word[0] & 0xFFFF);
      y_max = std::max(y_max, t[v].word[0] >> 16);
    }
    uint32_t cr_sum = cr_max, y_sum = y_max;
    for (int k = 1; k < 3; ++k) {
      uint32_t m = 0, ym = 0;
      for (int v = 0; v < 256; ++v) {
        m = std::max(m, t[v].word[k] & 0xFFFF);
        ym = std::max(ym, t[v].word[k] >> 16);
      }
      cr_sum += m;
      y_sum += ym;
    }
    uint32_t r = 0, g = 0, b = 0;
    for (int v = 0; v < 256; ++v) {
      // Word 3 packs three Cb terms into 11, 11 and 10 bits, counted in units of 1/32, 2/32 and
      // 4/32. Full row 0, 0x002A856F, splits into 1391, 1360 and 0, which weigh to 1391 + 2 * 1360
      // = 4111, or 128 after dividing by 32. The bound 8192 is 256 * 32.
      r = std::max(r, t[v].word[3] & 0x7FF);
      g = std::max(g, (t[v].word[3] >> 11) & 0x7FF);
      b = std::max(b, t[v].word[3] >> 22);
    }
    cb_max = r + 2 * g + 4 * b;
    EXPECT_LT(cr_sum, 65536u);
    EXPECT_LT(y_sum, 65536u);
    EXPECT_LT(cb_max, 8192u);
  }
}

// Which luma rows and columns and chroma rows each converter writes, for small and odd sizes.
TEST(RowConverters, WrittenAreaFollowsPairsAndGroups) {
  std::mt19937 rng(2);
  for (int slot = 0; slot < kCvtRowSlotCount; ++slot) {
    const SlotInfo si = info(slot);
    for (int w : {1, 2, 3, 17, 20})
      for (int h : {1, 2, 5, 6, 8}) {
        const int pitch = (si.bytes_per_pixel == 2 ? 2 * w : si.bytes_per_pixel * w) + 3;
        std::vector<uint8_t> src(static_cast<size_t>(pitch) * h);
        // Source bytes stop at 199 because a written sample equal to the fill, 0xEE or 238, would
        // look unwritten.
        for (auto& b : src) b = static_cast<uint8_t>(rng() % 200);
        Planes p(w, h, si.kind);
        run(cvt_rows_table_c, slot, src, pitch, p);
        const int cols = 2 * (w / 2);
        // Frame-wise converters take rows in twos and field-wise ones in fours; leftover rows stay
        // untouched. Height 6 gives 6 luma rows frame-wise but 4 field-wise, and height 2 gives
        // none field-wise. Width 1 has no whole pair, so nothing is written.
        const int rows = si.kind == 2 ? h : (si.kind == 0 ? 2 * (h / 2) : 4 * (h / 4));
        const int chroma_rows = si.kind == 2 ? h : rows / 2;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < p.ls; ++x) {
            const bool written = y < rows && x < cols;
            EXPECT_EQ(p.y[static_cast<size_t>(y) * p.ls + x] != 0xEE, written)
                << "slot " << slot << " " << w << "x" << h << " luma (" << x << ", " << y << ")";
          }
        for (int k = 0; k < p.chroma_rows; ++k)
          for (int i = 0; i < p.cs; ++i) {
            const bool written = k < chroma_rows && i < w / 2;
            EXPECT_EQ(p.u[static_cast<size_t>(k) * p.cs + i] != 0xEE, written)
                << "slot " << slot << " " << w << "x" << h << " Cb (" << i << ", " << k << ")";
          }
      }
  }
}

// Field-wise chroma: row 0 from rows 0 and 2, row 1 from rows 1 and 3, row 2 from 4 and 6.
TEST(RowConverters, FieldWiseChromaTakesEachFieldsRows) {
  const int w = 2, h = 8, pitch = 4;
  std::vector<uint8_t> src(pitch * h);
  for (int y = 0; y < h; ++y) {
    src[y * pitch + 0] = static_cast<uint8_t>(10 * y);      // UYVY: Cb
    src[y * pitch + 2] = static_cast<uint8_t>(10 * y + 1);  // Cr
  }
  Planes p(w, h, 1);
  run(cvt_rows_table_c, kRowsUyvy_420Field, src, pitch, p);
  const int pairs[4][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}};
  for (int k = 0; k < 4; ++k) {
    // For k = 0 the Cb is (0 + 20) / 2 = 10, where neighbouring rows 0 and 1 would give 5. The
    // sums are even, so this check does not depend on how a converter rounds.
    EXPECT_EQ(p.u[k * p.cs], (10 * pairs[k][0] + 10 * pairs[k][1]) / 2) << k;
    EXPECT_EQ(p.v[k * p.cs], (10 * pairs[k][0] + 1 + 10 * pairs[k][1] + 1) / 2) << k;
  }
  // YUY2 into 4:2:0 truncates: Cb 100 and 101 give 100.
  std::vector<uint8_t> yuy2 = {0, 100, 0, 100, 0, 101, 0, 101};
  Planes q(2, 2, 0);
  run(cvt_rows_table_c, kRowsYuy2_420Frame, yuy2, 4, q);
  EXPECT_EQ(q.u[0], 100);
  EXPECT_EQ(q.v[0], 100);
  // VUYA into 4:2:0 rounds: Cb 1, 1, 1, 2 give 1; alpha never matters.
  std::vector<uint8_t> vuya = {0, 1, 50, 0, 0, 1, 60, 255, 0, 1, 70, 9, 0, 2, 80, 128};
  Planes r(2, 2, 0);
  run(cvt_rows_table_c, kRowsVuya_420Frame, vuya, 8, r);
  EXPECT_EQ(r.u[0], 1);
  EXPECT_EQ(r.y[0], 50);
  // Luma is the third byte of a four-byte pixel: pixel (1, 1) starts at byte 8 + 4 = 12, so its
  // luma is byte 14, the 80.
  EXPECT_EQ(r.y[r.ls + 1], 80);
}

TEST(RowConverters, Sse2EqualsScalar) {
  std::mt19937 rng(77);
  for (int slot = 0; slot < kCvtRowSlotCount; ++slot) {
    const SlotInfo si = info(slot);
    // Widths go 1 to 20 one by one, which covers each remainder of a 16-pixel step, then 27, 34
    // and so on up to 69.
    for (int w = 1; w <= 70; w += (w < 20 ? 1 : 7))
      for (int h : {1, 2, 3, 4, 7, 9})
        for (int extreme = 0; extreme < 2; ++extreme) {
          const int rb = si.bytes_per_pixel == 2 ? 2 * w : si.bytes_per_pixel * w;
          const int pitch = rb + (w % 3);
          // The last row ends at its last pixel with no padding, so a vector load that runs past
          // the row leaves the buffer.
          std::vector<uint8_t> src(static_cast<size_t>(pitch) * (h - 1) + rb);
          for (auto& b : src) b = static_cast<uint8_t>(extreme ? (rng() & 1 ? 255 : 0) : rng());
          Planes a(w, h, si.kind), b(w, h, si.kind);
          run(cvt_rows_table_c, slot, src, pitch, a);
          run(cvt_rows_table_sse2, slot, src, pitch, b);
          // Whole planes are compared, guard bytes included, so both versions must also leave the
          // same samples unwritten.
          ASSERT_EQ(a.y, b.y) << "slot " << slot << " " << w << "x" << h;
          ASSERT_EQ(a.u, b.u) << "slot " << slot << " " << w << "x" << h;
          ASSERT_EQ(a.v, b.v) << "slot " << slot << " " << w << "x" << h;
        }
  }
}

}  // namespace
