// Re-installing the copy, metric and transform kernels while other threads call them: every
// call finds a valid kernel and the results never change, whichever level was installed last
// (including the partition-SAD timing contest rewriting its table).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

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

// The reset comes before detection so that features of the previous level do not carry over, and
// the kernels are installed last, once the new level's features are set.
void install(int level) {
  cpu_reset_features();
  cpu_detect(cpu_level_masks[level]);
  kern_install_copy();
  kern_install_metrics();
  kern_install_dct();
}

// The cur arrays are packed 16x16 blocks; the ref arrays hold 16 rows with a stride of 64.
struct Inputs {
  alignas(64) uint8_t cur[256];
  alignas(64) uint8_t ref[64 * 16];
  alignas(64) uint16_t cur16[256];
  alignas(64) uint16_t ref16[64 * 16];
};

// One value over many dispatched kernels of both depths.
uint64_t digest(const Inputs& in) {
  // The mix depends on order and wraps modulo 2^64: 1 then 2 gives 1000005, 2 then 1 gives
  // 2000007. All scratch data is local, so several threads can share one Inputs.
  uint64_t d = 0;
  auto mix = [&](uint64_t v) { d = d * 1000003u + v; };
  mix(g_sad.load(kRelaxed)->width[2].packed(in.cur, in.ref));
  mix(g_ssd.load(kRelaxed)->width[1].strided(in.cur, in.ref, 16, 64, 8));
  mix(g_satd.load(kRelaxed)->width[2].bi_average(in.cur, in.ref, in.ref + 64, 16, 64, 16));
  mix(g_sad_hbd.load(kRelaxed)->width[2].strided(in.cur16, in.ref16, 16, 64, 16));
  mix(g_satd_hbd.load(kRelaxed)->width[1].strided(in.cur16, in.ref16, 16, 64, 8));
  mix(g_mad.load(kRelaxed)->slot[0](in.cur));
  mix(g_mad_hbd.load(kRelaxed)->slot[1](in.cur16));
  // The minima start at the largest 16-bit value so that any smaller SAD can replace them. q has
  // no value until the partition call fills it, so that call must come first.
  uint16_t q[4], m[8] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
  mix(g_sad_part.load(kRelaxed)->get(3)(in.cur, in.ref, 64, q));
  g_part_min_fn.load(kRelaxed)(q, m);
  for (uint16_t v : m) mix(v);
  mix(g_sad_part_hbd.load(kRelaxed)->get(1)(in.cur16, in.ref16, 64, q));
  mix(g_row_abs_sum_fn.load(kRelaxed)(in.ref, 100, 1024));
  mix(g_coef_activity_fn.load(kRelaxed)(in.cur));
  alignas(64) uint8_t out[256];
  g_copy.load(kRelaxed)->width[2].bi_average(out, in.ref, in.ref + 64, 16, 64, 16);
  g_wp_block.load(kRelaxed)->slot[2](out, 16, 16, 40, 3, 16, 5);
  g_wp_row_fn.load(kRelaxed)(in.ref, out, 50, -7, 16, 5, 256);
  // Uninitialised until the forward transform writes it, so the inverse must follow.
  int16_t coef[64];
  g_dct8x8_fwd_fn.load(kRelaxed)(out, coef, 16);
  g_dct8x8_inv_fn.load(kRelaxed)(out, coef, 16);
  for (uint8_t v : out) mix(v);
  return d;
}

TEST(MetricReinstall, CallsStayValidWhileAnotherEngineInstalls) {
  Inputs in;
  std::mt19937 rng(4);
  for (auto& v : in.cur) v = uint8_t(rng());
  for (auto& v : in.ref) v = uint8_t(rng());
  // Keeps the 16-bit samples within 10 bits, 0 to 1023.
  for (auto& v : in.cur16) v = uint16_t(rng() & 1023);
  for (auto& v : in.ref16) v = uint16_t(rng() & 1023);
  install(1);
  const uint64_t expect = digest(in);
  install(0);
  // Levels that disagree even on one thread would make the threaded comparison meaningless, so the
  // test stops here.
  ASSERT_EQ(digest(in), expect);

  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      while (!stop.load(kRelaxed))
        if (digest(in) != expect) mismatches.fetch_add(1, kRelaxed);
    });
  // Cycles through levels 0 to 6 and ends on level 3, as 59 % 7 = 3.
  for (int round = 0; round < 60; ++round) install(round % 7);
  stop.store(true, kRelaxed);
  // Joining also makes the relaxed mismatch counts visible to the check below.
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);
  install(1);
  EXPECT_EQ(digest(in), expect);
}

}  // namespace
