// The quantisation tables of an access-unit encoder: forward quantisation factors Q,
// dequantisation factors D and rounding offsets F for every block kind, built once from the
// scaling lists and rounding offsets and read through QuantParams by the residual pipelines.
#pragma once

#include <cstdint>

// Block kinds of the quantisation tables.
enum QuantKind : int32_t { QUANT_Y4x4 = 0, QUANT_Y8x8 = 1, QUANT_CB = 2, QUANT_CR = 3 };
// Rounding sets: intra blocks of I slices, intra blocks of P/B slices, inter blocks of P slices,
// inter blocks of B slices.
enum QuantRoundingSet : int32_t {
  QUANT_ROUND_INTRA_I = 0,
  QUANT_ROUND_INTRA_PB = 1,
  QUANT_ROUND_INTER_P = 2,
  QUANT_ROUND_INTER_B = 3,
};
// Planes of the 4x4 tables.
enum QuantPlane : int32_t { QUANT_PLANE_Y = 0, QUANT_PLANE_CB = 1, QUANT_PLANE_CR = 2 };

constexpr int kQuantRemainders = 6;     // QP' mod 6
constexpr int kQuantQuotients = 13;     // QP' / 6 for every step a pipeline can reach
constexpr int kQuant4x4Entries = 32;    // per remainder: four rows of eight
constexpr int kQuant8x8Entries = 64;    // per remainder: raster order
constexpr int kRounding4x4Entries = 16; // per quotient: raster order 4y + x
constexpr int kRounding8x8Entries = 64; // per quotient: raster order 8y + x
// Offsets-file values: nine 4x4 lists then three 8x8 lists (sm_find_offset_keyword order).
constexpr int kOffsetsFile4x4Lists = 9;
constexpr int kOffsetsFile8x8Lists = 3;
constexpr int kOffsetsFileValues = kOffsetsFile4x4Lists * 16 + kOffsetsFile8x8Lists * 64;

// Every table is a block from mem_alloc_aligned (64-byte aligned, as the vector pipelines
// require) and is filled completely whatever the chroma format or transform switch, so every
// pointer a QuantParams record takes into it is valid.
//
// Layouts:
// - quant4x4 / dequant4x4 [QuantPlane][0 intra, 1 inter]: kQuantRemainders blocks of
//   kQuant4x4Entries; within a block the factor of position (x, y) is at 8y + x and again at
//   8y + 4 + x. A QuantParams pointer for QP' is table + (QP' % 6) * kQuant4x4Entries.
// - quant8x8 / dequant8x8 [0 intra, 1 inter]: kQuantRemainders blocks of kQuant8x8Entries in
//   raster order 8y + x; pointer table + (QP' % 6) * kQuant8x8Entries.
// - rounding [QuantKind][QuantRoundingSet]: kQuantQuotients rows of kRounding4x4Entries (Y 4x4,
//   Cb, Cr) or kRounding8x8Entries (Y 8x8) in raster order; pointer table + (QP' / 6) * row size.
//   Every offset is at most half a quantisation step (2^(qp_per + 14) for 4x4 blocks,
//   2^(qp_per + 15) for 8x8 blocks).
// Q is 16 x M / w (saturated to 65535), D is w x V, with M the forward multipliers, V the
// normAdjust values of H.264 and w the scaling-list weight a decoder applies (16 when flat).
struct QuantTables {
  int32_t custom;          // scaling lists other than flat are in use
  int32_t offsets_loaded;  // rounding offsets came from an offsets file
  // Values of the offsets file in raster order: nine lists of 16 then three of 64, in the order
  // of the offsets keywords (Y intra I, Y intra P/B, Y inter, the same for Cb and Cr, then Y 8x8
  // intra I, intra P/B, inter). Offsets of 1024; negative values were stored as 0.
  uint32_t offsets_file[kOffsetsFileValues];
  uint16_t* quant4x4[3][2];
  int16_t* dequant4x4[3][2];
  uint16_t* quant8x8[2];
  int16_t* dequant8x8[2];
  uint32_t* rounding[4][4];
};
