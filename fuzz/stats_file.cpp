// libFuzzer target over the multipass statistics reader: any bytes as a statistics source,
// read with and without a skip count and record limit, then planned by a second-pass
// controller. The reader must refuse or accept without touching memory outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "params/rc_sources.h"
#include "pipeline/multipass_stats.h"
#include "pipeline/rate_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ParameterContext* ctx = [] {
    auto* c = new ParameterContext;
    set_init_parameter_context(c);
    c->frame.Width = 64;
    c->frame.Height = 48;
    c->params.Level = 30;
    c->params.RCMode = 1;
    c->params.AvgBitrate = 500000;
    c->params.HssRate = 750000;
    c->params.CpbSize = 750000;
    c->params.UseNalHRD = 1;
    c->params.CpbFullnessUnits = 0;
    c->params.CpbFullness = 80;
    c->params.Pass = 2;
    set_derive_geometry(c);
    set_derive_sequence_values(c);
    return c;
  }();
  char error[256];
  for (const int32_t cut : {0, 1}) {
    const StatsReadOptions options{cut ? 1 : 0, cut ? 3 : 0,
                                   static_cast<int32_t>(ctx->mb_geometry.area)};
    StatsSet set{nullptr, 0};
    if (stats_parse(data, size, &options, &set, error, sizeof(error)) == 0) stats_free_set(&set);
  }
  // The whole second-pass path over the same bytes as the host's statistics.
  ctx->params.HostStatsData = const_cast<uint8_t*>(data);
  ctx->params.HostStatsSize = static_cast<uint32_t>(size);
  const RateControlSources sources = set_rate_control_sources(ctx);
  static RateControl rc;
  if (rc_create(&rc, &sources) == 0) {
    CodingPicture pic{};
    pic.type = kPictureI;
    pic.flags = kPicFrame | kPicReference | kPicIdr | kPicBufferingPeriod;
    pic.field_count = 2;
    rc_get_picture_qp(&rc, &pic);
    rc_get_overflow_bits(&rc, &pic, 100000, 1, 1);
  }
  rc_destroy(&rc);
  return 0;
}
