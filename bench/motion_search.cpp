// Integer motion search throughput: 16x16 searches over a 1920 x 1088 picture pair whose second
// picture is the first moved by a few samples, in the encoder mode (pattern and diamond walks)
// and the lookahead mode.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/analysis_context.h"
#include "analysis/motion_search.h"
#include "kernels/dispatch.h"

namespace {

struct Pictures {
  // The stride is 1920 plus 32 columns on each side, 1984. The padded size adds 64 rows above and
  // below the 1088 picture rows.
  PlaneGeometry g{1920, 1088, 32, 1984, 1920 * 1088, (1088 + 128) * 1984};
  std::vector<uint8_t> ref, cur;
  MvCostTables tables{};
  Pictures() {
    ref.resize(g.padded_size);
    cur.resize(g.padded_size);
    std::mt19937 rng(5);
    // Fills the border as well as the picture. The value lies within 24..232 (128 plus or minus
    // 60, 40 and 4), so the byte cast does not wrap.
    for (size_t i = 0; i < ref.size(); ++i) {
      const double x = double(i % g.stride), y = double(i / g.stride);
      ref[i] = uint8_t(128 + 60 * std::sin(x * 0.09 + y * 0.02) + 40 * std::cos(y * 0.07 - x * 0.03) +
                       int(rng() % 9) - 4);
    }
    const ptrdiff_t shift = 3 * ptrdiff_t(g.stride) + 5;  // the current picture moved by (5, 3)
    // cur[i] takes ref[i + 5957], since 3 * 1984 + 5 = 5957, so a block matches the reference at
    // (+5, +3). The min holds the indices near the end of the plane on its last sample.
    for (size_t i = 0; i < cur.size(); ++i)
      cur[i] = ref[std::min(ref.size() - 1, size_t(std::max<ptrdiff_t>(0, ptrdiff_t(i) + shift)))];
    me_build_cost_tables(&tables, &g, 511);
  }
  ~Pictures() { me_free_cost_tables(&tables); }
  // Skips the 64 border rows and 32 border columns, so the result points at picture sample (0, 0)
  // and small negative offsets stay inside the buffer.
  const uint8_t* origin(const std::vector<uint8_t>& p) const {
    return p.data() + 64 * size_t(g.stride) + 32;
  }
};

void search(benchmark::State& state, uint32_t mode, int64_t class_value) {
  eng_install_kernels(0);
  // Static, so the planes and cost tables are built once and shared by the three benchmarks.
  static Pictures pics;
  MotionSearchContext c{};
  me_init_context(&c, mode, 64, &pics.tables);
  c.geometry = &pics.g;
  me_set_reference(&c, 28, 0);
  alignas(64) uint8_t src[256];
  MvPoint cand[4];
  int64_t searches = 0;
  for (auto _ : state) {
    // The outermost ring of blocks is left out: 66 rows of 118 blocks make 7788 searches per
    // iteration.
    for (int by = 16; by < 1072; by += 16)
      for (int bx = 16; bx < 1904; bx += 16) {
        me_set_block(&c, bx, by, 16, 16, class_value);
        // Packs the block to stride 16, the layout of src. This copy is included in the measured
        // time.
        for (int r = 0; r < 16; ++r)
          for (int x = 0; x < 16; ++x) src[16 * r + x] = pics.origin(pics.cur)[(by + r) * pics.g.stride + bx + x];
        // Limits the range of 64 so that the block stays inside the picture: at bx = 16 min_x is
        // -16, and at bx = 1888 max_x is 16.
        c.min_x = std::max(-64, -bx);
        c.max_x = std::min(64, 1920 - 16 - bx);
        c.min_y = std::max(-64, -by);
        c.max_y = std::min(64, 1088 - 16 - by);
        c.pred_x = c.pred_y = 0;
        cand[1] = {4, 2};
        cand[2] = {-2, 1};
        c.candidates = cand;
        c.candidate_count = 3;
        c.exit_threshold = mode == kSearchLookahead ? 256 : 64;
        MvPoint mv;
        benchmark::DoNotOptimize(me_search_block(&c, src, pics.origin(pics.ref), &mv));
        ++searches;
      }
  }
  // kIsRate divides the count by the elapsed time. The per-iteration time covers a whole picture
  // of searches.
  state.counters["searches/s"] = benchmark::Counter(double(searches), benchmark::Counter::kIsRate);
}

// The two encoder benchmarks differ only in the class value handed to me_set_block.
void BM_EncoderPattern(benchmark::State& s) { search(s, kSearchEncoder, 4096); }
void BM_EncoderWithMvCost(benchmark::State& s) { search(s, kSearchEncoder, 0); }
void BM_Lookahead(benchmark::State& s) { search(s, kSearchLookahead, 0); }
BENCHMARK(BM_EncoderPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderWithMvCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookahead)->Unit(benchmark::kMillisecond);

}  // namespace
