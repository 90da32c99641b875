/*
 * Drives a CompressedInput over a whole stream and gathers the units, pictures and final state,
 * and also makes the streams to feed it. Streams come either from an x264 run on a generated test
 * source or from RbspBuilder, which writes single bits and Exp-Golomb codes for sps_rbsp.
 * feed_stream acts on the input's state after each call, since that state tells whether a unit or
 * a picture is waiting. frame_md5s decodes a stream with ffmpeg so that two streams can be
 * compared by their frames.
 */
#include "common/compressed_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/test_util.h"

namespace compressed_test {

FeedOutcome feed_stream(CompressedInput* in, const Bytes& stream,
                        const std::function<size_t(size_t)>& chunk,
                        const std::function<void(const DecodedPicture&)>& on_picture) {
  FeedOutcome out;
  const uint8_t* last_unit = nullptr;
  Bytes last_copy;
  // Runs only in states that hand out nothing, because a newly closed unit may replace the memory
  // of the one before.
  auto check_last = [&] {
    // The unit handed out before stays as it was until the next one is closed.
    if (last_unit != nullptr) {
      EXPECT_TRUE(std::equal(last_copy.begin(), last_copy.end(), last_unit)) << "unit changed";
    }
  };
  auto take_state = [&]() -> bool {
    switch (in->state) {
      case kCompressedUnitReady:
        // The bytes belong to the input, so they are copied now; last_unit keeps the original
        // address for the later comparison.
        out.units.emplace_back(pt_unit_bytes(in), pt_unit_bytes(in) + pt_unit_length(in));
        last_unit = pt_unit_bytes(in);
        last_copy = out.units.back();
        return true;
      case kCompressedPicture:
        ++out.pictures;
        if (on_picture) on_picture(*pt_decoded_picture(in));
        return true;
      case kCompressedEnd:
      case kCompressedFailed:
        return false;
      default:
        check_last();
        return true;
    }
  };
  size_t pos = 0;
  uint32_t idle = 0;
  while (pos < stream.size()) {
    // Clamped to at least 1 and at most the bytes left, so a chunk function may return any size.
    const size_t n = std::min(std::max<size_t>(chunk(pos), 1), stream.size() - pos);
    const size_t c = pt_feed_bytes(in, stream.data() + pos, n);
    pos += c;
    if (!take_state()) break;
    // Taking no bytes is fine while a unit or picture is handed out. Otherwise the third such call
    // in a row counts as stuck and ends the loop.
    if (c == 0 && in->state != kCompressedPicture && in->state != kCompressedUnitReady) {
      if (++idle > 2) {
        out.stuck = true;
        break;
      }
    } else {
      idle = 0;
    }
  }
  if (in->state != kCompressedEnd && in->state != kCompressedFailed && !out.stuck) {
    // Zero-length calls signal the end of the stream and let pending output come out. The limit of
    // 64 keeps an input that never reaches an end state from hanging the test.
    for (int i = 0; i < 64; ++i) {
      pt_feed_bytes(in, nullptr, 0);
      if (!take_state()) break;
    }
  }
  out.final_state = in->state;
  out.error = in->error;
  out.error_text = pt_error_text(in);
  out.consumed = pos;
  return out;
}

FeedOutcome pass_through(const Bytes& stream, uint32_t unit_capacity) {
  CompressedInputParams p{1, 0, 25, 1, nullptr, unit_capacity};
  CompressedInput* in = pt_create_input(&p);
  EXPECT_NE(in, nullptr);
  if (in == nullptr) return {};
  // Asks for the full size every time; feed_stream cuts it to what is left if the input stops
  // partway, for example at a closed unit.
  FeedOutcome out = feed_stream(in, stream, [&](size_t) { return stream.size(); });
  pt_destroy_input(in);
  return out;
}

Bytes x264_stream(const std::string& params, const std::string& cli, int frames) {
  const std::string out = test_util::temp_path("x264.264");
  const std::string source =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v " +
      std::to_string(frames) + " -pix_fmt yuv420p";
  std::string encoders;
  test_util::run_command("ffmpeg -hide_banner -encoders", &encoders);
  std::string command;
  // The two branches take their options in different syntaxes, so `params` and `cli` must describe
  // the same settings for a test to mean the same on both.
  if (encoders.find("libx264") != std::string::npos) {
    command = source + " -c:v libx264 -x264-params '" + params + "' -f h264 -y '" + out + "'";
  } else {
    command = source + " -f rawvideo - | x264 --quiet --input-res 176x144 --fps 25 " + cli + " -o '" + out + "' -";
  }
  std::string log;
  EXPECT_EQ(test_util::run_command(command, &log), 0) << log;
  Bytes stream = test_util::read_file(out);
  std::remove(out.c_str());
  return stream;
}

Bytes join(const std::vector<Bytes>& units) {
  Bytes all;
  for (const Bytes& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

// The payload is appended as it is, without emulation prevention bytes, so a caller must escape it
// beforehand where it needs that.
Bytes nal(uint8_t header, const Bytes& payload) {
  Bytes b{0, 0, 0, 1, header};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void RbspBuilder::u(uint32_t value, uint32_t n) {
  // Writes the highest of the n bits first and adds a zero byte when the position passes the end,
  // so only one bits need setting. n = 0 writes nothing.
  for (uint32_t i = n; i-- > 0;) {
    if ((bit >> 3) >= bytes.size()) bytes.push_back(0);
    if (((value >> i) & 1u) != 0) bytes[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7u));
    ++bit;
  }
}

void RbspBuilder::ue(uint32_t value) {
  // Exp-Golomb: for 10, x is 11 (binary 1011) and len is 3, giving 000 1011.
  const uint64_t x = static_cast<uint64_t>(value) + 1;
  uint32_t len = 0;
  while ((x >> len) > 1) ++len;
  u(0, len);
  u(static_cast<uint32_t>(x), len + 1);
}

void RbspBuilder::trailing() {
  // On a byte boundary this still adds a whole byte, 0x80.
  u(1, 1);
  while ((bit & 7u) != 0) u(0, 1);
}

namespace {

// By the H.264 formulas this is 1000 x 2^10 = 1024000 bit/s and a buffer of 2000 x 2^8 = 512000
// bits. The cpb and dpb lengths must lie in 1..32 to fit their 5-bit minus1 fields.
void hrd(RbspBuilder* b, const SpsSpec& s) {
  b->ue(0);      // cpb_cnt_minus1
  b->u(4, 4);    // bit_rate_scale
  b->u(4, 4);    // cpb_size_scale
  b->ue(999);    // bit_rate_value_minus1
  b->ue(1999);   // cpb_size_value_minus1
  b->u(0, 1);    // cbr_flag
  b->u(23, 5);   // initial_cpb_removal_delay_length_minus1
  b->u(s.cpb_len - 1, 5);
  b->u(s.dpb_len - 1, 5);
  b->u(s.time_offset_len, 5);
}

}  // namespace

Bytes sps_rbsp(const SpsSpec& s) {
  RbspBuilder b;
  b.u(s.profile_idc, 8);
  b.u(0, 8);
  b.u(30, 8);
  b.ue(0);  // seq_parameter_set_id
  if (s.profile_idc == 100) {
    b.ue(1);     // chroma_format_idc
    b.ue(0);
    b.ue(0);
    b.u(0, 1);
    b.u(1, 1);   // seq_scaling_matrix_present_flag
    for (int i = 0; i < 8; ++i) {
      b.u(i == 0 || i == 6 ? 1 : 0, 1);
      if (i == 0 || i == 6) {
        const int n = i < 6 ? 16 : 64;
        // Code 8 read as a signed value is -4, so the first entry is 8 - 4 = 4 and the zero deltas
        // repeat it: a flat list of 4s.
        for (int j = 0; j < n; ++j) b.ue(j == 0 ? 8 : 0);  // delta_scale -4, then 0
      }
    }
  }
  b.ue(0);      // log2_max_frame_num_minus4
  b.ue(2);      // pic_order_cnt_type
  b.ue(1);      // max_num_ref_frames
  b.u(0, 1);
  b.ue(10);     // width 11 MBs
  b.ue(8);      // height 9 MBs
  b.u(1, 1);    // frame_mbs_only_flag
  b.u(1, 1);    // direct_8x8_inference_flag
  b.u(0, 1);    // frame_cropping_flag
  b.u(s.vui ? 1 : 0, 1);
  if (s.vui) {
    b.u(1, 1);   // aspect_ratio_info_present_flag
    // 255 is Extended_SAR, which makes the two 16-bit values 12:11 follow.
    b.u(255, 8);
    b.u(12, 16);
    b.u(11, 16);
    b.u(0, 1);   // overscan
    b.u(1, 1);   // video_signal_type_present_flag
    b.u(5, 3);
    b.u(0, 1);
    b.u(1, 1);
    b.u(1, 8);
    b.u(1, 8);
    b.u(1, 8);
    b.u(0, 1);   // chroma_loc_info_present_flag
    b.u(1, 1);   // timing_info_present_flag
    b.u(1, 32);
    // 50 time units a second and two ticks per frame give 25 frames a second.
    b.u(50, 32);
    b.u(1, 1);
    b.u(s.nal_hrd ? 1 : 0, 1);
    if (s.nal_hrd) hrd(&b, s);
    b.u(s.vcl_hrd ? 1 : 0, 1);
    if (s.vcl_hrd) hrd(&b, s);
    // The low-delay flag exists in the syntax only when an HRD is present; writing it otherwise
    // would shift the fields after it.
    if (s.nal_hrd || s.vcl_hrd) b.u(0, 1);
    b.u(s.pic_struct_present ? 1 : 0, 1);
    b.u(0, 1);   // bitstream_restriction_flag
  }
  b.trailing();
  return b.bytes;
}

std::vector<std::string> frame_md5s(const Bytes& stream) {
  std::string out;
  EXPECT_EQ(test_util::ffmpeg_run(stream, "-loglevel error -f framemd5 -", &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The lines kept hold timestamps and sizes besides the hash, so two lists are equal only if
    // those agree too.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

}  // namespace compressed_test
