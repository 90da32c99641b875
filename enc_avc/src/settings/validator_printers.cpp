// Printers of the settings validator.
#include "settings/validator_printers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Chooses the print functions a validation run reports through and supplies replacements where the
// host offers none. Host printers are looked up by name through the resource callback.
// val_make_context fills each gap with the silent printer, so the context's three printers can be
// called without a null check, while val_table_printer falls back to one that writes to standard
// output.
int val_print_noop(const char*, ...) { return 0; }

int val_print_default(const char* format, ...) {
  // 512 bytes hold every validator message; longer texts are cut, the line feed always fits.
  char text[512 + 2];
  va_list args;
  va_start(args, format);
  // At most 511 characters and a terminator are stored, so the line feed lands at index 511 at the
  // latest and the new terminator at 512.
  const int n = std::vsnprintf(text, 512, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  const size_t len = std::strlen(text);
  text[len] = '\n';
  text[len + 1] = '\0';
  return std::printf("%s", text);
}

bool val_names_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    // Terminators take part in the comparison: "ab" against "ABC" fails at 0 versus 'c', before
    // either pointer passes its end.
    if (x != y) return false;
    if (x == 0) return true;
  }
}

namespace {

HostPrintFunction lookup(ResourceCallback resources, const char* name) {
  if (resources == nullptr) return nullptr;
  return reinterpret_cast<HostPrintFunction>(resources(name));
}

}  // namespace

HostPrintFunction val_table_printer(ResourceCallback resources) {
  const HostPrintFunction p = lookup(resources, "err_printf");
  return p != nullptr ? p : val_print_default;
}

ValContext val_make_context(ResourceCallback resources, bool repair) {
  ValContext c{};
  c.resources = resources;
  c.err = lookup(resources, "err_printf");
  c.wrn = lookup(resources, "wrn_printf");
  c.inf = lookup(resources, "inf_printf");
  if (c.err == nullptr) c.err = val_print_noop;
  if (c.wrn == nullptr) c.wrn = val_print_noop;
  if (c.inf == nullptr) c.inf = val_print_noop;
  c.repair = repair;
  c.errors = 0;
  return c;
}
