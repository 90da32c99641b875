// Residual pipelines and byte copy: each installed version on the same macroblock data, so that
// the vector speed-up over the scalar reference reads directly off the report.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/copy_bytes.h"
#include "kernels/tq.h"

namespace {

// Flat quantisation tables (forward multipliers and 16 x normAdjust) at one QP.
struct FlatTables {
  // Each of the four rows holds its four multipliers twice, at x and x + 4, so a row fills eight
  // 16-bit lanes and serves two neighbouring 4x4 blocks; hence 32 entries for 16 positions.
  alignas(16) uint16_t q4[32];
  alignas(16) int16_t d4[32];
  alignas(16) uint16_t q8[64];
  alignas(16) int16_t d8[64];
  alignas(16) uint32_t f4[16];
  alignas(16) uint32_t f8[64];
  // These point into the arrays of this same object, so a copied FlatTables would still refer to
  // the arrays of the one it was copied from.
  QuantParams p4{}, p8{}, pc{};

  // qp must not be negative, because qp % 6 picks the table row. The remainder selects the
  // multipliers and the quotient only scales: qp 26 gives row 2 and per 4.
  explicit FlatTables(int qp) {
    static const int mf4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                  {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
    static const int na4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                  {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    static const int mf8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481},
                                  {11916, 10826, 19174, 11058, 14980, 14290},
                                  {10082, 8943, 15978, 9675, 12710, 11985},
                                  {9362, 8228, 14913, 8931, 11984, 11259},
                                  {8192, 7346, 13159, 7740, 10486, 9777},
                                  {7282, 6428, 11570, 6830, 9118, 8640}};
    static const int na8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                  {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                  {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    const int r = qp % 6, per = qp / 6;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        // Position class of a 4x4 coefficient: 0 where both coordinates are even, 1 where both are
        // odd, 2 for the mixed ones. At qp 26, position (0, 0) gets multiplier 10082 and
        // dequantiser 16 x 13 = 208.
        const int k = (x % 2 == 0 && y % 2 == 0) ? 0 : ((x % 2 == 1 && y % 2 == 1) ? 1 : 2);
        q4[8 * y + x] = q4[8 * y + 4 + x] = uint16_t(mf4[r][k]);
        d4[8 * y + x] = d4[8 * y + 4 + x] = int16_t(16 * na4[r][k]);
        // The rounding offset doubles with each step of per, that is, every 6 qp; at per 4 it is
        // 171 << 9 = 87552.
        f4[4 * y + x] = 171u << (per + 5);
      }
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // The 8x8 transform has six position classes. The tests run from the narrow cases to the
        // rest: class 5 is what remains, one coordinate odd and the other 2 or 6.
        int k;
        if (x % 4 == 0 && y % 4 == 0) k = 0;
        else if (x % 2 == 1 && y % 2 == 1) k = 1;
        else if (x % 4 == 2 && y % 4 == 2) k = 2;
        else if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0)) k = 3;
        else if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0)) k = 4;
        else k = 5;
        q8[8 * y + x] = uint16_t(mf8[r][k]);
        d8[8 * y + x] = int16_t(16 * na8[r][k]);
        f8[8 * y + x] = 171u << (per + 6);
      }
    // All three sets share one qp. Only p8 takes the 64-entry tables; p4 and pc both use the 4x4
    // ones, and both values of t get the same table.
    for (QuantParams* p : {&p4, &p8, &pc}) {
      p->qp_per = per;
      p->cabac = 1;
      p->qp_per_dc422 = per;
      for (int t = 0; t < 2; ++t) {
        p->quant[t] = p == &p8 ? q8 : q4;
        p->dequant[t] = p == &p8 ? d8 : d4;
        p->rounding[t] = p == &p8 ? f8 : f4;
        p->quant_dc422[t] = q4;
        p->dequant_dc422[t] = d4;
        p->rounding_dc422[t] = f4;
      }
    }
  }
};

// A textured macroblock and a prediction that differs from it by a moderate residual.
struct Data {
  alignas(64) uint8_t src[256], pred[256], dst[256];
  alignas(64) uint16_t src16[256], pred16[256], dst16[256];
  alignas(64) int16_t dc[16], levels[1024];
  alignas(64) uint8_t csrc[2][256], cpred[2][256], cdst[2][256];
  alignas(64) uint16_t csrc16[2][256], cpred16[2][256], cdst16[2][256];
  alignas(64) int16_t cdc[2][16], clevels[2][1024];
  LumaCandidate l{};
  ChromaCandidate c{};

  Data() {
    // A fixed seed makes the samples identical in every instance, so the versions are timed on
    // equal input; the upper 16 bits of the generator's state are used.
    uint32_t s = 12345;
    auto rnd = [&] { return (s = s * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 256; ++i) {
      // The prediction runs from 64 to 199 and the residual from -12 to 12, so the source stays
      // within 52 to 211 and never wraps in 8 bits.
      pred[i] = uint8_t(64 + (i % 16) * 6 + (i / 16) * 3);
      src[i] = uint8_t(pred[i] + int(rnd() % 25) - 12);
      // Multiplying by 4 turns the 8-bit samples into 10-bit ones; the largest is 211 x 4 = 844,
      // below the limit of 1023.
      pred16[i] = uint16_t(pred[i] * 4);
      src16[i] = uint16_t(src[i] * 4);
      for (int p = 0; p < 2; ++p) {
        cpred[p][i] = pred[i];
        csrc[p][i] = src[i];
        cpred16[p][i] = pred16[i];
        csrc16[p][i] = src16[i];
      }
    }
    // Filled by position, so this list must follow the field order of LumaCandidate.
    l = {src, pred, dst, dc, levels, 0, 0, src16, pred16, dst16};
    for (int p = 0; p < 2; ++p) {
      c.src[p] = csrc[p];
      c.pred[p] = cpred[p];
      c.dst[p] = cdst[p];
      c.dc_levels[p] = cdc[p];
      c.levels[p] = clevels[p];
      c.src_hbd[p] = csrc16[p];
      c.pred_hbd[p] = cpred16[p];
      c.dst_hbd[p] = cdst16[p];
    }
  }
};

constexpr int kQp = 26;

// F is a template argument, so each version gets its own instantiation with its own static data
// and tables, built on the first call before the timed loop starts. k8x8 must match the transform
// size of F, since it picks the quantisation set.
template <TqLumaFn F, bool k8x8>
void BM_luma(benchmark::State& state) {
  static Data d;
  static FlatTables t(kQp);
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(&d.l, k8x8 ? &t.p8 : &t.p4));
    // Makes the compiler treat memory as read here, so the stores to the output buffers are not
    // dropped.
    benchmark::ClobberMemory();
  }
}

template <TqLumaHbdFn F, bool k8x8>
void BM_luma_hbd(benchmark::State& state) {
  static Data d;
  // Ten-bit samples are 4 times larger and the step doubles every 6 qp, hence 12 more: 38 keeps
  // row 2 of the tables and raises per from 4 to 6.
  static FlatTables t(kQp + 12);  // the same step at 10 bits
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(&d.l, k8x8 ? &t.p8 : &t.p4, 1023));
    benchmark::ClobberMemory();
  }
}

template <TqChromaFn F>
void BM_chroma(benchmark::State& state) {
  static Data d;
  static FlatTables t(kQp);
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(&d.c, &t.pc, 0));
    benchmark::ClobberMemory();
  }
}

template <TqChromaHbdFn F>
void BM_chroma_hbd(benchmark::State& state) {
  static Data d;
  static FlatTables t(kQp + 12);
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(&d.c, &t.pc, 0, 1023));
    benchmark::ClobberMemory();
  }
}

// Registers four benchmarks per pipeline: scalar and SSE2, at 8 bits and at high bit depth.
// LUMA(intra4x4, false) yields tq_intra4x4_c, tq_intra4x4_sse2 and the two _hbd names, so all four
// functions must exist.
#define LUMA(name, is8)                                                            \
  BENCHMARK_TEMPLATE(BM_luma, tq_##name##_c, is8)->Name("tq_" #name "_c");         \
  BENCHMARK_TEMPLATE(BM_luma, tq_##name##_sse2, is8)->Name("tq_" #name "_sse2");   \
  BENCHMARK_TEMPLATE(BM_luma_hbd, tq_##name##_hbd_c, is8)->Name("tq_" #name "_hbd_c"); \
  BENCHMARK_TEMPLATE(BM_luma_hbd, tq_##name##_hbd_sse2, is8)->Name("tq_" #name "_hbd_sse2");

LUMA(intra16x16, false)
LUMA(intra4x4, false)
LUMA(intra8x8, true)
LUMA(inter4x4, false)
LUMA(inter8x8, true)
BENCHMARK_TEMPLATE(BM_chroma, tq_chroma420_c)->Name("tq_chroma420_c");
BENCHMARK_TEMPLATE(BM_chroma, tq_chroma420_sse2)->Name("tq_chroma420_sse2");
BENCHMARK_TEMPLATE(BM_chroma_hbd, tq_chroma420_hbd_c)->Name("tq_chroma420_hbd_c");
BENCHMARK_TEMPLATE(BM_chroma_hbd, tq_chroma420_hbd_sse2)->Name("tq_chroma420_hbd_sse2");
BENCHMARK_TEMPLATE(BM_chroma, tq_chroma422_c)->Name("tq_chroma422_c");
BENCHMARK_TEMPLATE(BM_chroma, tq_chroma444_c)->Name("tq_chroma444_c");

// The 16 spare bytes leave room for the offsets 1 and 3, which misalign destination and source
// differently. The length argument may not exceed 3840 unless the buffers grow.
void BM_copy_bytes(benchmark::State& state, CopyBytesFn fn) {
  std::vector<uint8_t> a(3840 + 16), b(3840 + 16);
  for (auto _ : state) {
    fn(b.data() + 1, a.data() + 3, size_t(state.range(0)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The library memcpy is the baseline, run at the same lengths and offsets as the SSE2 copy.
BENCHMARK_CAPTURE(BM_copy_bytes, memcpy, &std::memcpy)->Arg(1920)->Arg(3840);
BENCHMARK_CAPTURE(BM_copy_bytes, copy_bytes_sse2, copy_bytes_sse2)->Arg(1920)->Arg(3840);

}  // namespace
