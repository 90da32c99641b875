// Named values that several modules test: the profile_idc values of the engine parameters and
// the parameter sets, and the video types of the intra-only classes, which follow rules of their
// own throughout (presets, validation, conversion, check, derivation and SEI).
#pragma once

#include <cstdint>

// profile_idc.
inline constexpr int32_t kProfileBaseline = 66;
inline constexpr int32_t kProfileMain = 77;
inline constexpr int32_t kProfileExtended = 88;
inline constexpr int32_t kProfileHigh = 100;
inline constexpr int32_t kProfileHigh10 = 110;
inline constexpr int32_t kProfileHigh422 = 122;
inline constexpr int32_t kProfileHigh444 = 144;

// Video types (public video_type, engine VideoType) of the intra-only classes.
inline constexpr int32_t kVideoTypeIntraClass50 = 18;
inline constexpr int32_t kVideoTypeIntraClass100 = 19;

// The intra-only classes: every picture an IDR picture, fixed formats and rates.
constexpr bool is_intra_class(int32_t video_type) {
  return video_type == kVideoTypeIntraClass50 || video_type == kVideoTypeIntraClass100;
}
