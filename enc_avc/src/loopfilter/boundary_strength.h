// Boundary strengths of a coded macroblock: the bS (0..4) of every 4-sample segment of its luma
// edges (one value per line on MBAFF left edges), the quantiser averages of its left and top
// edges per plane, the chroma QPs the filter uses, and whether any edge needs filtering. The
// derivation reads only MacroblockInfo records, never samples.
#pragma once

#include <cstdint>

#include "common/mb_records.h"
#include "common/picture_records.h"

// What the derivation needs of the picture and of the macroblock's slice.
struct BsParams {
  // The picture's records in macroblock address order (in MBAFF frames the two macroblocks of a
  // pair are consecutive); the neighbours are found here by address, whether or not they belong
  // to the current slice.
  const MacroblockInfo* mbs;
  int32_t width_mbs;
  int32_t slice_type;  // 0 P, 1 B, 2 I
  int32_t disable_deblocking_filter_idc;
  int32_t mbaff;
  int32_t chroma_qp_offset[2];  // chroma_qp_index_offset, second_chroma_qp_index_offset
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
  // Lists 0 and 1 of the picture (the frame lists in frame pictures, the field lists in field
  // pictures): reference indices name pictures through them, so that motion is compared by the
  // pictures used whatever list or index names them. Field macroblocks of MBAFF frames name the
  // field of frame ref_idx >> 1 whose parity is the macroblock's own for even indices. Null:
  // every list entry is taken as a picture of its own.
  const RefPicList* ref_lists;
};

// Derives every deblocking value of `mb` (its own record only): filter_edges, bs_vertical,
// bs_horizontal, bs_left, bs_top, bs_top_second, the QP averages of its left and top edges, the
// MBAFF second averages and left_pair_mode, and the Cb and Cr QPs (recomputed from the luma QP
// the decoder sees). The neighbours' records must be final.
void lf_compute_mb_bs(MacroblockInfo* mb, const BsParams* p);

// The luma QP that the filter takes for a macroblock: its QP, and for I_PCM the lowest QP of the
// bit depth (QP'Y = 0). A transform-bypass macroblock has QP'Y = 0 already.
int32_t lf_deblock_luma_qp(const MacroblockInfo* mb, int32_t bit_depth_luma);
