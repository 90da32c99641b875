/*
 * Builds the table of printers and allocators that the library calls, so that callers can use an
 * entry without testing it for null. Each name is first put to the host's resource callback, and
 * what remains null then gets a local default. The defaults print lines to standard output,
 * swallow progress and debug text, or use the C heap.
 */
#include "api/host_callbacks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void* heap_alloc(size_t size) { return std::malloc(size); }
void heap_free(void* pointer) { std::free(pointer); }

// The cast is unchecked: F must match the signature the host uses for that name.
template <typename F>
F lookup(ResourceCallback resources, const char* name) {
  if (resources == nullptr) return nullptr;
  return reinterpret_cast<F>(resources(name));
}

}  // namespace

int api_print_default(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // One byte stays free for the line feed.
  const int n = std::vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  size_t len = 0;
  // Caps the length at 510, leaving indexes 510 and 511 for the line feed and the zero. A
  // 600-character text is cut to 510 and returns 511; a formatting error (negative n) prints just
  // the line feed.
  if (n > 0) len = static_cast<size_t>(n) < sizeof text - 2 ? static_cast<size_t>(n) : sizeof text - 2;
  text[len] = '\n';
  text[len + 1] = 0;
  std::fputs(text, stdout);
  return static_cast<int>(len + 1);
}

int api_progress_noop(const char* /*format*/, ...) { return 0; }

int api_debug_noop(void* /*instance*/, int32_t /*level*/, const char* /*format*/, ...) { return 0; }

void api_lookup_host_callbacks(ResourceCallback resources, HostCallbacks* cb) {
  if (cb == nullptr) return;
  cb->err_printf = lookup<HostPrintFunction>(resources, "err_printf");
  cb->wrn_printf = lookup<HostPrintFunction>(resources, "wrn_printf");
  cb->inf_printf = lookup<HostPrintFunction>(resources, "inf_printf");
  cb->prg_printf = lookup<HostPrintFunction>(resources, "prg_printf");
  cb->dbg_printf = lookup<HostDebugPrintFunction>(resources, "dbg_printf");
  cb->host_malloc = lookup<HostAllocFunction>(resources, "malloc");
  cb->host_free = lookup<HostFreeFunction>(resources, "free");
  // Entries fall back one by one, so host functions and defaults can be mixed in one table.
  if (cb->err_printf == nullptr) cb->err_printf = api_print_default;
  if (cb->wrn_printf == nullptr) cb->wrn_printf = api_print_default;
  if (cb->inf_printf == nullptr) cb->inf_printf = api_print_default;
  if (cb->prg_printf == nullptr) cb->prg_printf = api_progress_noop;
  if (cb->dbg_printf == nullptr) cb->dbg_printf = api_debug_noop;
  if (cb->host_malloc == nullptr) cb->host_malloc = heap_alloc;
  if (cb->host_free == nullptr) cb->host_free = heap_free;
}
