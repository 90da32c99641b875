/*
 * Smooths the samples on both sides of a block edge, in scalar code, and selects which
 * implementation the shared function pointers call. The exported functions are thin wrappers that
 * turn an edge direction into a pair of steps and hand over to segment loops, which run a one-line
 * filter 4 times for luma and 2 times for chroma. Normal filters limit the change by tc0, whereas
 * strong filters replace samples by weighted averages. The atomic pointers are the only shared
 * state: they start at the scalar normal filters, and kern_install_deblock replaces them according
 * to the CPU features.
 */
#include "kernels/deblock.h"

#include <cstdlib>

#include "kernels/cpu.h"

// These start out valid, so a call made before kern_install_deblock runs the scalar filter. The
// strong and single-line filters have no pointer here.
std::atomic<DeblockLumaFn> g_deblock_luma_hedge_fn{deblock_luma_hedge_c};
std::atomic<DeblockLumaFn> g_deblock_luma_vedge_fn{deblock_luma_vedge_c};
std::atomic<DeblockChromaFn> g_deblock_chroma_hedge_fn{deblock_chroma_hedge_c};
std::atomic<DeblockChromaFn> g_deblock_chroma_vedge_fn{deblock_chroma_vedge_c};
std::atomic<DeblockLumaHbdFn> g_deblock_luma_hedge_hbd_fn{deblock_luma_hedge_hbd_c};
std::atomic<DeblockLumaHbdFn> g_deblock_luma_vedge_hbd_fn{deblock_luma_vedge_hbd_c};
std::atomic<DeblockChromaHbdFn> g_deblock_chroma_hedge_hbd_fn{deblock_chroma_hedge_hbd_c};
std::atomic<DeblockChromaHbdFn> g_deblock_chroma_vedge_hbd_fn{deblock_chroma_vedge_hbd_c};

namespace {

// Needs lo <= hi. The filters pass -tc0 and tc0 as bounds, so tc0 must not be negative.
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// One line across an edge: `p` designates p3, `d` is the distance between successive samples
// across the edge (1 for a vertical edge, the stride for a horizontal one).
template <typename T>
inline void luma_normal_line(T* p, intptr_t d, int alpha, int beta, int tc0, int max) {
  // Samples run p3 p2 p1 p0 | q0 q1 q2 q3 at offsets 0 to 7, with the edge between offsets 3 and
  // 4. They are copied first because every formula below needs the unfiltered values, even after p
  // has been written.
  const int p2 = p[1 * d], p1 = p[2 * d], p0 = p[3 * d];
  const int q0 = p[4 * d], q1 = p[5 * d], q2 = p[6 * d];
  // A step of alpha or more across the edge, or of beta or more beside it, is kept as picture
  // content. With alpha or beta equal to 0 the test always succeeds and the line stays untouched.
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  // ap and aq are 0 or 1, and each flat side widens the limit for p0 and q0 by one. With tc0 = 0
  // those two can therefore still move, while p1 and q1 cannot.
  const int ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
  const int tc = tc0 + ap + aq;
  // Example: 60 60 60 | 68 68 68 with alpha 20, beta 5 and tc0 2 gives tc = 4 and delta = (32 - 8
  // + 4) >> 3 = 3, so p0 becomes 63 and q0 becomes 65. The difference is multiplied by 4 instead
  // of shifted left because it can be negative, and such a shift is undefined before C++20.
  const int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
  p[3 * d] = static_cast<T>(clip3(0, max, p0 + delta));
  p[4 * d] = static_cast<T>(clip3(0, max, q0 - delta));
  // avg takes the old p0 and q0. In the example above it is 64, so p1 moves by 2 to 62 and q1 by
  // -2 to 66, giving 60 62 63 | 65 66 68.
  const int avg = (p0 + q0 + 1) >> 1;
  if (ap) p[2 * d] = static_cast<T>(clip3(0, max, p1 + clip3(-tc0, tc0, (p2 + avg - 2 * p1) >> 1)));
  if (aq) p[5 * d] = static_cast<T>(clip3(0, max, q1 + clip3(-tc0, tc0, (q2 + avg - 2 * q1) >> 1)));
}

// Uses the same tests and delta as luma but changes only p0 and q0. The limit is always tc0 + 1,
// with no flatness test, and p still points at the p3 position although offsets 0 and 1 are not
// read.
template <typename T>
inline void chroma_normal_line(T* p, intptr_t d, int alpha, int beta, int tc0, int max) {
  const int p1 = p[2 * d], p0 = p[3 * d], q0 = p[4 * d], q1 = p[5 * d];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  const int tc = tc0 + 1;
  const int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
  p[3 * d] = static_cast<T>(clip3(0, max, p0 + delta));
  p[4 * d] = static_cast<T>(clip3(0, max, q0 - delta));
}

// Each output is a weighted average whose weights add up to 4 or 8, so it cannot leave the range
// of its inputs. That is why neither a clamp nor a maximum sample value is needed.
template <typename T>
inline void luma_strong_line(T* p, intptr_t d, int alpha, int beta) {
  const int p3 = p[0], p2 = p[1 * d], p1 = p[2 * d], p0 = p[3 * d];
  const int q0 = p[4 * d], q1 = p[5 * d], q2 = p[6 * d], q3 = p[7 * d];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  // The long filter needs a small step across the edge as well as a flat side, and each side is
  // decided separately. For 60 60 60 60 | 68 68 68 68 with beta 5, alpha 40 gives a limit of 12,
  // and the step of 8 yields 60 61 62 63 | 65 66 67 68. With alpha 16 the limit is 6, so only p0
  // and q0 change, to 62 and 66.
  const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (small && std::abs(p2 - p0) < beta) {
    p[3 * d] = static_cast<T>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    p[2 * d] = static_cast<T>((p2 + p1 + p0 + q0 + 2) >> 2);
    p[1 * d] = static_cast<T>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    p[3 * d] = static_cast<T>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (small && std::abs(q2 - q0) < beta) {
    p[4 * d] = static_cast<T>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    p[5 * d] = static_cast<T>((p0 + q0 + q1 + q2 + 2) >> 2);
    p[6 * d] = static_cast<T>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    p[4 * d] = static_cast<T>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Applies the short branch of the luma strong filter on both sides, whatever the size of the step
// below alpha.
template <typename T>
inline void chroma_strong_line(T* p, intptr_t d, int alpha, int beta) {
  const int p1 = p[2 * d], p0 = p[3 * d], q0 = p[4 * d], q1 = p[5 * d];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta)
    return;
  p[3 * d] = static_cast<T>((2 * p1 + p0 + q1 + 2) >> 2);
  p[4 * d] = static_cast<T>((2 * q1 + q0 + p1 + 2) >> 2);
}

// A segment of n lines: `across` steps across the edge, `along` to the next line.
template <typename T>
void luma_normal(T* p, intptr_t across, intptr_t along, int n, int alpha, int beta, int tc0,
                 int max) {
  for (int i = 0; i < n; ++i) luma_normal_line(p + i * along, across, alpha, beta, tc0, max);
}
template <typename T>
void chroma_normal(T* p, intptr_t across, intptr_t along, int n, int alpha, int beta, int tc0,
                   int max) {
  for (int i = 0; i < n; ++i) chroma_normal_line(p + i * along, across, alpha, beta, tc0, max);
}
template <typename T>
void luma_strong(T* p, intptr_t across, intptr_t along, int n, int alpha, int beta) {
  for (int i = 0; i < n; ++i) luma_strong_line(p + i * along, across, alpha, beta);
}
template <typename T>
void chroma_strong(T* p, intptr_t across, intptr_t along, int n, int alpha, int beta) {
  for (int i = 0; i < n; ++i) chroma_strong_line(p + i * along, across, alpha, beta);
}

}  // namespace

// A horizontal edge is crossed by stepping one stride, and its lines lie side by side; the vedge
// variants swap the two steps. In either case pix is four samples across from q0, not on the edge.
// The unnamed pointer is ignored here but belongs to the signature of the luma slots.
void deblock_luma_hedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                          uint8_t*) {
  luma_normal(pix, stride, 1, 4, alpha, beta, tc0, 255);
}
void deblock_luma_vedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                          uint8_t*) {
  luma_normal(pix, 1, stride, 4, alpha, beta, tc0, 255);
}
void deblock_chroma_hedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                            int32_t tc0) {
  chroma_normal(pix, stride, 1, 2, alpha, beta, tc0, 255);
}
void deblock_chroma_vedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                            int32_t tc0) {
  chroma_normal(pix, 1, stride, 2, alpha, beta, tc0, 255);
}
void deblock_luma_hedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t*, uint16_t max) {
  luma_normal(pix, stride, 1, 4, alpha, beta, tc0, max);
}
void deblock_luma_vedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t*, uint16_t max) {
  luma_normal(pix, 1, stride, 4, alpha, beta, tc0, max);
}
void deblock_chroma_hedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0, uint16_t max) {
  chroma_normal(pix, stride, 1, 2, alpha, beta, tc0, max);
}
void deblock_chroma_vedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0, uint16_t max) {
  chroma_normal(pix, 1, stride, 2, alpha, beta, tc0, max);
}

// The strong wrappers take no tc0, because the strength depends only on the samples, alpha and
// beta.
void deblock_luma_hedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  luma_strong(pix, stride, 1, 4, alpha, beta);
}
void deblock_luma_vedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  luma_strong(pix, 1, stride, 4, alpha, beta);
}
void deblock_chroma_hedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  chroma_strong(pix, stride, 1, 2, alpha, beta);
}
void deblock_chroma_vedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  chroma_strong(pix, 1, stride, 2, alpha, beta);
}
void deblock_luma_hedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  luma_strong(pix, stride, 1, 4, alpha, beta);
}
void deblock_luma_vedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  luma_strong(pix, 1, stride, 4, alpha, beta);
}
void deblock_chroma_hedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta) {
  chroma_strong(pix, stride, 1, 2, alpha, beta);
}
void deblock_chroma_vedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta) {
  chroma_strong(pix, 1, stride, 2, alpha, beta);
}

// Filters a single row across a vertical edge, so the stride is not used. The strong variant keeps
// an ignored tc0 and thus has the same parameter list as this one.
void deblock_luma_vedge_line_c(uint8_t* pix, int32_t, int32_t alpha, int32_t beta, int32_t tc0) {
  luma_normal_line(pix, 1, alpha, beta, tc0, 255);
}
void deblock_luma_vedge_line_strong_c(uint8_t* pix, int32_t, int32_t alpha, int32_t beta,
                                      int32_t) {
  luma_strong_line(pix, 1, alpha, beta);
}
void deblock_chroma_vedge_line_c(uint8_t* pix, int32_t, int32_t alpha, int32_t beta,
                                 int32_t tc0) {
  chroma_normal_line(pix, 1, alpha, beta, tc0, 255);
}
void deblock_chroma_vedge_line_strong_c(uint8_t* pix, int32_t, int32_t alpha, int32_t beta,
                                        int32_t) {
  chroma_strong_line(pix, 1, alpha, beta);
}
void deblock_luma_vedge_line_hbd_c(uint16_t* pix, int32_t, int32_t alpha, int32_t beta,
                                   int32_t tc0, uint8_t*, uint16_t max) {
  luma_normal_line(pix, 1, alpha, beta, tc0, max);
}
void deblock_luma_vedge_line_strong_hbd_c(uint16_t* pix, int32_t, int32_t alpha, int32_t beta,
                                          int32_t, uint8_t*, uint16_t) {
  luma_strong_line(pix, 1, alpha, beta);
}
void deblock_chroma_vedge_line_hbd_c(uint16_t* pix, int32_t, int32_t alpha, int32_t beta,
                                     int32_t tc0, uint16_t max) {
  chroma_normal_line(pix, 1, alpha, beta, tc0, max);
}
void deblock_chroma_vedge_line_strong_hbd_c(uint16_t* pix, int32_t, int32_t alpha, int32_t beta,
                                            int32_t, uint16_t) {
  chroma_strong_line(pix, 1, alpha, beta);
}

// Stores run from least to most specific: scalar first, then SSE2, then SSSE3, so the last
// supported set wins. Reversing the order would let SSE2 overwrite SSSE3. Starting from scalar
// also resets the pointers if a later call finds fewer features.
void kern_install_deblock() {
  // Relaxed order makes each pointer load and store atomic but does not tie the eight together. A
  // thread filtering during an install may see a mixture of old and new functions.
  constexpr auto r = std::memory_order_relaxed;
  g_deblock_luma_hedge_fn.store(deblock_luma_hedge_c, r);
  g_deblock_luma_vedge_fn.store(deblock_luma_vedge_c, r);
  g_deblock_chroma_hedge_fn.store(deblock_chroma_hedge_c, r);
  g_deblock_chroma_vedge_fn.store(deblock_chroma_vedge_c, r);
  g_deblock_luma_hedge_hbd_fn.store(deblock_luma_hedge_hbd_c, r);
  g_deblock_luma_vedge_hbd_fn.store(deblock_luma_vedge_hbd_c, r);
  g_deblock_chroma_hedge_hbd_fn.store(deblock_chroma_hedge_hbd_c, r);
  g_deblock_chroma_vedge_hbd_fn.store(deblock_chroma_vedge_hbd_c, r);
  if (cpu_has_features(CPU_MMX_EXT) && cpu_has_features(CPU_SSE2)) {
    g_deblock_luma_hedge_fn.store(deblock_luma_hedge_sse2, r);
    g_deblock_luma_vedge_fn.store(deblock_luma_vedge_sse2, r);
    g_deblock_chroma_hedge_fn.store(deblock_chroma_hedge_sse2, r);
    g_deblock_chroma_vedge_fn.store(deblock_chroma_vedge_sse2, r);
    g_deblock_luma_hedge_hbd_fn.store(deblock_luma_hedge_hbd_sse2, r);
    g_deblock_luma_vedge_hbd_fn.store(deblock_luma_vedge_hbd_sse2, r);
    g_deblock_chroma_hedge_hbd_fn.store(deblock_chroma_hedge_hbd_sse2, r);
    g_deblock_chroma_vedge_hbd_fn.store(deblock_chroma_vedge_hbd_sse2, r);
  }
  if (cpu_has_features(CPU_MMX_EXT) && cpu_has_features(CPU_SSSE3)) {
    g_deblock_luma_hedge_fn.store(deblock_luma_hedge_ssse3, r);
    g_deblock_luma_vedge_fn.store(deblock_luma_vedge_ssse3, r);
    g_deblock_chroma_hedge_fn.store(deblock_chroma_hedge_ssse3, r);
    g_deblock_chroma_vedge_fn.store(deblock_chroma_vedge_ssse3, r);
    g_deblock_luma_hedge_hbd_fn.store(deblock_luma_hedge_hbd_ssse3, r);
    g_deblock_luma_vedge_hbd_fn.store(deblock_luma_vedge_hbd_ssse3, r);
    g_deblock_chroma_hedge_hbd_fn.store(deblock_chroma_hedge_hbd_ssse3, r);
    g_deblock_chroma_vedge_hbd_fn.store(deblock_chroma_vedge_hbd_ssse3, r);
  }
}

// Checks one pointer on behalf of all eight, which holds because kern_install_deblock stores the
// SSSE3 set as a group. A new condition on part of that set would make this answer incomplete.
bool deblock_ssse3_installed() {
  return g_deblock_luma_hedge_fn.load(std::memory_order_relaxed) == deblock_luma_hedge_ssse3;
}
