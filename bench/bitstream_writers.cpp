// Throughput of the bit writer's hot operations and of NAL unit wrapping.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"

namespace {

// Times fixed-length writes, Exp-Golomb writes and NAL wrapping on repeatable pseudo-random data.
// The generator uses a fixed seed and drops the low 8 bits of its state, which vary least in such
// a sequence; limit must not be zero. Each benchmark allocates its buffers once and resets the
// output writer every iteration, so the same memory is overwritten.
std::vector<uint32_t> codes(size_t n, uint32_t limit) {
  std::vector<uint32_t> v(n);
  uint32_t s = 1;
  for (uint32_t& x : v) {
    s = s * 1664525u + 1013904223u;
    x = (s >> 8) % limit;
  }
  return v;
}

void BM_WriteBits(benchmark::State& state) {
  const std::vector<uint32_t> v = codes(4096, 1u << 12);
  std::vector<uint8_t> buf(4096 * 4 + 8);
  BitWriter w{};
  bs_attach(&w, buf.data());
  for (auto _ : state) {
    bs_reset(&w);
    for (uint32_t x : v) bs_write_bits(&w, x, 12);
    benchmark::DoNotOptimize(w.accumulator);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_WriteBits);

void BM_WriteUe(benchmark::State& state) {
  const std::vector<uint32_t> v = codes(4096, 300);
  // The largest value, 299, takes 17 bits, so 4096 codes need at most 8704 bytes of the 16392.
  std::vector<uint8_t> buf(4096 * 4 + 8);
  BitWriter w{};
  bs_attach(&w, buf.data());
  for (auto _ : state) {
    bs_reset(&w);
    for (uint32_t x : v) bs_write_ue(&w, x);
    benchmark::DoNotOptimize(w.accumulator);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_WriteUe);

void BM_NalWrap(benchmark::State& state) {
  // A slice-like payload with occasional zero runs.
  const std::vector<uint32_t> v = codes(1 << 16, 256);
  // Emulation prevention adds at most one byte for every two payload bytes, so twice the size is
  // enough.
  std::vector<uint8_t> pbuf(v.size() + 8), obuf(v.size() * 2 + 64);
  BitWriter p{}, o{};
  bs_attach(&p, pbuf.data());
  bs_attach(&o, obuf.data());
  // Three zeros in every 97 bytes make the wrapper insert escape bytes.
  for (size_t i = 0; i < v.size(); ++i) bs_write_byte(&p, (i % 97) < 3 ? 0 : v[i]);
  bs_write_trailing_bits(&p, kTrailingRbsp);
  const NalUnitDescriptor d{2, kNalSlice, 0, 1};
  for (auto _ : state) {
    bs_reset(&o);
    nal_write_unit(&p, &o, &d);
    benchmark::DoNotOptimize(o.write_ptr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_NalWrap);

}  // namespace
