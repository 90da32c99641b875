// The encoder-wide context of macroblock coding: the parameter records every decision consults,
// the mode lambda per QP, the motion-vector cost tables, the level cost table of the bit
// estimators and the intra-refresh band; and the process-wide motion lambda.
#pragma once

#include <cstdint>

#include "analysis/motion_search.h"
#include "common/encoder_params.h"
#include "common/level_limits.h"
#include "common/parameter_sets.h"
#include "common/plane_geometry.h"

// Motion lambda by max(QP - 12, 0): trunc(sqrt(2.5 x 2^(i / 4) + 0.5)) with i / 4 an integer
// division. Filled at load time and never changed afterwards.
extern int32_t g_motion_lambda[40];
// Mode lambda x 100 per QP: 100 up to QP 12, then round(100 x 2^((QP - 12) / 3)).
extern const uint32_t ModeLambdaTable[52];
// Motion lambda of the Hadamard metric by max(QP - 12, 0): round(2^(i / 6)).
extern const uint32_t SatdLambdaTable[40];

// Recomputes g_motion_lambda (same values); runs once when the library is loaded.
void rdo_init_lambda_table();

// Index of g_motion_lambda and SatdLambdaTable for a QP (QP outside 0..51 is clamped).
inline int32_t motion_lambda_index(int32_t qp) {
  const int32_t i = qp - 12;
  return i < 0 ? 0 : (i > 39 ? 39 : i);
}

// The records the context points at; the engine takes them from its parameter context.
struct AnalysisSources {
  const EncoderParams* params;  // the live parameters (first member of the parameter context)
  const FrameInfo* frame_info;
  const SeqParameterSet* sps;
  const SeqParameterSetExtension* sps_extension;
  const PicParameterSet* pps;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;
  const PlaneGeometry* mb_geometry;
  const LevelLimits* level_limits;  // row of the sequence's level, may be null
};

struct AnalysisContext {
  const EncoderParams* params;  // live: per-picture settings are read through it when used
  const FrameInfo* frame_info;
  const SeqParameterSet* sps;
  const SeqParameterSetExtension* sps_extension;
  const PicParameterSet* pps;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;
  const PlaneGeometry* mb_geometry;
  const LevelLimits* level_limits;
  int32_t mode_lambda[52];  // per QP, 1/16 units
  MvCostTables mv_costs;    // built for range 511
  // Centre of the level cost table: entry v (|v| <= level_cost_range) = 2 x (length of the
  // signed Exp-Golomb code of v) + 1, entry 0 = 1.
  const uint8_t* level_cost;
  int32_t air_band_rows;   // intra-refresh band height in MB rows (access-unit encoder)
  int32_t air_band_start;  // first MB row of the band in the current picture
  // The level cost allocation (freed through this pointer) and its half-width N.
  uint8_t* level_cost_block;
  int32_t level_cost_range;
  int32_t usable;  // 1 when every table was built; 0: the context must not be used for coding
};

// N of the level cost table: 2^(15 + max(luma - 8, chroma - 8, 0)), bit depths 8..10.
int32_t md_level_cost_range(int32_t bit_depth_luma, int32_t bit_depth_chroma);
// Entry v of the level cost table: 2 x L(v) + 1 (L(v) the signed Exp-Golomb length), 1 for 0.
uint8_t md_level_cost_entry(int32_t v);
// Mode lambda of a QP (1/16 units) for the B-frames setting: ModeLambdaTable x f x 16 / 10000,
// f = 68 with B frames, else 85.
int32_t md_mode_lambda(int32_t qp, bool b_frames);

// Fills every field from the sources (bit depths and BFramesCount must be final). Frees what a
// previous initialisation of the same context built. Returns false, leaving usable = 0, when a
// table could not be allocated.
bool md_init_analysis_context(AnalysisContext* ctx, const AnalysisSources& sources);
// Frees the motion-vector cost tables and the level cost table; safe on a cleared context and
// twice.
void md_free_analysis_context(AnalysisContext* ctx);

// Does nothing; stands wherever a table or hook needs a function.
void do_nothing(const void* any);
