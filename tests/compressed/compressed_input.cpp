// The compressed input in pass-through mode: how a byte stream becomes units, the re-stamped
// pic_timing, the end of the stream, and what malformed input gives.
#include <gtest/gtest.h>

#include <random>

#include "common/compressed_feed.h"
#include "input/compressed_input.h"
#include "input/compressed_timing.h"

using compressed_test::Bytes;
using compressed_test::cat;
using compressed_test::FeedOutcome;
using compressed_test::nal;

namespace {

const Bytes kSps = {0x42, 0x00, 0x1E, 0xF4, 0x0B, 0x04, 0xB2};
const Bytes kPps = {0xCE, 0x38, 0x80};

// An IDR slice whose first_mb_in_slice is 0 (payload 88 ...) and a P slice starting at mb n.
Bytes idr_slice(uint8_t tail) { return nal(0x65, {0x88, 0x84, 0x21, tail}); }
Bytes p_slice_first(uint8_t tail) { return nal(0x41, {0x9A, 0x02, tail}); }
Bytes p_slice_at(uint32_t mb, uint8_t tail) {
  compressed_test::RbspBuilder b;
  b.ue(mb);
  b.ue(5);
  b.ue(0);
  b.u(tail, 8);
  b.trailing();
  return nal(0x41, b.bytes);
}
Bytes three(Bytes n) { n.erase(n.begin()); return n; }  // 00 00 01 form

FeedOutcome feed_chunked(const Bytes& stream, const std::function<size_t(size_t)>& chunk,
                         uint32_t capacity = 0, int32_t first = 0, uint32_t num = 25, uint32_t den = 1) {
  CompressedInputParams p{1, first, num, den, nullptr, capacity};
  CompressedInput* in = pt_create_input(&p);
  EXPECT_NE(in, nullptr);
  FeedOutcome out = compressed_test::feed_stream(in, stream, chunk);
  pt_destroy_input(in);
  return out;
}

TEST(CompressedInput, DelimiterDroppedStartCodesShortenedTrailingZerosRemoved) {
  const Bytes stream = cat({nal(0x09, {0xF0}), {0, 0}, nal(0x67, kSps), {0}, nal(0x68, kPps),
                            idr_slice(0x55), {0, 0, 0}});
  const FeedOutcome out = compressed_test::pass_through(stream);
  ASSERT_EQ(out.units.size(), 1u);
  EXPECT_EQ(out.units[0], cat({three(nal(0x67, kSps)), three(nal(0x68, kPps)), three(idr_slice(0x55))}));
  EXPECT_EQ(out.final_state, kCompressedEnd);
  EXPECT_EQ(out.consumed, stream.size());
}

TEST(CompressedInput, AnyChunkingGivesTheSameUnits) {
  // A picture of three slices, then a second picture: four units; only the first carries the
  // parameter sets.
  const Bytes stream = cat({nal(0x09, {0xF0}), nal(0x67, kSps), nal(0x68, kPps), idr_slice(1),
                            p_slice_at(33, 2), p_slice_at(66, 3), {0}, nal(0x09, {0x30}),
                            p_slice_first(4), {0, 0}});
  const FeedOutcome whole = compressed_test::pass_through(stream);
  ASSERT_EQ(whole.units.size(), 4u);
  EXPECT_EQ(whole.units[0], cat({three(nal(0x67, kSps)), three(nal(0x68, kPps)), three(idr_slice(1))}));
  EXPECT_EQ(whole.units[1], three(p_slice_at(33, 2)));
  EXPECT_EQ(whole.units[2], three(p_slice_at(66, 3)));
  EXPECT_EQ(whole.units[3], three(p_slice_first(4)));
  const FeedOutcome bytewise = feed_chunked(stream, [](size_t) { return 1; });
  EXPECT_EQ(bytewise.units, whole.units);
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const FeedOutcome random = feed_chunked(stream, [&](size_t) { return 1 + rng() % 7; });
    EXPECT_EQ(random.units, whole.units) << "round " << round;
    EXPECT_EQ(random.final_state, kCompressedEnd);
  }
}

TEST(CompressedInput, EndOfSequence) {
  // Directly after a slice it ends the stream and is not handed out.
  FeedOutcome out = compressed_test::pass_through(cat({nal(0x67, kSps), idr_slice(1), nal(0x0A, {}),
                                                      idr_slice(2)}));
  ASSERT_EQ(out.units.size(), 1u);
  EXPECT_EQ(out.final_state, kCompressedEnd);
  // After parameter sets it is handed out with them, and the next NAL unit starts a new unit.
  out = compressed_test::pass_through(cat({idr_slice(1), nal(0x67, kSps), nal(0x68, kPps),
                                           nal(0x0B, {}), idr_slice(2)}));
  ASSERT_EQ(out.units.size(), 3u);
  EXPECT_EQ(out.units[1], cat({three(nal(0x67, kSps)), three(nal(0x68, kPps)), Bytes{0, 0, 1, 0x0B}}));
  EXPECT_EQ(out.units[2], three(idr_slice(2)));
}

TEST(CompressedInput, ZeroLengthCallsEndTheStream) {
  CompressedInputParams p{1, 0, 25, 1, nullptr, 0};
  CompressedInput* in = pt_create_input(&p);
  ASSERT_NE(in, nullptr);
  const Bytes s = cat({idr_slice(1), idr_slice(2)});
  size_t pos = 0;
  int units = 0;
  while (pos < s.size()) {
    pos += pt_feed_bytes(in, s.data() + pos, s.size() - pos);
    if (in->state == kCompressedUnitReady) ++units;
  }
  EXPECT_EQ(units, 1);
  // The first empty call completes the last slice, the second reports the end, later calls
  // and bytes are ignored.
  pt_feed_bytes(in, nullptr, 0);
  EXPECT_EQ(in->state, kCompressedUnitReady);
  EXPECT_EQ(Bytes(pt_unit_bytes(in), pt_unit_bytes(in) + pt_unit_length(in)), three(idr_slice(2)));
  pt_feed_bytes(in, nullptr, 0);
  EXPECT_EQ(in->state, kCompressedEnd);
  EXPECT_EQ(pt_feed_bytes(in, s.data(), s.size()), 0u);
  EXPECT_EQ(in->state, kCompressedEnd);
  pt_destroy_input(in);
  pt_destroy_input(nullptr);
}

TEST(CompressedInput, TimeCodeCountsPicturesAtTheRate) {
  struct Case {
    uint32_t count, num, den;
    uint8_t h, m, s, f;
  };
  const Case cases[] = {
      {186150, 50, 1, 1, 2, 3, 0},  // 3723 s
      {186157, 50, 1, 1, 2, 3, 7},
      {29, 30000, 1001, 0, 0, 0, 29},
      {30, 30000, 1001, 0, 0, 1, 0},  // 1.001 s
      {90000, 25, 1, 1, 0, 0, 0},     // 3600 s at 25/1: one hour
      {25 * 86400 + 26, 25, 1, 0, 0, 1, 1},  // past 24 hours the hours wrap
  };
  for (const Case& c : cases) {
    CompressedInputParams p{1, static_cast<int32_t>(c.count), c.num, c.den, nullptr, 4096};
    CompressedInput* in = pt_create_input(&p);
    ASSERT_NE(in, nullptr);
    const CompressedTimeCode& tc = in->time_code;
    EXPECT_EQ(tc.hours, c.h) << c.count;
    EXPECT_EQ(tc.minutes, c.m) << c.count;
    EXPECT_EQ(tc.seconds, c.s) << c.count;
    EXPECT_EQ(tc.n_frames, c.f) << c.count;
    EXPECT_EQ(tc.pending, 1);
    EXPECT_EQ(tc.clock_timestamp_flag, 1);
    pt_destroy_input(in);
  }
  // A negative first count counts as 0, a zero rate as 25/1.
  CompressedInputParams p{1, -5, 0, 7, nullptr, 4096};
  CompressedInput* in = pt_create_input(&p);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->frame_count, 0u);
  EXPECT_EQ(in->rate_numerator, 25u);
  EXPECT_EQ(in->rate_denominator, 1u);
  pt_destroy_input(in);
}

// --- pic_timing re-stamp -------------------------------------------------------------------

Bytes sei(std::initializer_list<std::pair<uint32_t, Bytes>> messages) {
  Bytes rbsp;
  for (const auto& [type, body] : messages) {
    uint32_t t = type, s = static_cast<uint32_t>(body.size());
    for (; t >= 255; t -= 255) rbsp.push_back(0xFF);
    rbsp.push_back(static_cast<uint8_t>(t));
    for (; s >= 255; s -= 255) rbsp.push_back(0xFF);
    rbsp.push_back(static_cast<uint8_t>(s));
    rbsp.insert(rbsp.end(), body.begin(), body.end());
  }
  rbsp.push_back(0x80);
  Bytes escaped(rbsp.size() * 2 + 4);
  escaped.resize(pt_escape(rbsp.data(), static_cast<uint32_t>(rbsp.size()), escaped.data(),
                           static_cast<uint32_t>(escaped.size())));
  return nal(0x06, escaped);
}

Bytes sps_nal(const compressed_test::SpsSpec& spec) {
  const Bytes rbsp = compressed_test::sps_rbsp(spec);
  Bytes escaped(rbsp.size() * 2 + 4);
  escaped.resize(pt_escape(rbsp.data(), static_cast<uint32_t>(rbsp.size()), escaped.data(),
                           static_cast<uint32_t>(escaped.size())));
  return nal(0x67, escaped);
}

// Splits a unit (00 00 01 form) into its NAL units' payloads after the header byte.
std::vector<Bytes> nal_units(const Bytes& unit) {
  std::vector<Bytes> out;
  size_t i = 0;
  while (i + 3 <= unit.size()) {
    EXPECT_TRUE(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1);
    size_t j = i + 3;
    while (j + 3 <= unit.size() && !(unit[j] == 0 && unit[j + 1] == 0 && unit[j + 2] == 1)) ++j;
    if (j + 3 > unit.size()) j = unit.size();
    out.emplace_back(unit.begin() + i + 3, unit.begin() + j);
    i = j;
  }
  return out;
}

struct ParsedTiming {
  PicTimingFields fields;
  uint32_t flag, n_frames, seconds, minutes, hours;
};

// Reads back the only pic_timing of an SEI NAL unit (header byte first) as the packer wrote it.
ParsedTiming read_timing(const Bytes& sei_nal, const SpsTiming& sps) {
  Bytes rbsp(sei_nal.size());
  rbsp.resize(pt_unescape(sei_nal.data() + 1, static_cast<uint32_t>(sei_nal.size() - 1), rbsp.data()));
  EXPECT_GE(rbsp.size(), 3u);
  EXPECT_EQ(rbsp[0], 1);  // payloadType pic_timing
  const uint32_t size = rbsp[1];
  EXPECT_EQ(rbsp.size(), 2 + size + 1);
  EXPECT_EQ(rbsp.back(), 0x80);
  ParsedTiming t{};
  EXPECT_TRUE(pt_parse_pic_timing(rbsp.data() + 2, size, &sps, &t.fields));
  uint32_t bit = sps.cpb_dpb_delays_present ? sps.cpb_removal_delay_length + sps.dpb_output_delay_length : 0;
  bit += 4;
  auto bits = [&](uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i, ++bit) v = (v << 1) | ((rbsp[2 + bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
  };
  t.flag = bits(1);
  bits(2 + 1 + 5);
  EXPECT_EQ(bits(1), 1u);  // full_timestamp_flag
  bits(2);
  t.n_frames = bits(8);
  t.seconds = bits(6);
  t.minutes = bits(6);
  t.hours = bits(5);
  return t;
}

TEST(CompressedInput, PicTimingIsRebuiltFromTheStreamsSps) {
  struct Case {
    const char* name;
    compressed_test::SpsSpec spec;
  };
  compressed_test::SpsSpec no_hrd;
  compressed_test::SpsSpec nal_hrd;
  nal_hrd.nal_hrd = true;
  nal_hrd.cpb_len = 13;
  nal_hrd.dpb_len = 7;
  nal_hrd.time_offset_len = 0;
  compressed_test::SpsSpec vcl_hrd = nal_hrd;
  vcl_hrd.nal_hrd = false;
  vcl_hrd.vcl_hrd = true;
  vcl_hrd.time_offset_len = 12;
  compressed_test::SpsSpec high = nal_hrd;
  high.profile_idc = 100;  // chroma format, bit depths and scaling lists ahead of the VUI
  const Case cases[] = {{"no HRD", no_hrd}, {"NAL HRD", nal_hrd}, {"VCL HRD", vcl_hrd}, {"High", high}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sps_bytes = sps_nal(c.spec);
    SpsTiming sps;
    const Bytes rbsp = compressed_test::sps_rbsp(c.spec);
    ASSERT_TRUE(pt_read_sps_timing(rbsp.data(), static_cast<uint32_t>(rbsp.size()), &sps));
    EXPECT_EQ(sps.pic_struct_present, 1u);
    EXPECT_EQ(sps.cpb_dpb_delays_present, c.spec.nal_hrd || c.spec.vcl_hrd ? 1u : 0u);
    EXPECT_EQ(sps.time_offset_length, c.spec.nal_hrd || c.spec.vcl_hrd ? c.spec.time_offset_len : 24u);
    // The input's pic_timing: delays 5 and 3, pic_struct 0, no clock timestamp.
    compressed_test::RbspBuilder pt;
    if (sps.cpb_dpb_delays_present) {
      pt.u(5, sps.cpb_removal_delay_length);
      pt.u(3, sps.dpb_output_delay_length);
    }
    pt.u(0, 4);
    pt.u(0, 1);
    pt.trailing();
    const Bytes user_data(20, 0x11);
    const Bytes stream = cat({sps_bytes, sei({{5, user_data}, {1, pt.bytes}}), idr_slice(1),
                              sei({{1, pt.bytes}}), sei({{5, user_data}}), idr_slice(2)});
    CompressedInputParams p{1, 186157, 50, 1, nullptr, 0};
    CompressedInput* in = pt_create_input(&p);
    ASSERT_NE(in, nullptr);
    const FeedOutcome out = compressed_test::feed_stream(in, stream, [](size_t) { return 3; });
    pt_destroy_input(in);
    ASSERT_EQ(out.units.size(), 2u);
    const std::vector<Bytes> first = nal_units(out.units[0]);
    ASSERT_EQ(first.size(), 3u);  // SPS, SEI with only the new pic_timing, slice
    const ParsedTiming t0 = read_timing(first[1], sps);
    EXPECT_EQ(t0.flag, 1u);
    EXPECT_EQ(t0.fields.cpb_removal_delay, sps.cpb_dpb_delays_present ? 5u : 0u);
    EXPECT_EQ(t0.fields.dpb_output_delay, sps.cpb_dpb_delays_present ? 3u : 0u);
    EXPECT_EQ(t0.hours * 3600 + t0.minutes * 60 + t0.seconds, 3723u);
    EXPECT_EQ(t0.n_frames, 7u);
    // The second picture's SEI carries the next count; its user-data SEI unit is gone.
    const std::vector<Bytes> second = nal_units(out.units[1]);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(read_timing(second[0], sps).n_frames, 8u);
  }
}

TEST(CompressedInput, SeiIsLeftAloneWithoutAReadableSps) {
  compressed_test::RbspBuilder pt;
  pt.u(0, 4);
  pt.u(0, 1);
  pt.trailing();
  const Bytes sei_bytes = sei({{5, Bytes(20, 0x11)}, {1, pt.bytes}});
  // No SPS at all, and an SPS cut short before its VUI.
  Bytes cut_sps = nal(0x67, {0x42, 0x00, 0x1E});
  for (const Bytes& sps : {Bytes{}, cut_sps}) {
    const FeedOutcome out = compressed_test::pass_through(cat({sps, sei_bytes, idr_slice(1)}));
    ASSERT_EQ(out.units.size(), 1u);
    EXPECT_EQ(out.units[0], cat({sps.empty() ? Bytes{} : three(sps), three(sei_bytes), three(idr_slice(1))}));
  }
}

TEST(CompressedInput, RebuiltSeiIsEscapedAndBufferingPeriodKept) {
  // Delays of zero in 16-bit fields and a time code of zero make 00 00 00 bytes in the RBSP.
  compressed_test::SpsSpec spec;
  spec.nal_hrd = true;
  spec.cpb_len = 16;
  spec.dpb_len = 16;
  compressed_test::RbspBuilder pt;
  pt.u(0, 16);
  pt.u(0, 16);
  pt.u(0, 4);
  pt.u(0, 1);
  pt.trailing();
  const Bytes bp = {0x80, 0x00, 0x00, 0x03, 0x01};  // buffering_period body, kept as it is
  const Bytes stream = cat({sps_nal(spec), sei({{0, bp}, {4, Bytes(8, 0x22)}, {1, pt.bytes}}), idr_slice(1)});
  const FeedOutcome out = compressed_test::pass_through(stream);
  ASSERT_EQ(out.units.size(), 1u);
  const std::vector<Bytes> nals = nal_units(out.units[0]);
  ASSERT_EQ(nals.size(), 3u);
  const Bytes& s = nals[1];
  for (size_t i = 2; i < s.size(); ++i) {
    EXPECT_FALSE(s[i - 2] == 0 && s[i - 1] == 0 && s[i] <= 2) << "unescaped at " << i;
  }
  Bytes rbsp(s.size());
  rbsp.resize(pt_unescape(s.data() + 1, static_cast<uint32_t>(s.size() - 1), rbsp.data()));
  ASSERT_GE(rbsp.size(), 2 + bp.size());
  EXPECT_EQ(rbsp[0], 0);
  EXPECT_EQ(rbsp[1], bp.size());
  EXPECT_TRUE(std::equal(bp.begin(), bp.end(), rbsp.begin() + 2));
  EXPECT_EQ(rbsp[2 + bp.size()], 1);  // then the new pic_timing, nothing else
  SpsTiming sps;
  const Bytes sr = compressed_test::sps_rbsp(spec);
  ASSERT_TRUE(pt_read_sps_timing(sr.data(), static_cast<uint32_t>(sr.size()), &sps));
  PicTimingFields f;
  const uint32_t size = rbsp[3 + bp.size()];
  EXPECT_EQ(rbsp.size(), 4 + bp.size() + size + 1);
  EXPECT_TRUE(pt_parse_pic_timing(rbsp.data() + 4 + bp.size(), size, &sps, &f));
}

// --- malformed input -----------------------------------------------------------------------

TEST(CompressedInput, MalformedInputEndsWithAClearErrorAndKeepsWhatWasDelivered) {
  const Bytes good = cat({nal(0x67, kSps), nal(0x68, kPps), idr_slice(1), p_slice_first(2)});
  const FeedOutcome reference = compressed_test::pass_through(good);
  ASSERT_EQ(reference.units.size(), 2u);
  std::mt19937 rng(11);
  Bytes random(4096);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng() | 1u);  // no zero bytes: no start code
  Bytes big_slice = nal(0x41, Bytes(3000, 0x9A));
  Bytes many_sps;
  for (int i = 0; i < 400; ++i) many_sps = cat({many_sps, nal(0x67, kSps)});
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t capacity;
    uint32_t error;
    size_t units_before;  // units of `reference` delivered first
  };
  const Case cases[] = {
      {"random bytes", random, 0, kCompressedNoStartCode, 0},
      {"no start code ahead of the first unit", cat({{0x00, 0x00, 0x42}, good}), 0, kCompressedNoStartCode, 0},
      {"a start code of one zero only", cat({{0x00, 0x01, 0x67}, good}), 0, kCompressedNoStartCode, 0},
      {"slice with a header byte only", cat({good, nal(0x41, {})}), 0, kCompressedBadSlice, 2},
      {"slice cut inside its header", cat({good, nal(0x41, {0x01})}), 0, kCompressedBadSlice, 2},
      {"forbidden bit", cat({good, nal(0xE5, {0x88, 0x80})}), 0, kCompressedForbiddenBit, 2},
      {"NAL unit larger than the buffer", cat({good, big_slice, idr_slice(3)}), 2048, kCompressedUnitTooLarge, 2},
      {"parameter sets filling the buffer", cat({good, many_sps, idr_slice(3)}), 2048, kCompressedUnitTooLarge, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int chunking = 0; chunking < 3; ++chunking) {
      const FeedOutcome out = feed_chunked(c.stream, [&](size_t) -> size_t {
        return chunking == 0 ? c.stream.size() : chunking == 1 ? 1 : 1 + rng() % 13;
      }, c.capacity);
      EXPECT_FALSE(out.stuck);
      EXPECT_EQ(out.final_state, kCompressedFailed);
      EXPECT_EQ(out.error, c.error) << out.error_text;
      EXPECT_FALSE(out.error_text.empty());
      ASSERT_EQ(out.units.size(), c.units_before);
      for (size_t i = 0; i < c.units_before; ++i) EXPECT_EQ(out.units[i], reference.units[i]);
    }
  }
}

TEST(CompressedInput, TruncatedStreamsDeliverEveryCompleteUnit) {
  // Cut anywhere, the stream gives the units of the reference up to the cut, the last one
  // possibly shortened, and ends (or fails clearly) without reading past the input.
  const Bytes good = cat({nal(0x67, kSps), nal(0x68, kPps), idr_slice(1), p_slice_at(40, 2), p_slice_first(3)});
  const FeedOutcome reference = compressed_test::pass_through(good);
  ASSERT_EQ(reference.units.size(), 3u);
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    const Bytes part(good.begin(), good.begin() + cut);
    const FeedOutcome out = compressed_test::pass_through(part);
    EXPECT_FALSE(out.stuck);
    EXPECT_TRUE(out.final_state == kCompressedEnd || out.final_state == kCompressedFailed) << cut;
    ASSERT_LE(out.units.size(), reference.units.size()) << cut;
    for (size_t i = 0; i + 1 < out.units.size(); ++i) EXPECT_EQ(out.units[i], reference.units[i]) << cut;
    if (!out.units.empty()) {
      // Parameter sets without a slice after them go out with the end of sequence that the
      // end of the input stands for.
      Bytes last = out.units.back();
      const Bytes end_of_sequence = {0, 0, 1, 0x0A};
      if (last.size() >= 4 && std::equal(end_of_sequence.begin(), end_of_sequence.end(), last.end() - 4)) {
        last.resize(last.size() - 4);
      }
      const Bytes& ref = reference.units[out.units.size() - 1];
      EXPECT_TRUE(last.size() <= ref.size() && std::equal(last.begin(), last.end(), ref.begin())) << cut;
    }
  }
}

}  // namespace

namespace {

TEST(CompressedInput, SpsReaderRefusesShortAndOutOfRangeSets) {
  compressed_test::SpsSpec spec;
  spec.profile_idc = 100;
  spec.nal_hrd = true;
  const Bytes full = compressed_test::sps_rbsp(spec);
  SpsTiming t;
  ASSERT_TRUE(pt_read_sps_timing(full.data(), static_cast<uint32_t>(full.size()), &t));
  // Cut anywhere before the pic_struct_present_flag, the set is not read.
  for (size_t n = 0; n + 2 < full.size(); ++n) {
    EXPECT_FALSE(pt_read_sps_timing(full.data(), static_cast<uint32_t>(n), &t)) << n;
    EXPECT_EQ(t.valid, 0u);
  }
  // A scaling list whose delta_scale is out of -128..127.
  compressed_test::RbspBuilder b;
  b.u(100, 8);
  b.u(0, 8);
  b.u(30, 8);
  b.ue(0);
  b.ue(1);
  b.ue(0);
  b.ue(0);
  b.u(0, 1);
  b.u(1, 1);
  b.u(1, 1);
  b.ue(0x7FFFFFF0u);  // se of about +2^30
  for (int i = 0; i < 8; ++i) b.ue(0);
  b.trailing();
  EXPECT_FALSE(pt_read_sps_timing(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), &t));
}

}  // namespace
