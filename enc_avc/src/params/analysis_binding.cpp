/*
 * Hands the analysis context pointers to records inside the parameter context, which must
 * therefore outlive it.
 */
#include "params/analysis_binding.h"

bool md_init_analysis_context(ParameterContext* pc, AnalysisContext* ctx) {
  AnalysisSources s{};
  s.params = &pc->params;
  s.frame_info = &pc->frame;
  s.sps = &pc->sps;
  s.sps_extension = &pc->sps_ext;
  s.pps = &pc->pps;
  s.luma_geometry = &pc->luma_geometry;
  s.chroma_geometry = &pc->chroma_geometry;
  s.mb_geometry = &pc->mb_geometry;
  const int row = pc->sps.level_row;
  // A level row outside the table, negative included, becomes a null limits pointer instead of an
  // out-of-range address.
  s.level_limits = row >= 0 && row < kLevelLimitRows ? &LevelLimitTable[row] : nullptr;
  return md_init_analysis_context(ctx, s);
}

void md_free_analysis_context(ParameterContext*, AnalysisContext* ctx) {
  md_free_analysis_context(ctx);
}
