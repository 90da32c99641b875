// Printers of the settings validator and the state one validation run carries through its
// checks (printers, repair flag, error count).
#pragma once

#include <cstdint>

#include "enc_avc.h"

// Prints nothing: the stand-in for a printer the host does not supply.
int val_print_noop(const char* format, ...);

// Formats the message into a 512-byte buffer, appends a line feed and writes the text to
// standard output: the stand-in error printer of the table checkers.
int val_print_default(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The error printer of the table checkers: the host's "err_printf", else val_print_default
// (also when `resources` is null).
HostPrintFunction val_table_printer(ResourceCallback resources);

struct ValContext {
  ResourceCallback resources;  // passed on to the table checkers
  HostPrintFunction err;       // "err_printf", or val_print_noop
  HostPrintFunction wrn;       // "wrn_printf", or val_print_noop
  HostPrintFunction inf;       // "inf_printf", or val_print_noop
  bool repair;                 // repair option
  int32_t errors;              // errors reported so far

  // Prints an error through the validator's own error printer and counts it.
  template <typename... Args>
  void error(const char* format, Args... args) {
    err(format, args...);
    ++errors;
  }
};

// ASCII case-insensitive equality of two field, profile or key names (null equals only null).
bool val_names_equal(const char* a, const char* b);

// Looks the validator's three printers up through `resources` (which may be null).
ValContext val_make_context(ResourceCallback resources, bool repair);
