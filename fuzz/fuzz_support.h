// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.h"

// Reads the fuzzer's input as big-endian values; past the end every byte reads as zero, so a
// target can take what it needs from an input of any length.
struct FuzzReader {
  const uint8_t* p;
  size_t n;
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) {
        ++p;
        --n;
      }
    }
    return v;
  }
};

// Installs the kernels for every instruction set the machine has, once per process.
inline void fuzz_install_kernels() {
  static const bool installed = (eng_install_kernels(6), true);
  (void)installed;
}
