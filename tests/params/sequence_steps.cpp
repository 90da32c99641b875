// Steps of the sequence derivation, one at a time: frame structure and cropping by chroma format
// and field coding, and the VUI steps, of which exactly one applies to a video type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/profile_ids.h"
#include "params/parameter_context.h"

namespace {

std::unique_ptr<ParameterContext> context(uint32_t w, uint32_t h, int32_t chroma, int32_t interlace) {
  auto c = std::make_unique<ParameterContext>();
  std::memset(c.get(), 0, sizeof(ParameterContext));
  set_default_params(nullptr, &c->params, &c->frame);
  c->frame.Width = w;
  c->frame.Height = h;
  c->params.ChromaFormat = chroma;
  c->params.InterlaceMode = interlace;
  set_derive_geometry(c.get());
  return c;
}

TEST(SequenceSteps, FrameStructureAndCropping) {
  const struct {
    uint32_t w, h;
    int32_t chroma, interlace;
    int32_t height_units, cropping, right, bottom;
  } cases[] = {
      {1920, 1080, 1, 0, 68, 1, 0, 4},  // 1088 coded rows, 4:2:0 frame: two rows a unit
      {1920, 1080, 1, 2, 34, 1, 0, 2},  // 32-row alignment in map units of pairs; four rows a unit
      {1920, 1080, 2, 0, 68, 1, 0, 8},  // 4:2:2: one row a unit
      {1914, 1088, 1, 0, 68, 1, 3, 0},  // six columns, two a unit
      {1280, 720, 1, 0, 45, 0, 0, 0},
  };
  for (const auto& k : cases) {
    auto c = context(k.w, k.h, k.chroma, k.interlace);
    seq_frame_structure(c.get());
    seq_cropping(c.get());
    const SeqParameterSet& s = c->sps;
    EXPECT_EQ(s.frame_mbs_only_flag, k.interlace == 0 ? 1 : 0) << k.w << "x" << k.h;
    EXPECT_EQ(s.pic_height_in_map_units_minus1 + 1, k.height_units) << k.w << "x" << k.h;
    EXPECT_EQ(s.frame_cropping_flag, k.cropping) << k.w << "x" << k.h;
    EXPECT_EQ(s.frame_crop_right_offset, k.right) << k.w << "x" << k.h;
    EXPECT_EQ(s.frame_crop_bottom_offset, k.bottom) << k.w << "x" << k.h;
  }
}

TEST(SequenceSteps, OneVuiStepAppliesToEachVideoType) {
  for (int32_t type : {0, kVideoTypeIntraClass50, kVideoTypeIntraClass100}) {
    auto c = context(1920, 1080, 1, 0);
    c->params.VideoType = type;
    c->params.UseNalHRD = 1;
    const SeqParameterSet before = c->sps;
    seq_vui_intra_class(c.get());
    const bool intra_changed = std::memcmp(&before, &c->sps, sizeof before) != 0;
    EXPECT_EQ(intra_changed, is_intra_class(type)) << type;
    auto d = context(1920, 1080, 1, 0);
    d->params.VideoType = type;
    d->params.UseNalHRD = 1;
    seq_vui_flags(d.get());
    EXPECT_EQ(d->sps.vui.nal_hrd_parameters_present_flag, is_intra_class(type) ? 0 : 1) << type;
    EXPECT_EQ((d->params.SeiMessages & 2) != 0, !is_intra_class(type)) << type;
  }
}

}  // namespace
