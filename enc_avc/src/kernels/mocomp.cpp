// Scalar luma quarter-sample and chroma eighth-sample interpolation (the reference versions),
// their tables, the dispatch pointers and the installer.
#include "kernels/mocomp.h"

#include "kernels/cpu.h"

namespace {

// 8-bit instantiations ignore max and clip to 255; 16-bit ones clip to max, which must therefore
// match the bit depth.
template <typename P>
inline int32_t clip_to(int32_t v, int32_t max) {
  const int32_t m = sizeof(P) == 1 ? 255 : max;
  return v < 0 ? 0 : (v > m ? m : v);
}

// Six-tap sum (1, -5, 20, 20, -5, 1) of p[-2s], ..., p[3s].
template <typename T>
inline int32_t tap6(const T* p, int32_t s) {
  // The weights sum to 32, so a single pass is normalised by (sum + 16) >> 5: a flat area of 100
  // gives 3200, then 3216 >> 5 = 100.
  return p[-2 * s] - 5 * p[-s] + 20 * p[0] + 20 * p[s] - 5 * p[2 * s] + p[3 * s];
}

// Halves round up: avg(3, 4) is 4.
inline int32_t avg(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// One kernel per position class pair (XC, YC) and width W. Every output sample is formed from
// the clipped half samples and centre sample of its position, then averaged where the position
// is a quarter one.
template <typename P, int W, int XC, int YC>
void qpel(P* dst, const P* src, void* scratch, int32_t rows, int32_t stride, int32_t x34,
          int32_t y34, int32_t max) {
  auto bh = [&](int r, int c) { return clip_to<P>((tap6(src + r * stride + c, 1) + 16) >> 5, max); };
  auto vh = [&](int r, int c) {
    return clip_to<P>((tap6(src + r * stride + c, stride) + 16) >> 5, max);
  };
  auto px = [&](int r, int c) { return static_cast<int32_t>(src[r * stride + c]); };

  // These classes need the two-dimensional half sample j, whose second pass must run on unrounded
  // first-pass sums; rounding in between would change the result.
  if constexpr ((XC == 2 && YC >= 1) || (XC == 1 && YC == 2)) {
    // Centre positions: a ring of eight rows of unrounded horizontal intermediates, row r in
    // ring slot (r + 2) & 7.
    int32_t(*ring)[W] = static_cast<int32_t(*)[W]>(scratch);
    // Rows -2..2 fill slots 0..4. The main loop adds row y + 3 before using it, so rows y - 2..y +
    // 3 are present for output row y; the slot it overwrites held row y - 5, which is no longer
    // needed.
    for (int r = -2; r <= 2; ++r)
      for (int x = 0; x < W; ++x) ring[(r + 2) & 7][x] = tap6(src + r * stride + x, 1);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < W; ++x) ring[(y + 5) & 7][x] = tap6(src + (y + 3) * stride + x, 1);
      for (int x = 0; x < W; ++x) {
        const int32_t j1 = ring[y & 7][x] - 5 * ring[(y + 1) & 7][x] + 20 * ring[(y + 2) & 7][x] +
                           20 * ring[(y + 3) & 7][x] - 5 * ring[(y + 4) & 7][x] +
                           ring[(y + 5) & 7][x];
        // Two passes scale by 32 * 32 = 1024, hence the single rounding by 512 and shift by 10.
        const int32_t j = clip_to<P>((j1 + 512) >> 10, max);
        int32_t v;
        // Row y sits in slot (y + 2) & 7, so y34 = 1 picks the horizontal half sample of row y + 1
        // from the ring without filtering again. In the last branch x34 moves the vertical half
        // sample one column right.
        if constexpr (XC == 2 && YC == 2)
          v = j;
        else if constexpr (XC == 2)
          v = avg(j, clip_to<P>((ring[(y + 2 + y34) & 7][x] + 16) >> 5, max));
        else
          v = avg(j, vh(y, x + x34));
        dst[y * 16 + x] = static_cast<P>(v);
      }
    }
    return;
  } else {
    (void)scratch;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < W; ++x) {
        int32_t v;
        // The flags pick the nearer neighbour. For an x fraction of 3, class 1 with x34 = 1
        // averages the half sample with the integer sample at x + 1; diagonal positions average a
        // horizontal half sample of row y or y + 1 with a vertical one of column x or x + 1.
        if constexpr (XC == 0 && YC == 0)
          v = px(y, x);
        else if constexpr (XC == 1 && YC == 0)
          v = avg(bh(y, x), px(y, x + x34));
        else if constexpr (XC == 2 && YC == 0)
          v = bh(y, x);
        else if constexpr (XC == 0 && YC == 1)
          v = avg(vh(y, x), px(y + y34, x));
        else if constexpr (XC == 1 && YC == 1)
          v = avg(bh(y + y34, x), vh(y, x + x34));
        else
          v = vh(y, x);
        dst[y * 16 + x] = static_cast<P>(v);
      }
  }
}

template <typename P, int W>
constexpr QpelKernelTable<P> qpel_table() {
  // XC varies fastest, matching the slot index 3 * yc + xc: slot 5 is XC = 2, YC = 1.
  return {{qpel<P, W, 0, 0>, qpel<P, W, 1, 0>, qpel<P, W, 2, 0>, qpel<P, W, 0, 1>,
           qpel<P, W, 1, 1>, qpel<P, W, 2, 1>, qpel<P, W, 0, 2>, qpel<P, W, 1, 2>,
           qpel<P, W, 2, 2>}};
}

template <typename P, int W>
void chroma_mc(P* dst, const P* src, int32_t rows, int32_t stride, int32_t xfrac,
               int32_t yfrac) {
  // The four weights sum to 64: fractions 3 and 2 give 30, 18, 10 and 6. The result is thus a
  // weighted mean that cannot exceed its largest input, and no clip is needed.
  const int32_t wa = (8 - xfrac) * (8 - yfrac), wb = xfrac * (8 - yfrac);
  const int32_t wc = (8 - xfrac) * yfrac, wd = xfrac * yfrac;
  for (int y = 0; y < rows; ++y) {
    // Row y + 1 and column x + 1 are read even when their weights are 0, so the reference must
    // extend one row and one column past the block.
    const P* r0 = src + y * stride;
    const P* r1 = r0 + stride;
    for (int x = 0; x < W; ++x)
      dst[y * 8 + x] =
          static_cast<P>((wa * r0[x] + wb * r0[x + 1] + wc * r1[x] + wd * r1[x + 1] + 32) >> 6);
  }
}

}  // namespace

void mocomp_chroma_w2_c(uint8_t* dst, const uint8_t* src, int32_t rows, int32_t src_stride,
                        int32_t xfrac, int32_t yfrac) {
  chroma_mc<uint8_t, 2>(dst, src, rows, src_stride, xfrac, yfrac);
}

void mocomp_chroma_w2_hbd_c(uint16_t* dst, const uint16_t* src, int32_t rows,
                            int32_t src_stride, int32_t xfrac, int32_t yfrac) {
  chroma_mc<uint16_t, 2>(dst, src, rows, src_stride, xfrac, yfrac);
}

const QpelKernelTable<uint8_t> mocomp_luma_w8_table_c = qpel_table<uint8_t, 8>();
const QpelKernelTable<uint16_t> mocomp_luma_w8_hbd_table_c = qpel_table<uint16_t, 8>();
const QpelKernelTable<uint8_t> mocomp_luma_w4_table_c = qpel_table<uint8_t, 4>();
const QpelKernelTable<uint16_t> mocomp_luma_w4_hbd_table_c = qpel_table<uint16_t, 4>();

// Slots follow block widths 2, 4 and 8.
const ChromaMcTable<uint8_t> mocomp_chroma_table_c = {
    {mocomp_chroma_w2_c, chroma_mc<uint8_t, 4>, chroma_mc<uint8_t, 8>}};
const ChromaMcTable<uint16_t> mocomp_chroma_hbd_table_c = {
    {mocomp_chroma_w2_hbd_c, chroma_mc<uint16_t, 4>, chroma_mc<uint16_t, 8>}};

ENC_AVC_DEFINE_KERNELS(ENC_AVC_MOCOMP_KERNELS)

void kern_install_mocomp() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_MOCOMP_KERNELS); }
