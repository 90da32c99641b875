// Level tables of the settings validator and the level, frame size/rate, reference-frame and
// HRD checks.
#include "settings/level_hrd_checks.h"

#include <algorithm>
#include <cmath>

#include "common/hrd_scale.h"
#include "common/level_limits.h"
#include "common/rounding.h"

namespace {

// Levels in table order: 1b between 1.0 and 1.1.
constexpr int kLevels = 16;

// The validator's own level values (bit rates VCL; CPB and DPB in bytes; search range in
// pixels). The DPB size of level 4.2 is that of levels 4 and 4.1.
struct LevelValues {
  // The five values after the level are picked by position in level_value_of, whose case numbers
  // follow kValueFields. A new column needs a case, a field name and sixteen more rows in
  // kLevelValueRows.
  int32_t level, bit_rate, max_bit_rate, cpb_bytes, max_dpb, search_range;
};
// Rows run from the lowest level to the highest, with 16 (level 1b) second, and no column ever
// falls from one row to the next. The searches return the first row that is large enough, so this
// order is what makes their answer the lowest level.
constexpr LevelValues kLevelValues[kLevels] = {
    {10, 64000, 64000, 21875, 152064, 63},
    {16, 128000, 128000, 43750, 152064, 63},
    {11, 192000, 192000, 62500, 345600, 127},
    {12, 384000, 384000, 125000, 912384, 127},
    {13, 768000, 768000, 250000, 912384, 127},
    {20, 2000000, 2000000, 250000, 912384, 127},
    {21, 4000000, 4000000, 500000, 1824768, 255},
    {22, 4000000, 4000000, 500000, 3110400, 255},
    {30, 10000000, 10000000, 1250000, 3110400, 255},
    {31, 14000000, 14000000, 1750000, 6912000, 511},
    {32, 20000000, 20000000, 2500000, 7864320, 511},
    {40, 20000000, 20000000, 3125000, 12582912, 511},
    {41, 50000000, 50000000, 7812500, 12582912, 511},
    {42, 50000000, 50000000, 7812500, 12582912, 511},
    {50, 135000000, 135000000, 16875000, 42393600, 511},
    {51, 240000000, 240000000, 30000000, 70778880, 511},
};

// The position of a name here is the field number passed to level_value_of, so both must change
// together.
constexpr const char* kValueFields[5] = {"bit_rate", "max_bit_rate", "bit_rate_buffer_size", "max_dpb",
                                         "search_range"};

constexpr int32_t level_value_of(const LevelValues& l, int field) {
  switch (field) {
    case 0: return l.bit_rate;
    case 1: return l.max_bit_rate;
    case 2: return l.cpb_bytes;
    case 3: return l.max_dpb;
    default: return l.search_range;
  }
}

// Writes one block of sixteen rows per field, 5 x 16 = 80, so row f x 16 + l holds field f of
// level l. Inside a block the levels keep their ascending order, which val_find_min_level and
// val_find_level_for_value depend on.
constexpr std::array<LevelValueRow, kLevelValueRows + 1> make_value_table() {
  std::array<LevelValueRow, kLevelValueRows + 1> t{};
  int n = 0;
  for (int f = 0; f < 5; ++f) {
    for (int l = 0; l < kLevels; ++l) {
      t[n++] = LevelValueRow{"level_id", kLevelValues[l].level, kValueFields[f], level_value_of(kLevelValues[l], f)};
    }
  }
  // The null row ends the table; the loops over it stop at a null field.
  t[n] = LevelValueRow{nullptr, 0, nullptr, 0};
  return t;
}

// Example frame sizes in macroblocks; each level has a row for every size up to its MaxFS.
constexpr int32_t kExampleSizes[30] = {48,   99,   300,  330,  396,  660,  792,   1200,  1320,  1350,
                                       1584, 1620, 1900, 3072, 3600, 3680, 4800,  5120,  5280,  6336,
                                       7500, 8160, 8192, 8704, 12288, 19200, 21696, 22080, 32768, 36864};

// Rows whose rate is not MaxMBPS / size rounded to one decimal.
struct RateOverride {
  // An override is matched on the exact pair of level and example size, and it replaces the
  // computed rate after the 172.0 cap.
  int32_t level, size;
  double rate;
};
// For example, level 4 with the standard's MaxMBPS of 245760 gives 245760 / 3680 = 66.8 by the
// general rule, and the first entry turns that into 66.82.
constexpr RateOverride kRateOverrides[5] = {
    {40, 3680, 66.82}, {41, 3680, 66.82}, {42, 3072, 172.0}, {42, 3680, 142.0}, {50, 3680, 160.24},
};

// Produces the rows level by level, with sizes rising inside a level. val_check_frame_size_rate
// needs both properties: it takes the previous row as the lower edge of a band and spots a level's
// last row by looking one row ahead.
constexpr std::array<LevelFrameRateRow, kLevelFrameRateRows + 1> make_frame_rate_table() {
  std::array<LevelFrameRateRow, kLevelFrameRateRows + 1> t{};
  int n = 0;
  for (const LevelLimits& l : LevelLimitTable) {
    for (const int32_t size : kExampleSizes) {
      // Stopping at the first size above MaxFS is right only because kExampleSizes is sorted
      // upwards.
      if (size > l.max_fs) break;
      // MaxMBPS / size to one decimal, halves up, at most 172.0.
      int64_t tenths = (20 * static_cast<int64_t>(l.max_mbps) + size) / (2 * static_cast<int64_t>(size));
      // The arithmetic stays in whole tenths so that the rounding is exact. With MaxMBPS 1485 and
      // size 99, (29700 + 99) / 198 gives 150 tenths, a rate of 15.0.
      if (tenths > 1720) tenths = 1720;
      double rate = static_cast<double>(tenths) / 10.0;
      for (const RateOverride& o : kRateOverrides) {
        if (o.level == l.level_idc && o.size == size) rate = o.rate;
      }
      t[n++] = LevelFrameRateRow{"level_id", l.level_idc, "frame_size", size, "frame_rate", rate};
    }
  }
  t[n] = LevelFrameRateRow{nullptr, 0, nullptr, 0, nullptr, 0.0};
  return t;
}

// Two profiles times nine levels give the 18 rows, each asking for interlace_mode 0. Levels 2.1 to
// 4.1 have no row, so the table puts no demand on interlacing there.
constexpr std::array<LevelInterlaceRow, kLevelInterlaceRows + 1> make_interlace_table() {
  constexpr int32_t levels[9] = {10, 16, 11, 12, 13, 20, 42, 50, 51};
  constexpr const char* profiles[2] = {"Main", "High"};
  std::array<LevelInterlaceRow, kLevelInterlaceRows + 1> t{};
  int n = 0;
  for (const char* p : profiles) {
    for (const int32_t l : levels) t[n++] = LevelInterlaceRow{p, "level_id", l, "interlace_mode", 0};
  }
  t[n] = LevelInterlaceRow{nullptr, nullptr, 0, nullptr, 0};
  return t;
}

// Keeps the index inside the seven-entry factor arrays; an id outside 0..6 gets the factors of
// profile 0.
int profile_factor_index(int32_t profile_id) { return profile_id >= 0 && profile_id <= 6 ? profile_id : 0; }

double nal_factor(int32_t profile_id) { return ProfileRateFactors.nal[profile_factor_index(profile_id)]; }

bool is_bit_rate_field(const char* field) {
  return val_names_equal(field, "bit_rate") || val_names_equal(field, "max_bit_rate");
}

// Returns the table row itself, or null for a level that is not listed, such as 100 or an
// undefined number. The callers take null as "no limit known" and report nothing.
const LevelValueRow* find_value_row(int32_t level, const char* field) {
  for (const LevelValueRow& r : LevelValueTable) {
    if (r.field == nullptr) break;
    if (r.level == level && val_names_equal(r.field, field)) return &r;
  }
  return nullptr;
}

// A table value times the NAL factor, +0.5, truncated.
int32_t nal_scaled(int32_t profile_id, int32_t value) {
  return rnd_trunc_half_i32(static_cast<double>(value) * nal_factor(profile_id));
}

// For messages only: 31 prints as 3.1, and level 1b, stored as 16, prints as 1.6.
double level_number(int64_t level) { return static_cast<double>(level) / 10.0; }

// Integer square root, truncated.
int64_t isqrt64(int64_t x) {
  if (x <= 0) return 0;
  // A double cannot hold every 64-bit integer, so the root may be off by a little; the two loops
  // below step it to the exact truncated value.
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(x)));
  while (r > 0 && r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  return r;
}

int64_t sat_mul64(int64_t a, int64_t b) {
  int64_t p;
  // On overflow the result takes the end of the range that matches the sign of the true product,
  // so later comparisons still point the right way.
  if (__builtin_mul_overflow(a, b, &p)) {
    return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  }
  return p;
}

// A CPB size in bits from the field: bytes x 8 in unit 0, bits otherwise.
int64_t cpb_bits(const EncoderSettings* s) {
  // The field is widened before the multiplication, because a byte count above 268435455 times 8
  // would not fit 32 bits.
  return s->vbv_buffer_units == 0 ? static_cast<int64_t>(s->bit_rate_buffer_size) * 8 : s->bit_rate_buffer_size;
}

// The HRD fields are four bits wide.
uint32_t hrd_scale(int32_t given, int64_t value, uint32_t base) {
  // Zero means "derive the scale from the value", so a scale given by the host counts only when it
  // is non-zero, and is then held to the four-bit range.
  if (given != 0) return static_cast<uint32_t>(std::clamp(given, 0, 15));
  const uint32_t s = val_hrd_scale_shift(value > 0 ? static_cast<uint64_t>(value) : 0u, 32, base);
  return std::min<uint32_t>(s, 15);
}

// Rounds a non-negative HRD value down to its grid of 2^shift, at least one step.
int64_t hrd_round_down(int64_t value, uint32_t shift) {
  // The minimum of one step exists because the HRD syntax codes the value minus one and so cannot
  // express zero. With shift 8, 14000000 becomes 54687 x 256 = 13999872; with shift 6, 0 becomes
  // 64.
  return std::max<int64_t>(value >> shift, 1) << shift;
}

constexpr auto kValueTable = make_value_table();
constexpr auto kFrameRateTable = make_frame_rate_table();
constexpr auto kInterlaceTable = make_interlace_table();
// Fails the build when the number of generated rows and kLevelFrameRateRows part ways, for
// instance after a change to kExampleSizes or to the MaxFS limits.
static_assert(kFrameRateTable[kLevelFrameRateRows - 1].level_key != nullptr &&
                  kFrameRateTable[kLevelFrameRateRows - 1].level == 51 &&
                  kFrameRateTable[kLevelFrameRateRows].level_key == nullptr,
              "one row per level and example size up to the level's MaxFS");

}  // namespace

// The public tables are initialised from compile-time constants, so they are already filled when
// static initialisers in other source files run.
const std::array<LevelValueRow, kLevelValueRows + 1> LevelValueTable = kValueTable;
const std::array<LevelFrameRateRow, kLevelFrameRateRows + 1> LevelFrameRateTable = kFrameRateTable;
const std::array<LevelInterlaceRow, kLevelInterlaceRows + 1> LevelInterlaceTable = kInterlaceTable;
// The first list is the NAL factors and the second the VCL factors, in the member order of the
// struct. Each NAL factor is 1.2 times its VCL partner, for example 1.25 and 1.5 for profile 3.
const ProfileRateFactorTables ProfileRateFactors = {
    {1.2, 1.2, 1.2, 1.5, 3.6, 4.8, 4.8},
    {1.0, 1.0, 1.0, 1.25, 3.0, 4.0, 4.0},
};

// Level numbers must be compared through this order, since 16 is numerically above 11 to 13 but
// ranks below them. The automatic level 100 maps to 200 and so ranks above every table level.
int64_t val_level_order(int32_t level) { return level == 16 ? 21 : 2 * static_cast<int64_t>(level); }

uint32_t val_bit_length(uint32_t x) { return hrd_bit_length(x); }

uint32_t val_hrd_scale_shift(uint64_t x, uint32_t bits, uint32_t base) {
  return hrd_scale_shift(x, bits, base);
}

// Sizes are rounded up to whole macroblocks, and in field counting each field is rounded up by
// itself. A 320x240 picture has 20 x 15 = 300 macroblocks in mode 0, but 20 x 2 x 8 = 320
// otherwise, because a 120-line field needs 8 rows.
int64_t val_frame_mbs(int32_t width, int32_t height, int32_t frame_mbs_mode) {
  const int64_t w = (static_cast<int64_t>(width) + 15) / 16;
  if (frame_mbs_mode == 0) return w * ((static_cast<int64_t>(height) + 15) / 16);
  return w * 2 * ((static_cast<int64_t>(height) / 2 + 15) / 16);
}

int64_t val_frame_mb_rows(int32_t height, int32_t interlace_mode) {
  if (interlace_mode == 0) return (static_cast<int64_t>(height) + 15) / 16;
  return 2 * ((static_cast<int64_t>(height) / 2 + 15) / 16);
}

// Only the two bit-rate fields are scaled; the others come back as they stand in the table,
// whatever `vcl` says. Level 3.1 with profile 3 gives 14000000 x 1.5 = 21000000 for NAL and
// 17500000 for VCL.
int32_t val_level_value(int32_t profile_id, int32_t level, const char* field, int vcl) {
  const LevelValueRow* r = find_value_row(level, field);
  if (r == nullptr) return 0;
  if (!is_bit_rate_field(field)) return r->value;
  const int i = profile_factor_index(profile_id);
  const double f = vcl ? ProfileRateFactors.vcl[i] : ProfileRateFactors.nal[i];
  return rnd_trunc_half_i32(static_cast<double>(r->value) * f);
}

int32_t val_level_max_dpb(int32_t profile_id, int32_t level) {
  return val_level_value(profile_id, level, "max_dpb", 0);
}

// Differs from val_level_value with the same field, which returns the CPB size without the factor.
// Level 3.1 with profile 1 gives 1750000 x 1.2 = 2100000 bytes.
int32_t val_level_cpb_size(int32_t profile_id, int32_t level) {
  const LevelValueRow* r = find_value_row(level, "bit_rate_buffer_size");
  return r == nullptr ? 0 : nal_scaled(profile_id, r->value);
}

// Bit rates are compared after NAL scaling. Equal limits resolve to the earlier row, so a DPB
// search never answers 16: levels 1.0 and 1b share 152064 bytes and 10 comes first.
int32_t val_find_min_level(int32_t profile_id, const char* field, int64_t x) {
  for (const LevelValueRow& r : LevelValueTable) {
    if (r.field == nullptr) break;
    if (val_names_equal(r.field, field) && val_level_value(profile_id, r.level, field, 0) >= x) return r.level;
  }
  return 0;
}

int32_t val_find_min_level_dpb(int32_t profile_id, int64_t x) { return val_find_min_level(profile_id, "max_dpb", x); }

// The automatic level 100 is not in the list, so the caller has to sort it out before calling. An
// undefined level is reported even without repair, and repair replaces it with 3.1.
int val_check_level_id(int32_t* level, bool repair, ResourceCallback resources) {
  constexpr int32_t kDefined[16] = {10, 11, 12, 13, 16, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (const int32_t l : kDefined) {
    if (*level == l) return 0;
  }
  val_table_printer(resources)("C016:H.264 Validation Error: Level %.1f is undefined.", level_number(*level));
  if (repair) *level = 31;
  return 1;
}

// Checks the upper bound only and pulls the value down to it on repair. For level 3.1 and profile
// 3 the bit_rate limit is 21000000, so 24000000 is reported and becomes 21000000.
int val_check_level_value(int32_t profile_id, int32_t level, const char* field, int32_t* value, bool repair,
                          ResourceCallback resources) {
  const LevelValueRow* r = find_value_row(level, field);
  if (r == nullptr) return 0;
  const int32_t limit = nal_scaled(profile_id, r->value);
  if (*value <= limit) return 0;
  val_table_printer(resources)("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.",
                               level_number(level), field, limit);
  if (repair) *value = limit;
  return 1;
}

// The rows of one level form bands of frame sizes: the band of a row runs from the size of the
// level's previous row (exclusive; from 0 for the level's first row) to its own size. A size in
// a band whose rate is exceeded lowers the rate to the band's rate. A size beyond the level's
// largest row at a rate that fits the last band lowers the size to that row; a size beyond it at
// any other rate is reported against the largest row.
int val_check_frame_size_rate(int32_t level, const char* size_key, int64_t* size, const char* rate_key,
                              double* rate, bool repair, ResourceCallback resources) {
  const LevelFrameRateRow* prev = nullptr;  // previous row of this level
  const LevelFrameRateRow* last = nullptr;
  int rows = 0;
  int exceeded = 0;
  const int64_t n = *size;
  const double r = *rate;
  // The rate rounded to a whole number lets 29.97 count as 30 in the last-band test below, where
  // it has to reach a limit of 30.0.
  const int64_t t = rnd_trunc_i64(r + 0.5);
  for (size_t i = 0; i < LevelFrameRateTable.size() && LevelFrameRateTable[i].level_key != nullptr; ++i) {
    const LevelFrameRateRow& row = LevelFrameRateTable[i];
    if (row.level != level || !val_names_equal(row.size_key, size_key) || !val_names_equal(row.rate_key, rate_key)) {
      continue;
    }
    // Works because the rows of one level are neighbours. For the highest level the next row is
    // the terminator, whose level 0 differs too.
    const bool is_last = i + 1 >= LevelFrameRateTable.size() || LevelFrameRateTable[i + 1].level != level;
    ++rows;
    // For level 3.1, 3000 macroblocks fall in the band from 1900 to 3072 with a limit of 35.2, so
    // a rate of 50 is reported and lowered to 35.2.
    if (n <= row.max_size && (prev == nullptr || n > prev->max_size) && r > row.max_rate) {
      val_table_printer(resources)(
          "C023:H.264 Validation Error: Level %.1f does not allow %s to be greater than %.2f for current resolution.",
          level_number(level), rate_key, row.max_rate);
      if (repair) *rate = row.max_rate;
      return 1;
    }
    // For level 3.1 the last two rows allow 35.2 at 3072 and 30.0 at 3600. With 8160 macroblocks
    // at 29.97 the rounded rate 30 lies in that last band, so the size is cut to 3600 and the rate
    // is kept.
    if (is_last && prev != nullptr && n > row.max_size && row.max_rate <= static_cast<double>(t) &&
        static_cast<double>(t) < prev->max_rate) {
      val_table_printer(resources)(
          "C025:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d for current framerate.",
          level_number(level), size_key, row.max_size);
      if (repair) *size = row.max_size;
      return 1;
    }
    if (n > row.max_size || r > row.max_rate) ++exceeded;
    prev = &row;
    last = &row;
  }
  // Zero rows means the level is not in the table, which gives no finding. Otherwise the picture
  // is rejected only if it broke the size or rate of every row; one row that holds both is enough
  // to pass.
  if (rows == 0 || exceeded != rows) return 0;
  if (n > last->max_size) {
    val_table_printer(resources)("C018:H.264 Validation Error: Level %.1f does not allow %s to be greater than %d.",
                                 level_number(level), size_key, last->max_size);
    if (repair) *size = last->max_size;
    return 1;
  }
  if (r > last->max_rate) {
    val_table_printer(resources)("C019:H.264 Validation Error: Level %.1f does not allow %s to be greater than %.2f.",
                                 level_number(level), rate_key, last->max_rate);
    if (repair) *rate = last->max_rate;
    return 1;
  }
  return 0;
}

// Levels and profiles without a row pass. The profile is matched by its name, so the caller's text
// must equal the one in the table.
int val_check_level_interlace(const char* profile, int32_t level, const char* field, int32_t* value,
                              bool repair, ResourceCallback resources) {
  for (const LevelInterlaceRow& row : LevelInterlaceTable) {
    if (row.profile == nullptr) break;
    if (row.level != level || !val_names_equal(row.profile, profile) || !val_names_equal(row.field, field)) continue;
    if (row.required == *value) continue;
    val_table_printer(resources)("C020:H.264 Validation Error: %s must be %i for %s Level %.1f.", field, row.required,
                                 profile, level_number(level));
    if (repair) *value = row.required;
    return 1;
  }
  return 0;
}

int val_find_level_for_size_rate(int32_t* level, const char* size_key, int64_t size, const char* rate_key,
                                 double rate, bool repair, ResourceCallback resources) {
  // Level 5.1 stands in when no row is large enough, so the search then raises the level as far as
  // it can go.
  int32_t found = 51;
  for (const LevelFrameRateRow& row : LevelFrameRateTable) {
    if (row.level_key == nullptr) break;
    if (!val_names_equal(row.size_key, size_key) || !val_names_equal(row.rate_key, rate_key)) continue;
    // The first row that holds both size and rate decides. 3600 macroblocks at 29.97 stop at level
    // 3.1 (30.0 at 3600), while 60 frames per second need level 3.2.
    if (row.max_size >= size && row.max_rate >= rate) {
      found = row.level;
      break;
    }
  }
  // The level is only ever raised. The automatic level 100 ranks above all others, so it is
  // neither reported nor replaced.
  if (val_level_order(*level) >= val_level_order(found)) return 0;
  val_table_printer(resources)(
      "C024:H.264 Validation Error: Level %.1f does not allow given %s and %s. Level must be %.1f at least.",
      level_number(*level), size_key, rate_key, level_number(found));
  if (repair) *level = found;
  return 1;
}

int val_find_level_for_value(int32_t profile_id, int32_t* level, const char* field, int64_t value, bool repair,
                             ResourceCallback resources) {
  int32_t found = 51;
  for (const LevelValueRow& row : LevelValueTable) {
    if (row.field == nullptr) break;
    // The comparison uses the scaled limit, so the profile affects the level found: 20000000 bit/s
    // fits level 3.1 with profile 3 (21000000) but needs level 3.2 with profile 1, where 3.1 stops
    // at 16800000.
    if (val_names_equal(row.field, field) && nal_scaled(profile_id, row.value) >= value) {
      found = row.level;
      break;
    }
  }
  if (val_level_order(*level) >= val_level_order(found)) return 0;
  val_table_printer(resources)("C022:H.264 Validation Error: Level %.1f does not allow given %s. Level must be %.1f.",
                               level_number(*level), field, level_number(found));
  if (repair) *level = found;
  return 1;
}

// Works in one of two directions. With a fixed level the fields are cut down to the level's
// limits; with derive_level the fields stay and the level is raised to hold them. The HRD and
// interlace checks then run on whatever values and level resulted.
void val_check_level_and_hrd(ValContext& c, EncoderSettings* s, const char* profile, bool derive_level) {
  const bool repair = c.repair;
  const ResourceCallback rc = c.resources;
  if (s->level_id == 100) {
    derive_level = true;
  } else {
    c.errors += val_check_level_id(&s->level_id, repair, rc);
  }
  const int32_t pid = s->profile_id;

  if (!derive_level) {
    const int32_t level = s->level_id;
    int64_t n = val_frame_mbs(s->def_horizontal_size, s->def_vertical_size, s->frame_mbs_mode);
    // The size check works on a macroblock count, not on width and height, so the original count
    // is kept to tell whether a repair lowered it.
    const int64_t n_given = n;
    c.errors += val_check_level_value(pid, level, "search_range", &s->search_range, repair, rc);
    if (s->hrd_maintain != 0) {
      c.errors += val_check_level_value(pid, level, "bit_rate", &s->bit_rate, repair, rc);
      c.errors += val_check_level_value(pid, level, "max_bit_rate", &s->max_bit_rate, repair, rc);
      if (s->vbv_buffer_units == 0) {
        c.errors += val_check_level_value(pid, level, "bit_rate_buffer_size", &s->bit_rate_buffer_size, repair, rc);
      } else {
        // The limit is in bytes; the field holds bits and keeps a whole number of bytes.
        int32_t bytes = s->bit_rate_buffer_size / 8;
        c.errors += val_check_level_value(pid, level, "bit_rate_buffer_size", &bytes, repair, rc);
        s->bit_rate_buffer_size = rnd_sat_i32(static_cast<int64_t>(bytes) * 8);
      }
    }
    c.errors += val_check_frame_size_rate(level, "frame_size", &n, "frame_rate", &s->frame_rate, repair, rc);

    if (repair && n != n_given && s->def_vertical_size > 0 && s->def_horizontal_size > 0) {
      // A picture of about n macroblocks with the given aspect ratio.
      int64_t wm = isqrt64((static_cast<int64_t>(s->def_horizontal_size) * n) / s->def_vertical_size);
      // With 1920x1080 cut to 3600 macroblocks, the root of 1920 x 3600 / 1080 = 6400 is 80, so
      // the width is 1280 and the height 45 rows or 720 lines. The minimum of 1 protects the
      // division that follows.
      if (wm < 1) wm = 1;
      const int64_t width = 16 * wm;
      const int64_t rows = (16 * n) / width;
      // Modes other than 0 need an even number of macroblock rows, one half per field, so the
      // height becomes a multiple of 32: 45 rows give 704 lines.
      const int64_t height = s->frame_mbs_mode == 0 ? rows * 16 : (rows / 2) * 32;
      s->def_horizontal_size = rnd_sat_i32(width);
      s->def_vertical_size = rnd_sat_i32(height);
    }

    // Reference frames that fit the level's decoded picture buffer. A level without limits
    // (already reported as undefined) has no buffer size to check against; a picture too small
    // to hold a macroblock leaves the count at its upper limit.
    const int64_t dpb = val_level_max_dpb(pid, level);
    if (dpb > 0) {
      // A macroblock takes 384 bytes in 4:2:0 at 8 bits: 256 luma and 128 chroma. A 1280x720 frame
      // needs 1382400 bytes, and level 3.1 with 6912000 bytes holds 5 of them.
      const int64_t frame_bytes =
          static_cast<int64_t>(s->def_vertical_size >> 4) * (s->def_horizontal_size >> 4) * 384;
      const int64_t fit = frame_bytes > 0 ? std::min<int64_t>(dpb / frame_bytes, 16) : 16;
      // A B pyramid takes its share of the same buffer, so with b_slice_pyramid 1 the 5 frames of
      // the example leave 4 references.
      const int64_t max_refs = fit - s->b_slice_pyramid;
      if (s->num_reference_frames > max_refs) {
        c.error("C036:H.264 Validation Error: num_ref_frames must be in range 0..%d.", rnd_sat_i32(max_refs));
        if (repair) s->num_reference_frames = rnd_sat_i32(max_refs);
      }
    }
  } else {
    const int64_t n = val_frame_mbs(s->def_horizontal_size, s->def_vertical_size, s->frame_mbs_mode);
    c.errors += val_find_level_for_size_rate(&s->level_id, "frame_size", n, "frame_rate", s->frame_rate, repair, rc);
    c.errors += val_find_level_for_value(pid, &s->level_id, "search_range", s->search_range, repair, rc);
    if (s->hrd_maintain != 0) {
      c.errors += val_find_level_for_value(pid, &s->level_id, "bit_rate", s->bit_rate, repair, rc);
      c.errors += val_find_level_for_value(pid, &s->level_id, "max_bit_rate", s->max_bit_rate, repair, rc);
      const int64_t bytes = s->vbv_buffer_units == 0 ? s->bit_rate_buffer_size : s->bit_rate_buffer_size / 8;
      c.errors += val_find_level_for_value(pid, &s->level_id, "bit_rate_buffer_size", bytes, repair, rc);
    }
    // The first cast makes the whole product 64-bit. Five 1280x720 frames need 6912000 bytes,
    // which is exactly the buffer of level 3.1.
    const int64_t need = (static_cast<int64_t>(s->b_slice_pyramid) + s->num_reference_frames) *
                         (s->def_vertical_size >> 4) * (s->def_horizontal_size >> 4) * 384;
    // G is 0 when no level holds the requirement: nothing to report then, whatever the level.
    const int32_t g = val_find_min_level_dpb(pid, need);
    if (g != 0 && s->level_id < g) {
      c.error("C040:H.264 Validation Error: Level must be %1.1f to allow this configuration (gop structure, "
              "num_ref_frames).",
              level_number(g));
      if (repair) s->level_id = g;
    }
  }

  if (s->bit_rate_mode != 1 && s->hrd_maintain != 0) {
    // CPB capacity: the buffer holds reordering_delay frames at the higher of the two rates; a
    // shortfall below 1/32 is tolerated. Without a time base there is no frame size to hold.
    if (s->time_scale > 0 && s->num_units_in_tick > 0) {
      const int64_t rate = std::max(s->bit_rate, s->max_bit_rate);
      const int64_t c_bits = cpb_bits(s);
      const int64_t frame_bits =
          rnd_trunc_i64(static_cast<double>(rate) / s->time_scale * static_cast<double>(s->num_units_in_tick));
      // The clamp to a quarter of the 64-bit range keeps the subtraction of c_bits on the next
      // line from overflowing.
      int64_t q = std::clamp<int64_t>(sat_mul64(frame_bits, s->reordering_delay), INT64_MIN / 4, INT64_MAX / 4);
      // Setting q to 0 switches the finding off. At 20000000 bit/s and 30000/1001 a frame has
      // 667333 bits, so a delay of 3 asks for 2001999 bits, and a buffer up to 62561 bits smaller
      // still passes.
      if (q - c_bits < q / 32) q = 0;
      if (c_bits < q) {
        c.error("C056:H.264 Validation Error: Illegal bit rate, frame rate and CPB size combination. CPB should be "
                "able to hold at least %d frames (%d bits).",
                s->reordering_delay, rnd_sat_i32(q));
        if (repair) s->bit_rate_buffer_size = rnd_sat_i32(s->vbv_buffer_units == 0 ? q / 8 : q);
      }
    }

    // HRD value grid: bit rate and CPB size must be whole steps of their scales.
    const int64_t v = s->bit_rate_mode == 0 ? s->bit_rate : s->max_bit_rate;
    // Read again because the capacity repair above may have enlarged the buffer field.
    const int64_t c_bits = cpb_bits(s);
    // Bases 6 and 4 are the fixed exponents of the HRD syntax, which carries a rate as value x
    // 2^(6 + scale) and a CPB size as value x 2^(4 + scale).
    const uint32_t bs = hrd_scale(s->bit_rate_scale, v, 6);
    const uint32_t cs = hrd_scale(s->cpb_size_scale, c_bits, 4);
    const int64_t v_grid = hrd_round_down(v, bs + 6);
    const int64_t c_grid = hrd_round_down(c_bits, cs + 4);
    if (v != v_grid) {
      c.error("C043:H.264 Validation Error: bit rate value does not match HRD model. Should be %d.",
              rnd_sat_i32(v_grid));
      if (repair) {
        const int32_t g = rnd_sat_i32(v_grid);
        // In mode 0 both rates are one and the same value. In the other modes the peak is the
        // value on the grid, and the average is only kept from exceeding it.
        if (s->bit_rate_mode == 0) {
          s->bit_rate = g;
          s->max_bit_rate = g;
        } else {
          s->max_bit_rate = g;
          s->bit_rate = std::min(s->bit_rate, g);
        }
      }
    }
    if (c_bits != c_grid) {
      // The grid is in bits, so the value goes back to bytes for unit 0. The division is exact
      // because a grid step is at least 16 bits.
      const int32_t in_unit = rnd_sat_i32(s->vbv_buffer_units == 0 ? c_grid / 8 : c_grid);
      c.error("C044:H.264 Validation Error: bit rate buffer size value does not match HRD model. Should be %d.",
              in_unit);
      if (repair) s->bit_rate_buffer_size = in_unit;
    }
  }

  // Runs last because the checks above may have changed the level, and the interlace rule depends
  // on the final one.
  c.errors += val_check_level_interlace(profile, s->level_id, "interlace_mode", &s->interlace_mode, repair, rc);
}
