// The inter-search state of a macroblock coder: the predictors of every list and reference, the
// start points of the integer search per list and reference (MvCandidateList), the best and
// runner-up costs of a list (MotionCost), the per-partition SAD records kept while 16x16 blocks
// are searched, and the integer search context with the macroblock's motion-vector window. It
// hangs off the MacroblockContext and lives as long as it.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"
#include "analysis/motion_search.h"
#include "common/mb_records.h"


// Start points of the integer search: per list four slots, slot s for reference index s
// (indices 3 and above share slot 3), up to eight full-sample points each.
struct MvCandidateList {
  MvPoint points[2][4][8];
  uint32_t count[2][4];
};

// Distortion and motion-vector cost of a list's best vector; the candidate costs their sum.
struct MotionCost {
  int32_t dist;
  int32_t mv_cost;
};

inline int32_t motion_cost_total(const MotionCost& c) {
  const int64_t t = int64_t(c.dist) + c.mv_cost;
  return t >= kCostNotFound ? kCostNotFound : int32_t(t);
}

// Best SAD and reference seen for one partition of the macroblock; also, for 16x16, the key of
// the half-sample plane cache (integer vector in quarter samples and reference index).
struct PartitionSadRecord {
  int16_t x, y;
  int8_t ref_idx;
  uint8_t spare;
  uint16_t sad;
};
static_assert(sizeof(PartitionSadRecord) == 8, "partition records are eight bytes");

// Index of the first record of a partition size in the per-list block of nine records.
enum : int32_t { kPartSad16x16 = 0, kPartSad16x8 = 1, kPartSad8x16 = 3, kPartSad8x8 = 5 };

struct MbInterState {
  MotionSearchContext search;  // integer search; its window is the macroblock's MV window
  int16_t mvp_table[2][32][2];  // predictor per list and reference index, quarter samples
  MvCandidateList cand;
  MotionCost motion_cost[2];
  MvRef best_mv[2];
  PartitionSadRecord part_sad[2][9];
  // Working candidates of the combined sub-partition search (one filled, one retained).
  MotionCandidate sub[2];
  // Half-sample planes of a block that the 16x16 cache does not hold, and the planes kernel's
  // scratch (16-byte aligned, for either sample size).
  uint8_t* local_planes;
  uint8_t* hpel_scratch;
  // Chroma of the refinement and bi-prediction costs (two 8x8 blocks of either sample size).
  uint8_t* chroma_scratch;
  // With every intra type off and the refresh band on, the band is coded Intra 16x16; the
  // context then reports Intra 16x16 as allowed between decisions so that the write-back keeps
  // the intra neighbour lines the band predicts from. The slice's own mask is kept here.
  uint32_t slice_intra_mask;
  uint32_t intra_mask_raised;
};

// Allocates the state of `ctx` (ctx->inter); false when memory runs short.
bool md_attach_inter_state(MacroblockContext* ctx);
void md_release_inter_state(MacroblockContext* ctx);
