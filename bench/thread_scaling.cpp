// Encoding speed against the number of slice workers through the exports: a generated 1080p clip
// with motion (a textured background panning right and down, a block moving the other way, a
// little noise) encoded by New, Init, PutFrame and Done at the default speed/quality level, into
// an output stream that keeps only the byte count. Arguments: the preset (video type 0, the
// first preset: I and P pictures, CAVLC; 5, "H264 high": B pictures, CABAC) and the worker count
// (num_threads). `fps` is pictures per second of wall time, the figure the speed-up is taken
// from; run with --benchmark_repetitions=N for a median.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "enc_avc.h"
#include "export_session.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kPictures = 32;

uint32_t texture(int x, int y) {
  // Smooth gradients with 8x8 cells of hashed detail: motion search finds the motion, the
  // residual is not empty.
  const uint32_t h = (uint32_t(x >> 3) * 2654435761u) ^ (uint32_t(y >> 3) * 40503u);
  return uint32_t((x + 2 * y) & 127) + (h >> 27);
}

std::vector<std::vector<unsigned char>> make_clip() {
  std::vector<std::vector<unsigned char>> clip(kPictures);
  const int cw = kWidth / 2, ch = kHeight / 2;
  for (int t = 0; t < kPictures; ++t) {
    std::vector<unsigned char>& p = clip[size_t(t)];
    p.resize(size_t(kWidth) * kHeight * 3 / 2);
    uint32_t seed = 977u * uint32_t(t + 1);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // Background panning by (3, 1) per picture; a 320x240 block moving by (-5, 2).
        const int bx = x - (1200 - 5 * t), by = y - (300 + 2 * t);
        const bool block = bx >= 0 && bx < 320 && by >= 0 && by < 240;
        const uint32_t v = block ? 40 + texture(bx * 2, by * 2) : texture(x - 3 * t, y - t);
        p[size_t(y) * kWidth + x] = uint8_t(v + (seed >> 31));
      }
    unsigned char* u = p.data() + size_t(kWidth) * kHeight;
    unsigned char* v = u + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        u[size_t(y) * cw + x] = uint8_t(112 + ((x - t) >> 5) % 32);
        v[size_t(y) * cw + x] = uint8_t(128 + ((y + x / 2) >> 4) % 24);
      }
  }
  return clip;
}

void BM_EncodeThreads1080p(benchmark::State& state) {
  static const auto clip = make_clip();
  const int preset = int(state.range(0));
  const int threads = int(state.range(1));
  uint64_t bytes = 0;
  for (auto _ : state) {
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    h264OutVideoDefaultsExt(&s, preset, 1, kWidth, kHeight, 25.0);
    s.def_horizontal_size = kWidth;
    s.def_vertical_size = kHeight;
    s.level_id = 40;
    s.num_threads = threads;
    if (const char* why = bench_export::encode_clip(s, clip, kWidth, kHeight, &bytes)) {
      state.SkipWithError(why);
      return;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()) * kPictures, benchmark::Counter::kIsRate);
  state.counters["kbit_per_picture"] = double(bytes) * 8 / 1000 / kPictures;
}

}  // namespace

BENCHMARK(BM_EncodeThreads1080p)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int preset : {0, 5})
        for (int threads : {1, 2, 4, 8, 15}) b->Args({preset, threads});
    })
    ->ArgNames({"preset", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
