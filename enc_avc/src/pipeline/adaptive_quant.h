// Adaptive quantisation: a QP per macroblock around the picture QP from up to three masking
// measures of the source luma (luminance, contrast, texture complexity), and the picture's
// detail ratio, the share of high-frequency energy in its luma.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"
#include "common/picture_records.h"

struct AqMap {
  uint8_t* qp;        // one per macroblock of a frame
  int32_t* measures;  // luminance, contrast, complexity per macroblock; then combined activity
  const EncoderParams* params;  // QuantMin, QuantMax, BitDepthLuma
  int32_t width_mbs;            // frame geometry
  int32_t height_mbs;
  int32_t luma_stride;  // samples between lines of the frame's luma plane
};

// Per picture type: strength factor and lowest QP.
inline constexpr float kAqStrengthFactor[4] = {0.4f, 0.45f, 0.8f, 0.5f};
inline constexpr int32_t kAqLowestQp[4] = {7, 8, 11, 9};

float aq_qp_to_qscale(double qp);
float aq_qscale_to_qp(double q);

// 0, or -1 when the arrays cannot be allocated (nothing is then held).
int32_t aq_create_map(AqMap* map, const EncoderParams* params, int32_t width_mbs,
                      int32_t height_mbs, int32_t luma_stride);
void aq_destroy_map(AqMap* map);
// Every macroblock of the picture gets `qp` (clamped to 0..51), moved by the masking measures
// when any of the three strengths (percent; negative inverts the measure) is not 0.
void aq_fill_qp_map(AqMap* map, const CodingPicture* picture, int32_t qp,
                    const int32_t strengths[3]);
// Stores the picture's detail ratio 0..100 (0 without measuring when fgo_strength is 0).
void aq_measure_detail_ratio(AqMap* map, CodingPicture* picture, int32_t fgo_strength);
void aq_measure_detail_ratio_hbd(AqMap* map, CodingPicture* picture, int32_t fgo_strength);
// The QPs from the combined activities in the measure array (internal step, exposed for tests).
void aq_assign_mb_qps(AqMap* map, int32_t macroblocks, int32_t qp, int32_t mean_activity,
                      float fmax, int32_t type);
int aq_compare_u32(const void* a, const void* b);
