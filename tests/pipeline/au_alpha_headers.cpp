// Slice headers of the alpha (auxiliary) picture: the alpha slices (nal_unit_type 19) of an access
// unit carry the same header as the primary picture's slices, with the same nal_ref_idc; the
// alpha picture of an IDR access unit is an IDR picture (idr_pic_id and the IDR form of the
// reference marking), and its prediction weight table has no chroma entries (the alpha picture
// is monochrome). Read back by a header parser here, and by ffmpeg's header trace where that
// reads them (it takes the auxiliary IDR rule, but not the monochrome weight table); the primary
// pictures decode in ffmpeg to the reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/trace_fields.h"
#include "common/au_rig.h"
#include "common/stream_units.h"
#include "common/test_util.h"

namespace {

using Nal = test_stream::ParsedNal;

using Fields = std::vector<std::pair<std::string, int64_t>>;

int32_t read_se(BitReader* r) {
  const uint32_t k = bs_reader_read_ue(r);
  return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

// slice_header() as H.264 7.3.3 gives it, with `idr` and `chroma` (ChromaArrayType != 0) as the
// caller derives them; chroma weight entries are named apart so that they can be left out.
Fields parse_slice_header(const Nal& n, const SeqParameterSet& sps, const PicParameterSet& pps,
                          bool idr, bool chroma) {
  BitReader r;
  bs_reader_init(&r, n.rbsp.data(), uint32_t(n.rbsp.size()));
  Fields f;
  auto ue = [&](const char* name) {
    const int64_t v = bs_reader_read_ue(&r);
    f.emplace_back(name, v);
    return v;
  };
  auto se = [&](const char* name) {
    const int64_t v = read_se(&r);
    f.emplace_back(name, v);
    return v;
  };
  auto u = [&](const char* name, uint32_t bits) {
    const int64_t v = bs_reader_read(&r, bits);
    f.emplace_back(name, v);
    return v;
  };
  ue("first_mb_in_slice");
  const int64_t type = ue("slice_type") % 5;
  ue("pic_parameter_set_id");
  u("frame_num", uint32_t(sps.log2_max_frame_num_minus4 + 4));
  int64_t field_pic = 0;
  if (!sps.frame_mbs_only_flag) {
    field_pic = u("field_pic_flag", 1);
    if (field_pic) u("bottom_field_flag", 1);
  }
  if (idr) ue("idr_pic_id");
  if (sps.pic_order_cnt_type == 0) {
    u("pic_order_cnt_lsb", uint32_t(sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps.pic_order_present_flag && !field_pic) se("delta_pic_order_cnt_bottom");
  }
  int64_t l0 = pps.num_ref_idx_l0_active_minus1, l1 = pps.num_ref_idx_l1_active_minus1;
  if (type == 1) u("direct_spatial_mv_pred_flag", 1);
  if (type == 0 || type == 1) {
    if (u("num_ref_idx_active_override_flag", 1)) {
      l0 = ue("num_ref_idx_l0_active_minus1");
      if (type == 1) l1 = ue("num_ref_idx_l1_active_minus1");
    }
    for (int list = 0; list < (type == 1 ? 2 : 1); ++list) {
      if (!u("ref_pic_list_reordering_flag", 1)) continue;
      for (int i = 0; i < 33 && !r.overrun; ++i)
        if (ue("reordering_of_pic_nums_idc") == 3) break;
        else ue("abs_diff_pic_num_minus1");
    }
  }
  if ((pps.weighted_pred_flag && type == 0) || (pps.weighted_bipred_idc == 1 && type == 1)) {
    ue("luma_log2_weight_denom");
    if (chroma) ue("chroma_log2_weight_denom");
    for (int list = 0; list < (type == 1 ? 2 : 1); ++list) {
      const int64_t entries = (list == 0 ? l0 : l1) + 1;
      for (int64_t i = 0; i < entries; ++i) {
        if (u("luma_weight_flag", 1)) {
          se("luma_weight");
          se("luma_offset");
        }
        if (!chroma) continue;
        if (u("chroma_weight_flag", 1))
          for (int c = 0; c < 4; ++c) se("chroma_weight_or_offset");
      }
    }
  }
  if (n.ref_idc != 0) {
    if (idr) {
      u("no_output_of_prior_pics_flag", 1);
      u("long_term_reference_flag", 1);
    } else {
      u("adaptive_ref_pic_marking_mode_flag", 1);
    }
  }
  if (pps.entropy_coding_mode_flag && type != 2) ue("cabac_init_idc");
  se("slice_qp_delta");
  if (pps.deblocking_filter_control_present_flag) {
    if (ue("disable_deblocking_filter_idc") != 1) {
      se("slice_alpha_c0_offset_div2");
      se("slice_beta_offset_div2");
    }
  }
  f.emplace_back("overrun", r.overrun);
  return f;
}

Fields without_chroma(const Fields& f) {
  Fields out;
  for (const auto& e : f)
    if (e.first.rfind("chroma_", 0) != 0) out.push_back(e);
  return out;
}

std::string text(const Fields& f) {
  std::string s;
  for (const auto& e : f) s += e.first + " = " + std::to_string(e.second) + "\n";
  return s;
}

struct Cell {
  const char* name;
  int entropy;    // 0 CAVLC, 1 CABAC
  int interlace;  // InterlaceMode: 0 frames, 1 field pictures, 2 MBAFF
  int slices;
  int fade;       // fading pictures with explicit weighted prediction
};

const Cell kCells[] = {
    {"cavlc frames, a fade with weights", 0, 0, 1, 1},
    {"cabac field pictures, two slices", 1, 1, 2, 0},
    {"cabac MBAFF frames", 1, 2, 1, 0},
};

}  // namespace

TEST(AccessUnitAlphaHeaders, AlphaSlicesRepeatThePrimaryHeaderAsIdrWhereThePrimaryIs) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
      p.EntropyMode = c.entropy;
      p.InterlaceMode = c.interlace;
      p.SliceArgument = c.slices;
      p.WeightedPred = c.fade;
      p.NumRefFrames = 2;
      p.DeblockMode = 0;
      p.AuxFormatIdc = 1;
    }, 2);
    ASSERT_TRUE(rig.ready);
    const int frames = 3;  // I P P, the first an IDR
    for (int k = 0; k < frames; ++k) {
      picture_coder::Frame f = rig.content(uint32_t(c.fade ? 9 : 9 + k));
      if (c.fade) {
        for (std::vector<int>* v : {&f.y, &f.cb, &f.cr})
          for (int& x : *v) x = 128 + (x - 128) * (4 - k) / 4 - 6 * k;
        rig.verdict = k > 0 ? 2 : 0;
      }
      const PictureType type = k == 0 ? kPictureI : kPictureP;
      if (c.interlace == 1) {
        rig.code_fields(f, type, kPictureP, k == 0, true, 2 * k, k);
      } else {
        rig.code(f, type, k == 0, true, 2 * k, k);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.fade) {
      EXPECT_EQ(rig.weighted_pictures, frames - 1);
    }

    // Pair every alpha slice with the primary slice of its picture in the same position.
    const SeqParameterSet& sps = *rig.analysis.sps;
    const PicParameterSet& pps = *rig.analysis.pps;
    const std::vector<Nal> units = test_stream::split_nal_units(rig.stream);
    std::vector<const Nal*> primary;
    bool primary_idr = false;
    size_t next_alpha = 0;
    int pairs = 0, idr_pairs = 0;
    for (const Nal& n : units) {
      if (n.type == 1 || n.type == 5) {
        if (next_alpha != 0 && next_alpha == primary.size()) {
          primary.clear();  // a new picture
          next_alpha = 0;
        }
        primary.push_back(&n);
        primary_idr = n.type == 5;
        continue;
      }
      if (n.type != 19) continue;
      ASSERT_LT(next_alpha, primary.size()) << "an alpha slice without its primary slice";
      const Nal& p = *primary[next_alpha++];
      SCOPED_TRACE(testing::Message() << "alpha slice " << pairs);
      EXPECT_EQ(n.ref_idc, p.ref_idc);
      const Fields want = parse_slice_header(p, sps, pps, primary_idr, sps.chroma_format_idc != 0);
      const Fields got = parse_slice_header(n, sps, pps, primary_idr, false);
      EXPECT_EQ(text(got), text(without_chroma(want)));
      ++pairs;
      idr_pairs += primary_idr ? 1 : 0;
    }
    const int pictures = c.interlace == 1 ? 2 * frames : frames;
    EXPECT_EQ(pairs, pictures * c.slices);
    EXPECT_EQ(idr_pairs, c.slices);

    // Without weights ffmpeg's header trace reads the alpha slices too: the IDR ones as IDR.
    if (!c.fade) {
      std::string log;
      const std::vector<trace::Unit> traced = trace::run(rig.stream, &log);
      EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("rror"), std::string::npos) << log;
      std::vector<int64_t> primary_ids, alpha_ids;
      for (const trace::Unit& u : traced) {
        int64_t type = -1, id = -1;
        for (const trace::Field& fl : u.fields) {
          if (fl.first == "nal_unit_type") type = fl.second;
          if (fl.first == "idr_pic_id") id = fl.second;
        }
        if (id < 0) continue;
        (type == 19 ? alpha_ids : primary_ids).push_back(id);
      }
      EXPECT_EQ(alpha_ids.size(), size_t(c.slices));
      EXPECT_TRUE(alpha_ids == primary_ids);
    }

    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const std::vector<uint8_t> want = rig.raw_recon();
    ASSERT_EQ(d.frames.size(), want.size());
    EXPECT_TRUE(d.frames == want) << "decoded pictures differ from the primary reconstruction";
  }
}
