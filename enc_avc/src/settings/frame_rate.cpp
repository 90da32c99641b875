/*
 * Brings the frame rate and the time base of the settings into agreement, and derives format codes
 * from the rate. Normalising snaps the rate first, then keeps the given time base if it matches to
 * a hundredth, or else replaces it. The remaining functions classify a rate by comparing rounded
 * integers, so small floating-point differences do not matter.
 */
#include "settings/frame_rate.h"

#include <cmath>

#include "common/profile_ids.h"
#include "common/encoder_params.h"
#include "common/rounding.h"

namespace {

// The one-segment rates: numerator 15000 (even k) or 12000 (odd k) over (k / 2) x 1001.
void normalise_one_segment(EncoderSettings* s) {
  double best_diff = 1000.0;
  int32_t best_num = 15000;
  int32_t best_den = 1001;
  for (int k = 0; k <= 20; ++k) {
    const int32_t num = (k & 1) ? 12000 : 15000;
    const int32_t den = (k / 2) * 1001;
    if (den == 0) continue;  // k 0 and 1 have no rate
    const double rate = static_cast<double>(num) / den;
    // Drops 12000 / 9009, about 1.33, the one candidate this low.
    if (rate <= 1.43) continue;
    const double diff = std::fabs(s->frame_rate - rate);
    if (diff < best_diff) {
      best_diff = diff;
      best_num = num;
      best_den = den;
    }
    // Close enough to stop: 6.0 ends at k 5, where 12000 / 2002 = 5.994 is 0.006 away.
    if (best_diff < 0.01) break;
  }
  s->time_scale = best_num;
  s->num_units_in_tick = best_den;
  s->frame_rate = static_cast<double>(best_num) / best_den;
}

// Rates within a hundredth of a broadcast rate become that rate exactly.
double snap_broadcast_rate(double frame_rate) {
  // 23.97 and 23.98 land on different integers, yet both mean 24000 / 1001.
  switch (rnd_even_i32(frame_rate * 100.0)) {
    case 2397:
    case 2398: return 24000.0 / 1001.0;
    case 2400: return 24.0;
    case 2500: return 25.0;
    case 2997: return 30000.0 / 1001.0;
    case 3000: return 30.0;
    case 5000: return 50.0;
    case 5994: return 60000.0 / 1001.0;
    case 6000: return 60.0;
    default: return frame_rate;
  }
}

}  // namespace

void api_normalise_frame_rate(EncoderSettings* s) {
  if (s == nullptr || !rnd_is_finite(s->frame_rate)) return;
  if (s->video_type == 16) normalise_one_segment(s);

  // Snapping comes before the time base is derived: 29.97 then yields 900900 units, where the raw
  // value would give 900901.
  s->frame_rate = snap_broadcast_rate(s->frame_rate);

  const double t = s->num_units_in_tick > 0
                       ? static_cast<double>(s->time_scale) / s->num_units_in_tick
                       : 0.0;

  // Also entered when no rate is given: the rate then comes from the time base, or both are set to
  // 25 (27000000 / 1080000).
  if (s->frame_rate <= 0.0 || rnd_half_even(s->frame_rate * 100.0) == rnd_half_even(t * 100.0)) {
    if (s->frame_rate > 0.0) return;  // the given time base stands
    if (s->num_units_in_tick < 1) {
      s->frame_rate = 25.0;
      s->num_units_in_tick = 1080000;
      s->time_scale = 27000000;
    } else {
      s->frame_rate = t;
    }
    return;
  }

  // A frame rate that disagrees with the time base: derive the time base from the rate.
  if (s->frame_rate <= 5.0) {
    // Scaling with the rate keeps num_units_in_tick near 2700000 however slow the rate: 2.0 gives
    // 5400000 / 2700000. With a fixed scale it would grow as the rate falls.
    s->time_scale = rnd_even_half_i32(s->frame_rate * 2700000.0);
    s->num_units_in_tick = rnd_even_half_i32(s->time_scale / s->frame_rate);
  } else {
    s->time_scale = 27000000;
    s->num_units_in_tick = rnd_even_half_i32(27000000.0 / s->frame_rate);
  }
}

int32_t api_frame_rate_code(double frame_rate) {
  // Rates above 1 also keep the quotient below 27000000, well within 32 bits.
  if (!(frame_rate > 1.0)) return 0;  // also NaN
  switch (rnd_even_half_i32(27000000.0 / frame_rate)) {
    case 450000: return 8;
    case 450450: return 7;
    case 540000: return 6;
    case 900000: return 5;
    case 900900: return 4;
    case 1080000: return 3;
    case 1125000: return 2;
    // 24000 / 1001 gives 1126125, while a rate typed as 23.976 gives 1126126.
    case 1126125:
    case 1126126: return 1;
    default: return 0;
  }
}

// An explicit format passes through; -1 asks for a choice. The rate decides first, and the height
// only for 24 fps (code 2) or an unlisted rate: 24 fps at height 576 gives 1. When neither settles
// it, the result is 5.
int32_t api_default_video_format(int32_t video_format, double frame_rate, int32_t height) {
  if (video_format != -1) return video_format;
  switch (api_frame_rate_code(frame_rate)) {
    case 1:
    case 4:
    case 5:
    case 7:
    case 8: return 2;
    case 3:
    case 6: return 1;
    default: break;
  }
  if (height == 288 || height == 576) return 1;
  if (height == 240 || height == 480) return 2;
  return 5;
}

void api_avc_intra_format_index(const EncoderSettings* s, EncoderParams* p) {
  if (s == nullptr || p == nullptr) return;
  if (!is_intra_class(p->VideoType)) return;
  // 0 is both the starting value and the index for 1080 lines at 29.97 with interlace_mode 2, so
  // an unmatched size, rate or mode also ends as 0.
  p->AvcIntraFormat = 0;
  const int32_t r = rnd_even_i32(s->frame_rate * 100.0);
  const int32_t w = s->def_horizontal_size;
  const int32_t h = s->def_vertical_size;
  if ((w == 960 || w == 1280) && h == 720) {
    switch (r) {
      case 5994: p->AvcIntraFormat = 5; break;
      case 5000: p->AvcIntraFormat = 6; break;
      case 2997: p->AvcIntraFormat = 7; break;
      case 2500: p->AvcIntraFormat = 8; break;
      case 2397:
      case 2398: p->AvcIntraFormat = 9; break;
      default: break;
    }
  } else if ((w == 1440 || w == 1920) && h == 1080) {
    if (s->interlace_mode == 2) {
      if (r == 2997) p->AvcIntraFormat = 0;
      else if (r == 2500) p->AvcIntraFormat = 1;
    } else if (s->interlace_mode == 0) {
      if (r == 2997) p->AvcIntraFormat = 2;
      else if (r == 2500) p->AvcIntraFormat = 3;
      else if (r == 2397 || r == 2398) p->AvcIntraFormat = 4;
    }
  }
}
