// The rate controller over synthetic content, judged by the independent Annex C checker: CBR
// and VBR never underflow or overflow the CPB, CBR carries filler exactly where the buffer
// needs it, and the achieved rates of CBR, VBR and two-pass encodes against their targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "common/hrd_checker.h"
#include "common/rc_synthetic.h"
#include "common/test_util.h"

namespace {

using rc_synth::Content;

// Runs the synthetic encoder through the rate controller and has the separate HRD checker judge
// the resulting streams. The first test sweeps modes, contents, B-frame counts and buffer sizes
// for underflow and overflow. The second recomputes the buffer content around each CBR filler to
// show it was both needed and minimal. The third measures long encodes against their target rates,
// where the two-pass case hands its statistics from one run to the next through a temporary file.
constexpr Content kAllContent[] = {Content::kStatic, Content::kPanning, Content::kNoiseBursts,
                                   Content::kSceneCuts};

TEST(HrdConformance, CbrVbrAndQualityModeKeepTheBufferOverEveryContent) {
  double fullest = 0;
  int requantised = 0;
  for (const int mode : {2, 1, 3}) {
    for (const Content content : kAllContent) {
      for (const int b_frames : {0, 2}) {
        for (const int cpb_ms : {1000, 400}) {
          rc_synth::Setup s;
          s.content = content;
          s.rc_mode = mode;
          s.b_frames = b_frames;
          s.avg_bitrate = 800000;
          // The buffer is given in milliseconds of a rate: 400 ms is 320000 bits for CBR at 800000
          // bit/s, and 480000 bits for the other modes, which reckon from 1200000 bit/s.
          s.cpb_size = (mode == 2 ? 800000 : 1200000) / 1000 * cpb_ms;
          const rc_synth::Run run = rc_synth::run(s);
          const std::string what =
              std::string(mode == 2 ? "CBR " : (mode == 1 ? "VBR " : "quality ")) +
              rc_synth::content_name(content) + (b_frames ? " with B" : " without B") +
              ", buffer " + std::to_string(cpb_ms) + " ms";
          ASSERT_EQ(run.status, 0) << what << ": " << run.error;
          // The checker picks its arrival rules by this flag, so a wrong flag would make the
          // verdict below meaningless.
          ASSERT_EQ(run.stream.cbr, mode == 2) << what;
          const hrd_check::Result r = hrd_check::check(run.stream);
          EXPECT_TRUE(r.ok) << what << ": " << r.failure;
          fullest = std::fmax(fullest, r.peak_content / run.stream.cpb_size);
          requantised += run.requant;
          int64_t filler = 0;
          for (const auto& p : run.pictures) filler += p.filler;
          if (mode != 2) {
            EXPECT_EQ(filler, 0) << what << ": VBR streams carry no filler";
          }
        }
      }
    }
  }
  // The content drove the buffer near its limits and the re-quantisation loop had work.
  EXPECT_GT(fullest, 0.9);
  EXPECT_GT(requantised, 0);
}

// Filler only where the next removal would otherwise find the buffer over its size less the
// model's 160-bit guard, and never a byte more than that needs (at least 80 bits).
TEST(HrdConformance, CbrFillerExactlyWhereNeeded) {
  int with_filler = 0;
  for (const Content content : kAllContent) {
    rc_synth::Setup s;
    s.content = content;
    s.rc_mode = 2;
    s.avg_bitrate = content == Content::kStatic ? 2000000 : 800000;
    const rc_synth::Run run = rc_synth::run(s);
    ASSERT_EQ(run.status, 0) << run.error;
    const hrd_check::Stream& st = run.stream;
    const hrd_check::Result guarded = hrd_check::check(st, 160);
    EXPECT_TRUE(guarded.ok) << rc_synth::content_name(content) << ": " << guarded.failure;
    // The last unit is left out because the check looks at the content just before the following
    // unit's removal.
    for (size_t n = 0; n + 1 < st.units.size(); ++n) {
      const int64_t filler = run.pictures[n].filler;
      // A unit's bits include its filler, so this is the size the picture would have had without
      // any.
      const int64_t bare = st.units[n].bits - filler;
      if (filler == 0) continue;
      ++with_filler;
      EXPECT_EQ(filler % 8, 0);
      EXPECT_GE(filler, 80);
      // For a 1000000-bit buffer this is 999839; the extra bit allows for the model rounding up
      // where the checker keeps fractions.
      const double limit = st.cpb_size - 160 - 1.0;  // the model counts whole bits (ceil)
      EXPECT_GT(hrd_check::cbr_content_before_next_removal(st, n, bare), limit)
          << rc_synth::content_name(content) << " unit " << n << ": filler without need";
      // Filler leaves the buffer with its own unit, so each filler bit holds back one bit of later
      // units. One byte less must therefore still be over the limit, except at the 80-bit minimum,
      // which may exceed the need.
      if (filler > 80) {
        EXPECT_GT(hrd_check::cbr_content_before_next_removal(st, n, bare + filler - 8), limit)
            << rc_synth::content_name(content) << " unit " << n << ": more filler than needed";
      }
    }
  }
  EXPECT_GT(with_filler, 0) << "the static content at a high rate must need filler";
}

struct RateRow {
  const char* mode;
  Content content;
  int rate;
  double achieved;
};

// Signed fraction of the target: 1020000 against 1000000 gives 0.02, and a shortfall is negative.
double deviation(double achieved, double target) { return (achieved - target) / target; }

TEST(HrdConformance, AchievedRatesOfCbrVbrAndTwoPass) {
  std::vector<RateRow> rows;
  const Content contents[] = {Content::kPanning, Content::kSceneCuts};
  const int rates[] = {400000, 1000000, 2500000};
  for (const Content content : contents) {
    for (const int rate : rates) {
      rc_synth::Setup s;
      s.content = content;
      s.avg_bitrate = rate;
      s.frames = 500;
      s.rc_mode = 2;
      const rc_synth::Run cbr = rc_synth::run(s);
      ASSERT_EQ(cbr.status, 0) << cbr.error;
      EXPECT_TRUE(hrd_check::check(cbr.stream).ok);
      rows.push_back({"CBR", content, rate, cbr.achieved_bps});

      s.rc_mode = 1;
      const rc_synth::Run vbr = rc_synth::run(s);
      ASSERT_EQ(vbr.status, 0) << vbr.error;
      EXPECT_TRUE(hrd_check::check(vbr.stream).ok);
      rows.push_back({"VBR", content, rate, vbr.achieved_bps});

      // Both passes keep rc_mode 1 from the VBR run. The name depends on the rate alone, so the
      // two contents share it in turn, and the file is removed after each pair.
      s.stat_file = test_util::temp_path("avcstat_" + std::to_string(rate) + ".log");
      s.pass = 1;
      const rc_synth::Run first = rc_synth::run(s);
      ASSERT_EQ(first.status, 0) << first.error;
      // Pass 2 relies on the statistics of pass 1, so the order is fixed; only this second stream
      // is checked and gets a row.
      s.pass = 2;
      const rc_synth::Run second = rc_synth::run(s);
      ASSERT_EQ(second.status, 0) << second.error;
      const hrd_check::Result r = hrd_check::check(second.stream);
      EXPECT_TRUE(r.ok) << r.failure;
      rows.push_back({"two-pass", content, rate, second.achieved_bps});
      std::remove(s.stat_file.c_str());
    }
  }
  std::printf(
      "| mode | content | target kbit/s | achieved kbit/s | deviation |\n|---|---|---|---|---|\n");
  // The table is printed before the limits are tested, so the figures are there to read when a row
  // fails.
  for (const RateRow& r : rows) {
    std::printf("| %s | %s | %d | %.1f | %+.2f %% |\n", r.mode, rc_synth::content_name(r.content),
                r.rate / 1000, r.achieved / 1000.0, 100.0 * deviation(r.achieved, r.rate));
  }
  for (const RateRow& r : rows) {
    // At 400000 bit/s VBR may miss by 40000 bit/s, CBR and two-pass by 8000.
    const double aim = std::string(r.mode) == "VBR" ? 0.10 : 0.02;
    EXPECT_LE(std::fabs(deviation(r.achieved, r.rate)), aim)
        << r.mode << " " << rc_synth::content_name(r.content) << " at " << r.rate;
  }
}

}  // namespace
