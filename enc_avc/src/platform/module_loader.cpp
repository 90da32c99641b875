#include "platform/module_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

void copy_text(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// The directory part of an absolute file path, written into out; false when it does not fit.
bool directory_of(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  size_t n = static_cast<size_t>(slash - path);
  if (n == 0) n = 1;  // a file in "/" itself
  if (n >= size) return false;
  std::memcpy(out, path, n);
  out[n] = '\0';
  return true;
}

}  // namespace

uint32_t plat_module_open(PlatModule* module, const char* absolute_path, char* detail,
                          size_t detail_size) {
  module->handle = nullptr;
  copy_text(detail, detail_size, "");
  // A path without a leading '/' would make dlopen search LD_LIBRARY_PATH and the system
  // directories (a bare name) or the current directory (a relative path): both refused.
  if (absolute_path == nullptr || absolute_path[0] != '/') {
    copy_text(detail, detail_size, "not an absolute path");
    return kPlatModuleNotAbsolute;
  }
  dlerror();
  void* handle = dlopen(absolute_path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    copy_text(detail, detail_size, dlerror());
    return kPlatModuleOpenFailed;
  }
  module->handle = handle;
  return kPlatModuleOk;
}

void* plat_module_symbol(const PlatModule* module, const char* name, uint32_t* error) {
  if (module == nullptr || module->handle == nullptr || name == nullptr) {
    if (error != nullptr) *error = kPlatModuleNotLoaded;
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module->handle, name);
  if (address == nullptr) {
    if (error != nullptr) *error = kPlatModuleNoSymbol;
    return nullptr;
  }
  if (error != nullptr) *error = kPlatModuleOk;
  return address;
}

void plat_module_close(PlatModule* module) {
  if (module == nullptr || module->handle == nullptr) return;
  dlclose(module->handle);
  module->handle = nullptr;
}

bool plat_module_own_directory(char* out, size_t size) {
  copy_text(out, size, "");
  if (out == nullptr || size == 0) return false;
  Dl_info info{};
  link_map* map = nullptr;
  // Any function of this library names the module it was loaded from.
  if (dladdr1(reinterpret_cast<const void*>(&plat_module_own_directory), &info,
              reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return false;
  }
  // The executable's own link map has an empty name and dladdr reports argv[0] for it, which
  // may be relative: the kernel's link to the running executable is taken instead.
  const bool in_executable = map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0';
  if (in_executable) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    if (exe[0] != '/') return false;
    return directory_of(exe, out, size);
  }
  // A shared object opened through a relative path has a relative name; the current directory
  // may have changed since, so no directory is given then.
  if (info.dli_fname == nullptr || info.dli_fname[0] != '/') return false;
  return directory_of(info.dli_fname, out, size);
}
