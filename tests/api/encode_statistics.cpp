// Squared errors, PSNR, the statistics sums and the summary text.
#include "api/encode_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernels/dispatch.h"

namespace {

// Checks the squared-error sums, the PSNR formula, the running quality totals, the summary text
// and the timer against values worked out independently. Plane sums are compared with a plain
// double loop over random samples laid out by the geometry built here, while the PSNR totals are
// compared with closed formulas. The summary is written to a temporary file and read back as a
// string, so its exact wording and column widths are part of what is tested. Installing kernels
// takes no object, so each plane test picks its level before it measures.
PlaneGeometry geometry(uint32_t w, uint32_t h, uint32_t border) {
  return PlaneGeometry{w, h, border, w + 2 * border, w * h, (h + 4 * border) * (w + 2 * border)};
}

// With s = 1 the row count is halved and the row step doubled, so a height of 6 sums rows 0, 2 and
// 4, one field of the plane. Columns stop at the width, which leaves the padding out.
template <typename T>
int64_t brute_sse(const std::vector<T>& a, const std::vector<T>& b, const PlaneGeometry& g, int s) {
  int64_t sum = 0;
  for (uint32_t y = 0; y < (g.height >> s); ++y)
    for (uint32_t x = 0; x < g.width; ++x) {
      const int64_t d = int64_t(a[(y << s) * g.stride + x]) - int64_t(b[(y << s) * g.stride + x]);
      sum += d * d;
    }
  return sum;
}

TEST(PlaneSse, KernelSegmentsAndTailAgreeWithTheSum) {
  for (CpuLevel level : {0, 6}) {
    eng_install_kernels(level);
    std::mt19937 rng(7);
    for (uint32_t w : {1u, 16u, 17u, 33u, 720u}) {
      for (int s : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " width " << w << " field " << s);
        const PlaneGeometry g = geometry(w, 6, 32);
        std::vector<uint8_t> a(g.stride * g.height), b(a.size());
        std::vector<uint16_t> a16(a.size()), b16(a.size());
        // The padding gets random values too, so a kernel that ran past the width would give a
        // different sum.
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = rng() & 255;
          b[i] = rng() & 255;
          a16[i] = rng() & 1023;
          b16[i] = rng() & 1023;
        }
        EXPECT_EQ(stat_plane_sse(a.data(), b.data(), g, s), brute_sse(a, b, g, s));
        EXPECT_EQ(stat_plane_sse_hbd(a16.data(), b16.data(), g, s), brute_sse(a16, b16, g, s));
      }
    }
  }
}

// A wide 10-bit row of largest errors: 32-bit row sums would wrap, the plane sum does not.
TEST(PlaneSse, LargestTenBitErrorsOverWideRowsDoNotWrap) {
  eng_install_kernels(6);
  const PlaneGeometry g = geometry(8192, 2, 0);
  std::vector<uint16_t> a(g.stride * g.height, 0), b(a.size(), 1023);
  // One row alone sums to 8192 * 1023 * 1023 = 8573165568, almost twice what 32 bits hold.
  EXPECT_EQ(stat_plane_sse_hbd(a.data(), b.data(), g, 0), int64_t{8192} * 2 * 1023 * 1023);
}

TEST(Psnr, EdgeValues) {
  // The arguments are sample count, squared error and bit depth. No error and no samples both give
  // 120 dB. An error of 65025 over 100 samples is a mean of 650.25, a hundredth of the squared
  // peak, hence 20 dB.
  EXPECT_EQ(stat_psnr(100, 0, 8), 120.0);
  EXPECT_EQ(stat_psnr(0, 100, 8), 120.0);
  EXPECT_NEAR(stat_psnr(1, 65025, 8), 0.0, 1e-12);
  EXPECT_NEAR(stat_psnr(100, 65025, 8), 20.0, 1e-12);
  EXPECT_NEAR(stat_psnr(1, 1023.0 * 1023.0, 10), 0.0, 1e-12);
  EXPECT_EQ(stat_ssim(), 0.0);
}

// Thousands of 1080p frames: the sums stay exact in doubles and the totals equal the PSNR of
// one frame when every frame has the same error.
TEST(QualitySums, ManyLargeFramesKeepTheirTotals) {
  EncodeStatistics t{};
  const QualityGeometry q{1920 * 1088, 960 * 544, 8, 8};
  PictureErrors e{};
  e.has_chroma = true;
  e.sse_y = int64_t{1920} * 1088 * 100;  // mean squared error 100
  e.sse_u = int64_t{960} * 544 * 25;
  e.sse_v = int64_t{960} * 544 * 25;
  for (int i = 0; i < 5000; ++i) {
    // The count is raised first, so it already includes the picture whose errors are added next.
    t.frames_encoded += 1;
    stat_add_picture_quality(&t, e, q);
  }
  const double y = 10 * std::log10(65025.0 / 100);
  const double uv = 10 * std::log10(65025.0 / 25);
  EXPECT_NEAR(t.psnr_y, y, 1e-9);
  EXPECT_NEAR(t.psnr_y_total, y, 1e-9);
  EXPECT_NEAR(t.psnr_u_total, uv, 1e-9);
  EXPECT_NEAR(t.psnr_v_total, uv, 1e-9);
  EXPECT_DOUBLE_EQ(t.sse_y_sum, 5000.0 * e.sse_y);
  // The combined figure pools errors and samples instead of averaging the three dB values. Chroma
  // adds half as many samples as luma, so the mean error is 112.5 / 1.5 = 75, about 29.38 dB.
  const double all = 10 * std::log10(65025.0 * (1920 * 1088 + 2 * 960 * 544) /
                                     (100.0 * 1920 * 1088 + 50.0 * 960 * 544));
  EXPECT_NEAR(t.psnr_yuv_total, all, 1e-9);
  EXPECT_EQ(t.ssim_y_avg, 0.0);
  // A picture without chroma leaves the chroma words alone.
  EncodeStatistics mono{};
  // The chroma errors in e stay nonzero, so the zeros expected below can come only from the flag.
  e.has_chroma = false;
  mono.frames_encoded = 1;
  stat_add_picture_quality(&mono, e, q);
  EXPECT_EQ(mono.psnr_u, 0.0);
  EXPECT_EQ(mono.sse_u_sum, 0.0);
}

std::string summary_of(const EncodeStatistics& t, int32_t mode, const EncoderParams& p) {
  std::FILE* f = std::tmpfile();
  stat_write_summary(f, t, p, mode);
  // C requires a reposition between writing and reading the same stream, and the text has to be
  // read from its start.
  std::fseek(f, 0, SEEK_SET);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(Summary, TextAndGuardedDivisions) {
  EncoderParams p{};
  EncodeStatistics t{};
  // Nothing coded, no time elapsed: every division is guarded.
  std::string s = summary_of(t, 0, p);
  EXPECT_EQ(s.find("nan"), std::string::npos) << s;
  for (const char* bad : {" inf ", " inf\n", " -inf"}) EXPECT_EQ(s.find(bad), std::string::npos) << s;
  EXPECT_NE(s.find("Number of coded frames  0\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("PSNR"), std::string::npos) << "no quality measured";
  // Counts beyond 32 bits print whole.
  t.frames_encoded = 250;
  t.elapsed_time = 5000000000ull;
  // This is 2^32 + 5, so a value cut to 32 bits would print as 5.
  t.encoding_time = 4294967301ull;
  t.average_bitrate = 1234567.0;
  t.frame_rate = 25;
  t.qp_sum = 250 * 30.5;
  t.psnr_y_total = 40;
  t.psnr_u_total = 42;
  t.psnr_v_total = 43;
  t.psnr_yuv_total = 41;
  s = summary_of(t, 0, p);
  EXPECT_NE(s.find("Total encoding time     5000000000 ms\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Pure encoding time      4294967301 ms\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Average time per frame  20000000.000 ms\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Average bitrate         1234.57 kbit/sec @ 25.000 Hz\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Average QP              30.50\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Overall PSNR (Y)        40.000 dB\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Overall PSNR (A)        41.000 dB\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("SSIM"), std::string::npos);
  // One table row per call, the heading only in an empty file.
  p.RCMode = 0;
  // With no time elapsed the speed column counts as if one millisecond had passed: 250 frames give
  // 250000.0 per second.
  t.elapsed_time = 0;
  s = summary_of(t, 2, p);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the heading.
  EXPECT_EQ(s.rfind("Frames Speed BitRate(Desired)", 0), 0u) << s;
  EXPECT_NE(s.find("   250 250000.0  1234.6(    0.0) 25.000 40.000 42.000 43.000 41.000\n"), std::string::npos)
      << s;
}

TEST(Timer, MillisecondsAndMonotonic) {
  uint64_t v = 12345;
  eng_timer_to_ms(&v, 0);
  EXPECT_EQ(v, 12345u) << "the coarse timer counts milliseconds already";
  const uint64_t a = eng_read_timer(1);
  const uint64_t b = eng_read_timer(1);
  EXPECT_GE(b, a);
  EXPECT_GE(eng_read_timer(0), 0u);
}

}  // namespace
