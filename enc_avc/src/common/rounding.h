// Rounding and conversion helpers shared by the settings code (frame-rate normalisation,
// presets, validator, conversion into engine parameters).
//
// Settings come from the host, so every double-to-integer conversion here saturates instead of
// invoking undefined behaviour: NaN converts to 0, values beyond the target range to its limit.
// Callers that must treat a NaN or infinite frame rate as invalid test rnd_is_finite first.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// True for a finite double (neither NaN nor infinite).
inline bool rnd_is_finite(double x) { return std::isfinite(x); }

// Nearest integer value, halves to the even neighbour (round(900900.5) = 900900,
// round(1126125.5) = 1126126), independent of the floating-point rounding mode.
// NaN and infinities come back unchanged.
inline double rnd_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// Truncation toward zero with saturation into [lo, hi]; NaN gives 0.
inline int64_t rnd_sat_trunc(double x, int64_t lo, int64_t hi) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(lo)) return lo;
  if (x >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(x);  // |x| < 2^63 here, so the cast is defined
}

// Saturating truncation into i32, u32 and i64.
inline int32_t rnd_trunc_i32(double x) {
  return static_cast<int32_t>(rnd_sat_trunc(x, INT32_MIN, INT32_MAX));
}
inline uint32_t rnd_trunc_u32(double x) {
  return static_cast<uint32_t>(rnd_sat_trunc(x, 0, UINT32_MAX));
}
inline int64_t rnd_trunc_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// "x + 0.5, truncated": the rounding of the settings code for non-negative values.
inline int32_t rnd_trunc_half_i32(double x) { return rnd_trunc_i32(x + 0.5); }

// Nearest integer with halves to even, saturated into i32.
inline int32_t rnd_even_i32(double x) { return rnd_trunc_i32(rnd_half_even(x)); }

// "round(x + 0.5)": 0.5 added first, then rounded with halves to even, saturated into i32.
inline int32_t rnd_even_half_i32(double x) { return rnd_even_i32(x + 0.5); }

// Product of two integers formed in single precision (each operand converted to float, the
// product rounded to float), as the preset buffer sizes compute it.
inline float rnd_f32_product(int64_t a, int64_t b) {
  const float fa = static_cast<float>(a);
  const float fb = static_cast<float>(b);
  return fa * fb;
}

// rnd_f32_product(a, b) / divisor, the quotient also formed in single precision, truncated and saturated into i32;
// a divisor of 0 gives 0.
inline int32_t rnd_f32_mul_div_trunc_i32(int64_t a, int64_t b, int64_t divisor) {
  if (divisor == 0) return 0;
  const float q = rnd_f32_product(a, b) / static_cast<float>(divisor);
  return rnd_trunc_i32(static_cast<double>(q));
}

// Saturating narrowing of a 64-bit integer into i32.
inline int32_t rnd_sat_i32(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Integer quotient that guards the divisor: a / b, or `fallback` when b is 0 (and for the one
// overflowing quotient INT64_MIN / -1, which saturates).
inline int64_t rnd_div_or(int64_t a, int64_t b, int64_t fallback) {
  if (b == 0) return fallback;
  if (b == -1 && a == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return a / b;
}
