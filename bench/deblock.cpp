// Deblocking of one 1080p picture (120 x 68 macroblocks, 4:2:0), the scalar kernels against the
// SIMD ones: boundary strengths, then every macroblock's luma and chroma filters in address
// order, on 8-bit and on 10-bit samples. The picture mixes intra, coded and uncoded inter
// macroblocks with differing motion over reconstruction-like content (gradient, small blocking,
// noise), so that most edges with a non-zero strength are filtered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/mb_records.h"
#include "kernels/dispatch.h"
#include "loopfilter/boundary_strength.h"
#include "loopfilter/mb_deblock.h"

namespace {

constexpr int kWidthMbs = 120, kHeightMbs = 68;

template <typename T>
struct Picture {
  int max;
  std::vector<T> y, cb, cr, y0, cb0, cr0;
  std::vector<MacroblockInfo> mbs;
  DeblockContext dc{};
  DeblockFormat format{};
  BsParams bs{};

  explicit Picture(int bit_depth) : max((1 << bit_depth) - 1) {
    const int w = 16 * kWidthMbs, h = 16 * kHeightMbs;
    std::mt19937 rng(11);
    y0.resize(size_t(w) * h);
    cb0.resize(size_t(w / 2) * (h / 2));
    cr0.resize(cb0.size());
    const int scale = (max + 1) >> 8;
    // Reconstruction-like content: a slow gradient, a small offset per 4x4 block (the blocking
    // the filter exists for) and a little noise; most edges pass the filter's tests.
    auto sample = [&](int x, int yy, int step) {
      const int block = int(((x / step) * 7919 + (yy / step) * 104729) % 13) - 6;
      return std::clamp((40 + (x + yy) / 16 + block + int(rng() % 3)) * scale, 0, max);
    };
    for (int yy = 0; yy < h; ++yy)
      for (int x = 0; x < w; ++x) y0[size_t(yy) * w + x] = T(sample(x, yy, 4));
    for (int yy = 0; yy < h / 2; ++yy)
      for (int x = 0; x < w / 2; ++x) {
        cb0[size_t(yy) * (w / 2) + x] = T(sample(x, yy, 2));
        cr0[size_t(yy) * (w / 2) + x] = T(sample(x + 1, yy, 2));
      }
    y = y0;
    cb = cb0;
    cr = cr0;
    mbs.assign(size_t(kWidthMbs) * kHeightMbs, MacroblockInfo{});
    for (int a = 0; a < int(mbs.size()); ++a) {
      MacroblockInfo& m = mbs[a];
      m.mb_addr = uint32_t(a);
      m.pos_x = uint16_t(16 * (a % kWidthMbs));
      m.pos_y = uint16_t(16 * (a / kWidthMbs));
      m.pos_cx = uint16_t(8 * (a % kWidthMbs));
      m.pos_cy = uint16_t(8 * (a / kWidthMbs));
      m.plane_qp[0].qp = int8_t(28 + rng() % 8);
      for (auto& l : m.mv)
        for (MvRef& r : l) r = {0, 0, -1, 0};
      const int kind = int(rng() % 10);
      if (kind < 2) {
        m.flags = kMbIntra16x16;
      } else {
        m.flags = kMbInter;
        m.partition_shape = int8_t(rng() % 4);
        for (MvRef& r : m.mv[0]) r = {int16_t(4 * (rng() % 3)), 0, 0, 0};
        if (kind < 7) {
          m.cbp = 15;
          m.coded_blocks_y = uint32_t(rng()) & 0x1fffeu;
        }
      }
    }
    if (sizeof(T) == 1) {
      dc.y_plane = reinterpret_cast<uint8_t*>(y.data());
      dc.cb_plane = reinterpret_cast<uint8_t*>(cb.data());
      dc.cr_plane = reinterpret_cast<uint8_t*>(cr.data());
    } else {
      dc.y_plane16 = reinterpret_cast<uint16_t*>(y.data());
      dc.cb_plane16 = reinterpret_cast<uint16_t*>(cb.data());
      dc.cr_plane16 = reinterpret_cast<uint16_t*>(cr.data());
    }
    dc.luma_stride = uint32_t(w);
    dc.chroma_stride = uint32_t(w / 2);
    dc.slice_type = 0;
    format = {1, 0, bit_depth, bit_depth};
    bs.mbs = mbs.data();
    bs.width_mbs = kWidthMbs;
    bs.bit_depth_luma = bs.bit_depth_chroma = bit_depth;
  }

  void restore() {
    std::memcpy(y.data(), y0.data(), y.size() * sizeof(T));
    std::memcpy(cb.data(), cb0.data(), cb.size() * sizeof(T));
    std::memcpy(cr.data(), cr0.data(), cr.size() * sizeof(T));
  }

  void strengths() {
    for (MacroblockInfo& m : mbs) lf_compute_mb_bs(&m, &bs);
  }
  void filter() {
    for (const MacroblockInfo& m : mbs) lf_filter_mb(&dc, &m, &format);
  }
};

// CPU level 1 is the scalar kernels, level 0 every feature the processor has. Argument 1 selects
// the whole deblocking (strengths and filters) or the filters alone (strengths derived once).
template <typename T>
void BM_deblock_1080p(benchmark::State& st) {
  eng_install_kernels(int(st.range(0)));
  const bool with_strengths = st.range(1) != 0;
  Picture<T> pic(sizeof(T) == 1 ? 8 : 10);
  pic.strengths();
  for (auto _ : st) {
    st.PauseTiming();
    pic.restore();
    st.ResumeTiming();
    if (with_strengths) pic.strengths();
    pic.filter();
    benchmark::ClobberMemory();
  }
  st.SetLabel(std::string(st.range(0) == 1 ? "scalar" : "simd") +
              (with_strengths ? ", strengths and filters" : ", filters"));
  eng_install_kernels(0);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_deblock_1080p, uint8_t)
    ->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_deblock_1080p, uint16_t)
    ->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMillisecond);
