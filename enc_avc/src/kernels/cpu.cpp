#include "kernels/cpu.h"

#include <array>
#include <cpuid.h>
#include <mmintrin.h>
#include <x86intrin.h>

#include "platform/sysinfo.h"

const uint32_t cpu_level_masks[kCpuLevelCount] = {
    0xffffffffu,  // 0: every detected feature
    0u,           // 1: scalar only
    0x60u,        // 2: mmx
    0x260u,       // 3: + mmx_ext
    0x2260u,      // 4: + sse
    0x6260u,      // 5: + sse2
    0x1e260u,     // 6: + sse3, ssse3
};

std::atomic<uint32_t> g_cpu_features{0};

namespace {

// The tables never change, so they are built at compile time; concurrent readers never observe
// a write. Index 1024 is d = 0.
struct AbsSqrTables {
  std::array<uint32_t, 2048> abs{};
  std::array<uint32_t, 2048> sqr{};
};

constexpr AbsSqrTables make_abs_sqr_tables() {
  AbsSqrTables t{};
  for (int d = 0; d <= 1023; ++d) {
    t.abs[1024 + d] = static_cast<uint32_t>(d);
    t.abs[1024 - d] = static_cast<uint32_t>(d);
    t.sqr[1024 + d] = static_cast<uint32_t>(d * d);
    t.sqr[1024 - d] = static_cast<uint32_t>(d * d);
  }
  return t;
}

constexpr AbsSqrTables kAbsSqr = make_abs_sqr_tables();

uint32_t native_has_cpuid(void*) { return cpu_has_cpuid(); }

void native_cpuid(void*, uint32_t regs[4]) { cpu_cpuid(&regs[0], &regs[1], &regs[2], &regs[3]); }

int32_t native_system_count(void*) { return plat_system_processor_count(); }

bool native_affinity_count(void*, int32_t* count) { return plat_affinity_processor_count(count); }

const CpuProbe kNativeProbe = {nullptr, native_has_cpuid, native_cpuid, native_system_count,
                               native_affinity_count};

constexpr uint32_t fourcc_word(const char* s) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace

const uint32_t* const g_abs_table = kAbsSqr.abs.data() + 1024;
const uint32_t* const g_sqr_table = kAbsSqr.sqr.data() + 1024;

const CpuProbe& cpu_native_probe() { return kNativeProbe; }

void cpu_reset_features() {
  g_cpu_features.store(0, std::memory_order_relaxed);
  g_cpu_count.store(1, std::memory_order_relaxed);
}

void cpu_detect(uint32_t mask) { cpu_detect_with(mask, kNativeProbe); }

void cpu_detect_with(uint32_t mask, const CpuProbe& probe) {
  int32_t count = probe.system_processor_count(probe.ctx);
  int32_t affinity = 0;
  if (probe.affinity_processor_count(probe.ctx, &affinity) && affinity > 0) count = affinity;
  if (!probe.has_cpuid(probe.ctx)) {
    g_cpu_count.store(count, std::memory_order_relaxed);
    return;
  }
  uint32_t r[4] = {0, 0, 0, 0};
  probe.cpuid(probe.ctx, r);
  if (r[0] == 0) {
    g_cpu_count.store(count, std::memory_order_relaxed);
    return;
  }
  const bool amd = r[1] == fourcc_word("Auth") && r[3] == fourcc_word("enti") &&
                   r[2] == fourcc_word("cAMD");

  uint32_t features = 0;
  r[0] = 1;
  r[1] = r[2] = r[3] = 0;
  probe.cpuid(probe.ctx, r);
  const uint32_t ebx1 = r[1], ecx1 = r[2], edx1 = r[3];
  if (edx1 & (1u << 23)) features |= CPU_MMX;
  if (edx1 & (1u << 25)) features |= CPU_SSE | CPU_MMX_EXT;
  if (edx1 & (1u << 26)) features |= CPU_SSE2;
  if (ecx1 & (1u << 0)) features |= CPU_SSE3;
  if (ecx1 & (1u << 9)) features |= CPU_SSSE3;
  if (ecx1 & (1u << 20)) features |= CPU_SSE42;
  if (ecx1 & (1u << 19)) features |= CPU_SSE41;
  const int32_t logical_limit = (edx1 & (1u << 28)) ? static_cast<int32_t>((ebx1 >> 16) & 0xff) : 1;

  r[0] = 0x80000000u;
  r[1] = r[2] = r[3] = 0;
  probe.cpuid(probe.ctx, r);
  if (r[0] > 0x80000000u) {
    r[0] = 0x80000001u;
    r[1] = r[2] = r[3] = 0;
    probe.cpuid(probe.ctx, r);
    if (r[3] & (1u << 31)) features |= CPU_AMD_3DNOW;
    if (r[2] & (1u << 5)) features |= CPU_LZCNT;
    if (amd && (r[3] & (1u << 22))) features |= CPU_MMX_EXT;
  }

  g_cpu_features.store(features & mask, std::memory_order_relaxed);
  if (logical_limit < count) count = logical_limit;
  if (count < 1) count = 1;
  g_cpu_count.store(count, std::memory_order_relaxed);
}

uint32_t cpu_has_features(uint32_t mask) {
  return g_cpu_features.load(std::memory_order_relaxed) & mask;
}

uint32_t cpu_has_cpuid() {
  uint64_t before = 0, after = 0;
  // Toggle the ID bit (21) of RFLAGS and see whether it sticks; restore the flags afterwards.
  // The pushes go below the 128-byte red zone, where the compiler may keep values of the
  // surrounding code without moving the stack pointer.
  __asm__ volatile(
      "leaq -128(%%rsp), %%rsp\n\t"
      "pushfq\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq $0x200000, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "popfq\n\t"
      "leaq 128(%%rsp), %%rsp\n\t"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  return static_cast<uint32_t>((before ^ after) & 0x200000u);
}

void cpu_cpuid(uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  unsigned int a = 0, b = 0, c = 0, d = 0;
  __cpuid(*eax, a, b, c, d);
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

uint64_t cpu_rdtsc() { return static_cast<uint32_t>(__rdtsc()); }

void cpu_emms() { _mm_empty(); }

void cpu_end_mmx() { cpu_emms(); }

void kern_build_abs_sqr_tables() {
  // The tables are constant (built at compile time) and the pointers fixed; nothing is left to
  // do at run time. Kept so that engine construction has one place that readies them.
}
