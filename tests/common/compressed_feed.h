// Test support for the compressed input: feeding a whole stream in chunks and collecting what
// comes out, and building small NAL units and parameter sets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/compressed_input.h"

namespace compressed_test {

using Bytes = std::vector<uint8_t>;

struct FeedOutcome {
  std::vector<Bytes> units;  // pass-through units, copied when handed out
  int32_t final_state = 0;
  uint32_t error = 0;
  std::string error_text;
  size_t consumed = 0;       // input bytes consumed in all
  bool stuck = false;        // a call consumed nothing and reported nothing
  uint32_t pictures = 0;     // decode mode: pictures handed out
};

// chunk(offset) gives the size of the next chunk (at least 1). The stream is fed to the end,
// then ended with zero-length calls, unless a step fails or ends the stream first. Every unit
// is checked to stay unchanged until the next one is closed. on_picture sees each decoded
// picture.
FeedOutcome feed_stream(CompressedInput* in, const Bytes& stream,
                        const std::function<size_t(size_t)>& chunk,
                        const std::function<void(const DecodedPicture&)>& on_picture = {});

// Pass-through with a fresh input (PicNumOffset 0, 25/1) in one go.
FeedOutcome pass_through(const Bytes& stream, uint32_t unit_capacity = 0);

// `frames` pictures of ffmpeg's 176x144 test source at 25 pictures a second coded by x264:
// through ffmpeg's libx264 when it has it (with `params` as x264-params), else through the x264
// program (with `cli`). Empty when neither could code it (a failure is reported).
Bytes x264_stream(const std::string& params, const std::string& cli, int frames);

// The frame lines of ffmpeg's framemd5 of the decoded stream (comments left out).
std::vector<std::string> frame_md5s(const Bytes& stream);

// Concatenation of the units.
Bytes join(const std::vector<Bytes>& units);

// 00 00 00 01, the header byte and the payload.
Bytes nal(uint8_t header, const Bytes& payload);
Bytes cat(std::initializer_list<Bytes> parts);

// Bit writing for building RBSPs in tests.
struct RbspBuilder {
  Bytes bytes;
  uint32_t bit = 0;
  void u(uint32_t value, uint32_t n);
  void ue(uint32_t value);
  void trailing();  // rbsp_trailing_bits
};

// A baseline SPS RBSP (QCIF, POC type 2) with a VUI carrying timing info, the given HRD and
// pic_struct_present_flag. hrd_cpb_len etc. are the lengths (minus1 coded).
struct SpsSpec {
  bool vui = true;
  bool nal_hrd = false;
  bool vcl_hrd = false;
  bool pic_struct_present = true;
  uint32_t cpb_len = 24, dpb_len = 24, time_offset_len = 0;
  uint32_t profile_idc = 66;
};
Bytes sps_rbsp(const SpsSpec& spec);

}  // namespace compressed_test
