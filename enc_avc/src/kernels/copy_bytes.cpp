/*
 * Defines the row-copy dispatch pointer, its memcpy-backed plain version and the installer that
 * selects between implementations.
 */
#include "kernels/copy_bytes.h"

#include <cstring>

#include "kernels/cpu.h"

ENC_AVC_DEFINE_KERNELS(ENC_AVC_COPY_BYTES_KERNELS)

void* copy_bytes_c(void* dst, const void* src, size_t count) { return std::memcpy(dst, src, count); }

void kern_install_copy_bytes() { ENC_AVC_INSTALL_KERNELS(ENC_AVC_COPY_BYTES_KERNELS); }
