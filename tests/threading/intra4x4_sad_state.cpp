// The SSSE3 intra 4x4 prediction-and-SAD routines on several threads at once: each thread's
// working state is its own record, so interleaved blocks on different threads never see each
// other's edges, source or prediction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/intra_pred.h"

namespace {

uint32_t sad16(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 16; ++i) s += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return s;
}

TEST(Intra4x4SadState, ThreadsKeepTheirOwnState) {
  cpu_reset_features();
  cpu_detect(cpu_level_masks[0]);
  if (!cpu_has_features(CPU_SSSE3)) GTEST_SKIP() << "no SSSE3";
  constexpr int kThreads = 4;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([n, &mismatches] {
      std::mt19937 rng(100 + n);
      uint32_t (*const modes[8])(Intra4x4SadState*) = {
          pred_intra4x4_sad_v_ssse3,  pred_intra4x4_sad_h_ssse3,  pred_intra4x4_sad_ddl_ssse3,
          pred_intra4x4_sad_ddr_ssse3, pred_intra4x4_sad_vr_ssse3, pred_intra4x4_sad_hd_ssse3,
          pred_intra4x4_sad_vl_ssse3, pred_intra4x4_sad_hu_ssse3};
      const int table_mode[8] = {0, 1, 3, 4, 5, 6, 7, 8};
      for (int iter = 0; iter < 2000; ++iter) {
        alignas(64) uint8_t tb[16], lb[16], src[16], best[16], want[16];
        for (auto& v : tb) v = static_cast<uint8_t>(rng());
        for (auto& v : lb) v = static_cast<uint8_t>(rng());
        for (auto& v : src) v = static_cast<uint8_t>(rng());
        uint8_t* t = tb + 4;
        uint8_t* l = lb + 4;
        l[-1] = t[-1];
        Intra4x4SadState st;
        pred_intra4x4_sad_setup_ssse3(&st, t, l, src, best);
        const int k = iter % 8;
        pred_intra4x4_table_c[table_mode[k]](want, t, l, 0);
        std::this_thread::yield();  // let other threads run between setup and mode call
        if (modes[k](&st) != sad16(want, src)) ++mismatches;
        pred_intra4x4_sad_store_ssse3(&st);
        if (memcmp(best, want, 16) != 0) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
