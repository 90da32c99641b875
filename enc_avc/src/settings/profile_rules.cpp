// Profile rule tables of the settings validator and their checkers.
#include "settings/profile_rules.h"

#include "common/rounding.h"
#include "settings/validator_printers.h"

namespace {

// Builds the per-profile limits of encoder settings at compile time and checks single values or
// pairs of values against them. One compact list of field specs is expanded into a flat table with
// a row per profile and field, and two smaller tables tie one field to another. The checkers scan
// these tables by name and stop at a row whose profile is null. On a violation they report first,
// then optionally repair the value in place, and return the id of the broken rule, or 0 when
// nothing is broken.
constexpr int kProfiles = 6;
// The position here is the profile index used by the masks and the spec arrays, and it is not the
// profile_id: High sits at index 2 but has id 3. Reordering the names means reordering the masks
// too.
constexpr const char* kProfileNames[kProfiles] = {"Baseline", "Main", "High", "High10", "High422", "High444"};

// Profile masks of the rule overrides.
constexpr unsigned kBaseline = 1, kMain = 2, kHigh = 4, kHigh10 = 8, kHigh422 = 16, kHigh444 = 32;

// Inclusive range plus a default. The default is accepted in its own right by
// val_check_field_rule, and the value kOpenRule in its place switches the check off.
struct Limits {
  int32_t def, min, max;
};

// The rule of one field in every profile.
struct FieldSpec {
  // Both by_profile and present are indexed like kProfileNames. Limits of a profile whose present
  // flag is false stay stored but never reach the table.
  const char* field;
  int32_t id;
  Limits by_profile[kProfiles];
  bool present[kProfiles];

  // The same field with `l` in the profiles of `mask`.
  constexpr FieldSpec with(unsigned mask, Limits l) const {
    // Works on a copy, so calls can be chained inside a constant expression; where masks overlap,
    // the later call wins. For num_reference_frames, Baseline gets default 1 and range 1 to 16,
    // Main and High get 2 to 16, and the other three keep 0 to 16.
    FieldSpec f = *this;
    for (int p = 0; p < kProfiles; ++p) {
      if (mask & (1u << p)) f.by_profile[p] = l;
    }
    return f;
  }
  // The same field without a row in the profiles of `mask`.
  constexpr FieldSpec without(unsigned mask) const {
    FieldSpec f = *this;
    for (int p = 0; p < kProfiles; ++p) {
      if (mask & (1u << p)) f.present[p] = false;
    }
    return f;
  }
};

// Starts with the same limits in all six profiles, each present; with() and without() then carve
// out the exceptions.
constexpr FieldSpec rule(const char* field, int32_t id, int32_t def, int32_t min, int32_t max) {
  FieldSpec f{field, id, {}, {}};
  for (int p = 0; p < kProfiles; ++p) {
    f.by_profile[p] = Limits{def, min, max};
    f.present[p] = true;
  }
  return f;
}

// The field still gets rows, so a lookup finds it, but val_check_field_rule returns 0 before
// looking at min and max.
constexpr FieldSpec open_rule(const char* field, int32_t id, int32_t min = 0, int32_t max = 0) {
  return rule(field, id, kOpenRule, min, max);
}

// Each id is what the checker returns on a violation, so it must not be 0. Equal min and max pin a
// field to one value, as with reordering_delay at 1 in Baseline. The lookup returns the first
// match, so a second spec for the same field would be ignored.
constexpr FieldSpec kFieldSpecs[] = {
    rule("profile_id", 10001, 0, 0, 0)
        .with(kMain, {1, 1, 1})
        .with(kHigh, {3, 3, 3})
        .with(kHigh10, {4, 4, 4})
        .with(kHigh422, {5, 5, 5})
        .with(kHigh444, {6, 6, 6}),
    rule("idr_interval", 10003, 33, 0, 300),
    rule("reordering_delay", 10004, 3, 1, 11).with(kBaseline, {1, 1, 1}),
    rule("use_b_slices", 10005, 1, 0, 1).with(kBaseline, {0, 0, 0}),
    rule("interlace_mode", 10006, 1, 0, 2).with(kBaseline, {0, 0, 0}),
    rule("def_horizontal_size", 10007, 352, 16, 4096),
    rule("def_vertical_size", 10008, 288, 16, 2304),
    rule("frame_rate", 10009, 25, 7, 172),
    rule("num_reference_frames", 10010, 2, 0, 16).with(kBaseline, {1, 1, 16}).with(kMain | kHigh, {2, 2, 16}),
    rule("search_range", 10011, 32, 16, 2048),
    rule("rd_optimization", 10012, 0, 0, 1),
    rule("max_l0_active", 10013, 0, 0, 31),
    rule("max_l1_active", 10014, 0, 0, 31),
    rule("quant_pI", 10015, 28, 0, 51),
    rule("quant_pP", 10016, 30, 0, 51),
    rule("quant_pB", 10017, 32, 0, 51),
    rule("bit_rate_mode", 10018, 0, 0, 3),
    open_rule("bit_rate_buffer_size", 10019),
    open_rule("bit_rate", 10020),
    open_rule("max_bit_rate", 10021),
    rule("inter_search_shape", 10022, 0, 0, 1),
    rule("entropy_coding_mode", 10023, 1, 0, 1).with(kBaseline, {0, 0, 0}),
    rule("use_hadamard_transform", 10024, 1, 0, 1).with(kBaseline, {0, 0, 1}),
    rule("sar_width", 10025, 1, 1, 1024),
    rule("sar_height", 10026, 1, 1, 1024),
    rule("video_format", 10027, 2, -1, 5),
    rule("video_full_range", 10028, 0, 0, 1),
    rule("num_units_in_tick", 10029, 1001, 1, 27000000),
    rule("time_scale", 10030, 30000, 1, 27000000),
    open_rule("vbv_buffer_fullness", 10031),
    open_rule("vbv_buffer_fullness_trg", 10032),
    rule("vbv_buffer_units", 10033, 0, 0, 2),
    rule("use_deblocking_filter", 10064, 1, 0, 1),
    rule("deblocking_alphaC0_offset", 10065, -2, -6, 6),
    rule("deblocking_beta_offset", 10066, -1, -6, 6),
    rule("video_type", 10451, 0, 0, 25),
    rule("video_pulldown_flag", 10452, 0, 0, 5),
    rule("stream_type", 10553, 2, 0, 3),
    rule("frame_mbs_mode", 10554, 0, 0, 1).with(kBaseline, {0, 0, 0}),
    rule("bit_depth_luma", 10561, 8, 0, 8).with(kHigh10 | kHigh422 | kHigh444, {8, 0, 10}),
    rule("bit_depth_chroma", 10562, 8, 0, 8).with(kHigh10 | kHigh422 | kHigh444, {8, 0, 10}),
    rule("chroma_format", 10563, 2, 2, 2)
        .with(kHigh | kHigh10, {2, 1, 2})
        .with(kHigh422, {2, 1, 3})
        .with(kHigh444, {2, 1, 4}),
    rule("write_au_delimiters", 10579, 0, 0, 1),
    rule("write_seq_end_code", 10580, 0, 0, 1),
    rule("write_timestamps", 10581, 0, 0, 1),
    rule("timestamp_offset", 10582, 0, 0, 9999999),
    rule("vcsd_sensibility", 10583, 50, 0, 100),
    rule("slice_mode", 10584, 0, 0, 1),
    rule("slice_arg", 10585, 0, 0, 144),
    rule("b_slice_reference", 10586, 0, 0, 1),
    rule("b_slice_pyramid", 10587, 0, 0, 1),
    rule("cb_offset", 10588, 0, -51, 51).with(kBaseline, {0, -12, 12}),
    rule("cr_offset", 10589, 0, -51, 51).with(kBaseline, {0, -12, 12}),
    rule("me_subpel_mode", 10590, 0, 0, 2),
    open_rule("me_weighted_p_mode", 10591),
    open_rule("me_weighted_b_mode", 10592),
    rule("enable_fast_intra_decisions", 10593, 0, 0, 1),
    rule("enable_fast_inter_decisions", 10594, 0, 0, 1),
    open_rule("pic_ar_x", 10595, 0, 1),
    open_rule("pic_ar_y", 10596, 0, 1),
    rule("calc_quality", 10597, 0, 0, 1),
    rule("cpu_opt", 10598, 0, 0, 6),
    rule("num_threads", 10599, 0, 0, 16),
    rule("field_order", 10901, 0, 0, 1),
    rule("fast_rd_optimization", 11152, 0, 0, 1),
    rule("fixed_i_position", 10902, 0, 0, 1).without(kHigh10),
    rule("isolated_gops", 10903, 0, 0, 1).without(kHigh10),
};

constexpr int count_field_rules() {
  int n = 0;
  for (int p = 0; p < kProfiles; ++p) {
    for (const FieldSpec& f : kFieldSpecs) n += f.present[p] ? 1 : 0;
  }
  return n;
}
// Ties the array size to the specs: 67 specs in 6 profiles, less the two High10 rows removed by
// without(), give 400. A new field present in every profile raises the constant by 6.
static_assert(count_field_rules() == kProfileFieldRules, "one row per profile and field");

// Rows come out grouped by profile, in spec order within each. The extra element holds the end
// marker that the scans rely on.
constexpr std::array<ProfileFieldRule, kProfileFieldRules + 1> make_field_rules() {
  std::array<ProfileFieldRule, kProfileFieldRules + 1> t{};
  int n = 0;
  for (int p = 0; p < kProfiles; ++p) {
    for (const FieldSpec& f : kFieldSpecs) {
      if (!f.present[p]) continue;
      const Limits& l = f.by_profile[p];
      t[n++] = ProfileFieldRule{kProfileNames[p], f.field, l.def, l.min, l.max, f.id};
    }
  }
  t[n] = ProfileFieldRule{nullptr, nullptr, 0, 0, 0, 0};
  return t;
}

constexpr auto kFieldRules = make_field_rules();

// Yields 12 rows: three profiles, two nonzero interlace modes and two B-slice fields, each forced
// to 0. The id is that of interlace_mode, the condition, although a repair changes the B-slice
// field.
constexpr std::array<ProfilePairRule, kProfilePairRules + 1> make_pair_rules_table() {
  std::array<ProfilePairRule, kProfilePairRules + 1> t{};
  int n = 0;
  // Covers Baseline, Main and High only; the higher profiles have no pair rows, so these
  // combinations pass there.
  for (int p = 0; p < 3; ++p) {
    for (int32_t interlace = 1; interlace <= 2; ++interlace) {
      t[n++] = ProfilePairRule{kProfileNames[p], "interlace_mode", interlace, "b_slice_reference", 0, 10006};
      t[n++] = ProfilePairRule{kProfileNames[p], "interlace_mode", interlace, "b_slice_pyramid", 0, 10006};
    }
  }
  t[n] = ProfilePairRule{nullptr, nullptr, 0, nullptr, 0, 0};
  return t;
}

constexpr auto kPairRules = make_pair_rules_table();

// Returns a pointer into the static table, or null when the profile has no such row, for example
// fixed_i_position in High10. Callers take null as no restriction.
const ProfileFieldRule* find_field_rule(const char* profile, const char* field) {
  for (const ProfileFieldRule& r : ProfileRestrictionTable) {
    if (r.profile == nullptr) break;
    if (val_names_equal(r.profile, profile) && val_names_equal(r.field, field)) return &r;
  }
  return nullptr;
}

bool pair_row_matches(const ProfilePairRule& r, const char* profile, const char* field1, int32_t value1,
                      const char* field2) {
  return r.value1 == value1 && val_names_equal(r.profile, profile) && val_names_equal(r.field1, field1) &&
         val_names_equal(r.field2, field2);
}

// Takes no value, unlike the pair match, because a ratio applies whatever the first field holds.
bool ratio_row_matches(const ProfileRatioRule& r, const char* profile, const char* field1, const char* field2) {
  return val_names_equal(r.profile, profile) && val_names_equal(r.field1, field1) && val_names_equal(r.field2, field2);
}

}  // namespace

const std::array<ProfileFieldRule, kProfileFieldRules + 1> ProfileRestrictionTable = kFieldRules;
const std::array<ProfilePairRule, kProfilePairRules + 1> ProfilePairRuleTable = kPairRules;
// Each row demands that the first field be at most factor times the second.
const std::array<ProfileRatioRule, kProfileRatioRules + 1> ProfileRatioRuleTable = {{
    {"Baseline", "bit_rate", "max_bit_rate", 1, 10020},
    {"Main", "bit_rate", "max_bit_rate", 1, 10020},
    {"High", "bit_rate", "max_bit_rate", 1, 10020},
    {nullptr, nullptr, nullptr, 0, 0},
}};

const char* val_profile_name(int32_t profile_id) {
  // Id 2 and any unknown id fall back to Baseline. Checking profile_id under that name then fails,
  // since Baseline requires 0, and a repair sets it to 0.
  switch (profile_id) {
    case 1: return "Main";
    case 3: return "High";
    case 4: return "High10";
    case 5: return "High422";
    case 6: return "High444";
    default: return "Baseline";
  }
}

// The id is returned even after a successful repair, so a nonzero result means a violation was
// found, not that the value is still bad.
int32_t val_check_field_rule(const char* profile, const char* field, int32_t* value, bool repair,
                             ResourceCallback resources) {
  const ProfileFieldRule* r = find_field_rule(profile, field);
  if (r == nullptr || r->def == kOpenRule) return 0;
  if ((*value >= r->min && *value <= r->max) || *value == r->def) return 0;
  val_report_field_rule(profile, field, resources);
  // Clamps to the nearer limit rather than to the default: search_range 8 becomes 16 and 3000
  // becomes 2048.
  if (repair) *value = *value < r->min ? r->min : r->max;
  return r->id;
}

void val_report_field_rule(const char* profile, const char* field, ResourceCallback resources) {
  const ProfileFieldRule* r = find_field_rule(profile, field);
  if (r == nullptr) return;
  // A pinned field gets the "must be" wording, such as chroma_format 2 in Main, instead of a range
  // with equal ends.
  if (r->min == r->max) {
    val_table_printer(resources)("C012:H.264 Validation Error: In '%s' profile,'%s' must be %d.", profile, field,
                                 r->def);
  } else {
    val_table_printer(resources)("C011:H.264 Validation Error: In '%s' profile, '%s' must be in the range [%d, %d].",
                                 profile, field, r->min, r->max);
  }
}

// The two kinds of rule repair opposite sides: a pair rule overwrites value2, while a ratio rule
// lowers value1.
int32_t val_check_pair_rule(const char* profile, const char* field1, int32_t* value1, const char* field2,
                            int32_t* value2, bool repair, ResourceCallback resources) {
  for (const ProfilePairRule& r : ProfilePairRuleTable) {
    if (r.profile == nullptr) break;
    if (!pair_row_matches(r, profile, field1, *value1, field2)) continue;
    // The first matching pair row decides the result, so the ratio table is not consulted after
    // it.
    if (*value2 == r.value2) return 0;
    val_report_pair_rule(profile, field1, *value1, field2, resources);
    if (repair) *value2 = r.value2;
    return r.id;
  }
  for (const ProfileRatioRule& r : ProfileRatioRuleTable) {
    if (r.profile == nullptr) break;
    if (!ratio_row_matches(r, profile, field1, field2)) continue;
    // Widened to 64 bits before multiplying so that a large second value cannot overflow. With
    // bit_rate 6000 and max_bit_rate 4000 the bound is 4000, so the check returns 10020 and a
    // repair lowers bit_rate to 4000.
    const int64_t bound = static_cast<int64_t>(r.factor) * *value2;
    if (*value1 <= bound) return 0;
    val_report_pair_rule(profile, field1, *value1, field2, resources);
    if (repair) *value1 = rnd_sat_i32(bound);
    return r.id;
  }
  return 0;
}

// Repeats the table search from the names and value1, so it must be given the value that triggered
// the rule. It prints nothing if no row matches.
void val_report_pair_rule(const char* profile, const char* field1, int32_t value1, const char* field2,
                          ResourceCallback resources) {
  const HostPrintFunction print = val_table_printer(resources);
  bool matched = false;
  for (const ProfilePairRule& r : ProfilePairRuleTable) {
    if (r.profile == nullptr) break;
    if (!pair_row_matches(r, profile, field1, value1, field2)) continue;
    print("C013:H.264 Validation Error: In '%s' profile, '%s' must be %d if '%s' is %d.", profile, field2, r.value2,
          field1, value1);
    matched = true;
  }
  // Ratio messages are a fallback, printed only when no pair row applied.
  if (matched) return;
  for (const ProfileRatioRule& r : ProfileRatioRuleTable) {
    if (r.profile == nullptr) break;
    if (!ratio_row_matches(r, profile, field1, field2)) continue;
    // A factor of 1 drops the multiplier from the message; every ratio row in the table currently
    // takes this branch.
    if (r.factor == 1) {
      print("C014:H.264 Validation Error: In '%s' profile, '%s' must be in the range [0,'%s'].", profile, field1,
            field2);
    } else {
      print("C015:H.264 Validation Error: In '%s' profile, '%s' must be in the range [0,'%s' * %i].", profile, field1,
            field2, r.factor);
    }
  }
}
