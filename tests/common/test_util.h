// Helpers shared by the tests: files, temporary paths, running commands, and the ffmpeg oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_util {

// A path inside the build's test scratch directory, unique per process.
std::string temp_path(const std::string& name);

bool write_file(const std::string& path, const void* data, size_t size);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// Runs a shell command; returns its exit status, with stdout and stderr merged into `output`.
int run_command(const std::string& command, std::string* output);

bool ffmpeg_available();

// The first statement of a test whose only oracle is ffmpeg: a missing ffmpeg fails the test
// (the test command installs it) instead of letting it pass unchecked. Needs gtest.h.
#define ENC_AVC_REQUIRE_FFMPEG()                  \
  ASSERT_TRUE(::test_util::ffmpeg_available())    \
      << "ffmpeg is missing (apt-get install ffmpeg); this test has no other oracle"

struct DecodeResult {
  int status = -1;     // ffmpeg's exit status
  std::string log;     // everything ffmpeg printed at level "error" and above
  std::vector<uint8_t> frames;  // decoded frames, raw planar samples
};

// Decodes an H.264 elementary stream with `ffmpeg -xerror` into raw frames of `pix_fmt`
// (e.g. "yuv420p", "yuv422p10le"). A clean decode has status 0 and an empty log.
DecodeResult ffmpeg_decode(const std::vector<uint8_t>& stream, const std::string& pix_fmt);

// Runs ffmpeg with extra arguments over a stream (e.g. "-bsf:v trace_headers -f null -" or
// "-debug mb_type -f null -") and returns everything it printed.
int ffmpeg_run(const std::vector<uint8_t>& stream, const std::string& args, std::string* output);

}  // namespace test_util
