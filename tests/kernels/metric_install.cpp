// The copy, metric and transform installers at every CPU level: every slot is filled, and the
// level's features select the tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernels/copy.h"
#include "kernels/cpu.h"
#include "kernels/dct8x8.h"
#include "kernels/dispatch.h"
#include "kernels/mad.h"
#include "kernels/metrics.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"
#include "kernels/weight.h"

namespace {

// Runs the kernel installers and compares the global pointers they leave behind with the tables
// expected for the detected features. One path calls eng_install_kernels with a level on the real
// processor; the other feeds a fake CPUID probe to cpu_detect_with and then runs the copy, metric
// and dct installers. sad_part_table_sse2 is writable state shared by the tests: the timing
// contest replaces its slots, so a test that asks whether the contest ran plants sentinels before
// installing and stores the SSE2 kernels again afterwards. The contest itself is driven by a
// scripted clock, which makes its choice repeatable.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The engine's whole selection at a level, on this processor.
void install_at_level(int level) { eng_install_kernels(level); }

// A null table counts as not full, so a pointer that was never installed gives a failed
// expectation instead of a crash. A width passes only when its packed, strided and bi_average
// entries are all set.
template <typename Table>
bool block_table_full(const Table* t) {
  if (!t) return false;
  for (const auto& w : t->width)
    if (!w.packed || !w.strided || !w.bi_average) return false;
  return true;
}

template <typename Table>
bool slots_full(const Table* t) {
  if (!t) return false;
  for (const auto& s : t->slot)
    if (!s) return false;
  return true;
}

// Goes through get() because the slots of this table are written with store() while the program
// runs.
template <typename T>
bool part_table_full(const PartitionSadTable<T>* t) {
  if (!t) return false;
  for (int i = 0; i < 4; ++i)
    if (!t->get(i)) return false;
  return true;
}

// Uses EXPECT throughout, so one run reports all the empty pointers of a level; the trace adds the
// level to those messages.
void expect_every_slot_installed(int level) {
  SCOPED_TRACE("level " + std::to_string(level));
  EXPECT_TRUE(block_table_full(g_copy.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_copy_hbd.load(kRelaxed)));
  EXPECT_TRUE(slots_full(g_wp_block.load(kRelaxed)));
  EXPECT_TRUE(slots_full(g_wp_block_hbd.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_sad.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_sad_hbd.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_ssd.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_ssd_hbd.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_satd.load(kRelaxed)));
  EXPECT_TRUE(block_table_full(g_satd_hbd.load(kRelaxed)));
  EXPECT_TRUE(slots_full(g_mad.load(kRelaxed)));
  EXPECT_TRUE(slots_full(g_mad_hbd.load(kRelaxed)));
  EXPECT_TRUE(part_table_full(g_sad_part.load(kRelaxed)));
  EXPECT_TRUE(part_table_full(g_sad_part_hbd.load(kRelaxed)));
  EXPECT_NE(g_part_min_fn.load(kRelaxed), nullptr);
  // Compared with the scalar function itself, not just with null: this pointer is expected to stay
  // scalar whatever the level. The same holds for the four dct8x8 pointers below.
  EXPECT_EQ(g_coef_activity_fn.load(kRelaxed), coef_activity_c);
  EXPECT_NE(g_row_abs_sum_fn.load(kRelaxed), nullptr);
  EXPECT_NE(g_row_abs_sum_hbd_fn.load(kRelaxed), nullptr);
  EXPECT_NE(g_wp_row_fn.load(kRelaxed), nullptr);
  EXPECT_NE(g_wp_row_hbd_fn.load(kRelaxed), nullptr);
  EXPECT_EQ(g_dct8x8_fwd_fn.load(kRelaxed), dct8x8_fwd_c);
  EXPECT_EQ(g_dct8x8_fwd_hbd_fn.load(kRelaxed), dct8x8_fwd_hbd_c);
  EXPECT_EQ(g_dct8x8_inv_fn.load(kRelaxed), dct8x8_inv_c);
  EXPECT_EQ(g_dct8x8_inv_hbd_fn.load(kRelaxed), dct8x8_inv_hbd_c);
}

// Compares addresses, so a SIMD table fails here even if it is completely filled.
// g_coef_activity_fn and the dct8x8 pointers are not in this list; expect_every_slot_installed
// pins those.
void expect_scalar_installed() {
  EXPECT_EQ(g_copy.load(kRelaxed), &copy_table_c);
  EXPECT_EQ(g_copy_hbd.load(kRelaxed), &copy_hbd_table_c);
  EXPECT_EQ(g_wp_block.load(kRelaxed), &wp_block_table_c);
  EXPECT_EQ(g_wp_block_hbd.load(kRelaxed), &wp_block_hbd_table_c);
  EXPECT_EQ(g_sad.load(kRelaxed), &sad_table_c);
  EXPECT_EQ(g_sad_hbd.load(kRelaxed), &sad_hbd_table_c);
  EXPECT_EQ(g_ssd.load(kRelaxed), &ssd_table_c);
  EXPECT_EQ(g_ssd_hbd.load(kRelaxed), &ssd_hbd_table_c);
  EXPECT_EQ(g_satd.load(kRelaxed), &satd_table_c);
  EXPECT_EQ(g_satd_hbd.load(kRelaxed), &satd_hbd_table_c);
  EXPECT_EQ(g_mad.load(kRelaxed), &mad_table_c);
  EXPECT_EQ(g_mad_hbd.load(kRelaxed), &mad_hbd_table_c);
  EXPECT_EQ(g_sad_part.load(kRelaxed), &sad_part_table_c);
  EXPECT_EQ(g_sad_part_hbd.load(kRelaxed), &sad_part_hbd_table_c);
  EXPECT_EQ(g_part_min_fn.load(kRelaxed), part_min_update_c);
  EXPECT_EQ(g_row_abs_sum_fn.load(kRelaxed), row_abs_sum_c);
  EXPECT_EQ(g_row_abs_sum_hbd_fn.load(kRelaxed), row_abs_sum_hbd_c);
  EXPECT_EQ(g_wp_row_fn.load(kRelaxed), wp_row_c);
  EXPECT_EQ(g_wp_row_hbd_fn.load(kRelaxed), wp_row_hbd_c);
}

// The SIMD tables at the SSE2 step (the partition-SAD table is checked on its own).
void expect_sse2_installed() {
  EXPECT_EQ(g_copy.load(kRelaxed), &copy_table_sse2);
  EXPECT_EQ(g_copy_hbd.load(kRelaxed), &copy_hbd_table_sse2);
  EXPECT_EQ(g_wp_block.load(kRelaxed), &wp_block_table_sse2);
  EXPECT_EQ(g_wp_block_hbd.load(kRelaxed), &wp_block_hbd_table_sse2);
  EXPECT_EQ(g_sad.load(kRelaxed), &sad_table_sse2);
  EXPECT_EQ(g_sad_hbd.load(kRelaxed), &sad_hbd_table_sse2);
  EXPECT_EQ(g_ssd.load(kRelaxed), &ssd_table_sse2);
  EXPECT_EQ(g_ssd_hbd.load(kRelaxed), &ssd_hbd_table_sse2);
  EXPECT_EQ(g_satd.load(kRelaxed), &satd_table_sse2);
  EXPECT_EQ(g_satd_hbd.load(kRelaxed), &satd_hbd_table_sse2);
  EXPECT_EQ(g_mad.load(kRelaxed), &mad_table_sse2);
  EXPECT_EQ(g_mad_hbd.load(kRelaxed), &mad_hbd_table_sse2);
  // Only the address of the table is compared. Its slots may hold SSE2 or MMX kernels after a
  // contest, or sentinels without one, so the callers check the contents separately.
  EXPECT_EQ(g_sad_part.load(kRelaxed), &sad_part_table_sse2);
  EXPECT_EQ(g_sad_part_hbd.load(kRelaxed), &sad_part_hbd_table_sse2);
  // g_part_min_fn is left to the callers, because next to these tables it may be either
  // part_min_update_sse2 or part_min_update_sse41.
  EXPECT_EQ(g_row_abs_sum_fn.load(kRelaxed), row_abs_sum_sse2);
  EXPECT_EQ(g_row_abs_sum_hbd_fn.load(kRelaxed), row_abs_sum_hbd_sse2);
  EXPECT_EQ(g_wp_row_fn.load(kRelaxed), wp_row_sse2);
  EXPECT_EQ(g_wp_row_hbd_fn.load(kRelaxed), wp_row_hbd_sse2);
}

// A stand-in kernel that no contest ever chooses: it shows whether a contest ran.
uint32_t sentinel_sad_part(const uint8_t*, const uint8_t*, int32_t, uint16_t*) { return 7; }

// Must run before the installation under test: a sentinel still in place afterwards proves that no
// contest wrote the slot. It overwrites the shared table, so the test has to store real kernels
// again before it ends.
void plant_sentinels() {
  for (auto& s : sad_part_table_sse2.slot) s.store(sentinel_sad_part, kRelaxed);
}

// Either candidate is accepted because the winner depends on measured times. A sentinel matches
// neither, so the check fails if the contest did not run.
bool slot_holds_candidate(int slot) {
  const SadPartFn f = sad_part_table_sse2.get(slot);
  return f == sad_part_sse2_kernels[slot] || f == sad_part_mmx_kernels[slot];
}

TEST(MetricInstall, EveryLevelFillsEverySlot) {
  for (int level = 0; level < kCpuLevelCount; ++level) {
    install_at_level(level);
    expect_every_slot_installed(level);
  }
}

// A processor as CPUID describes it; the host must have at least these features, since the
// installed kernels are called.
struct FakeCpu {
  // The ECX and EDX words that the fake probe returns for CPUID leaf 1.
  uint32_t ecx1, edx1;
};

// The probe keeps the address of f, not a copy, so f must outlive the detection that uses it. The
// callbacks capture nothing and reach f through ctx; the const_cast is only needed to pass it as
// void*, and the cpuid callback reads it as const again.
CpuProbe fake_probe(const FakeCpu& f) {
  CpuProbe p{};
  p.ctx = const_cast<FakeCpu*>(&f);
  p.has_cpuid = [](void*) -> uint32_t { return 1; };
  p.cpuid = [](void* c, uint32_t r[4]) {
    const auto& f = *static_cast<const FakeCpu*>(c);
    // r[0] carries the leaf number in and the EAX result out, so it is saved before the four words
    // are cleared.
    const uint32_t leaf = r[0];
    r[0] = r[1] = r[2] = r[3] = 0;
    // Leaf 0 reports 1 as the highest basic leaf. A leaf other than 0 and 1 reads as four zeros,
    // that is, as no features.
    if (leaf == 0) r[0] = 1;
    if (leaf == 1) {
      r[2] = f.ecx1;
      r[3] = f.edx1;
    }
  };
  p.system_processor_count = [](void*) -> int32_t { return 1; };
  p.affinity_processor_count = [](void*, int32_t* n) {
    *n = 1;
    return true;
  };
  return p;
}

TEST(MetricInstall, FeaturesSelectTablesContestAndMinimum) {
  // CPUID leaf 1 EDX bits 23, 25 and 26 are MMX, SSE and SSE2. In ECX, bit 0 is SSE3, bit 9 SSSE3,
  // bit 19 SSE4.1 and bit 20 SSE4.2.
  constexpr uint32_t kEdxSse2 = (1u << 23) | (1u << 25) | (1u << 26);
  constexpr uint32_t kEcxSsse3 = 1u | (1u << 9);
  constexpr uint32_t kEcxSse42 = kEcxSsse3 | (1u << 19) | (1u << 20);
  // Asks the real processor, unlike the feature words of the cases, which come from the fake
  // probe.
  const bool host_sse41 = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  struct Case {
    const char* what;
    FakeCpu cpu;
    // Index into cpu_level_masks. The cases show the effect on an SSE4.2 processor: levels 1 and 4
    // fall back to scalar, level 5 keeps SSE2 but runs no contest, level 6 adds the contest, and
    // only level 0 also selects the SSE4.1 minimum.
    int level;
    bool sse2, contest;
    PartMinFn min;
  } cases[] = {
      {"no features, level 0", {0, 0}, 0, false, false, part_min_update_c},
      {"SSE4.2 processor, level 1", {kEcxSse42, kEdxSse2}, 1, false, false, part_min_update_c},
      {"SSE4.2 processor, level 4", {kEcxSse42, kEdxSse2}, 4, false, false, part_min_update_c},
      {"SSE2 processor, level 0", {0, kEdxSse2}, 0, true, false, part_min_update_sse2},
      {"SSE4.2 processor, level 5", {kEcxSse42, kEdxSse2}, 5, true, false, part_min_update_sse2},
      {"SSSE3 processor, level 6", {kEcxSsse3, kEdxSse2}, 6, true, true, part_min_update_sse2},
      {"SSE4.2 processor, level 6", {kEcxSse42, kEdxSse2}, 6, true, true, part_min_update_sse2},
      {"SSSE3 processor, level 0", {kEcxSsse3, kEdxSse2}, 0, true, true, part_min_update_sse2},
      {"SSE4.2 processor, level 0", {kEcxSse42, kEdxSse2}, 0, true, true, part_min_update_sse41},
      // The contest rewrites the SSE2 table, so it runs only where that table is installed.
      {"SSSE3 reported without SSE2, level 0", {kEcxSsse3, kEdxSse2 & ~(1u << 26)}, 0, false,
       false, part_min_update_c},
  };
  for (const auto& c : cases) {
    // Drops just the one case that expects part_min_update_sse41; the other nine still run on such
    // a host.
    if (c.min == part_min_update_sse41 && !host_sse41) continue;
    SCOPED_TRACE(c.what);
    // Planted anew for each case, since the contest of an earlier case may have left candidates in
    // the slots.
    plant_sentinels();
    // The installers take no arguments, so the detected features are the only way a case reaches
    // them. Reset and detection therefore come before the three install calls.
    cpu_reset_features();
    cpu_detect_with(cpu_level_masks[c.level], fake_probe(c.cpu));
    kern_install_copy();
    kern_install_metrics();
    kern_install_dct();
    expect_every_slot_installed(c.level);
    if (c.sse2)
      expect_sse2_installed();
    else
      expect_scalar_installed();
    EXPECT_EQ(g_part_min_fn.load(kRelaxed), c.min);
    for (int slot = 0; slot < 4; ++slot) {
      if (c.contest) {
        EXPECT_TRUE(slot_holds_candidate(slot)) << "slot " << slot;
      } else {
        // Also covers the scalar cases: the SSE2 table must stay untouched even when it is not the
        // installed one.
        EXPECT_EQ(sad_part_table_sse2.get(slot), sentinel_sad_part) << "slot " << slot;
      }
    }
  }
  // Leave a sound table behind for later tests.
  for (int slot = 0; slot < 4; ++slot)
    sad_part_table_sse2.slot[slot].store(sad_part_sse2_kernels[slot], kRelaxed);
}

// A clock that returns scripted readings: per contest slot, A start, A end, B start, B end.
struct ScriptedClock {
  uint64_t readings[16];
  int next = 0;
  static uint64_t read(void* ctx) {
    auto* c = static_cast<ScriptedClock*>(ctx);
    // The mask keeps the index inside the array if the contest reads too often, while next goes on
    // counting. A 17th read would return readings[0] and leave next at 17, which the test's check
    // for 16 reports.
    return c->readings[c->next++ & 15];
  }
};

TEST(SadPartContest, FasterCandidateWinsAndTiesGoToSse2) {
  struct Case {
    const char* what;
    // A is the MMX run and B the SSE2 run. In "mixed", slot 0 compares 499 with 500 and MMX wins,
    // slot 1 compares 501 with 500 and SSE2 wins, slot 2 compares 100 with 99 and slot 3 compares
    // 99 with 100.
    uint64_t readings[16];
    bool mmx_wins[4];
  } cases[] = {
      {"SSE2 faster everywhere",
       {0, 900, 1000, 1500, 0, 900, 1000, 1500, 0, 900, 1000, 1500, 0, 900, 1000, 1500},
       {false, false, false, false}},
      {"MMX faster everywhere",
       {0, 400, 1000, 1500, 0, 400, 1000, 1500, 0, 400, 1000, 1500, 0, 400, 1000, 1500},
       {true, true, true, true}},
      {"ties go to SSE2",
       {0, 500, 1000, 1500, 10, 510, 20, 520, 0, 1, 5, 6, 7, 7, 9, 9},
       {false, false, false, false}},
      {"mixed",
       {0, 499, 1000, 1500, 0, 501, 1000, 1500, 0, 100, 0, 99, 0, 99, 0, 100},
       {true, false, false, true}},
      // Readings are the low 32 bits of the counter: a wrap between two readings still gives
      // the short time (0x110 for A against 0x200 for B).
      {"counter wraps during the MMX run",
       {0xFFFFFF00u, 0x10, 0x100, 0x300, 0, 900, 1000, 1500, 0, 900, 1000, 1500, 0, 900, 1000,
        1500},
       {true, false, false, false}},
      {"counter wraps during the SSE2 run",
       {0x100, 0x300, 0xFFFFFFF0u, 0x10, 0, 900, 1000, 1500, 0, 900, 1000, 1500, 0, 900, 1000,
        1500},
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    // A local table full of sentinels: a slot the contest failed to write shows up as a mismatch,
    // and the shared SSE2 table is not touched.
    SadPartTable table = {{sentinel_sad_part, sentinel_sad_part, sentinel_sad_part,
                           sentinel_sad_part}};
    ScriptedClock clock;
    for (int i = 0; i < 16; ++i) clock.readings[i] = c.readings[i];
    // A fixed seed makes the state of rand() after the contest reproducible, so the number of
    // draws can be checked below.
    std::srand(17);
    kern_bench_sad_part_with(&table, ScriptedClock::read, &clock);
    EXPECT_EQ(clock.next, 16) << c.what;
    // Each of the four contests fills its own 256-byte block and 1024-byte reference with one
    // rand() call per byte.
    const int next_draw = std::rand();
    // Replays the sequence from the same seed: after 4 * (256 + 1024) = 5120 draws the next value
    // must equal the one drawn after the contest. One draw more or less in the contest would shift
    // the sequence.
    std::srand(17);
    for (int i = 0; i < 4 * (256 + 1024); ++i) std::rand();
    EXPECT_EQ(next_draw, std::rand()) << c.what;
    for (int slot = 0; slot < 4; ++slot)
      EXPECT_EQ(table.get(slot),
                c.mmx_wins[slot] ? sad_part_mmx_kernels[slot] : sad_part_sse2_kernels[slot])
          << c.what << " slot " << slot;
  }
}

TEST(SadPartContest, ChoiceStaysForLaterInstallations) {
  // A contest that crowned the MMX kernels leaves them in the SSE2 table: an installation at
  // level 5 (no contest) finds them there; level 1 installs the scalar table.
  ScriptedClock clock = {{0, 1, 0, 9, 0, 1, 0, 9, 0, 1, 0, 9, 0, 1, 0, 9}};
  // Each slot measures 1 for MMX against 9 for SSE2, so MMX wins all four in the shared table.
  kern_bench_sad_part_with(&sad_part_table_sse2, ScriptedClock::read, &clock);
  install_at_level(5);
  // On a processor without SSE2, level 5 has no SSE2 table to install, and there is nothing to
  // check here.
  if (cpu_has_features(CPU_SSE2)) {
    ASSERT_EQ(g_sad_part.load(kRelaxed), &sad_part_table_sse2);
    for (int slot = 0; slot < 4; ++slot)
      EXPECT_EQ(g_sad_part.load(kRelaxed)->get(slot), sad_part_mmx_kernels[slot]);
  }
  install_at_level(1);
  EXPECT_EQ(g_sad_part.load(kRelaxed), &sad_part_table_c);
  // The installation at level 1 only moved the pointer; the MMX kernels are still in the SSE2
  // table and would carry over into later tests.
  for (int slot = 0; slot < 4; ++slot)
    sad_part_table_sse2.slot[slot].store(sad_part_sse2_kernels[slot], kRelaxed);
}

TEST(MetricInstall, EngineSelectionOnThisProcessor) {
  // Through the engine's selection: the SSE2 tables where the level keeps sse2, the contest
  // where it keeps ssse3, the SSE4.1 minimum only at level 0 on a processor with sse42.
  for (int level = 0; level < kCpuLevelCount; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    plant_sentinels();
    install_at_level(level);
    // Read after the installation, so the expectations follow the features in force at this level.
    const bool sse2 = cpu_has_features(CPU_SSE2) != 0;
    if (sse2)
      expect_sse2_installed();
    else
      expect_scalar_installed();
    const bool contest = sse2 && cpu_has_features(CPU_SSSE3);
    for (int slot = 0; slot < 4; ++slot) {
      if (contest) {
        EXPECT_TRUE(slot_holds_candidate(slot)) << "slot " << slot;
      } else {
        EXPECT_EQ(sad_part_table_sse2.get(slot), sentinel_sad_part) << "slot " << slot;
      }
    }
    const PartMinFn expect_min = cpu_has_features(CPU_SSE42) ? part_min_update_sse41
                                 : sse2                      ? part_min_update_sse2
                                                             : part_min_update_c;
    EXPECT_EQ(g_part_min_fn.load(kRelaxed), expect_min);
    // Expectations drawn from the feature word alone would also accept a detection that missed a
    // feature. Here the compiler's own CPU check is the independent reference.
    if (level == 0 && __builtin_cpu_supports("sse4.2")) {
      EXPECT_EQ(g_part_min_fn.load(kRelaxed), part_min_update_sse41);
    }
    // A second fixed point that does not depend on the feature word: levels 1 to 4 must be scalar
    // on whatever processor runs the test.
    if (level >= 1 && level <= 4) expect_scalar_installed();
  }
  for (int slot = 0; slot < 4; ++slot)
    sad_part_table_sse2.slot[slot].store(sad_part_sse2_kernels[slot], kRelaxed);
}

// Covers levels 1 to 4, not level 1 alone.
TEST(MetricInstall, LevelOneInstallsTheScalarKernels) {
  for (int level = 1; level <= 4; ++level) {
    install_at_level(level);
    SCOPED_TRACE("level " + std::to_string(level));
    expect_scalar_installed();
  }
}

}  // namespace
