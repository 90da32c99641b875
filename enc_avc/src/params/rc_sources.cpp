/*
 * Points rate control into the context, which must outlive the result.
 */
#include "params/rc_sources.h"

RateControlSources set_rate_control_sources(const ParameterContext* c) {
  // The area is a snapshot, unlike the two pointers.
  return RateControlSources{&c->params, &c->sps, static_cast<int32_t>(c->mb_geometry.area)};
}
