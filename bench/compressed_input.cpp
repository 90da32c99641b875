// Throughput of the compressed input in pass-through mode: splitting a byte stream into NAL
// units while copying it into the unit buffers, fed in chunks of various sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "input/compressed_input.h"

namespace {

// About 8 MB of slices of 20 kB each, their payload free of start codes, one SEI-less picture
// per slice.
std::vector<uint8_t> make_stream() {
  std::mt19937 rng(5);
  std::vector<uint8_t> s;
  for (int pic = 0; pic < 400; ++pic) {
    const uint8_t head[] = {0, 0, 0, 1, 0x41, 0x9A};
    s.insert(s.end(), head, head + sizeof(head));
    for (int i = 0; i < 20000; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      // Now and then a zero, never two in a row.
      if (b < 8 && s.back() != 0) b = 0;
      else if (b == 0) b = 1;
      s.push_back(b);
    }
  }
  return s;
}

void BM_PassThrough(benchmark::State& state) {
  static const std::vector<uint8_t> stream = make_stream();
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    CompressedInputParams p{1, 0, 25, 1, nullptr, 1u << 20};
    CompressedInput* in = pt_create_input(&p);
    size_t pos = 0;
    uint32_t units = 0;
    while (pos < stream.size()) {
      const size_t n = std::min(chunk, stream.size() - pos);
      pos += pt_feed_bytes(in, stream.data() + pos, n);
      units += in->state == kCompressedUnitReady;
    }
    benchmark::DoNotOptimize(units);
    pt_destroy_input(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PassThrough)->Arg(188)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
