// SSSE3 intra prediction: 16x16 luma, the 4x4 and 8x8 slots the SSSE3 tables give kernels of
// their own (8-bit 4x4 directional modes as byte shuffles of the edge line's taps, the others
// with byte-shuffle broadcasts or palignr joins), and the prediction-and-SAD routines of the
// 8-bit intra 4x4 decision, which keep their working state in a record of the caller (one per
// thread).
#include <tmmintrin.h>

#include <array>

#include "kernels/intra_pred.h"
#include "kernels/x86/intra_dir_simd.h"
#include "kernels/x86/intra_edge_sse2.h"

namespace {

using namespace intra_edge;

// Byte-shuffle controls for one mode. In modes other than 2, exactly one of the three arrays holds
// an index for a given output byte; 0x80 makes the shuffle write zero, so the three partial
// results can simply be ORed. The alignment is required by the aligned loads in gather.
struct Shuffle {
  alignas(16) std::array<uint8_t, 16> from3{};  // lane of F3, or 0x80
  alignas(16) std::array<uint8_t, 16> from2{};  // lane of F2, or 0x80
  alignas(16) std::array<uint8_t, 16> frome{};  // lane of the edge line, or 0x80
};

constexpr std::array<Shuffle, 9> make_shuffles() {
  std::array<Shuffle, 9> s{};
  for (int m = 0; m < 9; ++m)
    for (int i = 0; i < 16; ++i) {
      const int x = i & 3, y = i >> 2;
      // Mode 2 keeps 0x80 in the three arrays, since a DC value is not a selection of edge
      // samples; gather would return zeros for it.
      s[m].from3[i] = s[m].from2[i] = s[m].frome[i] = 0x80;
      if (m == 0) {
        s[m].frome[i] = static_cast<uint8_t>(6 + x);  // T[x]
      } else if (m == 1) {
        s[m].frome[i] = static_cast<uint8_t>(4 - y);  // L[y]
      } else if (m >= 3) {
        // For VR at x = 0, y = 0 the result is 48 + 5, so from2 takes 5, the average of the corner
        // and T[0]. For DDR the same sample gives 5 and goes to from3. F3 positions of a 4x4 block
        // end at 13, so the comparison with kF2 tells the two apart.
        const int k = edge_index(4, m, x, y);
        if (k >= kF2)
          s[m].from2[i] = static_cast<uint8_t>(k - kF2);
        else
          s[m].from3[i] = static_cast<uint8_t>(k);
      }
    }
  return s;
}

constexpr std::array<Shuffle, 9> kShuffles = make_shuffles();

// Unlike the helper of the same name in the SSE2 file, this load needs a 16-byte aligned address;
// ldu below is the unaligned one.
inline __m128i ld(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

// Edge line e[0..14] from T[0..7] and L[-4..3] (the corner read as L[-1]).
inline __m128i edge_line(const uint8_t* t, const uint8_t* l) {
  // The load covers l[-4] to l[3], so the left edge must be contiguous, with four readable bytes
  // before it. il reverses it: byte 7 is L[3], placed at e[0] and e[1], and byte 3 is the corner,
  // placed at e[5]. Eight top samples are read as well, so the four beyond the block's width must
  // be filled in.
  const __m128i lv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l - 4));
  const __m128i tv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t));
  const __m128i il = _mm_setr_epi8(7, 7, 6, 5, 4, 3, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128);
  const __m128i it = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7,
                                   7, -128);
  return _mm_or_si128(_mm_shuffle_epi8(lv, il), _mm_shuffle_epi8(tv, it));
}

inline __m128i taps3_of(__m128i e, __m128i ones) {
  // a and c hold the previous and the next sample. The byte average rounds up, so the low bit of a
  // ^ c is taken off to get the floor, which makes the second average exact. Samples 10, 21, 13
  // give 11, then 16, as does (10 + 42 + 13 + 2) >> 2; without the correction the result would be
  // 17. Lanes 0 and 14 take in a zero neighbour, and no shuffle selects them from F3.
  const __m128i a = _mm_slli_si128(e, 1), c = _mm_srli_si128(e, 1);
  const __m128i lo = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), ones));
  return _mm_avg_epu8(e, lo);
}

inline __m128i taps2_of(__m128i e) { return _mm_avg_epu8(e, _mm_srli_si128(e, 1)); }

inline __m128i gather(int m, __m128i e, __m128i f3, __m128i f2) {
  const Shuffle& s = kShuffles[m];
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(f3, ld(s.from3.data())),
                                   _mm_shuffle_epi8(f2, ld(s.from2.data()))),
                      _mm_shuffle_epi8(e, ld(s.frome.data())));
}

template <int M>
void i4_dir(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t) {
  const __m128i e = edge_line(t, l);
  const __m128i f3 = taps3_of(e, _mm_set1_epi8(1));
  _mm_store_si128(reinterpret_cast<__m128i*>(d), gather(M, e, f3, taps2_of(e)));
}

template <int M>
uint32_t sad_mode(Intra4x4SadState* st) {
  // The inputs come ready from the setup routine, so a further mode costs only the shuffles and
  // the SAD. source is read with an aligned load as 16 packed bytes, four rows of four. The
  // prediction stays in last until the next call replaces it.
  const __m128i p = gather(M, ld(st->edge), ld(st->taps3), ld(st->taps2));
  _mm_store_si128(reinterpret_cast<__m128i*>(st->last), p);
  const __m128i s = _mm_sad_epu8(p, ld(st->source));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// Lanes R..R + 7 of the concatenation lo:hi.
struct Ssse3Isa {
  // One palignr replaces the two shifts and the OR of the SSE2 join. hi is the first argument
  // because it forms the upper half of the pair.
  template <int R>
  static __m128i join(__m128i lo, __m128i hi) {
    return _mm_alignr_epi8(hi, lo, 2 * R);
  }
};

inline void st(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
inline __m128i ldu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i ldl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// Byte broadcast of lane 0 and word broadcast of lane 0.
inline __m128i bcast8(int32_t v) { return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }
inline __m128i bcast16(int32_t v) {
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1));
}

inline int32_t sad_sum_u8(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}

// Sum of eight 16-bit lanes (each sum of at most 32 ten-bit samples fits 16 bits).
inline int32_t hsum_u16(__m128i v) {
  // Three rounds of pairwise adds bring eight lanes down to one. The adds wrap rather than
  // saturate and the extract zero-extends, so totals up to 65535 come out right; 32 ten-bit
  // samples reach 32736.
  v = _mm_hadd_epi16(v, v);
  v = _mm_hadd_epi16(v, v);
  v = _mm_hadd_epi16(v, v);
  return _mm_extract_epi16(v, 0);
}

// ---- 4x4 and 8x8 DC (8-bit) ------------------------------------------------------------------

void i4_dc(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t) {
  int32_t va, vb;
  __builtin_memcpy(&va, a, 4);
  __builtin_memcpy(&vb, b, 4);
  const int32_t s = (sad_sum_u8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(va), _mm_cvtsi32_si128(vb))) + 4) >> 3;
  st(d, bcast8(s));
}

void i8_dc(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t) {
  const __m128i v = bcast8((sad_sum_u8(_mm_unpacklo_epi64(ldl(a), ldl(b))) + 8) >> 4);
  st(d, v), st(d + 16, v), st(d + 32, v), st(d + 48, v);
}

// ---- 8x8, 16-bit samples: V, H, DC, VL ---------------------------------------------------------

void i8_v_hbd(uint16_t* d, const uint16_t* t, const uint16_t*, int32_t) {
  const __m128i v = ldu(t);
  for (int y = 0; y < 8; ++y) st(d + 8 * y, v);
}

void i8_h_hbd(uint16_t* d, const uint16_t*, const uint16_t* l, int32_t) {
  const __m128i lv = ldu(l);
  // The control repeats the two byte indices of one sample, and adding 2 to each byte moves it on
  // to the next sample: row 3 uses 6 and 7.
  __m128i m = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
  const __m128i step = _mm_set1_epi8(2);
  for (int y = 0; y < 8; ++y) {
    st(d + 8 * y, _mm_shuffle_epi8(lv, m));
    m = _mm_add_epi8(m, step);
  }
}

void i8_dc_hbd(uint16_t* d, const uint16_t* a, const uint16_t* b, int32_t) {
  const __m128i v = bcast16((hsum_u16(_mm_add_epi16(ldu(a), ldu(b))) + 8) >> 4);
  for (int y = 0; y < 8; ++y) st(d + 8 * y, v);
}

template <typename P, int N, int M>
void dir_ssse3(P* d, const P* t, const P* l, int32_t m) {
  intra_dir::pred_dir<Ssse3Isa, P, N, M>(d, t, l, m);
}

// ---- 16x16 luma, both sample depths ------------------------------------------------------------

void i16_v(uint8_t* d, const uint8_t* t, const uint8_t*, int32_t) {
  const __m128i v = ldu(t);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v);
}

void i16_h(uint8_t* d, const uint8_t*, const uint8_t* l, int32_t) {
  const __m128i lv = ldu(l);
  __m128i m = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (int y = 0; y < 16; ++y) {
    st(d + 16 * y, _mm_shuffle_epi8(lv, m));
    m = _mm_add_epi8(m, one);
  }
}

void i16_dc(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t) {
  const __m128i v = bcast8((sad_sum_u8(ldu(a)) + sad_sum_u8(ldu(b)) + 16) >> 5);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v);
}

// Plane gradient sum over i = 0..7 of (i + 1) * (e[8 + i] - e[6 - i]) of a 16-sample edge
// with its corner at e[-1]: one multiply-add of (e[8 + i], e[6 - i]) byte pairs.
inline int32_t plane_grad_u8(const uint8_t* e) {
  // hi is e[8..15] and lo is e[-1..6] reversed, so position i pairs e[8 + i] with e[6 - i], and
  // the last pair takes in the corner.
  const __m128i hi = ldl(e + 8);
  const __m128i lo = _mm_shuffle_epi8(ldl(e - 1), _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -128, -128,
                                                                 -128, -128, -128, -128, -128, -128));
  const __m128i w = _mm_setr_epi8(1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8);
  // maddubs takes the unsigned samples first and the signed weights second. A pair reaches at most
  // 8 * 255 = 2040 in size, so its 16-bit saturation does not come into play. A ramp rising by 1
  // per sample gives 2 * 204 = 408, which the caller turns into a slope of 32.
  const __m128i s = _mm_madd_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(hi, lo), w), _mm_set1_epi16(1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1)));
}

// 8-bit plane in 16-bit lanes (every intermediate of an 8-bit plane fits), clipped by the
// saturating pack.
void i16_plane(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t) {
  const int32_t b = (5 * plane_grad_u8(t) + 32) >> 6, c = (5 * plane_grad_u8(l) + 32) >> 6;
  const int32_t a = 16 * (l[15] + t[15]);
  const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
  const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
  __m128i r0 = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(a + 16 - 7 * b - 7 * c)),
                             _mm_mullo_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), vb));
  __m128i r1 = _mm_add_epi16(r0, _mm_slli_epi16(vb, 3));
  for (int y = 0; y < 16; ++y) {
    st(d + 16 * y, _mm_packus_epi16(_mm_srai_epi16(r0, 5), _mm_srai_epi16(r1, 5)));
    r0 = _mm_add_epi16(r0, vc), r1 = _mm_add_epi16(r1, vc);
  }
}

void i16_v_hbd(uint16_t* d, const uint16_t* t, const uint16_t*, int32_t) {
  const __m128i v0 = ldu(t), v1 = ldu(t + 8);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, v0), st(d + 16 * y + 8, v1);
}

void i16_h_hbd(uint16_t* d, const uint16_t*, const uint16_t* l, int32_t) {
  const __m128i lv[2] = {ldu(l), ldu(l + 8)};
  const __m128i step = _mm_set1_epi8(2);
  for (int h = 0; h < 2; ++h) {
    // A byte shuffle sees only one register, so the control starts again from its first sample for
    // the second half of the left edge.
    __m128i m = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
    for (int y = 8 * h; y < 8 * h + 8; ++y) {
      const __m128i v = _mm_shuffle_epi8(lv[h], m);
      st(d + 16 * y, v), st(d + 16 * y + 8, v);
      m = _mm_add_epi8(m, step);
    }
  }
}

void i16_dc_hbd(uint16_t* d, const uint16_t* a, const uint16_t* b, int32_t max) {
  const __m128i s = _mm_add_epi16(_mm_add_epi16(ldu(a), ldu(a + 8)), _mm_add_epi16(ldu(b), ldu(b + 8)));
  int32_t v = (hsum_u16(s) + 16) >> 5;
  if (v > max) v = max;
  const __m128i f = bcast16(v);
  for (int y = 0; y < 16; ++y) st(d + 16 * y, f), st(d + 16 * y + 8, f);
}

// Plane gradient of a 16-sample 16-bit edge (corner at e[-1]) in 32-bit lanes.
inline int32_t plane_grad_u16(const uint16_t* e) {
  const __m128i hi = ldu(e + 8);
  const __m128i lo = _mm_shuffle_epi8(ldu(e - 1), _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7,
                                                                 4, 5, 2, 3, 0, 1));
  // Ten-bit differences fit signed words, but the weighted total can reach 36 * 1023 = 36828,
  // which does not; the multiply-add therefore widens to 32 bits before anything is summed.
  const __m128i s = _mm_madd_epi16(_mm_sub_epi16(hi, lo), _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1)));
}

void i16_plane_hbd(uint16_t* d, const uint16_t* t, const uint16_t* l, int32_t max) {
  const int32_t b = (5 * plane_grad_u16(t) + 32) >> 6, c = (5 * plane_grad_u16(l) + 32) >> 6;
  const int32_t a = 16 * (l[15] + t[15]);
  alignas(16) int32_t start[16];
  for (int x = 0; x < 16; ++x) start[x] = a + 16 - 7 * c + b * (x - 7);
  pred_plane_fill16x16_hbd_ssse3(d, start, c, max);
}

}  // namespace

// Fill of a 16-bit 16x16 plane in 32-bit lanes: row y sample x = Clip((start[x] + y c) >> 5).
void pred_plane_fill16x16_hbd_ssse3(uint16_t* d, const int32_t* start, int32_t c, int32_t max) {
  const __m128i vmax = bcast16(max);
  const __m128i vc = _mm_set1_epi32(c);
  __m128i s0 = ldu(start), s1 = ldu(start + 4), s2 = ldu(start + 8), s3 = ldu(start + 12);
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y) {
    // The pack saturates to signed words before the clip to 0..max, so an overshoot cannot wrap;
    // max itself must stay within 32767.
    st(d + 16 * y, _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(_mm_srai_epi32(s0, 5), _mm_srai_epi32(s1, 5)), z), vmax));
    st(d + 16 * y + 8, _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(_mm_srai_epi32(s2, 5), _mm_srai_epi32(s3, 5)), z), vmax));
    s0 = _mm_add_epi32(s0, vc), s1 = _mm_add_epi32(s1, vc);
    s2 = _mm_add_epi32(s2, vc), s3 = _mm_add_epi32(s3, vc);
  }
}

const Intra16x16PredTable<uint8_t> pred_intra16x16_table_ssse3 = {{i16_v, i16_h, i16_dc, i16_plane}};
const Intra16x16PredTable<uint16_t> pred_intra16x16_hbd_table_ssse3 = {
    {i16_v_hbd, i16_h_hbd, i16_dc_hbd, i16_plane_hbd}};

// Slots without an SSSE3 kernel of their own hold the SSE2 one.
const IntraNxNPredTable<uint8_t> pred_intra8x8_table_ssse3 = {{
    pred_intra8x8_v_sse2, pred_intra8x8_h_sse2, i8_dc, dir_ssse3<uint8_t, 8, 3>, pred_intra8x8_ddr_sse2,
    pred_intra8x8_vr_sse2, pred_intra8x8_hd_sse2, dir_ssse3<uint8_t, 8, 7>, pred_intra8x8_hu_sse2}};
// The 16-bit diagonal modes other than VL use the unrolled scalar kernels at every SIMD level.
const IntraNxNPredTable<uint16_t> pred_intra8x8_hbd_table_ssse3 = {{
    i8_v_hbd, i8_h_hbd, i8_dc_hbd, pred_intra8x8_ddl_unrolled_hbd_c,
    pred_intra8x8_ddr_unrolled_hbd_c, pred_intra8x8_vr_unrolled_hbd_c,
    pred_intra8x8_hd_unrolled_hbd_c, dir_ssse3<uint16_t, 8, 7>, pred_intra8x8_hu_unrolled_hbd_c}};
const IntraNxNPredTable<uint16_t> pred_intra4x4_hbd_table_ssse3 = {{
    pred_intra4x4_v_hbd_sse2, pred_intra4x4_h_hbd_sse2, pred_intra4x4_dc_hbd_sse2,
    dir_ssse3<uint16_t, 4, 3>, dir_ssse3<uint16_t, 4, 4>, pred_intra4x4_vr_hbd_sse2,
    pred_intra4x4_hd_hbd_sse2, dir_ssse3<uint16_t, 4, 7>, pred_intra4x4_hu_hbd_sse2}};
// DDL and DDR stay with the SSE2 kernels, while VR, HD, VL and HU build the edge line and its taps
// anew for each block through i4_dir.
const IntraNxNPredTable<uint8_t> pred_intra4x4_table_ssse3 = {{
    pred_intra4x4_v_sse2, pred_intra4x4_h_sse2, i4_dc, pred_intra4x4_ddl_sse2,
    pred_intra4x4_ddr_sse2, i4_dir<5>, i4_dir<6>, i4_dir<7>, i4_dir<8>}};

// Must run before the SAD routines of a block, and again when its edges change, because those
// routines read the edge line and taps stored here, not top and left. source and destination are
// kept as pointers and have to stay valid until their last use. The arrays of the record are
// written with aligned stores, so it needs 16-byte alignment.
void pred_intra4x4_sad_setup_ssse3(Intra4x4SadState* st, const uint8_t* top, const uint8_t* left,
                                   const uint8_t* source, uint8_t* destination) {
  st->top = top;
  st->left = left;
  st->source = source;
  st->destination = destination;
  __builtin_memcpy(&st->top4, top, 4);
  __builtin_memcpy(&st->left4, left, 4);
  const __m128i ones = _mm_set1_epi8(1);
  _mm_store_si128(reinterpret_cast<__m128i*>(st->ones), ones);
  const __m128i e = edge_line(top, left);
  _mm_store_si128(reinterpret_cast<__m128i*>(st->edge), e);
  _mm_store_si128(reinterpret_cast<__m128i*>(st->taps3), taps3_of(e, ones));
  _mm_store_si128(reinterpret_cast<__m128i*>(st->taps2), taps2_of(e));
}

// After setup these can be called in any order and repeatedly, since they change nothing in the
// record but last. Mode 2 has no entry, as its shuffles select nothing.
uint32_t pred_intra4x4_sad_v_ssse3(Intra4x4SadState* st) { return sad_mode<0>(st); }
uint32_t pred_intra4x4_sad_h_ssse3(Intra4x4SadState* st) { return sad_mode<1>(st); }
uint32_t pred_intra4x4_sad_ddl_ssse3(Intra4x4SadState* st) { return sad_mode<3>(st); }
uint32_t pred_intra4x4_sad_ddr_ssse3(Intra4x4SadState* st) { return sad_mode<4>(st); }
uint32_t pred_intra4x4_sad_vr_ssse3(Intra4x4SadState* st) { return sad_mode<5>(st); }
uint32_t pred_intra4x4_sad_hd_ssse3(Intra4x4SadState* st) { return sad_mode<6>(st); }
uint32_t pred_intra4x4_sad_vl_ssse3(Intra4x4SadState* st) { return sad_mode<7>(st); }
uint32_t pred_intra4x4_sad_hu_ssse3(Intra4x4SadState* st) { return sad_mode<8>(st); }

// Writes the prediction of the most recent SAD call, whichever mode scored best, so the caller has
// to store a winning mode before trying another or run that mode again. destination must be
// 16-byte aligned and receives the block as 16 packed bytes.
void pred_intra4x4_sad_store_ssse3(const Intra4x4SadState* st) {
  _mm_store_si128(reinterpret_cast<__m128i*>(st->destination), ld(st->last));
}
