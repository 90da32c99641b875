// Directional 4x4 and 8x8 intra modes (DDL, DDR, VR, HD, VL, HU) in 16-bit lanes, for 8-bit
// and 16-bit samples, shared by the SSE2 and SSSE3 files.
//
// The neighbours form the edge line of intra_edge_sse2.h, held as words in registers; its
// three-tap values F3 and two-tap values F2 are computed for the whole line at once (exact:
// (a + 2b + c + 2) >> 2 and (a + b + 1) >> 1 in 16-bit lanes, which hold 4 * 1023 + 2). From
// them the kernel forms a few lines in which every output row is one contiguous window, or two
// windows split at a column:
//   F3, F2          the taps themselves (DDL, DDR, VL, parts of VR and HD);
//   U               F2[0], F3[1], F2[1], F3[2], ... (the z >= -1 part of HD);
//   D0, D1          the even and the odd F3 values (the z < -1 part of VR);
//   W               two-tap and three-tap values of L[0..N-1] (L[N-1] repeated) interleaved:
//                   HU sample (x, y) is W[x + 2y].
// Which window of which line each row takes is derived at compile time from the sample
// positions of intra_edge::edge_index, so the rows equal the scalar prediction by construction.
//
// `Isa` supplies one operation, `Isa::template join<R>(lo, hi)`: lanes R..R+7 of the 16-lane
// concatenation lo:hi (shift and or in SSE2, palignr in SSSE3).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <utility>

#include "kernels/x86/intra_edge_sse2.h"

namespace intra_dir {
namespace {

// ---- Row plans -----------------------------------------------------------------------------

enum Line : int { kLF3 = 0, kLF2, kLU, kLD0, kLD1, kLineCount };

// Position code (as intra_edge::edge_index) held at position p of a line, or -1.
constexpr int line_code(int line, int p) {
  using intra_edge::kF2;
  if (p < 0) return -1;
  switch (line) {
    case kLF3: return p;
    case kLF2: return kF2 + p;
    case kLU: return (p & 1) ? (p + 1) / 2 : kF2 + p / 2;
    case kLD0: return 2 * p;
    case kLD1: return 2 * p + 1;
    default: return -1;
  }
}

struct RowPlan {
  int line_a, off_a;  // window of columns 0..split-1
  int line_b, off_b;  // window of columns split..N-1 (off_b may be negative)
  int split;
};

constexpr bool mode_uses(int mode, int line) {
  switch (mode) {
    case 3: case 4: return line == kLF3;
    case 5: return line != kLU;
    case 6: return line == kLU || line == kLF3;
    case 7: return line == kLF3 || line == kLF2;
    default: return false;
  }
}

// Longest run of columns from `from` that one window of one line covers.
constexpr void best_window(int n, int mode, int y, int from, int& line, int& off, int& to) {
  to = from;
  line = kLF3;
  off = 0;
  for (int l = 0; l < kLineCount; ++l) {
    if (!mode_uses(mode, l)) continue;
    for (int o = -8; o < 40; ++o) {
      int x = from;
      while (x < n && line_code(l, o + x) == intra_edge::edge_index(n, mode, x, y)) ++x;
      if (x > to) to = x, line = l, off = o;
    }
  }
}

constexpr RowPlan plan_row(int n, int mode, int y) {
  RowPlan r{};
  int to = 0;
  best_window(n, mode, y, 0, r.line_a, r.off_a, to);
  r.split = to;
  r.line_b = r.line_a;
  r.off_b = r.off_a;
  if (to < n) {
    int to2 = 0;
    best_window(n, mode, y, to, r.line_b, r.off_b, to2);
    if (to2 < n) r.split = -1;  // not expressible: rejected below
  }
  return r;
}

constexpr bool plans_valid(int n, int mode) {
  for (int y = 0; y < n; ++y)
    if (plan_row(n, mode, y).split < 0) return false;
  return true;
}
static_assert(plans_valid(4, 3) && plans_valid(4, 4) && plans_valid(4, 5) && plans_valid(4, 6) &&
              plans_valid(4, 7));
static_assert(plans_valid(8, 3) && plans_valid(8, 4) && plans_valid(8, 5) && plans_valid(8, 6) &&
              plans_valid(8, 7));

// ---- Lines in registers ----------------------------------------------------------------------

// A line of up to kRegs * 8 words with one zero register on each side, so that windows starting
// up to 8 lanes before position 0 or running past the end read zeros.
template <int kRegs>
struct Vec {
  __m128i r[kRegs + 2];
};

template <class Isa, int kRegs, int O>
inline __m128i window(const Vec<kRegs>& v) {
  constexpr int p = O + 8;  // lane within the padded line
  constexpr int q = p / 8, rem = p % 8;
  static_assert(p >= 0 && q + 1 < kRegs + 2, "window outside the line");
  if constexpr (rem == 0)
    return v.r[q];
  else
    return Isa::template join<rem>(v.r[q], v.r[q + 1]);
}

template <class Isa, int kRegs>
inline void taps(const __m128i* e, __m128i* f3, __m128i* f2) {
  const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
#pragma GCC unroll 8
  for (int q = 0; q < kRegs; ++q) {
    const __m128i lo = q > 0 ? e[q - 1] : z, hi = q + 1 < kRegs ? e[q + 1] : z;
    const __m128i prev = Isa::template join<7>(lo, e[q]);
    const __m128i next = Isa::template join<1>(e[q], hi);
    f3[q] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(prev, next),
                                         _mm_add_epi16(_mm_add_epi16(e[q], e[q]), two)),
                           2);
    f2[q] = _mm_avg_epu16(e[q], next);
  }
}

// Sample loads as words.
template <typename P>
inline __m128i load4w(const P* p) {
  if constexpr (sizeof(P) == 1) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
}
template <typename P>
inline __m128i load8w(const P* p) {
  if constexpr (sizeof(P) == 1)
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Edge line e[0 .. 3N+2] in words: L[N-1], L[N-1..0], corner, T[0..2N-1], T[2N-1].
template <typename P, int N>
inline void edge_words(const P* t, const P* l, __m128i* e) {
  if constexpr (N == 4) {
    const __m128i lw = load4w(l), tw = load8w(t);
    const __m128i x = _mm_insert_epi16(_mm_insert_epi16(_mm_slli_si128(tw, 4), l[0], 0), t[-1], 1);
    e[0] = _mm_unpacklo_epi64(_mm_shufflelo_epi16(lw, _MM_SHUFFLE(1, 2, 3, 3)), x);
    e[1] = _mm_insert_epi16(_mm_srli_si128(tw, 4), t[7], 6);
  } else {
    const __m128i lw = load8w(l);
    const __m128i rev = _mm_shuffle_epi32(
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(lw, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3)),
        _MM_SHUFFLE(1, 0, 3, 2));
    __m128i tlo, thi;
    if constexpr (sizeof(P) == 1) {
      const __m128i tv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      tlo = _mm_unpacklo_epi8(tv, _mm_setzero_si128());
      thi = _mm_unpackhi_epi8(tv, _mm_setzero_si128());
    } else {
      tlo = load8w(t);
      thi = load8w(t + 8);
    }
    e[0] = _mm_insert_epi16(_mm_slli_si128(rev, 2), l[7], 0);
    e[1] = _mm_insert_epi16(_mm_insert_epi16(_mm_slli_si128(tlo, 4), l[0], 0), t[-1], 1);
    e[2] = _mm_or_si128(_mm_srli_si128(tlo, 12), _mm_slli_si128(thi, 4));
    e[3] = _mm_insert_epi16(_mm_srli_si128(thi, 12), t[15], 2);
  }
}

// Writes N rows of N words (each row in the low lanes of its register) as samples.
template <typename P, int N>
inline void store_rows(P* d, const __m128i* row) {
  if constexpr (sizeof(P) == 1) {
    if constexpr (N == 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(d),
                      _mm_packus_epi16(_mm_unpacklo_epi64(row[0], row[1]),
                                       _mm_unpacklo_epi64(row[2], row[3])));
    } else {
#pragma GCC unroll 4
      for (int y = 0; y < 8; y += 2)
        _mm_store_si128(reinterpret_cast<__m128i*>(d + 8 * y), _mm_packus_epi16(row[y], row[y + 1]));
    }
  } else {
    if constexpr (N == 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(row[0], row[1]));
      _mm_store_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpacklo_epi64(row[2], row[3]));
    } else {
#pragma GCC unroll 8
      for (int y = 0; y < 8; ++y) _mm_store_si128(reinterpret_cast<__m128i*>(d + 8 * y), row[y]);
    }
  }
}

// Lanes below `split` from a, the others from b.
template <int kSplit>
inline __m128i blend(__m128i a, __m128i b) {
  if constexpr (kSplit >= 8) {
    return a;
  } else if constexpr (kSplit <= 0) {
    return b;
  } else {
    const __m128i m = _mm_srli_si128(_mm_set1_epi32(-1), 16 - 2 * kSplit);
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
  }
}

// The lines of one mode; only those the mode uses are filled.
template <int kRegs>
struct Lines {
  Vec<kRegs> f3, f2, u, d0, d1;
};

template <int L, int kRegs>
inline const Vec<kRegs>& line_of(const Lines<kRegs>& s) {
  if constexpr (L == kLF3) return s.f3;
  else if constexpr (L == kLF2) return s.f2;
  else if constexpr (L == kLU) return s.u;
  else if constexpr (L == kLD0) return s.d0;
  else return s.d1;
}

template <class Isa, int kRegs, int N, int M, int Y>
inline __m128i plan_window(const Lines<kRegs>& lines) {
  constexpr RowPlan p = plan_row(N, M, Y);
  const __m128i a = window<Isa, kRegs, p.off_a>(line_of<p.line_a>(lines));
  if constexpr (p.split >= N) {
    return a;
  } else {
    const __m128i b = window<Isa, kRegs, p.off_b>(line_of<p.line_b>(lines));
    return blend<p.split>(a, b);
  }
}

// DDL, DDR, VR, HD, VL (modes 3..7).
template <class Isa, typename P, int N, int M, int... Y>
inline void diag_rows(P* d, const P* t, const P* l, std::integer_sequence<int, Y...>) {
  constexpr int kE = N == 4 ? 2 : 4;  // registers of the edge line
  __m128i e[kE], f3[kE], f2[kE];
  edge_words<P, N>(t, l, e);
  taps<Isa, kE>(e, f3, f2);
  const __m128i z = _mm_setzero_si128();
  Lines<kE> lines;
  auto pad = [&](Vec<kE>& v) { v.r[0] = z, v.r[kE + 1] = z; };
  if constexpr (mode_uses(M, kLF3)) {
    pad(lines.f3);
#pragma GCC unroll 8
    for (int q = 0; q < kE; ++q) lines.f3.r[q + 1] = f3[q];
  }
  if constexpr (mode_uses(M, kLF2)) {
    pad(lines.f2);
#pragma GCC unroll 8
    for (int q = 0; q < kE; ++q) lines.f2.r[q + 1] = f2[q];
  }
  if constexpr (mode_uses(M, kLU)) {
    // U[2m] = F2[m], U[2m + 1] = F3[m + 1].
    pad(lines.u);
#pragma GCC unroll 8
    for (int q = 0; q < kE / 2; ++q) {
      const __m128i f3n = Isa::template join<1>(f3[q], f3[q + 1]);
      lines.u.r[1 + 2 * q] = _mm_unpacklo_epi16(f2[q], f3n);
      lines.u.r[2 + 2 * q] = _mm_unpackhi_epi16(f2[q], f3n);
    }
  }
  if constexpr (mode_uses(M, kLD0)) {
    // D0[m] = F3[2m], D1[m] = F3[2m + 1], from the first 16 values.
    const __m128i lo16 = _mm_set1_epi32(0xffff);
    for (auto& r : lines.d0.r) r = z;
    for (auto& r : lines.d1.r) r = z;
    lines.d0.r[1] = _mm_packs_epi32(_mm_and_si128(f3[0], lo16), _mm_and_si128(f3[1], lo16));
    lines.d1.r[1] = _mm_packs_epi32(_mm_srli_epi32(f3[0], 16), _mm_srli_epi32(f3[1], 16));
  }
  const __m128i rows[N] = {plan_window<Isa, kE, N, M, Y>(lines)...};
  store_rows<P, N>(d, rows);
}

// HU: W[2i] = (g[i] + g[i + 1] + 1) >> 1, W[2i + 1] = (g[i] + 2 g[i + 1] + g[i + 2] + 2) >> 2
// with g = L[0..N-1] and L[N-1] repeated; row y is W[2y .. 2y + N - 1].
template <class Isa, typename P, int N, int... Y>
inline void hu_rows(P* d, const P* l, std::integer_sequence<int, Y...>) {
  constexpr int kG = N == 4 ? 1 : 2;
  __m128i g[kG + 2];
  if constexpr (N == 4) {
    const __m128i lw = load4w(l);
    g[0] = _mm_unpacklo_epi64(lw, _mm_shufflelo_epi16(lw, _MM_SHUFFLE(3, 3, 3, 3)));
    g[1] = _mm_shuffle_epi32(g[0], _MM_SHUFFLE(3, 3, 3, 3));
  } else {
    g[0] = load8w(l);
    g[1] = _mm_shuffle_epi32(_mm_shufflehi_epi16(g[0], _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    g[2] = g[1];
  }
  g[kG + 1] = g[kG];
  const __m128i two = _mm_set1_epi16(2);
  Vec<2 * kG> w;
  w.r[0] = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int q = 0; q < kG; ++q) {
    const __m128i n1 = Isa::template join<1>(g[q], g[q + 1]);
    const __m128i n2 = Isa::template join<2>(g[q], g[q + 1]);
    const __m128i t2 = _mm_avg_epu16(g[q], n1);
    const __m128i t3 = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(g[q], n2), _mm_add_epi16(_mm_add_epi16(n1, n1), two)), 2);
    w.r[1 + 2 * q] = _mm_unpacklo_epi16(t2, t3);
    w.r[2 + 2 * q] = _mm_unpackhi_epi16(t2, t3);
  }
  // Beyond the computed values every sample is L[N-1] (the repeated tail of g).
  w.r[2 * kG + 1] = g[kG];
  const __m128i rows[N] = {window<Isa, 2 * kG, 2 * Y>(w)...};
  store_rows<P, N>(d, rows);
}

template <class Isa, typename P, int N, int M>
void pred_dir(P* d, const P* t, const P* l, int32_t) {
  if constexpr (M == 8)
    hu_rows<Isa, P, N>(d, l, std::make_integer_sequence<int, N>{});
  else
    diag_rows<Isa, P, N, M>(d, t, l, std::make_integer_sequence<int, N>{});
}

}  // namespace
}  // namespace intra_dir
