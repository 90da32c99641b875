// Motion compensation of a decided macroblock: the luma quarter-sample prediction of one block
// from one list, the luma prediction of the skip/direct motion from both lists, and the chroma
// prediction of the work motion candidate in each chroma format.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// Offsets of the chroma prediction slots in the prediction scratch (samples): [format][slot]
// Cb then Cr, slot 0 and slot 1.
inline constexpr int32_t kChromaSlotOffset[4][2][2] = {{{0, 0}, {0, 0}},
                                                       {{1024, 1088}, {1152, 1216}},
                                                       {{1024, 1152}, {1280, 1408}},
                                                       {{1024, 1280}, {1536, 1792}}};

// Luma block 8 (class 1) or 16 (class 2) wide and high at 8x8 position (bx, by) of a
// destination with 16 samples per row; the reference index must be valid.
void mocomp_luma_block(MacroblockContext* ctx, uint8_t* dst, const MvRef& mv, int32_t list,
                       int32_t bx, int32_t by, int32_t width_class, int32_t height_class);
void mocomp_luma_block_hbd(MacroblockContext* ctx, uint16_t* dst, const MvRef& mv, int32_t list,
                           int32_t bx, int32_t by, int32_t width_class, int32_t height_class);
// The skip/direct motion (direct_mv) of both lists into dst[0] (dst[1] is scratch).
void mocomp_direct_bipred(MacroblockContext* ctx, uint8_t* dst[2]);
void mocomp_direct_bipred_hbd(MacroblockContext* ctx, uint16_t* dst[2]);
// Chroma of the work motion candidate into the slot buffers; the work chroma candidate's
// predictions become the slot-0 buffers. `eight_by_eight` asks for 8x8 blocks whenever the
// motion is not uniform. A block predicted from one list whose slice carries explicit weights
// (`wp_tables`) interpolates the reference's unweighted chroma planes (`cb`, `cr`, not the
// working planes) and is weighted afterwards.
void mocomp_chroma_420(MacroblockContext* ctx, int32_t eight_by_eight);
void mocomp_chroma_422(MacroblockContext* ctx, int32_t eight_by_eight);
void mocomp_chroma_444(MacroblockContext* ctx, int32_t eight_by_eight);
void mocomp_chroma_420_hbd(MacroblockContext* ctx, int32_t eight_by_eight);
void mocomp_chroma_422_hbd(MacroblockContext* ctx, int32_t eight_by_eight);
void mocomp_chroma_444_hbd(MacroblockContext* ctx, int32_t eight_by_eight);
// The chroma function of the context's format and sample size (nothing for monochrome).
void mocomp_chroma(MacroblockContext* ctx, int32_t eight_by_eight);

// Whether eight MvRef (two lists of four) describe one motion for the whole macroblock.
bool mocomp_motion_uniform(const MvRef mv[2][4]);
