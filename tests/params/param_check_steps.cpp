// Steps of the engine parameter check, one at a time: the HRD scale step quantises rates and
// buffer, the intra-class step sets its class's format, and after a full check no single step
// changes anything.
#include "params/param_check_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "common/profile_ids.h"
#include "params/param_check.h"

namespace {

struct Params {
  EncoderParams p;
  FrameInfo f;
};

std::unique_ptr<Params> defaults() {
  auto s = std::make_unique<Params>();
  std::memset(s.get(), 0, sizeof(Params));
  set_default_params(nullptr, &s->p, &s->f);
  s->f.Width = 1920;
  s->f.Height = 1080;
  return s;
}

TEST(ParamCheckSteps, HrdScalesQuantiseRateAndBuffer) {
  auto s = defaults();
  s->p.RCMode = 1;
  s->p.UseNalHRD = 1;
  s->p.AvgBitrate = 20000000;
  // A rate step is 64 << scale, so scale 3 gives 512 and the peak becomes 48828 x 512 = 24999936.
  // A buffer step is 16 << scale, and 1000001 drops to 1000000.
  s->p.HssRate = 25000001;  // scale 3: steps of 512
  s->p.CpbSize = 1000001;   // scale 0: steps of 16
  CheckRules r;
  chk_hrd_scales(&s->p, &s->f, r);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(s->p.HssRate, 25000001 / 512 * 512);
  EXPECT_EQ(s->p.CpbSize, 1000001 / 16 * 16);
  // 20000000 is not a multiple of 512, so the average is not forced onto the peak's step.
  EXPECT_EQ(s->p.AvgBitrate, 20000000);
  EXPECT_EQ(s->p.SeiMessages & 3, 3) << "buffering period and picture timing";
  CheckRules again;
  chk_hrd_scales(&s->p, &s->f, again);
  // The rounded values must lead to the same result again, or repeated checks would creep
  // downwards.
  EXPECT_FALSE(again.changed);
}

TEST(ParamCheckSteps, IntraClassStepSetsTheClassFormat) {
  for (int32_t type : {kVideoTypeIntraClass50, kVideoTypeIntraClass100}) {
    auto s = defaults();
    s->p.VideoType = type;
    // Switched on beforehand so that the zero expected below shows the step clearing it.
    s->p.UseNalHRD = 1;
    CheckRules r;
    chk_intra_class(&s->p, &s->f, r);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(s->p.Profile, type == kVideoTypeIntraClass50 ? kProfileHigh10 : kProfileHigh422);
    EXPECT_EQ(s->p.ChromaFormat, type == kVideoTypeIntraClass50 ? 1 : 2);
    EXPECT_EQ(s->p.UseNalHRD, 0);
    EXPECT_EQ(s->p.MaxIntraPeriod, 1);
    EXPECT_EQ(s->p.SliceArgument, 10);
    EXPECT_EQ(s->p.BitDepthLuma, 10);
  }
}

TEST(ParamCheckSteps, NoStepChangesACheckedRecord) {
  void (*const records[])(Params*) = {
      [](Params*) {},
      [](Params* s) {
        s->p.RCMode = 2;
        s->p.AvgBitrate = 7777777;
        s->p.HssRate = 12345678;
        s->p.CpbSize = 9999999;
        s->p.UseNalHRD = 1;
        s->p.UseVclHRD = 1;
      },
      [](Params* s) {
        s->p.InterlaceMode = 2;
        s->p.Level = 42;
        s->p.BFramesCount = 3;
        s->p.PyramidCoding = 1;
      },
      [](Params* s) { s->p.VideoType = kVideoTypeIntraClass100; },
  };
  for (size_t i = 0; i < std::size(records); ++i) {
    auto s = defaults();
    records[i](s.get());
    // Stops the test when a record is refused, since running steps on an unsettled record would
    // prove nothing.
    ASSERT_GE(val_check_params(nullptr, &s->p, &s->f), 0) << i;
    for (int k = 0; k < kParamCheckStepCount; ++k) {
      // Taken anew for each step, so a difference belongs to that step. The record itself is not
      // reset, so after a failure later steps work on altered data.
      const EncoderParams before = s->p;
      // A fresh object per step keeps a changed flag from carrying over to the next one.
      CheckRules r;
      kParamCheckSteps[k](&s->p, &s->f, r);
      EXPECT_FALSE(r.changed) << "record " << i << " step " << k;
      EXPECT_EQ(std::memcmp(&before, &s->p, sizeof before), 0) << "record " << i << " step " << k;
    }
    // This step imposes a class format, so it is tried only on records that already belong to an
    // intra class.
    if (is_intra_class(s->p.VideoType)) {
      CheckRules r;
      chk_intra_class(&s->p, &s->f, r);
      EXPECT_FALSE(r.changed) << i;
    }
  }
}

}  // namespace
