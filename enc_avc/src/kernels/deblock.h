// Edge filter kernels of the deblocking filter: the sample filters of one short stretch of an
// edge (a 4-sample luma segment, a 2-sample chroma segment, or one line), for boundary strengths
// below 4 (normal) and equal to 4 (strong), on 8-bit and 16-bit samples; the dispatch pointers of
// the normal segment kernels and their installer.
//
// Every sample pointer designates p3 of the first line or column of the stretch: the sample 4
// lines above a horizontal edge or 4 columns left of a vertical edge. Strides are in samples. The
// kernels read p3..q3 and write at most p2..q2. The thresholds are the ones the bit depth asks
// for (alpha, beta and tC0 already scaled by 1 << (bit depth - 8)); the 16-bit kernels clip to
// 0..max, max = (1 << bit depth) - 1.
#pragma once

#include <atomic>
#include <cstdint>

// Normal luma segment (4 lines or columns). The scratch area (at least 48 bytes, 16-byte
// aligned) is where SIMD versions may keep unpacked rows; the scalar version ignores it.
using DeblockLumaFn = void (*)(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                               int32_t tc0, uint8_t* scratch);
using DeblockLumaHbdFn = void (*)(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                  int32_t tc0, uint8_t* scratch, uint16_t max);
// Normal chroma segment (2 lines or columns).
using DeblockChromaFn = void (*)(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0);
using DeblockChromaHbdFn = void (*)(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                    int32_t tc0, uint16_t max);
// Strong (bS 4) segment or line; the results never leave the sample range.
template <typename T>
using DeblockStrongFn = void (*)(T* pix, int32_t stride, int32_t alpha, int32_t beta);

// Dispatch pointers of the normal segment kernels, written by kern_install_deblock.
extern std::atomic<DeblockLumaFn> g_deblock_luma_hedge_fn;
extern std::atomic<DeblockLumaFn> g_deblock_luma_vedge_fn;
extern std::atomic<DeblockChromaFn> g_deblock_chroma_hedge_fn;
extern std::atomic<DeblockChromaFn> g_deblock_chroma_vedge_fn;
extern std::atomic<DeblockLumaHbdFn> g_deblock_luma_hedge_hbd_fn;
extern std::atomic<DeblockLumaHbdFn> g_deblock_luma_vedge_hbd_fn;
extern std::atomic<DeblockChromaHbdFn> g_deblock_chroma_hedge_hbd_fn;
extern std::atomic<DeblockChromaHbdFn> g_deblock_chroma_vedge_hbd_fn;

// Sets the eight pointers to the scalar kernels, then to the SSE2 kernels when the feature word
// has mmx_ext and SSE2, then to the SSSE3 kernels when it has mmx_ext and SSSE3.
void kern_install_deblock();

// True when the SSSE3 kernels are installed (the macroblock filters then use the multi-segment
// kernels for horizontal edges).
bool deblock_ssse3_installed();

// ---- scalar kernels ----------------------------------------------------------------------

void deblock_luma_hedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                          uint8_t* scratch);
void deblock_luma_vedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta, int32_t tc0,
                          uint8_t* scratch);
void deblock_chroma_hedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                            int32_t tc0);
void deblock_chroma_vedge_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                            int32_t tc0);
void deblock_luma_hedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_luma_vedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_chroma_hedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0, uint16_t max);
void deblock_chroma_vedge_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0, uint16_t max);

void deblock_luma_hedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_luma_vedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_chroma_hedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_chroma_vedge_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_luma_hedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_luma_vedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void deblock_chroma_hedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta);
void deblock_chroma_vedge_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta);

// One line across a vertical edge (MBAFF left edges). The stride is ignored, so that the normal
// and the strong kernel of a line can be picked from one table by bS and called alike.
void deblock_luma_vedge_line_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                               int32_t tc0);
void deblock_luma_vedge_line_strong_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                      int32_t tc0);
void deblock_chroma_vedge_line_c(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0);
void deblock_chroma_vedge_line_strong_c(uint8_t* pix, int32_t stride, int32_t alpha,
                                        int32_t beta, int32_t tc0);
void deblock_luma_vedge_line_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_luma_vedge_line_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                          int32_t beta, int32_t tc0, uint8_t* scratch,
                                          uint16_t max);
void deblock_chroma_vedge_line_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     int32_t tc0, uint16_t max);
void deblock_chroma_vedge_line_strong_hbd_c(uint16_t* pix, int32_t stride, int32_t alpha,
                                            int32_t beta, int32_t tc0, uint16_t max);

// ---- SIMD kernels (kernels/x86) ------------------------------------------------------------

void deblock_luma_hedge_sse2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                             int32_t tc0, uint8_t* scratch);
void deblock_luma_vedge_sse2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                             int32_t tc0, uint8_t* scratch);
void deblock_chroma_hedge_sse2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                               int32_t tc0);
void deblock_chroma_vedge_sse2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                               int32_t tc0);
void deblock_luma_hedge_hbd_sse2(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_luma_vedge_hbd_sse2(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_chroma_hedge_hbd_sse2(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   int32_t tc0, uint16_t max);
void deblock_chroma_vedge_hbd_sse2(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   int32_t tc0, uint16_t max);

void deblock_luma_hedge_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t* scratch);
void deblock_luma_vedge_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                              int32_t tc0, uint8_t* scratch);
void deblock_chroma_hedge_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0);
void deblock_chroma_vedge_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                int32_t tc0);
void deblock_luma_hedge_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                  int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_luma_vedge_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                  int32_t tc0, uint8_t* scratch, uint16_t max);
void deblock_chroma_hedge_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                    int32_t tc0, uint16_t max);
void deblock_chroma_vedge_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                    int32_t tc0, uint16_t max);

// Two adjacent 4-column luma segments of a horizontal edge (8 columns), bS below 4, each with
// its own tC0.
void deblock_luma_hedge_x2_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 int32_t tc0_a, int32_t tc0_b, uint8_t* scratch);
void deblock_luma_hedge_x2_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     int32_t tc0_a, int32_t tc0_b, uint16_t max);
// Four 2-column chroma segments of a horizontal edge (8 columns), bS below 4, with four tC0
// values and four bS bytes; a segment whose bS is 0 is left unchanged. The 8-bit kernel takes
// the tC0 values as they are; the 16-bit kernel takes them as the 8-bit table holds them and
// scales them by (max + 1) >> 8 itself.
void deblock_chroma_hedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   const uint16_t* tc0, const uint8_t* bs);
void deblock_chroma_hedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta, const uint16_t* tc0, const uint8_t* bs,
                                       uint16_t max);

// Whole edges with one tC0 per line or column (already scaled; negative: the line is left
// alone), bS below 4: a 16-line vertical and a 16-column horizontal luma edge, and 8 lines of a
// vertical chroma edge. They give the results of the segment kernels called line by line.
void deblock_luma_vedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 const int16_t* tc);
void deblock_luma_vedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int16_t* tc, uint16_t max);
void deblock_luma_hedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                 const int16_t* tc);
void deblock_luma_hedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int16_t* tc, uint16_t max);
void deblock_chroma_vedge_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                   const int16_t* tc);
void deblock_chroma_vedge_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                       int32_t beta, const int16_t* tc, uint16_t max);

// Strong (bS 4) whole edges: 16 lines or columns of a luma edge, 8 of a chroma edge.
void deblock_luma_vedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                        int32_t beta);
void deblock_luma_vedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                            int32_t beta);
void deblock_luma_hedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                        int32_t beta);
void deblock_luma_hedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                            int32_t beta);
void deblock_chroma_vedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                          int32_t beta);
void deblock_chroma_vedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                              int32_t beta);
void deblock_chroma_hedge_strong_x4_ssse3(uint8_t* pix, int32_t stride, int32_t alpha,
                                          int32_t beta);
void deblock_chroma_hedge_strong_x4_hbd_ssse3(uint16_t* pix, int32_t stride, int32_t alpha,
                                              int32_t beta);
