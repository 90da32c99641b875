// Adaptive quantisation seen by a decoder: a stream coded through the exports at a constant
// picture QP, with each masking measure on in turn, carries macroblock QPs that follow the
// source (flat against textured, dark against bright), read back with ffmpeg's "-debug qp";
// with every measure off, each picture keeps a single QP.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_output.h"
#include "common/test_util.h"
#include "enc_avc.h"

namespace {

constexpr int kMbW = 20, kMbH = 12, kWidth = kMbW * 16, kHeight = kMbH * 16, kPictures = 3;
constexpr int kPictureQp = 30;
constexpr uint32_t kI420 = 'I' | '4' << 8 | '2' << 16 | '0' << 24;

// Tiles of 2x2 macroblocks in a checkerboard: textured tiles carry strong noise around mid
// grey, flat tiles are dark (even tile rows) or bright (odd tile rows). The noise moves with t.
enum class Tile { kTextured, kDark, kBright };
Tile tile_of(int mbx, int mby) {
  const int tx = mbx / 2, ty = mby / 2;
  if ((tx + ty) % 2 == 0) return Tile::kTextured;
  return ty % 2 == 0 ? Tile::kDark : Tile::kBright;
}

std::vector<uint8_t> picture(int t) {
  std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3 / 2, 128);
  uint32_t seed = 12345u + uint32_t(t) * 977u;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int v = 0;
      switch (tile_of(x / 16, y / 16)) {
        case Tile::kTextured: v = 68 + int(seed >> 25); break;  // 68..195
        case Tile::kDark: v = 24 + (x & 3); break;
        case Tile::kBright: v = 216 + (x & 3); break;
      }
      p[size_t(y) * kWidth + x] = uint8_t(v);
    }
  return p;
}

struct Strengths {
  int32_t luma, contrast, complexity;
};

// Codes kPictures pictures at a constant QP with the given masking strengths.
std::vector<uint8_t> encode(const Strengths& m) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = kWidth;
  s.def_vertical_size = kHeight;
  s.bit_rate_mode = 1;
  s.quant_pI = s.quant_pP = s.quant_pB = kPictureQp;
  s.num_threads = 1;
  s.masking_strength_luma = m.luma;
  s.masking_strength_contrast = m.contrast;
  s.masking_strength_complexity = m.complexity;
  CollectedOutput out;
  EncoderInstance* e = h264OutVideoNew(quiet_resources, &s);
  if (e == nullptr) return {};
  bool ok = h264OutVideoInit(e, &out.table, 0, nullptr) == 0;
  for (int t = 0; ok && t < kPictures; ++t) {
    const std::vector<uint8_t> p = picture(t);
    ok = h264OutVideoPutFrame(e, p.data(), kWidth, kWidth, kHeight, kI420, 0, nullptr) == 0;
  }
  ok = h264OutVideoDone(e, 0) == 0 && ok;
  h264OutVideoFree(e);
  return ok ? out.bytes : std::vector<uint8_t>{};
}

// The macroblock QPs of every decoded picture, in decoding order, from "-debug qp" (one
// 2-character cell per macroblock after each "New frame" line). The grids of the instance
// that printed the last picture are kept: stream probing decodes with an instance of its own.
std::vector<std::vector<int>> decoded_qps(const std::vector<uint8_t>& stream, std::string* log) {
  const std::string in = test_util::temp_path("aq_decoded_qp.264");
  test_util::write_file(in, stream);
  const int status = test_util::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel level+debug -xerror -threads 1 -debug qp -f h264 -i '" +
          in + "' -f null -",
      log);
  std::remove(in.c_str());
  if (status != 0) return {};
  std::map<std::string, std::vector<std::vector<int>>> grids;
  std::map<std::string, int> rows_left;
  std::string last;
  std::istringstream lines(*log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[h264 @ ", 0) != 0) continue;
    const size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    const std::string who = line.substr(0, close);
    std::string rest = line.substr(close + 2);
    if (rest.rfind("[debug] ", 0) == 0) rest = rest.substr(8);
    if (rest.find("New frame, type:") != std::string::npos) {
      grids[who].emplace_back();
      rows_left[who] = kMbH;
      last = who;
      continue;
    }
    if (rows_left[who] == 0 || rest.size() < size_t(2 * kMbW)) continue;
    for (int x = 0; x < kMbW; ++x) grids[who].back().push_back(std::atoi(rest.substr(2 * x, 2).c_str()));
    --rows_left[who];
  }
  return grids[last];
}

double mean_qp(const std::vector<int>& qps, Tile kind) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < kMbW * kMbH; ++i)
    if (tile_of(i % kMbW, i / kMbW) == kind) sum += qps[size_t(i)], ++n;
  return n > 0 ? sum / n : 0;
}

TEST(AqDecodedQp, MacroblockQpsFollowTheSourceOnlyWhenAQIsOn) {
  ENC_AVC_REQUIRE_FFMPEG();
  // The measure that is on, and which tiles it must give the higher QP (none: AQ off).
  struct Case {
    const char* name;
    Strengths strengths;
    Tile higher, lower;
    bool varies;
  };
  const Case cases[] = {
      {"off", {0, 0, 0}, Tile::kTextured, Tile::kTextured, false},
      {"luminance", {100, 0, 0}, Tile::kBright, Tile::kDark, true},
      {"contrast", {0, 100, 0}, Tile::kTextured, Tile::kBright, true},
      {"complexity", {0, 0, 100}, Tile::kTextured, Tile::kBright, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = encode(c.strengths);
    ASSERT_FALSE(stream.empty());
    std::string log;
    const auto pictures = decoded_qps(stream, &log);
    ASSERT_EQ(pictures.size(), size_t(kPictures)) << log.substr(0, 2000);
    // The first picture in decoding order is the I picture, where every macroblock codes its
    // QP (no skipped macroblocks inherit a neighbour's).
    const std::vector<int>& first = pictures[0];
    ASSERT_EQ(first.size(), size_t(kMbW * kMbH));
    const std::set<int> distinct(first.begin(), first.end());
    if (!c.varies) {
      for (const auto& qps : pictures) {
        const std::set<int> one(qps.begin(), qps.end());
        EXPECT_EQ(one.size(), 1u) << "a picture without AQ holds several QPs";
      }
      EXPECT_EQ(*distinct.begin(), kPictureQp);
      continue;
    }
    EXPECT_GE(distinct.size(), 2u) << "AQ left one QP for the whole picture";
    EXPECT_GT(mean_qp(first, c.higher), mean_qp(first, c.lower) + 1.0)
        << "mean QPs: textured " << mean_qp(first, Tile::kTextured) << ", dark "
        << mean_qp(first, Tile::kDark) << ", bright " << mean_qp(first, Tile::kBright);
  }
}

}  // namespace
