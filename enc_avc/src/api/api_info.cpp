// Library information and the exports that need no encoder instance and nothing else.
#include <cstdio>
#include <cstring>

#include "api/host_callbacks.h"

const char kApiVersionText[] = "1.0.0.1";
const char kApiProductText[] = "Vantrel (Consumer)";

namespace {

// No buffer size is passed, so the caller must provide room for the longest text, the 36 bytes of
// id 1.
int32_t write_text(void* out, const char* text) {
  std::memcpy(out, text, std::strlen(text));  // no terminating zero
  return 0;
}

// Copied bytewise, so out needs no particular alignment.
int32_t write_u32(void* out, uint32_t value) {
  std::memcpy(out, &value, sizeof value);
  return 0;
}

}  // namespace

// Returns 0 on success; a null buffer or an unknown id gives 1 and writes nothing.
int32_t api_get_info(uint32_t id, void* out) {
  if (out == nullptr) return 1;
  switch (id) {
    case 1: {
      char text[64];
      std::snprintf(text, sizeof text, "%s %s", kApiProductText, "AVC/H.264 Encoder");
      return write_text(out, text);
    }
    case 2: return write_u32(out, 4);
    case 3: return write_u32(out, 1);
    case 4: return write_text(out, kApiVersionText);
    case 5: return write_text(out, "ZXPLATFORM_X64");
    default: return 1;
  }
}

// Any id other than 1 yields null, so callers must test the result before calling it.
ApiInfoFunction api_get_info_function(uint32_t id) { return id == 1 ? api_get_info : nullptr; }

int32_t api_get_max_bitrate(const EncoderSettings* /*settings*/) { return 0; }
