#include "loopfilter/deblock_post_pass.h"

#include "kernels/cpu.h"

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
