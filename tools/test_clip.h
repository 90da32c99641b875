// A moving test picture the command-line host can make itself: a sliding diagonal gradient, a
// bouncing square and soft chroma bands, written as a y4m clip (8 or 10 bits, 4:2:0 or 4:2:2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ClipFormat {
  int32_t width = 352;
  int32_t height = 288;
  int32_t chroma = 1;     // 1 4:2:0, 2 4:2:2
  int32_t bit_depth = 8;  // 8 or 10
  int32_t rate_num = 25;
  int32_t rate_den = 1;
  int32_t frames = 50;
};

// Picture `index` of the clip as planar samples, Y then Cb then Cr (bytes at 8 bits, 16-bit
// little-endian words at 10 bits).
void clip_picture(const ClipFormat& f, int32_t index, std::vector<uint8_t>* out);

// Writes the clip as y4m to `path` ("-" standard output). "" or the reason it failed.
std::string clip_write_y4m(const ClipFormat& f, const std::string& path);
