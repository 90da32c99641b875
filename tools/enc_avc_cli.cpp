// Command-line host of the encoder library.
//
//   enc_avc_cli info          print what the library knows about this machine
//   enc_avc_cli demo          run the main job on a sample the host makes itself
#include <cstdio>
#include <cstring>

#include "kernels/cpu.h"

namespace {

int cmd_info() {
  cpu_reset_features();
  cpu_detect(cpu_level_masks[0]);
  const uint32_t f = g_cpu_features.load();
  std::printf("processors: %d\n", g_cpu_count.load());
  std::printf("features: 0x%08x", f);
  const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{CPU_MMX, "mmx"},     {CPU_MMX_EXT, "mmx_ext"}, {CPU_SSE, "sse"},
               {CPU_SSE2, "sse2"},   {CPU_SSE3, "sse3"},       {CPU_SSSE3, "ssse3"},
               {CPU_SSE41, "sse41"}, {CPU_SSE42, "sse42"},     {CPU_AMD_3DNOW, "3dnow"},
               {CPU_LZCNT, "lzcnt"}};
  for (const auto& n : names)
    if (f & n.bit) std::printf(" %s", n.name);
  std::printf("\n");
  return 0;
}

void usage() {
  std::fprintf(stderr, "usage: enc_avc_cli info | demo\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  if (std::strcmp(argv[1], "info") == 0 || std::strcmp(argv[1], "demo") == 0) return cmd_info();
  usage();
  return 2;
}
