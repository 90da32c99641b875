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
//   enc_avc_cli encode -i IN -o OUT.264 ...   encode a y4m or raw YUV file (encode_command.h)
//   enc_avc_cli clip OUT.y4m ...              write the built-in moving test clip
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

#include "enc_avc.h"
#include "encode_command.h"
#include "settings/settings_fields.h"
#include "settings_text.h"

namespace {

// The field table as a range.
struct Fields {
  const SettingsField* begin() const { return kSettingsFields; }
  const SettingsField* end() const { return kSettingsFields + kSettingsFieldCount; }
};

unsigned char* field_address(EncoderSettings* s, const SettingsField& f, int index) {
  return reinterpret_cast<unsigned char*>(s) + f.offset + settings_field_size(f) * static_cast<size_t>(index);
}

// Applies "name=value" or "name[i]=value" to the record.
bool assign_field(EncoderSettings* s, const char* assignment) {
  const std::string why = settings_assign(s, assignment);
  if (why.empty()) return true;
  std::fprintf(stderr, "enc_avc_cli: %s\n", why.c_str());
  return false;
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
  if (!cli_parse_long(text, INT32_MIN, INT32_MAX, &v)) {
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
  if (!cli_parse_long(w.c_str(), INT32_MIN, INT32_MAX, &wv) || !cli_parse_long(x + 1, INT32_MIN, INT32_MAX, &hv)) return false;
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
      a->check_options |= kSettingsCheckRepair;
    } else if (check && std::strcmp(arg, "--derive-level") == 0) {
      a->check_options |= kSettingsCheckDeriveLevel;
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
  for (const SettingsField& f : Fields()) {
    if (f.kind == kFieldByte) continue;  // the scaling lists are bytes; printed below as a checksum
    for (int i = 0; i < f.count; ++i) {
      std::string name = f.name;
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      const unsigned char* at = field_address(&copy, f, i);
      if (f.kind == kFieldDouble) {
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
  const bool to_stdout = std::strcmp(path, "-") == 0;
  if (to_stdout) std::fflush(stdout);
  int32_t checked = 0;
  const int32_t written =
      set_host_write_engine_config(&settings, to_stdout ? "/dev/stdout" : path, &checked);
  if (written < 0) {
    std::fprintf(stderr, "enc_avc_cli: out of memory\n");
    return 1;
  }
  if (checked != 0) std::fprintf(stderr, "enc_avc_cli: the engine's check of the record gives %d\n", checked);
  if (written != 0) {
    std::fprintf(stderr, "enc_avc_cli: cannot write '%s'\n", path);
    return 1;
  }
  return 0;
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
  for (const SettingsField& f : Fields()) {
    for (int i = 0; i < f.count; ++i) {
      const unsigned char* x = field_address(&a, f, i);
      const unsigned char* y = field_address(&b, f, i);
      const size_t size = f.kind == kFieldDouble ? 8 : f.kind == kFieldInt ? 4 : 1;
      if (std::memcmp(x, y, size) == 0) continue;
      std::string name = f.name;
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      if (f.kind == kFieldDouble) {
        double u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        std::printf("  %-30s %.17g -> %.17g\n", name.c_str(), u, v);
      } else if (f.kind == kFieldInt) {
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
              result == kSettingsCheckClean ? "no finding" : result == kSettingsCheckRepaired ? "findings repaired" : "findings");
  if (std::memcmp(&before, s, sizeof before) != 0) {
    std::printf("changed fields:\n");
    print_changes(before, *s);
  }
  return result;
}

int cmd_info() {
  int32_t processors = 0;
  const uint32_t f = set_host_detect_cpu(&processors);
  std::printf("processors: %d\n", processors);
  std::printf("features: 0x%08x", f);
  for (int i = 0; i < kCpuFeatureNameCount; ++i)
    if (f & kCpuFeatureNames[i].bit) std::printf(" %s", kCpuFeatureNames[i].name);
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
  return result == kSettingsCheckClean || result == kSettingsCheckRepaired ? 0 : 1;
}

// Prints the main engine parameters converted from a record and checked.
int print_engine_summary(const EncoderSettings& s) {
  EngineSummary e{};
  const int32_t checked = set_host_engine_summary(&s, &e);
  if (checked == -1) return 1;
  std::printf("engine parameters: Profile %d, Level %d, %ux%u, %d/%d ticks per frame, RCMode %d, "
              "AvgBitrate %d, HssRate %d, CpbSize %d, BFramesCount %d, NumRefFrames %d, SearchRange %d\n",
              e.profile_idc, e.level_idc, e.width, e.height, e.num_units_in_tick, e.time_scale,
              e.rate_control_mode, e.average_bit_rate, e.peak_bit_rate, e.cpb_size, e.b_frames,
              e.reference_frames, e.search_range);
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
  const int32_t repaired = validate(&s, kSettingsCheckRepair);
  if (print_engine_summary(s) != 0) return 1;
  return clean == kSettingsCheckClean && repaired == kSettingsCheckRepaired ? 0 : 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: enc_avc_cli info\n"
               "       enc_avc_cli settings [RECORD]\n"
               "       enc_avc_cli config FILE [RECORD]\n"
               "       enc_avc_cli check [--repair] [--derive-level] [RECORD]\n"
               "       enc_avc_cli demo\n"
               "       enc_avc_cli encode -i INPUT -o OUTPUT.264 [options] (enc_avc_cli encode --help)\n"
               "       enc_avc_cli clip OUT.y4m [--size WxH] [--frames N] [--chroma 420|422] [--depth 8|10]\n"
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
  if (std::strcmp(cmd, "encode") == 0) return run_encode(argc - 2, argv + 2);
  if (std::strcmp(cmd, "clip") == 0) return run_clip(argc - 2, argv + 2);
  usage();
  return 2;
}
