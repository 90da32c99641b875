// The multipass statistics file: a first pass writes it, a second pass reads it whole and
// refuses anything malformed with a clear error before encoding; skip counts and record limits;
// the plan survives the re-creation of rate control at an IDR picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "common/rc_synthetic.h"
#include "common/test_util.h"
#include "params/rc_sources.h"
#include "pipeline/multipass_stats.h"
#include "pipeline/rate_control.h"

namespace {

// Runs synthetic first passes to get real statistics files, then checks what a second-pass rate
// control makes of them when they are intact, damaged, cut short or already being rewritten. The
// helpers write a file through a complete run, patch single 32-bit fields in a memory copy, and
// create a throwaway second-pass RateControl whose outcome they copy out. The later tests drive a
// RateControl by hand, picture by picture: get the QP, begin the picture, code its slice if there
// is one, end the picture. The host-buffer test feeds the same bytes through memory in place of a
// file.
constexpr int kFrames = 120;

// Both passes start from this setup, so a second pass differs from the run that wrote the file
// only in what the caller changes afterwards. An empty file name is used when the statistics go
// through host buffers.
rc_synth::Setup first_pass_setup(const std::string& file) {
  rc_synth::Setup s;
  s.content = rc_synth::Content::kSceneCuts;
  s.frames = kFrames;
  s.rc_mode = 1;
  s.pass = 1;
  s.stat_file = file;
  return s;
}

// The file stays on disk after its bytes are returned, so the caller removes it. The status check
// has to be EXPECT, because an ASSERT cannot return from a function with a result; after a failed
// run the read still takes place.
std::vector<uint8_t> first_pass_file(const std::string& file, int width = 640, int height = 368) {
  rc_synth::Setup s = first_pass_setup(file);
  s.width = width;
  s.height = height;
  const rc_synth::Run run = rc_synth::run(s);
  EXPECT_EQ(run.status, 0) << run.error;
  return test_util::read_file(file);
}

// Records follow the header back to back, each 68 bytes, that is 17 fields of 4 bytes numbered
// from 0. Field 16 of record 8 thus starts 8 * 68 + 64 = 608 bytes after the header. Nothing
// checks the bounds, so the buffer must already hold the record.
void set_field(std::vector<uint8_t>* b, int record, int field, int32_t value) {
  std::memcpy(b->data() + kStatsHeaderSize + 68 * static_cast<size_t>(record) +
                  4 * static_cast<size_t>(field),
              &value, 4);
}

// Uses the same layout as set_field, and lets a case derive its bad value from what the first pass
// really wrote, such as the count plus one.
int32_t get_field(const std::vector<uint8_t>& b, int record, int field) {
  int32_t v;
  std::memcpy(&v,
              b.data() + kStatsHeaderSize + 68 * static_cast<size_t>(record) +
                  4 * static_cast<size_t>(field),
              4);
  return v;
}

// A second-pass rate control over `file`; returns rc_create's result and the message.
struct Created {
  int status;
  // A copy of the text, since the RateControl that held it is gone when the caller looks at it.
  std::string error;
  // The pass in force after creation, which can be 1 although pass 2 was asked for.
  int pass;
  // The number of records kept for planning, after the skip count and the limit.
  int plan;
};

// A limit of 0 keeps all records after the skipped ones. The picture size is left at the setup's
// default, which is why a file made at another size is refused.
Created second_pass(const std::string& file, int skip = 0, int limit = 0) {
  rc_synth::Setup s = first_pass_setup(file);
  s.pass = 2;
  auto ctx = rc_synth::make_context(s);
  ctx->params.StatsFirstRecord = skip;
  ctx->params.StatsRecordCount = limit;
  const RateControlSources src = set_rate_control_sources(ctx.get());
  auto rc = std::make_unique<RateControl>();
  // The order matters: a braced list is evaluated from left to right, so rc_create has run before
  // the error, pass and plan count are read. Reordering the members of Created would read them too
  // early.
  Created c{rc_create(rc.get(), &src), rc->error, rc_pass(rc.get()),
            rc->controller.stats.plan_count};
  // Runs after a failed creation as well, so rc_destroy must cope with a RateControl whose
  // rc_create returned -1.
  rc_destroy(rc.get());
  return c;
}

TEST(StatsFile, FirstPassWritesHeaderAndOneRecordPerPicture) {
  const std::string file = test_util::temp_path("stats_written.log");
  const std::vector<uint8_t> b = first_pass_file(file);
  // With 120 pictures the records take 68 * 120 = 8160 bytes after the header. This has to stop
  // the test on a mismatch, because the next lines index into the header.
  ASSERT_EQ(b.size(), kStatsHeaderSize + 68u * kFrames);
  EXPECT_EQ(std::memcmp(b.data(), "AVCS", 4), 0);
  // The version and the record size are 16-bit values with the low byte first.
  EXPECT_EQ(b[4] | (b[5] << 8), 7);
  EXPECT_EQ(b[6] | (b[7] << 8), 68);
  const Created c = second_pass(file);
  EXPECT_EQ(c.status, 0) << c.error;
  EXPECT_EQ(c.pass, 2);
  EXPECT_EQ(c.plan, kFrames);
  std::remove(file.c_str());
}

TEST(StatsFile, MalformedFilesGiveAClearErrorAtCreation) {
  const std::string good_file = test_util::temp_path("stats_good.log");
  const std::vector<uint8_t> good = first_pass_file(good_file);
  // The edits below index the buffer unchecked, so an empty file must end the test here.
  ASSERT_FALSE(good.empty());
  const std::string small_file = test_util::temp_path("stats_small.log");
  // A well-formed file from a 320x240 run, which has 20 x 15 = 300 macroblocks per picture; the
  // 640x368 one has 40 x 23 = 920.
  const std::vector<uint8_t> other_size = first_pass_file(small_file, 320, 240);
  std::remove(good_file.c_str());
  std::remove(small_file.c_str());

  struct Case {
    const char* what;
    // A std::function, not a plain function pointer, because the last case captures other_size by
    // reference.
    std::function<void(std::vector<uint8_t>*)> spoil;
    const char* message;  // part of the error text
  };
  // Record and field numbers count from 0. Cutting 10 bytes leaves 8150 after the header, which is
  // 119 whole records and 58 bytes of the last, hence "truncated". A bare header has no partial
  // record and is reported as too few, just like an empty file.
  const Case cases[] = {
      {"truncated record", [](auto* b) { b->resize(b->size() - 10); }, "truncated"},
      {"header only", [](auto* b) { b->resize(kStatsHeaderSize); }, "too few"},
      {"empty", [](auto* b) { b->clear(); }, "too few"},
      {"wrong magic", [](auto* b) { (*b)[0] = 'X'; }, "magic"},
      {"wrong version", [](auto* b) { (*b)[4] = 6; }, "version"},
      {"wrong record size", [](auto* b) { (*b)[6] = 64; }, "record size"},
      {"picture type 7", [](auto* b) { set_field(b, 5, 0, 7); }, "picture type 7"},
      {"negative picture type", [](auto* b) { set_field(b, 5, 0, -1); }, "picture type -1"},
      {"pic_struct 9", [](auto* b) { set_field(b, 3, 2, 9); }, "pic_struct 9"},
      {"field count against pic_struct", [](auto* b) { set_field(b, 3, 7, 3); }, "field count"},
      {"QP 60", [](auto* b) { set_field(b, 4, 4, 60); }, "QP 60"},
      {"picture number repeated", [](auto* b) { set_field(b, 4, 5, get_field(*b, 3, 5)); },
       "coding order"},
      {"picture number far ahead", [](auto* b) { set_field(b, 9, 5, 100000); }, "coding order"},
      {"picture number beyond the records",
       [](auto* b) { set_field(b, kFrames - 1, 5, kFrames + 2); }, "coding order"},
      {"negative picture number", [](auto* b) { set_field(b, 0, 5, -1); }, "coding order"},
      {"zero bits",
       [](auto* b) {
         // All three bit counts are cleared together, so that the record has none left in any of
         // them.
         for (int f : {10, 11, 12}) set_field(b, 6, f, 0);
       },
       "no bits"},
      {"negative bits", [](auto* b) { set_field(b, 6, 10, -5000); }, "negative bit"},
      {"bits beyond a picture",
       [](auto* b) {
         // The three counts add up to 6442450941, which does not fit in 32 bits, so code that sums
         // them needs a wider type.
         for (int f : {10, 11, 12}) set_field(b, 6, f, 0x7fffffff);
       },
       "more than"},
      {"macroblock count", [](auto* b) { set_field(b, 8, 13, get_field(*b, 8, 13) + 1); },
       "macroblocks"},
      {"detail ratio 101", [](auto* b) { set_field(b, 8, 16, 101); }, "detail ratio"},
      {"no picture structure", [](auto* b) { set_field(b, 8, 3, 0x8); }, "flags"},
      {"file of another picture size", [&](auto* b) { *b = other_size; }, "another size"},
  };
  const std::string file = test_util::temp_path("stats_bad.log");
  for (const Case& c : cases) {
    // Each case starts from the intact bytes, so damage does not add up from one case to the next.
    std::vector<uint8_t> b = good;
    c.spoil(&b);
    // All cases share one path; going on after a failed write would test the file of the case
    // before.
    ASSERT_TRUE(test_util::write_file(file, b));
    const Created r = second_pass(file);
    EXPECT_EQ(r.status, -1) << c.what;
    EXPECT_NE(r.error.find("H.264/AVC Error: second pass: statistics file"), std::string::npos)
        << c.what << ": " << r.error;
    // The specific text is checked as well as the common prefix, so a file refused for some other
    // reason does not pass.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.what << ": " << r.error;
  }
  std::remove(file.c_str());
  const Created missing = second_pass(test_util::temp_path("stats_missing.log"));
  EXPECT_EQ(missing.status, -1);
  EXPECT_NE(missing.error.find("cannot open"), std::string::npos) << missing.error;
}

TEST(StatsFile, SkipCountAndRecordLimit) {
  const std::string file = test_util::temp_path("stats_cut.log");
  first_pass_file(file);
  struct Case {
    int skip, limit;
    int pass, plan;
  };
  // Skipping 2 of 120 records leaves 118. Skipping 120 or 125 leaves none, and that is no error:
  // creation succeeds with an empty plan and falls back to pass 1.
  const Case cases[] = {
      {2, 0, 2, kFrames - 2},  // picture numbers shifted down by two; a cut mini-GOP is allowed
      {0, 30, 2, 30},          // only the first records are planned
      {kFrames, 0, 1, 0},      // nothing left: runs as a first pass
      {kFrames + 5, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const Created r = second_pass(file, c.skip, c.limit);
    EXPECT_EQ(r.status, 0) << c.skip << "/" << c.limit << ": " << r.error;
    EXPECT_EQ(r.pass, c.pass) << c.skip << "/" << c.limit;
    EXPECT_EQ(r.plan, c.plan) << c.skip << "/" << c.limit;
  }
  std::remove(file.c_str());
}

// The statistics are read whole before the second pass rewrites its file, and a re-creation at
// an IDR picture goes on from what was read then, not from the half-rewritten file.
TEST(StatsFile, SecondPassNeverReadsBackWhatItWrites) {
  const std::string file = test_util::temp_path("stats_rewrite.log");
  first_pass_file(file);
  rc_synth::Setup s = first_pass_setup(file);
  s.pass = 2;
  auto ctx = rc_synth::make_context(s);
  const RateControlSources src = set_rate_control_sources(ctx.get());
  auto rc = std::make_unique<RateControl>();
  ASSERT_EQ(rc_create(rc.get(), &src), 0) << rc->error;
  ASSERT_EQ(rc->controller.stats.plan_count, kFrames);
  // Code a few pictures: the first one truncates the file and starts it again.
  const int coded = 7;
  for (int k = 0; k < coded; ++k) {
    const CodingPicture pic = rc_synth::frame_in_order(
        k == 0 ? kPictureI : kPictureP, k, k == 0 ? kPicIdr | kPicBufferingPeriod : 0u);
    // The same QP goes into the slice's sum and into rc_end_picture, so the two agree.
    const int q = rc_get_picture_qp(rc.get(), &pic);
    rc_begin_picture(rc.get());
    CodingCounters slice;
    rc_begin_slice(rc.get(), &slice);
    // The counters are filled only after rc_begin_slice has been given them.
    slice.residual_bits = 30000;
    slice.header_bits = 5000;
    slice.intra_mbs = static_cast<uint32_t>(src.frame_mbs);
    // The sum over all macroblocks, so dividing it by their number gives q again.
    slice.qp_sum = q * src.frame_mbs;
    rc_end_slice(rc.get(), &slice);
    rc_end_picture(rc.get(), &pic, 36000, q);
  }
  // The plan moves on by one record per coded picture, here 7.
  EXPECT_EQ(rc->controller.stats.plan_index, coded);
  const Created reread = second_pass(file);
  EXPECT_EQ(reread.status, -1) << "the file now holds only what this pass wrote so far";

  rc_release_for_update(rc.get());
  rc_recreate_after_update(rc.get());
  EXPECT_EQ(rc->status, 0) << rc->error;
  EXPECT_EQ(rc_pass(rc.get()), 2);
  // Of the 120 records, the 7 already used are dropped and 113 remain.
  EXPECT_EQ(rc->controller.stats.plan_count, kFrames - coded);
  // The last picture is still found under its original number 119, although fewer records than
  // that are left; a re-creation does not renumber them.
  EXPECT_NE(rc_pass_record(rc.get(), kFrames - 1), nullptr);
  rc_destroy(rc.get());
  std::remove(file.c_str());
}

// Field pairs: picture numbers 2 x frame (+ 1 for the second field) and half a frame's
// macroblocks per record; the second pass finds every field by its number.
TEST(StatsFile, FieldPicturesRoundTrip) {
  const std::string file = test_util::temp_path("stats_fields.log");
  rc_synth::Setup s = first_pass_setup(file);
  auto ctx = rc_synth::make_context(s);
  const RateControlSources src = set_rate_control_sources(ctx.get());
  auto rc = std::make_unique<RateControl>();
  ASSERT_EQ(rc_create(rc.get(), &src), 0) << rc->error;
  const int frames = 12;
  for (int k = 0; k < 2 * frames; ++k) {
    // For k = 5 this is the second field of frame 2, whose display number is 2 * 2 + 1 = 5.
    const int frame = k / 2;
    const bool first = k % 2 == 0;
    CodingPicture pic{};
    pic.type = frame == 0 ? (first ? kPictureI : kPictureP) : kPictureP;
    pic.flags = (first ? kPicTopField | kPicFirstField : kPicBottomField) | kPicReference |
                (k == 0 ? kPicIdr | kPicBufferingPeriod : 0u);
    pic.display_field_number = 2 * frame + (first ? 0 : 1);
    pic.decode_field_number = k;
    pic.display_position = k;
    // One field per picture, where the frame pictures below use 2. It has to fit pic_struct, since
    // the reader refuses a mismatch.
    pic.field_count = 1;
    pic.pic_struct = first ? 1 : 2;
    pic.cpb_removal_delay = k;
    pic.removal_bound = k + 1;
    pic.analysis_sums[0] = pic.analysis_sums[3] = 50000;
    const int q = rc_get_picture_qp(rc.get(), &pic);
    rc_begin_picture(rc.get());
    CodingCounters slice;
    rc_begin_slice(rc.get(), &slice);
    slice.residual_bits = 20000;
    slice.header_bits = 3000;
    slice.intra_mbs = static_cast<uint32_t>(src.frame_mbs / 2);
    slice.qp_sum = q * src.frame_mbs / 2;
    rc_end_slice(rc.get(), &slice);
    rc_end_picture(rc.get(), &pic, 24000, q);
  }
  // The first pass is closed before the same object opens the file again for the second.
  rc_destroy(rc.get());
  s.pass = 2;
  ctx = rc_synth::make_context(s);
  // The sources are taken again because the old context has been replaced; src serves only for its
  // macroblock count from here on.
  const RateControlSources src2 = set_rate_control_sources(ctx.get());
  ASSERT_EQ(rc_create(rc.get(), &src2), 0) << rc->error;
  EXPECT_EQ(rc->controller.stats.plan_count, 2 * frames);
  for (int n = 0; n < 2 * frames; ++n) {
    const StatsRecord* r = rc_pass_record(rc.get(), n);
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(r->pic_struct, n % 2 == 0 ? 1 : 2);
    EXPECT_EQ(r->intra_mbs, src.frame_mbs / 2);
  }
  // Numbers 0 to 23 exist, so 24 has no record.
  EXPECT_EQ(rc_pass_record(rc.get(), 2 * frames), nullptr);
  rc_destroy(rc.get());
  std::remove(file.c_str());
}

TEST(StatsFile, HostStatisticsObject) {
  const std::string file = test_util::temp_path("stats_host.log");
  std::vector<uint8_t> bytes = first_pass_file(file);
  // With the file gone, the plan can come only from the bytes in memory.
  std::remove(file.c_str());
  rc_synth::Setup s = first_pass_setup("");
  s.pass = 2;
  auto ctx = rc_synth::make_context(s);
  ctx->params.HostStatsData = bytes.data();
  ctx->params.HostStatsSize = static_cast<uint32_t>(bytes.size());
  const RateControlSources src = set_rate_control_sources(ctx.get());
  auto rc = std::make_unique<RateControl>();
  EXPECT_EQ(rc_create(rc.get(), &src), 0) << rc->error;
  EXPECT_EQ(rc->controller.stats.plan_count, kFrames);
  rc_destroy(rc.get());
  // Three bytes less cut the last record to 65. The sources are not rebuilt, so the test relies on
  // rc_create seeing the changed parameter through src.
  ctx->params.HostStatsSize -= 3;
  EXPECT_EQ(rc_create(rc.get(), &src), -1);
  EXPECT_NE(std::string(rc->error).find("host statistics"), std::string::npos) << rc->error;
  rc_destroy(rc.get());

  // A first pass hands every record to the host's buffer with its length, the header before
  // the first.
  s = first_pass_setup("");
  ctx = rc_synth::make_context(s);
  // Larger than any single write checked here, the longest being 76 bytes.
  std::vector<uint8_t> host(1024);
  uint32_t length = 0;
  ctx->params.HostStatsRecord = host.data();
  ctx->params.HostStatsRecordLength = &length;
  const RateControlSources src1 = set_rate_control_sources(ctx.get());
  ASSERT_EQ(rc_create(rc.get(), &src1), 0) << rc->error;
  CodingPicture pic{};
  pic.type = kPictureI;
  pic.flags = kPicFrame | kPicReference | kPicIdr | kPicBufferingPeriod;
  pic.field_count = 2;
  const int q = rc_get_picture_qp(rc.get(), &pic);
  rc_begin_picture(rc.get());
  rc_end_picture(rc.get(), &pic, 50000, q);
  // 8 bytes of header plus the 68 of the first record.
  EXPECT_EQ(length, 76u);
  EXPECT_EQ(std::memcmp(host.data(), "AVCS", 4), 0);
  pic.type = kPictureP;
  pic.flags = kPicFrame | kPicReference;
  // Picture numbers count fields, so the second frame has number 2.
  pic.display_field_number = pic.decode_field_number = 2;
  rc_get_picture_qp(rc.get(), &pic);
  rc_begin_picture(rc.get());
  rc_end_picture(rc.get(), &pic, 20000, q);
  // Only the record this time: the length is that of the latest write, not a running total.
  EXPECT_EQ(length, 68u);
  rc_destroy(rc.get());
}

}  // namespace
