// A whole stream from the writers: parameter sets, an IDR picture (frame or field pair) of I_PCM
// macroblocks, then P pictures that are one skip run each, optionally with access unit
// delimiters, filler data and end of sequence. ffmpeg decodes it without a message, and every frame equals the PCM picture.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/param_check.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sei_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Options {
  const char* what;
  int profile;
  int chroma_format;  // 1 4:2:0, 2 4:2:2
  int bit_depth;
  int width, height;  // display size; coded size rounds up to macroblocks
  int p_pictures;
  bool annexb;
  bool aud;
  bool filler;
  bool eos;
  int deblock_idc;
  bool derived;  // parameter sets derived from checked engine parameters
  bool fields;   // each frame coded as two field pictures, top first
};

struct Picture {
  int w, h;           // coded (macroblock-aligned) luma size
  int cw, ch;         // chroma size
  std::vector<uint16_t> y, cb, cr;
};

Picture make_picture(const Options& o) {
  Picture p;
  p.w = (o.width + 15) / 16 * 16;
  const int align = o.fields ? 32 : 16;
  p.h = (o.height + align - 1) / align * align;
  p.cw = p.w / 2;
  p.ch = o.chroma_format == 1 ? p.h / 2 : p.h;
  const uint32_t max = (1u << o.bit_depth) - 1;
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Gradients with noise, and runs of zeros to exercise emulation prevention.
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      p.y.push_back(static_cast<uint16_t>((y % 7 == 3) ? 0 : ((x * 5 + y * 3 + next() % 9) & max)));
  for (int y = 0; y < p.ch; ++y)
    for (int x = 0; x < p.cw; ++x) {
      p.cb.push_back(static_cast<uint16_t>((x * 7 + next() % 5) & max));
      p.cr.push_back(static_cast<uint16_t>((x == 2) ? 0 : ((y * 9 + next() % 3) & max)));
    }
  return p;
}

struct Sets {
  SeqParameterSet sps;
  PicParameterSet pps;
  bool with_params;  // derived: the engine parameters below drive the SEI messages
  EncoderParams params;
};

// The parameter sets the engine derives for these options (CAVLC, one reference, constant
// bit rate with both HRDs so that the VUI carries everything).
std::unique_ptr<Sets> derived_sets(const Options& o) {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  c->frame.Width = static_cast<uint32_t>(o.width);
  c->frame.Height = static_cast<uint32_t>(o.height);
  EncoderParams& p = c->params;
  p.Profile = o.profile;
  p.ChromaFormat = o.chroma_format;
  p.BitDepthLuma = p.BitDepthChroma = o.bit_depth;
  p.EntropyMode = 0;
  p.NumRefFrames = o.fields ? 2 : 1;
  p.MaxL0Active = 0;  // one active reference: the pictures are skip copies of the one before
  p.InterlaceMode = o.fields ? 1 : 0;
  p.BFramesCount = 0;
  p.RCMode = 2;
  p.AvgBitrate = 2000000;
  p.UseNalHRD = 1;
  p.UseVclHRD = 1;
  EXPECT_GE(val_check_params(nullptr, &p, &c->frame), 0) << o.what;
  set_derive_geometry(c.get());
  set_derive_sequence_values(c.get());
  set_derive_picture_values(c.get());
  auto s = std::make_unique<Sets>();
  s->sps = c->sps;
  s->pps = c->pps;
  s->with_params = true;
  s->params = c->params;
  s->params.AnnexB = 1;
  s->params.WriteTS = 1;
  s->params.WriteSingleSEI = o.fields ? 1 : 0;
  return s;
}

std::unique_ptr<Sets> make_sets(const Options& o, const Picture& pic) {
  if (o.derived) return derived_sets(o);
  auto s = std::make_unique<Sets>();
  std::memset(s.get(), 0, sizeof(Sets));
  SeqParameterSet& q = s->sps;
  q.profile_idc = o.profile;
  q.constraint_set0_flag = o.profile == 66;
  q.constraint_set1_flag = o.profile == 77;
  q.level_idc = 30;
  q.chroma_format_idc = o.chroma_format;
  q.bit_depth_luma_minus8 = o.bit_depth - 8;
  q.bit_depth_chroma_minus8 = o.bit_depth - 8;
  q.log2_max_frame_num_minus4 = 0;
  q.pic_order_cnt_type = o.profile == 66 ? 2 : 0;
  q.log2_max_pic_order_cnt_lsb_minus4 = 2;
  q.num_ref_frames = o.fields ? 2 : 1;
  q.pic_width_in_mbs_minus1 = pic.w / 16 - 1;
  q.pic_height_in_map_units_minus1 = pic.h / (o.fields ? 32 : 16) - 1;
  q.frame_mbs_only_flag = o.fields ? 0 : 1;
  q.field_pictures = o.fields ? 1 : 0;
  q.direct_8x8_inference_flag = 1;
  if (pic.w != o.width || pic.h != o.height) {
    q.frame_cropping_flag = 1;
    q.frame_crop_right_offset = (pic.w - o.width) >> 1;
    q.frame_crop_bottom_offset =
        (pic.h - o.height) >> ((o.chroma_format == 1 ? 1 : 0) + (o.fields ? 1 : 0));
  }
  PicParameterSet& p = s->pps;
  p.deblocking_filter_control_present_flag = 1;
  p.second_chroma_qp_index_offset = 0;
  return s;
}

// Collects NAL units; with start codes off each unit is kept apart so that the test can check
// it and prefix it itself.
struct UnitSink {
  bool annexb;
  std::vector<Bytes> units;
  void add(BitWriter* payload, uint32_t type, uint32_t ref) {
    Bytes buf(1 << 20);
    BitWriter out{};
    bs_attach(&out, buf.data());
    const NalUnitDescriptor d{ref, type, 0, annexb ? 1u : 0u};
    nal_write_unit(payload, &out, &d);
    buf.resize(bs_bytes_stored(&out));
    units.push_back(buf);
  }
};

// parity -1: a frame; 0 or 1: the top or bottom field, every other line of the frame.
void write_pcm_slice_data(BitWriter* w, const Picture& pic, const Options& o, int parity) {
  const bool field = parity >= 0;
  const int mb_w = pic.w / 16, mb_h = pic.h / (field ? 32 : 16);
  const int mbc_h = o.chroma_format == 1 ? 8 : 16;
  auto line = [&](int row) { return field ? 2 * row + parity : row; };
  for (int my = 0; my < mb_h; ++my) {
    for (int mx = 0; mx < mb_w; ++mx) {
      bs_write_ue(w, 25);  // I_PCM in an I slice
      if (w->free_bits & 7) bs_write_bits(w, 0, w->free_bits & 7);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          bs_write_bits(w, pic.y[line(my * 16 + y) * pic.w + mx * 16 + x], o.bit_depth);
      for (const auto* plane : {&pic.cb, &pic.cr})
        for (int y = 0; y < mbc_h; ++y)
          for (int x = 0; x < 8; ++x)
            bs_write_bits(w, (*plane)[line(my * mbc_h + y) * pic.cw + mx * 8 + x], o.bit_depth);
    }
  }
}

Bytes build_stream(const Options& o, const Picture& pic, const Sets& sets, UnitSink* sink) {
  Bytes rbsp_buf(1 << 20);
  BitWriter rbsp{};
  bs_attach(&rbsp, rbsp_buf.data());
  const int mbs = (pic.w / 16) * (pic.h / 16) / (o.fields ? 2 : 1);
  const int lsb_range = 1 << (sets.sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
  int picture = 0;  // coded pictures so far
  for (int n = 0; n <= o.p_pictures; ++n) {
    for (int parity = o.fields ? 0 : -1; parity < (o.fields ? 2 : 0); ++parity, ++picture) {
      const bool intra = n == 0;
      const bool idr = intra && parity <= 0;  // the second field of an IDR frame is not IDR
      if (o.aud) {
        bs_reset(&rbsp);
        bs_write_bits(&rbsp, intra ? 0 : 1, 3);  // primary_pic_type: I, or I and P
        bs_write_trailing_bits(&rbsp, kTrailingRbsp);
        sink->add(&rbsp, kNalAccessUnitDelimiter, 0);
      }
      if (idr) {
        sps_write(&rbsp, &sets.sps);
        sink->add(&rbsp, kNalSps, 3);
        pps_write(&rbsp, &sets.sps, &sets.pps);
        sink->add(&rbsp, kNalPps, 3);
      }
      if (sets.with_params) {
        // Buffering period with the IDR picture, then picture timing with clock timestamps,
        // recovery point and pan-scan for every picture.
        auto cp = std::make_unique<CodingPicture>();
        std::memset(cp.get(), 0, sizeof(CodingPicture));
        cp->flags = o.fields ? (parity == 0 ? kPicTopField : kPicBottomField) : kPicFrame;
        cp->initial_cpb_removal_delay = 45000;
        cp->cpb_removal_delay = 2 * picture;
        cp->dpb_output_delay = 0;
        EncoderParams params = sets.params;
        params.AnnexB = sink->annexb ? 1 : 0;
        const SeiContext ctx{&params, &sets.sps, &sets.pps, nullptr, 2 * picture};
        Bytes obuf(1 << 16);
        BitWriter out{};
        bs_attach(&out, obuf.data());
        const uint32_t mask = (idr ? kSeiBufferingPeriod : 0u) | kSeiPicTiming |
                              kSeiRecoveryPoint | kSeiPanScanRect;
        const int32_t total = sei_write_messages(&rbsp, &out, cp.get(), &ctx, mask, nullptr,
                                                 nullptr, 0);
        if (total > 0) sink->add(&rbsp, kNalSei, 0);
        // Units the writer closed itself (one message each): split them back into the sink.
        obuf.resize(bs_bytes_stored(&out));
        size_t at = 0;
        while (at < obuf.size()) {
          size_t next = at + 1;
          if (sink->annexb) {
            next = at + 4;
            while (next + 4 <= obuf.size() &&
                   !(obuf[next] == 0 && obuf[next + 1] == 0 && obuf[next + 2] == 0 &&
                     obuf[next + 3] == 1)) {
              ++next;
            }
            if (next + 4 > obuf.size()) next = obuf.size();
          } else {
            next = obuf.size();  // single units only with start codes in this test
          }
          sink->units.emplace_back(obuf.begin() + at, obuf.begin() + next);
          at = next;
        }
      }
      auto sh = std::make_unique<SliceHeader>();
      std::memset(sh.get(), 0, sizeof(SliceHeader));
      sh->sps = &sets.sps;
      sh->pps = &sets.pps;
      sh->slice_type = intra ? 2 : 0;
      sh->frame_num = n % (1 << (sets.sps.log2_max_frame_num_minus4 + 4));
      sh->frame_mbs_only_flag = sets.sps.frame_mbs_only_flag;
      sh->field_pic_flag = o.fields ? 1 : 0;
      sh->bottom_field_flag = parity == 1 ? 1 : 0;
      sh->pic_order_cnt_lsb = (o.fields ? 4 * n + parity : 2 * n) % lsb_range;
      sh->disable_deblocking_filter_idc = o.deblock_idc;
      sh->slice_alpha_c0_offset_div2 = 1;
      sh->slice_beta_offset_div2 = -1;
      sh->slice_qp_delta = intra ? 0 : 2;
      bs_reset(&rbsp);
      slice_write_header(&rbsp, sh.get(), idr ? 5 : 1, idr ? 3 : 2, nullptr);
      if (intra) {
        write_pcm_slice_data(&rbsp, pic, o, parity);
      } else {
        bs_write_ue(&rbsp, static_cast<uint32_t>(mbs));  // mb_skip_run over the whole picture
      }
      bs_write_trailing_bits(&rbsp, kTrailingRbsp);
      sink->add(&rbsp, idr ? kNalSliceIdr : kNalSlice, idr ? 3 : 2);
      if (o.filler) {
        const uint32_t size = 7 + 13 * picture;
        EXPECT_GT(nal_write_filler_data(&rbsp, size, sink->annexb), 0u);
        sink->add(&rbsp, kNalFillerData, 0);
        EXPECT_EQ(sink->units.back().size(), size);
      }
    }
  }
  if (o.eos) {
    bs_reset(&rbsp);
    sink->add(&rbsp, kNalEndOfSequence, 0);
  }
  Bytes stream;
  for (const Bytes& u : sink->units) {
    if (!o.annexb) stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), u.begin(), u.end());
  }
  return stream;
}

// The display window of the PCM picture, in ffmpeg's raw output layout.
Bytes expected_frame(const Options& o, const Picture& pic) {
  Bytes out;
  auto put = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    if (o.bit_depth > 8) out.push_back(static_cast<uint8_t>(v >> 8));
  };
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x) put(pic.y[y * pic.w + x]);
  const int ch = o.chroma_format == 1 ? o.height / 2 : o.height;
  for (const auto* plane : {&pic.cb, &pic.cr})
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < o.width / 2; ++x) put((*plane)[y * pic.cw + x]);
  return out;
}

const Options kStreams[] = {
    // what, profile, chroma, depth, w, h, P, annexb, aud, filler, eos, deblock, derived, fields
    {"Baseline CIF-ish, plain", 66, 1, 8, 64, 48, 3, true, false, false, false, 0, false, false},
    {"Main cropped, AUD, filler, EOS", 77, 1, 8, 50, 36, 4, true, true, true, true, 0, false, false},
    {"Main without start codes", 77, 1, 8, 48, 32, 2, false, true, true, true, 1, false, false},
    {"High cropped, no deblocking", 100, 1, 8, 70, 40, 2, true, false, true, false, 1, false, false},
    {"High 10 at 10 bits", 110, 1, 10, 48, 32, 2, true, true, false, true, 0, false, false},
    {"High 4:2:2 at 8 bits, cropped", 122, 2, 8, 44, 34, 2, true, false, false, false, 0, false, false},
    {"High 4:2:2 at 10 bits, no start codes", 122, 2, 10, 32, 32, 1, false, true, true, true, 0,
     false, false},
    {"derived Baseline", 66, 1, 8, 96, 64, 3, true, true, true, true, 0, true, false},
    {"derived Main cropped", 77, 1, 8, 90, 50, 2, true, false, false, true, 0, true, false},
    {"derived High 4:2:2 10 bits cropped, no start codes", 122, 2, 10, 60, 40, 2, false, true,
     true, true, 0, true, false},
    {"Main field pictures, AUD, filler, EOS", 77, 1, 8, 64, 48, 3, true, true, true, true, 0,
     false, true},
    {"High field pictures cropped, no start codes", 100, 1, 8, 48, 40, 2, false, false, true,
     false, 1, false, true},
    {"derived High 4:2:2 field pictures", 122, 2, 8, 64, 64, 2, true, true, false, true, 0, true,
     true},
};

TEST(DecodableStream, PcmPictureThenSkippedPictures) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Options& o : kStreams) {
    const Picture pic = make_picture(o);
    auto sets = make_sets(o, pic);
    UnitSink sink{o.annexb, {}};
    const Bytes stream = build_stream(o, pic, *sets, &sink);
    if (!o.annexb) {
      // The same units with start codes are these units behind 00 00 00 01.
      UnitSink with{true, {}};
      build_stream(o, pic, *sets, &with);
      ASSERT_EQ(with.units.size(), sink.units.size()) << o.what;
      for (size_t i = 0; i < sink.units.size(); ++i) {
        Bytes prefixed = {0, 0, 0, 1};
        prefixed.insert(prefixed.end(), sink.units[i].begin(), sink.units[i].end());
        if (with.units[i][4] == 0x0C) continue;  // filler units keep their total size instead
        EXPECT_EQ(with.units[i], prefixed) << o.what << " unit " << i;
      }
    }
    if (o.derived) {
      int sei_units = 0;
      for (const Bytes& u : sink.units) sei_units += (u[o.annexb ? 4 : 0] & 31) == kNalSei;
      EXPECT_GE(sei_units, o.p_pictures + 1) << o.what;
    }
    std::string fmt = o.chroma_format == 1 ? "yuv420p" : "yuv422p";
    if (o.bit_depth > 8) fmt += "10le";
    const test_util::DecodeResult r = test_util::ffmpeg_decode(stream, fmt);
    EXPECT_EQ(r.status, 0) << o.what << ": " << r.log;
    EXPECT_EQ(r.log, "") << o.what;
    const Bytes frame = expected_frame(o, pic);
    ASSERT_EQ(r.frames.size(), frame.size() * (o.p_pictures + 1)) << o.what;
    for (int f = 0; f <= o.p_pictures; ++f) {
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), r.frames.begin() + f * frame.size()))
          << o.what << " frame " << f;
    }
  }
}

}  // namespace
