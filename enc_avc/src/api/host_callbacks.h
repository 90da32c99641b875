// The host's printers and allocators, looked up by name through its resource callback, with
// the library's defaults for entries the host does not supply.
#pragma once

#include <cstdint>

#include "enc_avc.h"

struct HostCallbacks {
  HostPrintFunction err_printf;       // "err_printf"
  HostPrintFunction wrn_printf;       // "wrn_printf"
  HostPrintFunction inf_printf;       // "inf_printf"
  HostPrintFunction prg_printf;       // "prg_printf" (looked up, never called)
  HostDebugPrintFunction dbg_printf;  // "dbg_printf"
  HostAllocFunction host_malloc;      // "malloc"
  HostFreeFunction host_free;         // "free"
};

// Fills all seven entries: through `resources` by name (a null callback supplies nothing), then
// the defaults for the entries left empty.
void api_lookup_host_callbacks(ResourceCallback resources, HostCallbacks* cb);

// The default printer: formats into a 512-byte buffer (the text is cut to fit), appends a
// line feed and writes the text to standard output as it stands.
int api_print_default(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The defaults of the progress and debugging printers: they print nothing.
int api_progress_noop(const char* format, ...);
int api_debug_noop(void* instance, int32_t level, const char* format, ...);

// Library information by id, written to `out` without a terminating zero: 1 the encoder's name
// text, 2 and 3 a u32, 4 the version text, 5 the platform text. 0 ok, 1 for a null `out` or an
// unknown id.
int32_t api_get_info(uint32_t id, void* out);
// api_get_info for id 1, null for every other id.
ApiInfoFunction api_get_info_function(uint32_t id);
// The largest bit rate the settings allow; not computed by this build (0).
int32_t api_get_max_bitrate(const EncoderSettings* settings);

// The version text of api_get_info id 4.
extern const char kApiVersionText[];
// The encoder's name as the instance's messages print it.
extern const char kApiProductText[];
