// Access units with an alpha (auxiliary) picture: the stream decodes in ffmpeg without a message
// (it skips the auxiliary slices) to the primary reconstruction; the primary picture's slices,
// QP figures and rate-control counters are those of the same picture coded without alpha; and
// the alpha reconstruction is coded and deblocked with its own records, exactly as the same
// plane coded as a monochrome primary picture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/au_rig.h"
#include "common/test_util.h"

namespace {

struct Cell {
  const char* name;
  int entropy;  // 0 CAVLC, 1 CABAC
  int slices;
  int deblock;  // DeblockMode
  int rc_mode;  // 0 constant QP, else a rate-controlled mode
};

// Deblocking in the loop (one slice) and by the post pass (two slices).
const Cell kCells[] = {
    {"cavlc one slice deblocked in the loop", 0, 1, 0, 0},
    {"cabac two slices deblocked by the post pass", 1, 2, 0, 0},
    {"cavlc two slices, rate controlled", 0, 2, 0, 1},
};

void edit_for(const Cell& c, EncoderParams& p) {
  p.EntropyMode = c.entropy;
  p.SliceArgument = c.slices;
  p.DeblockMode = c.deblock;
  p.NumRefFrames = 2;
  if (c.rc_mode != 0) {
    p.RCMode = c.rc_mode;
    // Each picture coded once: the alpha picture's bits count against the access unit, so a
    // re-quantised picture would not be comparable with one coded without alpha.
    p.LiveMode = 1;
    p.AvgBitrate = 400000;
    p.CpbSize = 800000;
  }
}

// The NAL units of an Annex B stream without the auxiliary slices (19) and the parameter set
// extension (13) that only a stream with alpha carries.
std::vector<std::vector<uint8_t>> primary_units(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the next start code's leading zero
    const int type = s[starts[k]] & 31;
    if (type == 19 || type == 13) continue;
    units.emplace_back(s.begin() + ptrdiff_t(starts[k]), s.begin() + ptrdiff_t(end));
  }
  return units;
}

}  // namespace

TEST(AccessUnitAlpha, PrimaryUnchangedAndAlphaCodedWithItsOwnRecords) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig with_alpha(64, 64, [&](EncoderParams& p) {
      edit_for(c, p);
      p.AuxFormatIdc = 1;
    }, 2);
    au_rig::Rig without(64, 64, [&](EncoderParams& p) { edit_for(c, p); }, 2);
    au_rig::Rig mono(64, 64, [&](EncoderParams& p) {
      edit_for(c, p);
      p.ChromaFormat = 0;
    }, 2);
    ASSERT_TRUE(with_alpha.ready && without.ready && mono.ready);
    const int pictures = 3;  // I P P
    for (int k = 0; k < pictures; ++k) {
      const picture_coder::Frame f = with_alpha.content(uint32_t(11 + k));
      const picture_coder::Frame a = mono.content(uint32_t(40 + 3 * k));
      const PictureType type = k == 0 ? kPictureI : kPictureP;
      with_alpha.alpha_source = &a;
      with_alpha.code(f, type, k == 0, true, 2 * k, k);
      without.code(f, type, k == 0, true, 2 * k, k);
      mono.code(a, type, k == 0, true, 2 * k, k);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const std::vector<uint8_t>& s = with_alpha.stream;
    int aux_units = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 31) == 19) ++aux_units;
    EXPECT_EQ(aux_units, pictures * c.slices);

    const test_util::DecodeResult d = test_util::ffmpeg_decode(s, with_alpha.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const std::vector<uint8_t> want = with_alpha.raw_recon();
    ASSERT_EQ(d.frames.size(), want.size());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the primary reconstruction";

    // The first picture meets rate control in the same state in both encoders; with constant
    // QP every picture does.
    const size_t same = c.rc_mode != 0 ? 1 : size_t(pictures);
    for (size_t k = 0; k < same; ++k) {
      SCOPED_TRACE(k);
      const CodingPicture& x = with_alpha.coded[k];
      const CodingPicture& y = without.coded[k];
      EXPECT_EQ(x.qp_min, y.qp_min);
      EXPECT_EQ(x.qp_max, y.qp_max);
      EXPECT_EQ(x.qp_average, y.qp_average);
      EXPECT_EQ(x.largest_slice, y.largest_slice);
      const CodingCounters& m = with_alpha.rc_counters[k];
      const CodingCounters& n = without.rc_counters[k];
      EXPECT_EQ(m.residual_bits, n.residual_bits);
      EXPECT_EQ(m.header_bits, n.header_bits);
      EXPECT_EQ(m.intra_mbs, n.intra_mbs);
      EXPECT_EQ(m.coded_inter_mbs, n.coded_inter_mbs);
      EXPECT_EQ(m.uncoded_inter_mbs, n.uncoded_inter_mbs);
      EXPECT_EQ(m.qp_sum, n.qp_sum);
    }
    if (c.rc_mode == 0) {
      EXPECT_TRUE(primary_units(s) == primary_units(without.stream))
          << "the primary slices differ from those coded without alpha";
      // The monochrome stream is right (ffmpeg) and its luma is the alpha reconstruction.
      const test_util::DecodeResult dm = test_util::ffmpeg_decode(mono.stream, mono.pix_fmt());
      EXPECT_TRUE(dm.log.empty()) << dm.log;
      EXPECT_TRUE(dm.frames == mono.raw_recon());
      ASSERT_EQ(with_alpha.alpha_recon.size(), size_t(pictures));
      for (int k = 0; k < pictures; ++k) {
        const std::vector<uint8_t>& r = mono.recon[size_t(k)];
        const std::vector<uint8_t> luma(r.begin(), r.begin() + 64 * 64);
        EXPECT_TRUE(with_alpha.alpha_recon[size_t(k)] == luma)
            << "alpha reconstruction of picture " << k << " differs";
      }
    }
  }
}

// A sequence of 10-bit samples has no alpha plane (it is imported and coded with 8-bit samples
// only, and the parameter check takes the alpha picture away): the access-unit encoder codes no
// alpha picture over the primary one, whose reconstruction stays the decoded picture.
TEST(AccessUnitAlpha, NoAlphaPictureAtTenBits) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  auto edit = [](EncoderParams& p) {
    p.BitDepthLuma = p.BitDepthChroma = 10;
    p.Profile = 110;
    p.NumRefFrames = 1;
  };
  au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
    edit(p);
    p.AuxFormatIdc = 1;
  }, 2);
  au_rig::Rig without(64, 64, edit, 2);
  ASSERT_TRUE(rig.ready && without.ready);
  for (int k = 0; k < 3; ++k) {
    const PictureType type = k == 0 ? kPictureI : kPictureP;
    rig.code(rig.content(uint32_t(5 + k)), type, k == 0, true, 2 * k, k);
    without.code(without.content(uint32_t(5 + k)), type, k == 0, true, 2 * k, k);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_TRUE(primary_units(rig.stream) == primary_units(without.stream));
  const std::vector<uint8_t>& s = rig.stream;
  int aux_units = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 31) == 19) ++aux_units;
  EXPECT_EQ(aux_units, 0);
  const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
  EXPECT_EQ(d.status, 0) << d.log;
  EXPECT_TRUE(d.log.empty()) << d.log;
  EXPECT_TRUE(d.frames == rig.raw_recon()) << "decoded pictures differ from the reconstruction";
}
