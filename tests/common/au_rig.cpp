/*
 * Builds an encoder from a set of parameters and drives it picture by picture for tests. The
 * constructor makes the contexts in the order they depend on each other and sets `ready` after the
 * last step; the destructor takes down what was made. Coding copies a source frame into padded
 * input planes, points a CodingPicture at them, takes a view from the reference store, prepares
 * the lists, encodes, and appends the bytes to `stream`. Planes, store, rate control and counters
 * carry over between pictures, so calls must come in coding order.
 */
#include "common/au_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernels/dispatch.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"
#include "params/rc_sources.h"

namespace au_rig {

// A step that fails returns early with its flag still false, so a caller must check `ready` before
// coding anything.
Rig::Rig(int width, int height, const std::function<void(EncoderParams&)>& edit, int row_items) {
  eng_install_kernels(6);
  pc = std::make_unique<ParameterContext>();
  set_init_parameter_context(pc.get());
  pc->frame.Width = uint32_t(width);
  pc->frame.Height = uint32_t(height);
  EncoderParams& p = pc->params;
  p.Profile = 100;
  p.Level = 40;
  p.RCMode = 0;
  p.QuantI = p.QuantP = p.QuantB = 28;
  p.TimeScale = 25000;
  p.NumUnitsInTick = 1000;
  p.SearchRange = 16;
  p.BitDepthLuma = p.BitDepthChroma = 8;
  p.ChromaFormat = 1;
  p.AuxFormatIdc = -1;
  p.NumThreads = 0;
  p.SliceArgument = 1;
  p.DeblockMode = 1;
  p.AnnexB = 1;
  p.StreamType = 2;
  p.WriteSPS = 0;
  p.WritePPS = 0;
  p.WriteAUD = 0;
  p.SeiMessages = 0;
  // The edit sees the defaults and runs before the set_derive calls, so the geometry and sequence
  // values follow the edited parameters. The planes below are sized once from that result.
  if (edit) edit(p);
  set_derive_geometry(pc.get());
  set_derive_sequence_values(pc.get());
  set_derive_sps_extension(pc.get());
  set_derive_picture_values(pc.get());
  analysis_made = md_init_analysis_context(pc.get(), &analysis);
  if (!analysis_made) return;
  const RateControlSources src = set_rate_control_sources(pc.get());
  rc_made = rc_create(&rc, &src) == 0;
  if (!rc_made) return;
  bs_create(&header, 1 << 20);
  bs_create(&output, 1 << 12);  // small, so that appends make it grow
  store_made = ref_create_store(&store, &analysis);
  if (!store_made) return;
  au_made = au_create(&au, &analysis, &header, &output, &rc, row_items);
  if (!au_made) return;
  // The planes start at zero, padding included, and load() writes just the picture area, so the
  // border keeps its zeros. Monochrome leaves the chroma planes empty, and the bit depth decides
  // which of in8 and in16 is filled.
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? pc->luma_geometry : pc->chroma_geometry;
    if (k > 0 && p.ChromaFormat == 0) break;
    if (p.BitDepthLuma > 8) {
      in16[k].assign(g.padded_size, 0);
    } else {
      in8[k].assign(g.padded_size, 0);
    }
  }
  // A non-empty in_alpha is what later makes code() and code_fields() pass an alpha plane; above 8
  // bits it stays empty.
  if (p.AuxFormatIdc >= 1 && p.BitDepthLuma == 8) in_alpha.assign(pc->luma_geometry.padded_size, 0);
  ready = true;
}

Rig::~Rig() {
  // The access-unit context was given pointers to the analysis context, both writers and the rate
  // control, and the store one to the analysis context. Hence it goes first and the analysis
  // context last.
  if (au_made) au_destroy(&au);
  if (store_made) ref_free_store(&store);
  bs_free(&header);
  bs_free(&output);
  if (rc_made) rc_destroy(&rc);
  if (analysis_made) md_free_analysis_context(pc.get(), &analysis);
}

picture_coder::Frame Rig::content(uint32_t seed) const {
  picture_coder::Config c;
  c.width = int(pc->frame.Width);
  c.height = int(pc->frame.Height);
  c.chroma_format = pc->params.ChromaFormat;
  c.bit_depth = pc->params.BitDepthLuma;
  return picture_coder::make_content(c, seed);
}

std::string Rig::pix_fmt() const {
  // Format 2 at 10 bits gives "yuv422p10le". Monochrome gives yuv420p too, which fits the mid-grey
  // chroma planes that keep_recon writes for it.
  std::string f = pc->params.ChromaFormat == 2 ? "yuv422p" : "yuv420p";
  if (pc->params.BitDepthLuma > 8) f += std::to_string(pc->params.BitDepthLuma) + "le";
  return f;
}

std::vector<uint8_t> Rig::raw_recon() const {
  // Display order.
  std::vector<size_t> order(recon.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of the frames themselves, and equal keys stay in coding order. Keys
  // 0, 8, 4 give the frames 0, 2, 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return recon_display[a] < recon_display[b]; });
  std::vector<uint8_t> out;
  for (size_t i : order) out.insert(out.end(), recon[i].begin(), recon[i].end());
  return out;
}

void Rig::load(const picture_coder::Frame& f) {
  const EncoderParams& p = pc->params;
  const bool hbd = p.BitDepthLuma > 8;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && p.ChromaFormat == 0) break;
    const PlaneGeometry& g = k == 0 ? pc->luma_geometry : pc->chroma_geometry;
    const std::vector<int>& v = k == 0 ? f.y : (k == 1 ? f.cb : f.cr);
    const int w = k == 0 ? f.width : f.cw, h = k == 0 ? f.height : f.ch;
    // The first picture sample lies 2 x border rows down and border samples in: border 32 and
    // stride 240 give 32 x 481 = 15392, which is 64 x 240 + 32. Twice the border in frame rows
    // leaves each field a full border of its own rows.
    const size_t origin = size_t(g.border) * (2 * g.stride + 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (hbd) {
          in16[k][origin + size_t(y) * g.stride + x] = uint16_t(v[size_t(y) * w + x]);
        } else {
          in8[k][origin + size_t(y) * g.stride + x] = uint8_t(v[size_t(y) * w + x]);
        }
      }
  }
}

namespace {

// Sets the pointers of one sample size only; the others stay null from the caller's `CodingPicture
// pic{}`. A bottom field starts one row lower in the same interleaved planes.
void set_planes(Rig* r, CodingPicture* pic, uint32_t bottom) {
  const EncoderParams& p = r->pc->params;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && p.ChromaFormat == 0) break;
    const PlaneGeometry& g = k == 0 ? r->pc->luma_geometry : r->pc->chroma_geometry;
    const size_t origin = size_t(g.border) * (2 * g.stride + 1) + (bottom ? g.stride : 0);
    if (p.BitDepthLuma > 8) {
      uint16_t* o = r->in16[k].data() + origin;
      (k == 0 ? pic->plane_y16 : (k == 1 ? pic->plane_cb16 : pic->plane_cr16)) = o;
    } else {
      uint8_t* o = r->in8[k].data() + origin;
      (k == 0 ? pic->plane_y : (k == 1 ? pic->plane_cb : pic->plane_cr)) = o;
    }
  }
}

}  // namespace

// Stores one frame as planar raw video, cropped to the configured size. The view's pointers
// already address the first picture sample, so no border offset is added here.
void Rig::keep_recon(const PictureView* view, int poc) {
  const EncoderParams& p = pc->params;
  const bool hbd = p.BitDepthLuma > 8;
  const bool chroma = p.ChromaFormat != 0;
  const int fw = int(pc->frame.Width), fh = int(pc->frame.Height);
  // The picture's own chroma size: the planes may be padded beyond it (field coding pads the
  // height to a macroblock pair).
  const int cf = p.ChromaFormat;
  // For 176x144 this gives 88x72 in 4:2:0, 88x144 in 4:2:2 and 176x144 in 4:4:4.
  const int cw = chroma && cf == 3 ? fw : fw / 2;
  const int ch = chroma && cf != 1 ? fh : fh / 2;
  std::vector<uint8_t> raw;
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? pc->luma_geometry : pc->chroma_geometry;
    const int w = k == 0 ? fw : cw, h = k == 0 ? fh : ch;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int s;
        if (k > 0 && !chroma) {
          // Monochrome has no chroma to read, so the middle value stands in: 128 at 8 bits, 512 at
          // 10.
          s = 1 << (p.BitDepthLuma - 1);
        } else if (hbd) {
          const uint16_t* pl = k == 0 ? view->y16 : (k == 1 ? view->cb16 : view->cr16);
          s = pl[ptrdiff_t(y) * g.stride + x];
        } else {
          const uint8_t* pl = k == 0 ? view->y : (k == 1 ? view->cb : view->cr);
          s = pl[ptrdiff_t(y) * g.stride + x];
        }
        // Deeper samples go out low byte first, as the "le" formats want: 512 becomes 0, 2.
        raw.push_back(uint8_t(s & 255));
        if (hbd) raw.push_back(uint8_t(s >> 8));
      }
  }
  recon.push_back(std::move(raw));
  recon_display.push_back(poc);
}

void Rig::load_alpha(const picture_coder::Frame& f) {
  const PlaneGeometry& lg = pc->luma_geometry;
  const size_t luma_origin = size_t(lg.border) * (2 * lg.stride + 1);
  // The samples are indexed with the width of `f`, so alpha_source must have the same dimensions
  // as the frame being coded.
  const std::vector<int>& a = alpha_source != nullptr ? alpha_source->y : f.y;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      in_alpha[luma_origin + size_t(y) * lg.stride + x] = uint8_t(a[size_t(y) * f.width + x]);
}

// A failed ASSERT returns from this function at once, and the picture is then missing from
// `stream` and `recon`.
void Rig::code(const picture_coder::Frame& f, PictureType type, bool idr, bool reference,
               int poc, int frame_num) {
  CodingPicture pic{};
  pic.type = type;
  // An IDR picture starts a buffering period, as the picture queue marks it.
  pic.flags = kPicFrame | (reference ? uint32_t(kPicReference) : 0u) |
              (idr ? uint32_t(kPicIdr | kPicBufferingPeriod) : 0u);
  pic.poc = poc;
  pic.verdict = verdict;
  pic.slot = slot;
  pic.frame_num = uint32_t(frame_num);
  if (idr) ++idr_count;
  // Alternates 1, 0, 1, ... because H.264 wants consecutive IDR pictures to differ in idr_pic_id.
  pic.idr_pic_id = uint32_t(idr_count & 1);
  // Rounds the POC down to an even number, so 6 and 7 both give 6.
  pic.display_field_number = 2 * (poc / 2);
  pic.coding_position = 2 * pictures;
  pic.mb_geometry = &pc->mb_geometry;
  pic.luma_geometry = &pc->luma_geometry;
  pic.chroma_geometry = pc->params.ChromaFormat != 0 ? &pc->chroma_geometry : nullptr;
  load(f);
  set_planes(this, &pic, 0);
  const PlaneGeometry& lg = pc->luma_geometry;
  const size_t luma_origin = size_t(lg.border) * (2 * lg.stride + 1);
  if (!in_alpha.empty()) {
    load_alpha(f);
    pic.plane_alpha = in_alpha.data() + luma_origin;
  }
  PictureView* view = ref_begin_picture(&store, pic.flags);
  ASSERT_NE(view, nullptr);
  ref_prepare_lists(&store, view, &pic);
  au_encode_picture(&au, &pic, view, 1, 0);
  ASSERT_EQ(au.output_failed, 0);
  if (!in_alpha.empty()) {
    ASSERT_NE(view->alpha, nullptr);
    std::vector<uint8_t> a;
    for (int y = 0; y < f.height; ++y)
      a.insert(a.end(), view->alpha + ptrdiff_t(y) * lg.stride,
               view->alpha + ptrdiff_t(y) * lg.stride + f.width);
    alpha_recon.push_back(std::move(a));
  }
  // Copied after encoding to include what the encoder filled in. Its plane pointers still refer to
  // the rig's input buffers, which the next load() overwrites.
  coded.push_back(pic);
  rc_counters.push_back(rc.controller.counters);
  weighted_pictures += pic.weights_used ? 1 : 0;
  // The pointers are read after encoding because the buffer may have moved while growing. The
  // whole buffer is appended, so it must hold this picture alone.
  stream.insert(stream.end(), output.buffer, output.write_ptr);
  keep_recon(view, poc);
  ref_finish_picture(&store, view);
  ++pictures;
}

// Both fields share one load() of the interleaved frame, and one raw frame is kept for the pair.
// Unlike code(), this adds nothing to `coded`, `rc_counters` or `alpha_recon`.
void Rig::code_fields(const picture_coder::Frame& f, PictureType first_type,
                      PictureType second_type, bool idr, bool reference, int poc, int frame_num) {
  load(f);
  if (!in_alpha.empty()) load_alpha(f);
  if (idr) ++idr_count;
  PictureView* first_view = nullptr;
  for (int fld = 0; fld < 2; ++fld) {
    CodingPicture pic{};
    pic.type = fld == 0 ? first_type : second_type;
    // Only the first field carries the IDR and buffering-period flags; the second field of an IDR
    // frame is coded as a non-IDR picture with the same idr_pic_id.
    pic.flags = (fld == 0 ? uint32_t(kPicTopField | kPicFirstField) : uint32_t(kPicBottomField)) |
                (reference ? uint32_t(kPicReference) : 0u) |
                (idr && fld == 0 ? uint32_t(kPicIdr | kPicBufferingPeriod) : 0u);
    // Here `poc` counts frames: 3 gives POC 6 for the top field and 7 for the bottom one.
    pic.poc = 2 * poc + fld;
    pic.verdict = verdict;
    pic.slot = slot;
    pic.frame_num = uint32_t(frame_num);
    pic.idr_pic_id = uint32_t(idr_count & 1);
    pic.display_field_number = 2 * (poc / 2) + fld;
    pic.coding_position = 2 * pictures + fld;
    pic.mb_geometry = &pc->mb_geometry;
    pic.luma_geometry = &pc->luma_geometry;
    pic.chroma_geometry = pc->params.ChromaFormat != 0 ? &pc->chroma_geometry : nullptr;
    set_planes(this, &pic, uint32_t(fld));
    if (!in_alpha.empty()) {
      const PlaneGeometry& lg = pc->luma_geometry;
      pic.plane_alpha = in_alpha.data() + size_t(lg.border) * (2 * lg.stride + 1) +
                        (fld ? lg.stride : 0);
    }
    PictureView* view = ref_begin_picture(&store, pic.flags);
    ASSERT_NE(view, nullptr);
    // Kept because the frame view with both fields is reached through this view's buffer after the
    // loop.
    if (fld == 0) first_view = view;
    ref_prepare_lists(&store, view, &pic);
    au_encode_picture(&au, &pic, view, 1, 0);
    ASSERT_EQ(au.output_failed, 0);
    stream.insert(stream.end(), output.buffer, output.write_ptr);
    ref_finish_picture(&store, view);
  }
  // The frame of both fields: the first field's view at frame stride.
  keep_recon(first_view->buffer->frame_view, 2 * poc);
  // Counted once per frame: the fields take coding positions 2n and 2n + 1, and the next picture
  // starts at 2n + 2, as after code().
  ++pictures;
}

}  // namespace au_rig
