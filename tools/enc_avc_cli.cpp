// Command-line host of the encoder library.
//
//   enc_avc_cli info                          what the library knows about this machine
//   enc_avc_cli settings [RECORD]             the public settings record, field by field
//   enc_avc_cli config FILE [RECORD]          the engine parameters converted from the record
//                                             and checked as an encoder instance would hold
//                                             them, written as a configuration file ("-":
//                                             stdout)
//   enc_avc_cli check [--repair] [--derive-level] [RECORD]
//                                             validate the record (and repair it), printing
//                                             the numbered messages through the host's
//                                             printers, then the fields the check changed
//   enc_avc_cli demo                          a preset filled, tuned, validated and converted
//
// RECORD: [--preset ID [--pal|--ntsc] [--size WxH --rate FPS]] [--performance LEVEL]
//         [field=value ...]
// A record starts cleared to zero; a preset fills it (with size and rate through the
// format-driven preset function), a speed/quality level 0..15 adjusts it, and field=value
// assignments then set single fields by their names (arrays as name[i]=value).
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "params/config_file.h"
#include "params/config_keys.h"
#include "common/encoder_params.h"
#include "settings/settings_to_params.h"
#include "settings/settings_validator.h"
#include "enc_avc.h"
#include "kernels/cpu.h"

namespace {

enum FieldKind { kInt, kDouble, kByte };

struct SettingsField {
  const char* name;
  size_t offset;
  FieldKind kind;
  int count;
};

// The named fields of the public record in record order.
const SettingsField kSettingsFields[] = {
    {"profile_id", offsetof(EncoderSettings, profile_id), kInt, 1},
    {"level_id", offsetof(EncoderSettings, level_id), kInt, 1},
    {"idr_interval", offsetof(EncoderSettings, idr_interval), kInt, 1},
    {"reordering_delay", offsetof(EncoderSettings, reordering_delay), kInt, 1},
    {"use_b_slices", offsetof(EncoderSettings, use_b_slices), kInt, 1},
    {"interlace_mode", offsetof(EncoderSettings, interlace_mode), kInt, 1},
    {"def_horizontal_size", offsetof(EncoderSettings, def_horizontal_size), kInt, 1},
    {"def_vertical_size", offsetof(EncoderSettings, def_vertical_size), kInt, 1},
    {"frame_rate", offsetof(EncoderSettings, frame_rate), kDouble, 1},
    {"num_reference_frames", offsetof(EncoderSettings, num_reference_frames), kInt, 1},
    {"search_range", offsetof(EncoderSettings, search_range), kInt, 1},
    {"rd_optimization", offsetof(EncoderSettings, rd_optimization), kInt, 1},
    {"max_l0_active", offsetof(EncoderSettings, max_l0_active), kInt, 1},
    {"max_l1_active", offsetof(EncoderSettings, max_l1_active), kInt, 1},
    {"quant_pI", offsetof(EncoderSettings, quant_pI), kInt, 1},
    {"quant_pP", offsetof(EncoderSettings, quant_pP), kInt, 1},
    {"quant_pB", offsetof(EncoderSettings, quant_pB), kInt, 1},
    {"bit_rate_mode", offsetof(EncoderSettings, bit_rate_mode), kInt, 1},
    {"bit_rate_buffer_size", offsetof(EncoderSettings, bit_rate_buffer_size), kInt, 1},
    {"bit_rate", offsetof(EncoderSettings, bit_rate), kInt, 1},
    {"max_bit_rate", offsetof(EncoderSettings, max_bit_rate), kInt, 1},
    {"inter_search_shape", offsetof(EncoderSettings, inter_search_shape), kInt, 1},
    {"entropy_coding_mode", offsetof(EncoderSettings, entropy_coding_mode), kInt, 1},
    {"use_hadamard_transform", offsetof(EncoderSettings, use_hadamard_transform), kInt, 1},
    {"sar_width", offsetof(EncoderSettings, sar_width), kInt, 1},
    {"sar_height", offsetof(EncoderSettings, sar_height), kInt, 1},
    {"video_format", offsetof(EncoderSettings, video_format), kInt, 1},
    {"video_full_range", offsetof(EncoderSettings, video_full_range), kInt, 1},
    {"num_units_in_tick", offsetof(EncoderSettings, num_units_in_tick), kInt, 1},
    {"time_scale", offsetof(EncoderSettings, time_scale), kInt, 1},
    {"vbv_buffer_fullness", offsetof(EncoderSettings, vbv_buffer_fullness), kInt, 1},
    {"vbv_buffer_fullness_trg", offsetof(EncoderSettings, vbv_buffer_fullness_trg), kInt, 1},
    {"vbv_buffer_units", offsetof(EncoderSettings, vbv_buffer_units), kInt, 1},
    {"cpb_removal_delay", offsetof(EncoderSettings, cpb_removal_delay), kInt, 1},
    {"bit_rate_scale", offsetof(EncoderSettings, bit_rate_scale), kInt, 1},
    {"cpb_size_scale", offsetof(EncoderSettings, cpb_size_scale), kInt, 1},
    {"fixed_picture_bits", offsetof(EncoderSettings, fixed_picture_bits), kInt, 4},
    {"hrd_maintain", offsetof(EncoderSettings, hrd_maintain), kInt, 1},
    {"use_deblocking_filter", offsetof(EncoderSettings, use_deblocking_filter), kInt, 1},
    {"deblocking_alphaC0_offset", offsetof(EncoderSettings, deblocking_alphaC0_offset), kInt, 1},
    {"deblocking_beta_offset", offsetof(EncoderSettings, deblocking_beta_offset), kInt, 1},
    {"deblocking_adaptive", offsetof(EncoderSettings, deblocking_adaptive), kInt, 1},
    {"video_type", offsetof(EncoderSettings, video_type), kInt, 1},
    {"video_pulldown_flag", offsetof(EncoderSettings, video_pulldown_flag), kInt, 1},
    {"stream_type", offsetof(EncoderSettings, stream_type), kInt, 1},
    {"frame_mbs_mode", offsetof(EncoderSettings, frame_mbs_mode), kInt, 1},
    {"bit_depth_luma", offsetof(EncoderSettings, bit_depth_luma), kInt, 1},
    {"bit_depth_chroma", offsetof(EncoderSettings, bit_depth_chroma), kInt, 1},
    {"chroma_format", offsetof(EncoderSettings, chroma_format), kInt, 1},
    {"vui_flags", offsetof(EncoderSettings, vui_flags), kInt, 1},
    {"write_au_delimiters", offsetof(EncoderSettings, write_au_delimiters), kInt, 1},
    {"write_seq_end_code", offsetof(EncoderSettings, write_seq_end_code), kInt, 1},
    {"write_timestamps", offsetof(EncoderSettings, write_timestamps), kInt, 1},
    {"timestamp_offset", offsetof(EncoderSettings, timestamp_offset), kInt, 1},
    {"drop_frame_timecode", offsetof(EncoderSettings, drop_frame_timecode), kInt, 1},
    {"write_single_sei", offsetof(EncoderSettings, write_single_sei), kInt, 1},
    {"write_sps", offsetof(EncoderSettings, write_sps), kInt, 1},
    {"write_pps", offsetof(EncoderSettings, write_pps), kInt, 1},
    {"log2_max_poc", offsetof(EncoderSettings, log2_max_poc), kInt, 1},
    {"log2_max_frame_num", offsetof(EncoderSettings, log2_max_frame_num), kInt, 1},
    {"pic_order_cnt_type", offsetof(EncoderSettings, pic_order_cnt_type), kInt, 1},
    {"pic_order_present_flag", offsetof(EncoderSettings, pic_order_present_flag), kInt, 1},
    {"fixed_frame_rate_flag", offsetof(EncoderSettings, fixed_frame_rate_flag), kInt, 1},
    {"tick_doubling", offsetof(EncoderSettings, tick_doubling), kInt, 1},
    {"vcsd_mode", offsetof(EncoderSettings, vcsd_mode), kInt, 1},
    {"vcsd_sensibility", offsetof(EncoderSettings, vcsd_sensibility), kInt, 1},
    {"slice_mode", offsetof(EncoderSettings, slice_mode), kInt, 1},
    {"slice_arg", offsetof(EncoderSettings, slice_arg), kInt, 1},
    {"b_slice_reference", offsetof(EncoderSettings, b_slice_reference), kInt, 1},
    {"b_slice_pyramid", offsetof(EncoderSettings, b_slice_pyramid), kInt, 1},
    {"cb_offset", offsetof(EncoderSettings, cb_offset), kInt, 1},
    {"cr_offset", offsetof(EncoderSettings, cr_offset), kInt, 1},
    {"me_subpel_mode", offsetof(EncoderSettings, me_subpel_mode), kInt, 1},
    {"me_weighted_p_mode", offsetof(EncoderSettings, me_weighted_p_mode), kInt, 1},
    {"me_weighted_b_mode", offsetof(EncoderSettings, me_weighted_b_mode), kInt, 1},
    {"enable_fast_intra_decisions", offsetof(EncoderSettings, enable_fast_intra_decisions), kInt, 1},
    {"enable_fast_inter_decisions", offsetof(EncoderSettings, enable_fast_inter_decisions), kInt, 1},
    {"pic_ar_x", offsetof(EncoderSettings, pic_ar_x), kInt, 1},
    {"pic_ar_y", offsetof(EncoderSettings, pic_ar_y), kInt, 1},
    {"calc_quality", offsetof(EncoderSettings, calc_quality), kInt, 1},
    {"cpu_opt", offsetof(EncoderSettings, cpu_opt), kInt, 1},
    {"num_threads", offsetof(EncoderSettings, num_threads), kInt, 1},
    {"live_mode", offsetof(EncoderSettings, live_mode), kInt, 1},
    {"buffering", offsetof(EncoderSettings, buffering), kInt, 1},
    {"min_quant", offsetof(EncoderSettings, min_quant), kInt, 1},
    {"max_quant", offsetof(EncoderSettings, max_quant), kInt, 1},
    {"max_picture_bits", offsetof(EncoderSettings, max_picture_bits), kInt, 1},
    {"encoding_buffering", offsetof(EncoderSettings, encoding_buffering), kInt, 1},
    {"air_mode", offsetof(EncoderSettings, air_mode), kInt, 1},
    {"picture_thread", offsetof(EncoderSettings, picture_thread), kInt, 1},
    {"constrained_intra_pred", offsetof(EncoderSettings, constrained_intra_pred), kInt, 1},
    {"min_idr_interval", offsetof(EncoderSettings, min_idr_interval), kInt, 1},
    {"adaptive_b_frames", offsetof(EncoderSettings, adaptive_b_frames), kInt, 1},
    {"idr_frequency", offsetof(EncoderSettings, idr_frequency), kInt, 1},
    {"field_order", offsetof(EncoderSettings, field_order), kInt, 1},
    {"fixed_i_position", offsetof(EncoderSettings, fixed_i_position), kInt, 1},
    {"isolated_gops", offsetof(EncoderSettings, isolated_gops), kInt, 1},
    {"fast_multi_ref_me", offsetof(EncoderSettings, fast_multi_ref_me), kInt, 1},
    {"fast_sub_block_me", offsetof(EncoderSettings, fast_sub_block_me), kInt, 1},
    {"allow_out_of_pic_mvs", offsetof(EncoderSettings, allow_out_of_pic_mvs), kInt, 1},
    {"constrained_me", offsetof(EncoderSettings, constrained_me), kInt, 1},
    {"enable_intra_16x16", offsetof(EncoderSettings, enable_intra_16x16), kInt, 1},
    {"enable_intra_8x8", offsetof(EncoderSettings, enable_intra_8x8), kInt, 1},
    {"enable_intra_4x4", offsetof(EncoderSettings, enable_intra_4x4), kInt, 1},
    {"enable_intra_pcm", offsetof(EncoderSettings, enable_intra_pcm), kInt, 1},
    {"enable_inter_16x16", offsetof(EncoderSettings, enable_inter_16x16), kInt, 1},
    {"enable_inter_8x8", offsetof(EncoderSettings, enable_inter_8x8), kInt, 1},
    {"enable_inter_4x4", offsetof(EncoderSettings, enable_inter_4x4), kInt, 1},
    {"enable_inter_pcm", offsetof(EncoderSettings, enable_inter_pcm), kInt, 1},
    {"fast_rd_optimization", offsetof(EncoderSettings, fast_rd_optimization), kInt, 1},
    {"quant_optimization", offsetof(EncoderSettings, quant_optimization), kInt, 1},
    {"grain_optimization", offsetof(EncoderSettings, grain_optimization), kInt, 1},
    {"grain_strength", offsetof(EncoderSettings, grain_strength), kInt, 1},
    {"masking_strength_luma", offsetof(EncoderSettings, masking_strength_luma), kInt, 1},
    {"masking_strength_contrast", offsetof(EncoderSettings, masking_strength_contrast), kInt, 1},
    {"masking_strength_complexity", offsetof(EncoderSettings, masking_strength_complexity), kInt, 1},
    {"masking_strength_extra", offsetof(EncoderSettings, masking_strength_extra), kInt, 5},
    {"denoise_strength_luma", offsetof(EncoderSettings, denoise_strength_luma), kInt, 1},
    {"denoise_strength_chroma", offsetof(EncoderSettings, denoise_strength_chroma), kInt, 1},
    {"black_level", offsetof(EncoderSettings, black_level), kInt, 1},
    {"aux_format_idc", offsetof(EncoderSettings, aux_format_idc), kInt, 1},
    {"bit_depth_aux", offsetof(EncoderSettings, bit_depth_aux), kInt, 1},
    {"alpha_incr_flag", offsetof(EncoderSettings, alpha_incr_flag), kInt, 1},
    {"alpha_opaque_value", offsetof(EncoderSettings, alpha_opaque_value), kInt, 1},
    {"alpha_transparent_value", offsetof(EncoderSettings, alpha_transparent_value), kInt, 1},
    {"use_scaling_matrix", offsetof(EncoderSettings, use_scaling_matrix), kInt, 1},
    {"scaling_list_flags", offsetof(EncoderSettings, scaling_list_flags), kInt, 8},
    {"scaling_lists", offsetof(EncoderSettings, scaling_lists), kByte, 224},
};

const SettingsField* find_field(const std::string& name) {
  for (const SettingsField& f : kSettingsFields)
    if (name == f.name) return &f;
  return nullptr;
}

unsigned char* field_address(EncoderSettings* s, const SettingsField& f, int index) {
  const size_t size = f.kind == kDouble ? 8 : f.kind == kInt ? 4 : 1;
  return reinterpret_cast<unsigned char*>(s) + f.offset + size * static_cast<size_t>(index);
}

bool parse_long(const char* text, long long lo, long long hi, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Applies "name=value" or "name[i]=value" to the record.
bool assign_field(EncoderSettings* s, const char* assignment) {
  const char* eq = std::strchr(assignment, '=');
  if (eq == nullptr) {
    std::fprintf(stderr, "enc_avc_cli: expected field=value, got '%s'\n", assignment);
    return false;
  }
  std::string name(assignment, static_cast<size_t>(eq - assignment));
  const char* value = eq + 1;
  long long index = 0;
  const size_t bracket = name.find('[');
  if (bracket != std::string::npos) {
    if (name.back() != ']' ||
        !parse_long(name.substr(bracket + 1, name.size() - bracket - 2).c_str(), 0, 1 << 20, &index)) {
      std::fprintf(stderr, "enc_avc_cli: bad index in '%s'\n", assignment);
      return false;
    }
    name.resize(bracket);
  }
  const SettingsField* f = find_field(name);
  if (f == nullptr) {
    std::fprintf(stderr, "enc_avc_cli: no settings field '%s'\n", name.c_str());
    return false;
  }
  if (index >= f->count) {
    std::fprintf(stderr, "enc_avc_cli: '%s' has %d entries\n", name.c_str(), f->count);
    return false;
  }
  unsigned char* at = field_address(s, *f, static_cast<int>(index));
  if (f->kind == kDouble) {
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    if (end == value || *end != 0) {
      std::fprintf(stderr, "enc_avc_cli: '%s' is not a number\n", value);
      return false;
    }
    std::memcpy(at, &v, sizeof v);
    return true;
  }
  long long v = 0;
  const bool ok = f->kind == kInt ? parse_long(value, INT32_MIN, INT32_MAX, &v) : parse_long(value, 0, 255, &v);
  if (!ok) {
    std::fprintf(stderr, "enc_avc_cli: '%s' is not a value for %s\n", value, name.c_str());
    return false;
  }
  if (f->kind == kInt) {
    const int32_t w = static_cast<int32_t>(v);
    std::memcpy(at, &w, sizeof w);
  } else {
    *at = static_cast<unsigned char>(v);
  }
  return true;
}

// What the arguments ask of a record: a preset (by id, PAL or NTSC, with size and rate for the
// format-driven presets), a speed/quality level, field assignments, and the check options.
struct RecordArgs {
  bool preset = false;
  int32_t preset_id = 0;
  int32_t pal = 0;
  bool format = false;  // size and rate given
  int32_t width = 0, height = 0;
  double rate = 0.0;
  bool performance = false;
  int32_t level = 0;
  uint32_t check_options = 0;
};

bool parse_int_arg(const char* text, int32_t* out) {
  long long v;
  if (!parse_long(text, INT32_MIN, INT32_MAX, &v)) {
    std::fprintf(stderr, "enc_avc_cli: '%s' is not a number\n", text);
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// "WIDTHxHEIGHT" with both numbers in the 32-bit range.
bool parse_size(const char* text, int32_t* width, int32_t* height) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string w(text, static_cast<size_t>(x - text));
  long long wv = 0, hv = 0;
  if (!parse_long(w.c_str(), INT32_MIN, INT32_MAX, &wv) || !parse_long(x + 1, INT32_MIN, INT32_MAX, &hv)) return false;
  *width = static_cast<int32_t>(wv);
  *height = static_cast<int32_t>(hv);
  return true;
}

// Builds a record: cleared, then the preset, then the speed/quality level, then the field
// assignments in order. `check` allows the options of the check command.
bool build_settings(EncoderSettings* s, int argc, char** argv, RecordArgs* a, bool check) {
  std::memset(s, 0, sizeof *s);
  int first_field = -1;
  bool size_given = false, rate_given = false;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (std::strncmp(arg, "--", 2) != 0) {
      if (first_field < 0) first_field = i;
      continue;
    }
    if (first_field >= 0) {
      std::fprintf(stderr, "enc_avc_cli: options come before field assignments ('%s')\n", arg);
      return false;
    }
    if (std::strcmp(arg, "--preset") == 0 && has_value) {
      a->preset = true;
      if (!parse_int_arg(argv[++i], &a->preset_id)) return false;
    } else if (std::strcmp(arg, "--pal") == 0) {
      a->pal = 1;
    } else if (std::strcmp(arg, "--ntsc") == 0) {
      a->pal = 0;
    } else if (std::strcmp(arg, "--size") == 0 && has_value) {
      if (!parse_size(argv[++i], &a->width, &a->height)) {
        std::fprintf(stderr, "enc_avc_cli: size is WIDTHxHEIGHT, got '%s'\n", argv[i]);
        return false;
      }
      size_given = true;
    } else if (std::strcmp(arg, "--rate") == 0 && has_value) {
      char* end = nullptr;
      a->rate = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != 0) {
        std::fprintf(stderr, "enc_avc_cli: '%s' is not a frame rate\n", argv[i]);
        return false;
      }
      rate_given = true;
    } else if (std::strcmp(arg, "--performance") == 0 && has_value) {
      a->performance = true;
      if (!parse_int_arg(argv[++i], &a->level)) return false;
    } else if (check && std::strcmp(arg, "--repair") == 0) {
      a->check_options |= kCheckRepair;
    } else if (check && std::strcmp(arg, "--derive-level") == 0) {
      a->check_options |= kCheckDeriveLevel;
    } else {
      std::fprintf(stderr, "enc_avc_cli: unknown option or missing value: '%s'\n", arg);
      return false;
    }
  }
  if (size_given != rate_given) {
    std::fprintf(stderr, "enc_avc_cli: --size and --rate go together\n");
    return false;
  }
  a->format = size_given;
  if ((a->format || a->pal) && !a->preset) {
    std::fprintf(stderr, "enc_avc_cli: --pal, --size and --rate need --preset\n");
    return false;
  }
  if (a->preset) {
    const char* name = a->format
                           ? h264OutVideoDefaultsExt(s, a->preset_id, a->pal, a->width, a->height, a->rate)
                           : h264OutVideoDefaults(s, a->preset_id, a->pal);
    std::printf("preset: %s\n", name != nullptr ? name : "(none)");
  }
  if (a->performance) h264OutVideoPerformance(s, 0, a->level);
  for (int i = first_field < 0 ? argc : first_field; i < argc; ++i)
    if (!assign_field(s, argv[i])) return false;
  return true;
}

void print_settings(const EncoderSettings& s) {
  EncoderSettings copy = s;
  for (const SettingsField& f : kSettingsFields) {
    if (f.kind == kByte) continue;  // the scaling lists are bytes; printed below as a checksum
    for (int i = 0; i < f.count; ++i) {
      std::string name = f.name;
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      const unsigned char* at = field_address(&copy, f, i);
      if (f.kind == kDouble) {
        double v;
        std::memcpy(&v, at, sizeof v);
        std::printf("%-32s %.17g\n", name.c_str(), v);
      } else {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        std::printf("%-32s %d\n", name.c_str(), v);
      }
    }
  }
  unsigned sum = 0;
  for (uint8_t b : s.scaling_lists) sum = sum * 31 + b;
  std::printf("%-32s sum %08x\n", "scaling_lists", sum);
}

// Converts the record as an encoder instance does (frame rate normalised on a copy, engine
// defaults, picture size, conversion, the engine's check) and writes the engine parameters as a
// configuration file.
int write_engine_config(const EncoderSettings& settings, const char* path) {
  EncoderParams* p = static_cast<EncoderParams*>(std::calloc(1, sizeof(EncoderParams)));
  ConfigFileNames* names = static_cast<ConfigFileNames*>(std::calloc(1, sizeof(ConfigFileNames)));
  ConfigKeyTable* table = static_cast<ConfigKeyTable*>(std::calloc(1, sizeof(ConfigKeyTable)));
  int result = 1;
  if (p != nullptr && names != nullptr && table != nullptr) {
    FrameInfo f{};
    const int32_t checked = api_settings_to_params(&settings, p, &f);
    if (checked != 0) std::fprintf(stderr, "enc_avc_cli: the engine's check of the record gives %d\n", checked);
    cfg_build_key_table(table, p, &f, names);
    const bool to_stdout = std::strcmp(path, "-") == 0;
    if (to_stdout) std::fflush(stdout);
    if (cfg_write_file(to_stdout ? "/dev/stdout" : path, table) == 0) {
      result = 0;
    } else {
      std::fprintf(stderr, "enc_avc_cli: cannot write '%s'\n", path);
    }
  } else {
    std::fprintf(stderr, "enc_avc_cli: out of memory\n");
  }
  std::free(table);
  std::free(names);
  std::free(p);
  return result;
}

// The host's printers, handed to the library through the resource callback: each message is
// printed on a line of its own on standard output.
int host_vprint(const char* format, va_list args) {
  const int n = std::vprintf(format, args);
  std::putchar('\n');
  return n + 1;
}
int host_err_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = host_vprint(format, args);
  va_end(args);
  return n;
}
int host_wrn_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = host_vprint(format, args);
  va_end(args);
  return n;
}
int host_inf_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = host_vprint(format, args);
  va_end(args);
  return n;
}

HostFunction host_resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(host_err_printf);
  if (std::strcmp(name, "wrn_printf") == 0) return reinterpret_cast<HostFunction>(host_wrn_printf);
  if (std::strcmp(name, "inf_printf") == 0) return reinterpret_cast<HostFunction>(host_inf_printf);
  return nullptr;
}

// Prints the fields in which two records differ.
void print_changes(const EncoderSettings& before, const EncoderSettings& after) {
  EncoderSettings a = before;
  EncoderSettings b = after;
  for (const SettingsField& f : kSettingsFields) {
    for (int i = 0; i < f.count; ++i) {
      const unsigned char* x = field_address(&a, f, i);
      const unsigned char* y = field_address(&b, f, i);
      const size_t size = f.kind == kDouble ? 8 : f.kind == kInt ? 4 : 1;
      if (std::memcmp(x, y, size) == 0) continue;
      std::string name = f.name;
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      if (f.kind == kDouble) {
        double u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        std::printf("  %-30s %.17g -> %.17g\n", name.c_str(), u, v);
      } else if (f.kind == kInt) {
        int32_t u, v;
        std::memcpy(&u, x, 4);
        std::memcpy(&v, y, 4);
        std::printf("  %-30s %d -> %d\n", name.c_str(), u, v);
      } else {
        std::printf("  %-30s %u -> %u\n", name.c_str(), *x, *y);
      }
    }
  }
}

// Validates the record in place through the exported check, printing the messages through the
// host printers, then the result and the fields the check changed.
int32_t validate(EncoderSettings* s, uint32_t options) {
  const EncoderSettings before = *s;
  const int32_t result = h264OutVideoChkSettings(host_resources, s, options, 0);
  std::printf("check result: %d (%s)\n", result,
              result == 0 ? "no finding" : result == 4 ? "findings repaired" : "findings");
  if (std::memcmp(&before, s, sizeof before) != 0) {
    std::printf("changed fields:\n");
    print_changes(before, *s);
  }
  return result;
}

int cmd_info() {
  cpu_reset_features();
  cpu_detect(cpu_level_masks[0]);
  const uint32_t f = g_cpu_features.load();
  std::printf("processors: %d\n", g_cpu_count.load());
  std::printf("features: 0x%08x", f);
  const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{CPU_MMX, "mmx"},     {CPU_MMX_EXT, "mmx_ext"}, {CPU_SSE, "sse"},
               {CPU_SSE2, "sse2"},   {CPU_SSE3, "sse3"},       {CPU_SSSE3, "ssse3"},
               {CPU_SSE41, "sse41"}, {CPU_SSE42, "sse42"},     {CPU_AMD_3DNOW, "3dnow"},
               {CPU_LZCNT, "lzcnt"}};
  for (const auto& n : names)
    if (f & n.bit) std::printf(" %s", n.name);
  std::printf("\n");
  char text[65] = {};
  ApiInfoFunction info = h264OutVideoGetAPIExt(1);
  if (info != nullptr && info(1, text) == 0) std::printf("library: %s", text);
  std::memset(text, 0, sizeof text);
  if (info != nullptr && info(4, text) == 0) std::printf(" %s\n", text);
  return 0;
}

int cmd_settings(int argc, char** argv) {
  EncoderSettings s;
  RecordArgs a;
  if (!build_settings(&s, argc, argv, &a, false)) return 2;
  print_settings(s);
  return 0;
}

int cmd_config(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "usage: enc_avc_cli config FILE [RECORD]\n");
    return 2;
  }
  EncoderSettings s;
  RecordArgs a;
  if (!build_settings(&s, argc - 1, argv + 1, &a, false)) return 2;
  return write_engine_config(s, argv[0]);
}

int cmd_check(int argc, char** argv) {
  EncoderSettings s;
  RecordArgs a;
  if (!build_settings(&s, argc, argv, &a, true)) return 2;
  const int32_t result = validate(&s, a.check_options);
  return result == 0 || result == 4 ? 0 : 1;
}

// Prints the main engine parameters converted from a record and checked.
int print_engine_summary(const EncoderSettings& s) {
  EncoderParams* p = static_cast<EncoderParams*>(std::calloc(1, sizeof(EncoderParams)));
  if (p == nullptr) return 1;
  FrameInfo f{};
  const int32_t checked = api_settings_to_params(&s, p, &f);
  std::printf("engine parameters: Profile %d, Level %d, %dx%d, %d/%d ticks per frame, RCMode %d, "
              "AvgBitrate %d, HssRate %d, CpbSize %d, BFramesCount %d, NumRefFrames %d, SearchRange %d\n",
              p->Profile, p->Level, f.Width, f.Height, p->NumUnitsInTick, p->TimeScale,
              p->RCMode, p->AvgBitrate, p->HssRate, p->CpbSize, p->BFramesCount, p->NumRefFrames, p->SearchRange);
  std::free(p);
  return checked == 0 ? 0 : 1;
}

int cmd_demo() {
  cmd_info();

  // A Blu-ray / AVCHD HD record from its preset, at speed/quality level 8, validated.
  std::printf("\n== preset 9 (PAL), speed/quality level 8, validated\n");
  EncoderSettings s;
  char a0[] = "--preset", a1[] = "9", a2[] = "--pal", a3[] = "--performance", a4[] = "8";
  char* args[] = {a0, a1, a2, a3, a4};
  RecordArgs a;
  if (!build_settings(&s, 5, args, &a, false)) return 1;
  const int32_t clean = validate(&s, 0);
  if (print_engine_summary(s) != 0) return 1;

  // The same record with a bit rate beyond its level: reported and repaired.
  std::printf("\n== the same record with bit_rate=90000000, validated with repair\n");
  s.bit_rate = 90000000;
  s.max_bit_rate = 90000000;
  const int32_t repaired = validate(&s, kCheckRepair);
  if (print_engine_summary(s) != 0) return 1;
  return clean == 0 && repaired == 4 ? 0 : 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: enc_avc_cli info\n"
               "       enc_avc_cli settings [RECORD]\n"
               "       enc_avc_cli config FILE [RECORD]\n"
               "       enc_avc_cli check [--repair] [--derive-level] [RECORD]\n"
               "       enc_avc_cli demo\n"
               "RECORD: [--preset ID [--pal|--ntsc] [--size WxH --rate FPS]] [--performance LEVEL]\n"
               "        [field=value ...]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "info") == 0) return cmd_info();
  if (std::strcmp(cmd, "settings") == 0) return cmd_settings(argc - 2, argv + 2);
  if (std::strcmp(cmd, "config") == 0) return cmd_config(argc - 2, argv + 2);
  if (std::strcmp(cmd, "check") == 0) return cmd_check(argc - 2, argv + 2);
  if (std::strcmp(cmd, "demo") == 0) return cmd_demo();
  usage();
  return 2;
}
