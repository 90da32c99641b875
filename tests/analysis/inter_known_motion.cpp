// A synthetic sequence with a known motion field: the second picture is the first one
// interpolated at a known quarter-sample displacement with the standard's luma filter, so the
// displaced prediction is exact. The search finds that vector at quarter-sample precision; with
// SubPelMode 1 it stops at half samples and with SubPelMode 0 at full samples, with either
// metric (SAD or the Hadamard SATD).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/inter_picture_coder.h"
#include "common/test_util.h"

namespace {

using picture_coder::Frame;

// Smooth texture: low-pass filtered noise.
Frame texture(int w, int h, uint32_t seed) {
  Frame f;
  f.width = w;
  f.height = h;
  f.cw = w / 2;
  f.ch = h / 2;
  std::mt19937 rng(seed);
  std::vector<int> n(size_t(w) * h);
  for (int& v : n) v = int(rng() % 256);
  f.y.resize(n.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          s += n[size_t(std::clamp(y + dy, 0, h - 1)) * w + std::clamp(x + dx, 0, w - 1)];
      f.y[size_t(y) * w + x] = std::clamp(s / 25 * 3 - 256, 0, 255);
    }
  f.cb.assign(size_t(f.cw) * f.ch, 128);
  f.cr.assign(size_t(f.cw) * f.ch, 128);
  return f;
}

// H.264 luma sample interpolation (8.4.2.2.1) of picture p at quarter position (4x + fx, 4y + fy).
int luma_at(const Frame& p, int xi, int yi, int fx, int fy) {
  auto s = [&](int x, int y) { return p.y[size_t(std::clamp(y, 0, p.height - 1)) * p.width + std::clamp(x, 0, p.width - 1)]; };
  auto clip = [](int v) { return std::clamp(v, 0, 255); };
  auto tap = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
  auto b1 = [&](int x, int y) { return tap(s(x - 2, y), s(x - 1, y), s(x, y), s(x + 1, y), s(x + 2, y), s(x + 3, y)); };
  auto h1 = [&](int x, int y) { return tap(s(x, y - 2), s(x, y - 1), s(x, y), s(x, y + 1), s(x, y + 2), s(x, y + 3)); };
  auto B = [&](int x, int y) { return clip((b1(x, y) + 16) >> 5); };
  auto H = [&](int x, int y) { return clip((h1(x, y) + 16) >> 5); };
  auto J = [&](int x, int y) {
    const int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
    return clip((j1 + 512) >> 10);
  };
  auto G = [&](int x, int y) { return s(x, y); };
  auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
  const int x = xi, y = yi;
  switch (fy * 4 + fx) {
    case 0: return G(x, y);
    case 1: return avg(G(x, y), B(x, y));
    case 2: return B(x, y);
    case 3: return avg(B(x, y), G(x + 1, y));
    case 4: return avg(G(x, y), H(x, y));
    case 5: return avg(B(x, y), H(x, y));
    case 6: return avg(B(x, y), J(x, y));
    case 7: return avg(B(x, y), H(x + 1, y));
    case 8: return H(x, y);
    case 9: return avg(H(x, y), J(x, y));
    case 10: return J(x, y);
    case 11: return avg(J(x, y), H(x + 1, y));
    case 12: return avg(H(x, y), G(x, y + 1));
    case 13: return avg(H(x, y), B(x, y + 1));
    case 14: return avg(J(x, y), B(x, y + 1));
    default: return avg(B(x, y + 1), H(x + 1, y));
  }
}

Frame displaced(const Frame& p, int mvx, int mvy) {
  Frame g = p;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      g.y[size_t(y) * p.width + x] = luma_at(p, x + (mvx >> 2), y + (mvy >> 2), mvx & 3, mvy & 3);
  return g;
}

// The most frequent list-0 vector of the inter macroblocks away from the picture edges.
std::pair<int, int> dominant_vector(int subpel, int hadamard, int mvx, int mvy, int* share) {
  inter_coder::Config c;
  c.base.width = 128;
  c.base.height = 96;
  c.base.qp = 22;
  c.base.subpel_mode = subpel;
  c.base.hadamard = hadamard;
  c.base.subblock_mode = 0;
  std::map<std::pair<int, int>, int> votes;
  int inner = 0;
  c.before_decision = nullptr;
  inter_coder::Coder coder(c);
  const Frame f0 = texture(c.base.width, c.base.height, 17);
  coder.code_picture(f0, inter_coder::Kind::kI, 0);
  coder.code_picture(displaced(f0, mvx, mvy), inter_coder::Kind::kP, 1);
  for (const auto& m : coder.motion()) {
    if (m.x < 2 || m.y < 2 || m.x > c.base.width / 16 - 3 || m.y > c.base.height / 16 - 3) continue;
    ++inner;
    if (m.inter) ++votes[{m.mv.x, m.mv.y}];
  }
  auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  *share = inner ? (100 * best->second) / inner : 0;
  const test_util::DecodeResult d = test_util::ffmpeg_decode(coder.stream(), coder.pix_fmt());
  EXPECT_EQ(d.log, "");
  EXPECT_TRUE(d.frames == coder.raw_frames());
  return best->first;
}

TEST(InterKnownMotion, QuarterSampleFieldIsFound) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  const int fields[][2] = {{5, -3}, {-7, 2}, {9, 6}, {-2, -11}, {3, 1}};
  for (const auto& v : fields)
    for (int hadamard : {0, 1}) {
      int share = 0;
      const auto got = dominant_vector(2, hadamard, v[0], v[1], &share);
      EXPECT_EQ(got.first, v[0]) << "hadamard " << hadamard;
      EXPECT_EQ(got.second, v[1]) << "hadamard " << hadamard;
      EXPECT_GE(share, 75) << "hadamard " << hadamard;
    }
}

TEST(InterKnownMotion, SubPelModeLimitsThePrecision) {
  ASSERT_TRUE(test_util::ffmpeg_available());
  const int v[2] = {6, -10};  // a half-sample field: found exactly with SubPelMode 1
  int share = 0;
  auto got = dominant_vector(1, 0, v[0], v[1], &share);
  EXPECT_EQ(got.first, 6);
  EXPECT_EQ(got.second, -10);
  // A quarter-sample field: half samples at most with SubPelMode 1, full samples with 0.
  got = dominant_vector(1, 0, 5, -3, &share);
  EXPECT_EQ(got.first % 2, 0);
  EXPECT_EQ(got.second % 2, 0);
  EXPECT_LE(std::abs(got.first - 5), 1);
  EXPECT_LE(std::abs(got.second + 3), 1);
  got = dominant_vector(0, 1, 5, -3, &share);
  EXPECT_EQ(got.first % 4, 0);
  EXPECT_EQ(got.second % 4, 0);
  EXPECT_LE(std::abs(got.first - 5), 3);
  EXPECT_LE(std::abs(got.second + 3), 3);
}

}  // namespace
