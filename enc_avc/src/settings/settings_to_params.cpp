#include "settings/settings_to_params.h"

#include "params/param_check.h"
#include "settings/frame_rate.h"
#include "settings/settings_convert.h"

int32_t api_settings_to_params(const EncoderSettings* settings, EncoderParams* p, FrameInfo* f) {
  if (settings == nullptr || p == nullptr || f == nullptr) return -2;
  // 1. Normalise the frame rate of a copy.
  EncoderSettings s = *settings;
  api_normalise_frame_rate(&s);
  // 2. Engine defaults, and the frame words from the picture size.
  set_default_params(nullptr, p, f);
  f->Width = static_cast<uint32_t>(s.def_horizontal_size);
  f->Height = static_cast<uint32_t>(s.def_vertical_size);
  // 3. Conversion.
  api_convert_settings(&s, p);
  // 4. The check: one repair pass, then a pass on a copy that must change nothing.
  const int32_t repaired = val_check_params(nullptr, p, f);
  if (repaired < 0) return repaired;
  return val_check_params_copy(nullptr, p, f);
}
