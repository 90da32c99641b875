// The cost sentinel of the macroblock decisions and the saturation of costs formed in 64 bits.
#pragma once

#include <cstdint>

// A cost, bit count or distortion not yet found or not usable.
inline constexpr int32_t kCostNotFound = 0xfffffff;
inline constexpr uint32_t kCostNotFoundU = 0xfffffffu;

// Costs such as lambda x bits + 16 x SSD are formed in 64 bits; a usable cost stays strictly
// below the sentinel, so an overflowing product can never be taken for "not found" or wrap
// into a small value.
inline int32_t cost_saturate(int64_t v) {
  if (v >= kCostNotFound) return kCostNotFound - 1;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}
