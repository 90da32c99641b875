// The rate control's view of the parameter context: live parameters, derived sequence values
// and the frame size in macroblocks.
#pragma once

#include "params/parameter_context.h"
#include "pipeline/rate_control_sources.h"

RateControlSources set_rate_control_sources(const ParameterContext* c);
