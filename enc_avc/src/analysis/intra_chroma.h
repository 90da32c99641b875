// Intra chroma decision of one macroblock: one intra_chroma_pred_mode for both planes, chosen
// among DC, horizontal, vertical and plane by the summed distortion, and the residual of both
// planes coded into the work chroma candidate. The DC value functions give one DC per 4x4 block.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

void intra_decide_chroma_420(MacroblockContext* ctx);
void intra_decide_chroma_422(MacroblockContext* ctx);
void intra_decide_chroma_444(MacroblockContext* ctx);
void intra_decide_chroma_420_hbd(MacroblockContext* ctx);
void intra_decide_chroma_422_hbd(MacroblockContext* ctx);
void intra_decide_chroma_444_hbd(MacroblockContext* ctx);
// The decision of the context's chroma format and sample size (nothing for monochrome).
void intra_decide_chroma(MacroblockContext* ctx);

// DC values per 4x4 block: 4:2:0 row by row, 4:2:2 and 4:4:4 column by column (4 x column +
// row). `top` and `left` point at the first sample after the corner. The 4:2:0 functions are
// not called without any usable side.
void intra_chroma_dc_pred_420(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t top_ok,
                              int32_t left_ok);
void intra_chroma_dc_pred_422(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t top_ok,
                              int32_t left_ok);
void intra_chroma_dc_pred_444(const uint8_t* top, const uint8_t* left, uint8_t* out, int32_t top_ok,
                              int32_t left_ok);
void intra_chroma_dc_pred_420_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t top_ok, int32_t left_ok);
void intra_chroma_dc_pred_422_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t top_ok, int32_t left_ok, uint16_t max);
void intra_chroma_dc_pred_444_hbd(const uint16_t* top, const uint16_t* left, uint16_t* out,
                                  int32_t top_ok, int32_t left_ok, uint16_t max);
