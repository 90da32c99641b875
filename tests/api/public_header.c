/* Compiled as C: the public header must be valid C, and C code must see the same layout. */
#include <stddef.h>

#include "enc_avc.h"

size_t c_settings_size(void) { return sizeof(EncoderSettings); }

/* Offsets of a spread of fields as a C compiler lays them out, ended by (size_t)-1. */
const size_t* c_settings_offsets(void) {
  static const size_t offsets[] = {
      offsetof(EncoderSettings, profile_id),         offsetof(EncoderSettings, frame_rate),
      offsetof(EncoderSettings, num_reference_frames), offsetof(EncoderSettings, fixed_picture_bits),
      offsetof(EncoderSettings, video_type),         offsetof(EncoderSettings, cpu_opt),
      offsetof(EncoderSettings, min_idr_interval),   offsetof(EncoderSettings, masking_strength_extra),
      offsetof(EncoderSettings, scaling_lists),      (size_t)-1};
  return offsets;
}

size_t c_output_stream_finish_offset(void) { return offsetof(OutputStream, finish); }
size_t c_host_frame_release_offset(void) { return offsetof(HostFrame, release); }
