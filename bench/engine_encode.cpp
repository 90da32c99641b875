// Pictures per second through the exports: a generated 1080p clip encoded by New, Init,
// PutFrame, Flush and Done at speed/quality levels 0, the default and 15, with one slice
// worker and with all processors, into an output stream that keeps only the byte count.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "enc_avc.h"
#include "export_session.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kPictures = 8;

std::vector<std::vector<unsigned char>> make_clip() {
  std::vector<std::vector<unsigned char>> clip(kPictures);
  for (int t = 0; t < kPictures; ++t) {
    auto& p = clip[size_t(t)];
    p.resize(size_t(kWidth) * kHeight * 3 / 2);
    uint32_t seed = 99u + uint32_t(t);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        p[size_t(y) * kWidth + x] = uint8_t(((x + 4 * t) / 3 + (y + 2 * t) / 5 + (seed >> 29)) & 0xff);
      }
    std::memset(p.data() + size_t(kWidth) * kHeight, 128, size_t(kWidth) * kHeight / 2);
  }
  return clip;
}

// Arguments: speed/quality level (-1: the preset's default), slice workers (0: all).
void BM_Encode1080p(benchmark::State& state) {
  static const auto clip = make_clip();
  const int level = int(state.range(0));
  const int threads = int(state.range(1));
  uint64_t bytes = 0;
  for (auto _ : state) {
    EncoderSettings s;
    std::memset(&s, 0, sizeof s);
    h264OutVideoDefaultsExt(&s, 0, 1, kWidth, kHeight, 25.0);
    s.def_horizontal_size = kWidth;
    s.def_vertical_size = kHeight;
    s.level_id = 40;
    if (level >= 0) h264OutVideoPerformance(&s, 0, level);
    s.num_threads = threads;
    if (const char* why = bench_export::encode_clip(s, clip, kWidth, kHeight, &bytes)) {
      state.SkipWithError(why);
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPictures);
  state.counters["kbit_per_picture"] = double(bytes) * 8 / 1000 / kPictures;
}

}  // namespace

BENCHMARK(BM_Encode1080p)
    ->ArgsProduct({{0, -1, 15}, {1, 0}})
    ->ArgNames({"level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
