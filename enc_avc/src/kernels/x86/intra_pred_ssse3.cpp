// SSSE3 intra 4x4 prediction: the directional modes as byte shuffles of the edge line's taps,
// and the prediction-and-SAD routines of the 8-bit intra 4x4 decision, which keep their working
// state in a record of the caller (one per thread).
#include <tmmintrin.h>

#include <array>

#include "kernels/intra_pred.h"
#include "kernels/x86/intra_edge_sse2.h"

namespace {

using namespace intra_edge;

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
      s[m].from3[i] = s[m].from2[i] = s[m].frome[i] = 0x80;
      if (m == 0) {
        s[m].frome[i] = static_cast<uint8_t>(6 + x);  // T[x]
      } else if (m == 1) {
        s[m].frome[i] = static_cast<uint8_t>(4 - y);  // L[y]
      } else if (m >= 3) {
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

inline __m128i ld(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

// Edge line e[0..14] from T[0..7] and L[-4..3] (the corner read as L[-1]).
inline __m128i edge_line(const uint8_t* t, const uint8_t* l) {
  const __m128i lv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l - 4));
  const __m128i tv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t));
  const __m128i il = _mm_setr_epi8(7, 7, 6, 5, 4, 3, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128);
  const __m128i it = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7,
                                   7, -128);
  return _mm_or_si128(_mm_shuffle_epi8(lv, il), _mm_shuffle_epi8(tv, it));
}

inline __m128i taps3_of(__m128i e, __m128i ones) {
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
  const __m128i p = gather(M, ld(st->edge), ld(st->taps3), ld(st->taps2));
  _mm_store_si128(reinterpret_cast<__m128i*>(st->last), p);
  const __m128i s = _mm_sad_epu8(p, ld(st->source));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// ---- Shuffle gather of the 8-bit 8x8 directional modes -----------------------------------------
// The taps are kept as vectors: F3[k] in vector (k - 1) / lanes, F2[k] in vector B + k / lanes,
// where lanes = 16 / sizeof(P) and B the number of vectors of each kind. Every output vector is
// the OR of byte shuffles of the source vectors it draws from.
template <typename P, int N>
struct GatherPlan {
  static constexpr int kLanes = 16 / sizeof(P);
  static constexpr int kBlocks = sizeof(P) == 1 ? (N == 4 ? 1 : 2) : (N == 4 ? 2 : 4);
  static constexpr int kSrc = 2 * kBlocks;
  static constexpr int kOut = N * N / kLanes;
  struct Out {
    bool used[kSrc];
    alignas(16) uint8_t mask[kSrc][16];
  };
  Out out[9][kOut]{};
  constexpr GatherPlan() {
    for (int m = 3; m < 9; ++m)
      for (int o = 0; o < kOut; ++o) {
        for (int s = 0; s < kSrc; ++s) {
          out[m][o].used[s] = false;
          for (int b = 0; b < 16; ++b) out[m][o].mask[s][b] = 0x80;
        }
        for (int j = 0; j < kLanes; ++j) {
          const int i = o * kLanes + j;
          const int k = edge_index(N, m, i % N, i / N);
          int src, lane;
          if (k >= kF2) {
            src = kBlocks + (k - kF2) / kLanes;
            lane = (k - kF2) % kLanes;
          } else {
            src = (k - 1) / kLanes;
            lane = (k - 1) % kLanes;
          }
          out[m][o].used[src] = true;
          for (int b = 0; b < int(sizeof(P)); ++b)
            out[m][o].mask[src][j * sizeof(P) + b] = static_cast<uint8_t>(lane * sizeof(P) + b);
        }
      }
  }
};

template <typename P, int N>
inline constexpr GatherPlan<P, N> kPlan{};

template <typename P, int N, int M>
inline void gather_out(P* d, const __m128i* src) {
  using Plan = GatherPlan<P, N>;
  for (int o = 0; o < Plan::kOut; ++o) {
    const auto& po = kPlan<P, N>.out[M][o];
    __m128i acc = _mm_setzero_si128();
    for (int s = 0; s < Plan::kSrc; ++s)
      if (po.used[s]) acc = _mm_or_si128(acc, _mm_shuffle_epi8(src[s], ld(po.mask[s])));
    _mm_store_si128(reinterpret_cast<__m128i*>(d) + o, acc);
  }
}

// 8-bit 8x8: the edge line is assembled in memory, its taps in two vectors of each kind.
template <int M>
void dir8x8(uint8_t* d, const uint8_t* t, const uint8_t* l, int32_t) {
  using Plan = GatherPlan<uint8_t, 8>;
  alignas(16) uint8_t e[64] = {};
  build_edge<uint8_t, 8>(e, t, l);
  __m128i src[Plan::kSrc];
  for (int b = 0; b < Plan::kBlocks; ++b) {
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16 * b));
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16 * b + 1));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 16 * b + 2));
    src[b] = tap3_u8(prev, cur, next);
    src[Plan::kBlocks + b] = _mm_avg_epu8(prev, cur);
  }
  gather_out<uint8_t, 8, M>(d, src);
}

// 16-bit 4x4: the edge line is assembled in registers from T[0..7] and L[-1..6] (the corner
// read as L[-1]); e lanes 0..7 = L3 L3 L2 L1 L0 C T0 T1, lanes 8..15 = T2..T7 T7.
template <int M>
void dir4x4_hbd(uint16_t* d, const uint16_t* t, const uint16_t* l, int32_t) {
  const __m128i lv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l - 1));  // C L0..L6
  const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));      // T0..T7
  const __m128i e0 = _mm_or_si128(
      _mm_shuffle_epi8(lv, _mm_setr_epi8(8, 9, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, -128, -128, -128, -128)),
      _mm_shuffle_epi8(tv, _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                         -128, -128, 0, 1, 2, 3)));
  const __m128i e1 = _mm_shuffle_epi8(tv, _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                        14, 15, -128, -128));
  const __m128i c0 = _mm_alignr_epi8(e1, e0, 2), n0 = _mm_alignr_epi8(e1, e0, 4);
  const __m128i c1 = _mm_srli_si128(e1, 2), n1 = _mm_srli_si128(e1, 4);
  const __m128i two = _mm_set1_epi16(2);
  __m128i src[4];
  src[0] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(e0, n0), _mm_add_epi16(_mm_add_epi16(c0, c0), two)), 2);
  src[1] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(e1, n1), _mm_add_epi16(_mm_add_epi16(c1, c1), two)), 2);
  src[2] = _mm_avg_epu16(e0, c0);
  src[3] = _mm_avg_epu16(e1, c1);
  gather_out<uint16_t, 4, M>(d, src);
}

}  // namespace

const IntraNxNPredTable<uint8_t> pred_intra8x8_table_ssse3 = {{
    pred_intra8x8_v_sse2, pred_intra8x8_h_sse2, pred_intra8x8_dc_sse2,
    dir8x8<3>, dir8x8<4>, dir8x8<5>, dir8x8<6>, dir8x8<7>, dir8x8<8>}};
// 16-bit 8x8 directional modes: shuffles of 16-bit taps span too many vectors to beat the
// unrolled scalar kernels, which this table holds.
const IntraNxNPredTable<uint16_t> pred_intra8x8_hbd_table_ssse3 = {{
    pred_intra8x8_v_hbd_sse2, pred_intra8x8_h_hbd_sse2, pred_intra8x8_dc_hbd_sse2,
    pred_intra8x8_ddl_unrolled_hbd_c, pred_intra8x8_ddr_unrolled_hbd_c,
    pred_intra8x8_vr_unrolled_hbd_c, pred_intra8x8_hd_unrolled_hbd_c, pred_intra8x8_vl_hbd_c,
    pred_intra8x8_hu_unrolled_hbd_c}};
const IntraNxNPredTable<uint16_t> pred_intra4x4_hbd_table_ssse3 = {{
    pred_intra4x4_v_hbd_sse2, pred_intra4x4_h_hbd_sse2, pred_intra4x4_dc_hbd_sse2,
    dir4x4_hbd<3>, dir4x4_hbd<4>, dir4x4_hbd<5>, dir4x4_hbd<6>, dir4x4_hbd<7>, dir4x4_hbd<8>}};

const IntraNxNPredTable<uint8_t> pred_intra4x4_table_ssse3 = {{
    pred_intra4x4_v_sse2, pred_intra4x4_h_sse2, pred_intra4x4_dc_sse2, i4_dir<3>, i4_dir<4>,
    i4_dir<5>, i4_dir<6>, i4_dir<7>, i4_dir<8>}};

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

uint32_t pred_intra4x4_sad_v_ssse3(Intra4x4SadState* st) { return sad_mode<0>(st); }
uint32_t pred_intra4x4_sad_h_ssse3(Intra4x4SadState* st) { return sad_mode<1>(st); }
uint32_t pred_intra4x4_sad_ddl_ssse3(Intra4x4SadState* st) { return sad_mode<3>(st); }
uint32_t pred_intra4x4_sad_ddr_ssse3(Intra4x4SadState* st) { return sad_mode<4>(st); }
uint32_t pred_intra4x4_sad_vr_ssse3(Intra4x4SadState* st) { return sad_mode<5>(st); }
uint32_t pred_intra4x4_sad_hd_ssse3(Intra4x4SadState* st) { return sad_mode<6>(st); }
uint32_t pred_intra4x4_sad_vl_ssse3(Intra4x4SadState* st) { return sad_mode<7>(st); }
uint32_t pred_intra4x4_sad_hu_ssse3(Intra4x4SadState* st) { return sad_mode<8>(st); }

void pred_intra4x4_sad_store_ssse3(const Intra4x4SadState* st) {
  _mm_store_si128(reinterpret_cast<__m128i*>(st->destination), ld(st->last));
}
