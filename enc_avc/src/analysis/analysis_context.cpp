/*
 * Prepares the cost tables that analysis weighs its choices with: Lagrange multipliers by qp, and
 * bit costs for motion vectors and coefficient levels. The multiplier tables are shared globals,
 * while the rest belongs to an AnalysisContext. Initialising a context first releases its old
 * tables, then stores the caller's pointers and builds the new tables from the stream parameters.
 * A context is ready only when its usable flag is set, and its tables must be released through the
 * matching free function.
 */
#include "analysis/analysis_context.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <utility>

#include "common/aligned_alloc.h"

namespace {

// floor(sqrt(2.5 x 2^(i / 4) + 0.5)) by exact comparison, so the table is valid before any
// initialiser of the library has run.
constexpr int32_t motion_lambda_value(int32_t i) {
  // The division is an integer one, so four successive i share a value: i = 8 to 11 give x = 10.5
  // and the result 3.
  const double x = 2.5 * static_cast<double>(1 << (i / 4)) + 0.5;
  int32_t n = 0;
  while (static_cast<double>(n + 1) * (n + 1) <= x) ++n;
  return n;
}

template <size_t... I>
constexpr auto motion_lambda_values(std::index_sequence<I...>) {
  return std::array<int32_t, sizeof...(I)>{motion_lambda_value(static_cast<int32_t>(I))...};
}

constexpr std::array<int32_t, 40> kMotionLambda = motion_lambda_values(std::make_index_sequence<40>{});

}  // namespace

// Constant initialisers make these values available before any dynamic initialiser runs;
// rdo_init_lambda_table later stores the same numbers again.
int32_t g_motion_lambda[40] = {
    kMotionLambda[0],  kMotionLambda[1],  kMotionLambda[2],  kMotionLambda[3],  kMotionLambda[4],
    kMotionLambda[5],  kMotionLambda[6],  kMotionLambda[7],  kMotionLambda[8],  kMotionLambda[9],
    kMotionLambda[10], kMotionLambda[11], kMotionLambda[12], kMotionLambda[13], kMotionLambda[14],
    kMotionLambda[15], kMotionLambda[16], kMotionLambda[17], kMotionLambda[18], kMotionLambda[19],
    kMotionLambda[20], kMotionLambda[21], kMotionLambda[22], kMotionLambda[23], kMotionLambda[24],
    kMotionLambda[25], kMotionLambda[26], kMotionLambda[27], kMotionLambda[28], kMotionLambda[29],
    kMotionLambda[30], kMotionLambda[31], kMotionLambda[32], kMotionLambda[33], kMotionLambda[34],
    kMotionLambda[35], kMotionLambda[36], kMotionLambda[37], kMotionLambda[38], kMotionLambda[39]};

// Indexed by qp and scaled by 100: flat up to qp 12, then doubling every 3 qp, so qp 15 holds 200
// and qp 51 holds 819200.
const uint32_t ModeLambdaTable[52] = {
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 126, 159, 200, 252, 317, 400, 504,
    635, 800, 1008, 1270, 1600, 2016, 2540, 3200, 4032, 5080,
    6400, 8063, 10159, 12800, 16127, 20319, 25600, 32254, 40637, 51200,
    64508, 81275, 102400, 129016, 162550, 204800, 258032, 325100, 409600, 516064,
    650199, 819200,
};

// Entry i is 2^(i / 6) rounded to the nearest integer, with a true fraction here: entry 30 is 32
// and entry 39 is 91.
const uint32_t SatdLambdaTable[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                      5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                      25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

void rdo_init_lambda_table() {
  for (int32_t i = 0; i < 40; ++i) {
    const double x = 2.5 * std::pow(2.0, static_cast<double>(i / 4)) + 0.5;
    g_motion_lambda[i] = static_cast<int32_t>(std::sqrt(x));
  }
}

namespace {
// The one initialiser of the library that runs at load.
const int g_lambda_init = (rdo_init_lambda_table(), 0);
}  // namespace

// The deeper of the two planes decides, and depths are treated as 8 to 10 bits: 8 gives 32768, 10
// gives 131072.
int32_t md_level_cost_range(int32_t bit_depth_luma, int32_t bit_depth_chroma) {
  const int32_t extra = std::clamp(std::max(bit_depth_luma - 8, bit_depth_chroma - 8), 0, 2);
  return int32_t{1} << (15 + extra);
}

// Returns twice the signed Exp-Golomb length plus 1, except that zero costs just 1. For v = 3 the
// code is 5 bits long, giving 11. At the widest range, 131072, the result is 75, which still fits
// the byte.
uint8_t md_level_cost_entry(int32_t v) {
  if (v == 0) return 1;
  // codeNum 2v - 1 for v > 0, -2v for v < 0; length 2 floor(log2(codeNum + 1)) + 1.
  const uint64_t code_plus_1 = v > 0 ? 2 * static_cast<uint64_t>(v) : 2 * static_cast<uint64_t>(-int64_t{v}) + 1;
  uint32_t log2 = 0;
  while ((code_plus_1 >> (log2 + 1)) != 0) ++log2;
  return static_cast<uint8_t>(2 * (2 * log2 + 1) + 1);
}

// The table's factor 100 and f in hundredths cancel against 10000, leaving lambda x 16. At qp 26
// this gives 345 without B pictures and 276 with them.
int32_t md_mode_lambda(int32_t qp, bool b_frames) {
  const int64_t f = b_frames ? 68 : 85;
  const int64_t l = int64_t{ModeLambdaTable[std::clamp(qp, 0, 51)]} * f * 16 / 10000;
  return static_cast<int32_t>(l);
}

bool md_init_analysis_context(AnalysisContext* ctx, const AnalysisSources& s) {
  // Frees through the pointers already in ctx, so a new context must be zeroed before its first
  // initialisation.
  md_free_analysis_context(ctx);
  *ctx = AnalysisContext{};
  ctx->params = s.params;
  ctx->frame_info = s.frame_info;
  ctx->sps = s.sps;
  ctx->sps_extension = s.sps_extension;
  ctx->pps = s.pps;
  ctx->luma_geometry = s.luma_geometry;
  ctx->chroma_geometry = s.chroma_geometry;
  ctx->mb_geometry = s.mb_geometry;
  ctx->level_limits = s.level_limits;
  if (s.params == nullptr || s.luma_geometry == nullptr) return false;

  const bool tables_ok = me_build_cost_tables(&ctx->mv_costs, s.luma_geometry, kEncoderMvCostRange);

  const bool b_frames = s.params->BFramesCount > 0;
  for (int32_t qp = 0; qp < 52; ++qp) ctx->mode_lambda[qp] = md_mode_lambda(qp, b_frames);

  const int32_t n = md_level_cost_range(s.params->BitDepthLuma, s.params->BitDepthChroma);
  // One entry for each level from -n to n, 65537 of them at 8 bits. A failed allocation gives null
  // and ends in usable = 0 instead of an exception.
  uint8_t* block = new (std::nothrow) uint8_t[2 * static_cast<size_t>(n) + 1];
  if (block != nullptr) {
    uint8_t* centre = block + n;
    for (int32_t v = -n; v <= n; ++v) centre[v] = md_level_cost_entry(v);
    centre[0] = 1;
    ctx->level_cost_block = block;
    ctx->level_cost_range = n;
    // Points to the middle of the block so that signed levels index it directly; only
    // level_cost_block may be passed to delete[].
    ctx->level_cost = centre;
  }
  ctx->usable = tables_ok && block != nullptr ? 1 : 0;
  return ctx->usable != 0;
}

// Drops just the tables the context owns; the parameter and geometry pointers belong to the caller
// and stay as they were.
void md_free_analysis_context(AnalysisContext* ctx) {
  me_free_cost_tables(&ctx->mv_costs);
  delete[] ctx->level_cost_block;
  ctx->level_cost_block = nullptr;
  ctx->level_cost = nullptr;
  ctx->level_cost_range = 0;
  ctx->usable = 0;
}

void do_nothing(const void*) {}
