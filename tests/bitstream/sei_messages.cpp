// SEI messages: payload size coding, message selection and grouping, time codes, the
// intra-class fixed-size messages, and every message type parsed by ffmpeg with the values
// intended.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoder_params.h"
#include "bitstream/trace_fields.h"
#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sei_writer.h"
#include "bitstream/slice_header_writer.h"
#include "bitstream/sps_writer.h"
#include "common/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using trace::Field;

// Tests hold this on the heap because ctx keeps pointers to params, sps and pps inside the same
// object; a copied or moved Fixture would leave them pointing at the old one. The two writers
// likewise write into the vectors declared above them, so those must not be resized after
// make_fixture has attached them.
struct Fixture {
  EncoderParams params;
  SeqParameterSet sps;
  PicParameterSet pps;
  CodingPicture pic;
  SeiContext ctx;
  Bytes payload_buf = Bytes(64 * 1024);
  Bytes out_buf = Bytes(256 * 1024);
  BitWriter payload{};
  BitWriter out{};
};

// Builds a valid progressive 25 fps baseline that each case then alters. Both HRDs are present and
// pic_struct is on, so the messages start with all their optional parts except time stamps, which
// appear only once a case sets WriteTS.
std::unique_ptr<Fixture> make_fixture() {
  auto f = std::make_unique<Fixture>();
  // The four records are cleared bytewise, so any field not set below is zero. This works only
  // while they stay plain data; a member with a constructor, such as a string or vector, would be
  // corrupted.
  std::memset(&f->params, 0, sizeof(f->params));
  std::memset(&f->sps, 0, sizeof(f->sps));
  std::memset(&f->pps, 0, sizeof(f->pps));
  std::memset(&f->pic, 0, sizeof(f->pic));
  EncoderParams& p = f->params;
  p.AnnexB = 1;
  // Bits 1, 2, 4, 16, 32 and 64, which the cases below use for buffering period, picture timing,
  // pan-scan, registered data, unregistered data and recovery point. A message needs its bit both
  // here and in the mask of the call, unless the buffering period is forced.
  p.SeiMessages = 0x77;
  p.TimeScale = 27000000;
  p.NumUnitsInTick = 1080000;
  SeqParameterSet& s = f->sps;
  s.profile_idc = 77;
  s.level_idc = 30;
  s.chroma_format_idc = 1;
  s.pic_order_cnt_type = 2;
  s.num_ref_frames = 1;
  s.frame_mbs_only_flag = 1;
  s.direct_8x8_inference_flag = 1;
  s.vui_parameters_present_flag = 1;
  VuiParameters& v = s.vui;
  v.timing_info_present_flag = 1;
  v.num_units_in_tick = 1;
  // 50 ticks per second with one unit per tick is a field clock, so two ticks make one frame. This
  // agrees with 27000000 / 1080000 = 25 frames per second above.
  v.time_scale = 50;
  v.pic_struct_present_flag = 1;
  // NAL and VCL HRD get equal values, so a case that needs to show which of the two is used has to
  // change one of them.
  for (HrdParameters* h : {&v.nal_hrd, &v.vcl_hrd}) {
    h->bit_rate_value[0] = 15625;
    h->cpb_size_value[0] = 62500;
    // The minus1 fields give 32-bit initial delays and 18-bit removal and output delays. The byte
    // counts expected in GroupingAndResult rest on these lengths.
    h->initial_cpb_removal_delay_length_minus1 = 31;
    h->cpb_removal_delay_length_minus1 = 17;
    h->dpb_output_delay_length_minus1 = 17;
    h->time_offset_length = 24;
  }
  v.nal_hrd_parameters_present_flag = 1;
  v.vcl_hrd_parameters_present_flag = 1;
  f->pps.deblocking_filter_control_present_flag = 1;
  f->pic.flags = kPicFrame | kPicIdr | kPicReference;
  f->pic.initial_cpb_removal_delay = 45000;
  f->pic.cpb_removal_delay = 0;
  f->pic.dpb_output_delay = 2;
  // The context starts with no user data entry and at presentation field 0; cases that need either
  // set it in their edit function.
  f->ctx = SeiContext{&f->params, &f->sps, &f->pps, nullptr, 0};
  bs_attach(&f->payload, f->payload_buf.data());
  bs_attach(&f->out, f->out_buf.data());
  return f;
}

// Writes the SEI of one call as it would stand in an access unit: SPS, PPS, the SEI units,
// then a one-macroblock IDR slice, and returns the SEI units ffmpeg parsed.
std::vector<trace::Unit> trace_sei(Fixture* f, uint32_t mask, int32_t force, std::string* log) {
  // Scratch writer for one unescaped payload at a time; nal_write_unit turns its contents into a
  // unit in o, which collects the whole stream.
  Bytes rbuf(8192);
  BitWriter r{};
  bs_attach(&r, rbuf.data());
  Bytes stream;
  BitWriter o{};
  Bytes obuf(1 << 20);
  bs_attach(&o, obuf.data());
  NalUnitDescriptor d{3, kNalSps, 0, 1};
  // The parameter sets must come first: ffmpeg needs the HRD lengths and pic_struct_present_flag
  // from this SPS to split the buffering period and timing fields. They are written after the
  // case's edits, so they match what the SEI writer sees.
  sps_write(&r, &f->sps);
  nal_write_unit(&r, &o, &d);
  d.nal_unit_type = kNalPps;
  pps_write(&r, &f->sps, &f->pps);
  nal_write_unit(&r, &o, &d);
  bs_reset(&f->out);
  const int32_t total = sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, mask, nullptr,
                                           nullptr, force);
  // A positive result means the messages were grouped and still sit in payload, so they are
  // wrapped here. With WriteSingleSEI the units are already complete in out and the result is 0;
  // wrapping again would add a unit that nobody asked for.
  if (total > 0) {
    const NalUnitDescriptor sd{0, kNalSei, 0, 1};
    nal_write_unit(&f->payload, &f->out, &sd);
  }
  // The SEI units already have their start codes and emulation prevention bytes, so they are
  // copied as they are. Sending them through nal_write_unit again would escape them twice.
  for (uint32_t i = 0; i < bs_bytes_stored(&f->out); ++i) bs_write_byte(&o, f->out_buf[i]);
  auto sh = std::make_unique<SliceHeader>();
  std::memset(sh.get(), 0, sizeof(SliceHeader));
  sh->sps = &f->sps;
  sh->pps = &f->pps;
  sh->slice_type = 2;
  sh->frame_mbs_only_flag = 1;
  sh->disable_deblocking_filter_idc = 1;
  bs_reset(&r);
  slice_write_header(&r, sh.get(), 5, 3, &f->params);
  bs_write_ue(&r, 25);
  bs_align_fill(&r, 0);
  // One 4:2:0 macroblock of 8-bit samples has 256 luma and 2 * 64 chroma bytes, 384 in all; 0x80
  // makes it mid-grey.
  for (int i = 0; i < 384; ++i) bs_write_byte(&r, 0x80);
  bs_write_trailing_bits(&r, kTrailingRbsp);
  d = NalUnitDescriptor{3, kNalSliceIdr, 0, 1};
  nal_write_unit(&r, &o, &d);
  // Cuts the 1 MiB buffer down to the bytes written, so the parser is not handed the unused zeros
  // behind the slice.
  obuf.resize(bs_bytes_stored(&o));
  std::vector<trace::Unit> sei;
  // Keeps only the units titled as SEI NAL units. The messages inside them are separate units with
  // their own titles and are dropped here, so a caller that needs message fields parses the log
  // instead.
  for (auto& u : trace::run(obuf, log))
    if (u.title.find("Supplemental") != std::string::npos) sei.push_back(u);
  return sei;
}


// The message units of the first SEI NAL units, without their alignment bits.
struct Message {
  std::string title;
  std::vector<Field> fields;
};

std::vector<Message> messages_of(const std::vector<trace::Unit>& units) {
  std::vector<Message> out;
  // A NAL unit heading is skipped and every other unit becomes one message. Message type and size
  // fields are left out of the comparison: the title already tells the type, and PayloadSizeBytes
  // checks the size coding.
  for (const auto& u : units) {
    if (u.title.find("Supplemental") != std::string::npos) continue;
    Message m{u.title, {}};
    for (const Field& f : u.fields)
      if (f.first != "bit_equal_to_one" && f.first != "bit_equal_to_zero" &&
          f.first.rfind("rbsp_", 0) != 0 && f.first.find("payload_type") == std::string::npos &&
          f.first.find("payload_size") == std::string::npos)
        m.fields.push_back(f);
    out.push_back(m);
  }
  return out;
}

std::string to_text(const std::vector<Message>& ms) {
  std::string s;
  // Messages are compared as text so that a failed expectation prints titles and fields in
  // readable form.
  for (const Message& m : ms) s += "# " + m.title + "\n" + trace::to_text(m.fields);
  return s;
}

// Units from the first SEI to the slice.
std::vector<trace::Unit> sei_units(const std::vector<trace::Unit>& all) {
  std::vector<trace::Unit> out;
  // Once set, this stays set, so with one unit per message the later SEI headings and their
  // messages are collected too. The slice test comes before the push, which keeps the slice itself
  // out of the result.
  bool in = false;
  for (const auto& u : all) {
    if (u.title.find("Supplemental") != std::string::npos) in = true;
    if (u.title.find("Slice") != std::string::npos) break;
    if (in) out.push_back(u);
  }
  return out;
}

Message buffering_period(int64_t delay) {
  // The delay pair appears twice, once for the NAL and once for the VCL HRD. ffmpeg gives both the
  // same names, since the index counts the schedules within one HRD. The result therefore fits
  // only streams with both HRDs present.
  return {"Buffering Period",
          {{"seq_parameter_set_id", 0},
           {"initial_cpb_removal_delay[0]", delay},
           {"initial_cpb_removal_delay_offset[0]", 0},
           {"initial_cpb_removal_delay[0]", delay},
           {"initial_cpb_removal_delay_offset[0]", 0}}};
}

// Initialised by position, with the time running from small to large: {0, 1, 0, 18, 0, 0, 2, 1} is
// frame 18 of 02:00:00 with a time offset of 1.
struct Stamp {
  int ct_type, counting_type, dropped, n_frames, s, m, h, offset;
};

// Appends the fields in bitstream order. As full_timestamp_flag is 0, minutes are nested behind
// seconds and hours behind minutes.
void add_stamp(std::vector<Field>* f, int i, const Stamp& t) {
  f->push_back({"clock_timestamp_flag[" + std::to_string(i) + "]", 1});
  f->push_back({"ct_type", t.ct_type});
  f->push_back({"nuit_field_based_flag", 1});
  f->push_back({"counting_type", t.counting_type});
  f->push_back({"full_timestamp_flag", 0});
  f->push_back({"discontinuity_flag", 0});
  f->push_back({"cnt_dropped_flag", t.dropped});
  f->push_back({"n_frames", t.n_frames});
  f->push_back({"seconds_flag", 1});
  f->push_back({"seconds_value", t.s});
  // Hours can be sent only behind minutes, so minutes_flag is also 1 when just the hours are
  // non-zero. For 02:00:00 the list holds minutes_value 0, hours_flag 1 and hours_value 2; for
  // 00:00:59 it ends at minutes_flag 0.
  f->push_back({"minutes_flag", t.m > 0 || t.h > 0});
  if (t.m > 0 || t.h > 0) {
    f->push_back({"minutes_value", t.m});
    f->push_back({"hours_flag", t.h > 0});
    if (t.h > 0) f->push_back({"hours_value", t.h});
  }
  f->push_back({"time_offset", t.offset});
}

// clock_flags is the number of time stamp slots that pic_struct implies: 1 for values 0 to 2 and 3
// for value 5. Slots beyond the given stamps are expected as a single zero flag, so a picture
// without stamps still has one flag per slot.
Message pic_timing(int cpb, int dpb, int pic_struct, std::vector<Stamp> stamps, int clock_flags) {
  Message m{"Picture Timing",
            {{"cpb_removal_delay", cpb}, {"dpb_output_delay", dpb}, {"pic_struct", pic_struct}}};
  for (size_t i = 0; i < stamps.size(); ++i) add_stamp(&m.fields, static_cast<int>(i), stamps[i]);
  for (int i = static_cast<int>(stamps.size()); i < clock_flags; ++i)
    m.fields.push_back({"clock_timestamp_flag[" + std::to_string(i) + "]", 0});
  return m;
}

const uint8_t kRegistered[] = {0xB5, 0x00, 0x31, 0x47};
// A country code of 0xFF announces an extension byte, so 0x12 is part of the code and the payload
// proper begins at the third byte.
const uint8_t kRegisteredExt[] = {0xFF, 0x12, 0x34};
// The 16-byte UUID is followed by four payload bytes ending in 0, 0, 1. Unescaped, these would
// look like a start code and split the unit, so the case also exercises emulation prevention.
const uint8_t kUnregistered[] = {0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7, 0x96, 0x2C,
                                 0xD8, 0x20, 0xD9, 0x23, 0xEE, 0xEF, 'x', 0, 0, 1};

// Makes the tick a field of 60000/1001, about 59.94 per second. Two fields make a frame, so the
// cases set presentation_field to twice the frame number they are named after.
void set_drop_frame_clock(Fixture* f) {
  f->params.WriteTS = 1;
  f->params.DropFrameTimecode = 1;
  f->sps.vui.time_scale = 60000;
  f->sps.vui.num_units_in_tick = 1001;
}

// edit is a plain function pointer, so the lambdas cannot capture; whatever they point the context
// at has to outlive the call. An empty expected list does not mean that no message is expected: it
// switches the test to comparing titles only.
struct TraceCase {
  const char* what;
  uint32_t mask;
  int32_t force;
  void (*edit)(Fixture*);
  std::vector<Message> expected;
};

std::vector<TraceCase> trace_cases() {
  std::vector<TraceCase> t;
  t.push_back({"buffering period and timing at 25 fps, tick 100000", 3, 0,
               [](Fixture* f) {
                 f->params.WriteTS = 1;
                 // 99990 plus the offset of 10 gives field 100000. At 50 fields per second that is
                 // 2000 seconds, or 00:33:20 with frame 0 and no odd field left.
                 f->ctx.presentation_field = 99990;
                 f->params.TimestampFieldOffset = 10;
                 f->pic.cpb_removal_delay = 4;
               },
               {buffering_period(45000), pic_timing(4, 2, 0, {{0, 1, 0, 0, 20, 33, 0, 0}}, 1)}});
  t.push_back({"odd tick: time offset, hours", 2, 0,
               [](Fixture* f) {
                 f->params.WriteTS = 1;
                 // 37 fields are 18 whole frames and one field. The odd field cannot be expressed
                 // in n_frames, so it goes into time_offset as one num_units_in_tick, here 1.
                 f->ctx.presentation_field = 2 * 3600 * 25 * 2 + 37;  // 2 h and 37 fields
               },
               {pic_timing(0, 2, 0, {{0, 1, 0, 18, 0, 0, 2, 1}}, 1)}});
  // Drop-frame counting on the 60000/1001 field clock, at the frames 1800, 3598 and 17982.
  t.push_back({"drop-frame 1800", 2, 0,
               [](Fixture* f) {
                 set_drop_frame_clock(f);
                 // Drop-frame counting skips labels 0 and 1 at the start of each minute not
                 // divisible by ten. Frame 1800 therefore reads 00:01:00;02 and has
                 // cnt_dropped_flag set.
                 f->ctx.presentation_field = 3600;
               },
               {pic_timing(0, 2, 0, {{0, 4, 1, 2, 0, 1, 0, 0}}, 1)}});
  t.push_back({"drop-frame 3598", 2, 0,
               [](Fixture* f) {
                 set_drop_frame_clock(f);
                 // The first minute holds 1800 frames and the next only 1798, so frame 1800 + 1798
                 // = 3598 opens minute two, again with label 2.
                 f->ctx.presentation_field = 7196;
               },
               {pic_timing(0, 2, 0, {{0, 4, 1, 2, 0, 2, 0, 0}}, 1)}});
  t.push_back({"drop-frame 17982", 2, 0,
               [](Fixture* f) {
                 set_drop_frame_clock(f);
                 // 1800 + 9 * 1798 = 17982 frames fill ten minutes. Minute ten skips nothing, so
                 // the label is 0 and cnt_dropped_flag is clear.
                 f->ctx.presentation_field = 35964;
               },
               {pic_timing(0, 2, 0, {{0, 4, 0, 0, 0, 10, 0, 0}}, 1)}});
  t.push_back({"drop-frame 1799 (odd field tick)", 2, 0,
               [](Fixture* f) {
                 set_drop_frame_clock(f);
                 // Field 3599 is frame 1799 plus one field. That is the last label before the
                 // skip, 00:00:59;29, and the leftover field becomes a time_offset of
                 // num_units_in_tick, 1001.
                 f->ctx.presentation_field = 3599;
               },
               {pic_timing(0, 2, 0, {{0, 4, 0, 29, 59, 0, 0, 1001}}, 1)}});
  t.push_back({"pic_struct 5 in field-coded stream with tick doubling", 2, 0,
               [](Fixture* f) {
                 f->params.WriteTS = 1;
                 f->pic.pic_struct = 5;
                 f->pic.cpb_removal_delay = 8;
                 f->pic.dpb_output_delay = 7;
                 // With tick doubling the delays are written at half their value, rounded down: 8
                 // becomes 4 and 7 becomes 3. The time stamps are not halved: field 125 is 62
                 // frames and one field, so 2 seconds, frame 12 and offset 1.
                 f->sps.vui.tick_doubling_flag = 1;
                 f->sps.mb_adaptive_frame_field_flag = 1;
                 f->sps.frame_mbs_only_flag = 0;
                 f->ctx.presentation_field = 125;
               },
               {pic_timing(4, 3, 5,
                           {{1, 1, 0, 12, 2, 0, 0, 1}, {1, 1, 0, 12, 2, 0, 0, 1},
                            {1, 1, 0, 12, 2, 0, 0, 1}},
                           3)}});
  {
    // One-segment style: NAL HRD with time_offset_length 0, the unused VCL record at 24.
    Message m = pic_timing(0, 2, 0, {{0, 1, 0, 0, 20, 33, 0, 0}}, 1);
    // Works because time_offset is the last field add_stamp appends and the single slot is filled,
    // so no zero flag stands behind it.
    m.fields.pop_back();  // no time_offset field
    t.push_back({"time offset length 0 in the NAL HRD", 2, 0,
                 [](Fixture* f) {
                   f->params.WriteTS = 1;
                   f->ctx.presentation_field = 100000;
                   f->sps.vui.vcl_hrd_parameters_present_flag = 0;
                   f->sps.vui.nal_hrd.time_offset_length = 0;
                 },
                 {m}});
  }
  // Without an HRD the message has no delay fields and starts at pic_struct. pic_timing always
  // puts the delays first, so the expected list is spelled out here.
  t.push_back({"no HRD: time stamps only, time offset in the default 24 bits", 2, 0,
               [](Fixture* f) {
                 f->params.WriteTS = 1;
                 f->ctx.presentation_field = 100001;
                 f->sps.vui.nal_hrd_parameters_present_flag = 0;
                 f->sps.vui.vcl_hrd_parameters_present_flag = 0;
               },
               {{"Picture Timing",
                 {{"pic_struct", 0},
                  {"clock_timestamp_flag[0]", 1},
                  {"ct_type", 0},
                  {"nuit_field_based_flag", 1},
                  {"counting_type", 1},
                  {"full_timestamp_flag", 0},
                  {"discontinuity_flag", 0},
                  {"cnt_dropped_flag", 0},
                  {"n_frames", 0},
                  {"seconds_flag", 1},
                  {"seconds_value", 20},
                  {"minutes_flag", 1},
                  {"minutes_value", 33},
                  {"hours_flag", 0},
                  {"time_offset", 1}}}}});
  t.push_back({"VCL HRD only, with its own delay lengths", 2, 0,
               [](Fixture* f) {
                 f->sps.vui.nal_hrd_parameters_present_flag = 0;
                 // The lengths become 10 and 5 bits, just enough for 1000 and 31. The absent NAL
                 // record still says 18 bits, so using it by mistake would shift all later fields
                 // and change the parsed values.
                 f->sps.vui.vcl_hrd.cpb_removal_delay_length_minus1 = 9;
                 f->sps.vui.vcl_hrd.dpb_output_delay_length_minus1 = 4;
                 f->pic.cpb_removal_delay = 1000;
                 f->pic.dpb_output_delay = 31;
               },
               {pic_timing(1000, 31, 0, {}, 1)}});
  t.push_back({"delays only without pic_struct", 2, 0,
               [](Fixture* f) {
                 f->params.WriteTS = 1;
                 // Time stamps are coded behind pic_struct, so dropping it also suppresses them
                 // although WriteTS is set.
                 f->sps.vui.pic_struct_present_flag = 0;
                 f->pic.cpb_removal_delay = 6;
               },
               {{"Picture Timing", {{"cpb_removal_delay", 6}, {"dpb_output_delay", 2}}}}});
  t.push_back({"top field, no time stamps", 2, 0,
               [](Fixture* f) { f->pic.flags = kPicTopField | kPicFirstField; },
               {pic_timing(0, 2, 1, {}, 1)}});
  t.push_back({"bottom field", 2, 0, [](Fixture* f) { f->pic.flags = kPicBottomField; },
               {pic_timing(0, 2, 2, {}, 1)}});
  t.push_back({"forced buffering period with the timing", 2, 1,
               [](Fixture* f) { f->params.SeiMessages = 2; },
               {buffering_period(45000), pic_timing(0, 2, 0, {}, 1)}});
  t.push_back({"no buffering period without force", 2, 0,
               [](Fixture* f) { f->params.SeiMessages = 2; }, {pic_timing(0, 2, 0, {}, 1)}});
  // Rectangle offsets are in sixteenths of a luma sample, so 32 and -32 trim two samples from each
  // side: a width of 34 * 16 = 544 leaves 540.
  const std::vector<Field> dvd_rect = {{"pan_scan_rect_id", 1146504242},
                                       {"pan_scan_rect_cancel_flag", 0},
                                       {"pan_scan_cnt_minus1", 0},
                                       {"pan_scan_rect_left_offset[0]", 32},
                                       {"pan_scan_rect_right_offset[0]", -32},
                                       {"pan_scan_rect_top_offset[0]", 0},
                                       {"pan_scan_rect_bottom_offset[0]", 0},
                                       {"pan_scan_rect_repetition_period", 0}};
  t.push_back({"pan-scan of a 544-wide DVD picture", 4, 0,
               [](Fixture* f) {
                 f->params.VideoType = 7;
                 f->sps.pic_width_in_mbs_minus1 = 33;
               },
               {{"Pan-Scan Rectangle", dvd_rect}}});
  std::vector<Field> wide = dvd_rect;
  // Entries 3 and 4 are the left and right offsets. At 45 * 16 = 720 samples nothing is trimmed,
  // and the list below for other video types differs from this one only in its id, entry 0.
  wide[3].second = 0;
  wide[4].second = 0;
  t.push_back({"pan-scan of a 720-wide DVD picture", 4, 0,
               [](Fixture* f) {
                 f->params.VideoType = 6;
                 f->sps.pic_width_in_mbs_minus1 = 44;
               },
               {{"Pan-Scan Rectangle", wide}}});
  std::vector<Field> plain = wide;
  plain[0].second = 0;
  t.push_back({"pan-scan, other video types", 4, 0, [](Fixture*) {},
               {{"Pan-Scan Rectangle", plain}}});
  t.push_back({"registered user data", 16, 0,
               [](Fixture* f) {
                 // Static because the context stores only a pointer, which is read after this
                 // lambda has returned.
                 static UserDataEntry e{1, sizeof(kRegistered), kRegistered, 1, nullptr};
                 f->ctx.user_data = &e;
               },
               {{"User Data Registered ITU-T T.35",
                 {{"itu_t_t35_country_code", 0xB5},
                  {"itu_t_t35_payload_byte[1]", 0x00},
                  {"itu_t_t35_payload_byte[2]", 0x31},
                  {"itu_t_t35_payload_byte[3]", 0x47}}}}});
  t.push_back({"registered user data with extension byte", 16, 0,
               [](Fixture* f) {
                 static UserDataEntry e{1, sizeof(kRegisteredExt), kRegisteredExt, 1, nullptr};
                 f->ctx.user_data = &e;
               },
               {{"User Data Registered ITU-T T.35",
                 {{"itu_t_t35_country_code", 0xFF},
                  {"itu_t_t35_country_code_extension_byte", 0x12},
                  {"itu_t_t35_payload_byte[2]", 0x34}}}}});
  std::vector<Field> unreg;
  for (int i = 0; i < 16; ++i)
    unreg.push_back({"uuid_iso_iec_11578[" + std::to_string(i) + "]", kUnregistered[i]});
  for (int i = 16; i < 20; ++i)
    unreg.push_back({"user_data_payload_byte[" + std::to_string(i - 16) + "]", kUnregistered[i]});
  t.push_back({"unregistered user data (zero bytes in the payload)", 32, 0,
               [](Fixture* f) {
                 static UserDataEntry e{2, sizeof(kUnregistered), kUnregistered, 1, nullptr};
                 f->ctx.user_data = &e;
               },
               {{"User Data Unregistered", unreg}}});
  t.push_back({"recovery point", 64, 0, [](Fixture*) {},
               {{"Recovery Point",
                 {{"recovery_frame_cnt", 0},
                  {"exact_match_flag", 0},
                  {"broken_link_flag", 0},
                  {"changing_slice_group_idc", 0}}}}});
  t.push_back({"every message in one unit", 0x77, 0,
               [](Fixture* f) {
                 static UserDataEntry e{1, sizeof(kRegistered), kRegistered, 1, nullptr};
                 f->ctx.user_data = &e;
               },
               {}});
  return t;
}

TEST(SeiMessages, FfmpegParsesEveryMessageAsIntended) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const TraceCase& c : trace_cases()) {
    // Each case runs grouped and with one unit per message. Packaging must not change the content,
    // so both runs are held to the same expected messages.
    for (int single = 0; single < 2; ++single) {
      auto f = make_fixture();
      c.edit(f.get());
      f->params.WriteSingleSEI = single;
      if (c.mask == 0x77) {
        // The drop-frame clock of 29.97: the 60000/1001 field rate.
        f->sps.vui.time_scale = 60000;
        f->sps.vui.num_units_in_tick = 1001;
      }
      std::string log;
      // Only the log is used; the returned headings lack the message fields.
      trace_sei(f.get(), c.mask, c.force, &log);
      const auto sei = sei_units(trace::parse(log));
      const auto got = messages_of(sei);
      if (c.expected.empty()) {
        // Every selected message made it, in order.
        std::vector<std::string> titles;
        for (const Message& m : got) titles.push_back(m.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"Buffering Period", "Picture Timing",
                                                    "Pan-Scan Rectangle",
                                                    "User Data Registered ITU-T T.35",
                                                    "Recovery Point"}))
            << c.what;
      } else {
        EXPECT_EQ(to_text(got), to_text(c.expected)) << c.what << " single " << single;
      }
      // One SEI unit, or one per message.
      int nal_units = 0;
      for (const auto& u : sei)
        if (u.title.find("Supplemental") != std::string::npos) ++nal_units;
      EXPECT_EQ(nal_units, single ? static_cast<int>(got.size()) : 1) << c.what;
      // The header parser reports no problem (the decoder's own messages about the one-macroblock
      // slice behind the SEI do not matter here).
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("[trace_headers") == std::string::npos) continue;
        // The first letter is left out so that both capitalised and lower-case wording match.
        EXPECT_EQ(line.find("rror"), std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(line.find("ailed"), std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(line.find("nvalid"), std::string::npos) << c.what << ": " << line;
      }
    }
  }
}

TEST(SeiMessages, PayloadSizeBytes) {
  struct Case {
    uint32_t size;
    Bytes header;
  };
  // A size is coded as one 0xFF for each full 255, then a last byte below 255. So 300 is FF 2D
  // (255 + 45), and an exact multiple such as 255 or 510 still needs a closing 00, without which
  // the reader would take the next byte as part of the size.
  const Case cases[] = {{254, {5, 0xFE}}, {255, {5, 0xFF, 0x00}}, {510, {5, 0xFF, 0xFF, 0x00}},
                        {300, {5, 0xFF, 0x2D}}, {0, {5, 0}}};
  auto f = make_fixture();
  SeiRecords rec{};
  for (const Case& c : cases) {
    bs_reset(&f->payload);
    sei_write_message(&f->payload, &f->ctx, &rec, 5, c.size);
    bs_align_fill(&f->payload, 0);
    // Compares only as many bytes as the expected header has; what follows it in the buffer does
    // not matter here.
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), f->payload_buf.begin())) << c.size;
  }
}

// Unit sizes of a byte stream (start code to start code).
std::vector<size_t> unit_sizes(const Bytes& s) {
  std::vector<size_t> starts;
  // Only four-byte start codes are recognised. Writing the bound as i + 4 avoids unsigned
  // wrap-around for streams shorter than four bytes. The last unit runs to the end of the stream,
  // and each size includes its own start code.
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) starts.push_back(i);
  std::vector<size_t> sizes;
  for (size_t k = 0; k < starts.size(); ++k)
    sizes.push_back((k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]);
  return sizes;
}

TEST(SeiMessages, GroupingAndResult) {
  auto f = make_fixture();
  f->params.SeiMessages = 3;
  const int32_t total =
      sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 3, nullptr, nullptr, 0);
  // 17 bytes of buffering period (two 64-bit HRD entries and the id), 6 of timing.
  EXPECT_EQ(total, 17 + 6);
  EXPECT_EQ(bs_bits_written(&f->out), 0u);  // the caller wraps the unit
  // Payload: two messages with their 2-byte headers and the stop byte.
  EXPECT_EQ(bs_bytes_stored(&f->payload), 2u + 17u + 2u + 6u + 1u);
  f->params.WriteSingleSEI = 1;
  // Zero tells the caller that nothing is left to wrap, as both units are already complete in out.
  EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 3, nullptr, nullptr, 0), 0);
  const Bytes out(f->out_buf.begin(), f->out_buf.begin() + bs_bytes_stored(&f->out));
  // Two units (the buffering period's zero bytes take emulation prevention bytes).
  EXPECT_EQ(unit_sizes(out).size(), 2u);
  // Start code, NAL header, message header, body and stop byte add up to 25 and 14 bytes. This is
  // a lower bound because of the inserted bytes.
  EXPECT_GE(out.size(), (4u + 1u + 2u + 17u + 1u) + (4u + 1u + 2u + 6u + 1u));
  // 0x70 and the mask 3 share no bit, so no message is selected.
  f->params.SeiMessages = 0x70;
  EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 3, nullptr, nullptr, 0), 0);
}

TEST(SeiMessages, ShortOrOversizedUserDataIsSkipped) {
  // The first byte is 0xFF and the rest are zero, so the country code case has its code but, at
  // length 1, no extension byte.
  static const uint8_t data[40] = {0xFF};
  struct Case {
    const char* what;
    int kind;
    uint32_t length;
  };
  const Case cases[] = {{"registered, empty", 1, 0},
                        {"registered, country 255 without its extension byte", 1, 1},
                        {"unregistered, shorter than the UUID", 2, 15}};
  for (const Case& c : cases) {
    auto f = make_fixture();
    UserDataEntry e{c.kind, c.length, data, 1, nullptr};
    f->ctx.user_data = &e;
    EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, c.kind == 1 ? 16 : 32,
                                 nullptr, nullptr, 0),
              0)
        << c.what;
    // The length must be checked before anything is written: a message header left in payload
    // would announce a body that never comes.
    EXPECT_EQ(bs_bits_written(&f->payload), 0u) << c.what;
  }
  // A host body larger than the payload writer's recorded capacity is not written into it.
  auto f = make_fixture();
  std::vector<uint8_t> big(5000, 0x11);
  UserDataEntry e{2, static_cast<uint32_t>(big.size()), big.data(), 1, nullptr};
  f->ctx.user_data = &e;
  BitWriter small{};
  // bs_create is given a size, so this writer knows its limit of 1024 bytes and the 5000-byte body
  // is refused. The fixture's writer was attached without a size, and its 64 KiB buffer has room,
  // so the same entry goes through there.
  bs_create(&small, 1024);
  ASSERT_NE(small.buffer, nullptr);
  EXPECT_EQ(sei_write_messages(&small, &f->out, &f->pic, &f->ctx, 32, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 32, nullptr, nullptr, 0),
            5000);
  // This writer owns its buffer and needs freeing; the attached ones use vectors that free
  // themselves.
  bs_free(&small);
}

TEST(SeiMessages, TimeCodes) {
  struct Case {
    bool drop;
    uint32_t frames;
    double rate;
    // Given in the order drop_frame, hours, minutes, seconds, frames.
    TimeCode want;
  };
  // Rates near 50 and 60 are counted in pairs to give 25 or 30 labels per second, so the last case
  // is 17982 + 1800 frames, or 00:11:00;02. The rate 29.97 counts 30 labels per second, so 30 *
  // 86400 is exactly one day.
  const Case cases[] = {
      {false, 90000, 25.0, {0, 1, 0, 0, 0}},
      {false, 90001, 25.0, {0, 1, 0, 0, 1}},
      {false, 2 * 3000 + 1, 50.0, {0, 0, 2, 0, 0}},  // halved count at 50: 3000 frames of 25
      {false, 30 * 86400 + 7, 29.97, {0, 0, 0, 0, 7}},   // hours wrap at 24
      {false, 5, 0.0, {0, 0, 0, 5, 0}},                 // no rate: counted at 1 frame per second
      {true, 1799, 29.97, {1, 0, 0, 59, 29}},
      {true, 1800, 29.97, {1, 0, 1, 0, 2}},
      {true, 3598, 29.97, {1, 0, 2, 0, 2}},
      {true, 17982, 29.97, {1, 0, 10, 0, 0}},
      {true, 2 * 17982 + 2 * 1800, 59.94, {1, 0, 11, 0, 2}},
  };
  for (const Case& c : cases) {
    TimeCode t{};
    if (c.drop) sei_timecode_from_frames_drop(&t, c.frames, c.rate);
    else sei_timecode_from_frames(&t, c.frames, c.rate);
    EXPECT_EQ(t.drop_frame, c.want.drop_frame) << c.frames;
    EXPECT_EQ(t.hours, c.want.hours) << c.frames;
    EXPECT_EQ(t.minutes, c.want.minutes) << c.frames;
    EXPECT_EQ(t.seconds, c.want.seconds) << c.frames;
    EXPECT_EQ(t.frames, c.want.frames) << c.frames;
  }
  // 900 reduces 54000000 / 900900 to 60000 / 1001.
  EXPECT_EQ(sei_gcd(54000000, 900900), 900u);
  EXPECT_EQ(sei_hex_digit_value('a'), 10);
  EXPECT_EQ(sei_hex_digit_value('G'), -1);
  uint8_t b[2];
  sei_hex_to_bytes("F7a", b);
  EXPECT_EQ(b[0], 0xF7);
}

TEST(SeiMessages, IntraClassUserDataHasItsFixedSize) {
  struct Case {
    const char* what;
    int video_type;
    int format;
    bool with_time_entry;
    bool with_vanc_entry;
    uint32_t budget;
  };
  const Case cases[] = {{"type 18, format 2", 18, 2, false, false, 9210},
                        {"type 19, format 7, host time code", 19, 7, true, false, 5114},
                        {"type 18, format 0, host VANC block", 18, 0, true, true, 9210}};
  for (const Case& c : cases) {
    auto f = make_fixture();
    f->params.VideoType = c.video_type;
    f->params.AvcIntraFormat = c.format;
    f->params.SeiMessages = 0x20;
    f->params.TimeScale = 30000;
    f->params.NumUnitsInTick = 1001;
    f->params.DropFrameTimecode = 1;
    f->params.PicNumOffset = 0;
    // Field 3600 is frame 1800, the first one after a drop-frame skip, so a generated time code
    // shows whether dropping is applied.
    f->pic.display_field_number = 2 * 1800;
    Bytes umid(kUmidBlockBytes), vanc(c.budget <= 5114 ? 5120 : 9216, 0xFF);
    static const uint8_t time_item[13] = {'U', 'M', 'I', 'D', 0, 'T', 'I', 'M', 'E',
                                          0x12, 0x34, 0x56, 0x07};
    static const uint8_t bin_item[13] = {'U', 'M', 'I', 'D', 9, 'B', 'I', 'N', 'A',
                                         0xA1, 0xA2, 0xA3, 0xA4};
    static const uint8_t vanc_item[30] = {'V', 'A', 'N', 'C', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                          12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
    // The entries are linked through their last member and built from the tail, so each can point
    // to one that already exists: time code, then binary item, then optionally the VANC item.
    // Being locals, they must stay in scope until the writer returns.
    UserDataEntry vanc_entry{2, sizeof(vanc_item), vanc_item, 1, nullptr};
    UserDataEntry bin{2, 13, bin_item, 1, c.with_vanc_entry ? &vanc_entry : nullptr};
    UserDataEntry tc{2, 13, time_item, 1, &bin};
    if (c.with_time_entry) f->ctx.user_data = &tc;
    // The result is 0 although WriteSingleSEI is off: both units go straight to out, leaving
    // nothing for the caller to wrap.
    EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 0x20, umid.data(),
                                 vanc.data(), 0),
              0)
        << c.what;
    bs_align_fill(&f->out, 0);
    const Bytes out(f->out_buf.begin(), f->out_buf.begin() + bs_bytes_stored(&f->out));
    EXPECT_EQ(out.size(), c.budget) << c.what;
    // First unit: start code, header, type 5, size 497 (FF F2), 497 bytes, stop byte.
    const size_t first = 4 + 1 + 1 + 2 + 497 + 1;
    ASSERT_GT(out.size(), first + 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0, 0, 0, 1, 0x06, 5, 0xFF, 0xF2}));
    EXPECT_EQ(out[first - 1], 0x80);
    EXPECT_EQ(Bytes(out.begin() + first, out.begin() + first + 6), (Bytes{0, 0, 0, 1, 0x06, 5}));
    // Second unit: the VANC block behind the same UUID.
    size_t at = first + 6;
    uint32_t size = 0;
    while (out[at] == 0xFF) size += out[at++];
    size += out[at++];
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 4), (Bytes{0xF7, 0x49, 0x3E, 0xB3}));
    const size_t end = at + size;
    ASSERT_LT(end, out.size());
    EXPECT_EQ(out[end], 0x80) << c.what;
    // Everything behind the second unit's stop byte is zero fill up to the budget, which keeps the
    // total constant whatever the host supplied.
    for (size_t i = end + 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.what << " at " << i;
    EXPECT_EQ(umid[25], c.video_type == 18 ? (c.format == 0 ? 1 : 3) : 40) << c.what;
    if (c.with_time_entry) {
      // The four bytes after the item's 9-byte tag are stored with 0xFF inserted after the second,
      // and the binary item below gets the same treatment.
      EXPECT_EQ(Bytes(umid.begin() + 6, umid.begin() + 11),
                (Bytes{0x12, 0x34, 0xFF, 0x56, 0x07}));
      EXPECT_EQ(Bytes(umid.begin() + 14, umid.begin() + 19),
                (Bytes{0xA1, 0xA2, 0xFF, 0xA3, 0xA4}));
      // The VANC entry of the chain is carried, or else the current entry; the current entry
      // is kept in the second buffer.
      EXPECT_EQ(Bytes(vanc.begin(), vanc.begin() + 13), Bytes(time_item, time_item + 13));
      if (c.with_vanc_entry) {
        EXPECT_EQ(size, 30u + 16u) << c.what;
        EXPECT_EQ(Bytes(out.begin() + at + 16, out.begin() + at + 20),
                  (Bytes{'V', 'A', 'N', 'C'}));
      } else {
        EXPECT_EQ(size, 13u + 16u) << c.what;
        EXPECT_EQ(Bytes(out.begin() + at + 16, out.begin() + at + 20),
                  (Bytes{'U', 'M', 'I', 'D'}));
      }
    } else {
      // frame 1800 at 29.97 with drop-frame counting: 00:01:00;02
      EXPECT_EQ(Bytes(umid.begin() + 6, umid.begin() + 11),
                (Bytes{0x42, 0x00, 0xFF, 0x01, 0x00}));
      EXPECT_EQ(Bytes(umid.begin(), umid.begin() + 5), (Bytes{'U', 'M', 'I', 'D', 0x13}));
      EXPECT_EQ(umid[12], 0x14);
      EXPECT_EQ(umid[20], 0x60);
      EXPECT_EQ(umid[14], 0xFF);
      // The 16-byte UUID and the 4-byte VANC tag make up the 20 bytes added to 5760.
      EXPECT_EQ(size, 5760u + 20u) << c.what;
      EXPECT_EQ(Bytes(out.begin() + at + 16, out.begin() + at + 21),
                (Bytes{'V', 'A', 'N', 'C', 0xFF}));
    }
  }
  auto f = make_fixture();
  f->params.VideoType = 18;
  f->params.SeiMessages = 0x20;
  // Without the two work buffers the intra-class messages are left out altogether, and out stays
  // empty.
  EXPECT_EQ(sei_write_messages(&f->payload, &f->out, &f->pic, &f->ctx, 0x20, nullptr, nullptr, 0),
            0);
  EXPECT_EQ(bs_bits_written(&f->out), 0u);
}

}  // namespace
