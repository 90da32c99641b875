// The copy, metric and transform installers at every CPU level: every slot is filled, and the
// level's features select the tables.
#include <gtest/gtest.h>

#include "kernels/copy.h"
#include "kernels/cpu.h"
#include "kernels/dct8x8.h"
#include "kernels/mad.h"
#include "kernels/metrics.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"
#include "kernels/weight.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void install_at_level(int level) {
  cpu_reset_features();
  cpu_detect(cpu_level_masks[level]);
  kern_install_copy();
  kern_install_metrics();
  kern_install_dct();
}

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

template <typename T>
bool part_table_full(const PartitionSadTable<T>* t) {
  if (!t) return false;
  for (int i = 0; i < 4; ++i)
    if (!t->get(i)) return false;
  return true;
}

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

TEST(MetricInstall, EveryLevelFillsEverySlot) {
  for (int level = 0; level < kCpuLevelCount; ++level) {
    install_at_level(level);
    expect_every_slot_installed(level);
  }
}

TEST(MetricInstall, LevelOneInstallsTheScalarKernels) {
  for (int level = 1; level <= 4; ++level) {
    install_at_level(level);
    SCOPED_TRACE("level " + std::to_string(level));
    expect_scalar_installed();
  }
}

}  // namespace
