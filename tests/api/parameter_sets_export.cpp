// h264OutVideoGetParSets: the units equal what the parameter-set writers give for the same
// settings after the encoder's own scaling-list filling, and ffmpeg reads them as written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/quant_tables.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"
#include "bitstream/trace_fields.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "settings/settings_to_params.h"

namespace {

// Each case is an edit laid over the type 0 preset. Both tests walk the same table, one comparing
// bytes between the export and the writers, the other comparing parsed fields with the settings,
// so a new row is covered by both.
struct Case {
  const char* name;
  void (*edit)(EncoderSettings* s);
};

// The record is zeroed first so that a field the defaults call leaves alone reads as 0 and not as
// stack garbage.
EncoderSettings preset(int32_t type) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, type, 1);
  return s;
}

// These are the API's own codes, not the stream's: the ffmpeg test expects profile 5 to come out
// as profile_idc 122, chroma format 3 as chroma_format_idc 2, and interlace mode 1 as
// frame_mbs_only_flag 0.
void high_422_10bit_fields(EncoderSettings* s) {
  s->profile_id = 5;
  s->chroma_format = 3;
  s->bit_depth_luma = 10;
  s->bit_depth_chroma = 10;
  s->interlace_mode = 1;
}

void custom_lists(EncoderSettings* s) {
  s->profile_id = 3;
  s->use_scaling_matrix = 1;
  for (int i = 0; i < 8; ++i) s->scaling_list_flags[i] = 1;
  // The 224 entries are six lists of 16 followed by two of 64. The formula stays within 6 to 95
  // (entry 1 is 43, entry 2 is 80), so the only special values are the two written below; index 16
  // is the first entry of list 1.
  for (int i = 0; i < 224; ++i) s->scaling_lists[i] = static_cast<uint8_t>(6 + (i * 37) % 90);
  s->scaling_lists[16] = 0;  // list 1 asks for the default list
  s->scaling_lists[3] = 1;   // below 4: coded as 4, as the quantisation tables use it
}

void mbaff_cabac(EncoderSettings* s) {
  s->profile_id = 3;
  s->interlace_mode = 2;
  s->entropy_coding_mode = 1;
}

// The last row replaces the whole record instead of adjusting it, because the type is an argument
// of the defaults call.
const Case kCases[] = {
    {"default preset", [](EncoderSettings*) {}},
    {"High 4:2:2 10-bit fields", high_422_10bit_fields},
    {"custom scaling lists", custom_lists},
    {"MBAFF with CABAC", mbaff_cabac},
    {"intra class with built-in lists", [](EncoderSettings* s) { *s = preset(18); }},
};

// The units as the encoder writes them: the derived sets after the access-unit encoder's list
// filling (sm_build_quant_tables), through the writers.
std::vector<uint8_t> encoder_units(const EncoderSettings& settings) {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  // The conversion takes a mutable pointer, so it works on a copy and the caller's settings stay
  // as they were.
  EncoderSettings s = settings;
  auto p = std::make_unique<EncoderParams>();
  std::memset(p.get(), 0, sizeof(EncoderParams));
  FrameInfo f{};
  EXPECT_EQ(api_settings_to_params(&s, p.get(), &f), 0);
  set_store_params(c.get(), p.get(), &f);
  set_derive_geometry(c.get());
  set_derive_sequence_values(c.get());
  set_derive_picture_values(c.get());
  auto tables = std::make_unique<QuantTables>();
  // Called for what it fills into the SPS and PPS, so it has to run before either is written; the
  // tables themselves are not read here.
  sm_build_quant_tables(tables.get(), &c->sps, &c->pps, &c->params, nullptr);
  std::vector<uint8_t> payload(8192), out(16384);
  BitWriter rbsp{}, w{};
  bs_attach(&rbsp, payload.data());
  bs_attach(&w, out.data());
  const NalUnitDescriptor sd{3, kNalSps, 0, 1};
  const NalUnitDescriptor pd{3, kNalPps, 0, 1};
  sps_write(&rbsp, &c->sps);
  nal_write_unit(&rbsp, &w, &sd);
  // Only the payload writer is rewound. The output writer keeps its position, so the PPS unit
  // lands directly behind the SPS unit.
  bs_reset(&rbsp);
  pps_write(&rbsp, &c->sps, &c->pps);
  nal_write_unit(&rbsp, &w, &pd);
  out.resize(bs_bytes_stored(&w));
  return out;
}

// The size goes in as capacity and comes back as the length used, which trims the buffer for the
// comparison.
std::vector<uint8_t> exported_units(EncoderSettings s) {
  std::vector<uint8_t> buffer(16384, 0);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(h264OutVideoGetParSets(nullptr, &s, buffer.data(), &size), 0);
  buffer.resize(size);
  return buffer;
}

// Gives the first field of that name. A missing one yields -999, which no check here expects, so
// absence shows up as a failure.
int64_t field(const trace::Unit& u, const std::string& name) {
  for (const trace::Field& f : u.fields)
    if (f.first == name) return f.second;
  return -999;
}

TEST(ParameterSetsExport, EqualTheEncodersUnits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s = preset(0);
    c.edit(&s);
    const std::vector<uint8_t> got = exported_units(s);
    EXPECT_EQ(got, encoder_units(s));
    // The size word is the capacity on the way in: one byte short is refused, exact fits.
    std::vector<uint8_t> buffer(got.size());
    uint32_t size = static_cast<uint32_t>(got.size() - 1);
    EXPECT_EQ(h264OutVideoGetParSets(nullptr, &s, buffer.data(), &size), 1);
    // The refusal still reports the size needed, so a caller can allocate that much and call
    // again.
    EXPECT_EQ(size, got.size());
    size = static_cast<uint32_t>(got.size());
    EXPECT_EQ(h264OutVideoGetParSets(nullptr, &s, buffer.data(), &size), 0);
    EXPECT_EQ(buffer, got);
  }
}

TEST(ParameterSetsExport, FfmpegReadsWhatTheSettingsAsk) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EncoderSettings s = preset(0);
    c.edit(&s);
    std::string log;
    const std::vector<trace::Unit> units = trace::run(exported_units(s), &log);
    // Without slices ffmpeg cannot open its output, but the filter must read both units to
    // their stop bit without a complaint of its own.
    for (const char* complaint : {"Failed to read", "out of range", "decode_"}) {
      EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
    }
    // Fatal, unlike the checks around it, because both units are indexed below.
    ASSERT_EQ(units.size(), 2u) << log;
    const trace::Unit& sps = units[0];
    EXPECT_EQ(field(sps, "nal_unit_type"), 7);
    EXPECT_EQ(field(units[1], "nal_unit_type"), 8);
    EXPECT_EQ(field(sps, "rbsp_stop_one_bit"), 1);
    EXPECT_EQ(field(units[1], "rbsp_stop_one_bit"), 1);
    EXPECT_EQ((field(sps, "pic_width_in_mbs_minus1") + 1) * 16, s.def_horizontal_size);
    const int64_t frame_mbs_only = field(sps, "frame_mbs_only_flag");
    // A map unit is one macroblock row in frame-only streams and two otherwise. For a height of
    // 1080, 68 units * 1 * 16 and 34 units * 2 * 16 both give 1088, inside the allowed padding of
    // less than 32 lines.
    const int64_t coded_height = (field(sps, "pic_height_in_map_units_minus1") + 1) * (2 - frame_mbs_only) * 16;
    EXPECT_GE(coded_height, s.def_vertical_size);
    EXPECT_LT(coded_height, s.def_vertical_size + 32);
    // The branches test the settings, not the case name, so a new row with the same settings gets
    // the same checks.
    if (s.profile_id == 5) {
      EXPECT_EQ(field(sps, "profile_idc"), 122);
      EXPECT_EQ(field(sps, "chroma_format_idc"), 2);
      EXPECT_EQ(field(sps, "bit_depth_luma_minus8"), 2);
      EXPECT_EQ(frame_mbs_only, 0);
    }
    if (s.video_type == 18) {
      EXPECT_EQ(field(sps, "seq_scaling_matrix_present_flag"), 1) << "built-in lists";
    }
    if (s.use_scaling_matrix == 1) {
      EXPECT_EQ(field(sps, "seq_scaling_matrix_present_flag"), 1);
      EXPECT_EQ(field(units[1], "transform_8x8_mode_flag"), 1);
    }
    if (s.interlace_mode == 2) {
      // The syntax carries this flag only when frame_mbs_only_flag is 0, so a progressive SPS
      // would fail here with -999.
      EXPECT_EQ(field(sps, "mb_adaptive_frame_field_flag"), 1);
      EXPECT_EQ(field(units[1], "entropy_coding_mode_flag"), 1);
    }
  }
}

}  // namespace
