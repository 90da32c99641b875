// Lookahead put at 1080p: import of a host picture, border replication and the pre-analysis
// against the previous picture, per picture, for 8-bit samples and for 10-bit samples with the
// row jobs on a slice pool of 0 (inline), 1, 2, 4 and 8 workers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/analysis_context.h"
#include "common/conversion_request.h"
#include "kernels/dispatch.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "pipeline/picture_queue.h"
#include "pipeline/thread_pool.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Two moving textured pictures (YUY2, so that both depths take the same host format).
std::vector<uint8_t> picture(int shift) {
  // YUY2 takes two bytes per pixel: a luma sample, then a chroma sample that alternates between U
  // and V.
  std::vector<uint8_t> b(static_cast<size_t>(2 * kW * kH));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Only the luma texture moves: picture(3) at column x has the luma of picture(0) at column x
      // + 3.
      const int u = x + shift;
      // The sum stays between 60 and 196 (120 plus or minus 60, plus 0..16), so the cast to a byte
      // needs no clamping.
      const double v = 120 + 60 * std::sin(u * 0.05) * std::cos(y * 0.04) + ((u * 7 + y * 13) % 17);
      b[static_cast<size_t>(2 * (y * kW + x))] = static_cast<uint8_t>(v);
      b[static_cast<size_t>(2 * (y * kW + x) + 1)] = static_cast<uint8_t>(128 + (x & 1) * 3);
    }
  return b;
}

void run(benchmark::State& state, int depth, int workers) {
  eng_install_kernels(6);
  auto pc = std::make_unique<ParameterContext>();
  set_init_parameter_context(pc.get());
  pc->frame.Width = kW;
  pc->frame.Height = kH;
  EncoderParams& p = pc->params;
  p.Profile = depth > 8 ? 110 : 100;
  p.Level = 40;
  p.RCMode = 0;
  p.TimeScale = 25000;
  p.NumUnitsInTick = 1000;
  p.Buffering = 0;
  p.BFramesCount = 0;
  p.Pass = 0;
  p.SearchRange = 64;
  p.BitDepthLuma = p.BitDepthChroma = depth;
  p.ChromaFormat = 1;
  p.AuxFormatIdc = -1;
  // The derive calls take only the context, so the parameters above have to be assigned before
  // them.
  set_derive_geometry(pc.get());
  set_derive_sequence_values(pc.get());
  set_derive_sps_extension(pc.get());
  set_derive_picture_values(pc.get());
  AnalysisContext analysis{};
  auto queue = std::make_unique<PictureQueue>();
  // The short circuit matters: the queue is created on the analysis context only once that has
  // been initialised.
  if (!md_init_analysis_context(pc.get(), &analysis) ||
      queue_create(queue.get(), &analysis, nullptr) != 0) {
    state.SkipWithError("queue not made");
    return;
  }
  ThreadPool pool{};
  ThreadPool* slice_pool = nullptr;
  // With 0 workers slice_pool stays null and the put runs its row jobs inline.
  if (workers > 0) slice_pool = pool_create(&pool, 0, workers);
  const std::vector<uint8_t> pics[2] = {picture(0), picture(3)};
  uint8_t user[kUserRecordCapacity];
  int i = 0;
  for (auto _ : state) {
    InputFrame f{};
    // Alternating the two pictures means each put after the first is compared with a picture
    // shifted by three samples.
    f.buffer = pics[i & 1].data();
    f.width = kW;
    f.height = kH;
    f.line_size = 2 * kW;
    f.format = kInputYUY2;
    f.chroma_code = kLayout420;
    f.buffer_size = static_cast<int64_t>(pics[0].size());
    f.chapter_distance = -1;
    // Any result but 1 counts as a refusal. The loop is left with break rather than return so that
    // the teardown below still runs.
    if (queue_push_frame(queue.get(), &f, slice_pool) != 1) {
      state.SkipWithError("put refused");
      break;
    }
    // Takes out and releases whatever is ready before the next put, so pictures do not pile up in
    // the queue. This draining is part of the measured time.
    for (CodingPicture* c = queue_next_picture(queue.get()); c != nullptr;
         c = queue_next_picture(queue.get()))
      queue_release_picture(queue.get(), c, user);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // Teardown runs opposite to setup: the pool, then the queue, then the analysis context the queue
  // was created on.
  if (slice_pool != nullptr) pool_destroy(&pool);
  queue_destroy(queue.get());
  md_free_analysis_context(pc.get(), &analysis);
}

void BM_LookaheadPut8(benchmark::State& s) { run(s, 8, 0); }
void BM_LookaheadPut10(benchmark::State& s) { run(s, 10, static_cast<int>(s.range(0))); }

}  // namespace

BENCHMARK(BM_LookaheadPut8)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the worker count. Real time is used because CPU time of the main thread would
// leave out work done on the pool.
BENCHMARK(BM_LookaheadPut10)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
