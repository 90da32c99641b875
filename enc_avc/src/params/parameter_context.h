// The engine's parameter object: live parameters and frame words, the derived sequence, picture
// and extension values, the staged copy for updates between pictures, and the plane geometry.
#pragma once

#include <cstdint>

#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "common/plane_geometry.h"

struct ParameterContext {
  EncoderParams params;
  FrameInfo frame;
  SeqParameterSet sps;
  PicParameterSet pps;
  SeqParameterSetExtension sps_ext;
  EncoderParams staged_params;  // waiting for the next IDR picture
  FrameInfo staged_frame;
  uint32_t update_pending;
  uint32_t groups_changed;  // staged per-picture groups differ from the live ones
  PlaneGeometry luma_geometry;
  PlaneGeometry chroma_geometry;
  PlaneGeometry mb_geometry;
};

void set_plane_geometry(PlaneGeometry* g, uint32_t width, uint32_t height, uint32_t border);
void set_derive_geometry(ParameterContext* c);
// Sequence values with VUI and HRD; may add the pic_timing bit to SeiMessages. Clears the
// sequence record and runs kSequenceSteps in order.
void set_derive_sequence_values(ParameterContext* c);

// The numbered steps of the sequence derivation, each readable and testable by itself. A step
// reads the parameters, the frame words, the geometry and the values earlier steps derived.
using SequenceStep = void (*)(ParameterContext* c);
void seq_profile_and_level(ParameterContext* c);      // 1-2
void seq_order_and_references(ParameterContext* c);   // 3-4
void seq_frame_structure(ParameterContext* c);        // 5
void seq_cropping(ParameterContext* c);               // 6
void seq_aspect_and_signal(ParameterContext* c);      // 7
void seq_vui_intra_class(ParameterContext* c);        // 8
void seq_vui_flags(ParameterContext* c);              // 9
void seq_timing(ParameterContext* c);                 // 10-11
void seq_hrd(ParameterContext* c);                    // 12
void seq_bitstream_restriction(ParameterContext* c);  // 13
void seq_sample_format(ParameterContext* c);          // 14
void seq_scaling(ParameterContext* c);                // 15
inline constexpr int kSequenceStepCount = 12;
extern const SequenceStep kSequenceSteps[kSequenceStepCount];
void set_derive_sps_extension(ParameterContext* c);
void set_derive_picture_values(ParameterContext* c);
// aspect_ratio_idc for the parameters; may replace *sar_width and *sar_height (Extended_SAR
// pairs always fit their 16-bit fields).
int32_t set_find_sar_index(const ParameterContext* c, int32_t* sar_width, int32_t* sar_height);
// Greatest common divisor; 1 when either is 0.
uint32_t set_gcd(uint32_t a, uint32_t b);
