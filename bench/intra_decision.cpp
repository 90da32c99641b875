// Intra macroblock decisions per second on 1080p-like content (8-bit 4:2:0, 1920x1088): each
// item prepares a macroblock, decides its chroma and luma intra coding by rate-distortion cost,
// writes it back and stores it, at the fastest (0) and the default (9) speed/quality level.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/analysis_context.h"
#include "analysis/candidate_eval.h"
#include "analysis/intra_chroma.h"
#include "analysis/intra_luma.h"
#include "analysis/mb_context.h"
#include "analysis/mb_store.h"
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

// Times the intra part of the mode decision alone, on a synthetic IDR picture. Setup prepares the
// parameters, tables, planes, CABAC state and one macroblock context, and its decide() stands in
// for the general mode decision by trying only chroma and the intra luma types. The benchmark loop
// visits macroblocks in address order, and writes back and stores each result before moving on,
// because intra prediction of the next ones reads those neighbours. At the end of the picture it
// starts again from address 0.
constexpr int kW = 1920, kH = 1088;

// The last value is the allocation size, with twice as much padding vertically as horizontally.
// Chroma with b = 16 has stride 992 and needs (544 + 64) * 992 = 603136 samples.
void geometry(PlaneGeometry* g, uint32_t w, uint32_t h, uint32_t b) {
  *g = PlaneGeometry{w, h, b, w + 2 * b, w * h, (h + 4 * b) * (w + 2 * b)};
}

// The slice points to the picture, view, tables and coder in this same object, so a Setup must not
// be copied or moved.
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
  std::vector<uint8_t> in[3], work[3];
  CodingPicture pic{};
  PictureView view{};
  SliceContext slice{};
  CabacEngine engine{};
  uint8_t states[kCabacContextCount];
  std::vector<int16_t> coefs = std::vector<int16_t>(kMaxCoefficientsPerMb);

  explicit Setup(int level) {
    eng_install_kernels(6);
    EncoderSettings s{};
    h264OutVideoDefaults(&s, 1, 0);
    h264OutVideoPerformance(&s, 0, level);
    api_convert_settings(&s, &params);
    // Set after the conversion, which would otherwise overwrite them; the planes and the parameter
    // sets below assume 8-bit 4:2:0.
    params.ChromaFormat = 1;
    params.BitDepthLuma = params.BitDepthChroma = 8;
    params.LosslessCompression = 0;
    params.MaxIntraPeriod = 1;
    sps.profile_idc = 100;
    sps.chroma_format_idc = 1;
    sps.frame_mbs_only_flag = 1;
    pps.entropy_coding_mode_flag = params.EntropyMode;
    pps.transform_8x8_mode_flag = params.TransformType >= 1;
    ext.aux_format_idc = -1;
    geometry(&luma, kW, kH, 32);
    geometry(&chroma, kW / 2, kH / 2, 16);
    mbg = PlaneGeometry{kW / 16, kH / 16, 0, kW / 16, kW * kH / 256, 0};
    AnalysisSources src{&params, &frame, &sps, &ext, &pps, &luma, &chroma, &mbg, nullptr};
    md_init_analysis_context(&analysis, src);
    sm_alloc_quant_tables(&tables);
    sm_build_quant_tables(&tables, &sps, &pps, &params, nullptr);
    sm_build_rounding_offsets(&tables, &params, nullptr);
    // The memory is raw, so mb_init_context must run before any field is used.
    mb = static_cast<MacroblockContext*>(mem_alloc_aligned(sizeof(MacroblockContext)));
    mb_init_context(mb, &analysis);
    info.resize(mbg.area);
    std::mt19937 rng(5);
    for (int k = 0; k < 3; ++k) {
      const PlaneGeometry& g = k == 0 ? luma : chroma;
      in[k].assign(g.padded_size, 0);
      work[k].assign(g.padded_size, 0);
      // The same offset as origin() below, 2 * border rows and border samples. Only the picture
      // area is drawn, and the border keeps its zeros.
      uint8_t* o = in[k].data() + 2 * g.border * g.stride + g.border;
      for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) {
          // Smooth areas, edges and texture, as in camera content.
          const int region = int((x / 96 + y / 64) % 4);
          // Regions of 96 x 64 samples alternate between a slow ramp, a checkerboard of 6 x 6
          // squares, a repeating diagonal ramp and noise from 100 to 159. Coordinates count
          // samples of the plane itself, so a chroma region spans 192 x 128 luma samples.
          int v = region == 0   ? int(60 + x / 16 + y / 12)
                  : region == 1 ? int(((x / 6 + y / 6) & 1) ? 190 : 50)
                  : region == 2 ? int(128 + (x * 3 + y) % 40)
                                : int(100 + rng() % 60);
          o[y * g.stride + x] = uint8_t(k == 0 ? v : 128 + (v - 128) / 3);
        }
    }
    auto origin = [](std::vector<uint8_t>& v, const PlaneGeometry& g) {
      return v.data() + 2 * g.border * g.stride + g.border;
    };
    pic.type = kPictureI;
    pic.flags = kPicFrame | kPicReference | kPicIdr;
    pic.mb_info = info.data();
    pic.plane_y = origin(in[0], luma);
    pic.plane_cb = origin(in[1], chroma);
    pic.plane_cr = origin(in[2], chroma);
    view.work_y = origin(work[0], luma);
    view.work_cb = origin(work[1], chroma);
    view.work_cr = origin(work[2], chroma);
    slice.slice_type = 2;
    slice.qp = 26;
    slice.picture = &pic;
    slice.view = &view;
    slice.analysis = &analysis;
    slice.quant_tables = &tables;
    cabac_start_slice(&engine, states, 2, 26, nullptr);
    slice.cabac_engine = &engine;
    slice.cabac_contexts = states;
    mb_bind_slice(mb, &slice);
  }
  // The context is emptied before its memory is freed, and the tables and analysis context it was
  // set up with go after it.
  ~Setup() {
    mb_free_context(mb);
    mem_free_aligned(mb);
    sm_free_quant_tables(&tables);
    md_free_analysis_context(&analysis);
  }

  // Chroma is decided first and its bits and distortion are added to every luma candidate, so the
  // luma types compete on whole-macroblock cost. The candidates run from 16x16 to 8x8 to 4x4, and
  // each is evaluated only if the type mask allows it and its search returns success.
  void decide() {
    MacroblockContext* c = mb;
    // Clears the previous macroblock's result; the tests below rely on this value to tell whether
    // any candidate has been kept.
    c->best_cost = c->best_bits = c->best_dist = c->best_me_cost = kCostNotFound;
    int32_t bc = 0, dc = 0;
    intra_decide_chroma(c);
    rdo_chroma_cost(c, &bc, &dc, 1);
    // In fast mode the smaller block types are not tried once the best candidate has no coded
    // blocks, as there is little residual left to save. The check of best_bits comes first, so the
    // best luma is read only when one exists.
    auto nxn_skipped = [&] {
      return c->fast_intra && c->best_bits != kCostNotFound && mb_best_luma(c)->cbp == 0;
    };
    if ((c->intra_type_mask & kIntraAllow16x16) && intra_decide_16x16(c))
      rdo_evaluate_candidate(c, kMbIntra16x16, 24, uint32_t(bc), uint32_t(dc));
    if ((c->intra_type_mask & kIntraAllow8x8) && !nxn_skipped() && intra_decide_8x8(c))
      rdo_evaluate_candidate(c, kMbIntraNxN | kMbTransform8x8, 32, uint32_t(bc), uint32_t(dc));
    if ((c->intra_type_mask & kIntraAllow4x4) && !nxn_skipped() && intra_decide_4x4(c))
      rdo_evaluate_candidate(c, kMbIntraNxN, 32, uint32_t(bc), uint32_t(dc));
    // PCM is the fallback that guarantees a result when no candidate was kept, for example when
    // the mask allows none.
    if (c->best_cost == kCostNotFound) rdo_keep_pcm(c);
    // An intra result flips chroma_toggle here and again two lines below, which leaves it
    // unchanged, while luma_toggle and motion_toggle flip once for each macroblock.
    if (c->mb_flags & kMbIntraMask) c->chroma_toggle ^= 1;
    c->luma_toggle ^= 1;
    c->chroma_toggle ^= 1;
    c->motion_toggle ^= 1;
  }
};

void BM_IntraDecision(benchmark::State& state) {
  Setup s(int(state.range(0)));
  const int w = int(s.mbg.width), n = int(s.mbg.area);
  int a = 0;
  for (auto _ : state) {
    // Each new row rewinds the cursors of both line buffers to just after the border, which also
    // prepares the restart at address 0.
    if (a % w == 0)
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 2; ++j)
          s.mb->s8.line_cursor[k][j] =
              s.mb->s8.line[k][j] + (k == 0 ? s.mb->luma_border : s.mb->chroma_border);
    // The QP equals the one the slice and its CABAC contexts were started with.
    mb_set_qp(s.mb, 26);
    mb_prepare(s.mb, a);
    s.decide();
    mb_write_back_recon(s.mb);
    mb_store_info(s.mb);
    // The coefficient buffer is sized for one macroblock, so it is reused from its start every
    // time.
    s.mb->coef_cursor = s.coefs.data();
    mb_collect_coefficients(s.mb);
    benchmark::DoNotOptimize(s.mb->best_cost);
    if (++a == n) a = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // The values come from the context after the run and show which tools the chosen level switched
  // on.
  state.SetLabel(std::string("fast_intra ") + std::to_string(s.mb->fast_intra) + " hadamard " +
                 std::to_string(s.mb->hadamard) + " exact " + std::to_string(s.mb->exact_rd) +
                 " mask " + std::to_string(s.mb->intra_type_mask >> 8));
}
BENCHMARK(BM_IntraDecision)->Arg(0)->Arg(9)->Unit(benchmark::kMicrosecond);

}  // namespace
