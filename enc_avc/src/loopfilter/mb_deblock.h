// Deblocking of one macroblock of the reconstructed picture, one plane at a time: which edges
// and segments are filtered, in which order and with which thresholds, from the boundary
// strengths and QP averages stored in the macroblock's record and the slice's DeblockContext.
//
// Order inside a plane: left edge, internal vertical edges left to right, top edge, internal
// horizontal edges top to bottom. Macroblocks must be filtered in address order (in the loop: a
// macroblock after its left and upper neighbours and the one above right), all planes of one
// before the next in the same plane.
#pragma once

#include <cstdint>

#include "common/mb_records.h"

// The deblocking parameters of a slice.
struct DeblockContext {
  uint8_t* y_plane;  // 8-bit working planes at the picture's (or field's) first sample
  uint8_t* cb_plane;
  uint8_t* cr_plane;
  uint8_t* aux_y_plane;  // 8-bit auxiliary (alpha) plane, when one is coded
  uint16_t* y_plane16;   // 16-bit working planes
  uint16_t* cb_plane16;
  uint16_t* cr_plane16;
  uint32_t luma_stride;    // samples between frame lines; field macroblocks double it
  uint32_t chroma_stride;
  int32_t filter_offset_a;  // FilterOffsetA = 2 * slice_alpha_c0_offset_div2
  int32_t filter_offset_b;  // FilterOffsetB = 2 * slice_beta_offset_div2
  uint32_t slice_type;      // 0 P, 1 B, 2 I
};

// Luma. The 16-bit filters take the plane's largest sample value (1 << bit depth) - 1; the
// thresholds are scaled by (max + 1) >> 8 and results clipped to 0..max.
void lf_filter_mb_luma(const DeblockContext* dc, const MacroblockInfo* mb);
void lf_filter_mb_luma_hbd(const DeblockContext* dc, const MacroblockInfo* mb, uint16_t max);
void lf_filter_mb_luma_mbaff(const DeblockContext* dc, const MacroblockInfo* mb);
void lf_filter_mb_luma_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                 uint16_t max);

// Chroma, plane 0 Cb or 1 Cr, by chroma format.
void lf_filter_mb_chroma420(const DeblockContext* dc, const MacroblockInfo* mb, int32_t plane);
void lf_filter_mb_chroma422(const DeblockContext* dc, const MacroblockInfo* mb, int32_t plane);
void lf_filter_mb_chroma444(const DeblockContext* dc, const MacroblockInfo* mb, int32_t plane);
void lf_filter_mb_chroma420_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                int32_t plane, uint16_t max);
void lf_filter_mb_chroma422_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                int32_t plane, uint16_t max);
void lf_filter_mb_chroma444_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                int32_t plane, uint16_t max);
void lf_filter_mb_chroma420_mbaff(const DeblockContext* dc, const MacroblockInfo* mb,
                                  int32_t plane);
void lf_filter_mb_chroma422_mbaff(const DeblockContext* dc, const MacroblockInfo* mb,
                                  int32_t plane);
void lf_filter_mb_chroma444_mbaff(const DeblockContext* dc, const MacroblockInfo* mb,
                                  int32_t plane);
void lf_filter_mb_chroma420_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                      int32_t plane, uint16_t max);
void lf_filter_mb_chroma422_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                      int32_t plane, uint16_t max);
void lf_filter_mb_chroma444_mbaff_hbd(const DeblockContext* dc, const MacroblockInfo* mb,
                                      int32_t plane, uint16_t max);

// The stream's sample layout as the filters of a picture need it.
struct DeblockFormat {
  int32_t chroma_format_idc;  // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t mbaff;
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
};

// The luma filter of the format (8-bit or 16-bit, MBAFF or not).
void lf_filter_mb_luma_plane(const DeblockContext* dc, const MacroblockInfo* mb,
                             const DeblockFormat* f);
// The chroma filter of the format for one plane (nothing for 4:0:0).
void lf_filter_mb_chroma_plane(const DeblockContext* dc, const MacroblockInfo* mb,
                               const DeblockFormat* f, int32_t plane);
// A whole macroblock: luma, then Cb, then Cr; nothing when filter_edges is 0.
void lf_filter_mb(const DeblockContext* dc, const MacroblockInfo* mb, const DeblockFormat* f);
