// H.264 streams from x264 passed through the compressed input: the host receives a stream that
// decodes to the same pictures, whose re-stamped pic_timing a decoder reads with the time code
// counting the pictures and the HRD delays kept.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/compressed_feed.h"
#include "common/test_util.h"
#include "input/compressed_input.h"

using compressed_test::Bytes;
using compressed_test::frame_md5s;

namespace {

// The values of one field in trace_headers' output, in stream order: lines that name the
// field and end in "= value".
std::vector<long> trace_values(const std::string& trace, const std::string& field) {
  std::vector<long> values;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 4 || w[w.size() - 2] != "=") continue;
    for (size_t i = 0; i + 2 < w.size(); ++i) {
      if (w[i] == field) {
        values.push_back(std::stol(w.back()));
        break;
      }
    }
  }
  return values;
}

TEST(PassThroughFfmpeg, OutputDecodesToTheInputsPicturesWithReStampedTiming) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  struct Case {
    const char* name;
    const char* params;  // x264-params
    const char* cli;     // the same for the x264 program
    bool timing;         // the stream has pic_timing SEI
    bool hrd;
  };
  const Case cases[] = {
      {"pic_struct, B-frames", "pic-struct=1:bframes=2", "--pic-struct --bframes 2", true, false},
      {"NAL HRD, three slices", "pic-struct=1:nal-hrd=vbr:vbv-maxrate=400:vbv-bufsize=800:slices=3:bframes=3",
       "--pic-struct --nal-hrd vbr --vbv-maxrate 400 --vbv-bufsize 800 --slices 3 --bframes 3", true, true},
      {"interlaced", "pic-struct=1:interlaced=1:tff=1", "--pic-struct --tff", true, false},
      {"no pic_timing", "bframes=1", "--bframes 1", false, false},
  };
  const int frames = 60;
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = compressed_test::x264_stream(c.params, c.cli, frames);
    ASSERT_FALSE(input.empty());
    CompressedInputParams p{1, 0, 25, 1, nullptr, 0};
    CompressedInput* in = pt_create_input(&p);
    ASSERT_NE(in, nullptr);
    const auto out = compressed_test::feed_stream(in, input, [&](size_t) { return 1 + rng() % 700; });
    pt_destroy_input(in);
    EXPECT_EQ(out.final_state, kCompressedEnd) << out.error_text;
    EXPECT_EQ(out.consumed, input.size());
    const Bytes output = compressed_test::join(out.units);

    const test_util::DecodeResult decoded = test_util::ffmpeg_decode(output, "yuv420p");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.log, "");
    const std::vector<std::string> want = frame_md5s(input);
    EXPECT_EQ(want.size(), static_cast<size_t>(frames));
    EXPECT_EQ(frame_md5s(output), want);

    std::string trace_in, trace_out;
    test_util::ffmpeg_run(input, "-c copy -bsf:v trace_headers -f null -", &trace_in);
    test_util::ffmpeg_run(output, "-c copy -bsf:v trace_headers -f null -", &trace_out);
    EXPECT_EQ(trace_out.find("rror"), std::string::npos) << "trace_headers reported an error";
    EXPECT_EQ(trace_values(trace_out, "user_data_payload_byte[0]").size(), 0u);
    if (!c.timing) {
      EXPECT_EQ(trace_values(trace_out, "clock_timestamp_flag[0]").size(), 0u);
      continue;
    }
    // One pic_timing per picture, each with a clock timestamp counting pictures at 25 a
    // second from 0 (in decoding order); pic_struct and the HRD delays as they came.
    const std::vector<long> flags = trace_values(trace_out, "clock_timestamp_flag[0]");
    const std::vector<long> n_frames = trace_values(trace_out, "n_frames");
    const std::vector<long> seconds = trace_values(trace_out, "seconds_value");
    ASSERT_EQ(flags.size(), static_cast<size_t>(frames));
    ASSERT_EQ(n_frames.size(), static_cast<size_t>(frames));
    ASSERT_EQ(seconds.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) {
      EXPECT_EQ(flags[k], 1) << k;
      EXPECT_EQ(n_frames[k], k % 25) << k;
      EXPECT_EQ(seconds[k], k / 25) << k;
    }
    EXPECT_EQ(trace_values(trace_out, "pic_struct"), trace_values(trace_in, "pic_struct"));
    if (c.hrd) {
      EXPECT_EQ(trace_values(trace_out, "cpb_removal_delay").size(), static_cast<size_t>(frames));
      EXPECT_EQ(trace_values(trace_out, "cpb_removal_delay"), trace_values(trace_in, "cpb_removal_delay"));
      EXPECT_EQ(trace_values(trace_out, "dpb_output_delay"), trace_values(trace_in, "dpb_output_delay"));
      EXPECT_EQ(trace_values(trace_out, "initial_cpb_removal_delay[0]"),
                trace_values(trace_in, "initial_cpb_removal_delay[0]"));
    }
  }
}

}  // namespace
