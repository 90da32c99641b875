/*
 * Converts 8x8 sample blocks to frequency coefficients and back, and separately reduces an 8x8
 * block to one weighted activity number. The 8-bit and 16-bit entry points share the templates
 * forward and inverse, which each run two one-dimensional passes over a local array. Forward works
 * vertically and then horizontally, inverse in the opposite order, and both index coefficients as
 * 8u + v. Their scalings are matched, so changing a shift or constant in one breaks the round trip
 * with the other. The activity path uses a different transform, h264_fwd8, and its coefficients
 * never leave coef_activity_c.
 */
#include "kernels/dct8x8.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_DCT_KERNELS)
ENC_AVC_DEFINE_KERNELS(ENC_AVC_COEF_ACTIVITY_KERNELS)

namespace {

// Rounding table of the forward transform, row v mod 4 for vertical frequency v: R0..R3 are Q16
// scale corrections, R4..R15 offsets added inside the butterfly.
constexpr int32_t kFwdRound[4][16] = {
    {12138, -13934, -14464, -13933, -19, 0, 2, 1, 1, 1, -1, 2, 0, 0, 5, -2},
    {11867, -14113, -14640, -14112, -6, 0, 2, 2, 1, 2, 0, 2, 0, 1, 2, 0},
    {11072, -14640, -15165, -14641, -11, 0, 1, 2, 2, 3, 0, 1, 1, 2, 0, -3},
    {11868, -14112, -14640, -14113, -7, 0, 2, 1, 1, 1, -1, 1, 1, 0, 5, -2},
};

// Frequency weights of the coefficient activity (symmetric, DC weight 0).
constexpr uint32_t kActivityWeight[8][8] = {
    {0, 858, 2327, 2538, 3638, 4239, 6936, 6072},
    {858, 1780, 3387, 3318, 4239, 4661, 7589, 6658},
    {2327, 3387, 5709, 5332, 7175, 7739, 12414, 8442},
    {2538, 3318, 5332, 4713, 5832, 6611, 9442, 8110},
    {3638, 4239, 7175, 5832, 7327, 7930, 11239, 9884},
    {4239, 4661, 7739, 6611, 7930, 8130, 11984, 9438},
    {6936, 7589, 12414, 9442, 11239, 11984, 18482, 13573},
    {6072, 6658, 8442, 8110, 9884, 9438, 13573, 11108},
};

// z * (1 + R / 65536) with a floored Q16 product.
inline int32_t scale_q16(int32_t z, int32_t r) {
  // The product is widened to 64 bits before the shift, and a negative product rounds towards
  // minus infinity. With z = 1000 and r = -13934 it is -13934000, which shifts to -213, so the
  // result is 787.
  return z + static_cast<int32_t>((static_cast<int64_t>(r) * z) >> 16);
}

// Pass 1 transforms each column into t, and pass 2 transforms each row of equal vertical
// frequency. All of src is read before coef is first written. The stride counts samples, not
// bytes, while coef is packed with 8 entries per group.
template <typename T>
void forward(const T* src, int16_t* coef, int32_t stride) {
  int16_t t[8][8];  // t[x][v]: pass-1 output of column x, vertical frequency v
  for (int x = 0; x < 8; ++x) {
    int32_t p[8];
    for (int y = 0; y < 8; ++y) p[y] = src[static_cast<intptr_t>(y) * stride + x];
    const int32_t s07 = p[0] + p[7], s16 = p[1] + p[6], s25 = p[2] + p[5], s34 = p[3] + p[4];
    const int32_t d07 = p[0] - p[7], d16 = p[1] - p[6], d25 = p[2] - p[5], d34 = p[3] - p[4];
    // A and B, and E and F, are shared partial sums: the pair A, B yields odd frequencies 1 and 7,
    // and the pair E, F yields 3 and 5.
    const int32_t A = 3 * (d16 + d25) + 4 * d07;
    const int32_t B = 3 * (d25 - d16) - 4 * d34;
    const int32_t E = 3 * d07 - 2 * (d16 + d25);
    const int32_t F = 2 * (d25 - d16) + 3 * d34;
    // A flat column has gain 12 here, so samples of 255 give 3060 and 10-bit samples of 1023 give
    // 12276, both within int16_t. The other seven outputs of a flat column are 0.
    t[x][0] = static_cast<int16_t>((3 * (s07 + s16 + s25 + s34) + 1) >> 1);
    t[x][1] = static_cast<int16_t>((4 * A - B + 4) >> 3);
    t[x][2] = static_cast<int16_t>((8 * (s07 - s34) + 3 * (s16 - s25) + 2) >> 2);
    t[x][3] = static_cast<int16_t>((5 * E - 3 * F + 4) >> 3);
    t[x][4] = static_cast<int16_t>((3 * (s07 + s34 - s16 - s25) + 1) >> 1);
    t[x][5] = static_cast<int16_t>((3 * E + 5 * F + 4) >> 3);
    t[x][6] = static_cast<int16_t>((3 * (s07 - s34) - 8 * (s16 - s25) + 2) >> 2);
    t[x][7] = static_cast<int16_t>((A + 4 * B + 4) >> 3);
  }
  for (int v = 0; v < 8; ++v) {
    // Frequencies v and v + 4 share a row, as the pass-1 gains repeat with that period.
    const int32_t* R = kFwdRound[v & 3];
    int32_t q[8];
    for (int x = 0; x < 8; ++x) q[x] = t[x][v];
    const int32_t s07 = q[0] + q[7], s16 = q[1] + q[6], s25 = q[2] + q[5], s34 = q[3] + q[4];
    const int32_t d07 = q[0] - q[7], d16 = q[1] - q[6], d25 = q[2] - q[5], d34 = q[3] - q[4];
    const int32_t g = s34 - s07, h = s25 - s16;
    const int32_t S = s07 + s16 + s25 + s34;
    const int32_t S4 = (s07 + s34) - (s16 + s25);
    const int32_t k = d25 - d16;
    // The same basis as pass 1, now built from shifts and adds with an offset from R inside each
    // shift. Up to rounding, c is E/2, m is F/2, o is A/4 and n is B/4, so p, tt, w and r match
    // the pass-1 formulas for frequencies 1, 3, 5 and 7. Regrouping the terms changes the rounding
    // and therefore the coefficients.
    const int32_t a = ((R[6] + h) >> 2) - 2 * g;
    const int32_t f = ((R[7] + g) >> 2) + 2 * h - g;
    const int32_t c = ((R[10] + d07) >> 1) - d16 - d25 + d07;
    const int32_t m = k - ((R[8] - d34) >> 1) + d34;
    const int32_t n = k - ((R[9] + k) >> 2) - d34;
    const int32_t o = (d25 + d16) - ((R[11] + d25 + d16) >> 2) + d07;
    const int32_t p = 2 * o - ((R[12] + n) >> 1);
    const int32_t r = ((R[13] + o) >> 1) + 2 * n;
    const int32_t tt = ((R[14] + c + m) >> 2) - m + c;
    const int32_t w = c - ((R[15] - m + c) >> 2) + m;
    int32_t X[8];
    // For a flat block of 255, S is 8 * 3060 = 24480. The Q16 correction adds 4530, and (24480 +
    // 4530 + 8) >> 4 gives a DC of 1813, about 64/9 times the sample value.
    X[0] = (S + static_cast<int32_t>((static_cast<int64_t>(R[4] + S) * R[0]) >> 16) + 8) >> 4;
    X[4] = (S4 + static_cast<int32_t>((static_cast<int64_t>(R[5] + S4) * R[0]) >> 16) + 8) >> 4;
    X[1] = (scale_q16(p, R[1]) + 8) >> 4;
    X[5] = (scale_q16(w, R[1]) + 8) >> 4;
    X[2] = (scale_q16(a - h, R[2]) + 8) >> 4;
    X[6] = (scale_q16(f, R[2]) + 8) >> 4;
    X[3] = (scale_q16(tt, R[3]) + 8) >> 4;
    X[7] = (scale_q16(r, R[3]) + 8) >> 4;
    for (int u = 0; u < 8; ++u) coef[8 * u + v] = static_cast<int16_t>(X[u]);
  }
}

// Undoes forward, horizontal frequencies first, keeping the intermediate in 32 bits and clamping
// only the final samples. A lone DC of 1813 becomes (12 * 1813 + 4) >> 3 = 2720 in pass 1 and (6 *
// 2720 + 32) >> 6 = 255 in pass 2.
template <typename T>
void inverse(T* dst, const int16_t* coef, int32_t stride, int32_t max) {
  int32_t Y[8][8];  // Y[v][x]
  for (int v = 0; v < 8; ++v) {
    int32_t X[8];
    for (int u = 0; u < 8; ++u) X[u] = coef[8 * u + v];
    // The rounding constant 4 sits in the even half, so both the sum and the difference with the
    // odd half receive it once.
    const int32_t e0 = 12 * X[0] + 12 * X[4] + 16 * X[2] + 6 * X[6] + 4;
    const int32_t e1 = 12 * X[0] - 12 * X[4] + 6 * X[2] - 16 * X[6] + 4;
    const int32_t e2 = 12 * X[0] - 12 * X[4] - 6 * X[2] + 16 * X[6] + 4;
    const int32_t e3 = 12 * X[0] + 12 * X[4] - 16 * X[2] - 6 * X[6] + 4;
    const int32_t o0 = 16 * X[1] + 15 * X[3] + 9 * X[5] + 4 * X[7];
    const int32_t o1 = 15 * X[1] - 4 * X[3] - 16 * X[5] - 9 * X[7];
    const int32_t o2 = 9 * X[1] - 16 * X[3] + 4 * X[5] + 15 * X[7];
    const int32_t o3 = 4 * X[1] - 9 * X[3] + 15 * X[5] - 16 * X[7];
    int32_t* y = Y[v];
    y[0] = (e0 + o0) >> 3;
    y[1] = (e1 + o1) >> 3;
    y[2] = (e2 + o2) >> 3;
    y[3] = (e3 + o3) >> 3;
    y[4] = (e3 - o3) >> 3;
    y[5] = (e2 - o2) >> 3;
    y[6] = (e1 - o1) >> 3;
    y[7] = (e0 - o0) >> 3;
  }
  for (int x = 0; x < 8; ++x) {
    int32_t y[8];
    for (int v = 0; v < 8; ++v) y[v] = Y[v][x];
    // Pass 2 uses half the pass-1 weights, and 15 and 9 halve to 7.5 and 4.5. The floored
    // half-sums j and l supply those halves, so O0 holds 7 * y[3] + 4 * y[5] + l.
    const int32_t j = (y[1] + y[7]) >> 1;
    const int32_t l = (y[3] + y[5]) >> 1;
    const int32_t E0 = 6 * y[0] + 6 * y[4] + 8 * y[2] + 3 * y[6] + 32;
    const int32_t E1 = 6 * y[0] - 6 * y[4] + 3 * y[2] - 8 * y[6] + 32;
    const int32_t E2 = 6 * y[0] - 6 * y[4] - 3 * y[2] + 8 * y[6] + 32;
    const int32_t E3 = 6 * y[0] + 6 * y[4] - 8 * y[2] - 3 * y[6] + 32;
    const int32_t O0 = 8 * y[1] + 7 * y[3] + l + 4 * y[5] + 2 * y[7];
    const int32_t O1 = 7 * y[1] + j - 2 * y[3] - 8 * y[5] - 5 * y[7];
    const int32_t O2 = 4 * y[1] + j - 8 * y[3] + 2 * y[5] + 7 * y[7];
    const int32_t O3 = 2 * y[1] - 5 * y[3] + l + 7 * y[5] - 8 * y[7];
    const int32_t out[8] = {(E0 + O0) >> 6, (E1 + O1) >> 6, (E2 + O2) >> 6, (E3 + O3) >> 6,
                            (E3 - O3) >> 6, (E2 - O2) >> 6, (E1 - O1) >> 6, (E0 - O0) >> 6};
    for (int row = 0; row < 8; ++row) {
      const int32_t s = out[row] < 0 ? 0 : (out[row] > max ? max : out[row]);
      dst[static_cast<intptr_t>(row) * stride + x] = static_cast<T>(s);
    }
  }
}

// One pass of the H.264 8x8 forward integer transform.
void h264_fwd8(const int32_t* s, int32_t* out) {
  const int32_t s07 = s[0] + s[7], s16 = s[1] + s[6], s25 = s[2] + s[5], s34 = s[3] + s[4];
  const int32_t a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int32_t d07 = s[0] - s[7], d16 = s[1] - s[6], d25 = s[2] - s[5], d34 = s[3] - s[4];
  const int32_t a4 = d16 + d25 + d07 + (d07 >> 1);
  const int32_t a5 = d07 - d34 - d25 - (d25 >> 1);
  const int32_t a6 = d07 + d34 - d16 - (d16 >> 1);
  const int32_t a7 = d16 - d25 + d34 + (d34 >> 1);
  out[0] = a0 + a1;
  out[1] = a4 + (a7 >> 2);
  out[2] = a2 + (a3 >> 1);
  out[3] = a5 + (a6 >> 2);
  out[4] = a0 - a1;
  out[5] = a6 - (a5 >> 2);
  out[6] = (a2 >> 1) - a3;
  out[7] = (a4 >> 2) - a7;
}

}  // namespace

void dct8x8_fwd_c(const uint8_t* src, int16_t* coef, int32_t stride) {
  forward(src, coef, stride);
}
void dct8x8_fwd_hbd_c(const uint16_t* src, int16_t* coef, int32_t stride, uint16_t) {
  forward(src, coef, stride);
}
void dct8x8_inv_c(uint8_t* dst, const int16_t* coef, int32_t stride) {
  inverse(dst, coef, stride, 255);
}
void dct8x8_inv_hbd_c(uint16_t* dst, const int16_t* coef, int32_t stride, uint16_t max) {
  inverse(dst, coef, stride, max);
}

uint32_t coef_activity_c(const uint8_t* block) {
  int32_t col[8][8];  // col[x][v]: vertical pass of column x
  for (int x = 0; x < 8; ++x) {
    int32_t s[8];
    // The rows of the block are 16 bytes apart, so the eight samples beside each row are skipped.
    for (int y = 0; y < 8; ++y) s[y] = block[16 * y + x];
    h264_fwd8(s, col[x]);
  }
  uint32_t activity = 0;
  for (int v = 0; v < 8; ++v) {
    int32_t s[8], c[8];
    for (int x = 0; x < 8; ++x) s[x] = col[x][v];
    h264_fwd8(s, c);
    for (int u = 0; u < 8; ++u) {
      const int32_t mag = c[u] < 0 ? -c[u] : c[u];
      // Magnitudes up to 3 are dropped, and each remaining term is floored on its own. At u = 1, v
      // = 0 a magnitude of 100 adds (100 * 8 * 858) >> 16 = 10, while 4 adds 0. For 8-bit input
      // the magnitude stays near 16320 at most, so even the largest weight, 18482, keeps the
      // product within 32 bits. The zero DC weight makes a flat block score 0.
      if (mag > 3) activity += (static_cast<uint32_t>(mag) * 8u * kActivityWeight[u][v]) >> 16;
    }
  }
  return activity;
}

const CoefActivityFn coef_activity_table_c[1] = {coef_activity_c};

void kern_install_dct() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_DCT_KERNELS); }
