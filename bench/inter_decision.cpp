// P and B macroblock decisions per second on 1080p-like content (8-bit 4:2:0, 1920x1088): each
// item prepares a macroblock and runs the full mode decision (skip/direct, motion search with
// sub-sample refinement, partitions, intra), writes it back and stores it; at the fastest (0)
// and the default (9) speed/quality level. The current picture is its reference moved by a few
// samples with noise; the B picture has one past and one future reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/inter_state.h"
#include "analysis/mb_context.h"
#include "analysis/mb_store.h"
#include "analysis/mode_decision.h"
#include "analysis/quant_tables.h"
#include "bitstream/cabac_writer.h"
#include "common/aligned_alloc.h"
#include "common/encoder_params.h"
#include "common/picture_records.h"
#include "common/plane_geometry.h"
#include "enc_avc.h"
#include "kernels/dispatch.h"
#include "settings/settings_convert.h"

namespace {

// Times complete P and B macroblock decisions without the surrounding picture encoder. Setup
// builds by hand what a slice would supply: parameters, parameter sets, quantiser tables, source,
// work and reference planes, and a started CABAC coder. run then walks the macroblocks in address
// order, and each one is prepared, decided, written back, stored and has its coefficients
// collected before the next, since later macroblocks have earlier ones as neighbours. After the
// last address the walk starts again on the same picture. The height is 1088 because it must be a
// multiple of 16.
constexpr int kW = 1920, kH = 1088;

// The padding is b samples at each side but 2 * b rows above and below. For luma with b = 32 the
// stride is 1984 and the padded size (1088 + 128) * 1984 = 2412544.
void geometry(PlaneGeometry* g, uint32_t w, uint32_t h, uint32_t b) {
  *g = PlaneGeometry{w, h, b, w + 2 * b, w * h, (h + 4 * b) * (w + 2 * b)};
}

// Content at (x, y), the same wherever a picture is taken from (texture by position hash).
int content(int x, int y, int k) {
  // Unsigned arithmetic lets the hash wrap and accept the slightly negative coordinates that moved
  // content produces.
  const uint32_t hsh = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u + 0x9e3779b9u);
  // Adding 4096 keeps the dividends positive. Division truncates towards zero, so without it the
  // patterns would be distorted around coordinate 0 in the moved pictures.
  const int region = ((x + 4096) / 96 + (y + 4096) / 64) % 4;
  const int v = region == 0   ? 60 + (x + 4096) / 16 % 100 + (y + 4096) / 12 % 60
                : region == 1 ? ((((x + 4096) / 6 + (y + 4096) / 6) & 1) ? 190 : 50)
                : region == 2 ? 128 + ((x + 4096) * 3 + y + 4096) % 40
                              : 100 + int((hsh >> 11) % 60);
  // Chroma keeps a third of the luma contrast around 128: 190 becomes 148 and 50 becomes 102.
  return std::clamp(k == 0 ? v : 128 + (v - 128) / 3, 0, 255);
}

// The view points into the vectors held here, so they must not be resized after fill() has set it.
struct Planes {
  std::vector<uint8_t> p[3];
  std::vector<MbMotionRecord> motion;
  PictureView view{};
};

// The slice, picture and views hold pointers to other members, so a Setup must stay where it was
// built and not be copied.
struct Setup {
  EncoderParams params{};
  FrameInfo frame{};
  SeqParameterSet sps{};
  PicParameterSet pps{};
  SeqParameterSetExtension ext{};
  PlaneGeometry luma{}, chroma{}, mbg{};
  AnalysisContext analysis{};
  QuantTables tables{};
  MacroblockContext* mb = nullptr;
  std::vector<MacroblockInfo> info;
  Planes in, work, ref[2];
  CodingPicture pic{};
  SliceContext slice{};
  CabacEngine engine{};
  uint8_t states[kCabacContextCount];
  std::vector<int16_t> coefs = std::vector<int16_t>(kMaxCoefficientsPerMb);

  // Skips the 2 * border rows above the picture and the border at its left: for luma 64 * 1984 +
  // 32 = 127008 samples.
  uint8_t* origin(std::vector<uint8_t>& v, const PlaneGeometry& g) {
    return v.data() + 2 * g.border * g.stride + g.border;
  }

  // Fills the planes with the content moved by (dx, dy), borders replicated.
  void fill(Planes* pl, int dx, int dy, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? luma : chroma;
      pl->p[k].assign(g.padded_size, 0);
      uint8_t* o = origin(pl->p[k], g);
      const int s = k == 0 ? 1 : 2;
      for (int y = 0; y < int(g.height); ++y)
        for (int x = 0; x < int(g.width); ++x) {
          // Chroma is sampled at doubled coordinates, so dx and dy are in luma samples for every
          // plane. The noise of -2 to 2 depends on the seed, so no two pictures match exactly and
          // the search always leaves some residual.
          o[y * int(g.stride) + x] = uint8_t(std::clamp(content(x * s - dx, y * s - dy, k) + int(rng() % 5) - 2, 0, 255));
        }
      const int st = int(g.stride), b = int(g.border), w = int(g.width), h = int(g.height);
      for (int y = 0; y < h; ++y)
        for (int x = 1; x <= b; ++x) {
          o[y * st - x] = o[y * st];
          o[y * st + w - 1 + x] = o[y * st + w - 1];
        }
      // The side borders must be filled first: these copies take a whole stride starting at the
      // left border, and so fill the corners as well. The 2 * b rows each way match the padded
      // size from geometry().
      for (int y = 1; y <= 2 * b; ++y) {
        std::memcpy(o - y * st - b, o - b, size_t(st));
        std::memcpy(o + (h - 1 + y) * st - b, o + (h - 1) * st - b, size_t(st));
      }
    }
    pl->motion.assign(mbg.area, MbMotionRecord{});
    PictureView& v = pl->view;
    // The reference and work pointers share one buffer, so the same view type serves for the work
    // picture and for the references.
    v.y = v.work_y = origin(pl->p[0], luma);
    v.cb = v.work_cb = origin(pl->p[1], chroma);
    v.cr = v.work_cr = origin(pl->p[2], chroma);
    v.motion = pl->motion.data();
    v.flags = kPicFrame | kPicReference;
  }

  Setup(int level, bool b_slice) {
    eng_install_kernels(6);
    EncoderSettings s{};
    h264OutVideoDefaults(&s, 1, 0);
    h264OutVideoPerformance(&s, 0, level);
    api_convert_settings(&s, &params);
    // These overrides follow the settings conversion, which writes params, and keep the format in
    // line with the 8-bit 4:2:0 planes and the parameter sets below.
    params.ChromaFormat = 1;
    params.BitDepthLuma = params.BitDepthChroma = 8;
    params.LosslessCompression = 0;
    params.AIRMode = 0;
    sps.profile_idc = 100;
    sps.chroma_format_idc = 1;
    sps.frame_mbs_only_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    pps.entropy_coding_mode_flag = params.EntropyMode;
    pps.transform_8x8_mode_flag = params.TransformType >= 1;
    ext.aux_format_idc = -1;
    geometry(&luma, kW, kH, 32);
    geometry(&chroma, kW / 2, kH / 2, 16);
    mbg = PlaneGeometry{kW / 16, kH / 16, 0, kW / 16, kW * kH / 256, 0};
    AnalysisSources src{&params, &frame, &sps, &ext, &pps, &luma, &chroma, &mbg, nullptr};
    md_init_analysis_context(&analysis, src);
    // The tables are built from the parameter sets and params, so those must be final by this
    // point.
    sm_alloc_quant_tables(&tables);
    sm_build_quant_tables(&tables, &sps, &pps, &params, nullptr);
    sm_build_rounding_offsets(&tables, &params, nullptr);
    // This is raw memory for which no constructor runs; mb_init_context gives it its first state,
    // and the destructor has to release it by hand.
    mb = static_cast<MacroblockContext*>(mem_alloc_aligned(sizeof(MacroblockContext)));
    mb_init_context(mb, &analysis);
    md_attach_inter_state(mb);
    info.resize(mbg.area);
    for (uint32_t a = 0; a < mbg.area; ++a) info[a].mb_addr = a;
    fill(&in, 0, 0, 1);
    fill(&work, 0, 0, 2);
    // The references are shifted by opposite amounts, so the matching block lies at (3, 1) in the
    // first and (-3, -1) in the second. Picture orders 0, 2 and 4 put the current picture midway,
    // as it would be in steady motion.
    fill(&ref[0], 3, 1, 3);
    fill(&ref[1], -3, -1, 4);
    ref[0].view.poc = 0;
    ref[1].view.poc = 4;
    pic.type = b_slice ? kPictureB : kPictureP;
    pic.flags = kPicFrame | (b_slice ? 0u : uint32_t(kPicReference));
    pic.poc = 2;
    pic.mb_info = info.data();
    pic.plane_y = in.view.y;
    pic.plane_cb = in.view.cb;
    pic.plane_cr = in.view.cr;
    pic.ref_lists[0].views[0] = &ref[0].view;
    pic.list_counts[0] = 1;
    if (b_slice) {
      pic.ref_lists[1].views[0] = &ref[1].view;
      pic.list_counts[1] = 1;
    }
    // H.264 numbers P slices 0 and B slices 1; the same value selects the CABAC context
    // initialisation below.
    slice.slice_type = b_slice ? 1 : 0;
    slice.qp = 26;
    slice.picture = &pic;
    slice.view = &work.view;
    slice.analysis = &analysis;
    slice.quant_tables = &tables;
    cabac_start_slice(&engine, states, int32_t(slice.slice_type), 26, nullptr);
    slice.cabac_engine = &engine;
    slice.cabac_contexts = states;
    mb_bind_slice(mb, &slice);
  }
  // Releases in reverse order of creation: the inter state and the context contents go before the
  // memory that holds them, and the analysis context goes last.
  ~Setup() {
    md_release_inter_state(mb);
    mb_free_context(mb);
    mem_free_aligned(mb);
    sm_free_quant_tables(&tables);
    md_free_analysis_context(&analysis);
  }
};

void run(benchmark::State& state, bool b_slice) {
  Setup s(int(state.range(0)), b_slice);
  const int w = int(s.mbg.width), n = int(s.mbg.area);
  int a = 0;
  int intra = 0, skip = 0;
  for (auto _ : state) {
    // At the start of each row the line cursors go back to the first sample after the border, in
    // both line buffers of each plane. This also covers the wrap to address 0.
    if (a % w == 0)
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 2; ++j)
          s.mb->s8.line_cursor[k][j] = s.mb->s8.line[k][j] + (k == 0 ? s.mb->luma_border : s.mb->chroma_border);
    mb_set_qp(s.mb, 26);
    mb_prepare(s.mb, a);
    md_decide_macroblock(s.mb);
    mb_write_back_recon(s.mb);
    mb_store_info(s.mb);
    // The buffer has room for one macroblock only, so the cursor returns to its start each time.
    s.mb->coef_cursor = s.coefs.data();
    mb_collect_coefficients(s.mb);
    intra += (s.mb->mb->flags & kMbIntraMask) != 0;
    skip += (s.mb->mb->flags & kMbSkip) != 0;
    benchmark::DoNotOptimize(s.mb->best_cost);
    if (++a == n) a = 0;
  }
  state.SetItemsProcessed(state.iterations());
  const double it = double(state.iterations());
  // The tool settings are read back from the context, so the label shows what the level really
  // selected. The shares are percentages of the iterations: 2040 intra macroblocks in 8160 give
  // 25%.
  state.SetLabel(std::string("fast_inter ") + std::to_string(s.mb->fast_inter) + " subpel " +
                 std::to_string(s.mb->subpel_mode) + " subblock " + std::to_string(s.mb->subblock_mode) +
                 " hadamard " + std::to_string(s.mb->hadamard) + " exact " + std::to_string(s.mb->exact_rd) +
                 " intra " + std::to_string(int(100 * intra / it)) + "% skip " + std::to_string(int(100 * skip / it)) + "%");
}

void BM_PDecision(benchmark::State& state) { run(state, false); }
void BM_BDecision(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_PDecision)->Arg(0)->Arg(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BDecision)->Arg(0)->Arg(9)->Unit(benchmark::kMicrosecond);

}  // namespace
