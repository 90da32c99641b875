// Deblocking of a picture after all its slices are coded: three job procedures of the slice
// thread pool, each taking one slice. The access-unit encoder runs, with one job group:
//   1. lf_job_compute_bs for every slice, all at once; wait;
//   2. per slice in slice order: lf_job_filter_luma and lf_job_filter_chroma side by side; wait;
//   3. cpu_emms.
// Slices are filtered one after another because the first macroblock row of a slice changes and
// reads samples of the slice above. lf_run_post_pass does the same on the calling thread.
#pragma once

#include <cstdint>

#include "common/mb_records.h"
#include "common/picture_records.h"
#include "loopfilter/boundary_strength.h"
#include "loopfilter/mb_deblock.h"

// One slice as the post-pass jobs see it.
struct SliceHeader;

struct DeblockSlice {
  // The records of the coded picture this slice belongs to (bs.mbs designates the same array).
  // The primary and the auxiliary coded picture of an access unit each need their own records
  // here: the jobs read neighbours from this array only.
  MacroblockInfo* mbs;
  uint32_t first_mb;  // address of the slice's first macroblock
  uint32_t mb_count;  // macroblocks of the slice, in address order from first_mb
  BsParams bs;        // slice type, disable_deblocking_filter_idc, ...
  DeblockContext dc;  // planes, strides, filter offsets, slice type
  DeblockFormat format;
  // The slice belongs to the auxiliary (alpha) coded picture: its luma is filtered in the
  // auxiliary plane and it has no chroma.
  int32_t auxiliary;
};

// Fills everything but the planes and strides of `s->dc` from the slice header and its parameter
// sets: the records, the slice's macroblocks (first_mb_in_slice, doubled in MBAFF frames, and
// `mb_count`), the boundary-strength parameters, the filter offsets and the sample format. The
// auxiliary coded picture has no chroma.
void lf_init_slice(DeblockSlice* s, const SliceHeader* sh, MacroblockInfo* mbs, uint32_t mb_count,
                   const RefPicList* ref_lists, int32_t auxiliary);

// Job procedures; argument a DeblockSlice, result 0.
int32_t lf_job_compute_bs(void* slice);     // every macroblock, whatever the idc
int32_t lf_job_filter_luma(void* slice);    // nothing when the idc is 1
int32_t lf_job_filter_chroma(void* slice);  // nothing when the idc is 1 or for 4:0:0

// Chroma plane 0 (Cb) or 1 (Cr) of every macroblock of the slice whose filter_edges is set.
void lf_filter_slice_chroma_plane(const DeblockSlice* slice, int32_t plane);

// The whole post pass of a picture on the calling thread, in the order above.
void lf_run_post_pass(DeblockSlice* slices, int32_t count);
