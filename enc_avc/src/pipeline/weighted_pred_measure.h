// Brightness measurements that fade detection and explicit weighted prediction need: the mean
// and mean absolute deviation of a plane or of one of its fields, and a weighted copy of a plane.
#pragma once

#include <cstdint>

#include "common/plane_geometry.h"

// Mean and deviation over every row_step-th row of the plane (field_shift 0) or of one field
// (field_shift 1; origin = the field's first row). width, height and stride come from the
// geometry. A plane with no measured sample gives mean 0 and deviation 0.
void wp_measure_plane(const uint8_t* origin, const PlaneGeometry* g, uint32_t field_shift,
                      int32_t* mean, int32_t* deviation, int32_t row_step);
void wp_measure_plane_hbd(const uint16_t* origin, const PlaneGeometry* g, uint32_t field_shift,
                          int32_t* mean, int32_t* deviation, int32_t row_step);

// dst = clip(((src x weight + rounding) >> shift) + offset) over (height >> field_shift) rows of
// width samples, rows (stride << field_shift) apart in both planes; 8-bit clips to 0..255, the
// 16-bit form to 0..max_value.
void wp_weight_plane(const uint8_t* src, uint8_t* dst, const PlaneGeometry* g, uint32_t field_shift,
                     int32_t weight, int32_t offset, int32_t rounding, int32_t shift);
void wp_weight_plane_hbd(const uint16_t* src, uint16_t* dst, const PlaneGeometry* g,
                         uint32_t field_shift, int32_t weight, int32_t offset, int32_t rounding,
                         int32_t shift, int32_t max_value);
