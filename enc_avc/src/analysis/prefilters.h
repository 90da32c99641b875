// Source prefilters of one macroblock, in place on its packed source buffers (luma 16 x 16 at
// stride 16): the black clip that pulls near-black luma to video black 16, the DCT-domain
// denoise of an 8 x 8 block, and the DCT energy of an 8 x 8 luma block for the grain measure.
#pragma once

#include <cstdint>

// Black clip of the 16 x 16 luma block by `level`: up to 16 nothing; 17..29 every sample <= level
// becomes 16; 30 and above a sample <= level becomes 16 when at least 4 of its 8 neighbours
// inside the block are <= level (marks taken before any change). Chroma is passed, not changed.
void mb_clip_black_level(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t level);
void mb_clip_black_level_hbd(uint16_t* y, uint16_t* cb, uint16_t* cr, int32_t level);

// Shrinks one 16-bit AC coefficient c at frequency f 0..7 (the larger of its row and column)
// with strength s: a = |c|^3, d = f^2 x s + 1 + a, c' = (d / 2 + a x c) / d (64-bit, truncating).
int32_t mb_denoise_shrink(int32_t c, int32_t f, int32_t s);
// Forward 8 x 8 transform, every AC coefficient shrunk, inverse back into the block (clipped to
// the sample range). A negative strength counts as 0.
void mb_denoise_8x8(uint8_t* block, int32_t stride, int32_t strength);
void mb_denoise_8x8_hbd(uint16_t* block, int32_t stride, int32_t strength, uint16_t max);

// Sum of the squared coefficients in rows k..7 and columns k..7 of the forward transform of the
// 8 x 8 block at stride 16; 0 for k >= 8. Saturates at 0xFFFFFFFF.
uint32_t mb_measure_dct_energy(const uint8_t* block, int32_t k);
uint32_t mb_measure_dct_energy_hbd(const uint16_t* block, int32_t k, uint16_t max);
