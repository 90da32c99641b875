// Kernel installation while other threads code blocks through the dispatch pointers: every call
// finds a valid kernel and gives the scalar result, whichever version it reached.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/tq.h"

namespace {

// cand points into the block's own arrays, so a copied Block would still point at the original's.
// The test therefore copies only the src and pred bytes. The constructor's memset also clears
// cand, so the pointers must be set after it.
struct Block {
  alignas(64) uint8_t src[256], pred[256], dst[256];
  alignas(64) int16_t dc[16], levels[1024];
  LumaCandidate cand{};
  Block() {
    std::memset(this, 0, sizeof *this);
    cand.src = src;
    cand.pred = pred;
    cand.dst = dst;
    cand.dc_levels = dc;
    cand.levels = levels;
  }
};

TEST(KernelDispatch, InstallingWhileCodingKeepsResults) {
  // Flat factors at QP 24 (remainder 0, quotient 4).
  alignas(16) static uint16_t q[32];
  alignas(16) static int16_t d[32];
  alignas(16) static uint32_t f[16];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // The factor depends on the position: both coordinates even, both odd, or mixed. For x = 1,
      // y = 0 it is mixed, giving q = 8066 and d = 16 * 13 = 208. Rows are 8 wide and hold their
      // four factors twice.
      const bool even = x % 2 == 0 && y % 2 == 0, odd = x % 2 == 1 && y % 2 == 1;
      q[8 * y + x] = q[8 * y + 4 + x] = even ? 13107 : (odd ? 5243 : 8066);
      d[8 * y + x] = d[8 * y + 4 + x] = int16_t(16 * (even ? 10 : (odd ? 16 : 13)));
      f[4 * y + x] = 171u << (4 + 5);
    }
  QuantParams qp{};
  qp.qp_per = 4;
  for (int t = 0; t < 2; ++t) {
    qp.quant[t] = q;
    qp.dequant[t] = d;
    qp.rounding[t] = f;
  }
  Block ref;
  for (int i = 0; i < 256; ++i) {
    ref.src[i] = uint8_t(i * 37 + 11);
    ref.pred[i] = uint8_t(i * 13 + 5);
  }
  // The scalar kernel is called directly, and its output in ref is only read from here on.
  const uint32_t want = tq_inter4x4_c(&ref.cand, &qp);

  eng_install_kernels(0);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> coders;
  for (int t = 0; t < 3; ++t)
    coders.emplace_back([&] {
      Block b;
      std::memcpy(b.src, ref.src, 256);
      std::memcpy(b.pred, ref.pred, 256);
      while (!stop.load(std::memory_order_relaxed)) {
        // Loaded anew for each block, so a thread can change versions between calls but not within
        // one.
        const uint32_t got = g_tq_inter4x4_fn.load(std::memory_order_relaxed)(&b.cand, &qp);
        // 512 bytes are the first 256 levels, one for each pixel of the block.
        if (got != want || std::memcmp(b.dst, ref.dst, 256) != 0 ||
            std::memcmp(b.levels, ref.levels, 512) != 0)
          mismatches.fetch_add(1);
      }
    });
  for (int i = 0; i < 200; ++i) eng_install_kernels(i % 2 ? 1 : 0);
  stop.store(true);
  for (auto& th : coders) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
