// SSE2 intra prediction: 16x16 luma, 4:2:0 chroma, 8x8 luma with the reference filter, 4x4
// luma, for 8-bit and 16-bit samples. Every kernel gives exactly the scalar result; the
// prediction block must be 16-byte aligned.
#include <emmintrin.h>

#include "kernels/intra_pred.h"
#include "kernels/x86/intra_dir_simd.h"

namespace {

// The load helpers take unaligned addresses, while st is an aligned store and faults on a
// misaligned block. stl has no such need, so it serves 8-byte rows that start between two 16-byte
// boundaries.
inline __m128i ld(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i ldl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void st(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
inline void stl(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// Sum of the 16-bit lanes of v.
inline int32_t hsum_epi16(__m128i v) {
  // Multiply-add by one joins neighbouring lanes into 32-bit sums, and the two shuffles fold the
  // four sums into one. Lanes are read as signed, so none may exceed 32767; four ten-bit samples
  // per lane reach only 4 * 1023 = 4092.
  v = _mm_madd_epi16(v, _mm_set1_epi16(1));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return _mm_cvtsi128_si32(v);
}

inline int32_t sad_sum_u8(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// ---- 16x16 luma --------------------------------------------------------------------------------

void i16_v(uint8_t* d, const uint8_t* t, const uint8_t*, int32_t) {
  const __m128i v = ld(t);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v);
}

void i16_h(uint8_t* d, const uint8_t*, const uint8_t* l, int32_t) {
  for (int y = 0; y < 16; ++y) st(d + 16 * y, _mm_set1_epi8(static_cast<char>(l[y])));
}

// The two pointers need not name different edges: one edge passed twice gives (2 S + 16) >> 5,
// which equals (S + 8) >> 4, the rounded mean of that edge alone.
void i16_dc(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t) {
  const int32_t s = (sad_sum_u8(ld(a)) + sad_sum_u8(ld(b)) + 16) >> 5;
  const __m128i v = _mm_set1_epi8(static_cast<char>(s));
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v);
}

// Plane gradients of a W x H block (the front end of the plane kernels).
template <typename P, int W, int H>
inline void plane_params(const P* t, const P* l, int32_t& a, int32_t& b, int32_t& c) {
  // The offsets widen the sums from four to eight sample pairs mirrored about the centre of the
  // edge. The last pair reaches index -1, so t[-1] and l[-1] must both hold the corner: for W = 16
  // and i = 7 the terms are t[15] and t[-1].
  constexpr int xcf = W == 16 ? 4 : 0, ycf = H == 16 ? 4 : 0;
  int32_t gh = 0, gv = 0;
  for (int i = 0; i <= 3 + xcf; ++i) gh += (i + 1) * (t[4 + xcf + i] - t[2 + xcf - i]);
  for (int i = 0; i <= 3 + ycf; ++i) gv += (i + 1) * (l[4 + ycf + i] - l[2 + ycf - i]);
  a = 16 * (l[H - 1] + t[W - 1]);
  // The slopes are in 1/32 sample per step. A ramp rising by 1 per column gives gh = 408 at width
  // 16, and (5 * 408 + 32) >> 6 = 32; at width 8 it gives gh = 60, and (34 * 60 + 32) >> 6 = 32 as
  // well. Falling edges give negative sums, which rely on an arithmetic right shift.
  b = ((W == 16 ? 5 : 34) * gh + 32) >> 6;
  c = ((H == 16 ? 5 : 34) * gv + 32) >> 6;
}

// 8-bit plane fill in 16-bit lanes: every intermediate of an 8-bit plane stays within
// -32768..32767, and the final clip is the saturating pack.
template <int W, int H>
void plane_u8(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t) {
  int32_t a, b, c;
  plane_params<uint8_t, W, H>(t, l, a, b, c);
  constexpr int xo = W == 16 ? 7 : 3, yo = H == 16 ? 7 : 3;
  const __m128i ramp = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
  const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
  // Row 0, columns 0 to 7. The plane is centred on column xo and row yo, so the start steps back
  // by xo * b and yo * c; 16 is the rounding term for the shift by 5. The largest 16-wide slope is
  // (5 * 36 * 255 + 32) >> 6 = 717, so seven steps are 5019.
  __m128i r0 = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a + 16 - xo * b - yo * c)),
                             _mm_mullo_epi16(ramp, vb));
  __m128i r1 = _mm_add_epi16(r0, _mm_slli_epi16(vb, 3));
  for (int y = 0; y < H; ++y) {
    const __m128i p0 = _mm_srai_epi16(r0, 5);
    if constexpr (W == 16) {
      st(d + 16 * y, _mm_packus_epi16(p0, _mm_srai_epi16(r1, 5)));
      r1 = _mm_add_epi16(r1, vc);
    } else {
      // An 8-wide row is only half a register, so the store is 8 bytes; a full one would run into
      // the next row and, on the last row, past the block.
      stl(d + 8 * y, _mm_packus_epi16(p0, p0));
    }
    r0 = _mm_add_epi16(r0, vc);
  }
}

void i16_v_hbd(uint16_t* d, const uint16_t* t, const uint16_t*, int32_t) {
  const __m128i v0 = ld(t), v1 = ld(t + 8);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v0), st(d + 16 * y + 8, v1);
}

void i16_h_hbd(uint16_t* d, const uint16_t*, const uint16_t* l, int32_t) {
  for (int y = 0; y < 16; ++y) {
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(l[y]));
    st(d + 16 * y, v), st(d + 16 * y + 8, v);
  }
}

void i16_dc_hbd(uint16_t* d, const uint16_t* a, const uint16_t* b, int32_t max) {
  // A sum of 32 ten-bit samples plus 16 fits the 16-bit lanes' 32-bit total.
  const __m128i s = _mm_add_epi16(_mm_add_epi16(ld(a), ld(a + 8)), _mm_add_epi16(ld(b), ld(b + 8)));
  int32_t v = (hsum_epi16(s) + 16) >> 5;
  if (v > max) v = max;
  const __m128i f = _mm_set1_epi16(static_cast<int16_t>(v));
  for (int y = 0; y < 16; ++y) st(d + 16 * y, f), st(d + 16 * y + 8, f);
}

// The signed saturating pack comes first, so a 32-bit value above 32767 becomes 32767 and is then
// cut to vmax instead of wrapping. SSE2 has only signed minimum and maximum for words, so max must
// not exceed 32767.
inline __m128i clip_u16(__m128i lo, __m128i hi, __m128i vmax) {
  return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128()), vmax);
}

}  // namespace

// Fill of a 16-bit 16x16 plane in 32-bit lanes: row y sample x = Clip((start[x] + y c) >> 5).
void pred_plane_fill16x16_hbd_sse2(uint16_t* d, const int32_t* start, int32_t c, int32_t max) {
  // start must already hold the rounding term and the row offset; only c is added from row to row.
  // The lanes are 32 bits wide because ten-bit samples give 16 * (1023 + 1023) + 16 = 32752 before
  // any slope, which leaves no room in a signed word.
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  const __m128i vc = _mm_set1_epi32(c);
  __m128i s0 = ld(start), s1 = ld(start + 4), s2 = ld(start + 8), s3 = ld(start + 12);
  for (int y = 0; y < 16; ++y) {
    st(d + 16 * y, clip_u16(_mm_srai_epi32(s0, 5), _mm_srai_epi32(s1, 5), vmax));
    st(d + 16 * y + 8, clip_u16(_mm_srai_epi32(s2, 5), _mm_srai_epi32(s3, 5), vmax));
    s0 = _mm_add_epi32(s0, vc), s1 = _mm_add_epi32(s1, vc);
    s2 = _mm_add_epi32(s2, vc), s3 = _mm_add_epi32(s3, vc);
  }
}

// Fill of a 16-bit 8x8 plane: row y sample x = Clip((a' + b (x - 3) + y c) >> 5).
void pred_plane_fill8x8_hbd_sse2(uint16_t* d, int32_t b, int32_t a1, int32_t c, int32_t max) {
  const __m128i vmax = _mm_set1_epi16(static_cast<int16_t>(max));
  const __m128i vc = _mm_set1_epi32(c);
  // a1 is the unshifted value of column 3 in row 0, so s0 runs from a1 - 3 b to a1, and s1, four
  // slopes on, from a1 + b to a1 + 4 b. The caller folds the rounding term and the row offset into
  // a1.
  __m128i s0 = _mm_setr_epi32(a1 - 3 * b, a1 - 2 * b, a1 - b, a1);
  __m128i s1 = _mm_add_epi32(s0, _mm_set1_epi32(4 * b));
  for (int y = 0; y < 8; ++y) {
    st(d + 8 * y, clip_u16(_mm_srai_epi32(s0, 5), _mm_srai_epi32(s1, 5), vmax));
    s0 = _mm_add_epi32(s0, vc), s1 = _mm_add_epi32(s1, vc);
  }
}

namespace {

void i16_plane_hbd(uint16_t* d, const uint16_t* t, const uint16_t* l, int32_t max) {
  int32_t a, b, c;
  plane_params<uint16_t, 16, 16>(t, l, a, b, c);
  alignas(16) int32_t start[16];
  // Row 0 of a plane centred on column 7 and row 7. With a = 1600, b = 32 and c = 0, x = 0 starts
  // at 1392 and x = 7 at 1616, which the fill shifts down to 43 and 50.
  for (int x = 0; x < 16; ++x) start[x] = a + 16 - 7 * c + b * (x - 7);
  pred_plane_fill16x16_hbd_sse2(d, start, c, max);
}

// ---- 4:2:0 chroma ------------------------------------------------------------------------------

// DC: the SIMD version reads all four values through the first pointer.
void c8_dc(uint8_t* d, const uint8_t* v, const uint8_t*, int32_t) {
  // v holds one value per 4x4 quadrant: top left, top right, bottom left, bottom right. top is
  // eight bytes of v[0], then eight of v[1]; interleaving its halves in 4-byte groups gives a row
  // of four v[0] and four v[1], twice over.
  const __m128i top = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(v[0])),
                                         _mm_set1_epi8(static_cast<char>(v[1])));
  const __m128i bot = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(v[2])),
                                         _mm_set1_epi8(static_cast<char>(v[3])));
  const __m128i row0 = _mm_unpacklo_epi32(top, _mm_srli_si128(top, 8));
  const __m128i row1 = _mm_unpacklo_epi32(bot, _mm_srli_si128(bot, 8));
  const __m128i r0 = _mm_unpacklo_epi64(row0, row0), r1 = _mm_unpacklo_epi64(row1, row1);
  st(d, r0), st(d + 16, r0), st(d + 32, r1), st(d + 48, r1);
}

// One load of the eight left samples, widened by unpacking to rows of eight copies each.
void c8_h(uint8_t* d, const uint8_t*, const uint8_t* l, int32_t) {
  const __m128i b = ldl(l);
  const __m128i w = _mm_unpacklo_epi8(b, b);                                 // l0 l0 l1 l1 ...
  const __m128i lo = _mm_unpacklo_epi16(w, w), hi = _mm_unpackhi_epi16(w, w);  // 4 copies each
  st(d + 0, _mm_unpacklo_epi32(lo, lo));
  st(d + 16, _mm_unpackhi_epi32(lo, lo));
  st(d + 32, _mm_unpacklo_epi32(hi, hi));
  st(d + 48, _mm_unpackhi_epi32(hi, hi));
}

void c8_v(uint8_t* d, const uint8_t* t, const uint8_t*, int32_t) {
  const __m128i v = _mm_unpacklo_epi64(ldl(t), ldl(t));
  for (int y = 0; y < 8; y += 2) st(d + 8 * y, v);
}

void c8_dc_hbd(uint16_t* d, const uint16_t* v, const uint16_t*, int32_t) {
  const __m128i r0 = _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<int16_t>(v[0])),
                                        _mm_set1_epi16(static_cast<int16_t>(v[1])));
  const __m128i r1 = _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<int16_t>(v[2])),
                                        _mm_set1_epi16(static_cast<int16_t>(v[3])));
  for (int y = 0; y < 4; ++y) st(d + 8 * y, r0);
  for (int y = 4; y < 8; ++y) st(d + 8 * y, r1);
}

// H and V read the edge arrays with aligned loads: both start on a 16-byte boundary.
void c8_h_hbd(uint16_t* d, const uint16_t*, const uint16_t* l, int32_t) {
  const __m128i lv = _mm_load_si128(reinterpret_cast<const __m128i*>(l));
  // Unpacking the register with itself makes each 32-bit lane a pair of equal samples, so
  // broadcasting lane k of lo gives row k, and lane k of hi gives row 4 + k. The constants 0x00,
  // 0x55, 0xaa and 0xff select lanes 0 to 3.
  const __m128i lo = _mm_unpacklo_epi16(lv, lv), hi = _mm_unpackhi_epi16(lv, lv);
  st(d + 0, _mm_shuffle_epi32(lo, 0x00));
  st(d + 8, _mm_shuffle_epi32(lo, 0x55));
  st(d + 16, _mm_shuffle_epi32(lo, 0xaa));
  st(d + 24, _mm_shuffle_epi32(lo, 0xff));
  st(d + 32, _mm_shuffle_epi32(hi, 0x00));
  st(d + 40, _mm_shuffle_epi32(hi, 0x55));
  st(d + 48, _mm_shuffle_epi32(hi, 0xaa));
  st(d + 56, _mm_shuffle_epi32(hi, 0xff));
}

void c8_v_hbd(uint16_t* d, const uint16_t* t, const uint16_t*, int32_t) {
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  for (int y = 0; y < 8; ++y) st(d + 8 * y, v);
}

void c8_plane_hbd(uint16_t* d, const uint16_t* t, const uint16_t* l, int32_t max) {
  int32_t gh = 0, gv = 0;
  for (int i = 0; i <= 3; ++i) gh += (i + 1) * (t[4 + i] - t[2 - i]);
  for (int i = 0; i <= 3; ++i) gv += (i + 1) * (l[4 + i] - l[2 - i]);
  const int32_t b = (17 * gh + 16) >> 5, c = (17 * gv + 16) >> 5;
  // The + 1 inside the product becomes the rounding term 16, and - 3 * c moves from the centre row
  // 3 to row 0. The column offset is left out because the fill applies it itself.
  pred_plane_fill8x8_hbd_sse2(d, b, 16 * (l[7] + t[7] + 1) - 3 * c, c, max);
}

// ---- NxN luma (4x4 and 8x8), both sample depths ------------------------------------------------

template <int N>
void nxn_v(uint8_t* d, const uint8_t* t, const uint8_t*, int32_t) {
  if constexpr (N == 4) {
    int32_t v;
    __builtin_memcpy(&v, t, 4);
    st(d, _mm_set1_epi32(v));
  } else {
    const __m128i v = _mm_unpacklo_epi64(ldl(t), ldl(t));
    for (int y = 0; y < 8; y += 2) st(d + 8 * y, v);
  }
}

template <int N>
void nxn_h(uint8_t* d, const uint8_t*, const uint8_t* l, int32_t) {
  if constexpr (N == 4) {
    // The product copies the byte into four positions: 0xab becomes 0xabababab. The constant is
    // unsigned because a sample of 128 or more would overflow a signed product.
    auto rep = [](uint8_t b) { return static_cast<int32_t>(b * 0x01010101u); };
    const __m128i v = _mm_setr_epi32(rep(l[0]), rep(l[1]), rep(l[2]), rep(l[3]));
    st(d, v);
  } else {
    for (int y = 0; y < 8; y += 2)
      st(d + 8 * y, _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(l[y])),
                                       _mm_set1_epi8(static_cast<char>(l[y + 1]))));
  }
}

template <int N>
void nxn_dc(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t) {
  int32_t s;
  if constexpr (N == 4) {
    int32_t va, vb;
    __builtin_memcpy(&va, a, 4);
    __builtin_memcpy(&vb, b, 4);
    // The 32-bit moves clear the upper lanes, so the register holds the eight samples and zeros,
    // and the sum picks up nothing else. Eight samples round with 4 and shift by 3; the sixteen of
    // the 8x8 case use 8 and 4.
    s = (sad_sum_u8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(va), _mm_cvtsi32_si128(vb))) + 4) >> 3;
  } else {
    s = (sad_sum_u8(_mm_unpacklo_epi64(ldl(a), ldl(b))) + 8) >> 4;
  }
  const __m128i v = _mm_set1_epi8(static_cast<char>(s));
  for (int i = 0; i < N * N; i += 16) st(d + i, v);
}

template <int N>
void nxn_v_hbd(uint16_t* d, const uint16_t* t, const uint16_t*, int32_t) {
  if constexpr (N == 4) {
    const __m128i v = _mm_unpacklo_epi64(ldl(t), ldl(t));
    st(d, v), st(d + 8, v);
  } else {
    const __m128i v = ld(t);
    for (int y = 0; y < 8; ++y) st(d + 8 * y, v);
  }
}

template <int N>
void nxn_h_hbd(uint16_t* d, const uint16_t*, const uint16_t* l, int32_t) {
  // A 4-wide row of 16-bit samples is half a register, so N = 4 writes rows in pairs and steps by
  // 2, while N = 8 writes one row per store and steps by 1.
  for (int y = 0; y < N; y += 8 / N) {
    if constexpr (N == 4)
      st(d + 4 * y, _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<int16_t>(l[y])),
                                       _mm_set1_epi16(static_cast<int16_t>(l[y + 1]))));
    else
      st(d + 8 * y, _mm_set1_epi16(static_cast<int16_t>(l[y])));
  }
}

template <int N>
void nxn_dc_hbd(uint16_t* d, const uint16_t* a, const uint16_t* b, int32_t) {
  int32_t s;
  if constexpr (N == 4)
    s = (hsum_epi16(_mm_unpacklo_epi64(ldl(a), ldl(b))) + 4) >> 3;
  else
    s = (hsum_epi16(_mm_add_epi16(ld(a), ld(b))) + 8) >> 4;
  const __m128i v = _mm_set1_epi16(static_cast<int16_t>(s));
  for (int i = 0; i < N * N; i += 8) st(d + i, v);
}

}  // namespace

// ---- 8x8 reference filter ----------------------------------------------------------------------

// Branch-free: every top and left sample is filtered, the left neighbour of T[0] (L[0]) being
// the corner when the top-left mask is set and the sample itself otherwise, the right neighbour
// of T[15] (L[7]) the sample itself; each side keeps the filtered values where its mask is set.
void pred_intra8x8_filter_sse2(uint8_t* top, uint8_t* left, int32_t topleft_mask,
                               int32_t top_mask, int32_t left_mask) {
  // The three masks must be 0 or -1, as they are applied bit by bit. Both edges are read and
  // written back in full, 16 and 8 samples, even under a zero mask, which only puts the old values
  // back, so both arrays must be that long.
  const __m128i z = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  // Both sides take the corner from top[-1]. It is read before anything is written, because the
  // two sides and the corner's own filter need the unfiltered value.
  const int32_t c = top[-1];
  const __m128i mtl = _mm_set1_epi16(static_cast<int16_t>(topleft_mask));
  auto filter_side = [&](uint8_t* s, int n, int32_t mask) {
    // n = 16 (top) or 8 (left); samples widened to 16 bits.
    const __m128i v = n == 16 ? ld(s) : ldl(s);
    const __m128i m0 = _mm_unpacklo_epi8(v, z), m1 = _mm_unpackhi_epi8(v, z);
    // Left neighbours: [c or s0, s0 .. s(n-2)]; right neighbours: [s1 .. s(n-1), s(n-1)].
    const __m128i first = _mm_or_si128(_mm_and_si128(mtl, _mm_set1_epi16(static_cast<int16_t>(c))),
                                       _mm_andnot_si128(mtl, _mm_set1_epi16(s[0])));
    // The two shifts keep one word in lane 0 and clear the rest, so it can be ORed into the gap
    // left by moving m0 up one lane. When the top-left mask is clear the neighbour is s[0], and
    // the first filtered sample becomes (3 s0 + s1 + 2) >> 2.
    const __m128i first_lane = _mm_srli_si128(_mm_slli_si128(first, 14), 14);
    const __m128i l0 = _mm_or_si128(_mm_slli_si128(m0, 2), first_lane);
    const __m128i l1 = _mm_or_si128(_mm_slli_si128(m1, 2), _mm_srli_si128(m0, 14));
    const __m128i last = _mm_set1_epi16(s[n - 1]);
    __m128i r0, r1;
    if (n == 16) {
      r0 = _mm_or_si128(_mm_srli_si128(m0, 2), _mm_slli_si128(m1, 14));
      r1 = _mm_or_si128(_mm_srli_si128(m1, 2), _mm_slli_si128(_mm_srli_si128(last, 14), 14));
    } else {
      r0 = _mm_or_si128(_mm_srli_si128(m0, 2), _mm_slli_si128(_mm_srli_si128(last, 14), 14));
      r1 = r0;
    }
    const __m128i f0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l0, r0), _mm_add_epi16(_mm_add_epi16(m0, m0), two)), 2);
    const __m128i f1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l1, r1), _mm_add_epi16(_mm_add_epi16(m1, m1), two)), 2);
    const __m128i mk = _mm_set1_epi8(static_cast<char>(mask));
    const __m128i f = _mm_packus_epi16(f0, f1);
    const __m128i out = _mm_or_si128(_mm_and_si128(mk, f), _mm_andnot_si128(mk, v));
    if (n == 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s), out);
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(s), out);
  };
  // The corner from the unfiltered samples: (4c + 2 + (T0 - c if top) + (L0 - c if left)) >> 2.
  const int32_t nc = (4 * c + 2 + ((top[0] - c) & top_mask) + ((left[0] - c) & left_mask)) >> 2;
  // With c = 100, T0 = 120 and L0 = 90, both masks set give (402 + 20 - 10) >> 2 = 103, and the
  // top alone gives 422 >> 2 = 105. This has to come before the two calls below, which may
  // overwrite top[0] and left[0].
  const int32_t corner = (nc & topleft_mask) | (c & ~topleft_mask);
  filter_side(top, 16, top_mask);
  filter_side(left, 8, left_mask);
  top[-1] = static_cast<uint8_t>(corner);
  // left[-1] is a second copy of the corner and changes only under the top-left mask; top[-1] gets
  // c back when that mask is clear.
  left[-1] = static_cast<uint8_t>((corner & topleft_mask) | (left[-1] & ~topleft_mask));
}

// Wraps a kernel of the unnamed namespace in a function with external linkage, so that the SSSE3
// tables, built in another source file, can hold it too.
#define ENC_AVC_NAMED(name, kernel, P)                                   \
  void name(P* d, const P* a, const P* b, int32_t m) { kernel(d, a, b, m); }
ENC_AVC_NAMED(pred_intra8x8_v_sse2, nxn_v<8>, uint8_t)
ENC_AVC_NAMED(pred_intra8x8_h_sse2, nxn_h<8>, uint8_t)
ENC_AVC_NAMED(pred_intra8x8_dc_sse2, nxn_dc<8>, uint8_t)
ENC_AVC_NAMED(pred_intra8x8_v_hbd_sse2, nxn_v_hbd<8>, uint16_t)
ENC_AVC_NAMED(pred_intra8x8_h_hbd_sse2, nxn_h_hbd<8>, uint16_t)
ENC_AVC_NAMED(pred_intra8x8_dc_hbd_sse2, nxn_dc_hbd<8>, uint16_t)
ENC_AVC_NAMED(pred_intra4x4_v_hbd_sse2, nxn_v_hbd<4>, uint16_t)
ENC_AVC_NAMED(pred_intra4x4_h_hbd_sse2, nxn_h_hbd<4>, uint16_t)
ENC_AVC_NAMED(pred_intra4x4_dc_hbd_sse2, nxn_dc_hbd<4>, uint16_t)
#undef ENC_AVC_NAMED

void pred_intra4x4_v_sse2(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t m) {
  nxn_v<4>(d, t, l, m);
}
void pred_intra4x4_h_sse2(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t m) {
  nxn_h<4>(d, t, l, m);
}
void pred_intra4x4_dc_sse2(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t m) {
  nxn_dc<4>(d, a, b, m);
}

// ---- Directional 4x4 and 8x8 modes ----------------------------------------------------------

namespace {

// Lanes R..R + 7 of the concatenation lo:hi.
struct Sse2Isa {
  // Shift counts are in bytes, two per lane. For R = 3, lanes 3 to 7 of lo move to the bottom and
  // lanes 0 to 2 of hi fill the top. R may run from 0 to 8: at either end one shift is by 16
  // bytes, which gives zero and leaves the other register whole.
  template <int R>
  static __m128i join(__m128i lo, __m128i hi) {
    return _mm_or_si128(_mm_srli_si128(lo, 2 * R), _mm_slli_si128(hi, 16 - 2 * R));
  }
};

template <typename P, int N, int M>
void dir_sse2(P* d, const P* t, const P* l, int32_t m) {
  intra_dir::pred_dir<Sse2Isa, P, N, M>(d, t, l, m);
}

}  // namespace

// One use defines the 8-bit and the 16-bit function of a mode. The mode's name and its number, as
// used by edge_index, are passed separately and nothing ties them together, so they must be kept
// in step by hand.
#define ENC_AVC_DIR(size, n, mode, m)                                                        \
  void pred_intra##size##_##mode##_sse2(uint8_t* d, const uint8_t* t, const uint8_t* l,    \
                                        int32_t x) {                                       \
    dir_sse2<uint8_t, n, m>(d, t, l, x);                                                   \
  }                                                                                        \
  void pred_intra##size##_##mode##_hbd_sse2(uint16_t* d, const uint16_t* t,                \
                                            const uint16_t* l, int32_t x) {                \
    dir_sse2<uint16_t, n, m>(d, t, l, x);                                                  \
  }
ENC_AVC_DIR(4x4, 4, ddl, 3)
ENC_AVC_DIR(4x4, 4, ddr, 4)
ENC_AVC_DIR(4x4, 4, vr, 5)
ENC_AVC_DIR(4x4, 4, hd, 6)
ENC_AVC_DIR(4x4, 4, vl, 7)
ENC_AVC_DIR(4x4, 4, hu, 8)
#undef ENC_AVC_DIR
#define ENC_AVC_DIR8(mode, m)                                                                \
  void pred_intra8x8_##mode##_sse2(uint8_t* d, const uint8_t* t, const uint8_t* l,         \
                                   int32_t x) {                                            \
    dir_sse2<uint8_t, 8, m>(d, t, l, x);                                                   \
  }
ENC_AVC_DIR8(ddl, 3)
ENC_AVC_DIR8(ddr, 4)
ENC_AVC_DIR8(vr, 5)
ENC_AVC_DIR8(hd, 6)
ENC_AVC_DIR8(vl, 7)
ENC_AVC_DIR8(hu, 8)
#undef ENC_AVC_DIR8
void pred_intra8x8_vl_hbd_sse2(uint16_t* d, const uint16_t* t, const uint16_t* l, int32_t x) {
  // Written out because the 8x8 macro makes 8-bit functions only; VL is the one 16-bit 8x8
  // directional mode with a SIMD slot in the table below.
  dir_sse2<uint16_t, 8, 7>(d, t, l, x);
}

// ---- Tables ------------------------------------------------------------------------------------

const Intra16x16PredTable<uint8_t> pred_intra16x16_table_sse2 = {{i16_v, i16_h, i16_dc, plane_u8<16, 16>}};
// The 16x16 slots run V, H, DC, plane, whereas the chroma tables below run DC, H, V, plane, so an
// entry cannot keep its position when moved from one kind to the other.
const Intra16x16PredTable<uint16_t> pred_intra16x16_hbd_table_sse2 = {
    {i16_v_hbd, i16_h_hbd, i16_dc_hbd, i16_plane_hbd}};
const ChromaPredTable<uint8_t> pred_chroma8x8_table_sse2 = {{c8_dc, c8_h, c8_v, plane_u8<8, 8>}};
const ChromaPredTable<uint8_t> pred_chroma8x8_table_ssse3 = {{c8_dc, c8_h, c8_v, plane_u8<8, 8>}};
const ChromaPredTable<uint16_t> pred_chroma8x8_hbd_table_sse2 = {
    {c8_dc_hbd, c8_h_hbd, c8_v_hbd, c8_plane_hbd}};
const ChromaPredTable<uint16_t> pred_chroma8x8_hbd_table_ssse3 = {
    {c8_dc_hbd, c8_h_hbd, c8_v_hbd, c8_plane_hbd}};

// The slot is the mode number: V, H and DC are 0 to 2, and DDL to HU are 3 to 8 as in edge_index.
const IntraNxNPredTable<uint8_t> pred_intra8x8_table_sse2 = {{
    pred_intra8x8_v_sse2, pred_intra8x8_h_sse2, pred_intra8x8_dc_sse2, pred_intra8x8_ddl_sse2,
    pred_intra8x8_ddr_sse2, pred_intra8x8_vr_sse2, pred_intra8x8_hd_sse2, pred_intra8x8_vl_sse2,
    pred_intra8x8_hu_sse2}};
const IntraNxNPredTable<uint16_t> pred_intra8x8_hbd_table_sse2 = {{
    pred_intra8x8_v_hbd_sse2, pred_intra8x8_h_hbd_sse2, pred_intra8x8_dc_hbd_sse2,
    pred_intra8x8_ddl_unrolled_hbd_c,
    pred_intra8x8_ddr_unrolled_hbd_c, pred_intra8x8_vr_unrolled_hbd_c,
    pred_intra8x8_hd_unrolled_hbd_c, pred_intra8x8_vl_hbd_sse2, pred_intra8x8_hu_unrolled_hbd_c}};
const IntraNxNPredTable<uint8_t> pred_intra4x4_table_sse2 = {{
    pred_intra4x4_v_sse2, pred_intra4x4_h_sse2, pred_intra4x4_dc_sse2, pred_intra4x4_ddl_sse2,
    pred_intra4x4_ddr_sse2, pred_intra4x4_vr_sse2, pred_intra4x4_hd_sse2, pred_intra4x4_vl_sse2,
    pred_intra4x4_hu_sse2}};
const IntraNxNPredTable<uint16_t> pred_intra4x4_hbd_table_sse2 = {{
    pred_intra4x4_v_hbd_sse2, pred_intra4x4_h_hbd_sse2, pred_intra4x4_dc_hbd_sse2,
    pred_intra4x4_ddl_hbd_sse2, pred_intra4x4_ddr_hbd_sse2, pred_intra4x4_vr_hbd_sse2,
    pred_intra4x4_hd_hbd_sse2, pred_intra4x4_vl_hbd_sse2, pred_intra4x4_hu_hbd_sse2}};
