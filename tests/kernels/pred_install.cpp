// The installers of the prediction families: at every CPU level every pointer designates a
// table (or function) of the version the feature word allows, and no slot is empty.
#include <gtest/gtest.h>

#include <type_traits>

#include "kernels/cpu.h"
#include "kernels/dispatch.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"

namespace {

// Checks which prediction, motion-compensation and half-sample kernels end up behind the global
// pointers, and what the tables themselves contain. The installation tests run eng_install_kernels
// at a level, read the resulting feature word and derive from it, through pick, the address each
// pointer must hold. The content tests need no installation: they compare function pointers
// between the scalar, SSE2 and SSSE3 tables. No test here calls a kernel directly, so matching
// output is not covered.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The ASSERT leaves only this helper, before the null table would be dereferenced; the calling
// test continues with its other pointers.
template <typename Table>
void expect_full(const Table* t, const char* name, int level) {
  ASSERT_NE(t, nullptr) << name << " level " << level;
  for (int i = 0; i < Table::size(); ++i)
    EXPECT_NE((*t)[i], nullptr) << name << " slot " << i << " level " << level;
}

// The table each pointer must hold for a feature word.
template <typename T>
const T* pick(bool sse2, bool ssse3, const T* c, const T* s2, const T* s3) {
  // The highest allowed version wins, and a null s2 or s3 means that the family has no such
  // version. With both flags set and s3 null the result is s2; with both flags clear it is c. The
  // ssse3 flag is not tied to sse2 here, so callers combine them first.
  return ssse3 && s3 ? s3 : (sse2 && s2 ? s2 : c);
}

// The engine's whole installation sequence, which runs these installers among the others.
void install_at(int level) { eng_install_kernels(level); }

// For each level, first checks that no slot is empty and then that the pointer holds the expected
// table. Both are needed: the right address says nothing about an empty slot inside that table.
TEST(PredInstall, EveryLevelInstallsTheAllowedVersionInEverySlot) {
  for (int level = 0; level < kCpuLevelCount; ++level) {
    install_at(level);
    // Must follow install_at, because the expectations below are built from the features in force
    // after the installation.
    const bool sse2 = cpu_has_features(CPU_SSE2) != 0;
    // SSSE3 counts only together with SSE2: a feature word with SSSE3 alone is expected to select
    // the scalar tables.
    const bool ssse3 = sse2 && cpu_has_features(CPU_SSSE3) != 0;
    // The other expectations follow the feature word and would accept a level 1 that kept SIMD.
    // This one fixes level 1 as scalar.
    if (level == 1) {
      EXPECT_FALSE(sse2 || ssse3);
    }

    expect_full(g_pred_intra16x16.load(kRelaxed), "pred_intra16x16", level);
    expect_full(g_pred_intra16x16_hbd.load(kRelaxed), "pred_intra16x16_hbd", level);
    expect_full(g_pred_chroma8x8.load(kRelaxed), "pred_chroma8x8", level);
    expect_full(g_pred_chroma8x8_hbd.load(kRelaxed), "pred_chroma8x8_hbd", level);
    expect_full(g_pred_chroma8x16.load(kRelaxed), "pred_chroma8x16", level);
    expect_full(g_pred_chroma8x16_hbd.load(kRelaxed), "pred_chroma8x16_hbd", level);
    expect_full(g_pred_chroma16x16.load(kRelaxed), "pred_chroma16x16", level);
    expect_full(g_pred_chroma16x16_hbd.load(kRelaxed), "pred_chroma16x16_hbd", level);
    expect_full(g_pred_intra8x8.load(kRelaxed), "pred_intra8x8", level);
    expect_full(g_pred_intra8x8_hbd.load(kRelaxed), "pred_intra8x8_hbd", level);
    expect_full(g_pred_intra4x4.load(kRelaxed), "pred_intra4x4", level);
    expect_full(g_pred_intra4x4_hbd.load(kRelaxed), "pred_intra4x4_hbd", level);
    expect_full(g_mocomp_luma_w8.load(kRelaxed), "mocomp_luma_w8", level);
    expect_full(g_mocomp_luma_w8_hbd.load(kRelaxed), "mocomp_luma_w8_hbd", level);
    expect_full(g_mocomp_luma_w4.load(kRelaxed), "mocomp_luma_w4", level);
    expect_full(g_mocomp_luma_w4_hbd.load(kRelaxed), "mocomp_luma_w4_hbd", level);
    expect_full(g_mocomp_chroma.load(kRelaxed), "mocomp_chroma", level);
    expect_full(g_mocomp_chroma_hbd.load(kRelaxed), "mocomp_chroma_hbd", level);

    // Families that stay scalar at every level.
    EXPECT_EQ(g_pred_chroma8x16.load(kRelaxed), &pred_chroma8x16_table_c);
    EXPECT_EQ(g_pred_chroma8x16_hbd.load(kRelaxed), &pred_chroma8x16_hbd_table_c);
    EXPECT_EQ(g_pred_chroma16x16.load(kRelaxed), &pred_chroma16x16_table_c);
    EXPECT_EQ(g_pred_chroma16x16_hbd.load(kRelaxed), &pred_chroma16x16_hbd_table_c);
    // Only the 16-bit filter stays scalar; its 8-bit counterpart below has an SSE2 version.
    EXPECT_EQ(g_pred_intra8x8_filter_hbd_fn.load(kRelaxed), &pred_intra8x8_filter_hbd_c);
    EXPECT_EQ(g_mocomp_luma_w4.load(kRelaxed), &mocomp_luma_w4_table_c);
    EXPECT_EQ(g_mocomp_luma_w4_hbd.load(kRelaxed), &mocomp_luma_w4_hbd_table_c);

    // Families with SIMD versions.
    EXPECT_EQ(g_pred_intra16x16.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra16x16_table_c, &pred_intra16x16_table_sse2,
                   &pred_intra16x16_table_ssse3)) << level;
    EXPECT_EQ(g_pred_intra16x16_hbd.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra16x16_hbd_table_c, &pred_intra16x16_hbd_table_sse2,
                   &pred_intra16x16_hbd_table_ssse3)) << level;
    EXPECT_EQ(g_pred_chroma8x8.load(kRelaxed),
              pick(sse2, ssse3, &pred_chroma8x8_table_c, &pred_chroma8x8_table_sse2,
                   &pred_chroma8x8_table_ssse3)) << level;
    EXPECT_EQ(g_pred_chroma8x8_hbd.load(kRelaxed),
              pick(sse2, ssse3, &pred_chroma8x8_hbd_table_c, &pred_chroma8x8_hbd_table_sse2,
                   &pred_chroma8x8_hbd_table_ssse3)) << level;
    EXPECT_EQ(g_pred_intra8x8.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra8x8_table_c, &pred_intra8x8_table_sse2,
                   &pred_intra8x8_table_ssse3)) << level;
    EXPECT_EQ(g_pred_intra8x8_hbd.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra8x8_hbd_table_c, &pred_intra8x8_hbd_table_sse2,
                   &pred_intra8x8_hbd_table_ssse3)) << level;
    EXPECT_EQ(g_pred_intra4x4.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra4x4_table_c, &pred_intra4x4_table_sse2,
                   &pred_intra4x4_table_ssse3)) << level;
    EXPECT_EQ(g_pred_intra4x4_hbd.load(kRelaxed),
              pick(sse2, ssse3, &pred_intra4x4_hbd_table_c, &pred_intra4x4_hbd_table_sse2,
                   &pred_intra4x4_hbd_table_ssse3)) << level;
    // A single function instead of a table, with no SSSE3 version, so a plain choice between two
    // addresses is enough.
    EXPECT_EQ(g_pred_intra8x8_filter_fn.load(kRelaxed),
              sse2 ? &pred_intra8x8_filter_sse2 : &pred_intra8x8_filter_c) << level;
    // The template argument is spelled out because T cannot be deduced from nullptr. These
    // families have no SSSE3 table, so on an SSSE3 processor the SSE2 table is still expected.
    EXPECT_EQ(g_mocomp_luma_w8.load(kRelaxed),
              pick<QpelKernelTable<uint8_t>>(sse2, false, &mocomp_luma_w8_table_c,
                                             &mocomp_luma_w8_table_sse2, nullptr)) << level;
    EXPECT_EQ(g_mocomp_luma_w8_hbd.load(kRelaxed),
              pick<QpelKernelTable<uint16_t>>(sse2, false, &mocomp_luma_w8_hbd_table_c,
                                              &mocomp_luma_w8_hbd_table_sse2, nullptr)) << level;
    EXPECT_EQ(g_mocomp_chroma.load(kRelaxed),
              pick<ChromaMcTable<uint8_t>>(sse2, false, &mocomp_chroma_table_c,
                                           &mocomp_chroma_table_sse2, nullptr)) << level;
    EXPECT_EQ(g_mocomp_chroma_hbd.load(kRelaxed),
              pick<ChromaMcTable<uint16_t>>(sse2, false, &mocomp_chroma_hbd_table_c,
                                            &mocomp_chroma_hbd_table_sse2, nullptr)) << level;
    EXPECT_EQ(g_hpel_planes_fn.load(kRelaxed), sse2 ? &hpel_planes_sse2 : &hpel_planes_c);
    EXPECT_EQ(g_hpel_planes_hbd_fn.load(kRelaxed),
              sse2 ? &hpel_planes_hbd_sse2 : &hpel_planes_hbd_c);
  }
}

// Which version each slot of every SIMD table holds: '2' an SSE2 kernel, '3' an SSSE3 kernel
// of its own, 'c' the scalar table's kernel, 'u' the unrolled scalar 16-bit 8x8 kernel of the
// slot. A table may hold a lower level's kernel only where no kernel of its own is listed.
template <typename Table>
void expect_slots(const char* name, const Table& table, const Table& scalar,
                  const std::type_identity_t<Table>* sse2, const char* want) {
  using Fn = decltype(table[0]);
  // want holds one character per slot, in slot order.
  for (int i = 0; i < Table::size(); ++i) {
    const Fn k = table[i];
    switch (want[i]) {
      case 'c':
        EXPECT_EQ(k, scalar[i]) << name << " slot " << i;
        break;
      case '2':
        EXPECT_NE(k, scalar[i]) << name << " slot " << i;
        // sse2 is null when the table under test is the SSE2 table itself; '2' then only proves
        // that the slot is not scalar. For an SSSE3 table it proves that the slot reuses the SSE2
        // kernel. The type_identity_t in the parameter keeps it out of deduction, which is what
        // lets callers pass nullptr.
        if (sse2) {
          EXPECT_EQ(k, (*sse2)[i]) << name << " slot " << i;
        }
        break;
      case '3':
        // '3' needs a non-null sse2, as the table is dereferenced without a check. The kernel must
        // differ from both the scalar and the SSE2 one in the same slot.
        EXPECT_NE(k, scalar[i]) << name << " slot " << i;
        EXPECT_NE(k, (*sse2)[i]) << name << " slot " << i;
        break;
      case 'u': {
        // The unrolled kernels have the 16-bit NxN function type, so the comparison compiles only
        // for that table type; 'u' for another table is reported as a failure. The 16-bit 4x4
        // tables share the type, but the kernels listed here are the 8x8 ones.
        if constexpr (std::is_same_v<Table, IntraNxNPredTable<uint16_t>>) {
          // Indexed by slot. Slots 0, 1, 2 and 7 (V, H, DC and VL) have no unrolled kernel listed,
          // so a 'u' there compares with null and fails for a filled slot.
          const IntraNxNPredFn<uint16_t> unrolled[9] = {
              nullptr, nullptr, nullptr, pred_intra8x8_ddl_unrolled_hbd_c,
              pred_intra8x8_ddr_unrolled_hbd_c, pred_intra8x8_vr_unrolled_hbd_c,
              pred_intra8x8_hd_unrolled_hbd_c, nullptr, pred_intra8x8_hu_unrolled_hbd_c};
          EXPECT_EQ(k, unrolled[i]) << name << " slot " << i;
        } else {
          ADD_FAILURE() << name;
        }
        break;
      }
      default:
        ADD_FAILURE() << name << " bad expectation";
    }
  }
}

// Compares pointers only, so it needs no CPU features and gives the same answer at any level. A
// change of kernel in a SIMD table has to be matched in the strings below.
TEST(PredInstall, SimdTablesHoldTheListedVersionInEverySlot) {
  expect_slots("i16 sse2", pred_intra16x16_table_sse2, pred_intra16x16_table_c, nullptr, "2222");
  expect_slots("i16 ssse3", pred_intra16x16_table_ssse3, pred_intra16x16_table_c,
               &pred_intra16x16_table_sse2, "3333");
  expect_slots("i16 hbd sse2", pred_intra16x16_hbd_table_sse2, pred_intra16x16_hbd_table_c,
               nullptr, "2222");
  expect_slots("i16 hbd ssse3", pred_intra16x16_hbd_table_ssse3, pred_intra16x16_hbd_table_c,
               &pred_intra16x16_hbd_table_sse2, "3333");
  expect_slots("c8 sse2", pred_chroma8x8_table_sse2, pred_chroma8x8_table_c, nullptr, "2222");
  // The SSSE3 chroma table exists but repeats the SSE2 kernels in all four slots. The installation
  // test still expects its own address when SSSE3 is available.
  expect_slots("c8 ssse3", pred_chroma8x8_table_ssse3, pred_chroma8x8_table_c,
               &pred_chroma8x8_table_sse2, "2222");
  expect_slots("c8 hbd sse2", pred_chroma8x8_hbd_table_sse2, pred_chroma8x8_hbd_table_c, nullptr,
               "2222");
  expect_slots("c8 hbd ssse3", pred_chroma8x8_hbd_table_ssse3, pred_chroma8x8_hbd_table_c,
               &pred_chroma8x8_hbd_table_sse2, "2222");
  // Slots: V, H, DC, DDL, DDR, VR, HD, VL, HU.
  expect_slots("i8 sse2", pred_intra8x8_table_sse2, pred_intra8x8_table_c, nullptr, "222222222");
  // DC, DDL and VL have SSSE3 kernels of their own; the other six slots reuse SSE2.
  expect_slots("i8 ssse3", pred_intra8x8_table_ssse3, pred_intra8x8_table_c,
               &pred_intra8x8_table_sse2, "223322232");
  expect_slots("i8 hbd sse2", pred_intra8x8_hbd_table_sse2, pred_intra8x8_hbd_table_c, nullptr,
               "222uuuu2u");
  // V, H, DC and VL move to SSSE3, while DDL, DDR, VR, HD and HU keep the same unrolled scalar
  // kernels as the SSE2 table.
  expect_slots("i8 hbd ssse3", pred_intra8x8_hbd_table_ssse3, pred_intra8x8_hbd_table_c,
               &pred_intra8x8_hbd_table_sse2, "333uuuu3u");
  expect_slots("i4 sse2", pred_intra4x4_table_sse2, pred_intra4x4_table_c, nullptr, "222222222");
  // Here DC, VR, HD, VL and HU are SSSE3. The 16-bit table below differs: there it is DDL, DDR and
  // VL.
  expect_slots("i4 ssse3", pred_intra4x4_table_ssse3, pred_intra4x4_table_c,
               &pred_intra4x4_table_sse2, "223223333");
  expect_slots("i4 hbd sse2", pred_intra4x4_hbd_table_sse2, pred_intra4x4_hbd_table_c, nullptr,
               "222222222");
  expect_slots("i4 hbd ssse3", pred_intra4x4_hbd_table_ssse3, pred_intra4x4_hbd_table_c,
               &pred_intra4x4_hbd_table_sse2, "222332232");
  expect_slots("luma w8 sse2", mocomp_luma_w8_table_sse2, mocomp_luma_w8_table_c, nullptr,
               "222222222");
  expect_slots("luma w8 hbd sse2", mocomp_luma_w8_hbd_table_sse2, mocomp_luma_w8_hbd_table_c,
               nullptr, "222222222");
  // Slot 0, the narrowest block width, keeps the scalar kernel in both SIMD chroma tables; the two
  // wider slots have SSE2 kernels.
  expect_slots("chroma sse2", mocomp_chroma_table_sse2, mocomp_chroma_table_c, nullptr, "c22");
  expect_slots("chroma hbd sse2", mocomp_chroma_hbd_table_sse2, mocomp_chroma_hbd_table_c,
               nullptr, "c22");
}

// The scalar chroma tables share kernels with the luma families: 4:2:0 H and V are the 8x8
// luma H and V kernels, 4:4:4 H, V and plane the 16x16 luma ones.
TEST(PredInstall, ScalarChromaTablesShareTheLumaKernels) {
  // The modes are named, not numbered, because the families order their slots differently: DC is
  // slot 0 in the chroma tables but slot 2 in the NxN ones.
  EXPECT_EQ(pred_chroma8x8_table_c[kChromaH], pred_intra8x8_table_c[kINxNH]);
  EXPECT_EQ(pred_chroma8x8_table_c[kChromaV], pred_intra8x8_table_c[kINxNV]);
  EXPECT_EQ(pred_chroma8x8_hbd_table_c[kChromaH], pred_intra8x8_hbd_table_c[kINxNH]);
  EXPECT_EQ(pred_chroma8x8_hbd_table_c[kChromaV], pred_intra8x8_hbd_table_c[kINxNV]);
  // Plane is compared only for 4:4:4, as the 8x8 luma tables have no plane mode among their nine
  // slots.
  EXPECT_EQ(pred_chroma16x16_table_c[kChromaH], pred_intra16x16_table_c[kI16H]);
  EXPECT_EQ(pred_chroma16x16_table_c[kChromaV], pred_intra16x16_table_c[kI16V]);
  EXPECT_EQ(pred_chroma16x16_table_c[kChromaPlane], pred_intra16x16_table_c[kI16Plane]);
  EXPECT_EQ(pred_chroma16x16_hbd_table_c[kChromaH], pred_intra16x16_hbd_table_c[kI16H]);
  EXPECT_EQ(pred_chroma16x16_hbd_table_c[kChromaV], pred_intra16x16_hbd_table_c[kI16V]);
  EXPECT_EQ(pred_chroma16x16_hbd_table_c[kChromaPlane], pred_intra16x16_hbd_table_c[kI16Plane]);
}

// A later installation at a lower level replaces every SIMD pointer by its scalar version.
TEST(PredInstall, ReinstallingAtLevelOneRestoresScalar) {
  // Level 0 comes first so that, on a processor with SSE2, SIMD pointers are in place for level 1
  // to replace. Without that step the scalar result could simply be left over from an earlier
  // test.
  install_at(0);
  install_at(1);
  // Four pointers stand for the rest: two tables and two single functions, all of which have a
  // SIMD version to be replaced.
  EXPECT_EQ(g_pred_intra4x4.load(kRelaxed), &pred_intra4x4_table_c);
  EXPECT_EQ(g_pred_intra8x8_filter_fn.load(kRelaxed), &pred_intra8x8_filter_c);
  EXPECT_EQ(g_mocomp_luma_w8.load(kRelaxed), &mocomp_luma_w8_table_c);
  EXPECT_EQ(g_hpel_planes_fn.load(kRelaxed), &hpel_planes_c);
}

}  // namespace
