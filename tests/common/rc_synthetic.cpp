/*
 * Simulates an encode so that rate control can be tested without coding real pictures. A seeded
 * generator gives each display frame its intra and inter energies, the frames are put into coding
 * order, and a bit model turns energy and QP into texture and header bits. The main loop hands
 * these counts to the rate control, codes a picture again at a higher QP while overflow is
 * reported, and collects the access units for the HRD checker. Positions and delays are counted in
 * fields, two to a frame.
 */
#include "common/rc_synthetic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "params/param_storage.h"
#include "params/rc_sources.h"
#include "pipeline/rate_control.h"

namespace rc_synth {

namespace {

struct Rng {
  uint32_t state;
  double next() {  // 0..1
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence on every platform.
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, and dividing by 2^24 keeps the result below 1.
    return (state >> 8) / 16777216.0;
  }
  // A factor centred on 1: around(0.1) lies between 0.9 and 1.1.
  double around(double spread) { return 1.0 + spread * (2.0 * next() - 1.0); }
};

struct FrameContent {
  double e_intra;  // texture energy of intra coding, per macroblock
  double e_inter;  // residual energy after motion compensation, per macroblock
  bool cut;
  int detail;
};

std::vector<FrameContent> make_content(const Setup& s) {
  Rng rng{s.seed * 2654435761u + 17};
  std::vector<FrameContent> out(static_cast<size_t>(s.frames));
  double scene = 180;
  for (int f = 0; f < s.frames; ++f) {
    FrameContent& c = out[static_cast<size_t>(f)];
    c.cut = false;
    switch (s.content) {
      case Content::kStatic:
        c.e_intra = 150 * rng.around(0.03);
        c.e_inter = 6 * rng.around(0.2);
        c.detail = 20;
        break;
      case Content::kPanning:
        c.e_intra = 180 * rng.around(0.05);
        c.e_inter = 60 * (1.0 + 0.3 * std::sin(f / 20.0)) * rng.around(0.1);
        c.detail = 40;
        break;
      case Content::kNoiseBursts: {
        // Frames 30 to 37 of every 60 form the burst, where inter energy comes close to intra
        // energy and prediction gains little.
        const bool burst = f % 60 >= 30 && f % 60 < 38;
        c.e_intra = (burst ? 350 : 160) * rng.around(0.05);
        c.e_inter = (burst ? 300 : 40) * rng.around(0.15);
        c.detail = burst ? 85 : 30;
        break;
      }
      case Content::kSceneCuts:
        // Frame 0 draws a scene level but is not marked as a cut; the first cut is frame 45.
        // Levels range from 80 up to 320.
        if (f % 45 == 0) {
          scene = 80 + 240 * rng.next();
          c.cut = f > 0;
        }
        c.e_intra = scene * rng.around(0.04);
        // At a cut the previous picture predicts nothing useful, so the inter energy equals the
        // intra energy.
        c.e_inter = c.cut ? c.e_intra : 0.3 * scene * rng.around(0.1);
        c.detail = 50;
        break;
    }
  }
  return out;
}

struct Coded {
  int64_t texture, header, other;
  uint32_t intra, coded, uncoded;
};

// Bits of one picture at QP q: texture falls with the quantiser step, headers and the
// macroblock classes follow the texture.
Coded code_picture(int type, int q, const FrameContent& c, int mbs, double jitter) {
  Coded r{};
  // QP 52 lies one past the real range and stands for a picture made only of skips. Intra pictures
  // cannot skip, so they fall through and are clamped to 51.
  if (q >= 52 && type != 0) {  // every macroblock skipped
    r.header = mbs / 8;
    r.other = 300;
    r.uncoded = static_cast<uint32_t>(mbs);
    return r;
  }
  q = std::min(q, 51);
  // The step doubles every 6 QP: q = 24 gives 0.625 * 16 = 10, and q = 30 gives 20.
  const double qstep = 0.625 * std::pow(2.0, q / 6.0);
  const double inter = std::min(c.e_inter, c.e_intra);
  const double e = type == 0 ? c.e_intra : (type == 1 ? inter : 0.55 * inter);
  // A P picture with inter energy 60 at q = 24 costs 24 * 60 / 10 = 144 texture bits per
  // macroblock.
  const double tex_per_mb = 24.0 * e / qstep;
  double intra_frac =
      type == 0 ? 1.0 : std::clamp(c.e_inter / c.e_intra - 0.4, 0.0, 1.0) * (type == 1 ? 1.0 : 0.5);
  // From 40 texture bits per macroblock upward, all inter macroblocks count as coded; at 10 bits a
  // quarter do.
  const double coded_frac = std::clamp(tex_per_mb / 40.0, 0.0, 1.0);
  r.texture = static_cast<int64_t>(tex_per_mb * mbs * jitter);
  const double per_mb_header =
      type == 0 ? 18.0 : (type == 1 ? 3.0 + 10.0 * coded_frac : 2.0 + 6.0 * coded_frac);
  r.header = static_cast<int64_t>(per_mb_header * mbs);
  r.other = type == 0 ? 1000 : 600;
  r.intra = static_cast<uint32_t>(std::lround(intra_frac * mbs));
  // The coded share is taken from what intra leaves over, so the three classes add up to mbs and
  // the unsigned subtraction below cannot wrap.
  r.coded = static_cast<uint32_t>(std::lround(coded_frac * (mbs - static_cast<int>(r.intra))));
  r.uncoded = static_cast<uint32_t>(mbs) - r.intra - r.coded;
  return r;
}

struct Planned {
  int frame;  // display number
  int type;   // 0 I, 1 P, 2 B
  int group;  // mini-GOP
};

// Display order to coding order: each anchor (I or P) is coded before the B pictures that
// precede it in display order; an I that arrives while B pictures wait closes their group with
// the last of them coded as a P.
std::vector<Planned> coding_order(const Setup& s, const std::vector<FrameContent>& content) {
  std::vector<Planned> out;
  std::vector<int> pending;
  int group = 0, since_i = 0;
  // With two B pictures, display order 0 1 2 3 4 5 6 becomes 0 3 1 2 6 4 5, and each anchor shares
  // its group number with the B pictures that follow it.
  auto emit = [&](int anchor, int type) {
    out.push_back({anchor, type, group});
    for (int f : pending) out.push_back({f, 2, group});
    pending.clear();
    ++group;
  };
  auto close_pending = [&]() {
    if (pending.empty()) return;
    const int last = pending.back();
    pending.pop_back();
    emit(last, 1);
  };
  for (int f = 0; f < s.frames; ++f) {
    const bool intra = f == 0 || since_i >= s.gop || content[static_cast<size_t>(f)].cut;
    if (intra) {
      close_pending();
      emit(f, 0);
      since_i = 1;
      continue;
    }
    ++since_i;
    // The last frame is made an anchor even with too few B pictures waiting, since no later anchor
    // could close the group.
    if (static_cast<int>(pending.size()) >= s.b_frames || f == s.frames - 1) {
      emit(f, 1);
    } else {
      pending.push_back(f);
    }
  }
  close_pending();
  return out;
}

}  // namespace

// Decode and display order are the same here, so one number sets all positions, and removal is
// bounded by the start of the next frame two fields later.
CodingPicture frame_in_order(PictureType type, int number, uint32_t extra_flags) {
  CodingPicture p{};
  p.type = type;
  p.flags = kPicFrame | (type != kPictureB ? kPicReference : 0u) | extra_flags;
  p.display_field_number = 2 * number;
  p.decode_field_number = 2 * number;
  p.display_position = 2 * number;
  p.field_count = 2;
  p.cpb_removal_delay = 2 * number;
  p.removal_bound = 2 * number + 2;
  return p;
}

const char* content_name(Content c) {
  switch (c) {
    case Content::kStatic:
      return "static";
    case Content::kPanning:
      return "panning";
    case Content::kNoiseBursts:
      return "noise bursts";
    case Content::kSceneCuts:
      return "scene cuts";
  }
  return "?";
}

std::unique_ptr<ParameterContext> make_context(const Setup& s) {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  c->frame.Width = static_cast<uint32_t>(s.width);
  c->frame.Height = static_cast<uint32_t>(s.height);
  EncoderParams& p = c->params;
  p.Profile = 77;
  p.Level = 40;
  p.RCMode = s.rc_mode;
  p.AvgBitrate = s.avg_bitrate;
  p.HssRate =
      s.hss_rate > 0 ? s.hss_rate : (s.rc_mode == 2 ? s.avg_bitrate : s.avg_bitrate * 3 / 2);
  // Must follow the HssRate assignment, because the default buffer size is one second at that
  // rate.
  p.CpbSize = s.cpb_size > 0 ? s.cpb_size : p.HssRate;
  p.UseNalHRD = s.use_hrd;
  p.UseVclHRD = 0;
  p.CpbFullness = s.cpb_fullness;
  p.CpbFullnessTarget = 0;
  p.CpbFullnessUnits = 0;
  p.CpbRemovalDelay = 0;
  p.TimeScale = s.fps * 1000;
  p.NumUnitsInTick = 1000;
  p.MaxIntraPeriod = s.gop;
  p.IDRPeriod = 1;
  p.BFramesCount = s.b_frames;
  p.QuantI = 26;
  p.QuantP = 28;
  p.QuantB = 30;
  p.QuantMin = 0;
  p.QuantMax = 51;
  p.Pass = s.pass;
  std::snprintf(p.StatFile, sizeof(p.StatFile), "%s", s.stat_file.c_str());
  // The derive calls come last so that they see all the settings above.
  set_derive_geometry(c.get());
  set_derive_sequence_values(c.get());
  set_derive_sps_extension(c.get());
  set_derive_picture_values(c.get());
  return c;
}

Run run(const Setup& s) {
  Run out;
  auto ctx = make_context(s);
  const RateControlSources sources = set_rate_control_sources(ctx.get());
  auto rc = std::make_unique<RateControl>();
  out.status = rc_create(rc.get(), &sources);
  // The error text is copied out before rc_destroy, which is called after a failed create as well.
  if (out.status != 0) {
    out.error = rc->error;
    rc_destroy(rc.get());
    return out;
  }
  const int mbs = sources.frame_mbs;
  const std::vector<FrameContent> content = make_content(s);
  const std::vector<Planned> order = coding_order(s, content);
  const HrdParameters& hrd = ctx->sps.vui.nal_hrd;
  out.stream.bit_rate = (hrd.bit_rate_value[0]) * std::pow(2.0, 6 + hrd.bit_rate_scale);
  out.stream.cpb_size = (hrd.cpb_size_value[0]) * std::pow(2.0, 4 + hrd.cpb_size_scale);
  out.stream.cbr = hrd.cbr_flag[0] != 0;
  out.stream.num_units_in_tick = static_cast<uint32_t>(ctx->sps.vui.num_units_in_tick);
  out.stream.time_scale = static_cast<uint32_t>(ctx->sps.vui.time_scale);

  Rng noise{s.seed * 40503u + 5};
  // A delay of one frame, enough for B pictures, which are coded one place later than they are
  // displayed.
  const int reorder = s.b_frames > 0 ? 2 : 0;
  int cpb_anchor = -ctx->params.CpbRemovalDelay;
  int field_position = 0;
  double total = 0;
  const int n = static_cast<int>(order.size());
  for (int k = 0; k < n; ++k) {
    const Planned& pl = order[static_cast<size_t>(k)];
    const FrameContent& fc = content[static_cast<size_t>(pl.frame)];
    CodingPicture pic{};
    pic.type = static_cast<PictureType>(pl.type);
    pic.flags = kPicFrame | (pl.type != 2 ? kPicReference : 0u) |
                (pl.type == 0 ? (kPicIdr | kPicBufferingPeriod) : 0u);
    pic.display_field_number = 2 * pl.frame;
    pic.decode_field_number = 2 * k;
    pic.display_position = 2 * pl.frame;
    pic.coding_position = field_position;
    pic.field_count = 2;
    pic.pic_struct = 0;
    pic.detail_ratio = fc.detail;
    // One draw scales sums 1 to 4 together, so the estimate is off by the same factor for all of
    // them while the intra sum stays exact.
    const double la = noise.around(0.1);
    const double best = std::min(fc.e_inter, fc.e_intra);
    pic.analysis_sums[0] = static_cast<int32_t>(fc.e_intra * mbs * 8);
    pic.analysis_sums[1] = static_cast<int32_t>(fc.e_inter * mbs * 8 * la);
    pic.analysis_sums[2] = pic.analysis_sums[1];
    pic.analysis_sums[3] = static_cast<int32_t>(best * mbs * 8 * la);
    pic.analysis_sums[4] = pic.analysis_sums[3];
    // HRD timing as the picture queue derives it.
    int c = field_position - cpb_anchor;
    // With two B pictures, frame 3 is coded second and gets 6 - 2 + 2 = 6, while frame 1 is coded
    // third and gets 2 - 4 + 2 = 0.
    int o = pic.display_position - field_position + reorder;
    int bound;
    // Within a group the bound is the removal time of the next picture, including any shift that
    // picture's negative output delay causes.
    if (k + 1 < n && order[static_cast<size_t>(k + 1)].group == pl.group) {
      bound = field_position + 2 - cpb_anchor;
      const int next_o =
          2 * order[static_cast<size_t>(k + 1)].frame - (field_position + 2) + reorder;
      if (next_o < 0) bound += next_o;
    } else {
      bound = c + 2;
    }
    // Output cannot precede removal, so a negative output delay becomes an earlier removal
    // instead.
    if (o < 0) {
      c += o;
      o = 0;
    }
    pic.cpb_removal_delay = c;
    pic.removal_bound = bound;
    pic.dpb_output_delay = o;

    hrd_check::AccessUnit au;
    au.buffering_period = (pic.flags & kPicBufferingPeriod) != 0;
    au.cpb_removal_delay = static_cast<uint32_t>(c);
    if (au.buffering_period)
      au.initial_cpb_removal_delay =
          static_cast<uint32_t>(rc_get_initial_cpb_delay(rc.get(), &pic));

    int q = rc_get_picture_qp(rc.get(), &pic);
    // Drawn once per picture, outside the retry loop, so that repeated tries differ only through
    // the QP.
    const double jitter = noise.around(0.08);
    const int released = (s.b_frames == 0 || s.pass == 2 || k >= n - 8) ? 1 : 0;
    const int queued = std::min(n - k - 1, 30);
    int64_t bits = 0;
    int encodes = 0;
    for (;;) {
      ++encodes;
      const Coded cd = code_picture(pl.type, q, fc, mbs, jitter);
      bits = cd.texture + cd.header + cd.other;
      rc_begin_picture(rc.get());
      CodingCounters slice;
      rc_begin_slice(rc.get(), &slice);
      slice.residual_bits = static_cast<uint32_t>(cd.texture);
      slice.header_bits = static_cast<uint32_t>(cd.header);
      slice.intra_mbs = cd.intra;
      slice.coded_inter_mbs = cd.coded;
      slice.uncoded_inter_mbs = cd.uncoded;
      // The skip marker 52 is reported as 51, the highest real QP.
      slice.qp_min = slice.qp_max = std::min(q, 51);
      slice.qp_sum = std::min(q, 51) * mbs;
      rc_end_slice(rc.get(), &slice);
      const int64_t over = rc_get_overflow_bits(rc.get(), &pic, bits, released, queued);
      // QP 52 ends the loop even if overflow remains. As q rises by at least 1 per try, the loop
      // must terminate.
      if (q >= 52 || over <= 0) break;
      // For 40000 bits, an overflow of 32000 raises the QP by 8, 22000 by 3 and 10000 by 1.
      const int step = over > 3 * bits / 4 ? 8 : (over > bits / 2 ? 3 : 1);
      q = std::min(q + step, 52);
    }
    if (encodes > 1) ++out.requant;
    rc_end_picture(rc.get(), &pic, bits, std::min(q, 51));
    const int64_t filler = 8 * static_cast<int64_t>(rc_get_filler_bytes(rc.get()));
    out.pictures.push_back({pl.type, q, bits, filler});
    au.bits = bits + filler;
    au.filler_bits = filler;
    out.stream.units.push_back(au);
    total += static_cast<double>(bits + filler);
    // Moved only after this picture's own delay has been computed from the old anchor.
    if (au.buffering_period) cpb_anchor = field_position;
    field_position += 2;
  }
  rc_destroy(rc.get());
  out.achieved_bps = total / (static_cast<double>(s.frames) / s.fps);
  out.target_bps = s.avg_bitrate;
  return out;
}

}  // namespace rc_synth
