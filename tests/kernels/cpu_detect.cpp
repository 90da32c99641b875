/*
 * Feeds the processor detection a scripted processor and checks the feature bits and processor
 * count it stores, then runs the detection on the real machine and checks the absolute-value and
 * square tables. A test fills a FakeCpu, probe_for wraps it in callbacks, and detect resets the
 * global results, runs cpu_detect_with and reads the globals back. The features and the count are
 * process-wide state, so the reset keeps one case from leaking into the next. Expected values are
 * written out by hand in tables of cases.
 */
#include <gtest/gtest.h>

#include "kernels/cpu.h"

namespace {

// A scripted processor: CPUID answers and operating-system facts.
struct FakeCpu {
  bool cpuid = true;
  uint32_t max_leaf = 1;
  bool amd = false;
  uint32_t ecx1 = 0, edx1 = 0, ebx1 = 0;
  // The default is the lowest value at which the detection still reads leaf 0x80000001.
  uint32_t max_ext = 0x80000001u;
  uint32_t ecx_ext = 0, edx_ext = 0;
  int32_t system_count = 4;
  bool affinity_ok = true;
  int32_t affinity_count = 4;
};

// The probe stores the address of f, so f must outlive every call made through the probe. The
// callbacks capture nothing and reach the script through ctx.
CpuProbe probe_for(FakeCpu& f) {
  CpuProbe p{};
  p.ctx = &f;
  p.has_cpuid = [](void* c) -> uint32_t { return static_cast<FakeCpu*>(c)->cpuid ? 0x200000u : 0u; };
  p.cpuid = [](void* c, uint32_t r[4]) {
    auto& f = *static_cast<FakeCpu*>(c);
    // The leaf number arrives in r[0], so it must be saved before the registers are cleared. A
    // leaf without a branch below answers four zeros.
    const uint32_t leaf = r[0];
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
      r[0] = f.max_leaf;
      // "GenuineIntel" / "AuthenticAMD" in EBX, EDX, ECX
      const char* v = f.amd ? "AuthenticAMD" : "GenuineIntel";
      // Packs four characters with the first in the lowest byte: "Genu" becomes 0x756e6547.
      auto word = [&](int i) {
        return uint32_t(uint8_t(v[i])) | uint32_t(uint8_t(v[i + 1])) << 8 |
               uint32_t(uint8_t(v[i + 2])) << 16 | uint32_t(uint8_t(v[i + 3])) << 24;
      };
      r[1] = word(0);
      r[3] = word(4);
      r[2] = word(8);
    } else if (leaf == 1) {
      r[1] = f.ebx1;
      r[2] = f.ecx1;
      r[3] = f.edx1;
    } else if (leaf == 0x80000000u) {
      r[0] = f.max_ext;
    } else if (leaf == 0x80000001u) {
      r[2] = f.ecx_ext;
      r[3] = f.edx_ext;
    }
  };
  p.system_processor_count = [](void* c) { return static_cast<FakeCpu*>(c)->system_count; };
  p.affinity_processor_count = [](void* c, int32_t* n) {
    auto& f = *static_cast<FakeCpu*>(c);
    *n = f.affinity_count;
    return f.affinity_ok;
  };
  return p;
}

// Bit 28 of leaf 1 EDX. Without it the detection cuts the processor count to 1.
constexpr uint32_t kHtt = 1u << 28;
constexpr uint32_t kEdxMmxSseSse2 = (1u << 23) | (1u << 25) | (1u << 26);
constexpr uint32_t kEcxSse3Ssse3Sse41Sse42 = 1u | (1u << 9) | (1u << 19) | (1u << 20);

struct Detected {
  uint32_t features;
  int32_t count;
};

// Taking f by value gives the probe its own copy, alive until the results are read, and leaves the
// caller's script reusable.
Detected detect(FakeCpu f, uint32_t mask) {
  cpu_reset_features();
  CpuProbe p = probe_for(f);
  cpu_detect_with(mask, p);
  return {g_cpu_features.load(), g_cpu_count.load()};
}

TEST(CpuDetect, LevelMasksSelectFeatures) {
  FakeCpu f;
  f.edx1 = kEdxMmxSseSse2 | kHtt;
  // Bits 16 to 23 of leaf 1 EBX hold the logical processor count, here 16.
  f.ebx1 = 16u << 16;
  f.ecx1 = kEcxSse3Ssse3Sse41Sse42;
  f.edx_ext = 1u << 31;  // 3DNow!
  f.ecx_ext = 1u << 5;   // lzcnt
  // CPU_MMX_EXT belongs here although extended EDX bit 22 is clear, because the SSE report alone
  // brings it.
  const uint32_t all = CPU_MMX | CPU_SSE | CPU_MMX_EXT | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3 |
                       CPU_SSE41 | CPU_SSE42 | CPU_AMD_3DNOW | CPU_LZCNT;
  // Level 0 keeps everything, level 1 nothing, and levels 2 to 6 add features step by step. Level
  // 6 still masks out SSE4.1, SSE4.2, 3DNow! and lzcnt.
  struct Case {
    int level;
    uint32_t expected;
  } cases[] = {
      {0, all},
      {1, 0},
      {2, CPU_MMX},
      {3, CPU_MMX | CPU_MMX_EXT},
      {4, CPU_MMX | CPU_MMX_EXT | CPU_SSE},
      {5, CPU_MMX | CPU_MMX_EXT | CPU_SSE | CPU_SSE2},
      {6, CPU_MMX | CPU_MMX_EXT | CPU_SSE | CPU_SSE2 | CPU_SSE3 | CPU_SSSE3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect(f, cpu_level_masks[c.level]).features, c.expected) << "level " << c.level;
  }
}

// Each processor report alone, so that two reports swapped in the code cannot hide behind a
// test that sets them all.
TEST(CpuDetect, EachReportSetsItsOwnBit) {
  // Leaf 1 EDX bit 25 has no row because it sets two features at once; the next test covers it.
  struct Case {
    const char* what;
    uint32_t ecx1, edx1, ecx_ext, edx_ext;
    uint32_t max_ext;
    uint32_t expected;
  } cases[] = {
      {"leaf 1 EDX 23", 0, 1u << 23, 0, 0, 0x80000001u, CPU_MMX},
      {"leaf 1 EDX 26", 0, 1u << 26, 0, 0, 0x80000001u, CPU_SSE2},
      {"leaf 1 ECX 0", 1u << 0, 0, 0, 0, 0x80000001u, CPU_SSE3},
      {"leaf 1 ECX 9", 1u << 9, 0, 0, 0, 0x80000001u, CPU_SSSE3},
      {"leaf 1 ECX 19", 1u << 19, 0, 0, 0, 0x80000001u, CPU_SSE41},
      {"leaf 1 ECX 20", 1u << 20, 0, 0, 0, 0x80000001u, CPU_SSE42},
      {"extended EDX 31", 0, 0, 0, 1u << 31, 0x80000001u, CPU_AMD_3DNOW},
      {"extended ECX 5", 0, 0, 1u << 5, 0, 0x80000001u, CPU_LZCNT},
      // The extended leaf is read only when the highest extended leaf lies above 0x80000000.
      {"no extended leaf", 0, 0, 1u << 5, 1u << 31, 0x80000000u, 0},
      {"bits outside the table", ~((1u << 0) | (1u << 9) | (1u << 19) | (1u << 20)),
       ~((1u << 23) | (1u << 25) | (1u << 26)), ~(1u << 5), ~((1u << 31) | (1u << 22)),
       0x80000001u, 0},
  };
  for (const auto& c : cases) {
    FakeCpu f;
    f.ecx1 = c.ecx1;
    f.edx1 = c.edx1;
    f.ecx_ext = c.ecx_ext;
    f.edx_ext = c.edx_ext;
    f.max_ext = c.max_ext;
    EXPECT_EQ(detect(f, 0xffffffffu).features, c.expected) << c.what;
  }
}

TEST(CpuDetect, SseBitSetsMmxExtAndAmdExtendedBitOnlyOnAmd) {
  FakeCpu f;
  f.edx1 = 1u << 25;
  // The literal pins the numeric values of the two flags, bits 9 and 13, and not just their names.
  EXPECT_EQ(detect(f, 0xffffffffu).features, 0x2200u);

  FakeCpu amd;
  amd.amd = true;
  amd.edx_ext = 1u << 22;
  EXPECT_EQ(detect(amd, 0xffffffffu).features, CPU_MMX_EXT);

  // The same extended bit as above, but with the Intel vendor string it must be ignored.
  FakeCpu intel;
  intel.edx_ext = 1u << 22;
  EXPECT_EQ(detect(intel, 0xffffffffu).features, 0u);
}

// The starting count is the affinity count, or the system count if that call fails or gives 0.
// When leaf 1 exists, the count is then capped at the logical count with HTT, or at 1 without it,
// and stays at least 1. So system 12 with logical 6 gives 6, while logical 32 leaves 12.
TEST(CpuDetect, ProcessorCountRules) {
  struct Case {
    const char* what;
    bool htt;
    uint32_t logical;
    bool affinity_ok;
    int32_t affinity, system;
    bool cpuid;
    uint32_t max_leaf;
    int32_t expected;
  } cases[] = {
      {"no HTT cuts to 1", false, 0, true, 8, 8, true, 1, 1},
      {"HTT 8, affinity 16", true, 8, true, 16, 16, true, 1, 8},
      {"HTT 8, affinity 4", true, 8, true, 4, 16, true, 1, 4},
      {"affinity fails: system count, still cut", true, 6, false, 0, 12, true, 1, 6},
      {"affinity 0: system count", true, 32, true, 0, 12, true, 1, 12},
      {"no CPUID: affinity count uncut", true, 1, true, 5, 8, false, 1, 5},
      {"no standard leaves: uncut", true, 1, true, 7, 8, true, 0, 7},
      {"HTT with logical 0: at least 1", true, 0, true, 4, 4, true, 1, 1},
  };
  for (const auto& c : cases) {
    FakeCpu f;
    f.edx1 = kEdxMmxSseSse2 | (c.htt ? kHtt : 0u);
    f.ebx1 = c.logical << 16;
    f.affinity_ok = c.affinity_ok;
    f.affinity_count = c.affinity;
    f.system_count = c.system;
    f.cpuid = c.cpuid;
    f.max_leaf = c.max_leaf;
    Detected d = detect(f, 0xffffffffu);
    EXPECT_EQ(d.count, c.expected) << c.what;
    // The script still reports MMX, SSE and SSE2 in leaf 1, so a zero here shows that the leaf was
    // not used.
    if (!c.cpuid || c.max_leaf == 0) {
      EXPECT_EQ(d.features, 0u) << c.what;
    }
  }
}

TEST(CpuDetect, ResetAndNativeDetection) {
  cpu_reset_features();
  EXPECT_EQ(g_cpu_features.load(), 0u);
  EXPECT_EQ(g_cpu_count.load(), 1);
  EXPECT_NE(cpu_has_cpuid(), 0u);
  cpu_detect(cpu_level_masks[0]);
  // x86-64 always has SSE2.
  EXPECT_NE(cpu_has_features(CPU_SSE2), 0u);
  EXPECT_GE(g_cpu_count.load(), 1);
  // There is no reset before this second detection, so an empty result shows that it replaces the
  // earlier bits and does not add to them.
  cpu_detect(cpu_level_masks[1]);
  EXPECT_EQ(cpu_has_features(0xffffffffu), 0u);
  cpu_end_mmx();
  EXPECT_LE(cpu_rdtsc(), 0xffffffffull);
}

// The tables must be built before they are read. They take signed indices, and -1024 is also
// readable and holds 0, not 1024.
TEST(CpuTables, AbsAndSquareEntries) {
  kern_build_abs_sqr_tables();
  EXPECT_EQ(g_abs_table[-1023], 1023u);
  EXPECT_EQ(g_abs_table[0], 0u);
  EXPECT_EQ(g_abs_table[1023], 1023u);
  EXPECT_EQ(g_abs_table[-1024], 0u);
  EXPECT_EQ(g_sqr_table[-1023], 1046529u);
  EXPECT_EQ(g_sqr_table[1023], 1046529u);
  for (int d = -1023; d <= 1023; ++d) {
    ASSERT_EQ(g_abs_table[d], static_cast<uint32_t>(d < 0 ? -d : d));
    ASSERT_EQ(g_sqr_table[d], static_cast<uint32_t>(d * d));
  }
}

}  // namespace
