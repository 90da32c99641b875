// Luma quarter-sample interpolation, chroma eighth-sample interpolation and the half-sample
// planes against the sample interpolation process of H.264 (clause 8.4.2.2), evaluated here
// on a reference picture with the standard's coordinate clamping, and against worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/hpel.h"
#include "kernels/mocomp.h"

namespace {

// A reference picture and its padded copy: the kernels read the padded buffer, the standard's
// equations read the picture with coordinates clamped into it (which is what edge padding
// reproduces).
template <typename P>
struct RefPicture {
  // The padding must cover the farthest sample a kernel reads. In check_luma that is column 28 + 6
  // + 15 + 3 = 52 of a picture 40 wide, well inside 40 + 32.
  static constexpr int kPad = 32;
  int w, h, bd, stride;
  std::vector<int> pic;
  std::vector<P> buf;

  RefPicture(int w_, int h_, int bd_, std::mt19937& rng, int pattern = 0)
      : w(w_), h(h_), bd(bd_), stride(w_ + 2 * kPad) {
    const int max = (1 << bd) - 1;
    std::uniform_int_distribution<int> d(0, max);
    pic.resize(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A random value is drawn even when a pattern replaces it, so the generator advances
        // equally for each pattern. Pattern 0 keeps the random value.
        int v = d(rng);
        switch (pattern) {
          case 1: v = ((x >> 1) & 1) ? max : 0; break;      // period-4 columns 0, 0, max, max
          case 2: v = (y & 1) ? max : 0; break;             // alternating rows
          case 3: v = ((x + y) & 1) ? max : 0; break;       // checkerboard
          case 4: v = ((y >> 1) & 1) ? max : 0; break;      // period-4 rows
        }
        pic[y * w + x] = v;
      }
    buf.resize(stride * (h + 2 * kPad));
    // Filling through at() repeats the edge samples outwards, so the kernels and the reference
    // equations see the same values beyond the picture.
    for (int y = -kPad; y < h + kPad; ++y)
      for (int x = -kPad; x < w + kPad; ++x) buf[(y + kPad) * stride + x + kPad] = P(at(x, y));
  }
  int at(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return pic[y * w + x];
  }
  // Coordinates may be negative, down to -kPad, and the row step from the returned pointer is
  // stride samples, not bytes.
  const P* ptr(int x, int y) const { return buf.data() + (y + kPad) * stride + x + kPad; }
  int clip1(int v) const { return std::clamp(v, 0, (1 << bd) - 1); }
};

// ---- Clause 8.4.2.2.1, luma sample interpolation -----------------------------------------------

template <typename P>
struct LumaRef {
  // Held by reference, so the picture must outlive this object.
  const RefPicture<P>& r;
  // The weights add up to 32, which is why one pass ends in (v + 16) >> 5 and two passes in (v +
  // 512) >> 10. Negative weights let the result fall below 0 or rise above the sample maximum, so
  // the final value needs a clip.
  static int tap(int e, int f, int g, int h, int i, int j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
  }
  // Intermediate b1 of the half position right of full sample (x, y), h1 below it.
  int b1(int x, int y) const {
    // Returned without rounding or clipping, since j filters these values a second time.
    return tap(r.at(x - 2, y), r.at(x - 1, y), r.at(x, y), r.at(x + 1, y), r.at(x + 2, y),
               r.at(x + 3, y));
  }
  int h1(int x, int y) const {
    return tap(r.at(x, y - 2), r.at(x, y - 1), r.at(x, y), r.at(x, y + 1), r.at(x, y + 2),
               r.at(x, y + 3));
  }
  int b(int x, int y) const { return r.clip1((b1(x, y) + 16) >> 5); }
  int h(int x, int y) const { return r.clip1((h1(x, y) + 16) >> 5); }
  // Runs the vertical filter over six unrounded horizontal results. Rounding them first would
  // change the outcome. A single 255 weighted by 20 both ways gives 400 x 255 = 102000, and
  // (102000 + 512) >> 10 = 100.
  int j(int x, int y) const {
    const int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2),
                       b1(x, y + 3));
    return r.clip1((j1 + 512) >> 10);
  }
  // The sample at full position (x, y) plus the fraction (fx, fy) in quarter samples (Table 8-12).
  int sample(int x, int y, int fx, int fy) const {
    const int G = r.at(x, y), H = r.at(x + 1, y), M = r.at(x, y + 1);
    const int bb = b(x, y), hh = h(x, y), jj = j(x, y);
    // s is the horizontal half sample one row down and m the vertical half sample one column
    // right. Positions nearer to those sides average with them.
    const int s = b(x, y + 1), m = h(x + 1, y);
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    // The index puts the vertical fraction first: fx = 3, fy = 1 gives 7, the mean of b and m.
    switch (fy * 4 + fx) {
      case 0: return G;
      case 1: return avg(G, bb);    // a
      case 2: return bb;            // b
      case 3: return avg(H, bb);    // c
      case 4: return avg(G, hh);    // d
      case 5: return avg(bb, hh);   // e
      case 6: return avg(bb, jj);   // f
      case 7: return avg(bb, m);    // g
      case 8: return hh;            // h
      case 9: return avg(hh, jj);   // i
      case 10: return jj;           // j
      case 11: return avg(jj, m);   // k
      case 12: return avg(M, hh);   // n
      case 13: return avg(hh, s);   // p
      case 14: return avg(jj, s);   // q
      default: return avg(m, s);    // r
    }
  }
};

template <typename P>
const QpelKernelTable<P>& luma_table(int width) {
  // The 8-bit and high-bit-depth tables have different types, so the choice must be made at
  // compile time. Any width other than 8 gets the 4-wide table.
  if constexpr (sizeof(P) == 1) return width == 8 ? mocomp_luma_w8_table_c : mocomp_luma_w4_table_c;
  else return width == 8 ? mocomp_luma_w8_hbd_table_c : mocomp_luma_w4_hbd_table_c;
}

// Predicts a block of bw x rows at block position (bx, by) with vector (mvx, mvy) in quarter
// samples the way the motion compensation calls the kernels: the slot and flags from the
// vector, the integer part applied to the reference pointer, 8-wide calls side by side.
template <typename P>
void predict_luma(const QpelKernelTable<P>& table, int kw, const RefPicture<P>& ref, int bx,
                  int by, int mvx, int mvy, int bw, int rows, P* dst) {
  alignas(64) uint8_t scratch[512];
  // Each component has class 0 for a full, 1 for a quarter and 2 for a half position. Fractions fx
  // = 2, fy = 1 give slot 3 * 1 + 2 = 5. Fractions 1 and 3 share a class, and qpel_34 tells them
  // apart.
  const int slot = 3 * qpel_class(mvy) + qpel_class(mvx);
  // The shift rounds towards minus infinity, so -1 splits into integer part -1 and fraction 3. A
  // 16-wide block takes two 8-wide calls, at x0 = 0 and 8.
  for (int x0 = 0; x0 < bw; x0 += kw)
    table[slot](dst + x0, ref.ptr(bx + x0 + (mvx >> 2), by + (mvy >> 2)), scratch, rows,
                ref.stride, qpel_34(mvx), qpel_34(mvy), (1 << ref.bd) - 1);
}

template <typename P>
void check_luma(int bd) {
  // A fixed seed per bit depth makes a failure repeatable.
  std::mt19937 rng(300 + bd);
  for (int pattern = 0; pattern <= 4; ++pattern) {
    RefPicture<P> ref(40, 36, bd, rng, pattern);
    LumaRef<P> std_ref{ref};
    alignas(16) P dst[16 * 16];
    for (int kw : {8, 4})
      for (int trial = 0; trial < 24; ++trial) {
        // Bit 0 of trial selects the 16-wide block for the 8-wide kernels, and bit 1 below selects
        // 16 rows over 8. The 4-wide kernels are tested on one column of blocks.
        const int bw = kw == 8 ? (trial & 1 ? 16 : 8) : 4;
        const int rows = trial & 2 ? 16 : 8;
        // Together with the vector, these ranges push blocks over all four picture edges, where
        // the result depends on the padding.
        const int bx = std::uniform_int_distribution<int>(-4, 28)(rng);
        const int by = std::uniform_int_distribution<int>(-4, 24)(rng);
        const int ix = std::uniform_int_distribution<int>(-6, 6)(rng);
        const int iy = std::uniform_int_distribution<int>(-6, 6)(rng);
        for (int f = 0; f < 16; ++f) {
          // The low two bits of f are the horizontal fraction and the high two the vertical one.
          // With ix = -1 and f = 7, mvx is -1 and mvy is 4 * iy + 1.
          const int mvx = 4 * ix + (f & 3), mvy = 4 * iy + (f >> 2);
          // Refilled before each prediction, so a stray write cannot be hidden by an earlier
          // block.
          std::fill(std::begin(dst), std::end(dst), P(0x5a));
          predict_luma(luma_table<P>(kw), kw, ref, bx, by, mvx, mvy, bw, rows, dst);
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < bw; ++x) {
              const int want = std_ref.sample(bx + x + (mvx >> 2), by + y + (mvy >> 2), mvx & 3,
                                              mvy & 3);
              ASSERT_EQ(dst[y * 16 + x], want)
                  << "bd " << bd << " width " << kw << " pattern " << pattern << " mv " << mvx
                  << "," << mvy << " at " << x << "," << y;
            }
          // Nothing right of the kernel's columns in the 16-sample rows.
          if (bw < 16) {
            for (int y = 0; y < rows; ++y) ASSERT_EQ(dst[y * 16 + bw], P(0x5a));
          }
        }
      }
  }
}

TEST(LumaInterpolation, EveryFractionalPositionMatchesTheStandard) {
  check_luma<uint8_t>(8);
  check_luma<uint16_t>(9);
  check_luma<uint16_t>(10);
}

// ---- Clause 8.4.2.2.2, chroma sample interpolation ---------------------------------------------

template <typename P>
void check_chroma(int bd) {
  std::mt19937 rng(500 + bd);
  const ChromaMcTable<P>& table = [] () -> const ChromaMcTable<P>& {
    if constexpr (sizeof(P) == 1) return mocomp_chroma_table_c;
    else return mocomp_chroma_hbd_table_c;
  }();
  for (int pattern = 0; pattern <= 3; ++pattern) {
    RefPicture<P> ref(20, 20, bd, rng, pattern);
    alignas(16) P dst[8 * 16];
    for (int slot = 0; slot < 3; ++slot) {
      // Slots 0, 1 and 2 hold widths 2, 4 and 8.
      const int w = 2 << slot;
      for (int trial = 0; trial < 6; ++trial) {
        // Gives even row counts from 2 to 16, the most that dst can hold at 8 samples per row.
        const int rows = 2 + 2 * std::uniform_int_distribution<int>(0, 7)(rng);
        const int xi = std::uniform_int_distribution<int>(-10, 22)(rng);
        const int yi = std::uniform_int_distribution<int>(-10, 18)(rng);
        for (int fy = 0; fy < 8; ++fy)
          for (int fx = 0; fx < 8; ++fx) {
            table[slot](dst, ref.ptr(xi, yi), rows, ref.stride, fx, fy);
            for (int y = 0; y < rows; ++y)
              for (int x = 0; x < w; ++x) {
                const int A = ref.at(xi + x, yi + y), B = ref.at(xi + x + 1, yi + y);
                const int C = ref.at(xi + x, yi + y + 1), D = ref.at(xi + x + 1, yi + y + 1);
                // The four weights add up to 64 for any fraction, so adding 32 and shifting by 6
                // rounds to nearest and cannot leave the sample range. No clip is needed.
                const int want =
                    ((8 - fx) * (8 - fy) * A + fx * (8 - fy) * B + (8 - fx) * fy * C + fx * fy * D +
                     32) >> 6;
                ASSERT_EQ(dst[y * 8 + x], want) << "bd " << bd << " width " << w << " frac "
                                                << fx << "," << fy;
              }
          }
      }
    }
  }
}

TEST(ChromaInterpolation, EveryFractionMatchesTheStandard) {
  check_chroma<uint8_t>(8);
  check_chroma<uint16_t>(9);
  check_chroma<uint16_t>(10);
}

// ---- Half-sample planes ------------------------------------------------------------------------

template <typename P>
void call_hpel(const P* src, P* cache, int w, int h, int stride, int max) {
  alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
  if constexpr (sizeof(P) == 1) hpel_planes_c(src, cache, scratch, w, h, stride, max);
  else hpel_planes_hbd_c(src, cache, scratch, w, h, stride, max);
}

template <typename P>
void check_hpel(int bd) {
  std::mt19937 rng(700 + bd);
  const P sentinel = P(0xa5);
  for (int pattern = 0; pattern <= 4; ++pattern) {
    RefPicture<P> ref(44, 40, bd, rng, pattern);
    LumaRef<P> std_ref{ref};
    // Width 18 is the case that is not a multiple of 8.
    for (int w : {8, 16, 18})
      for (int h : {8, 16}) {
        const int ox = std::uniform_int_distribution<int>(-4, 40 - w)(rng);
        const int oy = std::uniform_int_distribution<int>(-4, 36 - h)(rng);
        // A cache row holds four sections starting at samples 0, 32, 64 and 96: full, horizontal,
        // vertical and centre. The six extra rows are three above and three below the block.
        std::vector<P> cache((h + 6) * kHpelCacheStride, sentinel);
        call_hpel(ref.ptr(ox, oy), cache.data(), w, h, ref.stride, (1 << bd) - 1);
        for (int k = 0; k < h + 6; ++k)
          for (int i = 0; i < 32; ++i) {
            const P* row = cache.data() + k * kHpelCacheStride;
            // Cache column 0 is the picture column left of the block and cache row 0 lies three
            // rows above it.
            const int x = ox + i - 1, y = oy + k - 3;
            if (i <= w + 1) {
              ASSERT_EQ(row[i], ref.at(x, y)) << "full " << k << "," << i;
              ASSERT_EQ(row[32 + i], std_ref.b(x, y)) << "horizontal " << k << "," << i;
            }
            // The vertical filter needs two rows above and three below its position. Row 2
            // therefore reaches up to row 0, and row h + 2 reaches down to h + 5, the last one in
            // the cache.
            const bool vrow = k >= 2 && k <= h + 2;
            if (vrow && i <= w + 1) {
              ASSERT_EQ(row[64 + i], std_ref.h(x, y)) << "vertical " << k << "," << i;
              ASSERT_EQ(row[96 + i], std_ref.j(x, y)) << "centre " << k << "," << i;
            }
            if (!vrow) {
              ASSERT_EQ(row[64 + i], sentinel) << "vertical row " << k << " written";
              ASSERT_EQ(row[96 + i], sentinel) << "centre row " << k << " written";
            }
            // Columns from w + 2 up to this bound are left unchecked, so a kernel may write in
            // groups of eight. For w = 8 the sentinel must survive from column 16, for w = 16 and
            // 18 from column 24.
            if (i >= ((w + 8) & ~7)) {
              ASSERT_EQ(row[i], sentinel);
              ASSERT_EQ(row[32 + i], sentinel);
              ASSERT_EQ(row[64 + i], sentinel);
              ASSERT_EQ(row[96 + i], sentinel);
            }
          }
      }
  }
}

TEST(HalfSamplePlanes, EverySectionMatchesTheStandard) {
  check_hpel<uint8_t>(8);
  check_hpel<uint16_t>(9);
  check_hpel<uint16_t>(10);
}

// ---- Worked values -----------------------------------------------------------------------------

struct WorkedCase {
  // Each run appends results and expectations in the same order; the vectors are compared whole,
  // so their lengths must agree too.
  const char* what;
  void (*run)(std::vector<int>& got, std::vector<int>& want);
};

// A 48x48 8-bit area with its origin at (16, 16), stride 48.
struct Area {
  uint8_t s[48 * 48];
  explicit Area(int v) { std::fill(std::begin(s), std::end(s), uint8_t(v)); }
  uint8_t* at(int x, int y) { return s + (16 + y) * 48 + 16 + x; }
};

void copy_slot(std::vector<int>& got, std::vector<int>& want) {
  Area a(0);
  // Neighbours differ by 7 and rows by 48 * 7 = 336, which is 80 modulo 256, so a copy shifted by
  // one row or column shows.
  for (int i = 0; i < 48 * 48; ++i) a.s[i] = uint8_t(i * 7);
  alignas(64) uint8_t scratch[512];
  alignas(16) uint8_t dst[256];
  for (int rows : {8, 16}) {
    mocomp_luma_w8_table_c[0](dst, a.at(0, 0), scratch, rows, 48, 0, 0, 255);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 8; ++x) got.push_back(dst[y * 16 + x]), want.push_back(*a.at(x, y));
  }
}

void flat_all_slots(std::vector<int>& got, std::vector<int>& want) {
  Area a(77);
  alignas(64) uint8_t scratch[512];
  alignas(16) uint8_t dst[256];
  // Covers all nine slots with each setting of the two three-quarter flags. A flat area must stay
  // flat because the filter weights add up to one after scaling.
  for (int slot = 0; slot < 9; ++slot)
    for (int f = 0; f < 4; ++f) {
      mocomp_luma_w8_table_c[slot](dst, a.at(0, 0), scratch, 8, 48, f & 1, f >> 1, 255);
      got.push_back(*std::min_element(dst, dst + 8));
      got.push_back(dst[7 * 16 + 7]);
      want.push_back(77);
      want.push_back(77);
    }
}

void impulse_half_and_centre(std::vector<int>& got, std::vector<int>& want) {
  Area a(0);
  *a.at(3, 3) = 255;
  alignas(64) uint8_t scratch[512];
  alignas(16) uint8_t dst[256];
  // Result x lies between columns x and x + 1, so the impulse in column 3 meets each weight in
  // turn. Weight 1 gives (255 + 16) >> 5 = 8, weight -5 clips to 0, and weight 20 gives 5116 >> 5
  // = 159.
  mocomp_luma_w8_table_c[2](dst, a.at(0, 0), scratch, 8, 48, 0, 0, 255);  // b
  for (int x = 0; x < 8; ++x) got.push_back(dst[3 * 16 + x]);
  want.insert(want.end(), {8, 0, 159, 159, 0, 8, 0, 0});
  mocomp_luma_w8_table_c[8](dst, a.at(0, 0), scratch, 8, 48, 0, 0, 255);  // j
  // The four centre positions around the impulse all weigh it by 20 both ways.
  got.insert(got.end(), {dst[2 * 16 + 2], dst[2 * 16 + 3], dst[3 * 16 + 2], dst[3 * 16 + 3]});
  want.insert(want.end(), {100, 100, 100, 100});
}

void vector_classes(std::vector<int>& got, std::vector<int>& want) {
  // Vectors -1 and 7 both have fraction 3, so they are of the quarter class with the flag set.
  // Vector -2 is a half position, where the flag stays 0.
  got = {qpel_class(-1), qpel_34(-1), -1 >> 2, qpel_class(-2), qpel_34(-2), -2 >> 2,
         qpel_class(5), qpel_34(7)};
  want = {1, 1, -1, 2, 0, -1, 1, 1};
}

void chroma_centre_and_max(std::vector<int>& got, std::vector<int>& want) {
  uint8_t s[3 * 16] = {};
  s[1] = 255;
  s[16] = 255;  // A = 0, B = 255, C = 255, D = 0
  alignas(16) uint8_t dst[8 * 2];
  // At the exact centre each weight is 16: (16 * 510 + 32) >> 6 = 8192 >> 6 = 128.
  mocomp_chroma_table_c[0](dst, s, 2, 16, 4, 4);
  got.push_back(dst[0]);
  want.push_back(128);
  // Ten columns by twenty rows leave room for the extra column and row that an 8x8 block reads.
  // The minimum over the whole output shows a loss at any fraction.
  uint16_t m[10 * 20];
  std::fill(std::begin(m), std::end(m), uint16_t(1023));
  alignas(16) uint16_t d16[8 * 8];
  for (int f = 0; f < 64; ++f) {
    mocomp_chroma_hbd_table_c[2](d16, m, 8, 10, f & 7, f >> 3);
    got.push_back(*std::min_element(d16, d16 + 64));
    want.push_back(1023);
  }
}

void hpel_flat_and_impulse(std::vector<int>& got, std::vector<int>& want) {
  Area flat(90);
  alignas(64) uint8_t cache[22 * 128];
  alignas(64) uint8_t scratch[kHpelScratchBytes];
  hpel_planes_c(flat.at(0, 0), cache, scratch, 8, 8, 48, 255);
  int lo = 255, hi = 0;
  // Fourteen rows are the 8 block rows plus 6, and ten columns the block width plus 2. The
  // vertical and centre sections are looked at just in rows 2 to 10, which the kernel fills.
  for (int k = 0; k < 14; ++k)
    for (int sec = 0; sec < 4; ++sec)
      for (int i = 0; i < 10; ++i)
        if (sec < 2 || (k >= 2 && k <= 10)) {
          lo = std::min<int>(lo, cache[k * 128 + 32 * sec + i]);
          hi = std::max<int>(hi, cache[k * 128 + 32 * sec + i]);
        }
  got.insert(got.end(), {lo, hi});
  want.insert(want.end(), {90, 90});
  Area a(0);
  *a.at(4, 4) = 255;  // cache row 7, column 5
  hpel_planes_c(a.at(0, 0), cache, scratch, 8, 8, 48, 255);
  for (int i = 2; i <= 7; ++i) got.push_back(cache[7 * 128 + 32 + i]);
  want.insert(want.end(), {8, 0, 159, 159, 0, 8});
  // The centre sample at cache row k, column i lies between rows k and k + 1 and columns i and i +
  // 1, so these four surround the impulse.
  got.insert(got.end(), {cache[6 * 128 + 96 + 4], cache[6 * 128 + 96 + 5], cache[7 * 128 + 96 + 4],
                         cache[7 * 128 + 96 + 5]});
  want.insert(want.end(), {100, 100, 100, 100});
}

void hpel_9bit_ceiling(std::vector<int>& got, std::vector<int>& want) {
  std::vector<uint16_t> s(48 * 48);
  // Columns repeat as 0, 0, 511, 511. Between the two high columns the filter gives 40 * 511 =
  // 20440, which rounds to 639 and must be clipped to 511.
  for (int i = 0; i < 48 * 48; ++i) s[i] = ((i % 48) >> 1) & 1 ? 511 : 0;
  // Zeroed at the start because the maximum below runs over the whole cache, including samples the
  // kernel does not write.
  std::vector<uint16_t> cache(22 * 128, 0);
  alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
  hpel_planes_hbd_c(s.data() + 16 * 48 + 16, cache.data(), scratch, 16, 16, 48, 511);
  got = {*std::max_element(cache.begin(), cache.end())};
  want = {511};
}

const WorkedCase kMocompWorked[] = {
    {"luma slot 0 copies 8 and 16 rows", copy_slot},
    {"flat area gives its value in every slot and flag", flat_all_slots},
    {"impulse: half samples 8 0 159 159 0 8, centre 100", impulse_half_and_centre},
    {"vector component classes", vector_classes},
    {"chroma centre of 0/255 and all-maximum input", chroma_centre_and_max},
};

const WorkedCase kHpelWorked[] = {
    {"half-sample planes: flat and impulse", hpel_flat_and_impulse},
    {"half-sample planes: 9-bit samples stay within 511", hpel_9bit_ceiling},
};

TEST(Interpolation, WorkedValues) {
  for (const auto& c : kMocompWorked) {
    std::vector<int> got, want;
    c.run(got, want);
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(HalfSamplePlanes, WorkedValues) {
  for (const auto& c : kHpelWorked) {
    std::vector<int> got, want;
    c.run(got, want);
    EXPECT_EQ(got, want) << c.what;
  }
}

}  // namespace
