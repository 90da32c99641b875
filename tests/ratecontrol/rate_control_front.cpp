// The rate-control front and the HRD model's edge cases: constant QP, settings rate control
// cannot work with, filler and underflow answers, fullness settings and reports, the limits of
// the level and the picture size, the intra classes, and the B-picture and buffer steering of
// the qscale.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "common/rc_synthetic.h"
#include "params/param_storage.h"
#include "params/rc_sources.h"
#include "pipeline/rate_control.h"

namespace {

struct Destroy {
  void operator()(RateControl* rc) const {
    rc_destroy(rc);
    delete rc;
  }
};

struct Fixture {
  std::unique_ptr<ParameterContext> ctx;
  std::unique_ptr<RateControl, Destroy> rc{new RateControl()};
  RateControlSources sources{};
  int create() {
    set_derive_geometry(ctx.get());
    set_derive_sequence_values(ctx.get());
    sources = set_rate_control_sources(ctx.get());
    return rc_create(rc.get(), &sources);
  }
};

Fixture fixture(int rc_mode, int rate = 1000000) {
  rc_synth::Setup s;
  s.rc_mode = rc_mode;
  s.avg_bitrate = rate;
  Fixture f;
  f.ctx = rc_synth::make_context(s);
  return f;
}

CodingPicture picture(PictureType type, int number, uint32_t extra_flags = 0) {
  CodingPicture p = rc_synth::frame_in_order(type, number, extra_flags);
  p.analysis_sums[0] = p.analysis_sums[3] = p.analysis_sums[4] = 100000;
  return p;
}

TEST(RateControlFront, ConstantQp) {
  Fixture f = fixture(0);
  f.ctx->params.QuantI = 20;
  f.ctx->params.QuantP = 23;
  f.ctx->params.QuantB = 27;
  f.ctx->params.QuantBR = 40;  // not used: reference B pictures take the P QP
  f.ctx->params.CpbFullness = 1234;
  ASSERT_EQ(f.create(), 0);
  const int expected[4] = {20, 23, 27, 23};
  for (int t = 0; t < 4; ++t) {
    const CodingPicture p = picture(static_cast<PictureType>(t), t);
    EXPECT_EQ(rc_get_picture_qp(f.rc.get(), &p), expected[t]) << t;
    EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &p, 1 << 30, 1, 1), 0);
    rc_end_picture(f.rc.get(), &p, 1000, expected[t]);
  }
  EXPECT_EQ(rc_get_filler_bytes(f.rc.get()), 0u);
  int32_t before = 0, after = 0;
  rc_get_vbv_state(f.rc.get(), &before, &after);
  EXPECT_EQ(before, 1234);
  EXPECT_EQ(after, 1234);
  const CodingPicture p = picture(kPictureI, 0, kPicBufferingPeriod);
  EXPECT_EQ(rc_get_initial_cpb_delay(f.rc.get(), &p), 45000);
}

TEST(RateControlFront, SettingsRateControlCannotWorkWith) {
  struct Case {
    const char* what;
    int mode, rate, units_in_tick;
    int status;
  };
  const Case cases[] = {
      {"VBR without a rate", 1, 0, 1000, -1},
      {"CBR with a negative rate", 2, -5, 1000, -1},
      {"no frame rate", 1, 1000000, 0, -1},
      {"quality mode without a rate", 3, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    Fixture f = fixture(c.mode, c.rate);
    f.ctx->params.UseNalHRD = 0;
    f.ctx->params.NumUnitsInTick = c.units_in_tick;
    EXPECT_EQ(f.create(), c.status) << c.what;
    if (c.status != 0) {
      EXPECT_NE(std::string(f.rc->error).find("H.264/AVC Error: rate control needs"),
                std::string::npos)
          << f.rc->error;
      continue;
    }
    // The quality mode without a rate still gives finite QPs inside the clamp.
    for (int k = 0; k < 40; ++k) {
      const CodingPicture p = picture(k % 10 == 0 ? kPictureI : (k % 3 ? kPictureB : kPictureP), k);
      const int q = rc_get_picture_qp(f.rc.get(), &p);
      EXPECT_GE(q, 0);
      EXPECT_LE(q, 51);
      f.rc->controller.counters.qp_sum = q * f.sources.frame_mbs;
      rc_end_picture(f.rc.get(), &p, 20000, q);
    }
  }
}

TEST(RateControlFront, HrdFillerUnderflowAndMargin) {
  Fixture f = fixture(2, 1000000);
  ASSERT_EQ(f.create(), 0);
  RateController& c = f.rc->controller;
  const HrdModel& h = c.hrd;
  ASSERT_EQ(h.active, 1);
  ASSERT_EQ(h.cbr, 1);
  // A picture far below one picture's share: the next removal would find the buffer over
  // CPB size - 160, so filler of at least 80 bits, a multiple of 8, moves the final arrival.
  for (int k = 0; k < 60; ++k) {
    const CodingPicture p =
        picture(k == 0 ? kPictureI : kPictureP, k, k == 0 ? kPicBufferingPeriod : 0u);
    rc_get_picture_qp(f.rc.get(), &p);
    c.counters.qp_sum = 30 * f.sources.frame_mbs;
    const double arrival_before = h.final_arrival;
    rc_end_picture(f.rc.get(), &p, 2000, 30);
    if (h.filler_bits > 0) {
      EXPECT_EQ(h.filler_bits % 8, 0);
      EXPECT_GE(h.filler_bits, 80);
      EXPECT_EQ(rc_get_filler_bytes(f.rc.get()), static_cast<uint32_t>(h.filler_bits / 8));
      const double start = std::fmax(arrival_before, 0.0);
      EXPECT_NEAR(h.final_arrival, start + (2000.0 + h.filler_bits) / h.bit_rate, 1e-9);
      EXPECT_GE(int64_t{h.cpb_size} - 160,
                static_cast<int64_t>(
                    std::ceil((h.removal + 2.0 / h.tick_rate - h.final_arrival) * h.bit_rate)) -
                    1);
    }
  }
  EXPECT_GT(h.filler_bits, 0);
  // A picture larger than the buffer holds: the answer is the shortfall.
  const CodingPicture big = picture(kPictureP, 60);
  rc_get_picture_qp(f.rc.get(), &big);
  const int64_t huge = 3 * int64_t{h.cpb_size};
  const int32_t over = rc_get_overflow_bits(f.rc.get(), &big, huge, 1, 30);
  EXPECT_GT(over, 2 * h.cpb_size - 1000);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &big, 1000, 1, 30), 0);
  // While pictures are held back the full target fullness is kept as margin; released with
  // more than 25 queued the margin is 0.
  c.hrd.target_fullness = h.cpb_size / 2;
  const int64_t fits = h.fullness + (2 * h.bit_rate / h.tick_rate) - h.cpb_size / 4;
  EXPECT_GT(rc_get_overflow_bits(f.rc.get(), &big, fits, 0, 30), 0);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &big, fits, 1, 30), 0);
}

TEST(RateControlFront, FullnessSettingsAndReports) {
  struct Case {
    int units, value;
    int32_t expected;  // initial fullness in bits, for a 1 000 000-bit buffer at 1 Mbit/s
  };
  const Case cases[] = {
      {0, 50, 500000},      {1, 123456, 123456}, {2, 45000, 500000},
      {2, 900000, 1000000}, {0, -10, 0},         {1, 5000000, 1000000},
  };
  for (const Case& c : cases) {
    Fixture f = fixture(2, 1000000);
    f.ctx->params.CpbSize = 1000000;
    f.ctx->params.CpbFullnessUnits = c.units;
    f.ctx->params.CpbFullness = c.value;
    ASSERT_EQ(f.create(), 0);
    const HrdModel& h = f.rc->controller.hrd;
    ASSERT_EQ(h.cpb_size, 1000000) << "the size as the sequence's HRD entry codes it";
    EXPECT_EQ(h.initial_fullness, c.expected) << c.units << "/" << c.value;
    // The first buffering period's delay: the initial fullness at the rate, at least 1.
    const CodingPicture p = picture(kPictureI, 0, kPicBufferingPeriod);
    const int32_t d = rc_get_initial_cpb_delay(f.rc.get(), &p);
    EXPECT_EQ(d,
              c.expected == 0 ? 1 : static_cast<int32_t>(std::trunc(c.expected * 0.09 + 0.499999)));
  }
  // Reports in the three units after a picture, "before" capped, "after" not.
  Fixture f = fixture(2, 1000000);
  f.ctx->params.CpbSize = 1000000;
  f.ctx->params.CpbFullnessUnits = 0;
  f.ctx->params.CpbFullness = 50;
  ASSERT_EQ(f.create(), 0);
  const CodingPicture p = picture(kPictureI, 0, kPicBufferingPeriod);
  rc_get_picture_qp(f.rc.get(), &p);
  f.rc->controller.counters.qp_sum = 30 * f.sources.frame_mbs;
  rc_end_picture(f.rc.get(), &p, 200000, 30);
  const HrdModel& h = f.rc->controller.hrd;
  int32_t b = 0, a = 0;
  rc_hrd_get_fullness(&h, &b, &a, kHrdBits);
  EXPECT_EQ(b, 500000);
  EXPECT_EQ(a, 300000);
  rc_hrd_get_fullness(&h, &b, &a, kHrdPercent);
  EXPECT_EQ(b, 50);
  EXPECT_EQ(a, 30);
  rc_hrd_get_fullness(&h, &b, &a, kHrd90kHz);
  EXPECT_EQ(b, 45000);
  EXPECT_EQ(a, 27000);
  rc_hrd_get_fullness(&h, &b, &a, 7);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(a, 0);
}

TEST(RateControlFront, LevelAndPictureSizeLimits) {
  struct Case {
    const char* what;
    int profile, level, video_type;
    int32_t min_cr;
  };
  const Case cases[] = {
      {"main at 3.1", 77, 31, 2, 4},          {"main at 4.1", 77, 41, 2, 2},
      {"high at 3.1", 100, 31, 2, 0},         {"high, type 8 at 4.1", 100, 41, 8, 4},
      {"high, type 9 at 4.1", 100, 41, 9, 4},
  };
  for (const Case& c : cases) {
    Fixture f = fixture(1, 1000000);
    f.ctx->params.Profile = c.profile;
    f.ctx->params.Level = c.level;
    f.ctx->params.VideoType = c.video_type;
    ASSERT_EQ(f.create(), 0) << c.what;
    EXPECT_EQ(f.rc->controller.hrd.min_cr, c.min_cr) << c.what;
  }
  // 8-bit 4:2:0: at most 384 x PicSizeInMbs / 2 bytes, the answer beyond the HRD checks.
  Fixture f = fixture(1, 1000000);
  f.ctx->params.UseNalHRD = 0;
  ASSERT_EQ(f.create(), 0);
  EXPECT_EQ(f.rc->controller.max_picture_bytes, 384 * f.sources.frame_mbs / 2);
  const CodingPicture p = picture(kPictureP, 3);
  const int64_t limit = 8 * f.rc->controller.max_picture_bytes;
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &p, limit, 1, 1), 0);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &p, limit + 99, 1, 1), 99);
  // The per-type picture limits come from FixedPictureBits when its I entry is set.
  Fixture g = fixture(2, 1000000);
  g.ctx->params.FixedPictureBits[0] = 300000;
  g.ctx->params.FixedPictureBits[1] = 100000;
  g.ctx->params.FixedPictureBits[2] = 50000;
  g.ctx->params.FixedPictureBits[3] = 70000;
  ASSERT_EQ(g.create(), 0);
  EXPECT_EQ(g.rc->controller.hrd.size_limit[1], 100000);
  EXPECT_EQ(g.rc->controller.hrd.size_limit[3], 70000);
}

TEST(RateControlFront, IntraClassFixedSizes) {
  Fixture f = fixture(0);
  f.ctx->params.VideoType = 19;
  f.ctx->params.AvcIntraFormat = 5;
  f.ctx->params.QuantI = 30;
  f.ctx->params.RDOMode = 1;
  ASSERT_EQ(f.create(), 0);
  const int32_t size = 230912 + 5120;
  EXPECT_EQ(rc_intra_class_size(f.rc.get()), size);
  CodingPicture first = picture(kPictureI, 0, kPicBufferingPeriod);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &first, 8 * int64_t{size} + 4096, 1, 1), 0);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &first, 8 * int64_t{size} + 4100, 1, 1), 4);
  const CodingPicture second = picture(kPictureI, 1);
  EXPECT_EQ(rc_get_overflow_bits(f.rc.get(), &second, 8 * int64_t{size} + 10, 1, 1), 10);
  // The QP follows the re-quantisation upward and creeps down while room is left.
  EXPECT_EQ(rc_get_picture_qp(f.rc.get(), &first), 30);
  rc_end_picture(f.rc.get(), &first, 8 * int64_t{size}, 33);
  rc_set_intra_class_shortfall(f.rc.get(), size / 2);
  EXPECT_EQ(rc_get_picture_qp(f.rc.get(), &second), 32);
  rc_set_intra_class_shortfall(f.rc.get(), 100);
  EXPECT_EQ(rc_get_picture_qp(f.rc.get(), &second), 32);
  EXPECT_EQ(rc_get_filler_bytes(f.rc.get()), 0u);
}

// The staged update at an IDR picture releases the rate control before the new values are
// derived and makes it afresh from them.
TEST(RateControlFront, StagedUpdateRecreatesFromTheNewValues) {
  Fixture f = fixture(2, 1000000);
  ASSERT_EQ(f.create(), 0);
  const double before = f.rc->controller.bits_per_tick;
  EncoderParams next = f.ctx->params;
  next.AvgBitrate = 2000000;
  next.HssRate = 2000000;
  ASSERT_EQ(set_stage_params(f.ctx.get(), &next, nullptr), 0);
  const StagedUpdateHooks hooks{rc_release_for_update, rc_recreate_after_update, f.rc.get()};
  EXPECT_EQ(set_apply_staged_update(f.ctx.get(), &hooks), 1);
  EXPECT_EQ(f.rc->status, 0) << f.rc->error;
  EXPECT_TRUE(rc_rate_controlled(f.rc.get()));
  EXPECT_DOUBLE_EQ(f.rc->controller.bits_per_tick, 2 * before);
  EXPECT_EQ(f.rc->controller.hrd.bit_rate, f.ctx->sps.vui.nal_hrd.bit_rate_value[0]
                                               << (6 + f.ctx->sps.vui.nal_hrd.bit_rate_scale));
  // Settings rate control cannot work with leave a front that answers constant QP.
  next.AvgBitrate = 0;
  next.QuantP = 33;
  ASSERT_EQ(set_stage_params(f.ctx.get(), &next, nullptr), 0);
  EXPECT_EQ(set_apply_staged_update(f.ctx.get(), &hooks), 1);
  EXPECT_EQ(f.rc->status, -1);
  EXPECT_FALSE(rc_rate_controlled(f.rc.get()));
  const CodingPicture p = picture(kPictureP, 1);
  EXPECT_EQ(rc_get_picture_qp(f.rc.get(), &p), 33);
}

TEST(RateControlFront, BPicturesAndBufferSteering) {
  Fixture f = fixture(2, 1000000);
  ASSERT_EQ(f.create(), 0);
  RateController& c = f.rc->controller;
  // A B picture with detail ratio 0 takes at least ratio[B] / 0.65 of the last P qscale, with
  // detail ratio 100 at least the P qscale itself.
  c.last_qscale[kPictureP] = 2.0;
  c.average_complexity = 1e9;  // complexity far below average: the ratio floor decides
  for (const int detail : {0, 100}) {
    c.qscale_lo[kPictureB] = 0.01;
    c.qscale_hi[kPictureB] = 100;
    CodingPicture b = picture(kPictureB, 5);
    b.detail_ratio = detail;
    rc_get_picture_qp(f.rc.get(), &b);
    EXPECT_NEAR(c.last_qscale[kPictureB], detail == 0 ? 2.0 * 0.85 / 0.65 : 2.0, 1e-9) << detail;
  }
  // The buffer's pull on a P qscale: a CBR buffer over 75 % full lowers it by up to 1.5, one
  // under half full raises it by up to 2, always within 1 .. 1.75 of the post-CBR value.
  struct Case {
    double full;       // fraction of the buffer
    double low, high;  // bounds of the factor on q
  };
  const Case cases[] = {
      {0.95, 1.0 / 1.5, 1.0 / 1.2}, {0.8, 1.0 / 1.1, 1.0}, {0.3, 1.0, 1.75}, {0.6, 1.0, 1.5}};
  for (const Case& k : cases) {
    c.hrd.fullness = static_cast<int64_t>(k.full * c.hrd.cpb_size);
    const double q = rc_vbv_adjust_qscale(&c, 1.0, 0.2 * c.hrd.cpb_size, kPictureP);
    EXPECT_GE(q, k.low - 1e-9) << k.full;
    EXPECT_LE(q, k.high + 1e-9) << k.full;
  }
  // The first picture's qscale comes from one GOP's budget, clamped to the QPs 10 .. 35.
  Fixture g = fixture(1, 1000000);
  ASSERT_EQ(g.create(), 0);
  const RateController& d = g.rc->controller;
  const double base = (50.0 + 3.0) * g.sources.frame_mbs * 150.0 / (50.0 * d.bits_per_tick);
  EXPECT_NEAR(d.last_qscale[kPictureI],
              std::fmin(std::fmax(base, rc_qp_to_qscale(0, 10)), rc_qp_to_qscale(0, 35)) * 0.47,
              1e-12);
}

}  // namespace
