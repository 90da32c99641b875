// A C host encodes through the public header only; ffmpeg decodes its collected stream into as
// many frames as it put, and wrong calls get the exports' failure results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/test_util.h"

extern "C" {
int c_host_encode(int width, int height, int pictures, int b_frames, int chunk, unsigned char** stream,
                  size_t* stream_length, int* released);
int c_host_wrong_calls(void);
int c_host_refusing_stream(int allowed, int pictures);
int c_host_encode_with_preview(int width, int height, int pictures, int entropy, unsigned char* previews,
                               unsigned char** stream, size_t* stream_length);
}

TEST(CHostEncode, StreamDecodesToThePicturesPut) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Case {
    int width, height, pictures, b_frames, chunk;
  };
  // Small chunks make every unit arrive in several pieces.
  const Case cases[] = {{176, 144, 6, 0, 1 << 20}, {176, 144, 7, 2, 1 << 20}, {96, 64, 5, 0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " B " << c.b_frames << " chunk " << c.chunk);
    unsigned char* bytes = nullptr;
    size_t length = 0;
    int released = 0;
    const int r = c_host_encode(c.width, c.height, c.pictures, c.b_frames, c.chunk, &bytes, &length, &released);
    std::vector<uint8_t> stream(bytes, bytes + length);
    std::free(bytes);
    ASSERT_EQ(r, 0) << "the host's call that failed";
    EXPECT_EQ(released, c.pictures / 2);
    const test_util::DecodeResult d = test_util::ffmpeg_decode(stream, "yuv420p");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    const size_t frame_bytes = size_t(c.width) * c.height * 3 / 2;
    EXPECT_EQ(d.frames.size(), frame_bytes * c.pictures);
  }
}

TEST(CHostEncode, WrongCallsAreRefused) { EXPECT_EQ(c_host_wrong_calls(), 0) << "the call that was not refused"; }

TEST(CHostEncode, RefusedOutputSpaceEndsTheSession) {
  // Without B frames each picture is delivered during its own put: the put after the refusal
  // fails, and so does every later one.
  const int first = c_host_refusing_stream(2, 6);
  EXPECT_GE(first, 0) << "no put failed after the stream refused space";
  EXPECT_LT(first, 6);
  EXPECT_EQ(c_host_refusing_stream(0, 3), 1) << "the first picture's delivery fails, the next put is refused";
}

TEST(CHostEncode, PreviewsEqualTheDecodedPictures) {
  // The preview a host asks for holds the picture just coded: ffmpeg's frames equal them.
  ENC_AVC_REQUIRE_FFMPEG();
  for (int entropy : {0, 1}) {
    SCOPED_TRACE(entropy ? "cabac" : "cavlc");
    const int w = 96, h = 64, n = 5;
    std::vector<unsigned char> previews(size_t(w) * h * 3 / 2 * n, 0);
    unsigned char* bytes = nullptr;
    size_t length = 0;
    const int r = c_host_encode_with_preview(w, h, n, entropy, previews.data(), &bytes, &length);
    std::vector<uint8_t> stream(bytes, bytes + length);
    std::free(bytes);
    ASSERT_EQ(r, 0) << "the host's call that failed";
    const test_util::DecodeResult d = test_util::ffmpeg_decode(stream, "yuv420p");
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    ASSERT_EQ(d.frames.size(), previews.size());
    EXPECT_TRUE(std::vector<unsigned char>(d.frames.begin(), d.frames.end()) == previews)
        << "decoded pictures differ from the previews";
  }
}
