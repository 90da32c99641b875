// Profile rule tables of the settings validator and their checkers: per profile and field the
// allowed range, required pairs of values, and bounded ratios of two fields.
#pragma once

#include <array>
#include <cstdint>

#include "enc_avc.h"

// Default of a field without restriction in a profile.
inline constexpr int32_t kOpenRule = -9999999;

struct ProfileFieldRule {
  const char* profile;  // "Baseline", "Main", "High", "High10", "High422", "High444"
  const char* field;    // EncoderSettings field name
  int32_t def;          // kOpenRule: no restriction
  int32_t min;
  int32_t max;
  int32_t id;           // non-zero parameter number returned for a finding
};

// Field 1 at value 1 requires field 2 at value 2.
struct ProfilePairRule {
  const char* profile;
  const char* field1;
  int32_t value1;
  const char* field2;
  int32_t value2;
  int32_t id;
};

// Field 1 at most factor x field 2.
struct ProfileRatioRule {
  const char* profile;
  const char* field1;
  const char* field2;
  int32_t factor;
  int32_t id;
};

inline constexpr int kProfileFieldRules = 400;
inline constexpr int kProfilePairRules = 12;
inline constexpr int kProfileRatioRules = 3;

// Each table ends with a row whose texts are null.
extern const std::array<ProfileFieldRule, kProfileFieldRules + 1> ProfileRestrictionTable;
extern const std::array<ProfilePairRule, kProfilePairRules + 1> ProfilePairRuleTable;
extern const std::array<ProfileRatioRule, kProfileRatioRules + 1> ProfileRatioRuleTable;

// Profile name of the rule rows for a profile_id; values without a profile of their own (2
// included) select "Baseline".
const char* val_profile_name(int32_t profile_id);

// 0, or the row id when the value breaks the row of (profile, field): the finding is printed
// and, with `repair`, the value set to min when below it, else to max. Values within min..max
// and values equal to the row's default pass; so does every value of an open row or a field
// without a row.
int32_t val_check_field_rule(const char* profile, const char* field, int32_t* value, bool repair,
                             ResourceCallback resources);
void val_report_field_rule(const char* profile, const char* field, ResourceCallback resources);

// 0, or the row id: the first pair row of (profile, field 1, field 2) for the current value 1
// decides whether value 2 must change; without one, the ratio row of (profile, field 1,
// field 2) bounds value 1 by factor x value 2.
int32_t val_check_pair_rule(const char* profile, const char* field1, int32_t* value1, const char* field2,
                            int32_t* value2, bool repair, ResourceCallback resources);
void val_report_pair_rule(const char* profile, const char* field1, int32_t value1, const char* field2,
                          ResourceCallback resources);
