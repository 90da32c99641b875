// The engine parameter check: one pass makes a record stable, the worked repairs, and the
// guards against division by zero, out-of-table profiles and scaling-list entries that would
// end a list early.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/encoder_params.h"
#include "params/param_check.h"

namespace {

struct Params {
  EncoderParams p;
  FrameInfo f;
};

std::unique_ptr<Params> defaults(uint32_t w = 1920, uint32_t h = 1080) {
  auto s = std::make_unique<Params>();
  // Start from zeroed bytes, padding included, because records are later compared with memcmp and
  // stray bytes would look like a change.
  std::memset(s.get(), 0, sizeof(Params));
  set_default_params(nullptr, &s->p, &s->f);
  s->f.Width = w;
  s->f.Height = h;
  return s;
}

struct Case {
  const char* what;
  void (*edit)(Params*);
};

// Each edit runs on a fresh default record and combines settings that pull against each other. Add
// a record here when a new rule can undo or trigger another one; the stability test picks it up
// without further code.
const Case kRecords[] = {
    {"defaults", [](Params*) {}},
    {"CBR with NAL HRD at 1 Mbit/s", [](Params* s) {
       s->p.RCMode = 2;
       s->p.AvgBitrate = 1000000;
       s->p.HssRate = 3000000;
       s->p.CpbSize = 2000000;
       s->p.UseNalHRD = 1;
     }},
    {"VBR with both HRDs, odd rates", [](Params* s) {
       // Neither rate is a multiple of 64, the smallest HRD rate step, so both have to survive
       // quantisation and then stay put on a second check.
       s->p.RCMode = 1;
       s->p.AvgBitrate = 7777777;
       s->p.HssRate = 12345678;
       s->p.CpbSize = 9999999;
       s->p.UseNalHRD = 1;
       s->p.UseVclHRD = 1;
       s->p.CpbFullnessUnits = 2;
       s->p.CpbFullness = 1000000;
     }},
    {"tiny rate and buffer", [](Params* s) {
       s->f.Width = 176;
       s->f.Height = 144;
       s->p.RCMode = 1;
       s->p.AvgBitrate = 1100;
       s->p.HssRate = 1100;
       // Ten bits is less than the smallest HRD buffer step of 16, so plain rounding down would
       // give zero.
       s->p.CpbSize = 10;
       s->p.UseVclHRD = 1;
     }},
    {"huge rate beyond the level 5.1 limit", [](Params* s) {
       s->p.RCMode = 1;
       // These values fit a 32-bit integer but twice as much does not, so sums and products formed
       // from them need 64 bits.
       s->p.AvgBitrate = 2000000000;
       s->p.HssRate = 2000000000;
       s->p.CpbSize = 2000000000;
       s->p.UseNalHRD = 1;
     }},
    {"200 frames per second with HRD", [](Params* s) {
       s->f.Width = 352;
       s->f.Height = 288;
       // 27000000 / 135000 = 200 frames per second, above the cap of 172 checked in the worked
       // repairs.
       s->p.NumUnitsInTick = 135000;
       s->p.RCMode = 2;
       s->p.AvgBitrate = 4000000;
       s->p.UseNalHRD = 1;
     }},
    {"zero time base", [](Params* s) {
       // Both halves of the frame rate are zero while rate control and HRD are on, so the time
       // base has to be repaired before anything divides by it.
       s->p.TimeScale = 0;
       s->p.NumUnitsInTick = 0;
       s->p.RCMode = 1;
       s->p.UseNalHRD = 1;
       s->p.AvgBitrate = 5000000;
       s->p.MaxPictureBits = 100;
     }},
    {"interlaced at a high configured level", [](Params* s) {
       s->p.Profile = 100;
       s->p.Level = 42;
       s->p.InterlaceMode = 2;
       s->f.Height = 1080;
     }},
    {"interlaced B pyramid, level 3 fitted", [](Params* s) {
       s->f.Width = 720;
       s->f.Height = 576;
       s->p.Level = 30;
       s->p.InterlaceMode = 1;
       s->p.BFramesCount = 3;
       s->p.BFramesReference = 1;
       s->p.PyramidCoding = 1;
       // Level 3 has room for 3110400 / (1620 x 384) = 5 frames at this size, so 16 references
       // exceed it while the B pyramid still needs enough of them.
       s->p.NumRefFrames = 16;
     }},
    {"Baseline with B-frames, CABAC, weighted prediction", [](Params* s) {
       // Baseline has no B-frames, CABAC, weighted prediction or field coding, so several tools
       // must go at once.
       s->p.Profile = 66;
       s->p.BFramesCount = 2;
       s->p.EntropyMode = 1;
       s->p.WeightedPred = 1;
       s->p.InterlaceMode = 1;
     }},
    {"High 4:4:4 lossless", [](Params* s) {
       s->p.Profile = 144;
       s->p.ChromaFormat = 3;
       s->p.LosslessCompression = 1;
       s->p.RCMode = 2;
       s->p.QuantI = 30;
     }},
    {"everything out of range", [](Params* s) {
       EncoderParams& p = s->p;
       p.Level = 7;
       p.ChromaFormat = 9;
       p.TransformType = 5;
       p.MaxIntraPeriod = 1000;
       p.BFramesCount = 9;
       p.IDRPeriod = -4;
       p.PocType = 1;
       // The limits are both out of range and in the wrong order; the QP table further down works
       // this pair out to 0 and 0.
       p.QuantMin = 60;
       p.QuantMax = -5;
       p.CbOffset = 40;
       p.SearchRange = 5000;
       p.DeblockMode = 7;
       p.AlphaC0Offset = -20;
       p.CpuOpt = 7;
       p.NumThreads = 99;
       p.VideoPulldown = -1;
       p.SAR_IDC = 1000;
       // The largest 32-bit signed value: adding to it or scaling it up in 32 bits would overflow.
       p.PAR_Width = 0x7FFFFFFF;
       p.Lambda = 1;
       p.BlackLevel = 5000;
       p.AIRMode = 9;
       p.BitRateScale = 40;
     }},
    {"intra class 18", [](Params* s) {
       s->p.VideoType = 18;
       s->p.AvcIntraFormat = 12;
       s->p.Pass = 2;
       s->p.InterlaceMode = 1;
     }},
    {"intra class 19", [](Params* s) { s->p.VideoType = 19; }},
    {"intra class 19, a picture of fewer than ten macroblock rows", [](Params* s) {
       s->p.VideoType = 19;
       s->f.Width = 352;
       // 96 lines are six macroblock rows, fewer than the SliceArgument of 10 that the intra-class
       // step writes. The two rules must not keep overwriting each other on repeated checks.
       s->f.Height = 96;
     }},
    {"lossless second pass with CBR", [](Params* s) {
       s->p.Profile = 144;
       s->p.LosslessCompression = 1;
       s->p.RCMode = 2;
       s->p.Pass = 2;
       s->p.StatsRecordCount = 10;
     }},
    {"one frame per second at a rate whose four frames exceed the largest buffer",
     [](Params* s) {
       s->p.RCMode = 1;
       s->p.UseNalHRD = 1;
       s->p.NumUnitsInTick = 1000;
       s->p.TimeScale = 1000;
       // Four frames at one per second need 400000000 bits, but level 5.1 allows Main profile a
       // NAL buffer of 240000 x 1200 = 288000000. The minimum and the maximum cannot both hold,
       // and the result must still be stable.
       s->p.AvgBitrate = 100000000;
       s->p.HssRate = 100000000;
       s->p.CpbSize = 1000000;
     }},
    {"High profile at level 3 with rates above its limits", [](Params* s) {
       s->f.Width = 720;
       s->f.Height = 576;
       s->p.Profile = 100;
       s->p.Level = 30;
       s->p.RCMode = 1;
       s->p.UseNalHRD = 1;
       // High profile's NAL factor is 1500, so level 3 allows 10000 x 1500 = 15000000 for rate and
       // buffer alike.
       s->p.AvgBitrate = 20000000;
       s->p.HssRate = 20000000;
       s->p.CpbSize = 20000000;
     }},
    {"rate-control mode out of range in a second pass", [](Params* s) {
       s->p.RCMode = 7;
       s->p.Pass = 2;
     }},
    {"intra class 18 with constant bit rate", [](Params* s) {
       s->p.VideoType = 18;
       s->p.RCMode = 2;
     }},
    {"intra class 18, field macroblocks at level 5", [](Params* s) {
       s->p.VideoType = 18;
       s->p.InterlaceMode = 2;
       s->p.Level = 50;
     }},
    {"scaling lists with zero entries", [](Params* s) {
       s->p.Profile = 100;
       s->p.UseScalingMatrix = 1;
       for (int i = 0; i < 8; ++i) s->p.ScalingListFlags[i] = 3;
       std::memset(s->p.ScalingLists, 20, sizeof(s->p.ScalingLists));
       s->p.ScalingLists[5] = 0;
       s->p.ScalingLists[16] = 0;
       // Six 4x4 lists of 16 entries fill the first 96 bytes and the 8x8 lists of 64 follow, so 96
       // + 63 is the last entry of the first 8x8 list.
       s->p.ScalingLists[96 + 63] = 0;
     }},
};

// Runs the check twice on each record. The first call may repair but not refuse; the second, on a
// copy, must return 0 and leave the bytes alone. A step that undoes the work of an earlier one, or
// that enables a rule already passed, shows up here.
TEST(ParamCheck, OnePassMakesEveryRecordStable) {
  for (const Case& c : kRecords) {
    auto s = defaults();
    c.edit(s.get());
    const int32_t first = val_check_params(nullptr, &s->p, &s->f);
    EXPECT_GE(first, 0) << c.what;
    auto again = std::make_unique<Params>(*s);
    EXPECT_EQ(val_check_params(nullptr, &again->p, &again->f), 0) << c.what;
    // The return value reports only what the steps admit to changing; comparing the bytes also
    // catches a silent write.
    EXPECT_EQ(std::memcmp(&again->p, &s->p, sizeof(EncoderParams)), 0) << c.what;
    EXPECT_EQ(val_check_params_copy(nullptr, &s->p, &s->f), 0) << c.what;
    // Later code may divide by either value, so neither may come out as zero, even from the zero
    // time base record.
    EXPECT_GE(s->p.TimeScale, 1) << c.what;
    EXPECT_GE(s->p.NumUnitsInTick, 1) << c.what;
  }
}

TEST(ParamCheck, WorkedRepairs) {
  {  // an intra-only GOP has no B-frames and no references
    auto s = defaults();
    s->p.MaxIntraPeriod = 1;
    s->p.BFramesCount = 2;
    val_check_params(nullptr, &s->p, &s->f);
    EXPECT_EQ(s->p.BFramesCount, 0);
    EXPECT_EQ(s->p.NumRefFrames, 0);
  }
  {  // pyramid coding needs three B-frames
    auto s = defaults();
    s->p.BFramesCount = 2;
    s->p.BFramesReference = 1;
    s->p.PyramidCoding = 1;
    val_check_params(nullptr, &s->p, &s->f);
    EXPECT_EQ(s->p.PyramidCoding, 0);
  }
  {  // frame_num and POC lengths
    auto s = defaults();
    s->p.IDRPeriod = 4;
    s->p.MaxIntraPeriod = 300;
    s->p.Log2MaxFrameNum = 4;
    s->p.BFramesCount = 3;
    s->p.Log2MaxPOC = 4;
    val_check_params(nullptr, &s->p, &s->f);
    // An IDR every 4 x 300 = 1200 frames needs 11 bits, since 2^10 = 1024 is too small and 2^11 =
    // 2048 is enough. Four POC bits are accepted with three B-frames.
    EXPECT_EQ(s->p.Log2MaxFrameNum, 11);
    EXPECT_EQ(s->p.Log2MaxPOC, 4);
  }
  {  // CBR at 1 Mbit/s: peak equals average, both multiples of 64
    auto s = defaults();
    s->p.RCMode = 2;
    s->p.AvgBitrate = 1000000;
    s->p.HssRate = 1500000;
    s->p.UseNalHRD = 1;
    EXPECT_EQ(val_check_params(nullptr, &s->p, &s->f), 1);
    // The peak comes down to the average and not the reverse. 1000000 = 15625 x 64, so
    // quantisation then leaves it alone.
    EXPECT_EQ(s->p.HssRate, 1000000);
    EXPECT_EQ(s->p.AvgBitrate, 1000000);
    EXPECT_NE(s->p.SeiMessages & 3, 0);
  }
  {  // constant QP: no HRD, rates untouched
    auto s = defaults();
    s->p.RCMode = 0;
    s->p.UseNalHRD = 1;
    s->p.UseVclHRD = 1;
    s->p.AvgBitrate = 12345;
    val_check_params(nullptr, &s->p, &s->f);
    EXPECT_EQ(s->p.UseNalHRD, 0);
    EXPECT_EQ(s->p.UseVclHRD, 0);
    // 12345 is not a multiple of 64 and would become 12288 if it were quantised, so the unchanged
    // value shows that the HRD rounding was skipped.
    EXPECT_EQ(s->p.AvgBitrate, 12345);
  }
  {  // 200 frames per second become 172
    auto s = defaults(352, 288);
    s->p.NumUnitsInTick = 1000;
    s->p.TimeScale = 200000;
    val_check_params(nullptr, &s->p, &s->f);
    // The repair lowers TimeScale: 172000 / 1000 = 172 frames per second.
    EXPECT_EQ(s->p.TimeScale, 172000);
  }
  {  // an intra class from a Main-profile record: one call settles everything, and the only
     // intra type the class leaves (8x8) stays available
    auto s = defaults();
    s->p.VideoType = 18;
    // The class changes profile, GOP and bit depth, and rules for references, transform and HRD
    // depend on those. They must see the new values within the same call, or a second check would
    // still find work.
    EXPECT_EQ(val_check_params(nullptr, &s->p, &s->f), 1);
    EXPECT_EQ(s->p.Profile, 110);
    EXPECT_EQ(s->p.MaxIntraPeriod, 1);
    EXPECT_EQ(s->p.BFramesCount, 0);
    EXPECT_EQ(s->p.NumRefFrames, 0);
    EXPECT_EQ(s->p.EnableIntra_8x8, 1);
    // Intra 8x8 prediction is coded with the 8x8 transform, so the two settings have to agree.
    EXPECT_GE(s->p.TransformType, 1);
    EXPECT_EQ(s->p.UseNalHRD, 0);
  }
  {
    auto s = defaults();
    s->p.CpuOpt = 7;
    val_check_params(nullptr, &s->p, &s->f);
    EXPECT_EQ(s->p.CpuOpt, 6);
  }
  {  // the QP limits end up within 0..51 and ordered, in one pass
    struct Qp {
      int32_t min, max, want_min, want_max;
    };
    // The results equal clamping each limit to 0..51 and then lowering the minimum to the maximum.
    // 45 and 30 give 30 and 30; 60 and -5 clamp to 51 and 0, then end as 0 and 0. The maximum wins
    // a conflict.
    for (const Qp& q : {Qp{10, 40, 10, 40}, Qp{45, 30, 30, 30}, Qp{-3, 20, 0, 20},
                        Qp{60, -5, 0, 0}, Qp{60, 70, 51, 51}, Qp{5, 99, 5, 51}}) {
      auto s = defaults();
      s->p.QuantMin = q.min;
      s->p.QuantMax = q.max;
      val_check_params(nullptr, &s->p, &s->f);
      EXPECT_EQ(s->p.QuantMin, q.want_min) << q.min << " " << q.max;
      EXPECT_EQ(s->p.QuantMax, q.want_max) << q.min << " " << q.max;
    }
  }
  {  // the alpha picture is coded with 8-bit samples only: an 8-bit alpha depth, and no alpha
     // picture in sequences of wider samples (the intra classes are 10-bit)
    struct Alpha {
      int32_t video_type, depth, aux, aux_depth, want_aux, want_aux_depth;
    };
    // The alpha depth is repaired only while an alpha picture remains: 10 becomes 8 with format 1,
    // but 12 stays with format 0 or -1. Format 7 is cut to 3 and -5 raised to -1. In the last row
    // the samples start as 8-bit and the intra class widens them, so the alpha rule must see the
    // class's depth.
    for (const Alpha& a : {Alpha{0, 8, 1, 10, 1, 8}, Alpha{0, 8, 2, 8, 2, 8},
                           Alpha{0, 8, 7, 8, 3, 8}, Alpha{0, 8, -5, 12, -1, 12},
                           Alpha{0, 8, 0, 12, 0, 12}, Alpha{0, 10, 1, 8, -1, 8},
                           Alpha{18, 8, 1, 8, -1, 8}}) {
      auto s = defaults();
      s->p.VideoType = a.video_type;
      s->p.Profile = 110;
      s->p.BitDepthLuma = s->p.BitDepthChroma = a.depth;
      s->p.AuxFormatIdc = a.aux;
      s->p.BitDepthAux = a.aux_depth;
      EXPECT_GE(val_check_params(nullptr, &s->p, &s->f), 0);
      EXPECT_EQ(s->p.AuxFormatIdc, a.want_aux) << a.video_type << " " << a.depth << " " << a.aux;
      EXPECT_EQ(s->p.BitDepthAux, a.want_aux_depth) << a.video_type << " " << a.aux;
      EXPECT_EQ(val_check_params(nullptr, &s->p, &s->f), 0) << "not stable";
    }
  }
  {  // the buffer holds four frames' bits
    auto s = defaults();
    s->p.RCMode = 1;
    s->p.AvgBitrate = s->p.HssRate = 10000000;
    s->p.CpbSize = 100000;
    s->p.UseVclHRD = 1;
    val_check_params(nullptr, &s->p, &s->f);
    // Four frames at 25 per second need 4 x 10000000 / 25 = 1600000 bits. The margin of 1/32, or
    // 50000, leaves room for HRD rounding, so the least accepted size is 1550000.
    EXPECT_GE(s->p.CpbSize, 4 * 10000000 / 25 - 4 * 10000000 / 25 / 32);
  }
}

// Null pointers give -2 and settings that cannot be repaired give -3. Both are negative, which
// lets callers separate refusal from the 0 and 1 of a usable record.
TEST(ParamCheck, Refusals) {
  auto s = defaults();
  EXPECT_EQ(val_check_params(nullptr, nullptr, &s->f), -2);
  EXPECT_EQ(val_check_params(nullptr, &s->p, nullptr), -2);
  EXPECT_EQ(val_check_params_copy(nullptr, nullptr, &s->f), -2);
  s->p.Profile = 99;
  EXPECT_EQ(val_check_params(nullptr, &s->p, &s->f), -3);
  EXPECT_EQ(val_check_params_copy(nullptr, &s->p, &s->f), -3);
  auto big = defaults(1920, 1080);
  big->p.Level = 30;  // 1080 lines do not fit level 3
  EXPECT_EQ(val_check_params(nullptr, &big->p, &big->f), -3);
}

// In H.264 a zero that starts a scaling list selects the default list, while a zero further in
// ends the list early. The first kind is kept and the second raised to 4, so the repair has to
// know where each list begins.
TEST(ParamCheck, ScalingListEntriesStayWithinFourTo255) {
  auto s = defaults();
  s->p.Profile = 100;
  s->p.UseScalingMatrix = 1;
  std::memset(s->p.ScalingLists, 20, sizeof(s->p.ScalingLists));
  s->p.ScalingLists[5] = 0;          // inside list 0: would end the list
  // 16 x 13107 / 3 = 69904 exceeds 65535, while dividing by 4 gives 52428, which fits; hence the
  // lower bound of 4.
  s->p.ScalingLists[6] = 3;          // 16 x 13107 / 3 leaves 16 bits
  s->p.ScalingLists[7] = 4;          // the smallest entry kept
  s->p.ScalingLists[16] = 0;         // first entry of list 1: the default list, kept
  s->p.ScalingLists[16 + 4] = 0;     // ignored behind it
  s->p.ScalingLists[32] = 1;         // a first entry other than 0 is repaired too
  s->p.ScalingLists[96 + 63] = 0;    // last entry of the first 8x8 list
  s->p.ScalingListFlags[2] = 7;
  EXPECT_EQ(val_check_params(nullptr, &s->p, &s->f), 1);
  EXPECT_EQ(s->p.ScalingLists[5], 4);
  EXPECT_EQ(s->p.ScalingLists[6], 4);
  EXPECT_EQ(s->p.ScalingLists[7], 4);
  EXPECT_EQ(s->p.ScalingLists[16], 0);
  // Entries behind a leading zero are not used, so they are left as they are, even below 4.
  EXPECT_EQ(s->p.ScalingLists[16 + 4], 0);
  EXPECT_EQ(s->p.ScalingLists[32], 4);
  EXPECT_EQ(s->p.ScalingLists[96 + 63], 4);
  EXPECT_EQ(s->p.ScalingListFlags[2], 1);
  // Below profile 100 the matrix is switched off.
  auto m = defaults();
  m->p.Profile = 77;
  m->p.UseScalingMatrix = 1;
  std::strcpy(m->p.ScalingMatrixFile, "lists.txt");
  val_check_params(nullptr, &m->p, &m->f);
  EXPECT_EQ(m->p.UseScalingMatrix, 0);
  // The file name goes together with the switch, so the record no longer names a matrix the
  // profile cannot use.
  EXPECT_EQ(m->p.ScalingMatrixFile[0], '\0');
}

}  // namespace
