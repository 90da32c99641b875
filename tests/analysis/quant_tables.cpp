// Quantisation tables and scaling lists: the tables against H.264's equations and table files
// for flat, default, intra-class, settings and file lists; the rounding offsets; malformed
// scaling-matrix and offsets files; and the sequence parameter set with its lists as ffmpeg
// parses it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/quant_tables.h"
#include "analysis/scaling_files.h"
#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"
#include "bitstream/trace_fields.h"
#include "common/test_util.h"
#include "kernels/tq_fixture.h"
#include "params/param_check.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"

using namespace tqfix;

namespace {

// Weights per list in raster order, as a decoder applies them.
struct Weights {
  // Lists 0 to 2 are intra Y, Cb and Cr, lists 3 to 5 the inter lists in the same plane order; the
  // other helpers index them as plane and 3 + plane.
  uint8_t w4[6][16];
  // 0 is the intra list, 1 the inter list. They stand for lists 6 and 7 of the sequence parameter
  // set.
  uint8_t w8[2][64];
};

// Weight 16 cancels the factor 16 in Q = 16 x M / w, so these weights leave the multipliers of the
// H.264 table unchanged. The struct holds nothing but bytes, so one memset fills the 4x4 and the
// 8x8 lists.
Weights flat() {
  Weights w;
  std::memset(&w, 16, sizeof w);
  return w;
}

// What a decoder uses when scaling is on but no list is sent. Other expectations start from this
// and overwrite the lists their case changes.
Weights defaults() {
  Weights w;
  const H264Data& h = h264();
  for (int l = 0; l < 6; ++l)
    for (int k = 0; k < 16; ++k) w.w4[l][k] = uint8_t(l < 3 ? h.def4_intra[k] : h.def4_inter[k]);
  for (int k = 0; k < 64; ++k) {
    w.w8[0][k] = uint8_t(h.def8_intra[k]);
    w.w8[1][k] = uint8_t(h.def8_inter[k]);
  }
  return w;
}

// The built-in weights of an intra class: the defaults, with the class's chroma list for both
// intra chroma lists and its luma list for the intra 8x8 list.
Weights intra_class_weights(const std::array<uint8_t, 16>& chroma,
                            const std::array<uint8_t, 64>& luma) {
  // Starting from the defaults leaves the intra Y list and the inter lists, 4x4 and 8x8, at their
  // standard values; the three copies below replace lists 1, 2 and 6.
  Weights w = defaults();
  std::memcpy(w.w4[1], chroma.data(), 16);
  std::memcpy(w.w4[2], chroma.data(), 16);
  std::memcpy(w.w8[0], luma.data(), 64);
  return w;
}

// Owns one set of tables for a scope, so they are freed on an early return from a failed ASSERT
// too. The struct is zeroed before the allocation.
struct Tables {
  QuantTables t{};
  Tables() { EXPECT_EQ(sm_alloc_quant_tables(&t), 0); }
  ~Tables() { sm_free_quant_tables(&t); }
};

// Builds the parameter sets the way the tests need them: initial values, a 352x288 frame with High
// profile and 8x8 transform, the case's edit, an optional parameter check, then the derivations.
// The lists of the settings reach c->sps here, but a scaling-matrix file is not applied before
// build().
std::unique_ptr<ParameterContext> context(const std::function<void(EncoderParams*)>& edit,
                                          bool check = true) {
  auto c = std::make_unique<ParameterContext>();
  set_init_parameter_context(c.get());
  c->frame.Width = 352;
  c->frame.Height = 288;
  c->params.Profile = 100;
  c->params.TransformType = 1;
  // Runs after the base values, so a case can replace them, as the intra classes do with Profile
  // 110, and before the check and the derivations, which must see the edited settings.
  if (edit) edit(&c->params);
  if (check) {
    EXPECT_GE(val_check_params(nullptr, &c->params, &c->frame), 0);
  }
  // The derivations read the settings, so a field changed in c->params after this point would not
  // be reflected in the sets derived here.
  set_derive_geometry(c.get());
  set_derive_sequence_values(c.get());
  set_derive_sps_extension(c.get());
  set_derive_picture_values(c.get());
  return c;
}

// The access-unit encoder's order of calls.
void build(ParameterContext* c, Tables* t, SmFileReport* matrix_report = nullptr,
           SmFileReport* offsets_report = nullptr) {
  // The order matters: the class matrices go into the set first, then the table builder reads
  // c->sps, then the offsets follow. The second call may also write c->sps, since lists from a
  // scaling-matrix file are stored there; after build() the set therefore describes the lists
  // behind the tables.
  sm_set_intra_class_matrices(&t->t, &c->sps, &c->params);
  sm_build_quant_tables(&t->t, &c->sps, &c->pps, &c->params, matrix_report);
  sm_build_rounding_offsets(&t->t, &c->params, offsets_report);
}

// The tables equal those of the landed test fixture (Q = 16 x M / w, D = w x V from the H.264
// table files, validated against ffmpeg by the pipelines' decoder test) for every plane.
void expect_tables(const QuantTables& t, const Weights& w, const std::string& what) {
  // The fixture takes one intra and one inter 4x4 list, while the encoder keeps tables per plane.
  // Each pass therefore hands the fixture the pair of one plane, lists plane and 3 + plane, and
  // compares the result with that plane's tables.
  for (int plane = 0; plane < 3; ++plane) {
    Lists l{};
    for (int k = 0; k < 16; ++k) {
      l.w4[0][k] = w.w4[plane][k];
      l.w4[1][k] = w.w4[3 + plane][k];
    }
    for (int k = 0; k < 64; ++k) {
      l.w8[0][k] = w.w8[0][k];
      l.w8[1][k] = w.w8[1][k];
    }
    auto kt = std::make_unique<KindTables>(l);
    // j is 0 for intra and 1 for inter, in the fixture and in the encoder's tables alike.
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(std::memcmp(t.quant4x4[plane][j], kt->q4[j], sizeof kt->q4[j]), 0)
          << what << " plane " << plane << " list kind " << j;
      EXPECT_EQ(std::memcmp(t.dequant4x4[plane][j], kt->d4[j], sizeof kt->d4[j]), 0)
          << what << " plane " << plane << " list kind " << j;
      // The 8x8 tables have no plane index, so one comparison is enough; repeating it for Cb and
      // Cr would check the same memory.
      if (plane == 0) {
        EXPECT_EQ(std::memcmp(t.quant8x8[j], kt->q8[j], sizeof kt->q8[j]), 0) << what;
        EXPECT_EQ(std::memcmp(t.dequant8x8[j], kt->d8[j], sizeof kt->d8[j]), 0) << what;
      }
    }
  }
}

// Compares the lists after fall-back, not the raw fields of the set: sm_effective_lists resolves
// absent lists, default lists and profiles without scaling fields. The 8x8 lists are reported as 6
// and 7 to match the numbering of the present flags.
void expect_weights(const SeqParameterSet& sps, const Weights& w, const std::string& what) {
  Weights got;
  sm_effective_lists(&sps, got.w4, got.w8);
  for (int l = 0; l < 6; ++l)
    EXPECT_EQ(std::memcmp(got.w4[l], w.w4[l], 16), 0) << what << " list " << l;
  for (int l = 0; l < 2; ++l)
    EXPECT_EQ(std::memcmp(got.w8[l], w.w8[l], 64), 0) << what << " list " << 6 + l;
}

// Writing the same name again replaces the content, which the loops over malformed files use to
// try one text after another on one path.
std::string temp_file(const std::string& name, const std::string& text) {
  const std::string path = test_util::temp_path(name);
  EXPECT_TRUE(test_util::write_file(path, text.data(), text.size()));
  return path;
}

// Every number is followed by a space, so a caller can append one more value directly: values(15,
// 20) + "256" is a statement of 16 values whose last is 256.
std::string values(int n, int v) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::to_string(v) + " ";
  return s;
}

TEST(QuantTables, BuiltInListsAndFlatTablesAgreeWithTheStandardsTables) {
  const H264Data& h = h264();
  // The built-in lists are compared entry by entry in raster order, so a list stored in zig-zag
  // order would fail here.
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(kSmDefault4x4Intra[k], h.def4_intra[k]) << k;
    EXPECT_EQ(kSmDefault4x4Inter[k], h.def4_inter[k]) << k;
  }
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(kSmDefault8x8Intra[k], h.def8_intra[k]) << k;
    EXPECT_EQ(kSmDefault8x8Inter[k], h.def8_inter[k]) << k;
  }
  Tables t;
  auto c = context([](EncoderParams* p) { p->UseScalingMatrix = 0; });
  build(c.get(), &t);
  // custom tells whether scaling lists are in use, not whether the weights differ from 16: the
  // case with sixteens from the settings expects 1 for the same table contents.
  EXPECT_EQ(t.t.custom, 0);
  expect_tables(t.t, flat(), "flat");
  // Written out: remainder 0 at (0, 0), (1, 1), (1, 0) and the copy of each row of four.
  const uint16_t* q = t.t.quant4x4[QUANT_PLANE_Y][0];
  const int16_t* d = t.t.dequant4x4[QUANT_PLANE_Y][0];
  // A remainder takes 32 entries, four rows of 8, with the four values of a row stored twice: (x,
  // y) is at 8 * y + x and again at 8 * y + 4 + x. For (0, 0) with weight 16 the value is 16 x
  // 13107 / 16 = 13107.
  EXPECT_EQ(q[0], 13107);
  EXPECT_EQ(q[8 + 1], 5243);
  EXPECT_EQ(q[1], 8066);
  EXPECT_EQ(q[4 + 1], 8066);
  // D = w x V: 16 x 10 = 160 at (0, 0), and 16 x 16 = 256 at (1, 1), read from the second copy of
  // its row.
  EXPECT_EQ(d[0], 160);
  EXPECT_EQ(d[8 + 4 + 1], 256);
  // The 8x8 tables have no doubled rows: 64 entries per remainder, index 8 * y + x. Here 16 x 20 =
  // 320 at (0, 0).
  EXPECT_EQ(t.t.dequant8x8[1][0], 320);
  // 8x8 remainder 5 at (2, 2): 16 x normAdjust8x8 58.
  EXPECT_EQ(t.t.dequant8x8[0][5 * 64 + 18], 16 * 58);
}

// edit changes the settings before derivation. expect receives the settings as they stand
// afterwards, so a case with random lists can read its expected weights back instead of repeating
// the generator.
struct ListCase {
  const char* what;
  std::function<void(EncoderParams*)> edit;
  std::function<Weights(const EncoderParams&)> expect;
};

TEST(QuantTables, TablesFollowTheListsOfTheSequenceParameterSet) {
  const std::vector<ListCase> cases = {
      {"matrix on, no list present: every list falls back to its default",
       [](EncoderParams* p) { p->UseScalingMatrix = 1; },
       [](const EncoderParams&) { return defaults(); }},
      {"all lists 16 from the settings give the flat tables",
       [](EncoderParams* p) {
         // Matrix on, with eight lists sent that hold 16 throughout. The tables equal the flat
         // ones, yet custom must be 1.
         p->UseScalingMatrix = 1;
         for (int& f : p->ScalingListFlags) f = 1;
         std::memset(p->ScalingLists, 16, sizeof p->ScalingLists);
       },
       [](const EncoderParams&) { return flat(); }},
      {"custom lists from the settings",
       [](EncoderParams* p) {
         p->UseScalingMatrix = 1;
         for (int& f : p->ScalingListFlags) f = 1;
         std::mt19937 rng(11);
         // The range is 6 to 255. A 0 must not occur, because it would select the default list or
         // repeat the previous weight, and the plain copy in the expectation would no longer hold.
         for (uint8_t& b : p->ScalingLists) b = uint8_t(6 + rng() % 250);
       },
       [](const EncoderParams& p) {
         Weights w;
         // ScalingLists is one byte array in list order: six lists of 16 take bytes 0 to 95, the
         // two lists of 64 take bytes 96 to 223.
         std::memcpy(w.w4, p.ScalingLists, 96);
         std::memcpy(w.w8, p.ScalingLists + 96, 128);
         return w;
       }},
      {"Cb absent copies Y, Cr present has its own; absent inter lists fall back",
       [](EncoderParams* p) {
         p->UseScalingMatrix = 1;
         p->ScalingListFlags[0] = 1;
         p->ScalingListFlags[2] = 1;
         for (int k = 0; k < 16; ++k) {
           p->ScalingLists[k] = uint8_t(20 + k);
           // List 2 starts at byte 2 x 16 = 32. It falls from 60 to 45 while list 0 rises from 20
           // to 35, so a Cr that wrongly copied its neighbour would show.
           p->ScalingLists[32 + k] = uint8_t(60 - k);
         }
       },
       [](const EncoderParams& p) {
         Weights w = defaults();
         for (int k = 0; k < 16; ++k) {
           // Absent list 1 takes list 0 as sent. List 2 is present and stops the chain, and the
           // inter and 8x8 lists stay at their defaults.
           w.w4[0][k] = w.w4[1][k] = p.ScalingLists[k];
           w.w4[2][k] = p.ScalingLists[32 + k];
         }
         return w;
       }},
      {"a first entry 0 selects the default list, the next absent list copies it",
       [](EncoderParams* p) {
         p->UseScalingMatrix = 1;
         p->ScalingListFlags[3] = 1;
         p->ScalingListFlags[7] = 1;
         std::memset(p->ScalingLists, 30, sizeof p->ScalingLists);
         // Byte 48 is the first entry of list 3 and byte 160 the first of list 7. The value 30
         // behind them is ignored, and absent lists 4 and 5 copy list 3, which by then is the
         // default inter list, so the whole result equals the defaults.
         p->ScalingLists[48] = 0;
         p->ScalingLists[96 + 64] = 0;
       },
       [](const EncoderParams&) { return defaults(); }},
      {"intra class 50, progressive",
       [](EncoderParams* p) {
         p->VideoType = 18;
         p->Profile = 110;
       },
       [](const EncoderParams&) {
         return intra_class_weights(
             {16, 22, 28, 40, 22, 28, 40, 44, 28, 40, 44, 48, 40, 44, 48, 60},
             {16, 18, 19, 21, 24, 27, 30, 33, 18, 19, 21, 24, 27, 30, 33, 78,
              19, 21, 24, 27, 30, 33, 78, 81, 21, 24, 27, 30, 33, 78, 81, 84,
              24, 27, 30, 33, 78, 81, 84, 87, 27, 30, 33, 78, 81, 84, 87, 90,
              30, 33, 78, 81, 84, 87, 90, 93, 33, 78, 81, 84, 87, 90, 93, 96});
       }},
      {"intra class 100, 1080 interlaced",
       [](EncoderParams* p) {
         // This case and the next share VideoType and Profile; the frame mode and AvcIntraFormat
         // set below make the difference between their lists.
         p->VideoType = 19;
         p->Profile = 110;
         p->FrameMBsMode = 1;
         p->AvcIntraFormat = 1;
       },
       [](const EncoderParams&) {
         return intra_class_weights(
             {16, 20, 26, 32, 20, 26, 32, 38, 26, 32, 38, 44, 32, 38, 44, 50},
             {16, 19, 20, 23, 24, 26, 32, 42, 18, 19, 22, 24, 26, 32, 36, 42,
              18, 20, 23, 24, 26, 32, 36, 63, 19, 20, 23, 26, 32, 36, 42, 63,
              20, 22, 24, 26, 32, 36, 59, 63, 22, 23, 24, 26, 32, 36, 59, 68,
              22, 23, 24, 26, 32, 42, 59, 68, 22, 23, 24, 26, 36, 42, 59, 72});
       }},
      {"intra class 100, 720 lines",
       [](EncoderParams* p) {
         p->VideoType = 19;
         p->Profile = 110;
         p->AvcIntraFormat = 6;
       },
       [](const EncoderParams&) {
         return intra_class_weights(
             {16, 21, 27, 34, 21, 27, 34, 41, 27, 34, 41, 46, 34, 41, 46, 54},
             {16, 18, 19, 21, 22, 24, 26, 32, 18, 19, 19, 21, 22, 24, 26, 32,
              19, 19, 21, 22, 22, 24, 26, 32, 21, 21, 22, 22, 23, 24, 26, 34,
              22, 22, 22, 23, 24, 25, 26, 34, 24, 24, 24, 24, 25, 26, 34, 36,
              26, 26, 26, 26, 26, 34, 36, 38, 32, 32, 32, 34, 34, 36, 38, 42});
       }},
  };
  for (const ListCase& lc : cases) {
    // The intra classes need their picture formats for the parameter check; their lists
    // depend only on the fields set here.
    const bool intra_class = std::string(lc.what).rfind("intra class", 0) == 0;
    // Must be evaluated before the tables are built: lc.expect reads c->params, which the check
    // inside context() sees first.
    auto c = context(lc.edit, !intra_class);
    const Weights expected = lc.expect(c->params);
    // The derived set already carries the values the tables use.
    expect_weights(c->sps, expected, std::string(lc.what) + " (derived)");
    Tables t;
    build(c.get(), &t);
    // The same comparison as before build(), now on the set the tables were made from; it fails if
    // building altered the lists.
    expect_weights(c->sps, expected, lc.what);
    expect_tables(t.t, expected, lc.what);
    // The flag is checked for the cases that turn the matrix on themselves; for the intra classes
    // the tables alone are compared.
    if (!intra_class) {
      EXPECT_EQ(t.t.custom, 1) << lc.what;
    }
  }
}

// Values a writer cannot code as such give the weights a decoder parses from the deltas.
TEST(QuantTables, WeightsAreThoseADecoderParses) {
  // Filled by hand and without the derivation steps, so the result depends on these fields alone.
  // Lists other than 0 and 3 are absent and must fall back.
  SeqParameterSet s{};
  s.profile_idc = 100;
  s.seq_scaling_matrix_present_flag = 1;
  s.seq_scaling_list_present_flag[0] = 1;
  s.seq_scaling_list_present_flag[3] = 1;
  const H264Data& h = h264();
  // In scan order. The first three weights are coded normally; the 0 at scan position 3 ends the
  // list for a decoder, which repeats 40 for the remaining 13 positions, so 50 to 93 never take
  // effect.
  const int16_t zig[16] = {20, 30, 40, 0, 50, 60, 70, 80, 90, 99, 98, 97, 96, 95, 94, 93};
  // The set stores lists in raster order, so the scan-order values are placed through the zig-zag
  // table.
  for (int k = 0; k < 16; ++k) s.scaling_list_4x4[0][h.zigzag4[k]] = zig[k];
  s.scaling_list_4x4[3][0] = 0;  // first value 0: the default list
  // These values must not show up: with a first value of 0 the default list applies, and absent
  // lists 4 and 5 copy that default from list 3.
  for (int k = 1; k < 16; ++k) s.scaling_list_4x4[3][k] = 77;
  Weights w = defaults();
  for (int k = 0; k < 16; ++k) w.w4[0][h.zigzag4[k]] = w.w4[1][h.zigzag4[k]] =
      w.w4[2][h.zigzag4[k]] = uint8_t(k < 3 ? zig[k] : 40);  // a later 0 repeats the last
  expect_weights(s, w, "decoded");
  // The lists stay in the set and the present flags stay on; the profile alone must make them
  // count as flat.
  s.profile_idc = 77;  // no scaling fields below the High profiles
  expect_weights(s, flat(), "Main profile");
}

// The multipliers are 16 bits wide, so Q = 16 x M / w is capped at 65535 for small weights. With
// weight 1, (0, 0) at remainder 0 would be 16 x 13107 = 209712. The dequantiser side has no such
// cap here.
TEST(QuantTables, SmallWeightsSaturateTheMultipliers) {
  const std::string path = temp_file(
      "small_weights.txt", "INTRA4X4_LUMA = " + values(16, 1) + "\nINTRA8X8_LUMA = " +
                               values(64, 4) + "\nINTER8X8_LUMA = " + values(64, 255) + "\n");
  auto c = context([&](EncoderParams* p) {
    p->UseScalingMatrix = 1;
    std::strcpy(p->ScalingMatrixFile, path.c_str());
  });
  Tables t;
  SmFileReport rep{};
  build(c.get(), &t, &rep);
  EXPECT_EQ(rep.failed, 0) << rep.text;
  const H264Data& h = h264();
  // r is the remainder QP % 6, p the raster position; the class tables turn p into the column of
  // the H.264 multiplier tables.
  for (int r = 0; r < 6; ++r) {
    for (int p = 0; p < 16; ++p) {
      const int x = p % 4, y = p / 4;
      const int want = std::min(16 * h.mf4[r][h.class4[p]], 65535);
      EXPECT_EQ(t.t.quant4x4[0][0][32 * r + 8 * y + x], want);
      // Weight 1 makes D = w x V equal to the table value itself.
      EXPECT_EQ(t.t.dequant4x4[0][0][32 * r + 8 * y + x], h.na4[r][h.class4[p]]);
    }
    for (int p = 0; p < 64; ++p) {
      // Weight 4 turns 16 x M / w into 4 x M.
      EXPECT_EQ(t.t.quant8x8[0][64 * r + p], std::min(4 * h.mf8[r][h.class8[p]], 65535));
      // The largest weight checks the other end: the division truncates, so 16 x 13107 / 255 gives
      // 822, and no cap is needed.
      EXPECT_EQ(t.t.quant8x8[1][64 * r + p], 16 * h.mf8[r][h.class8[p]] / 255);
      EXPECT_EQ(t.t.dequant8x8[1][64 * r + p], 255 * h.na8[r][h.class8[p]]);
    }
  }
  EXPECT_EQ(t.t.quant8x8[0][18], 65535);  // 16 x 20972 / 4 = 83888
}

// One file mixes the accepted forms: CRLF and LF line ends, tabs, commas, values running over
// several lines, and a comment behind the last value.
TEST(QuantTables, ScalingMatrixFileStatements) {
  std::string text = "# lists for a test\r\n";
  // The leading 0 selects the default list, but the statement still needs its 16 values, hence 15
  // more zeros.
  text += "INTRA4X4_LUMA = 0 " + values(15, 0) + "\r\n";  // the default list
  text += "INaTRA4X4_CHROMAU =";
  for (int k = 0; k < 16; ++k) text += " " + std::to_string(40 + k) + ",";  // commas end tokens
  text += "\nINTER8X8_LUMA\t=\t";
  // A line break after each eighth value: a statement ends by its count of values, not at the end
  // of the line.
  for (int k = 0; k < 64; ++k) text += std::to_string(10 + k) + (k % 8 == 7 ? "\n" : ",");
  // The numbers after the comment sign must not be read as values 17 to 19 or as the next keyword.
  text += "INTER4X4_CHROMAV = " + values(16, 9) + "# comment 1 2 3\n";
  const std::string path = temp_file("lists.txt", text);
  auto c = context([&](EncoderParams* p) {
    p->UseScalingMatrix = 1;
    std::strcpy(p->ScalingMatrixFile, path.c_str());
  });
  Tables t;
  SmFileReport rep{};
  build(c.get(), &t, &rep);
  EXPECT_EQ(rep.failed, 0) << rep.text;
  const SeqParameterSet& s = c->sps;
  // Indexed by list: 0 from INTRA4X4_LUMA, 1 from intra Cb, 5 from inter Cr and 7 from inter 8x8.
  // The statements stand in another order in the file, so the keyword decides the index.
  const int32_t present[8] = {1, 1, 0, 0, 0, 1, 0, 1};
  const int32_t use_default[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  for (int l = 0; l < 8; ++l) {
    EXPECT_EQ(s.seq_scaling_list_present_flag[l], present[l]) << l;
    EXPECT_EQ(s.use_default_scaling_matrix_flag[l], use_default[l]) << l;
  }
  // Lists 0, 3, 4 and 6 stay at the defaults: list 0 through its leading 0, lists 3 and 6 because
  // they are absent, and list 4 because it copies list 3.
  Weights w = defaults();
  for (int k = 0; k < 16; ++k) {
    // The default weights are also written into the set's own list, in addition to the flag.
    EXPECT_EQ(s.scaling_list_4x4[0][k], kSmDefault4x4Intra[k]);
    w.w4[1][k] = w.w4[2][k] = uint8_t(40 + k);  // Cr absent: copies Cb
    w.w4[5][k] = 9;
  }
  for (int k = 0; k < 64; ++k) w.w8[1][k] = uint8_t(10 + k);
  expect_weights(s, w, "file");
  expect_tables(t.t, w, "file");
}

// The weight 99 in the file differs from the 50 in the settings and from the defaults, so reading
// the file by mistake would change list 0.
TEST(QuantTables, FileIsNotReadWhenTheSettingsDefineLists) {
  const std::string path = temp_file("ignored.txt", "INTRA4X4_LUMA = " + values(16, 99));
  auto c = context([&](EncoderParams* p) {
    p->UseScalingMatrix = 1;
    std::strcpy(p->ScalingMatrixFile, path.c_str());
    // One present flag, here for the intra 8x8 list, is enough to make the settings win over the
    // whole file, although the file defines a different list.
    p->ScalingListFlags[6] = 1;
    std::memset(p->ScalingLists, 50, sizeof p->ScalingLists);
  });
  Tables t;
  SmFileReport rep{};
  build(c.get(), &t, &rep);
  // The ignored file is reported as a failure, but the tables are still built, from the settings.
  EXPECT_EQ(rep.failed, 1);
  EXPECT_NE(std::string(rep.text).find("the settings define scaling lists"), std::string::npos)
      << rep.text;
  Weights w = defaults();
  std::memset(w.w8[0], 50, 64);
  expect_weights(c->sps, w, "settings");
  expect_tables(t.t, w, "settings");
  // Without UseScalingMatrix nothing is read and the tables are flat.
  auto off = context([&](EncoderParams* p) { std::strcpy(p->ScalingMatrixFile, path.c_str()); });
  Tables f;
  // rep still holds the failure of the previous build. The 0 expected below shows that the report
  // is reset even when there is no file to read.
  build(off.get(), &f, &rep);
  EXPECT_EQ(rep.failed, 0);
  expect_tables(f.t, flat(), "no matrix");
}

struct BadFile {
  const char* what;
  std::string text;
  const char* reason;  // part of the report
};

// A statement is 18 tokens: keyword, equals sign and 16 values. 55 statements make 990 tokens and
// 56 make 1008, on either side of the limit of 1000. The same keyword may be repeated.
std::string long_file(int statements) {
  std::string s;
  for (int i = 0; i < statements; ++i) s += "INTER4X4_LUMA = " + values(16, 20) + "\n";
  return s;
}

TEST(QuantTables, MalformedScalingMatrixFilesKeepTheDefaultTables) {
  const std::string good = "INTRA4X4_LUMA = " + values(16, 20) + "\nINTRA8X8_LUMA = " +
                           values(64, 20) + "\n";
  const std::vector<BadFile> cases = {
      {"unknown keyword", "LUMA4X4 = " + values(16, 20), "unknown keyword \"LUMA4X4\""},
      {"keyword in another case", "intra4x4_luma = " + values(16, 20), "unknown keyword"},
      {"chroma keyword spelled as in the offsets file", "INTRA4X4_CHROMAU = " + values(16, 20),
       "unknown keyword \"INTRA4X4_CHROMAU\""},
      {"missing =", "INTRA4X4_LUMA " + values(16, 20), "\"=\" expected"},
      {"= glued to the keyword", "INTRA4X4_LUMA= " + values(16, 20), "unknown keyword"},
      {"15 values at the end", "INTRA4X4_LUMA = " + values(15, 20), "has 15 values instead of 16"},
      {"15 values before the next keyword",
       "INTRA4X4_LUMA = " + values(15, 20) + "\nINTER4X4_LUMA = " + values(16, 20),
       "value 16 of \"INTRA4X4_LUMA\" is \"INTER4X4_LUMA\", not a number"},
      {"a value 0 after the first", "INTRA4X4_LUMA = 20 0 " + values(14, 20), "is 0, outside 1..255"},
      {"a value 256", "INTRA4X4_LUMA = " + values(15, 20) + "256", "is 256, outside 1..255"},
      {"a negative value", "INTRA4X4_LUMA = -3 " + values(15, 20), "is -3, outside 1..255"},
      {"a value past 32 bits", "INTRA4X4_LUMA = 99999999999 " + values(15, 20), "outside 1..255"},
      {"a default list with 256 behind it", "INTRA4X4_LUMA = 0 256 " + values(14, 0), "outside 0..255"},
      {"a value that is no number", "INTRA4X4_LUMA = 20 x20 " + values(14, 20), "\"x20\", not a number"},
      {"truncated", good.substr(0, good.size() - 61), "has 44 values instead of 64"},
      {"overlong value token", "INTRA4X4_LUMA = " + std::string(65, '1') + " " + values(15, 20),
       "longer than 64 bytes"},
      {"overlong keyword", std::string(200, 'K') + " = " + values(16, 20), "longer than 64 bytes"},
      {"more than 1000 tokens", long_file(56), "more than 1000 tokens"},
      {"error on a later line", good + "\n\n# x\nINTER4X4_LUMA = " + values(16, 300), "line 6"},
  };
  // The reference: the same settings without a file.
  auto plain = context([](EncoderParams* p) { p->UseScalingMatrix = 1; });
  // Tables from the defaults, for comparing the encoder's own output with and without a broken
  // file, independent of the fixture.
  Tables ref;
  build(plain.get(), &ref);
  for (const BadFile& b : cases) {
    const std::string path = temp_file("bad_matrix.txt", b.text);
    auto c = context([&](EncoderParams* p) {
      p->UseScalingMatrix = 1;
      std::strcpy(p->ScalingMatrixFile, path.c_str());
    });
    Tables t;
    SmFileReport rep{};
    build(c.get(), &t, &rep);
    const std::string text = rep.text;
    EXPECT_EQ(rep.failed, 1) << b.what;
    // rfind with position 0 is a prefix test: the message must start with this text.
    EXPECT_EQ(text.rfind("H.264/AVC Error: scaling matrix file \"", 0), 0u) << b.what << ": " << text;
    EXPECT_NE(text.find(b.reason), std::string::npos) << b.what << ": " << text;
    // A broken file must have no partial effect. Several cases start with a valid statement, so
    // the lists may reach the set only after the whole text has been accepted.
    EXPECT_EQ(std::memcmp(&c->sps, &plain->sps, sizeof(SeqParameterSet)), 0) << b.what;
    expect_tables(t.t, defaults(), b.what);
    // The size is 6 remainders x 32 entries x 2 bytes, the intra luma table.
    EXPECT_EQ(std::memcmp(t.t.quant4x4[0][0], ref.t.quant4x4[0][0], 6 * 32 * 2), 0) << b.what;
    // The memory entry leaves the set untouched.
    SeqParameterSet before = plain->sps;
    // Parsing straight from memory, without a report: a null report is allowed and the failure
    // shows in the return value.
    EXPECT_EQ(sm_parse_matrix_text(b.text.data(), b.text.size(), "x", &before, nullptr), -1);
    EXPECT_EQ(std::memcmp(&before, &plain->sps, sizeof before), 0) << b.what;
  }
  // Fewer than two tokens set nothing and succeed; 55 statements (990 tokens) are read.
  SeqParameterSet s = plain->sps;
  // 13 is the length of the keyword. A lone keyword is one token, too few for a statement, and
  // counts as success rather than as a missing equals sign.
  EXPECT_EQ(sm_parse_matrix_text("INTRA4X4_LUMA", 13, "x", &s, nullptr), 0);
  EXPECT_EQ(sm_parse_matrix_text("# nothing\n", 10, "x", &s, nullptr), 0);
  EXPECT_EQ(std::memcmp(&s, &plain->sps, sizeof s), 0);
  const std::string many = long_file(55);
  EXPECT_EQ(sm_parse_matrix_text(many.data(), many.size(), "x", &s, nullptr), 0);
  // List 3 is INTER4X4_LUMA, the keyword that long_file repeats.
  EXPECT_EQ(s.seq_scaling_list_present_flag[3], 1);
  // Missing and empty files.
  for (const std::string& name : {test_util::temp_path("no_such_file.txt"),
                                  temp_file("empty.txt", "")}) {
    SmFileReport rep{};
    // The set was changed by the 55 statements above, so it is restored before each read.
    s = plain->sps;
    // A missing file and an empty one give the same result and message, unlike an empty text in
    // memory, where too few tokens succeed.
    EXPECT_EQ(sm_read_matrix_file(name.c_str(), &s, &rep), -1);
    EXPECT_NE(std::string(rep.text).find("cannot be opened or is empty"), std::string::npos);
  }
}

TEST(QuantTables, KeywordsCompareExactly) {
  // The order is the list order of the sequence parameter set. The result is the index within its
  // size class, so INTER8X8_LUMA, list 7, gives 1 together with SM_CLASS_8X8.
  const char* matrix[8] = {"INTRA4X4_LUMA",    "INaTRA4X4_CHROMAU", "INaTRA4X4_CHROMAV",
                           "INTER4X4_LUMA",    "INTER4X4_CHROMAU",  "INTER4X4_CHROMAV",
                           "INTRA8X8_LUMA",    "INTER8X8_LUMA"};
  for (int l = 0; l < 8; ++l) {
    int32_t cls = -1;
    EXPECT_EQ(sm_find_matrix_keyword(matrix[l], &cls), l < 6 ? l : l - 6) << matrix[l];
    EXPECT_EQ(cls, l < 6 ? SM_CLASS_4X4 : SM_CLASS_8X8) << matrix[l];
  }
  const char* offsets[12] = {"INTRA4X4_LUMA_INTRA",    "INTRA4X4_LUMA_INTER",
                             "INTER4X4_LUMA",          "INTRA4X4_CHROMAU_INTRA",
                             "INTRA4X4_CHROMAU_INTER", "INTER4X4_CHROMAU",
                             "INTRA4X4_CHROMAV_INTRA", "INTRA4X4_CHROMAV_INTER",
                             "INTER4X4_CHROMAV",       "INTRA8X8_LUMA_INTRA",
                             "INTRA8X8_LUMA_INTER",    "INTER8X8_LUMA"};
  for (int l = 0; l < 12; ++l) {
    int32_t cls = -1;
    EXPECT_EQ(sm_find_offset_keyword(offsets[l], &cls), l < 9 ? l : l - 9) << offsets[l];
    EXPECT_EQ(cls, l < 9 ? SM_CLASS_4X4 : SM_CLASS_8X8) << offsets[l];
  }
  int32_t cls = 0;
  // No trimming, no case folding and no prefix match: a trailing space or a missing suffix is a
  // miss, and so is a keyword with the suffix used by the offsets file.
  for (const char* miss : {"INTRA4X4_CHROMAU", "intra4x4_luma", "INTRA4X4_LUMA ", "INTRA4X4",
                           "", "INTRA4X4_LUMA_INTRA"}) {
    EXPECT_EQ(sm_find_matrix_keyword(miss, &cls), -1) << miss;
  }
  // The two files spell their intra keywords differently, so neither spelling is accepted in the
  // other file; INTER4X4_LUMA is valid in both.
  EXPECT_EQ(sm_find_offset_keyword("INaTRA4X4_CHROMAU", &cls), -1);
  EXPECT_EQ(sm_find_offset_keyword("INTRA4X4_LUMA", &cls), -1);
}

// Built-in rounding offset rules, written out per row n (QP' / 6), s = n + 5 (4x4) or n + 6.
TEST(QuantTables, BuiltInRoundingOffsets) {
  for (int opt : {0, 2}) {
    auto c = context([&](EncoderParams* p) { p->QuantOptimization = opt; });
    Tables t;
    build(c.get(), &t);
    EXPECT_EQ(t.t.offsets_loaded, 0);
    for (int kind = 0; kind < 4; ++kind) {
      // Relies on the order of the kinds, with both chroma kinds at or above QUANT_CB and the luma
      // kinds below it.
      const bool is8 = kind == QUANT_Y8x8, chroma = kind >= QUANT_CB;
      const int width = is8 ? 8 : 4, row = width * width;
      // Thirteen rows, n from 0 to 12. The rows of a set lie one after another, so row n starts at
      // n * 16 or n * 64.
      for (int n = 0; n < 13; ++n) {
        const int s = n + (is8 ? 6 : 5);
        const uint32_t* f[4];
        for (int set = 0; set < 4; ++set) f[set] = t.t.rounding[kind][set] + n * row;
        for (int p = 0; p < row; ++p) {
          const int x = p % width, y = p / width;
          // A full step is 1 << (s + 10), so 171 << s is about a sixth of it (171 / 1024).
          int64_t v = int64_t{171} << s;
          if (opt == 2) {
            // The divisor grows with the distance from DC and with n; in row 0 it is 4 everywhere.
            // Example for 4x4 with n = 5, s = 10: at (3, 3) it is 2 x 5 x 6 / 5 + 4 = 16, giving
            // 11 x 171 x 1024 / 16 = 120384, while DC divides by 4 and gets 481536, which the cap
            // below cuts to 262144 for luma in P slices.
            v = is8 ? ((int64_t(s + 9) * 171) << s) / ((2 * (s - 6) * (x + y)) / 5 + 4)
                    : ((int64_t(s + 1) * 171) << s) / ((2 * (s - 5) * (x + y)) / 5 + 4);
          }
          // Caps the offset at a fraction of the step: e = 7 is an eighth, 8 a quarter and 9 a
          // half. Without position dependence, 171 << s passes 8 and 9 unchanged and is cut by 7
          // to 128 << s.
          auto lim = [&](int e) { return uint32_t(std::min<int64_t>(v, int64_t{1} << (s + e))); };
          // About a third of a step, the same for both optimisation settings and all positions.
          EXPECT_EQ(f[QUANT_ROUND_INTRA_I][p], 341u << s);
          EXPECT_EQ(f[QUANT_ROUND_INTRA_PB][p], lim(8));
          EXPECT_EQ(f[QUANT_ROUND_INTER_P][p], lim(chroma ? 9 : 8));
          EXPECT_EQ(f[QUANT_ROUND_INTER_B][p], lim(chroma ? 8 : 7));
          for (int set = 0; set < 4; ++set) EXPECT_LE(f[set][p], 1u << (s + 9));
          // Position dependence: farther from DC never rounds up more.
          if (opt == 2 && x > 0) {
            EXPECT_LE(f[QUANT_ROUND_INTER_P][p], f[QUANT_ROUND_INTER_P][p - 1]);
          }
        }
        if (opt == 0) {
          // B-slice inter blocks: one eighth for luma, one sixth for chroma.
          EXPECT_EQ(f[QUANT_ROUND_INTER_B][0], chroma ? 171u << s : 1u << (s + 7));
        } else if (!is8) {
          // At DC the divisor is 4 for any n, so the rule reduces to this expression with its cap
          // of a quarter step for luma and half a step for chroma.
          EXPECT_EQ(f[QUANT_ROUND_INTER_P][0],
                    std::min<uint32_t>(((uint32_t(s + 1) * 171) << s) / 4, chroma ? 1u << (s + 9) : 1u << (s + 8)));
        }
      }
    }
  }
}

TEST(QuantTables, OffsetsFileValuesInZigzagOrder) {
  std::string text = "INTER4X4_LUMA =";
  // Values differ by scan position, so an offset stored at the wrong raster position is detected.
  // They end at 150, below the clamp.
  for (int k = 0; k < 16; ++k) text += " " + std::to_string(k * 10);  // scan position k
  // Tests the ends of the range: 4000000000 does not fit a signed 32-bit integer and must be
  // clamped to 512, and -7 must become 0. Unlike in the scaling-matrix file, such values are not
  // errors.
  text += "\nINTRA4X4_CHROMAV_INTRA = 4000000000 -7 " + values(14, 300) + "\n";
  // The 64th value is last in scan order and in raster order, so its clamped result is checked at
  // index 63.
  text += "INTRA8X8_LUMA_INTER = " + values(63, 100) + "600\n";
  const std::string path = temp_file("offsets.txt", text);
  auto c = context([&](EncoderParams* p) {
    p->UseOffsetsMatrix = 1;
    std::strcpy(p->OffsetsMatrixFile, path.c_str());
  });
  Tables t;
  SmFileReport rep{};
  build(c.get(), &t, nullptr, &rep);
  // An ASSERT, because the comparisons below mean nothing when the built-in offsets are still in
  // place.
  ASSERT_EQ(t.t.offsets_loaded, 1) << rep.text;
  for (int n = 0; n < 13; ++n) {
    const int s4 = n + 5, s8 = n + 6;
    for (int k = 0; k < 16; ++k) {
      // Raster position of scan position k; the tables are in raster order, the file in scan
      // order.
      const int p = 4 * int(tq_scan4x4_zigzag[k].y) + int(tq_scan4x4_zigzag[k].x);
      const uint32_t want = uint32_t(std::min(k * 10, 512)) << s4;
      // One INTER4X4_LUMA statement fills the P and the B set alike, unlike the built-in rules,
      // which cap them differently.
      EXPECT_EQ(t.t.rounding[QUANT_Y4x4][QUANT_ROUND_INTER_P][16 * n + p], want);
      EXPECT_EQ(t.t.rounding[QUANT_Y4x4][QUANT_ROUND_INTER_B][16 * n + p], want);
      EXPECT_EQ(t.t.rounding[QUANT_Y4x4][QUANT_ROUND_INTRA_I][16 * n + p], 0u);  // not in the file
    }
    const uint32_t* cr = t.t.rounding[QUANT_CR][QUANT_ROUND_INTRA_I] + 16 * n;
    EXPECT_EQ(cr[0], 512u << s4);  // clamped to half a step before the shift
    EXPECT_EQ(cr[1], 0u);          // -7 at scan position 1 = raster (1, 0)
    // Raster index 4 is (0, 1), scan position 2, the first of the fourteen values of 300.
    EXPECT_EQ(cr[4], 300u << s4);
    const uint32_t* y8 = t.t.rounding[QUANT_Y8x8][QUANT_ROUND_INTRA_PB] + 64 * n;
    EXPECT_EQ(y8[0], 100u << s8);
    EXPECT_EQ(y8[63], 512u << s8);
  }
  // Without UseOffsetsMatrix the file is not read.
  auto off = context([&](EncoderParams* p) { std::strcpy(p->OffsetsMatrixFile, path.c_str()); });
  Tables b;
  build(off.get(), &b, nullptr, &rep);
  EXPECT_EQ(b.t.offsets_loaded, 0);
}

TEST(QuantTables, MalformedOffsetsFilesKeepTheBuiltInOffsets) {
  const std::vector<BadFile> cases = {
      {"scaling-matrix keyword", "INaTRA4X4_CHROMAU = " + values(16, 100), "unknown keyword"},
      {"missing =", "INTER4X4_LUMA : " + values(16, 100), "\"=\" expected"},
      {"wrong count", "INTER8X8_LUMA = " + values(16, 100), "has 16 values instead of 64"},
      {"no number", "INTER4X4_LUMA = " + values(15, 100) + "-", "not a number"},
      {"overlong token", "INTER4X4_LUMA = " + std::string(100, '7') + " " + values(15, 1),
       "longer than 64 bytes"},
      {"more than 1000 tokens", long_file(56), "more than 1000 tokens"},
  };
  auto plain = context([](EncoderParams* p) { p->UseOffsetsMatrix = 1; });
  // Reference with the built-in offsets: the option is on but no file is named, which is itself a
  // reported failure and leaves the built-in rules in force.
  Tables ref;
  SmFileReport rep{};
  build(plain.get(), &ref, nullptr, &rep);
  EXPECT_EQ(ref.t.offsets_loaded, 0);
  EXPECT_EQ(rep.failed, 1);  // UseOffsetsMatrix without a file
  for (const BadFile& b : cases) {
    const std::string path = temp_file("bad_offsets.txt", b.text);
    auto c = context([&](EncoderParams* p) {
      p->UseOffsetsMatrix = 1;
      std::strcpy(p->OffsetsMatrixFile, path.c_str());
    });
    Tables t;
    build(c.get(), &t, nullptr, &rep);
    const std::string text = rep.text;
    EXPECT_EQ(t.t.offsets_loaded, 0) << b.what;
    EXPECT_EQ(text.rfind("H.264/AVC Error: offsets file \"", 0), 0u) << b.what << ": " << text;
    EXPECT_NE(text.find(b.reason), std::string::npos) << b.what << ": " << text;
    for (int kind = 0; kind < 4; ++kind) {
      // 13 rows of 32-bit values: 3328 bytes for the 8x8 kind and 832 for the others.
      const size_t bytes = 13 * (kind == QUANT_Y8x8 ? 64 : 16) * sizeof(uint32_t);
      for (int set = 0; set < 4; ++set)
        EXPECT_EQ(std::memcmp(t.t.rounding[kind][set], ref.t.rounding[kind][set], bytes), 0) << b.what;
    }
    // Starts at zero and must still be zero after the failed parse, so values read before the
    // error are not handed out.
    uint32_t vals[kOffsetsFileValues] = {};
    EXPECT_EQ(sm_parse_offsets_text(b.text.data(), b.text.size(), "x", vals, nullptr), -1);
    for (uint32_t v : vals) EXPECT_EQ(v, 0u) << b.what;
  }
}

// Freeing must be possible in any state: zeroed, null, allocated and already freed. The destructor
// of Tables depends on this when an allocation fails.
TEST(QuantTables, FreeIsSafeOnClearedAndFreedTables) {
  QuantTables t{};
  sm_free_quant_tables(&t);
  sm_free_quant_tables(nullptr);
  ASSERT_EQ(sm_alloc_quant_tables(&t), 0);
  // The 8x8 multiplier tables must start on a 64-byte boundary.
  for (int j = 0; j < 2; ++j) EXPECT_EQ(reinterpret_cast<uintptr_t>(t.quant8x8[j]) % 64, 0u);
  sm_free_quant_tables(&t);
  // Freeing clears the pointers, which makes the second call below harmless.
  EXPECT_EQ(t.rounding[3][3], nullptr);
  sm_free_quant_tables(&t);
}

// The weights a decoder takes from ffmpeg's trace of the sequence parameter set.
Weights parse_traced_lists(const std::vector<trace::Field>& fields, int32_t present[8]) {
  // Lists that are absent keep the defaults here. Copying from the previous list is left to the
  // caller, who needs present for it.
  Weights w = defaults();
  for (int l = 0; l < 8; ++l) present[l] = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    // Prefix match on the field name; flags with value 0 have no deltas behind them.
    if (name.rfind("seq_scaling_list_present_flag[", 0) != 0 || fields[i].second == 0) continue;
    // The prefix is 30 characters long, so the index starts at character 30, and stoi stops at the
    // closing bracket.
    const int list = std::stoi(name.substr(30));
    present[list] = 1;
    const int n = list < 6 ? 16 : 64;
    uint8_t* out = list < 6 ? w.w4[list] : w.w8[list - 6];
    const H264Data& h = h264();
    const int* scan = list < 6 ? h.zigzag4 : h.zigzag8;
    // H.264 starts the prediction at 8, so the first delta is relative to 8: a first weight of 6
    // is coded as -2.
    int last = 8;
    bool repeat = false;
    for (int k = 0; k < n; ++k) {
      if (!repeat) {
        EXPECT_EQ(fields[i + 1 + k].first, "delta_scale[" + std::to_string(k) + "]");
        // Weights wrap modulo 256, and the added 256 keeps the operand from going negative. From 7
        // to 200 the delta is -63: (7 - 63 + 256) % 256 = 200.
        const int next = (last + int(fields[i + 1 + k].second) + 256) % 256;
        if (next == 0 && k == 0) {
          const int* def = list < 3 ? h.def4_intra : list < 6 ? h.def4_inter
                         : list == 6 ? h.def8_intra : h.def8_inter;
          for (int p = 0; p < n; ++p) out[p] = uint8_t(def[p]);
          // After a first weight of 0 no further deltas are coded, so reading on would take the
          // fields of the next element for deltas.
          break;
        }
        // A later 0 ends the coded deltas: from here on no field is read and the last weight fills
        // the remaining positions.
        if (next == 0) repeat = true;
        else last = next;
      }
      // Deltas arrive in scan order; the weights are kept in raster order like the other lists in
      // this test.
      out[scan[k]] = uint8_t(last);
    }
  }
  return w;
}

// Writes both sets as NAL units into one buffer. r is attached once and used for both payloads, so
// this relies on nal_write_unit leaving it ready for the next one. The picture parameter set is
// written with the sequence set it belongs to.
std::vector<uint8_t> write_sps_pps(const ParameterContext& c) {
  std::vector<uint8_t> rbsp(4096), out(8192);
  BitWriter r{}, o{};
  bs_attach(&r, rbsp.data());
  bs_attach(&o, out.data());
  const NalUnitDescriptor sd{3, kNalSps, 0, 1};
  sps_write(&r, &c.sps);
  nal_write_unit(&r, &o, &sd);
  const NalUnitDescriptor pd{3, kNalPps, 0, 1};
  pps_write(&r, &c.sps, &c.pps);
  nal_write_unit(&r, &o, &pd);
  // Cuts the buffer to the bytes stored, so the trace does not see the unused zero bytes behind
  // them.
  out.resize(bs_bytes_stored(&o));
  return out;
}

TEST(QuantTables, SequenceParameterSetCarriesTheListsFfmpegParses) {
  // Without ffmpeg the test fails rather than being skipped.
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  std::string file = "INTRA4X4_LUMA = 0 " + values(15, 0) + "\nINTER4X4_LUMA =";
  // Falls from 255 to 60 in steps of 13, except position 5, which is 6 instead of 190 and breaks
  // the pattern at a known raster position.
  for (int k = 0; k < 16; ++k) file += " " + std::to_string(k == 5 ? 6 : 255 - 13 * k);
  // The upper half is 7 and the lower half 200. The difference of 193 is beyond the delta range of
  // -128 to 127, so the scan crosses it with wrapped deltas.
  file += "\nINTRA8X8_LUMA = " + values(32, 7) + values(32, 200) + "\n";
  const std::string path = temp_file("traced.txt", file);
  struct Case {
    const char* what;
    std::function<void(EncoderParams*)> edit;
    bool check;
  };
  const std::vector<Case> cases = {
      {"file lists", [&](EncoderParams* p) {
         p->UseScalingMatrix = 1;
         std::strcpy(p->ScalingMatrixFile, path.c_str());
       }, true},
      {"settings lists", [](EncoderParams* p) {
         p->UseScalingMatrix = 1;
         // Leaves out list 4, which then has to copy list 3.
         for (int l = 0; l < 8; ++l) p->ScalingListFlags[l] = l != 4;
         std::mt19937 rng(3);
         // The range is 4 to 255, so the one 0 in the lists is the one set on purpose below.
         for (uint8_t& b : p->ScalingLists) b = uint8_t(4 + rng() % 252);
         p->ScalingLists[16 * 2] = 0;  // list 2: default
       }, true},
      {"intra class 50 interlaced", [](EncoderParams* p) {
         p->VideoType = 18;
         p->Profile = 110;
         p->FrameMBsMode = 1;
       }, false},
  };
  for (const Case& k : cases) {
    auto c = context(k.edit, k.check);
    Tables t;
    SmFileReport rep{};
    build(c.get(), &t, &rep);
    EXPECT_EQ(rep.failed, 0) << k.what << ": " << rep.text;
    std::string log;
    // Written after build(), because the lists of the file case enter c->sps there.
    const auto units = trace::run(write_sps_pps(*c), &log);
    ASSERT_GE(units.size(), 2u) << k.what << "\n" << log;
    ASSERT_EQ(units[0].title, "Sequence Parameter Set") << k.what;
    int32_t present[8];
    const Weights traced = parse_traced_lists(units[0].fields, present);
    for (int l = 0; l < 8; ++l)
      EXPECT_EQ(present[l], c->sps.seq_scaling_list_present_flag[l]) << k.what << " list " << l;
    // ffmpeg's lists (with fall-back rule A applied here) are the ones the tables were built
    // from.
    Weights fallback = traced;
    // Ascending order matters: list 2 may copy list 1 after that one has itself been filled from
    // list 0. Lists 0 and 3 are skipped because they fall back to the defaults, which the parser
    // has already put in place.
    for (int l : {1, 2, 4, 5})
      if (!present[l]) std::memcpy(fallback.w4[l], fallback.w4[l - 1], 16);
    expect_weights(c->sps, fallback, k.what);
    expect_tables(t.t, fallback, k.what);
    if (std::string(k.what) == "file lists") {
      // Fixed values as well, so the file case does not rest on comparing the set with its own
      // trace alone.
      EXPECT_EQ(fallback.w4[0][0], 6);   // default list
      EXPECT_EQ(fallback.w4[3][5], 6);   // file values are in raster order
      EXPECT_EQ(fallback.w4[3][0], 255);
      EXPECT_EQ(fallback.w8[0][63], 200);
    }
  }
}

}  // namespace
