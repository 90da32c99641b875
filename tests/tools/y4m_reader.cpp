// The host's picture reader: y4m headers, y4m and raw pictures, and malformed or cut input.
#include "y4m_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace {

TEST(Y4mHeader, FormatsAndRefusals) {
  struct Case {
    const char* line;
    bool ok;
    // The chroma codes the rows pin down: 0 mono, 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4.
    int32_t w, h, chroma, depth, num, den;
    char interlace;
  };
  // The accepted rows also show that tags may come in any order and that an X tag is skipped. Each
  // refused row breaks one thing, such as a missing height, a rate without its denominator, or
  // "64x" where a number must end.
  const Case cases[] = {
      {"YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg", true, 352, 288, 1, 8, 25, 1, 'p'},
      {"YUV4MPEG2 W1920 H1080 F30000:1001 It C422p10 XYSCSS=422P10", true, 1920, 1080, 2, 10, 30000, 1001, 't'},
      {"YUV4MPEG2 H16 W17 Cmono Ib", true, 17, 16, 0, 8, 25, 1, 'b'},
      {"YUV4MPEG2 W64 H64 C444p10", true, 64, 64, 3, 10, 25, 1, 'p'},
      {"YUV4MPEG2 W64", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W0 H64", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W99999 H64", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H64 C411", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H64 F25", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H64 F25:0", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG2 W64x H64", false, 0, 0, 0, 0, 0, 0, 0},
      {"YUV4MPEG W64 H64", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VideoFormat f;
    const std::string e = y4m_parse_header(c.line, &f);
    // An empty string means success, so the parser's reason is printed when the outcome is not the
    // expected one.
    EXPECT_EQ(e.empty(), c.ok) << e;
    if (!c.ok) continue;
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.chroma, c.chroma);
    EXPECT_EQ(f.bit_depth, c.depth);
    EXPECT_EQ(f.rate_num, c.num);
    EXPECT_EQ(f.rate_den, c.den);
    EXPECT_EQ(f.interlace, c.interlace);
  }
  VideoFormat f;
  f.width = 17;
  f.height = 9;
  f.chroma = 1;
  f.bit_depth = 10;
  // 153 luma samples plus two chroma planes of 9x5 make 243 samples, at two bytes each 486 bytes.
  EXPECT_EQ(video_frame_bytes(f), (17u * 9 + 2 * 9 * 5) * 2) << "odd sizes round the chroma up";
  // An unknown chroma code yields a size of 0 instead of a guess.
  f.chroma = 7;
  EXPECT_EQ(video_frame_bytes(f), 0u);
}

// Repeatable filler, wrapping at 256. Seeds 1 and 2 differ by one at every index, so swapped or
// shifted pictures cannot compare equal.
std::vector<uint8_t> picture(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

TEST(VideoReader, Y4mPicturesThenTheEnd) {
  const std::string path = test_util::temp_path("reader.y4m");
  const size_t n = (17 * 9 + 2 * 9 * 5) * 2;
  const std::vector<uint8_t> a = picture(n, 1), b = picture(n, 2);
  std::string file = "YUV4MPEG2 W17 H9 F50:1 C420p10\n";
  file += "FRAME\n" + std::string(a.begin(), a.end());
  // The second marker carries a parameter, which the reader has to skip without losing its place
  // in the picture data.
  file += "FRAME Ixyz\n" + std::string(b.begin(), b.end());
  ASSERT_TRUE(test_util::write_file(path, file.data(), file.size()));
  VideoReader r;
  std::string error;
  ASSERT_TRUE(r.open(path, nullptr, &error)) << error;
  EXPECT_TRUE(r.is_y4m());
  EXPECT_EQ(r.format().bit_depth, 10);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(r.read(&frame, &error)) << error;
  EXPECT_EQ(frame, a);
  ASSERT_TRUE(r.read(&frame, &error)) << error;
  EXPECT_EQ(frame, b);
  // read() returns false both at the end and on a fault; only the error string tells them apart,
  // and here it must stay empty.
  EXPECT_FALSE(r.read(&frame, &error));
  EXPECT_EQ(error, "") << "a clean end";
}

TEST(VideoReader, MalformedAndCutInput) {
  const size_t n = 4 * 2 + 2 * 2 * 1;  // 4x2 4:2:0
  const std::vector<uint8_t> a = picture(n, 3);
  struct Case {
    std::string file;
    int good_frames;
    bool error_at_end;
  };
  // In order: a wrong marker after a good picture, a picture cut to 5 of its 12 bytes, a marker
  // without its newline, and an overlong marker line.
  const Case cases[] = {
      {"YUV4MPEG2 W4 H2\nFRAME\n" + std::string(a.begin(), a.end()) + "FRAMX\n", 1, true},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + std::string(a.begin(), a.begin() + 5), 0, true},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + std::string(a.begin(), a.end()) + "FRAME", 1, true},
      {"YUV4MPEG2 W4 H2\nFRAME " + std::string(2000, 'x') + "\n", 0, true},
  };
  for (const Case& c : cases) {
    const std::string path = test_util::temp_path("cut.y4m");
    ASSERT_TRUE(test_util::write_file(path, c.file.data(), c.file.size()));
    VideoReader r;
    std::string error;
    // The header is intact in each case, so open() must succeed and the fault must surface in
    // read().
    ASSERT_TRUE(r.open(path, nullptr, &error)) << error;
    std::vector<uint8_t> frame;
    int frames = 0;
    while (r.read(&frame, &error)) ++frames;
    EXPECT_EQ(frames, c.good_frames);
    EXPECT_EQ(!error.empty(), c.error_at_end) << error;
  }
  // A header line without its end, and a header that is too long.
  for (const std::string& file : {std::string("YUV4MPEG2 W4 H2"), "YUV4MPEG2 W4 H2 " + std::string(3000, 'X')}) {
    const std::string path = test_util::temp_path("bad_header.y4m");
    ASSERT_TRUE(test_util::write_file(path, file.data(), file.size()));
    VideoReader r;
    std::string error;
    // Here the header itself is at fault, so the refusal has to come from open(), with a reason.
    EXPECT_FALSE(r.open(path, nullptr, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(VideoReader, RawPictures) {
  VideoFormat raw;
  raw.width = 8;
  raw.height = 4;
  raw.chroma = 2;
  const size_t n = video_frame_bytes(raw);
  ASSERT_EQ(n, 8u * 4 + 2 * 4 * 4);
  // Two whole pictures and half of a third: 64 + 64 + 32 = 160 bytes.
  std::vector<uint8_t> bytes = picture(n * 2 + n / 2, 5);
  const std::string path = test_util::temp_path("reader.yuv");
  ASSERT_TRUE(test_util::write_file(path, bytes));
  VideoReader r;
  std::string error;
  EXPECT_FALSE(r.open(path, nullptr, &error)) << "raw input needs its format";
  EXPECT_NE(error.find("not a y4m file"), std::string::npos) << error;
  VideoReader raw_reader;
  ASSERT_TRUE(raw_reader.open(path, &raw, &error)) << error;
  EXPECT_FALSE(raw_reader.is_y4m());
  std::vector<uint8_t> frame;
  ASSERT_TRUE(raw_reader.read(&frame, &error));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin())) << "the bytes read to recognise it stay";
  ASSERT_TRUE(raw_reader.read(&frame, &error));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + n));
  // The 32 bytes left over must be reported as truncated, not taken for a clean end.
  EXPECT_FALSE(raw_reader.read(&frame, &error));
  EXPECT_NE(error.find("truncated"), std::string::npos);
  VideoReader missing;
  EXPECT_FALSE(missing.open(test_util::temp_path("no_such.yuv"), &raw, &error));
}

}  // namespace
