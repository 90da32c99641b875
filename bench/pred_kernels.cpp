// Prediction kernels, scalar and SIMD side by side: luma quarter-sample interpolation (8 wide,
// 16 rows, per slot), chroma interpolation, half-sample planes and intra prediction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"

namespace {

template <typename P>
std::vector<P> random_plane(int n, int max) {
  std::mt19937 rng(5);
  std::vector<P> v(n);
  for (auto& s : v) s = static_cast<P>(std::uniform_int_distribution<int>(0, max)(rng));
  return v;
}

template <typename P>
void BM_luma_w8(benchmark::State& st, const QpelKernelTable<P>* table) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  const int stride = 64;
  auto plane = random_plane<P>(stride * 32, max);
  alignas(64) uint8_t scratch[512];
  alignas(16) P dst[16 * 16];
  const int slot = static_cast<int>(st.range(0));
  const P* src = plane.data() + 4 * stride + 8;
  for (auto _ : st) {
    (*table)[slot](dst, src, scratch, 16, stride, 1, 0, max);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}

template <typename P>
void BM_chroma_w8(benchmark::State& st, const ChromaMcTable<P>* table) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  auto plane = random_plane<P>(32 * 20, max);
  alignas(16) P dst[8 * 8];
  for (auto _ : st) {
    (*table)[2](dst, plane.data(), 8, 32, 3, 5);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}

template <typename P>
void BM_hpel_16x16(benchmark::State& st, HpelPlanesFn<P> fn) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  const int stride = 64;
  auto plane = random_plane<P>(stride * 32, max);
  alignas(64) P cache[22 * kHpelCacheStride];
  alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
  for (auto _ : st) {
    fn(plane.data() + 4 * stride + 4, cache, scratch, 16, 16, stride, max);
    benchmark::DoNotOptimize(cache);
    benchmark::ClobberMemory();
  }
}

void BM_luma8(benchmark::State& st, const QpelKernelTable<uint8_t>* t) { BM_luma_w8(st, t); }
void BM_luma16(benchmark::State& st, const QpelKernelTable<uint16_t>* t) { BM_luma_w8(st, t); }
void BM_chroma8(benchmark::State& st, const ChromaMcTable<uint8_t>* t) { BM_chroma_w8(st, t); }
void BM_chroma16(benchmark::State& st, const ChromaMcTable<uint16_t>* t) { BM_chroma_w8(st, t); }
void BM_hpel8(benchmark::State& st, HpelPlanesFn<uint8_t> f) { BM_hpel_16x16(st, f); }
void BM_hpel16(benchmark::State& st, HpelPlanesFn<uint16_t> f) { BM_hpel_16x16(st, f); }

}  // namespace

BENCHMARK_CAPTURE(BM_luma8, c, &mocomp_luma_w8_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma8, sse2, &mocomp_luma_w8_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma16, hbd_c, &mocomp_luma_w8_hbd_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma16, hbd_sse2, &mocomp_luma_w8_hbd_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_chroma8, c, &mocomp_chroma_table_c);
BENCHMARK_CAPTURE(BM_chroma8, sse2, &mocomp_chroma_table_sse2);
BENCHMARK_CAPTURE(BM_chroma16, hbd_c, &mocomp_chroma_hbd_table_c);
BENCHMARK_CAPTURE(BM_chroma16, hbd_sse2, &mocomp_chroma_hbd_table_sse2);
BENCHMARK_CAPTURE(BM_hpel8, c, hpel_planes_c);
BENCHMARK_CAPTURE(BM_hpel8, sse2, hpel_planes_sse2);
BENCHMARK_CAPTURE(BM_hpel16, hbd_c, hpel_planes_hbd_c);
BENCHMARK_CAPTURE(BM_hpel16, hbd_sse2, hpel_planes_hbd_sse2);
