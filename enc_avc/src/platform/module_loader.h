// Shared-object loading: open a module by absolute path, look up its entry points, close it, and
// find the directory of the module that holds this library's own code. Modules are never looked
// up by bare name through the system's search path.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatModule {
  void* handle;  // null when nothing is loaded
};

// Result codes of the module calls, kept by the caller when it needs to say why a load failed.
enum PlatModuleError : uint32_t {
  kPlatModuleOk = 0,
  kPlatModuleNotAbsolute = 1,   // the path is relative or empty: refused without trying
  kPlatModuleOpenFailed = 2,    // no such file, not a loadable object, or its own dependencies failed
  kPlatModuleNoSymbol = 3,      // the module has no entry point of that name
  kPlatModuleNotLoaded = 4,     // a lookup on a module that is not open
};

// Opens the shared object at `absolute_path` with every symbol bound at once. Returns
// kPlatModuleOk with module->handle set, or an error with module->handle null. When `detail` is
// given, up to detail_size - 1 characters of the loader's own message are copied there (empty
// on success).
uint32_t plat_module_open(PlatModule* module, const char* absolute_path, char* detail,
                          size_t detail_size);
// The address of entry point `name`, or null (with *error set when given).
void* plat_module_symbol(const PlatModule* module, const char* name, uint32_t* error);
// Closes an open module; a module that is not open is left alone. The handle is cleared.
void plat_module_close(PlatModule* module);

// Writes the absolute directory (no trailing '/') of the module that holds this library's code:
// the shared library when the code runs from it, the executable when it is linked in. Returns
// false, with `out` empty, when that directory is not known as an absolute path or does not fit.
bool plat_module_own_directory(char* out, size_t size);
