// The Annex C checker itself: hand-built timelines with a known verdict, and its byte-stream
// front end reading the HRD values back from an H.264 stream whose SPS comes from the landed
// parameter-set writer.
#include "common/hrd_checker.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/sps_writer.h"
#include "common/rc_synthetic.h"

namespace {

// Checks the HRD checker from two ends: hand-made access units whose verdict can be worked out on
// paper, and a byte stream whose parsed values must match those written. timeline builds the first
// kind at 1 Mbit/s with a 1000000-bit buffer; unit 0 alone opens a buffering period, and unit i is
// removed 2 * i ticks of 1/50 s later, so units leave 0.04 s apart. The stream test takes its
// units from a synthetic encode and wraps them with put_sei and put_unit, which share one scratch
// payload writer that is reset before it is reused.
hrd_check::Stream timeline(bool cbr, std::vector<int64_t> bits, uint32_t initial_delay) {
  hrd_check::Stream s;
  s.bit_rate = 1000000;
  s.cpb_size = 1000000;
  s.cbr = cbr;
  s.num_units_in_tick = 1;
  s.time_scale = 50;  // two ticks a frame at 25 frames per second
  for (size_t i = 0; i < bits.size(); ++i) {
    hrd_check::AccessUnit u;
    u.bits = bits[i];
    u.buffering_period = i == 0;
    u.initial_cpb_removal_delay = initial_delay;
    u.cpb_removal_delay = static_cast<uint32_t>(2 * i);
    s.units.push_back(u);
  }
  return s;
}

TEST(HrdChecker, KnownTimelines) {
  struct Case {
    const char* what;
    hrd_check::Stream stream;
    bool ok;
    const char* failure;  // part of the reported reason
  };
  const std::vector<int64_t> steady(20, 40000);  // exactly the rate: 40000 bits a frame
  std::vector<int64_t> big = steady;
  // Unit 5 starts to arrive at 5 * 0.04 = 0.2 s and takes 0.7 s, so it is complete at 0.9 s, while
  // its removal is due at 0.5 + 0.2 = 0.7 s.
  big[5] = 700000;                             // arrives long after its removal
  // With a delay of 81000 / 90000 = 0.9 s the content just before removal n is 900000 + 5000 * n
  // bits, which passes the buffer size at n = 21.
  const std::vector<int64_t> tiny(80, 35000);  // CBR arrival runs ahead by 5000 bits a frame
  // At this rate and size the longest delay the buffer can hold is 90000; 100000 would mean about
  // 1111111 bits before the first removal.
  const Case cases[] = {
      {"CBR at the rate", timeline(true, steady, 45000), true, ""},
      {"VBR at the rate", timeline(false, steady, 45000), true, ""},
      {"CBR underflow", timeline(true, big, 45000), false, "underflow"},
      {"VBR underflow", timeline(false, big, 45000), false, "underflow"},
      {"CBR overflow without filler", timeline(true, tiny, 90000 * 9 / 10), false, "overflow"},
      {"VBR waits instead of overflowing", timeline(false, tiny, 90000 * 9 / 10), true, ""},
      {"initial delay beyond the buffer", timeline(false, steady, 100000), false,
       "initial_cpb_removal_delay"},
  };
  for (const Case& c : cases) {
    const hrd_check::Result r = hrd_check::check(c.stream);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.failure;
    if (!c.ok) {
      EXPECT_NE(r.failure.find(c.failure), std::string::npos) << c.what << ": " << r.failure;
    }
  }
  // Removal and arrival times follow C.1: t_r(0) = delay / 90000, then one frame apart.
  const hrd_check::Result r = hrd_check::check(timeline(true, steady, 45000));
  EXPECT_DOUBLE_EQ(r.removal[0], 0.5);
  EXPECT_DOUBLE_EQ(r.removal[3], 0.5 + 3 * 0.04);
  EXPECT_DOUBLE_EQ(r.final_arrival[3], 4 * 0.04);
}

void put_unit(BitWriter* payload, BitWriter* out, uint32_t type) {
  // H.264 requires a nonzero nal_ref_idc for IDR slices and parameter sets, and zero for SEI and
  // filler data.
  const NalUnitDescriptor d{type == kNalSliceIdr || type == kNalSps ? 3u : 0u, type, 0, 1};
  nal_write_unit(payload, out, &d);
}

// Type and size are written as single bytes, so both must stay below 255; larger values would need
// the 0xFF extension bytes of the SEI syntax.
void put_sei(BitWriter* payload, BitWriter* out, uint32_t type, BitWriter* body) {
  bs_write_trailing_bits(body, 0);  // byte-aligned payload
  const uint32_t size = bs_bytes_stored(body);
  bs_reset(payload);
  bs_write_byte(payload, type);
  bs_write_byte(payload, size);
  for (uint32_t i = 0; i < size; ++i) bs_write_byte(payload, body->buffer[i]);
  bs_write_trailing_bits(payload, 0);
  put_unit(payload, out, kNalSei);
}

// Builds a byte stream with the synthetic encode's access-unit sizes, buffering periods,
// removal delays and filler, and reads it back.
TEST(HrdChecker, ByteStreamFrontEndReadsWhatTheStreamCarries) {
  rc_synth::Setup s;
  s.rc_mode = 2;
  s.frames = 80;
  s.content = rc_synth::Content::kStatic;
  s.avg_bitrate = 2000000;
  const rc_synth::Run run = rc_synth::run(s);
  ASSERT_EQ(run.status, 0) << run.error;
  auto ctx = rc_synth::make_context(s);

  BitWriter out, payload, body;
  bs_create(&out, 16u << 20);
  bs_create(&payload, 1u << 20);
  bs_create(&body, 256);
  std::vector<size_t> unit_bytes;
  int64_t filler_units = 0;
  for (size_t i = 0; i < run.stream.units.size(); ++i) {
    const hrd_check::AccessUnit& u = run.stream.units[i];
    const size_t start = bs_bytes_stored(&out);
    // The SPS has to come before the first SEI message, because it carries the field widths needed
    // to read the delays. Its bytes count towards unit 0.
    if (i == 0) {
      sps_write(&payload, &ctx->sps);
      put_unit(&payload, &out, kNalSps);
    }
    if (u.buffering_period) {
      bs_reset(&body);
      bs_write_ue(&body, 0);
      // The 32-bit delay goes out as two halves, high one first, followed by a 32-bit offset of
      // zero.
      bs_write_bits(&body, u.initial_cpb_removal_delay >> 16, 16);
      bs_write_bits(&body, u.initial_cpb_removal_delay & 0xffff, 16);
      bs_write_bits(&body, 0, 16);
      bs_write_bits(&body, 0, 16);
      put_sei(&payload, &out, 0, &body);
    }
    bs_reset(&body);
    // SEI messages do not state their field widths, so these 18 bits must agree with the lengths
    // coded in the SPS.
    bs_write_bits(&body, u.cpb_removal_delay, 18);
    bs_write_bits(&body, 0, 18);
    bs_write_bits(&body, 0, 4);  // pic_struct 0
    bs_write_bits(&body, 0, 1);  // no clock timestamp
    put_sei(&payload, &out, 1, &body);
    // A slice whose first_mb_in_slice is 0, sized to the picture's bits.
    const int64_t used = static_cast<int64_t>(bs_bytes_stored(&out) - start);
    // The size only needs to come near the encode's, since the parsed bits are compared with
    // unit_bytes, the bytes really written.
    const int64_t want = (u.bits - u.filler_bits) / 8 - used - 6;
    bs_reset(&payload);
    bs_write_byte(&payload, 0x88);
    // 0xAA never forms a run of zero bytes, so no emulation prevention bytes are inserted to
    // lengthen the slice.
    for (int64_t k = 1; k < (want > 1 ? want : 1); ++k) bs_write_byte(&payload, 0xAA);
    bs_write_trailing_bits(&payload, 0);
    put_unit(&payload, &out, u.buffering_period ? kNalSliceIdr : kNalSlice);
    if (u.filler_bits > 0) {
      bs_reset(&payload);
      ASSERT_GT(nal_write_filler_data(&payload, static_cast<uint32_t>(u.filler_bits / 8), 1), 0u);
      put_unit(&payload, &out, kNalFillerData);
      ++filler_units;
    }
    unit_bytes.push_back(bs_bytes_stored(&out) - start);
  }
  const std::vector<uint8_t> bytes(out.buffer, out.buffer + bs_bytes_stored(&out));
  bs_free(&out);
  bs_free(&payload);
  bs_free(&body);

  hrd_check::Stream parsed;
  std::string error;
  ASSERT_TRUE(hrd_check::parse_byte_stream(bytes, &parsed, &error)) << error;
  EXPECT_EQ(parsed.cbr, run.stream.cbr);
  EXPECT_EQ(parsed.bit_rate, run.stream.bit_rate);
  EXPECT_EQ(parsed.cpb_size, run.stream.cpb_size);
  EXPECT_EQ(parsed.num_units_in_tick, run.stream.num_units_in_tick);
  EXPECT_EQ(parsed.time_scale, run.stream.time_scale);
  ASSERT_EQ(parsed.units.size(), run.stream.units.size());
  int64_t parsed_filler_units = 0;
  for (size_t i = 0; i < parsed.units.size(); ++i) {
    const hrd_check::AccessUnit& a = parsed.units[i];
    const hrd_check::AccessUnit& b = run.stream.units[i];
    EXPECT_EQ(a.bits, static_cast<int64_t>(unit_bytes[i]) * 8) << i;
    EXPECT_EQ(a.buffering_period, b.buffering_period) << i;
    EXPECT_EQ(a.cpb_removal_delay, b.cpb_removal_delay) << i;
    // Only a buffering period SEI carries the initial delay, so other units have nothing to
    // compare.
    if (b.buffering_period) {
      EXPECT_EQ(a.initial_cpb_removal_delay, b.initial_cpb_removal_delay) << i;
    }
    parsed_filler_units += a.filler_bits > 0 ? 1 : 0;
  }
  EXPECT_EQ(parsed_filler_units, filler_units);
  EXPECT_GT(filler_units, 0);
}

}  // namespace
