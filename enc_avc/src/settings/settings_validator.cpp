// The settings validator and the export that normalises and checks a host's settings record.
#include "settings/settings_validator.h"

#include <cstdint>

#include "settings/frame_rate.h"
#include "settings/level_hrd_checks.h"
#include "settings/profile_rules.h"
#include "common/rounding.h"
#include "settings/target_rules.h"
#include "settings/validator_printers.h"

namespace {

// Field rules consulted by the validator, in checking order, before and after the sample
// aspect ratio.
struct FieldRef {
  // Also the key under which val_check_field_rule is asked for the rule, so it has to match the
  // spelling of the field.
  const char* name;
  // A pointer to member lets one table serve whatever record is being checked. Its type restricts
  // the tables to int32_t fields; frame_rate, which is handled as a floating-point value, is
  // checked separately.
  int32_t EncoderSettings::*field;
};

// Builds the name and the member pointer from one token, so a table entry cannot name one field
// and check another.
#define VAL_FIELD(f) FieldRef{#f, &EncoderSettings::f}

// The order here is the order in which findings are reported and repairs are made. An entry moved
// to another place can see different values in the record.
constexpr FieldRef kRulesBeforeSar[] = {
    VAL_FIELD(profile_id),       VAL_FIELD(idr_interval),       VAL_FIELD(reordering_delay),
    VAL_FIELD(interlace_mode),   VAL_FIELD(frame_mbs_mode),     VAL_FIELD(def_horizontal_size),
    VAL_FIELD(def_vertical_size), VAL_FIELD(num_reference_frames), VAL_FIELD(rd_optimization),
    VAL_FIELD(max_l0_active),    VAL_FIELD(max_l1_active),      VAL_FIELD(quant_pI),
    VAL_FIELD(quant_pP),         VAL_FIELD(quant_pB),           VAL_FIELD(bit_rate_mode),
    VAL_FIELD(bit_rate_buffer_size), VAL_FIELD(bit_rate),       VAL_FIELD(max_bit_rate),
    VAL_FIELD(inter_search_shape), VAL_FIELD(entropy_coding_mode), VAL_FIELD(use_hadamard_transform),
};

// Kept apart from the other two tables because val_check_settings skips these two rules when a
// picture aspect ratio is given.
constexpr FieldRef kSarRules[] = {VAL_FIELD(sar_width), VAL_FIELD(sar_height)};

constexpr FieldRef kRulesAfterSar[] = {
    VAL_FIELD(video_format),          VAL_FIELD(video_full_range),       VAL_FIELD(num_units_in_tick),
    VAL_FIELD(time_scale),            VAL_FIELD(use_deblocking_filter),  VAL_FIELD(deblocking_alphaC0_offset),
    VAL_FIELD(deblocking_beta_offset), VAL_FIELD(bit_depth_luma),        VAL_FIELD(bit_depth_chroma),
    VAL_FIELD(chroma_format),         VAL_FIELD(write_au_delimiters),    VAL_FIELD(write_seq_end_code),
    VAL_FIELD(write_timestamps),      VAL_FIELD(timestamp_offset),       VAL_FIELD(vcsd_sensibility),
    VAL_FIELD(b_slice_reference),     VAL_FIELD(b_slice_pyramid),        VAL_FIELD(me_weighted_p_mode),
    VAL_FIELD(me_weighted_b_mode),    VAL_FIELD(fixed_i_position),       VAL_FIELD(isolated_gops),
};

#undef VAL_FIELD

// Runs a table of single-field rules in order. The rule checker gets the address of the field and
// may change it in place when its repair argument is set, so later rules and checks read the
// repaired value.
void check_field_rules(ValContext& c, EncoderSettings* s, const char* profile, const FieldRef* rules, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The picture size is always brought into range: the level checks divide by it.
    const bool always = rules[i].field == &EncoderSettings::def_horizontal_size ||
                        rules[i].field == &EncoderSettings::def_vertical_size;
    if (val_check_field_rule(profile, rules[i].name, &(s->*rules[i].field), c.repair || always, c.resources) != 0) {
      // The table checker reports through `resources` and not through the context, so its finding
      // is added to the count here. Without this the final result could be kCheckClean despite a
      // reported rule.
      ++c.errors;
    }
  }
}

// frame_rate and time_scale / num_units_in_tick must agree to the hundredth; a frame rate that
// is not a positive finite number is taken from the time base.
void check_frame_rate_consistency(EncoderSettings* s) {
  // Without a usable time base the rate is 0. A valid frame rate of 0.01 or more then differs from
  // it below, and the time base is filled in from the frame rate.
  const double rate = s->num_units_in_tick > 0 ? static_cast<double>(s->time_scale) / s->num_units_in_tick : 0.0;
  if (rnd_is_finite(s->frame_rate) && s->frame_rate > 0) {
    // Comparing whole hundredths keeps an exact time base next to a rounded frame rate. On a
    // mismatch the frame rate wins: 30.0 against a time base of 25 compares 3000 with 2500, and
    // num_units_in_tick becomes 27000000 / 30 = 900000. This happens with or without repair and is
    // not reported.
    if (rnd_trunc_i64(s->frame_rate * 100) != rnd_trunc_i64(rate * 100)) {
      s->time_scale = 27000000;
      s->num_units_in_tick = rnd_trunc_half_i32(27000000.0 / s->frame_rate);
    }
  } else if (s->num_units_in_tick >= 1) {
    s->frame_rate = rate;
  } else {
    // Neither source gives a rate, so both are set to 25 fps: 27000000 / 1080000 = 25.
    s->frame_rate = 25.0;
    s->time_scale = 27000000;
    s->num_units_in_tick = 1080000;
  }
}

// Reference frames against the GOP structure.
void check_gop_references(ValContext& c, EncoderSettings* s) {
  // Widened to 64 bits so that the arithmetic on an extreme delay cannot overflow.
  const int64_t r = s->reordering_delay;
  // References a pyramid needs, by integer division: a delay of 4 gives 3 / 2 + 2 = 3, a delay of
  // 8 gives 7 / 2 + 2 = 5.
  const int64_t pyramid_need = (r - 1) / 2 + 2;
  int64_t need = 0;
  // With an interval of 1 or less `need` stays 0 and the check passes. Otherwise the pyramid takes
  // precedence over plain reference B frames, and without either two references are needed with B
  // frames and one without.
  if (s->idr_interval > 1) {
    if (s->b_slice_pyramid != 0) {
      need = pyramid_need;
    } else if (s->b_slice_reference != 0) {
      need = r;
    } else {
      need = r > 1 ? 2 : 1;
    }
  }
  if (s->num_reference_frames >= need) return;
  // One branch is taken per call, and its repair drops the feature that asks for too many
  // references instead of raising num_reference_frames. The order matters: reference B frames come
  // first, then the pyramid, then a GOP without B frames, and B frames as such come last.
  if (s->b_slice_reference != 0 && r > s->num_reference_frames) {
    c.error("C037:H.264 Validation Error: reference B frames are not allowed for current configuration.");
    if (c.repair) {
      s->b_slice_reference = 0;
      s->b_slice_pyramid = 0;
    }
  } else if (s->b_slice_pyramid != 0 && pyramid_need > s->num_reference_frames) {
    c.error("C038:H.264 Validation Error: pyramidical coding is not allowed for current configuration.");
    if (c.repair) {
      s->b_slice_pyramid = 0;
      s->b_slice_reference = 0;
    }
  } else if (s->use_b_slices == 0 && r < 2) {
    c.error("C059:H.264 Validation Error: GOP length greater than 1 is not allowed for current configuration.");
    if (c.repair) {
      s->use_b_slices = 0;
      s->b_slice_reference = 0;
      // Without B frames the remaining need comes from P frames, so the repair makes the interval
      // 1, for which the need is 0.
      s->idr_interval = 1;
      s->reordering_delay = 1;
      s->b_slice_pyramid = 0;
    }
  } else {
    c.error("C039:H.264 Validation Error: B frames/slices are not allowed for current configuration.");
    if (c.repair) {
      s->reordering_delay = 1;
      s->use_b_slices = 0;
      s->b_slice_reference = 0;
      s->b_slice_pyramid = 0;
    }
  }
}

// Target frame rate in hundredths from the time base; 0 (no valid rate) without one.
int64_t time_base_hundredths(const EncoderSettings* s) {
  if (s->num_units_in_tick <= 0) return 0;
  return rnd_trunc_i64(static_cast<double>(s->time_scale) / s->num_units_in_tick * 100);
}

void check_pulldown(ValContext& c, EncoderSettings* s) {
  const int32_t p = s->video_pulldown_flag;
  // Other values of the flag place no demand on the frame rate or the interlace mode.
  if (p != 1 && p != 2 && p != 4 && p != 5) return;
  const int64_t f = time_base_hundredths(s);
  // The hundredths are truncated, so the exact rates match too: 30000/1001 gives 2997 and
  // 60000/1001 gives 5994.
  if (f != 2997 && f != 3000 && f != 5994 && f != 6000) {
    c.error("C045:H.264 Validation Error: Invalid target frame_rate/pulldown combination. Must be 29.97, 30, 59.94 "
            "or 60.");
    if (c.repair) s->video_pulldown_flag = 0;
  }
  if (s->interlace_mode == 1) {
    c.error("C033:H.264 Validation Error: Invalid interlace/pulldown combination. Must be progressive.");
    if (c.repair) s->interlace_mode = 2;
  }
}

// One buffer fullness value against 0..limit.
void check_fullness(ValContext& c, int32_t* value, int64_t limit, const char* unit, const char* format) {
  if (*value >= 0 && *value <= limit) return;
  c.error(format, 0, rnd_sat_i32(limit), unit);
  if (c.repair) *value = *value < 0 ? 0 : rnd_sat_i32(limit);
}

void check_buffer_fullness(ValContext& c, EncoderSettings* s) {
  // Fullness is checked for rate modes other than 1 and only with HRD maintenance on. The CBR
  // repair in val_check_settings can switch that on, so it has to run earlier.
  if (s->bit_rate_mode == 1 || s->hrd_maintain == 0) return;
  int64_t limit;
  const char* unit;
  if (s->vbv_buffer_units == 2) {
    // Without a peak rate the buffer holds no defined number of ticks.
    if (s->max_bit_rate <= 0) return;
    // Time to fill the buffer at the peak rate, in 90 kHz ticks, rounded to nearest. A buffer of
    // 2000000 bits at 4000000 bits per second gives 45000.
    limit = rnd_trunc_i64(static_cast<double>(s->bit_rate_buffer_size) * 90000.0 / s->max_bit_rate + 0.5);
    unit = "(90kHz)";
  } else if (s->vbv_buffer_units == 1) {
    limit = s->bit_rate_buffer_size;
    unit = "bits";
  } else {
    limit = 100;
    unit = "percent";
  }
  check_fullness(c, &s->vbv_buffer_fullness, limit, unit,
                 "C041:H.264 Validation Error: initial buffer fullness must be between %d and %d %s.");
  check_fullness(c, &s->vbv_buffer_fullness_trg, limit, unit,
                 "C042:H.264 Validation Error: target buffer fullness must be between %d and %d %s.");
}

// The smallest n from 4 upward with x <= 2^n, at most 16.
int32_t log2_size_for(int64_t x) {
  // 16 gives 4, 17 gives 5 and 65535 gives 16. The cap ends the loop for larger values.
  int32_t n = 4;
  while (n < 16 && x > (int64_t{1} << n)) ++n;
  return n;
}

// Expects a value already found out of range: one below `least` is raised to it, and one that is
// not must be above 16 and is lowered to 16. A value within the range would wrongly become 16.
void repair_log2(int32_t* value, int32_t least) { *value = *value < least ? least : 16; }

}  // namespace

// Works through the record in one pass, single fields first, then relations between fields, level
// and HRD, target format, and the sizes derived from the GOP last. Each repair is written to the
// record at once, so a check must stand after those whose repairs it depends on.
int32_t val_check_settings(ResourceCallback resources, EncoderSettings* s, CheckOptions options, int32_t /*reserved*/) {
  ValContext c = val_make_context(resources, (options & kCheckRepair) != 0);
  if (s == nullptr) {
    c.err("C000:H.264 Validation Check: No settings given.");
    return kCheckFindings;
  }
  const char* profile = val_profile_name(s->profile_id);

  check_field_rules(c, s, profile, kRulesBeforeSar, sizeof(kRulesBeforeSar) / sizeof(kRulesBeforeSar[0]));
  // A value of 1 or more in either pic_ar field is enough to skip both sample aspect ratio rules.
  if (s->pic_ar_x < 1 && s->pic_ar_y < 1) check_field_rules(c, s, profile, kSarRules, 2);
  check_field_rules(c, s, profile, kRulesAfterSar, sizeof(kRulesAfterSar) / sizeof(kRulesAfterSar[0]));

  // Runs after the rules that may repair num_units_in_tick and time_scale, and before the pulldown
  // and target checks that read the time base.
  check_frame_rate_consistency(s);

  if (s->bit_rate_mode == 0 && s->hrd_maintain == 0) {
    c.error("C062:H.264 Validation Error: hrd_maintain must be 1 for CBR encoding.");
    if (c.repair) s->hrd_maintain = 1;
  }
  if (s->profile_id == 0) {
    if (s->me_weighted_p_mode != 0) {
      c.error("C047:H.264 Validation Error: weighted prediction is not allowed for current configuration.");
      if (c.repair) s->me_weighted_p_mode = 0;
    }
    if (s->me_weighted_b_mode != 0) {
      c.error("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.");
      if (c.repair) s->me_weighted_b_mode = 0;
    }
  }
  if (s->reordering_delay == 1 && s->me_weighted_b_mode != 0) {
    c.error("C048:H.264 Validation Error: weighted bi-prediction is not allowed for current configuration.");
    if (c.repair) s->me_weighted_b_mode = 0;
  }
  // Type 2 derives output order from decoding order, which B frames break. A delay above 1 means B
  // frames are in use.
  if (s->reordering_delay > 1 && s->pic_order_cnt_type == 2) {
    c.error("C054:H.264 Validation Error: pic_order_cnt_type 2 is not allowed for video streams with B frames.");
    if (c.repair) s->pic_order_cnt_type = 0;
  }
  if (s->idr_interval < s->min_idr_interval) {
    c.error("C050:H.264 Validation Error: min_idr_interval must be less than or equal to idr_interval.");
    if (c.repair) s->min_idr_interval = s->idr_interval;
  }
  if (s->max_quant < s->min_quant) {
    c.error("C051:H.264 Validation Error: min_quant must be less than or equal to max_quant.");
    if (c.repair) s->min_quant = s->max_quant;
  }
  if (s->buffering < s->encoding_buffering) {
    c.error("C060:H.264 Validation Error: encoding_buffering must be less than or equal to buffering.");
    if (c.repair) s->encoding_buffering = s->buffering;
  }
  // A frame_mbs_mode of 0 stands for frame macroblocks only, which H.264 does not combine with
  // field or interlaced coding.
  if (s->interlace_mode != 0 && s->frame_mbs_mode == 0) {
    c.error("C057:H.264 Validation Error: Invalid interlace_mode/frame_mbs_mode combination.");
    if (c.repair) s->frame_mbs_mode = 1;
  }

  if (val_check_pair_rule(profile, "interlace_mode", &s->interlace_mode, "b_slice_reference", &s->b_slice_reference,
                          c.repair, resources) != 0) {
    ++c.errors;
  }
  if (val_check_pair_rule(profile, "interlace_mode", &s->interlace_mode, "b_slice_pyramid", &s->b_slice_pyramid,
                          c.repair, resources) != 0) {
    ++c.errors;
  }
  if (s->bit_rate_mode == 2 && s->hrd_maintain != 0 &&
      val_check_pair_rule(profile, "bit_rate", &s->bit_rate, "max_bit_rate", &s->max_bit_rate, c.repair,
                          resources) != 0) {
    ++c.errors;
  }

  // The GOP repairs can change the delay, the IDR interval and the B frame switches, so they
  // precede the level and HRD check, which then gets the reduced record.
  check_gop_references(c, s);
  val_check_level_and_hrd(c, s, profile, (options & kCheckDeriveLevel) != 0);
  check_pulldown(c, s);

  if (s->reordering_delay < 4 && s->b_slice_pyramid != 0) {
    c.error("C034:H.264 Validation Error: Invalid b_slice_pyramid/reordering_delay combination. Must be disabled.");
    if (c.repair) s->b_slice_pyramid = 0;
  }
  // Computed only now because check_pulldown may have changed interlace_mode, which the row count
  // takes as input.
  const int64_t mb_rows = val_frame_mb_rows(s->def_vertical_size, s->interlace_mode);
  if (s->slice_arg > mb_rows) {
    c.error("C052:H.264 Validation Error: number of slices must be less or equal than %d.", rnd_sat_i32(mb_rows));
    if (c.repair) s->slice_arg = rnd_sat_i32(mb_rows);
  }
  // Bit 0x01 also triggers the warning but is kept; the repair clears 0x80 and 0x100.
  if (s->hrd_maintain == 0 && (s->vui_flags & (0x01 | 0x80 | 0x100)) != 0) {
    c.wrn("C061:H.264 Validation Warning: HRD info will not be available in coded bitstream.");
    if (c.repair) s->vui_flags &= ~(0x80 | 0x100);
  }
  if (s->video_type < 0 || s->video_type > 25) {
    c.wrn("C031:H.264 Validation Warning: unknown video type %d.", s->video_type);
  }
  check_buffer_fullness(c, s);
  // Must precede the check for disabled intra modes. A baseline record with only 8x8 intra enabled
  // loses it here, and the next check then turns 16x16 on.
  if ((s->profile_id < 3 || s->profile_id > 6) && (s->enable_intra_8x8 != 0 || s->enable_inter_8x8 != 0)) {
    c.error("C052:H.264 Validation Error: 8x8 intra prediction is only allowed for high profile.");
    if (c.repair) {
      s->enable_intra_8x8 = 0;
      s->enable_inter_8x8 = 0;
    }
  }
  if (s->enable_intra_16x16 == 0 && s->enable_intra_8x8 == 0 && s->enable_intra_4x4 == 0) {
    c.error("C053:H.264 Validation Error: all intra prediction modes are disabled.");
    if (c.repair) s->enable_intra_16x16 = 1;
  }

  val_check_target_rules(c, s);

  // The sizes come after the target rules, which may lower the delay or the IDR values. A delay of
  // 3 gives 12 and needs 4 bits; a delay of 10 gives 40 and needs 6.
  const int32_t poc_least = log2_size_for(4 * static_cast<int64_t>(s->reordering_delay));
  if (s->log2_max_poc < poc_least || s->log2_max_poc > 16) {
    c.error("C050:H.264 Validation Error: log2_max_poc should be in the range of [%d..16] for reordering delay %d.",
            poc_least, s->reordering_delay);
    if (c.repair) repair_log2(&s->log2_max_poc, poc_least);
  }
  // Frames from one IDR picture to the next. Frequency 2 with interval 250 gives 500 and needs 9
  // bits; a frequency below 1 sets no such distance, so 65535 is taken, which needs all 16.
  const int64_t frames = s->idr_frequency < 1 ? 65535 : static_cast<int64_t>(s->idr_frequency) * s->idr_interval;
  const int32_t frame_num_least = log2_size_for(frames);
  if (s->log2_max_frame_num < frame_num_least || s->log2_max_frame_num > 16) {
    c.error("C051:H.264 Validation Error: log2_max_frame_num should be in the range of [%d..16] for IDR "
            "frequency/interval %d/%d.",
            frame_num_least, s->idr_frequency, s->idr_interval);
    if (c.repair) repair_log2(&s->log2_max_frame_num, frame_num_least);
  }

  if (c.errors == 0) return kCheckClean;
  c.err("C001:H.264 Validation Check: %d error(s) found.", c.errors);
  if (!c.repair) return kCheckFindings;
  c.inf("C002:H.264 Validation Check: parameters have been adjusted.");
  return kCheckRepaired;
}

int32_t val_check_host_settings(ResourceCallback resources, EncoderSettings* settings, uint32_t options,
                                int32_t reserved) {
  // Done whatever the options say, so the host's record can change in a check without repair. A
  // null record is passed on and reported by val_check_settings.
  if (settings != nullptr) api_normalise_frame_rate(settings);
  return val_check_settings(resources, settings, options, reserved);
}
