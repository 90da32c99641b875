/*
 * Formats printf-style messages into a caller's buffer, cutting off whatever does not fit.
 */
#include "pipeline/rate_control_text.h"

#include <cstdarg>
#include <cstdio>

void rc_say(char* out, size_t size, const char* format, ...) {
  if (out == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, size, format, args);
  va_end(args);
}
