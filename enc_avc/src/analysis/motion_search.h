// Integer-sample motion search: the motion-vector cost tables built once per encoder and the
// per-worker search state. A search tests a short list of start points with an early exit,
// optionally a coarse grid of far points, then walks an eight-point pattern or a small diamond
// until no neighbour improves. A point costs its SAD plus the byte-table cost of its vector
// difference to the predictor; the result is the best vector and its SAD alone. While 16x16
// blocks are searched the eight sub-partition minima are kept from the 16x16 kernel's 8x8 SADs.
#pragma once

#include <cstdint>

#include "common/cost.h"
#include "common/plane_geometry.h"
#include "kernels/sad_part.h"

// Search modes of a MotionSearchContext.
enum MotionSearchMode : uint32_t {
  kSearchZeroOnly = 0,   // only the zero vector is measured
  kSearchEncoder = 2,    // macroblock mode decision
  kSearchLookahead = 3,  // lookahead: candidates and the pattern walk, every block size
};

// Search mode of the mode decision's context for an EnableME setting.
inline uint32_t me_encoder_search_mode(int32_t enable_me) {
  return enable_me != 0 ? kSearchEncoder : kSearchZeroOnly;
}

inline constexpr int32_t kMvCostQpCount = 52;
inline constexpr int32_t kMvCostClassCount = 4;
inline constexpr int32_t kMvCostRowCount = kMvCostQpCount * kMvCostClassCount;
// The encoder's tables serve search ranges up to this many samples.
inline constexpr int32_t kEncoderMvCostRange = 511;
inline constexpr int32_t kMaxGridPoints = 64;
// Moves of one pattern or diamond walk.
inline constexpr uint32_t kSearchStepLimit = 8;

// A full-sample vector or start point.
struct MvPoint {
  int16_t x;
  int16_t y;
};

// (dx, dy) steps of the eight-point walk; successive entries circle the centre, even entries lie
// on the axes.
extern const int8_t OctagonPattern[8][2];
// (dx, dy) steps of the small diamond; entry 4 (0, 0) stands for no move.
extern const int8_t SmallDiamond[5][2];
// Weight of the motion-vector bits in precision classes 0..3, in 1/256.
extern const uint32_t MvCostMultiplier[kMvCostClassCount];

struct MvCostTables {
  // Row 4 x QP + class: the centre of a byte row indexed -2R..+2R by a full-sample
  // difference of one vector component; null until built.
  const uint8_t* rows[kMvCostRowCount];
  // Coarse grid of far start points (full samples) and their count.
  MvPoint grid[kMaxGridPoints];
  int32_t grid_count;
  // The eight-point pattern as sample offsets, then 0: [0] for the frame stride s, [1] for 2s.
  int32_t pattern_offsets[2][9];
  // The small diamond as sample offsets, then 0; [0] stride s, [1] stride 2s.
  int32_t diamond_offsets[2][5];
  // Range R the rows were built for, and the one allocation that holds all of them.
  int32_t range;
  uint8_t* row_block;
};

// Bit length of the signed Exp-Golomb code of a difference of k full samples (4k quarter
// samples): 1 for 0, else 2 x floor(log2(8|k|)) + 1.
uint32_t me_full_sample_mv_bits(int32_t k);

// Builds every table for luma plane `luma` (its width and stride) and range R (1..511 for the
// encoder). Returns false, with no rows, when R is out of 1..2047 or memory runs short; a context
// whose tables failed must not be used for searching.
bool me_build_cost_tables(MvCostTables* t, const PlaneGeometry* luma, int32_t range);
// Frees the rows (through the stored allocation) and clears the pointers; tables that hold no
// rows are left as they are. Safe to call twice.
void me_free_cost_tables(MvCostTables* t);

struct MotionSearchContext {
  uint32_t mode;        // MotionSearchMode
  uint32_t range;       // configured search range (SearchRange)
  uint32_t step_limit;  // moves of one walk; set by every search
  int32_t qp;           // selects the cost rows
  uint32_t field_shift; // 1: field macroblock, the reference stride is doubled
  const PlaneGeometry* geometry;  // luma plane geometry of the reference planes
  int32_t block_x;      // block position in luma samples inside the frame or field
  int32_t block_y;
  uint32_t block_width;   // 8 or 16
  uint32_t block_height;  // 8 or 16
  int32_t best_x;       // block position plus the best vector, kept for the walk
  int32_t best_y;
  int32_t pred_x;       // predicted vector in full samples, clamped into the window
  int32_t pred_y;
  // Allowed full-sample vectors, inclusive, written by the caller before each search.
  int32_t min_x;
  int32_t max_x;
  int32_t min_y;
  int32_t max_y;
  uint32_t best_cost;      // SAD of the last search's result (kCostNotFoundU until found)
  int32_t exit_threshold;  // a candidate cheaper than this ends the search at once
  int32_t grid_flag;       // non-zero: the 16x16 candidate test may try the coarse grid
  const uint8_t* cost_row; // centre of the cost row for the QP and class
  const MvCostTables* cost_tables;
  MvPoint* candidates;     // start points; point 0 is overwritten with the predictor
  int32_t candidate_count;
  SadPartFn sad_fn;        // 8-bit partition SAD of the block size
  // Smallest SADs seen while searching 16x16 blocks: 8x8 top-left, top-right, bottom-left,
  // bottom-right, 8x16 left, right, 16x8 top, bottom (saturating at 0xFFFF).
  uint16_t part_min[8];
  SadPartHbdFn sad_fn_hbd; // 16-bit partition SAD of the block size
};

// Stores mode, range and tables; clears the exit threshold, the grid flag and the candidates.
// A context needs no release.
void me_init_context(MotionSearchContext* c, uint32_t mode, uint32_t range,
                     const MvCostTables* tables);
// The search mode may change between pictures (EnableME is a per-picture setting).
inline void me_set_mode(MotionSearchContext* c, uint32_t mode) { c->mode = mode; }
// QP (clamped to 0..51) and field shift, per macroblock or per lookahead search.
void me_set_reference(MotionSearchContext* c, int32_t qp, uint32_t field_shift);
// Block position and size (8 or 16 each), its SAD kernels and cost row. The precision class is
// clamp(class_value >> 10, 0, 3); 3072 and above give class 3, which has no vector cost. A
// 16x16 block resets the partition minima. Must follow me_set_reference.
void me_set_block(MotionSearchContext* c, int32_t x, int32_t y, uint32_t width, uint32_t height,
                  int64_t class_value);

// Searches the block: `src` is the packed block (stride 16), `ref_origin` the reference plane at
// its sample (0, 0), addressed with the geometry's stride shifted by the field shift. Writes the
// best vector and returns its SAD (also left in best_cost). The window is clipped to the padded
// plane; a window that is empty after clipping is collapsed to the one vector nearest (0, 0);
// every start point is clamped into it.
uint32_t me_search_block(MotionSearchContext* c, const uint8_t* src, const uint8_t* ref_origin,
                         MvPoint* out);
uint32_t me_search_block_hbd(MotionSearchContext* c, const uint16_t* src,
                             const uint16_t* ref_origin, MvPoint* out);

// Cost-row entry of the vector (x, y) against the context's predictor.
inline uint32_t me_vector_cost(const MotionSearchContext* c, int32_t x, int32_t y) {
  return uint32_t{c->cost_row[x - c->pred_x]} + uint32_t{c->cost_row[y - c->pred_y]};
}
