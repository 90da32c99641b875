#include "settings/performance_levels.h"

#include "common/profile_ids.h"
#include "settings/settings_validator.h"

namespace {

// Motion search range for level L >= 1: a step of 8, 16 or 32 pixels by picture size, at most a
// third of the size measure D.
int32_t level_search_range(const EncoderSettings* s, int32_t level) {
  if (level == 0) return 0;
  const int64_t sum = static_cast<int64_t>(s->def_vertical_size) + s->def_horizontal_size;
  const int64_t d = s->interlace_mode == 1 ? sum >> 2 : sum >> 1;
  const int64_t step = d <= 320 ? 8 : d <= 1000 ? 16 : 32;
  const int64_t third = d / 3;
  const int64_t range = step * level > third ? third / step * step : step * level;
  return static_cast<int32_t>(range);  // |range| <= 2^32 / 6
}

// Targets whose reference count is fixed by their device rules.
bool keeps_reference_count(int32_t video_type) {
  switch (video_type) {
    case 10:
    case 13:
    case 15:
    case 20:
    case 21: return true;
    default: return false;
  }
}

}  // namespace

void set_apply_performance_level(EncoderSettings* s, int32_t /*reserved*/, int32_t level) {
  if (s == nullptr) return;
  if (is_intra_class(s->video_type)) return;
  if (static_cast<uint32_t>(level) >= 16) return;
  const int32_t l = level;

  s->entropy_coding_mode = (l < 8 || s->profile_id == 0 || s->profile_id == 2) ? 0 : 1;
  s->me_subpel_mode = l > 6 ? 2 : 0;
  s->inter_search_shape = l > 8 ? 1 : 0;
  s->fast_sub_block_me = l < 11 ? 1 : 0;
  s->fast_multi_ref_me = l < 10 ? 1 : 0;
  if (!keeps_reference_count(s->video_type))
    s->num_reference_frames = l <= 5 ? 2 : l <= 10 ? 3 : l <= 14 ? 4 : 5;
  if (s->interlace_mode != 0) {
    // Bytes of a 4:2:0 frame, width x height x 12 / 8; the decoded picture buffer of the largest
    // levels holds 12582912. The area fits 63 bits for any host sizes, area x 12 does not, so the
    // positive case is formed as area + area / 2 (the same value).
    const int64_t area = static_cast<int64_t>(s->def_horizontal_size) * s->def_vertical_size;
    const int64_t frame_bytes = area > 0 ? area + area / 2 : 0;
    if (frame_bytes > 0) {
      const int64_t cap = 12582912 / frame_bytes;
      if (s->num_reference_frames > cap) s->num_reference_frames = static_cast<int32_t>(cap);
    }
  }
  s->enable_fast_inter_decisions = l < 13 ? 1 : 0;
  s->enable_fast_intra_decisions = l < 15 ? 1 : 0;
  s->use_hadamard_transform = (l == 12 || l > 13) ? 1 : 0;
  s->fast_rd_optimization = l < 10 ? 1 : 0;
  s->enable_intra_8x8 = l > 2 ? 1 : 0;
  s->enable_intra_16x16 = 1;
  s->enable_intra_4x4 = l > 8 ? 1 : 0;
  s->enable_inter_16x16 = l > 4 ? 1 : 0;
  s->use_deblocking_filter = l > 8 ? 1 : 0;
  s->enable_inter_8x8 = l > 3 ? 1 : 0;
  s->enable_inter_4x4 = l > 7 ? 1 : 0;
  s->me_weighted_p_mode = l > 7 ? 1 : 0;
  s->search_range = level_search_range(s, l);
  s->live_mode = l < 3 ? 1 : 0;
  if (l < 12) s->masking_strength_complexity = 0;

  // Repair what the new switches break and raise the level where they need it, silently.
  val_check_settings(nullptr, s, kCheckRepair | kCheckDeriveLevel, 0);
}
