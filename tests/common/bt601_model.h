// An independent model of the colour conversions of the picture import and the preview, written
// from the BT.601 equations in double precision: Y' = Kr R + Kg G + Kb B, Cb = (B - Y') / 1.772,
// Cr = (R - Y') / 1.402, with studio-range YUV (luma 16..235, chroma 16..240 around 128).
#pragma once

#include <algorithm>
#include <cmath>

namespace bt601 {

constexpr double kKr = 0.299, kKb = 0.114, kKg = 1.0 - kKr - kKb;

struct Yuv {
  double y, cb, cr;  // 8-bit scale
};

// Full-range RGB (0..255) compressed into studio range.
inline Yuv from_full_rgb(double r, double g, double b) {
  const double yp = kKr * r + kKg * g + kKb * b;
  return {16.0 + 219.0 / 255.0 * yp, 128.0 + 224.0 / 255.0 * (b - yp) / (2.0 * (1.0 - kKb)),
          128.0 + 224.0 / 255.0 * (r - yp) / (2.0 * (1.0 - kKr))};
}

// Studio-range RGB (16..235): luma range kept, chroma expanded by 224 / 219.
inline Yuv from_studio_rgb(double r, double g, double b) {
  const double yp = kKr * r + kKg * g + kKb * b;
  return {yp, 128.0 + 224.0 / 219.0 * (b - yp) / (2.0 * (1.0 - kKb)),
          128.0 + 224.0 / 219.0 * (r - yp) / (2.0 * (1.0 - kKr))};
}

struct Rgb {
  double r, g, b;
};

// Studio-range YUV to full-range RGB (unclipped); luma below 16 counts as 16.
inline Rgb to_full_rgb(double y, double cb, double cr) {
  const double l = 255.0 / 219.0 * (std::max(y, 16.0) - 16.0);
  const double u = 255.0 / 224.0 * (cb - 128.0), v = 255.0 / 224.0 * (cr - 128.0);
  return {l + 2.0 * (1.0 - kKr) * v,
          l - (2.0 * kKb * (1.0 - kKb) / kKg) * u - (2.0 * kKr * (1.0 - kKr) / kKg) * v,
          l + 2.0 * (1.0 - kKb) * u};
}

// A model value to a byte as a converter with rounding to nearest would give it.
inline int to_byte(double v) {
  return static_cast<int>(std::floor(std::clamp(v, 0.0, 255.0) + 0.5));
}

}  // namespace bt601
