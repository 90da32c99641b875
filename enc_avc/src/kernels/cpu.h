// Processor feature detection, processor count, and the process-wide abs/square lookup tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sysinfo.h"

// CpuFeatureFlags bits.
enum : uint32_t {
  CPU_MMX = 0x20,
  CPU_LEVEL_BIT_0x40 = 0x40,  // never detected; appears only in the level masks
  CPU_AMD_3DNOW = 0x80,
  CPU_MMX_EXT = 0x200,
  CPU_SSE = 0x2000,
  CPU_SSE2 = 0x4000,
  CPU_SSE3 = 0x8000,
  CPU_SSSE3 = 0x10000,
  CPU_SSE42 = 0x20000,
  CPU_SSE41 = 0x40000,
  CPU_LZCNT = 0x80000,
};

using CpuFeatureFlags = uint32_t;
using CpuLevel = int32_t;

constexpr int kCpuLevelCount = 7;  // CpuLevel 0..6
extern const uint32_t cpu_level_masks[kCpuLevelCount];

// Process-wide words, rewritten by every engine initialisation while other instances may read
// them; each is one atomic store of a completely computed value.
extern std::atomic<uint32_t> g_cpu_features;

// Lookup tables of |d| and d*d for -1023 <= d <= 1023, indexed by a signed sample difference
// (the pointers designate the centre entry). Entry -1024 exists and is 0.
extern const uint32_t* const g_abs_table;
extern const uint32_t* const g_sqr_table;

// Where detection gets its facts from; tests substitute their own.
struct CpuProbe {
  void* ctx;
  uint32_t (*has_cpuid)(void* ctx);
  // Runs CPUID for leaf regs[0]; stores EAX, EBX, ECX, EDX into regs[0..3].
  void (*cpuid)(void* ctx, uint32_t regs[4]);
  // Number of processors the system reports.
  int32_t (*system_processor_count)(void* ctx);
  // Number of processors in (process affinity set AND system affinity set); returns false when
  // the query fails.
  bool (*affinity_processor_count)(void* ctx, int32_t* count);
};

// The probe over this machine's processor and operating system.
const CpuProbe& cpu_native_probe();

void cpu_reset_features();
void cpu_detect(uint32_t mask);
void cpu_detect_with(uint32_t mask, const CpuProbe& probe);
uint32_t cpu_has_features(uint32_t mask);
uint32_t cpu_has_cpuid();
void cpu_cpuid(uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t cpu_rdtsc();
void cpu_emms();
void cpu_end_mmx();
void kern_build_abs_sqr_tables();
