// Helpers for the kernel tests: aligned sample buffers with guard zones, input patterns.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/aligned_alloc.h"

namespace kt {

// A 64-byte-aligned buffer of `count` samples followed by `guard` guard samples; data() is
// aligned. The guard samples hold a known value so that writes past the end show up.
template <typename T>
class Buffer {
 public:
  Buffer(size_t count, size_t guard = 64, T guard_value = T(0x5a))
      : count_(count), guard_(guard), guard_value_(guard_value) {
    mem_ = static_cast<T*>(mem_alloc_aligned(static_cast<uint32_t>((count + guard) * sizeof(T))));
    if (mem_)
      for (size_t i = 0; i < count + guard; ++i) mem_[i] = guard_value;
  }
  ~Buffer() { mem_free_aligned(mem_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool ok() const { return mem_ != nullptr; }
  T* data() { return mem_; }
  const T* data() const { return mem_; }
  T& operator[](size_t i) { return mem_[i]; }
  size_t size() const { return count_; }
  bool guard_intact() const {
    for (size_t i = count_; i < count_ + guard_; ++i)
      if (mem_[i] != guard_value_) return false;
    return true;
  }
  void fill(T v) {
    for (size_t i = 0; i < count_; ++i) mem_[i] = v;
  }

 private:
  size_t count_, guard_;
  T guard_value_;
  T* mem_ = nullptr;
};

// Input patterns of the differential tests, over a 2-D area of `stride` samples per row.
enum class Pattern { kRandom, kZero, kMax, kAlternating, kStripes4, kImpulses, kCheckerMax };

inline const char* pattern_name(Pattern p) {
  switch (p) {
    case Pattern::kRandom: return "random";
    case Pattern::kZero: return "zero";
    case Pattern::kMax: return "max";
    case Pattern::kAlternating: return "alternating";
    case Pattern::kStripes4: return "stripes4";
    case Pattern::kImpulses: return "impulses";
    case Pattern::kCheckerMax: return "checker";
  }
  return "?";
}

constexpr Pattern kAllPatterns[] = {Pattern::kRandom,      Pattern::kZero,     Pattern::kMax,
                                    Pattern::kAlternating, Pattern::kStripes4, Pattern::kImpulses,
                                    Pattern::kCheckerMax};

// Fills n samples (rows of `stride`) with the pattern; `phase` shifts the pattern so that the
// two operands of a metric differ (phase 0 and 1 of alternating patterns are opposite).
template <typename T>
void fill_pattern(T* p, size_t n, size_t stride, Pattern pat, int max, int phase,
                  std::mt19937& rng) {
  std::uniform_int_distribution<int> any(0, max);
  for (size_t i = 0; i < n; ++i) {
    const size_t x = i % stride, y = i / stride;
    int v = 0;
    switch (pat) {
      case Pattern::kRandom: v = any(rng); break;
      case Pattern::kZero: v = phase ? max : 0; break;
      case Pattern::kMax: v = max; break;
      case Pattern::kAlternating: v = ((x + phase) & 1) ? max : 0; break;
      case Pattern::kStripes4: v = (((x + 2 * phase) >> 1) & 1) ? max : 0; break;  // 0 0 M M
      case Pattern::kImpulses: v = ((x * 7 + y * 3 + phase) % 11 == 0) ? max : 0; break;
      case Pattern::kCheckerMax: v = ((x + y + phase) & 1) ? max : 0; break;
    }
    p[i] = static_cast<T>(v);
  }
}

}  // namespace kt
