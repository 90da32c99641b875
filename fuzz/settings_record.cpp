// The public settings record: arbitrary values are validated, taken to checked engine
// parameters, turned into an encoder instance (created and freed) and into parameter sets.
//
// Input: a whole record (8316 bytes or more), or a preset selector byte followed by patches of
// six bytes each (field offset u16, value i32) applied to that preset, which reaches the
// validator's and the engine check's deeper rules far more often than random whole records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "enc_avc.h"
#include "settings/settings_to_params.h"
#include "settings/settings_validator.h"

namespace {

int silent(const char*, ...) { return 0; }
int silent_debug(void*, int32_t, const char*, ...) { return 0; }

HostFunction resources(const char* name) {
  if (std::strcmp(name, "dbg_printf") == 0) return reinterpret_cast<HostFunction>(silent_debug);
  if (std::strcmp(name, "malloc") == 0 || std::strcmp(name, "free") == 0) return nullptr;
  return reinterpret_cast<HostFunction>(silent);
}

constexpr int32_t kPresetTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 18, 19, 20, 21, 26, 30};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  if (size >= sizeof s) {
    std::memcpy(&s, data, sizeof s);
  } else {
    if (size == 0) return 0;
    h264OutVideoDefaults(&s, kPresetTypes[data[0] % (sizeof kPresetTypes / sizeof kPresetTypes[0])], data[0] & 1);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&s);
    for (size_t i = 1; i + 6 <= size; i += 6) {
      uint16_t offset;
      std::memcpy(&offset, data + i, 2);
      const size_t at = (offset % (sizeof s / 4)) * 4;
      std::memcpy(bytes + at, data + i + 2, 4);
    }
  }

  // Validation, report only and with repair.
  EncoderSettings checked = s;
  h264OutVideoChkSettings(resources, &checked, 0, 0);
  EncoderSettings repaired = s;
  h264OutVideoChkSettings(resources, &repaired, 3, 0);

  // The path to checked engine parameters, then an instance and the parameter sets.
  static EncoderParams params;
  static FrameInfo frame;
  std::memset(&params, 0, sizeof params);
  api_settings_to_params(&s, &params, &frame);
  EncoderInstance* instance = h264OutVideoNew(resources, &s);
  h264OutVideoFree(instance);
  EncoderInstance* repaired_instance = h264OutVideoNew(resources, &repaired);
  h264OutVideoFree(repaired_instance);

  static std::vector<uint8_t> buffer(16384);
  uint32_t capacity = static_cast<uint32_t>(buffer.size());
  EncoderSettings sets = s;
  h264OutVideoGetParSets(nullptr, &sets, buffer.data(), &capacity);
  return 0;
}
