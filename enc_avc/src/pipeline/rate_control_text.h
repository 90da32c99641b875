// Reports of the rate control (statistics files, controller settings) written into the
// caller's message buffer.
#pragma once

#include <cstddef>

// Formats into `out` (`size` bytes, always terminated); does nothing without a buffer.
void rc_say(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
