// Encoding speed of the access-unit encoder at 1080p against the number of slice workers: an IDR
// picture, then P pictures of moving content, at the default tool settings, one slice, the row
// items following the worker count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/dispatch.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "params/rc_sources.h"
#include "pipeline/access_unit.h"
#include "pipeline/rate_control.h"
#include "pipeline/ref_store.h"

namespace {

// Measures how long one P picture takes to encode as the number of workers grows. The benchmark
// builds an Encoder, draws a picture into its planes, codes it as IDR, then alternates untimed
// drawing with timed coding. The constructor derives geometry and stream values from the
// parameters before it creates the analysis, rate control, reference store and access-unit
// objects, and sets ready only when all of them exist. The pictures counter links the two steps:
// make_content takes the motion offset from it, and code takes the picture order from it and then
// advances it.
struct Encoder {
  std::unique_ptr<ParameterContext> pc = std::make_unique<ParameterContext>();
  AnalysisContext analysis{};
  RateControl rc{};
  BitWriter header{}, output{};
  RefPictureStore store{};
  AccessUnitContext au{};
  std::vector<uint8_t> planes[3];
  bool ready = false;
  int pictures = 0;

  explicit Encoder(int workers) {
    eng_install_kernels(6);
    set_init_parameter_context(pc.get());
    pc->frame.Width = 1920;
    pc->frame.Height = 1080;
    EncoderParams& p = pc->params;
    p.Profile = 100;
    p.Level = 40;
    p.RCMode = 0;
    p.QuantI = p.QuantP = p.QuantB = 26;
    // H.264 counts time in fields, so 50 / (2 * 1) gives 25 frames per second.
    p.TimeScale = 50;
    p.NumUnitsInTick = 1;
    p.BitDepthLuma = p.BitDepthChroma = 8;
    p.ChromaFormat = 1;
    p.AuxFormatIdc = -1;
    p.NumThreads = workers;
    p.SliceArgument = 1;
    p.EntropyMode = 1;
    p.AnnexB = 1;
    p.StreamType = 2;
    set_derive_geometry(pc.get());
    set_derive_sequence_values(pc.get());
    set_derive_sps_extension(pc.get());
    set_derive_picture_values(pc.get());
    if (!md_init_analysis_context(pc.get(), &analysis)) return;
    const RateControlSources src = set_rate_control_sources(pc.get());
    if (rc_create(&rc, &src) != 0) return;
    bs_create(&header, 1 << 20);
    bs_create(&output, 1 << 22);
    if (!ref_create_store(&store, &analysis)) return;
    if (!au_create(&au, &analysis, &header, &output, &rc, 3 * workers)) return;
    // The fill covers the border too; make_content later writes only the picture area inside it.
    for (int k = 0; k < 3; ++k)
      planes[k].assign((k == 0 ? pc->luma_geometry : pc->chroma_geometry).padded_size, 128);
    ready = true;
  }
  ~Encoder() {
    if (ready) {
      au_destroy(&au);
      ref_free_store(&store);
      rc_destroy(&rc);
      md_free_analysis_context(pc.get(), &analysis);
    }
    bs_free(&header);
    bs_free(&output);
  }
  void make_content() {
    // Content moving by 3 samples right and 1 down per picture.
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? pc->luma_geometry : pc->chroma_geometry;
      // The first picture sample lies 2 * border rows down and border samples in, and code() must
      // use the same offset.
      uint8_t* o = planes[k].data() + size_t(g.border) * (2 * g.stride + 1);
      const int s = k == 0 ? 1 : 2;
      for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) {
          // Chroma positions are scaled by 2 to luma units, so all three planes move together. At
          // picture 2, luma x = 6 gives X = 0, the value x = 0 had at picture 0.
          const int X = int(x) * s - 3 * pictures, Y = int(y) * s - pictures;
          uint32_t h = uint32_t(X / 8) * 2654435761u ^ uint32_t(Y / 8) * 40503u;
          // The ramp and the hash each stay within 0 to 63, so the largest sample is 63 + 63 + 80
          // = 206 and nothing wraps.
          o[y * g.stride + x] = uint8_t(((X + Y) & 63) + (h >> 26) + k * 40);
        }
    }
  }
  void code(bool idr) {
    CodingPicture pic{};
    pic.type = idr ? kPictureI : kPictureP;
    pic.flags = kPicFrame | kPicReference | (idr ? uint32_t(kPicIdr) : 0u);
    pic.poc = 2 * pictures;
    pic.frame_num = uint32_t(pictures);
    pic.coding_position = 2 * pictures;
    pic.display_field_number = 2 * pictures;
    pic.mb_geometry = &pc->mb_geometry;
    pic.luma_geometry = &pc->luma_geometry;
    pic.chroma_geometry = &pc->chroma_geometry;
    uint8_t** dst[3] = {&pic.plane_y, &pic.plane_cb, &pic.plane_cr};
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? pc->luma_geometry : pc->chroma_geometry;
      *dst[k] = planes[k].data() + size_t(g.border) * (2 * g.stride + 1);
    }
    // The view must exist before the lists are prepared for it, and finishing comes after
    // encoding, so that the next P picture can refer to this one.
    PictureView* view = ref_begin_picture(&store, pic.flags);
    ref_prepare_lists(&store, view, &pic);
    au_encode_picture(&au, &pic, view, 1, 0);
    ref_finish_picture(&store, view);
    ++pictures;
  }
};

void BM_Encode1080p(benchmark::State& state) {
  Encoder e(int(state.range(0)));
  if (!e.ready) {
    state.SkipWithError("encoder not made");
    return;
  }
  e.make_content();
  e.code(true);
  for (auto _ : state) {
    state.PauseTiming();
    e.make_content();  // the picture import is not part of the encoder's time here
    state.ResumeTiming();
    e.code(false);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall-clock time is used because the work is spread over threads, which the main thread's CPU
// time would not show.
BENCHMARK(BM_Encode1080p)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);
