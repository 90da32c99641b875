// Geometry of a padded picture plane, and the same record in macroblock units.
#pragma once

#include <cstdint>

// width x height samples inside a border of `border` samples on the left and right; the
// allocation holds 2 x border rows above and below the picture, so the origin lies 2 x border
// rows and border columns into it. In macroblock units: width and height in macroblocks, no
// border, stride = width, area = number of macroblocks.
struct PlaneGeometry {
  uint32_t width;
  uint32_t height;
  uint32_t border;
  uint32_t stride;       // width + 2 x border
  uint32_t area;         // width x height
  uint32_t padded_size;  // (height + 4 x border) x stride
};
