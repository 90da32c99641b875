/*
 * Deblocks coded slices as a pass over macroblock records. lf_init_slice turns the slice header
 * and parameter sets into a DeblockSlice, which the job functions receive through a void pointer.
 * For each slice the strength job must run before the filter jobs, since they read the
 * filter_edges it writes. lf_run_post_pass derives strengths for all slices first, then filters
 * luma and chroma slice by slice in array order.
 */
#include "loopfilter/deblock_post_pass.h"

#include "bitstream/slice_header_writer.h"
#include "common/parameter_sets.h"
#include "kernels/cpu.h"

void lf_init_slice(DeblockSlice* s, const SliceHeader* sh, MacroblockInfo* mbs, uint32_t mb_count,
                   const RefPicList* ref_lists, int32_t auxiliary) {
  const SeqParameterSet* sps = sh->sps;
  const PicParameterSet* pps = sh->pps;
  const int32_t mbaff = sps->mb_adaptive_frame_field_flag && !sh->field_pic_flag ? 1 : 0;
  // The records and, further down, the reference lists are kept by pointer, so they must outlive
  // the jobs.
  s->mbs = mbs;
  // In MBAFF frames first_mb_in_slice counts pairs, so 30 becomes macroblock address 60.
  s->first_mb = uint32_t(sh->first_mb_in_slice) << mbaff;
  s->mb_count = mb_count;
  s->auxiliary = auxiliary;
  BsParams& b = s->bs;
  b.mbs = mbs;
  b.width_mbs = sps->pic_width_in_mbs_minus1 + 1;
  b.slice_type = sh->slice_type;
  b.disable_deblocking_filter_idc = sh->disable_deblocking_filter_idc;
  b.mbaff = mbaff;
  b.chroma_qp_offset[0] = pps->chroma_qp_index_offset;
  b.chroma_qp_offset[1] = pps->second_chroma_qp_index_offset;
  b.bit_depth_luma = 8 + sps->bit_depth_luma_minus8;
  b.bit_depth_chroma = 8 + sps->bit_depth_chroma_minus8;
  b.ref_lists = ref_lists;
  // The header carries half the offset: -3 there means -6 for the filter.
  s->dc.filter_offset_a = 2 * sh->slice_alpha_c0_offset_div2;
  s->dc.filter_offset_b = 2 * sh->slice_beta_offset_div2;
  s->dc.slice_type = uint32_t(sh->slice_type);
  // An auxiliary picture has no chroma to filter, whatever format the sequence declares.
  s->format.chroma_format_idc = auxiliary ? 0 : sps->chroma_format_idc;
  s->format.mbaff = mbaff;
  s->format.bit_depth_luma = b.bit_depth_luma;
  s->format.bit_depth_chroma = b.bit_depth_chroma;
}

int32_t lf_job_compute_bs(void* arg) {
  DeblockSlice* s = static_cast<DeblockSlice*>(arg);
  for (uint32_t i = 0; i < s->mb_count; ++i) {
    MacroblockInfo* mb = &s->mbs[s->first_mb + i];
    lf_compute_mb_bs(mb, &s->bs);
    // The plane follows the coded picture the slice belongs to, never a flag left in the record.
    mb->aux_plane = s->auxiliary ? 1u : 0u;
  }
  return 0;
}

int32_t lf_job_filter_luma(void* arg) {
  const DeblockSlice* s = static_cast<const DeblockSlice*>(arg);
  // An idc of 1 turns filtering off for the slice, though its strengths have been derived.
  if (s->bs.disable_deblocking_filter_idc == 1) return 0;
  for (uint32_t i = 0; i < s->mb_count; ++i) {
    const MacroblockInfo* mb = &s->mbs[s->first_mb + i];
    if (mb->filter_edges) lf_filter_mb_luma_plane(&s->dc, mb, &s->format);
  }
  return 0;
}

void lf_filter_slice_chroma_plane(const DeblockSlice* s, int32_t plane) {
  for (uint32_t i = 0; i < s->mb_count; ++i) {
    const MacroblockInfo* mb = &s->mbs[s->first_mb + i];
    if (mb->filter_edges) lf_filter_mb_chroma_plane(&s->dc, mb, &s->format, plane);
  }
}

int32_t lf_job_filter_chroma(void* arg) {
  const DeblockSlice* s = static_cast<const DeblockSlice*>(arg);
  // Monochrome and auxiliary slices stop here, so the plane function below needs no such test.
  if (s->bs.disable_deblocking_filter_idc == 1 || s->format.chroma_format_idc == 0 ||
      s->auxiliary)
    return 0;
  lf_filter_slice_chroma_plane(s, 0);
  lf_filter_slice_chroma_plane(s, 1);
  return 0;
}

void lf_run_post_pass(DeblockSlice* slices, int32_t count) {
  for (int32_t i = 0; i < count; ++i) lf_job_compute_bs(&slices[i]);
  for (int32_t i = 0; i < count; ++i) {
    lf_job_filter_luma(&slices[i]);
    lf_job_filter_chroma(&slices[i]);
  }
  cpu_emms();
}
