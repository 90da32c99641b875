// Nanoseconds per bin of the CABAC arithmetic coder on a residual-like bin mix: skewed decisions
// over a set of contexts, bypass runs (signs and level suffixes) and a terminating bin per
// macroblock-sized group.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bitstream/cabac_engine.h"

namespace {

struct Bin {
  uint8_t kind;  // 0 decision, 1 bypass, 2 terminate 0
  uint8_t ctx;
  uint8_t value;
};

std::vector<Bin> bin_mix(size_t n) {
  std::vector<Bin> v;
  v.reserve(n);
  uint32_t s = 12345;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  while (v.size() < n) {
    const uint32_t r = next() % 100;
    if (r < 80) {
      // Decisions: most bins follow their context's likely value.
      const uint8_t ctx = uint8_t(next() % 64);
      v.push_back({0, ctx, uint8_t((next() % 100) < 78 ? (ctx & 1) : !(ctx & 1))});
    } else if (r < 99) {
      const uint32_t run = 1 + next() % 4;
      for (uint32_t i = 0; i < run; ++i) v.push_back({1, 0, uint8_t(next() & 1)});
    } else {
      v.push_back({2, 0, 0});
    }
  }
  return v;
}

void BM_CabacBins(benchmark::State& state) {
  const std::vector<Bin> bins = bin_mix(1 << 16);
  std::vector<uint8_t> buf(bins.size() + 4096);
  uint8_t states[64];
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) states[i] = uint8_t(40 + i);
    CabacEngine e{};
    cabac_engine_init(&e);
    e.bin_count = e.bit_count = 0;
    e.out_start = e.out = buf.data();
    for (const Bin& b : bins) {
      if (b.kind == 0) {
        cabac_encode_decision(&e, &states[b.ctx], b.value);
      } else if (b.kind == 1) {
        cabac_encode_bypass(&e, b.value);
      } else {
        cabac_encode_terminate(&e, 0);
      }
    }
    cabac_encode_terminate(&e, 1);
    cabac_flush_to_byte(&e);
    benchmark::DoNotOptimize(e.out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(bins.size()));
  state.counters["ns_per_bin"] = benchmark::Counter(
      double(state.iterations()) * double(bins.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CabacBins);

}  // namespace
