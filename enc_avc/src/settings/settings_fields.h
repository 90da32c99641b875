// What the command-line host needs of the library beyond the public header: the fields of the
// public settings record by name, and the few engine services it offers through plain functions
// (the checked engine parameters of a record, summarised or written as a configuration file, and
// the processor features), so that the host includes no engine internals. The host links the
// library statically; none of this is exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enc_avc.h"

enum SettingsFieldKind : int32_t { kFieldInt, kFieldDouble, kFieldByte };

// A field of EncoderSettings: its name, byte offset, kind (int32, double or byte) and number of
// entries (1 for plain fields).
struct SettingsField {
  const char* name;
  size_t offset;
  SettingsFieldKind kind;
  int count;
};

// The named fields of the public record in record order.
extern const SettingsField kSettingsFields[];
extern const int kSettingsFieldCount;

// Size in bytes of one entry of a field.
inline size_t settings_field_size(const SettingsField& f) {
  return f.kind == kFieldDouble ? 8 : f.kind == kFieldInt ? 4 : 1;
}

// Options of h264OutVideoChkSettings: repair the offending fields, derive the level.
inline constexpr uint32_t kSettingsCheckRepair = 1;
inline constexpr uint32_t kSettingsCheckDeriveLevel = 2;
// Results of h264OutVideoChkSettings: no finding, findings repaired.
inline constexpr int32_t kSettingsCheckClean = 0;
inline constexpr int32_t kSettingsCheckRepaired = 4;

// The main engine parameters a record gives, converted and checked as an encoder instance does.
struct EngineSummary {
  int32_t profile_idc;
  int32_t level_idc;
  uint32_t width;
  uint32_t height;
  int32_t num_units_in_tick;
  int32_t time_scale;
  int32_t rate_control_mode;
  int32_t average_bit_rate;
  int32_t peak_bit_rate;
  int32_t cpb_size;
  int32_t b_frames;
  int32_t reference_frames;
  int32_t search_range;
};

// Fills `out` from the checked engine parameters of `settings`; returns the result of the
// conversion and check (0 stable, negative when the engine would refuse the record), or -1
// without memory. Null arguments give -2.
int32_t set_host_engine_summary(const EncoderSettings* settings, EngineSummary* out);

// Writes the checked engine parameters of `settings` as an engine configuration file at `path`
// ("/dev/stdout" for standard output). Returns 0 written, 1 the file cannot be written, -1
// without memory, -2 for null arguments; *check_result (may be null) receives the result of the
// conversion and check.
int32_t set_host_write_engine_config(const EncoderSettings* settings, const char* path,
                                     int32_t* check_result);

// Processor features by name, in the order the host lists them.
struct CpuFeatureName {
  uint32_t bit;
  const char* name;
};
extern const CpuFeatureName kCpuFeatureNames[];
extern const int kCpuFeatureNameCount;

// Detects the processor features (every feature the processor has) and returns the feature
// word; *processor_count (may be null) receives the number of processors the encoder uses.
uint32_t set_host_detect_cpu(int32_t* processor_count);
