// Pre-analysis of a lookahead picture against the previous one: over the inner macroblocks of
// the top field, an intra cost (deviation from the 4x4 means) and the cost of a 16x16
// full-sample search against the previous picture and against a brightness-weighted copy of it;
// from their sums a verdict (scene cut, fade, low temporal correlation).
#pragma once

#include <cstdint>

#include "pipeline/lookahead_ring.h"

// Verdict of a slot from its five sums.
int32_t la_verdict_from_sums(const int32_t sums[5]);

// First picture after a reset: intra sum over the inner field macroblocks, inter sums 0, best
// sums equal to the intra sum. Answers verdict 0.
int32_t la_measure_intra(LookaheadSlot* slot);
int32_t la_measure_intra_hbd(LookaheadSlot* slot);

// Search of one field macroblock (column x, row y) of the packed block against the reference
// plane (origin of the frame plane; the top field is addressed with the doubled stride).
// Writes the vector into *entry (its neighbours in the vector array seed the search) and
// answers max(best SAD - 256, 1).
int32_t la_search_mb(MotionSearchContext* c, MvPoint* candidates, MvPoint* entry, int32_t columns,
                     const uint8_t* block, const uint8_t* reference, int32_t x, int32_t y);
int32_t la_search_mb_hbd(MotionSearchContext* c, MvPoint* candidates, MvPoint* entry,
                         int32_t columns, const uint16_t* block, const uint16_t* reference,
                         int32_t x, int32_t y);

// The analysis of a slot against the previous plane and the weighted reference (the previous
// plane itself when no weighted copy was made). Stores the sums; answers the verdict.
int32_t la_analyse_picture(LookaheadRing* ring, LookaheadSlot* slot, const uint8_t* previous,
                           const uint8_t* weighted);
// 16-bit form: one job per field macroblock row on `pool` (null: rows run here, in order).
int32_t la_analyse_picture_hbd(LookaheadRing* ring, LookaheadSlot* slot, const uint16_t* previous,
                               const uint16_t* weighted, ThreadPool* pool);
int32_t la_analyse_row_job_hbd(void* record);
