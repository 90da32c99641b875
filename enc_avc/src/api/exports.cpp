// The library's exported functions: each forwards to the module that does the work.
#include "enc_avc.h"

#include "api/encoder_instance.h"
#include "api/host_callbacks.h"
#include "api/picture_input.h"
#include "settings/performance_levels.h"
#include "settings/presets.h"
#include "settings/settings_validator.h"

// No state is kept at this level: the pointer returned here is the handle that the calls taking an
// EncoderInstance expect, and dealing with null handles or bad arguments is left to the api_
// functions.
EncoderInstance* h264OutVideoNew(ResourceCallback resources, const EncoderSettings* settings) {
  return api_new_instance(resources, settings);
}

int32_t h264OutVideoInit(EncoderInstance* instance, OutputStream* stream, uint32_t options, void** ext) {
  return api_init_instance(instance, stream, options, ext);
}

// The caller describes a raw buffer through separate arguments here, while h264OutVideoPutFrameV
// hands over a HostFrame pointer instead.
int32_t h264OutVideoPutFrame(EncoderInstance* instance, const void* buffer, uint32_t line_size, uint32_t width,
                             uint32_t height, uint32_t fourcc, uint32_t options, void** ext) {
  return api_put_frame(instance, buffer, line_size, width, height, fourcc, options, ext);
}

int32_t h264OutVideoPutFrameV(EncoderInstance* instance, HostFrame* frame, uint32_t options, void** ext) {
  return api_put_frame_v(instance, frame, options, ext);
}

// The abort flag passes through unchanged, here and in h264OutVideoDone, so its meaning is settled
// entirely in the called functions.
int32_t h264OutVideoFlush(EncoderInstance* instance, int32_t abort_encoding) {
  return api_flush(instance, abort_encoding);
}

int32_t h264OutVideoDone(EncoderInstance* instance, int32_t abort_encoding) {
  return api_done(instance, abort_encoding);
}

void h264OutVideoFree(EncoderInstance* instance) { api_free_instance(instance); }

int32_t h264OutVideoUpdateSettings(EncoderInstance* instance, const EncoderSettings* settings) {
  return api_update_settings(instance, settings);
}

uint32_t h264OutVideoGetVBVState(EncoderInstance* instance) { return api_get_vbv_state(instance); }

// The first argument stays in the signature but is ignored, so the result cannot depend on an
// instance passed there.
int32_t h264OutVideoGetParSets(void* /*unused*/, EncoderSettings* settings, uint8_t* buffer, uint32_t* size) {
  return api_get_parameter_sets(settings, buffer, size);
}

// Hands back a function to call rather than the information itself, so the caller must test the
// result for null first.
ApiInfoFunction h264OutVideoGetAPIExt(uint32_t id) { return api_get_info_function(id); }

// A result of 0 means no limit was computed and must not be used as a maximum.
int32_t h264OutVideoGetMaxBitrate(const EncoderSettings* settings) { return api_get_max_bitrate(settings); }

const char* h264OutVideoDefaults(EncoderSettings* settings, int32_t video_type, int32_t pal) {
  return set_defaults_for_preset(settings, video_type, pal);
}

const char* h264OutVideoDefaultsExt(EncoderSettings* settings, int32_t video_type, int32_t pal, int32_t width,
                                    int32_t height, double frame_rate) {
  return set_defaults_for_format(settings, video_type, pal, width, height, frame_rate);
}

void h264OutVideoPerformance(EncoderSettings* settings, int32_t reserved, int32_t level) {
  set_apply_performance_level(settings, reserved, level);
}

// Needs no instance, and takes the settings through a non-const pointer, unlike
// h264OutVideoUpdateSettings, so the callee is free to change them.
int32_t h264OutVideoChkSettings(ResourceCallback resources, EncoderSettings* settings, uint32_t options,
                                int32_t reserved) {
  return val_check_host_settings(resources, settings, options, reserved);
}
