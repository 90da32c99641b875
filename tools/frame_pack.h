// Host pictures from the planar samples of the picture reader, in a form the library imports
// sample for sample: 8-bit 4:2:0 as "I420", 8-bit 4:2:2 as "YUY2", 10-bit pictures as "v210"
// (4:2:0 chroma written on both rows of each pair, so the import's row average gives it back
// unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "y4m_reader.h"

struct PackedFrame {
  std::vector<uint8_t> bytes;
  uint32_t line_size = 0;
  uint32_t fourcc = 0;
};

// Little-endian FOURCC word of four characters.
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// "" when pictures of the format can be handed to the encoder, else the reason.
std::string frame_pack_supported(const VideoFormat& f);

// Packs one picture of the reader (video_frame_bytes(f) bytes) into `out`.
void frame_pack(const VideoFormat& f, const std::vector<uint8_t>& planar, PackedFrame* out);
