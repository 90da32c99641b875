// Parameter storage: staged updates between pictures and the profile rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "params/param_storage.h"

namespace {

// Checks how an edited parameter record reaches a running context. Each storage test builds a
// context with derived values, copies its live record, edits the copy and stages it.
// set_apply_picture_groups then lets through the fields that may change at the next picture, and
// set_apply_staged_update brings in the rest as at an IDR picture, derives the values again and
// runs the hooks, which count into this struct. The tests apply twice because the second call must
// find nothing left to do and clear update_pending. The last test runs the profile rules on a bare
// record, without a context.
struct Recreations {
  int released = 0;
  int recreated = 0;
};

// The hooks keep the raw pointer and the lambdas cast it back, so the counter object must outlive
// the hooks and really be a Recreations.
StagedUpdateHooks hooks_for(Recreations* r) {
  return StagedUpdateHooks{[](void* a) { ++static_cast<Recreations*>(a)->released; },
                           [](void* a) { ++static_cast<Recreations*>(a)->recreated; }, r};
}

// Starts from the initial values, changes only the picture size and stores it with a null
// parameter record, so the default parameters stay. Geometry, sequence and picture values are then
// derived in that order, which gives later updates something to be compared with.
std::unique_ptr<ParameterContext> live_context() {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  FrameInfo f = c->frame;
  f.Width = 1280;
  f.Height = 720;
  set_store_params(c.get(), nullptr, &f);
  set_derive_geometry(c.get());
  set_derive_sequence_values(c.get());
  set_derive_picture_values(c.get());
  return c;
}

TEST(ParamStorage, PerPictureGroupsApplyAtTheNextPicture) {
  auto c = live_context();
  Recreations rc;
  const StagedUpdateHooks hooks = hooks_for(&rc);
  EncoderParams next;
  // Starting from a copy of the live record makes the four edits below the only intended
  // differences.
  set_get_params(c.get(), &next, nullptr);
  next.SearchRange = 17;
  next.NumRefFrames = 2;
  next.DeblockMode = 1;
  next.Lambda = 99;
  set_stage_params(c.get(), &next, nullptr);
  // Three per-picture fields differ, yet the value is 1: it marks that something changed and is no
  // count of fields.
  EXPECT_EQ(c->groups_changed, 1u);
  EXPECT_EQ(c->update_pending, 1u);
  const int32_t refs = c->params.NumRefFrames;
  set_apply_picture_groups(c.get(), nullptr);
  EXPECT_EQ(c->params.SearchRange, 17);
  EXPECT_EQ(c->params.DeblockMode, 1);
  EXPECT_EQ(c->params.Lambda, 99);
  EXPECT_EQ(c->params.NumRefFrames, refs);  // waits for the IDR picture
  EXPECT_EQ(c->groups_changed, 0u);
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 1);
  EXPECT_EQ(c->params.NumRefFrames, 2);
  EXPECT_EQ(c->sps.num_ref_frames, 2);  // derived again
  EXPECT_EQ(rc.released, 1);
  EXPECT_EQ(rc.recreated, 1);
  // The next IDR picture finds nothing new and clears the flag.
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);
  EXPECT_EQ(c->update_pending, 0u);
  EXPECT_EQ(rc.recreated, 1);
}

TEST(ParamStorage, RateChangesWaitForTheIdrPicture) {
  auto c = live_context();
  Recreations rc;
  const StagedUpdateHooks hooks = hooks_for(&rc);
  EncoderParams next;
  set_get_params(c.get(), &next, nullptr);
  next.AvgBitrate = 1234567;
  // A checked record without the HRD lacks the picture timing bit, which the derivation adds
  // for pic_struct_present_flag.
  next.SeiMessages &= ~2;
  set_stage_params(c.get(), &next, nullptr);
  EXPECT_EQ(c->groups_changed, 0u);
  set_apply_picture_groups(c.get(), nullptr);
  EXPECT_NE(c->params.AvgBitrate, 1234567);
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 1);
  EXPECT_EQ(c->params.AvgBitrate, 1234567);
  // The live record has the bit again while the staged one still lacks it. That difference must
  // not count as a change, or the next call would return 1 and re-create once more.
  EXPECT_EQ(c->params.SeiMessages & 2, 2);
  EXPECT_EQ(rc.recreated, 1);
  // The next IDR picture finds the update applied: nothing is re-created again.
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);
  EXPECT_EQ(c->update_pending, 0u);
  EXPECT_EQ(rc.recreated, 1);
}

TEST(ParamStorage, IdenticalUpdateChangesNothing) {
  auto c = live_context();
  Recreations rc;
  const StagedUpdateHooks hooks = hooks_for(&rc);
  EncoderParams same;
  FrameInfo frame;
  set_get_params(c.get(), &same, &frame);
  set_stage_params(c.get(), &same, &frame);
  EXPECT_EQ(c->groups_changed, 0u);
  // A return of 0 goes with untouched hooks: staging alone sets off no re-creation, a real
  // difference is needed.
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);
  EXPECT_EQ(c->update_pending, 0u);
  EXPECT_EQ(rc.released, 0);
  // Staging only the frame words never brings back an empty parameter record.
  set_stage_params(c.get(), nullptr, &frame);
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);
  EXPECT_EQ(c->params.Profile, same.Profile);
}

TEST(ParamStorage, UpdatesNeverChangeWhatThePictureBuffersWereSizedFor) {
  auto c = live_context();
  Recreations rc;
  const StagedUpdateHooks hooks = hooks_for(&rc);
  // Taken by value before staging, so the comparison below sees any change to the live geometry.
  const PlaneGeometry luma = c->luma_geometry;
  EncoderParams next;
  FrameInfo frame;
  set_get_params(c.get(), &next, &frame);
  const EncoderParams live = next;
  frame.Width = 1920;
  frame.Height = 1080;
  next.ChromaFormat = 2;
  next.BitDepthLuma = 10;
  next.InterlaceMode = 1;  // 32-line alignment
  next.FrameMBsMode = 1;
  // Relative to the live value, so this edit is a real difference whatever the default is. It is
  // the one change here that must get through.
  next.QuantI = live.QuantI + 1;
  set_stage_params(c.get(), &next, &frame);
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 1);
  EXPECT_EQ(c->frame.Width, 1280u);
  EXPECT_EQ(c->frame.Height, 720u);
  EXPECT_EQ(std::memcmp(&c->luma_geometry, &luma, sizeof(luma)), 0);
  EXPECT_EQ(c->params.ChromaFormat, live.ChromaFormat);
  EXPECT_EQ(c->params.BitDepthLuma, live.BitDepthLuma);
  EXPECT_EQ(c->params.InterlaceMode, live.InterlaceMode);
  EXPECT_EQ(c->params.QuantI, live.QuantI + 1);  // the rest applies
  // 1280 / 16 - 1 = 79; had the staged width of 1920 reached the derivation, it would be 119.
  EXPECT_EQ(c->sps.pic_width_in_mbs_minus1, 1280 / 16 - 1);
  // The refused size and format fields must not stay behind as differences, or each IDR picture
  // would re-create again for nothing.
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);  // settled
  // A size change alone is dropped.
  frame.Width = 640;
  set_stage_params(c.get(), nullptr, &frame);
  EXPECT_EQ(set_apply_staged_update(c.get(), &hooks), 0);
  EXPECT_EQ(c->frame.Width, 1280u);
  EXPECT_EQ(c->update_pending, 0u);
}

TEST(ParamStorage, ProfileRules) {
  // The first row of numbers is the input, the second the return value and the fields as the rules
  // leave them. Baseline, for example, takes 2 B-frames and CABAC in and gives 1, 0 B-frames and
  // CAVLC.
  struct Case {
    const char* what;
    int32_t profile, b_frames, entropy, depth, chroma, lossless;
    int32_t result, b_after, entropy_after, depth_after, chroma_after, lossless_after;
  };
  const Case cases[] = {
      {"Baseline: no B-frames, no CABAC", 66, 2, 1, 8, 1, 0, 1, 0, 0, 8, 1, 0},
      {"Extended: no CABAC", 88, 2, 1, 8, 1, 0, 1, 2, 0, 8, 1, 0},
      {"Main at 10 bits", 77, 0, 1, 10, 1, 0, 1, 0, 1, 8, 1, 0},
      {"Main at 7 bits: raised without a change", 77, 0, 1, 7, 1, 0, 0, 0, 1, 8, 1, 0},
      {"High 10 keeps 10 bits, 4:2:2 dropped", 110, 0, 1, 10, 2, 0, 1, 0, 1, 10, 1, 0},
      {"High 4:2:2 keeps 4:2:2, drops lossless", 122, 0, 1, 10, 2, 1, 1, 0, 1, 10, 2, 0},
      {"High 4:4:4 keeps lossless", 144, 0, 1, 10, 3, 1, 0, 0, 1, 10, 3, 1},
  };
  for (const Case& c : cases) {
    EncoderParams p;
    FrameInfo f;
    // Fills in the fields that the table does not name.
    set_default_params(nullptr, &p, &f);
    p.Profile = c.profile;
    p.BFramesCount = c.b_frames;
    p.EntropyMode = c.entropy;
    p.BitDepthLuma = p.BitDepthChroma = c.depth;
    p.ChromaFormat = c.chroma;
    p.LosslessCompression = c.lossless;
    // Interlace and weighted prediction are switched off so that they cannot be the reason for a
    // reported change.
    p.InterlaceMode = 0;
    p.WeightedPred = p.WeightedBiPred = 0;
    // The result tells whether the rules took something away: 10 bits cut to 8 gives 1, while 7
    // bits raised to 8 gives 0.
    EXPECT_EQ(set_apply_profile_rules(&p), c.result) << c.what;
    EXPECT_EQ(p.BFramesCount, c.b_after) << c.what;
    EXPECT_EQ(p.EntropyMode, c.entropy_after) << c.what;
    EXPECT_EQ(p.BitDepthLuma, c.depth_after) << c.what;
    EXPECT_EQ(p.BitDepthChroma, c.depth_after) << c.what;
    EXPECT_EQ(p.ChromaFormat, c.chroma_after) << c.what;
    EXPECT_EQ(p.LosslessCompression, c.lossless_after) << c.what;
  }
}

}  // namespace
