// Binding of the parameter sets in force to an entropy context.

#include "bitstream/entropy_context.h"

#include "common/parameter_sets.h"

void entropy_bind_parameter_sets(EntropyContext* ctx, const SeqParameterSet* sps,
                                 const PicParameterSet* pps) {
  ctx->sps = sps;
  ctx->pps = pps;
  ctx->mbaff = sps->mb_adaptive_frame_field_flag;
  ctx->chroma_format_idc = sps->chroma_format_idc;
  ctx->bit_depth_luma = 8 + sps->bit_depth_luma_minus8;
  ctx->bit_depth_chroma = 8 + sps->bit_depth_chroma_minus8;
  ctx->transform_8x8_mode = pps->transform_8x8_mode_flag;
}
