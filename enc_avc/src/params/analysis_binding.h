// The engine's entry to the analysis context: takes the records it points at from the
// parameter context.
#pragma once

#include "analysis/analysis_context.h"
#include "params/parameter_context.h"

// Fills the analysis context from the derived values of the parameter context; false when a
// table could not be allocated (the context is then not usable for coding).
bool md_init_analysis_context(ParameterContext* pc, AnalysisContext* ctx);
void md_free_analysis_context(ParameterContext* pc, AnalysisContext* ctx);
