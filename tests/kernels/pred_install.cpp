// The installers of the prediction families: at every CPU level every pointer designates a
// table (or function) of the version the feature word allows, and no slot is empty.
#include <gtest/gtest.h>

#include "kernels/cpu.h"
#include "kernels/dispatch.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

template <typename Table>
void expect_full(const Table* t, const char* name, int level) {
  ASSERT_NE(t, nullptr) << name << " level " << level;
  for (int i = 0; i < Table::size(); ++i)
    EXPECT_NE((*t)[i], nullptr) << name << " slot " << i << " level " << level;
}

// The table each pointer must hold for a feature word.
template <typename T>
const T* pick(bool sse2, bool ssse3, const T* c, const T* s2, const T* s3) {
  return ssse3 && s3 ? s3 : (sse2 && s2 ? s2 : c);
}

// The engine's whole installation sequence, which runs these installers among the others.
void install_at(int level) { eng_install_kernels(level); }

TEST(PredInstall, EveryLevelInstallsTheAllowedVersionInEverySlot) {
  for (int level = 0; level < kCpuLevelCount; ++level) {
    install_at(level);
    const bool sse2 = cpu_has_features(CPU_SSE2) != 0;
    const bool ssse3 = sse2 && cpu_has_features(CPU_SSSE3) != 0;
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
    EXPECT_EQ(g_pred_intra8x8_filter_fn.load(kRelaxed),
              sse2 ? &pred_intra8x8_filter_sse2 : &pred_intra8x8_filter_c) << level;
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

// A later installation at a lower level replaces every SIMD pointer by its scalar version.
TEST(PredInstall, ReinstallingAtLevelOneRestoresScalar) {
  install_at(0);
  install_at(1);
  EXPECT_EQ(g_pred_intra4x4.load(kRelaxed), &pred_intra4x4_table_c);
  EXPECT_EQ(g_pred_intra8x8_filter_fn.load(kRelaxed), &pred_intra8x8_filter_c);
  EXPECT_EQ(g_mocomp_luma_w8.load(kRelaxed), &mocomp_luma_w8_table_c);
  EXPECT_EQ(g_hpel_planes_fn.load(kRelaxed), &hpel_planes_c);
}

}  // namespace
