// The installation sequence at every CPU level: no slot left empty, scalar versions when the
// level leaves no SIMD feature, the SSE2 versions where the processor and the level allow.
#include <gtest/gtest.h>

#include <cstring>

#include "kernels/copy_bytes.h"
#include "kernels/cpu.h"
#include "kernels/dispatch.h"
#include "kernels/tq.h"

namespace {

// One row per dispatched kernel. Versions are told apart by address alone; no kernel is called.
struct Slot {
  const char* name;
  const void* installed;
  const void* scalar;
  const void* sse2;  // null: the slot keeps its scalar version at every level
};

// Kernels have different signatures, so their addresses are turned into untyped pointers to fit
// one table.
template <typename F>
const void* fp(F f) {
  return reinterpret_cast<const void*>(f);
}
// Relaxed order is enough because the same thread installed the pointer just before.
template <typename F>
const void* ld(const std::atomic<F>& p) {
  return reinterpret_cast<const void*>(p.load(std::memory_order_relaxed));
}

// The installed pointers are read at the time of the call, so the list must be built again after
// each eng_install_kernels. The 4:2:2 and 4:4:4 chroma rows have no SSE2 version to expect.
std::vector<Slot> slots() {
  return {
      {"copy_bytes", ld(g_copy_bytes_fn), fp(copy_bytes_c), fp(copy_bytes_sse2)},
      {"tq_intra16x16", ld(g_tq_intra16x16_fn), fp(tq_intra16x16_c), fp(tq_intra16x16_sse2)},
      {"tq_intra16x16_hbd", ld(g_tq_intra16x16_hbd_fn), fp(tq_intra16x16_hbd_c), fp(tq_intra16x16_hbd_sse2)},
      {"tq_intra4x4", ld(g_tq_intra4x4_fn), fp(tq_intra4x4_c), fp(tq_intra4x4_sse2)},
      {"tq_intra4x4_hbd", ld(g_tq_intra4x4_hbd_fn), fp(tq_intra4x4_hbd_c), fp(tq_intra4x4_hbd_sse2)},
      {"tq_intra8x8", ld(g_tq_intra8x8_fn), fp(tq_intra8x8_c), fp(tq_intra8x8_sse2)},
      {"tq_intra8x8_hbd", ld(g_tq_intra8x8_hbd_fn), fp(tq_intra8x8_hbd_c), fp(tq_intra8x8_hbd_sse2)},
      {"tq_inter4x4", ld(g_tq_inter4x4_fn), fp(tq_inter4x4_c), fp(tq_inter4x4_sse2)},
      {"tq_inter4x4_hbd", ld(g_tq_inter4x4_hbd_fn), fp(tq_inter4x4_hbd_c), fp(tq_inter4x4_hbd_sse2)},
      {"tq_inter8x8", ld(g_tq_inter8x8_fn), fp(tq_inter8x8_c), fp(tq_inter8x8_sse2)},
      {"tq_inter8x8_hbd", ld(g_tq_inter8x8_hbd_fn), fp(tq_inter8x8_hbd_c), fp(tq_inter8x8_hbd_sse2)},
      {"tq_chroma420", ld(g_tq_chroma420_fn), fp(tq_chroma420_c), fp(tq_chroma420_sse2)},
      {"tq_chroma420_hbd", ld(g_tq_chroma420_hbd_fn), fp(tq_chroma420_hbd_c), fp(tq_chroma420_hbd_sse2)},
      {"tq_chroma422", ld(g_tq_chroma422_fn), fp(tq_chroma422_c), nullptr},
      {"tq_chroma422_hbd", ld(g_tq_chroma422_hbd_fn), fp(tq_chroma422_hbd_c), nullptr},
      {"tq_chroma444", ld(g_tq_chroma444_fn), fp(tq_chroma444_c), nullptr},
      {"tq_chroma444_hbd", ld(g_tq_chroma444_hbd_fn), fp(tq_chroma444_hbd_c), nullptr},
  };
}

TEST(Dispatch, EveryLevelFillsEverySlotWithTheVersionItAllows) {
  for (CpuLevel level = 0; level < kCpuLevelCount; ++level) {
    eng_install_kernels(level);
    // Asked after the installation, because the processor and the level together decide the
    // answer.
    const bool sse2 = cpu_has_features(CPU_SSE2) != 0;
    // The masks of levels 1 to 4 leave SSE2 out, so the answer is fixed there. At levels 0, 5 and
    // 6 it depends on the processor.
    if (level >= 1 && level <= 4) {
      EXPECT_FALSE(sse2) << level;
    }
    for (const Slot& s : slots()) {
      SCOPED_TRACE(testing::Message() << "level " << level << " slot " << s.name);
      ASSERT_NE(s.installed, nullptr);
      EXPECT_EQ(s.installed, (sse2 && s.sse2) ? s.sse2 : s.scalar);
    }
  }
}

// Level -3 must give the same feature word as level 0, and 42 the same as level 6.
TEST(Dispatch, LevelsOutsideTheRangeAreClamped) {
  eng_install_kernels(-3);
  const uint32_t low = g_cpu_features.load();
  eng_install_kernels(0);
  EXPECT_EQ(low, g_cpu_features.load());
  eng_install_kernels(42);
  const uint32_t high = g_cpu_features.load();
  eng_install_kernels(6);
  EXPECT_EQ(high, g_cpu_features.load());
}

}  // namespace
