// Copy, weighting and metric kernels: the scalar version and each SIMD version of a slot side
// by side (arguments name the version; compare the times of one kernel across versions).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/aligned_alloc.h"
#include "kernels/copy.h"
#include "kernels/mad.h"
#include "kernels/metrics.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"
#include "kernels/weight.h"

namespace {

// Aligned random planes shared by every benchmark: current blocks at stride 16, references at
// a picture-like stride.
constexpr int kRefStride = 1920;

// Allocates n samples and fills them with a generator seeded by the caller, so the scalar and SIMD
// runs in one process read the same values. A failed allocation comes back as null and is stored
// in Planes as it is; bm_metric tests the pointers before its loop.
template <typename T>
T* random_plane(size_t n, int max, unsigned seed) {
  // The allocator takes a 32-bit byte count. The largest plane here is 1920 * 40 samples of two
  // bytes, 153600 bytes, far inside that range.
  T* p = static_cast<T*>(mem_alloc_aligned(static_cast<uint32_t>(n * sizeof(T))));
  if (!p) return nullptr;
  std::mt19937 rng(seed);
  // Both ends are inclusive, so max itself can occur: 255 for bytes, 1023 for 10-bit samples held
  // in uint16_t.
  std::uniform_int_distribution<int> any(0, max);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<T>(any(rng));
  return p;
}

// cur holds 1024 samples, which is 64 rows at stride 16. Each reference holds 40 rows of 1920
// samples, enough for a 16-row block that starts a few rows down. The seeds 1, 2 and 3 make the
// three planes differ, so a difference kernel does not see identical inputs.
template <typename T>
struct Planes {
  T* cur;
  T* ref0;
  T* ref1;
  Planes(int max)
      : cur(random_plane<T>(16 * 64, max, 1)),
        ref0(random_plane<T>(size_t(kRefStride) * 40, max, 2)),
        ref1(random_plane<T>(size_t(kRefStride) * 40, max, 3)) {}
};

// Built on the first call and then shared by the 8-bit benchmarks, so filling the planes stays out
// of the timed loops as long as the accessor is called before the loop starts. A kernel that
// writes into a plane changes what later benchmarks read.
Planes<uint8_t>& planes8() {
  static Planes<uint8_t> p(255);
  return p;
}
Planes<uint16_t>& planes16() {
  static Planes<uint16_t> p(1023);
  return p;
}

// The two accessors return different types, so the choice has to be made with if constexpr: the
// branch not taken is discarded and its mismatched return type never has to compile. A one-byte T
// gets the 0..255 planes, a two-byte T the 0..1023 planes.
template <typename T>
Planes<T>& planes() {
  if constexpr (sizeof(T) == 1)
    return planes8();
  else
    return planes16();
}

// Times one entry of a metric table. wc picks the width row and kind the function within it. The
// kind test sits inside the timed loop, but it costs the same for the scalar and the SIMD table,
// so the comparison between them still holds.
template <typename T>
void bm_metric(benchmark::State& state, const BlockMetricTable<T>* table, int wc, int kind) {
  Planes<T>& p = planes<T>();
  // SkipWithError only marks the run as failed and does not leave the function, so the return is
  // needed to keep the loop from using null planes.
  if (!p.cur || !p.ref0 || !p.ref1) {
    state.SkipWithError("allocation failed");
    return;
  }
  // wc 0, 1 and 2 give widths 4, 8 and 16. The same w is passed as the last argument of the
  // strided and averaging calls, which makes the blocks square: 16xh16, 8xh8, 4xh4.
  const int w = 4 << wc;
  const auto& k = table->width[wc];
  // The offset is 3 * 1920 + 5 = 5765 samples. Sixteen rows from row 3 end at row 18, well within
  // the 40 rows of the plane.
  const T* ref = p.ref0 + 3 * kRefStride + 5;  // unaligned reference, as in a motion search
  uint32_t sink = 0;
  for (auto _ : state) {
    if (kind == kBlockPacked)
      sink += k.packed(p.cur, p.ref0);
    else if (kind == kBlockStrided)
      sink += k.strided(p.cur, ref, 16, kRefStride, w);
    else
      sink += k.bi_average(p.cur, ref, p.ref1 + 7, 16, kRefStride, w);
    // Keeps the accumulated result observable, so the compiler cannot drop the kernel call. The
    // sum may wrap, which is well defined for uint32_t and does not matter because the value is
    // not reported.
    benchmark::DoNotOptimize(sink);
  }
}

// Plain functions with a numeric suffix, because ENC_BENCH_METRIC builds the name by pasting
// bm_metric and its T argument: T = 8 selects this one, T = 16 the one below. The registration
// macro also makes the benchmark name from this identifier.
void bm_metric8(benchmark::State& s, const MetricTable* t, int wc, int kind) {
  bm_metric<uint8_t>(s, t, wc, kind);
}
void bm_metric16(benchmark::State& s, const MetricHbdTable* t, int wc, int kind) {
  bm_metric<uint16_t>(s, t, wc, kind);
}

// Registers 14 cases per family: three kinds at width 16, and packed and strided only at widths 8
// and 4. With FAMILY = sad and T = 8 the first becomes bm_metric8/sad_16x16_c. The number after
// the table is wc, so it must agree with the size written in the name. The last line has no
// semicolon because the place of use supplies it.
#define ENC_BENCH_METRIC(FAMILY, T, TABLE_C, TABLE_SIMD)                                        \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16x16_c, &TABLE_C, 2, kBlockPacked);                \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16x16_sse2, &TABLE_SIMD, 2, kBlockPacked);          \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16xh16_c, &TABLE_C, 2, kBlockStrided);              \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16xh16_sse2, &TABLE_SIMD, 2, kBlockStrided);        \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16xh16_avg_c, &TABLE_C, 2, kBlockBiAverage);        \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_16xh16_avg_sse2, &TABLE_SIMD, 2, kBlockBiAverage);  \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_8x8_c, &TABLE_C, 1, kBlockPacked);                  \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_8x8_sse2, &TABLE_SIMD, 1, kBlockPacked);            \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_8xh8_c, &TABLE_C, 1, kBlockStrided);                \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_8xh8_sse2, &TABLE_SIMD, 1, kBlockStrided);          \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_4x4_c, &TABLE_C, 0, kBlockPacked);                  \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_4x4_sse2, &TABLE_SIMD, 0, kBlockPacked);            \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_4xh4_c, &TABLE_C, 0, kBlockStrided);                \
  BENCHMARK_CAPTURE(bm_metric##T, FAMILY##_4xh4_sse2, &TABLE_SIMD, 0, kBlockStrided)

ENC_BENCH_METRIC(sad, 8, sad_table_c, sad_table_sse2);
ENC_BENCH_METRIC(ssd, 8, ssd_table_c, ssd_table_sse2);
ENC_BENCH_METRIC(satd, 8, satd_table_c, satd_table_sse2);
ENC_BENCH_METRIC(sad_hbd, 16, sad_hbd_table_c, sad_hbd_table_sse2);
ENC_BENCH_METRIC(ssd_hbd, 16, ssd_hbd_table_c, ssd_hbd_table_sse2);
ENC_BENCH_METRIC(satd_hbd, 16, satd_hbd_table_c, satd_hbd_table_sse2);

void bm_satd_4x4_mmx(benchmark::State& state) {
  Planes<uint8_t>& p = planes8();
  uint32_t sink = 0;
  for (auto _ : state) {
    sink += satd_4x4_mmx(p.cur, p.ref0);
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(bm_satd_4x4_mmx);

// Fn is a template parameter so that the 8-bit and 16-bit function pointer types share one body. T
// cannot be deduced from fn and is named by the wrappers below.
template <typename T, typename Fn>
void bm_sad_part(benchmark::State& state, Fn fn) {
  Planes<T>& p = planes<T>();
  // Left uninitialised because it is an output buffer for the kernel; only the return value is
  // added to sink.
  uint16_t q[4];
  uint32_t sink = 0;
  for (auto _ : state) {
    sink += fn(p.cur, p.ref0 + 2 * kRefStride + 3, kRefStride, q);
    benchmark::DoNotOptimize(sink);
  }
}
void bm_sad_part8(benchmark::State& s, SadPartFn f) { bm_sad_part<uint8_t>(s, f); }
void bm_sad_part16(benchmark::State& s, SadPartHbdFn f) { bm_sad_part<uint16_t>(s, f); }
// Index 3 is the 16x16 partition and index 0 the 8x8 one. The scalar and high-bit-depth tables are
// read through get(), while the 8-bit SSE2 and MMX kernels are plain arrays indexed directly.
BENCHMARK_CAPTURE(bm_sad_part8, part_16x16_c, sad_part_table_c.get(3));
BENCHMARK_CAPTURE(bm_sad_part8, part_16x16_sse2, sad_part_sse2_kernels[3]);
BENCHMARK_CAPTURE(bm_sad_part8, part_16x16_mmx, sad_part_mmx_kernels[3]);
BENCHMARK_CAPTURE(bm_sad_part8, part_8x8_c, sad_part_table_c.get(0));
BENCHMARK_CAPTURE(bm_sad_part8, part_8x8_sse2, sad_part_sse2_kernels[0]);
BENCHMARK_CAPTURE(bm_sad_part8, part_8x8_mmx, sad_part_mmx_kernels[0]);
BENCHMARK_CAPTURE(bm_sad_part16, part_16x16_hbd_c, sad_part_hbd_table_c.get(3));
BENCHMARK_CAPTURE(bm_sad_part16, part_16x16_hbd_sse2, sad_part_hbd_table_sse2.get(3));

void bm_part_min(benchmark::State& state, PartMinFn fn) {
  // Quarter sets as a 16x16 search produces them, one per call.
  uint16_t quarters[64][4];
  std::mt19937 rng(6);
  // The remainder lies in 0..16320, and 16320 = 64 * 255 is the largest absolute-difference sum of
  // an 8x8 quarter of 8-bit samples. Four such quarters add up to 65280, which still fits in
  // uint16_t.
  for (auto& q : quarters)
    for (auto& v : q) v = static_cast<uint16_t>(rng() % 16321);
  // Starts at the largest uint16_t value and is not reset between calls, so each call works on
  // what the previous one left behind.
  uint16_t m[8] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
  size_t i = 0;
  for (auto _ : state) {
    // The mask works because the set count is a power of two: call 65 has i = 64, and 64 & 63 = 0
    // starts over at the first set.
    fn(quarters[i++ & 63], m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK_CAPTURE(bm_part_min, c, part_min_update_c);
BENCHMARK_CAPTURE(bm_part_min, sse2, part_min_update_sse2);
BENCHMARK_CAPTURE(bm_part_min, sse41, part_min_update_sse41);

// The kernels take only a block pointer, so the slot alone decides the size: slot 0 is registered
// as 4x4 and slot 2 as 16x16.
template <typename T>
void bm_mad(benchmark::State& state, const MadKernelTable<T>* t, int slot) {
  Planes<T>& p = planes<T>();
  uint32_t sink = 0;
  for (auto _ : state) {
    sink += t->slot[slot](p.cur);
    benchmark::DoNotOptimize(sink);
  }
}
void bm_mad8(benchmark::State& s, const MadTable* t, int slot) { bm_mad<uint8_t>(s, t, slot); }
void bm_mad16(benchmark::State& s, const MadHbdTable* t, int slot) { bm_mad<uint16_t>(s, t, slot); }
BENCHMARK_CAPTURE(bm_mad8, mean4x4_c, &mad_table_c, 0);
BENCHMARK_CAPTURE(bm_mad8, mean4x4_sse2, &mad_table_sse2, 0);
BENCHMARK_CAPTURE(bm_mad8, mean16x16_c, &mad_table_c, 2);
BENCHMARK_CAPTURE(bm_mad8, mean16x16_sse2, &mad_table_sse2, 2);
BENCHMARK_CAPTURE(bm_mad16, mean4x4_hbd_c, &mad_hbd_table_c, 0);
BENCHMARK_CAPTURE(bm_mad16, mean4x4_hbd_sse2, &mad_hbd_table_sse2, 0);

// Covers only width entry 2, the 16-sample one, with all three kinds writing a 16x16 block into a
// private destination.
template <typename T>
void bm_copy(benchmark::State& state, const BlockCopyTable<T>* t, int kind) {
  Planes<T>& p = planes<T>();
  // 256 samples are exactly one 16x16 block. The buffer belongs to this run and is freed after the
  // loop, so nothing carries over to the next benchmark.
  T* dst = static_cast<T*>(mem_alloc_aligned(256 * sizeof(T)));
  if (!dst) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    if (kind == kBlockPacked)
      t->width[2].packed(dst, p.cur);
    else if (kind == kBlockStrided)
      t->width[2].strided(dst, p.ref0 + 3, 16, kRefStride, 16);
    else
      t->width[2].bi_average(dst, p.ref0 + 3, p.ref1 + 5, 16, kRefStride, 16);
    // The copied block is not read afterwards. Exposing dst[0] and then clobbering memory makes
    // the compiler treat the stores as observed, so the copy has to happen in each iteration.
    benchmark::DoNotOptimize(dst[0]);
    benchmark::ClobberMemory();
  }
  mem_free_aligned(dst);
}
void bm_copy8(benchmark::State& s, const CopyTable* t, int kind) { bm_copy<uint8_t>(s, t, kind); }
void bm_copy16(benchmark::State& s, const CopyHbdTable* t, int kind) { bm_copy<uint16_t>(s, t, kind); }
BENCHMARK_CAPTURE(bm_copy8, copy_16x16_c, &copy_table_c, kBlockPacked);
BENCHMARK_CAPTURE(bm_copy8, copy_16x16_sse2, &copy_table_sse2, kBlockPacked);
BENCHMARK_CAPTURE(bm_copy8, copy_16xh_c, &copy_table_c, kBlockStrided);
BENCHMARK_CAPTURE(bm_copy8, copy_16xh_sse2, &copy_table_sse2, kBlockStrided);
BENCHMARK_CAPTURE(bm_copy8, copy_16xh_avg_c, &copy_table_c, kBlockBiAverage);
BENCHMARK_CAPTURE(bm_copy8, copy_16xh_avg_sse2, &copy_table_sse2, kBlockBiAverage);
BENCHMARK_CAPTURE(bm_copy16, copy_16xh_avg_hbd_c, &copy_hbd_table_c, kBlockBiAverage);
BENCHMARK_CAPTURE(bm_copy16, copy_16xh_avg_hbd_sse2, &copy_hbd_table_sse2,
                  kBlockBiAverage);

// The block is both input and output, so an iteration starts from the result of the one before.
void bm_wp_block(benchmark::State& state, WpBlockFn fn) {
  Planes<uint8_t>& p = planes8();
  for (auto _ : state) {
    fn(p.cur, 16, 16, 40, -3, 16, 5);  // rewrites the block in place: values stay in range
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(bm_wp_block, w16_c, wp_block_table_c.slot[2]);
BENCHMARK_CAPTURE(bm_wp_block, w16_sse2, wp_block_table_sse2.slot[2]);

void bm_wp_block_hbd(benchmark::State& state, WpBlockHbdFn fn) {
  Planes<uint16_t>& p = planes16();
  for (auto _ : state) {
    // The last argument, 1023, equals the maximum that planes16() is filled with.
    fn(p.cur, 16, 16, 40, -3, 16, 5, 1023);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(bm_wp_block_hbd, w16_hbd_c, wp_block_hbd_table_c.slot[2]);
BENCHMARK_CAPTURE(bm_wp_block_hbd, w16_hbd_sse2, wp_block_hbd_table_sse2.slot[2]);

// Runs over 1920 samples from the start of ref0, exactly one row at kRefStride. The scalar and
// SIMD versions get identical arguments.
template <typename T, typename Fn>
void bm_row_sum(benchmark::State& state, Fn fn) {
  Planes<T>& p = planes<T>();
  uint32_t sink = 0;
  for (auto _ : state) {
    sink += fn(p.ref0, 100, 1920);
    benchmark::DoNotOptimize(sink);
  }
}
void bm_row_sum8(benchmark::State& s, RowAbsSumFn f) { bm_row_sum<uint8_t>(s, f); }
void bm_row_sum16(benchmark::State& s, RowAbsSumHbdFn f) { bm_row_sum<uint16_t>(s, f); }
BENCHMARK_CAPTURE(bm_row_sum8, row_abs_sum_1920_c, row_abs_sum_c);
BENCHMARK_CAPTURE(bm_row_sum8, row_abs_sum_1920_sse2, row_abs_sum_sse2);
BENCHMARK_CAPTURE(bm_row_sum16, row_abs_sum_1920_hbd_c, row_abs_sum_hbd_c);
BENCHMARK_CAPTURE(bm_row_sum16, row_abs_sum_1920_hbd_sse2, row_abs_sum_hbd_sse2);

// The loop uses no return value, so the memory clobber is what keeps the row's stores from being
// optimised away.
void bm_wp_row(benchmark::State& state, WpRowFn fn) {
  Planes<uint8_t>& p = planes8();
  for (auto _ : state) {
    fn(p.ref0, p.ref1, 45, 7, 16, 5, 1920);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(bm_wp_row, wp_row_1920_c, wp_row_c);
BENCHMARK_CAPTURE(bm_wp_row, wp_row_1920_sse2, wp_row_sse2);

// Same row and arguments as the 8-bit case plus the 10-bit maximum 1023 at the end.
void bm_wp_row_hbd(benchmark::State& state, WpRowHbdFn fn) {
  Planes<uint16_t>& p = planes16();
  for (auto _ : state) {
    fn(p.ref0, p.ref1, 45, 7, 16, 5, 1920, 1023);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(bm_wp_row_hbd, wp_row_1920_hbd_c, wp_row_hbd_c);
BENCHMARK_CAPTURE(bm_wp_row_hbd, wp_row_1920_hbd_sse2, wp_row_hbd_sse2);

}  // namespace
