// Video types 7, 8, 9, 14 and 64 carry a picture parameter set before every picture whose default
// reference counts are the picture's own list counts (0 for an I picture), so that no slice
// overrides them; other types write it at IDR pictures only and their slices override. Read back
// by ffmpeg's header trace, and every stream decodes to the reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/trace_fields.h"
#include "common/au_rig.h"
#include "common/test_util.h"

namespace {

struct Cell {
  const char* name;
  int video_type;
  int entropy;      // 0 CAVLC, 1 CABAC
  int interlace;    // InterlaceMode: 0 frames, 1 field pictures, 2 MBAFF
  int b_frames;     // 0: I P P P, 1: I P B P B in coding order
  int ref_frames;   // NumRefFrames
  int constrained;  // ConstrainedME
};

const Cell kCells[] = {
    {"type 7, frames with B", 7, 0, 0, 1, 2, 0},
    {"type 8, field pictures with B", 8, 1, 1, 1, 2, 0},
    {"type 9, MBAFF with B", 9, 1, 2, 1, 2, 0},
    {"type 14, B with constrained motion search", 14, 0, 0, 1, 3, 1},
    {"type 64, growing P lists", 64, 1, 0, 0, 3, 0},
    {"type 0, the set at IDR only", 0, 0, 0, 1, 2, 0},
};

int64_t field(const trace::Unit& u, const std::string& name) {
  for (const trace::Field& f : u.fields)
    if (f.first == name) return f.second;
  return -1;
}

}  // namespace

TEST(AccessUnitPpsRefCounts, TheSetBeforeEachPictureCarriesItsListCounts) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
      p.VideoType = c.video_type;
      p.EntropyMode = c.entropy;
      p.InterlaceMode = c.interlace;
      p.NumRefFrames = c.ref_frames;
      p.BFramesCount = c.b_frames;
      p.ConstrainedME = c.constrained;
      p.DeblockMode = 0;
      // Non-reference pictures are deblocked only when their quality is measured.
      p.CalcQuality = 1;
    }, 2);
    ASSERT_TRUE(rig.ready);
    const int pictures = 5;
    int frame_num = 0;
    for (int k = 0; k < pictures; ++k) {
      // Coding order I0 P2 B1 P4 B3 with B pictures.
      const bool anchor = c.b_frames == 0 || k == 0 || (k & 1) != 0;
      const int display = c.b_frames == 0 ? k : (anchor ? k + 1 : k - 1);
      const PictureType type = k == 0 ? kPictureI : (anchor ? kPictureP : kPictureB);
      const picture_coder::Frame f = rig.content(uint32_t(50 + k));
      const int poc = 2 * (k == 0 ? 0 : display);
      if (c.interlace == 1) {
        rig.code_fields(f, type, type == kPictureI ? kPictureP : type, k == 0, anchor, poc,
                        frame_num);
      } else {
        rig.code(f, type, k == 0, anchor, poc, frame_num);
      }
      if (anchor) ++frame_num;
      if (::testing::Test::HasFatalFailure()) return;
    }

    std::string log;
    trace::run(rig.stream, &log);
    // The units of the packets, without the parameter sets ffmpeg lifts out as extradata first.
    const size_t packets = log.find("] Packet:");
    ASSERT_NE(packets, std::string::npos) << log;
    const std::vector<trace::Unit> units = trace::parse(log.substr(log.rfind('\n', packets) + 1));
    EXPECT_EQ(log.find("Failed to read"), std::string::npos) << log;
    const bool per_picture = c.video_type != 0;
    int sets = 0, slices = 0, overrides = 0;
    int64_t l0 = -1, l1 = -1;
    size_t coded = 0;
    for (const trace::Unit& u : units) {
      if (u.title.find("Picture Parameter Set") != std::string::npos) {
        ++sets;
        l0 = field(u, "num_ref_idx_l0_default_active_minus1");
        l1 = field(u, "num_ref_idx_l1_default_active_minus1");
        continue;
      }
      if (u.title.find("Slice") == std::string::npos) continue;
      ++slices;  // one slice per picture
      const int64_t type = field(u, "slice_type") % 5;  // 0 P, 1 B, 2 I
      if (type == 2) {
        if (per_picture) {
          EXPECT_EQ(l0, 0) << "the set of an I picture, slice " << slices;
          EXPECT_EQ(l1, 0) << "the set of an I picture, slice " << slices;
        }
        continue;
      }
      overrides += int(field(u, "num_ref_idx_active_override_flag"));
      // Frame pictures: the defaults are the counts the reference store gave the picture.
      if (per_picture && c.interlace != 1) {
        while (coded < rig.coded.size() && rig.coded[coded].type == kPictureI) ++coded;
        ASSERT_LT(coded, rig.coded.size());
        const CodingPicture& pic = rig.coded[coded++];
        EXPECT_EQ(l0 + 1, pic.list_counts[0]) << "slice " << slices;
        if (type == 1) {
          EXPECT_EQ(l1 + 1, pic.list_counts[1]) << "slice " << slices;
        }
      }
    }
    const int coded_pictures = c.interlace == 1 ? 2 * pictures : pictures;
    EXPECT_EQ(slices, coded_pictures) << log.substr(0, 4000);
    EXPECT_EQ(sets, per_picture ? coded_pictures : 1);
    if (per_picture) {
      EXPECT_EQ(overrides, 0) << "slices override the counts of their picture's set";
    } else {
      EXPECT_GT(overrides, 0) << "the sequence's defaults fit every picture; the control shows nothing";
    }
    if (c.constrained != 0) {
      // One reference per list in B frame pictures.
      for (const CodingPicture& pic : rig.coded)
        if (pic.type == kPictureB) {
          EXPECT_EQ(pic.list_counts[0], 1);
        }
    }

    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const std::vector<uint8_t> want = rig.raw_recon();
    ASSERT_EQ(d.frames.size(), want.size());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the reconstruction";
  }
}
