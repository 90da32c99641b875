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

// The generator is created anew with the same seed, so calls with equal arguments return equal
// planes and versions of a kernel are timed on the same samples.
template <typename P>
std::vector<P> random_plane(int n, int max) {
  std::mt19937 rng(5);
  std::vector<P> v(n);
  for (auto& s : v) s = static_cast<P>(std::uniform_int_distribution<int>(0, max)(rng));
  return v;
}

// Times a single slot, chosen by the benchmark argument. P is deduced from the table type.
template <typename P>
void BM_luma_w8(benchmark::State& st, const QpelKernelTable<P>* table) {
  // Two-byte samples carry 10-bit values, so the limit is 1023 rather than 65535.
  const int max = sizeof(P) == 1 ? 255 : 1023;
  const int stride = 64;
  auto plane = random_plane<P>(stride * 32, max);
  alignas(64) uint8_t scratch[512];
  alignas(16) P dst[16 * 16];
  const int slot = static_cast<int>(st.range(0));
  // Starts four rows down and eight columns in, so filter taps above and to the left of the block
  // stay inside the plane. The 16 rows end at row 19 of 32, which leaves 12 below.
  const P* src = plane.data() + 4 * stride + 8;
  for (auto _ : st) {
    (*table)[slot](dst, src, scratch, 16, stride, 1, 0, max);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}

// The nine slots in turn, one call each per iteration: the time per iteration divided by 9 is
// the mean over the positions.
template <typename P>
void BM_luma_w8_mean9(benchmark::State& st, const QpelKernelTable<P>* table) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  const int stride = 64;
  auto plane = random_plane<P>(stride * 32, max);
  alignas(64) uint8_t scratch[512];
  alignas(16) P dst[16 * 16];
  const P* src = plane.data() + 4 * stride + 8;
  for (auto _ : st) {
    // The same nine slots that BM_luma_w8 times one by one through DenseRange(0, 8).
    for (int slot = 0; slot < 9; ++slot) {
      (*table)[slot](dst, src, scratch, 16, stride, 1, 0, max);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
    }
  }
}

template <typename P>
void BM_chroma_w8(benchmark::State& st, const ChromaMcTable<P>* table) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  // 20 rows at stride 32, matching the stride passed in the call below.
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
  // Sized by the high-bit-depth constant for both sample types, so one declaration serves both
  // instantiations.
  alignas(64) uint8_t scratch[kHpelScratchBytesHbd];
  for (auto _ : st) {
    // The source begins four rows and four columns into the plane, which keeps reads just outside
    // the 16x16 block within the buffer.
    fn(plane.data() + 4 * stride + 4, cache, scratch, 16, 16, stride, max);
    benchmark::DoNotOptimize(cache);
    benchmark::ClobberMemory();
  }
}

// Intra: every slot of a table in turn on fixed edges (one call per slot per iteration).
template <typename P, typename Table>
void BM_intra_table(benchmark::State& st, const Table* table) {
  const int max = sizeof(P) == 1 ? 255 : 1023;
  alignas(64) P tb[64], lb[64];
  std::mt19937 rng(9);
  // The modulus is max + 1, so samples cover 0..max: 256 for bytes, 1024 for 10-bit.
  for (int i = 0; i < 64; ++i) tb[i] = P(rng() % (max + 1)), lb[i] = P(rng() % (max + 1));
  // Pointing 16 samples in makes negative indices valid on both edges and leaves 48 samples from
  // index 0 onwards.
  P* t = tb + 16;
  P* l = lb + 16;
  // Index -1 is the top-left corner on both edges. It is one sample of the picture, so the two
  // arrays must agree on it.
  l[-1] = t[-1];
  // 256 samples hold the largest block, 16x16; the smaller predictions use the same buffer.
  alignas(64) P dst[256];
  const int slot = static_cast<int>(st.range(0));
  for (auto _ : st) {
    (*table)[slot](dst, t, l, max);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}

// Named wrappers fix the sample type and give BENCHMARK_CAPTURE a plain identifier to build the
// benchmark name from.
void BM_i4(benchmark::State& st, const IntraNxNPredTable<uint8_t>* t) { BM_intra_table<uint8_t>(st, t); }
void BM_i4_hbd(benchmark::State& st, const IntraNxNPredTable<uint16_t>* t) { BM_intra_table<uint16_t>(st, t); }
void BM_i8(benchmark::State& st, const IntraNxNPredTable<uint8_t>* t) { BM_intra_table<uint8_t>(st, t); }
void BM_i8_hbd(benchmark::State& st, const IntraNxNPredTable<uint16_t>* t) { BM_intra_table<uint16_t>(st, t); }
void BM_i16(benchmark::State& st, const Intra16x16PredTable<uint8_t>* t) { BM_intra_table<uint8_t>(st, t); }
void BM_i16_hbd(benchmark::State& st, const Intra16x16PredTable<uint16_t>* t) { BM_intra_table<uint16_t>(st, t); }
void BM_c8(benchmark::State& st, const ChromaPredTable<uint8_t>* t) { BM_intra_table<uint8_t>(st, t); }

// The 8-bit intra 4x4 decision's eight directional candidates: table kernel plus SAD against
// the SSSE3 prediction-and-SAD routines.
void BM_i4_candidates_table(benchmark::State& st, const IntraNxNPredTable<uint8_t>* table) {
  alignas(64) uint8_t tb[64], lb[64], src[16], dst[16];
  // The products wrap modulo 256, which gives fixed, varied edges without a generator.
  // BM_i4_candidates_sad_ssse3 builds the same edges and source block.
  for (int i = 0; i < 64; ++i) tb[i] = uint8_t(i * 37), lb[i] = uint8_t(i * 91);
  for (int i = 0; i < 16; ++i) src[i] = uint8_t(i * 13);
  // H.264 Intra4x4 mode numbers without mode 2, DC, which has no direction. The order is the same
  // as that of fns in the next benchmark: V, DDL, VL, H, HU, DDR, VR, HD. Keep the two lists in
  // step when changing either.
  static const int modes[8] = {0, 3, 7, 1, 8, 4, 5, 6};
  for (auto _ : st) {
    // The largest unsigned value, so the first candidate's SAD replaces it.
    uint32_t best = ~0u;
    for (int m : modes) {
      (*table)[m](dst, tb + 16, lb + 16, 0);
      uint32_t s = 0;
      // Subtracts the smaller sample from the larger, so no negative difference reaches the
      // unsigned sum: 10 against 13 adds 3.
      for (int i = 0; i < 16; ++i) s += dst[i] > src[i] ? dst[i] - src[i] : src[i] - dst[i];
      best = s < best ? s : best;
    }
    benchmark::DoNotOptimize(best);
  }
}

void BM_i4_candidates_sad_ssse3(benchmark::State& st) {
  alignas(64) uint8_t tb[64], lb[64], src[16], dst[16];
  for (int i = 0; i < 64; ++i) tb[i] = uint8_t(i * 37), lb[i] = uint8_t(i * 91);
  for (int i = 0; i < 16; ++i) src[i] = uint8_t(i * 13);
  Intra4x4SadState state;
  // The functions share one signature, taking only the state, so a plain loop can run through
  // them.
  uint32_t (*const fns[8])(Intra4x4SadState*) = {
      pred_intra4x4_sad_v_ssse3,   pred_intra4x4_sad_ddl_ssse3, pred_intra4x4_sad_vl_ssse3,
      pred_intra4x4_sad_h_ssse3,   pred_intra4x4_sad_hu_ssse3,  pred_intra4x4_sad_ddr_ssse3,
      pred_intra4x4_sad_vr_ssse3,  pred_intra4x4_sad_hd_ssse3};
  for (auto _ : st) {
    // Must come before the candidate functions, which receive nothing but this state. It runs once
    // per iteration and is timed, so its cost is spread over the eight candidates just as it would
    // be in one block decision.
    pred_intra4x4_sad_setup_ssse3(&state, tb + 16, lb + 16, src, dst);
    uint32_t best = ~0u;
    for (auto fn : fns) {
      const uint32_t s = fn(&state);
      best = s < best ? s : best;
    }
    // Only the smallest SAD is kept, which depends on all eight results, so none of the calls can
    // be discarded.
    benchmark::DoNotOptimize(best);
  }
}

// These wrappers rely on deduction: the table or function pointer type already determines P.
void BM_luma8(benchmark::State& st, const QpelKernelTable<uint8_t>* t) { BM_luma_w8(st, t); }
void BM_luma16(benchmark::State& st, const QpelKernelTable<uint16_t>* t) { BM_luma_w8(st, t); }
void BM_luma8_mean9(benchmark::State& st, const QpelKernelTable<uint8_t>* t) { BM_luma_w8_mean9(st, t); }
void BM_luma16_mean9(benchmark::State& st, const QpelKernelTable<uint16_t>* t) { BM_luma_w8_mean9(st, t); }
void BM_chroma8(benchmark::State& st, const ChromaMcTable<uint8_t>* t) { BM_chroma_w8(st, t); }
void BM_chroma16(benchmark::State& st, const ChromaMcTable<uint16_t>* t) { BM_chroma_w8(st, t); }
void BM_hpel8(benchmark::State& st, HpelPlanesFn<uint8_t> f) { BM_hpel_16x16(st, f); }
void BM_hpel16(benchmark::State& st, HpelPlanesFn<uint16_t> f) { BM_hpel_16x16(st, f); }

}  // namespace

// DenseRange includes both ends, so 0 to 8 registers nine cases, one per slot. A slot's time is
// compared between versions by matching the number at the end of the name.
BENCHMARK_CAPTURE(BM_luma8, c, &mocomp_luma_w8_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma8, sse2, &mocomp_luma_w8_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma16, hbd_c, &mocomp_luma_w8_hbd_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma16, hbd_sse2, &mocomp_luma_w8_hbd_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_luma8_mean9, c, &mocomp_luma_w8_table_c);
BENCHMARK_CAPTURE(BM_luma8_mean9, sse2, &mocomp_luma_w8_table_sse2);
BENCHMARK_CAPTURE(BM_luma16_mean9, hbd_c, &mocomp_luma_w8_hbd_table_c);
BENCHMARK_CAPTURE(BM_luma16_mean9, hbd_sse2, &mocomp_luma_w8_hbd_table_sse2);
BENCHMARK_CAPTURE(BM_chroma8, c, &mocomp_chroma_table_c);
BENCHMARK_CAPTURE(BM_chroma8, sse2, &mocomp_chroma_table_sse2);
BENCHMARK_CAPTURE(BM_chroma16, hbd_c, &mocomp_chroma_hbd_table_c);
BENCHMARK_CAPTURE(BM_chroma16, hbd_sse2, &mocomp_chroma_hbd_table_sse2);
BENCHMARK_CAPTURE(BM_hpel8, c, hpel_planes_c);
BENCHMARK_CAPTURE(BM_hpel8, sse2, hpel_planes_sse2);
BENCHMARK_CAPTURE(BM_hpel16, hbd_c, hpel_planes_hbd_c);
BENCHMARK_CAPTURE(BM_hpel16, hbd_sse2, hpel_planes_hbd_sse2);
BENCHMARK_CAPTURE(BM_i4, c, &pred_intra4x4_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i4, sse2, &pred_intra4x4_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i4, ssse3, &pred_intra4x4_table_ssse3)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i4_hbd, c, &pred_intra4x4_hbd_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i4_hbd, sse2, &pred_intra4x4_hbd_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i4_hbd, ssse3, &pred_intra4x4_hbd_table_ssse3)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8, c, &pred_intra8x8_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8, ssse3, &pred_intra8x8_table_ssse3)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8_hbd, ssse3, &pred_intra8x8_hbd_table_ssse3)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8, sse2, &pred_intra8x8_table_sse2)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8_hbd, c, &pred_intra8x8_hbd_table_c)->DenseRange(0, 8);
BENCHMARK_CAPTURE(BM_i8_hbd, sse2, &pred_intra8x8_hbd_table_sse2)->DenseRange(0, 8);
// The 16x16 tables are run over slots 0 to 3, four cases per version.
BENCHMARK_CAPTURE(BM_i16, c, &pred_intra16x16_table_c)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_i16, sse2, &pred_intra16x16_table_sse2)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_i16, ssse3, &pred_intra16x16_table_ssse3)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_i16_hbd, c, &pred_intra16x16_hbd_table_c)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_i16_hbd, sse2, &pred_intra16x16_hbd_table_sse2)->DenseRange(0, 3);
BENCHMARK_CAPTURE(BM_i16_hbd, ssse3, &pred_intra16x16_hbd_table_ssse3)->DenseRange(0, 3);
// Starts at slot 1, so slot 0 of the chroma tables is not timed here.
BENCHMARK_CAPTURE(BM_c8, c, &pred_chroma8x8_table_c)->DenseRange(1, 3);
BENCHMARK_CAPTURE(BM_c8, sse2, &pred_chroma8x8_table_sse2)->DenseRange(1, 3);
BENCHMARK_CAPTURE(BM_c8, ssse3, &pred_chroma8x8_table_ssse3)->DenseRange(1, 3);
// These two and the SSSE3 SAD benchmark below do the same eight-candidate decision, so their times
// per iteration compare directly.
BENCHMARK_CAPTURE(BM_i4_candidates_table, c, &pred_intra4x4_table_c);
BENCHMARK_CAPTURE(BM_i4_candidates_table, ssse3, &pred_intra4x4_table_ssse3);
BENCHMARK(BM_i4_candidates_sad_ssse3);
