// 1080p host pictures imported into the encoder's planes: I420, YUY2 and BGRA into 8-bit 4:2:0,
// v210 into 10-bit 4:2:2, Y32F into 8-bit 4:2:0. Items per second = pictures per second.
#include "input/picture_import.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/conversion_request.h"
#include "kernels/dispatch.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Builds one random host picture and one request, then imports the same picture repeatedly. The
// setup is outside the timed loop.
void import_bench(benchmark::State& state, int format, int layout, int depth) {
  eng_install_kernels(6);
  const int64_t row = cvt_row_bytes(format, kW, depth);
  // Rounds the row up to a multiple of 64 bytes: 1930 would become 1984, while 3840 stays as it
  // is.
  const int pitch = static_cast<int>((row + 63) / 64 * 64);
  // Planar formats keep two half-pitch chroma planes behind the luma.
  const size_t size = static_cast<size_t>(pitch) * kH * 2;
  // Two half-pitch planes of full height take as much as the luma plane, so twice the luma size is
  // enough even without vertical subsampling.
  std::vector<uint8_t> src(size);
  std::mt19937 rng(1);
  // Random bytes read as floats would include NaNs and infinities, so this format gets real values
  // from -0.5 up to 1.0, which also cover negative input.
  if (format == kInputY32F) {
    std::uniform_real_distribution<float> d(-0.5f, 1.0f);
    for (size_t i = 0; i + 4 <= size; i += 4) {
      const float f = d(rng);
      std::memcpy(&src[i], &f, 4);
    }
  } else {
    for (auto& b : src) b = static_cast<uint8_t>(rng());
  }
  // The strides exceed the picture width: 1984 for luma, and 992 for chroma, or 1952 in 4:4:4.
  // Rows are therefore not contiguous in the destination.
  const int ls = kW + 64, cs = (layout == kLayout444 ? kW : kW / 2) + 32;
  // Only 4:2:0 halves the chroma height, to 540 rows; 4:2:2 keeps 1080.
  const int ch = layout == kLayout420 ? kH / 2 : kH;
  std::vector<uint8_t> y8(static_cast<size_t>(ls) * kH), u8(static_cast<size_t>(cs) * ch),
      v8(u8.size());
  std::vector<uint16_t> y16(y8.size()), u16(u8.size()), v16(u8.size());
  // Zero-initialised, so the destination pointers of the depth not in use stay null. Both sets of
  // planes are allocated, but only one is handed over.
  ConversionRequest req{};
  if (depth > 8) {
    req.dst16_y = y16.data();
    req.dst16_u = u16.data();
    req.dst16_v = v16.data();
  } else {
    req.dst_y = y8.data();
    req.dst_u = u8.data();
    req.dst_v = v8.data();
  }
  req.src = src.data();
  req.coded_width = kW;
  req.coded_height = kH;
  req.luma_stride = ls;
  req.chroma_stride = cs;
  req.src_width = kW;
  req.src_height = kH;
  req.src_pitch = pitch;
  req.frame_chroma = 1;
  req.luma_bit_depth = depth;
  req.chroma_bit_depth = depth;
  req.src_size = static_cast<int64_t>(size);
  for (auto _ : state) {
    if (cvt_import_picture(&req, format, layout) != 1) state.SkipWithError("not imported");
    // The imported planes are not read here, so the clobber keeps their stores alive.
    benchmark::ClobberMemory();
  }
  // One picture per iteration, so the iteration count is also the picture count.
  state.SetItemsProcessed(state.iterations());
}

void BM_ImportI420(benchmark::State& s) { import_bench(s, kInputI420, kLayout420, 8); }
void BM_ImportYUY2(benchmark::State& s) { import_bench(s, kInputYUY2, kLayout420, 8); }
void BM_ImportBGRA(benchmark::State& s) { import_bench(s, kInputBGR4, kLayout420, 8); }
// The one case with a 10-bit destination, which makes import_bench fill in the dst16 pointers.
void BM_ImportV210(benchmark::State& s) { import_bench(s, kInputV210, kLayout422, 10); }
void BM_ImportY32F(benchmark::State& s) { import_bench(s, kInputY32F, kLayout420, 8); }

BENCHMARK(BM_ImportI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportYUY2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportV210)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportY32F)->Unit(benchmark::kMillisecond);

}  // namespace
