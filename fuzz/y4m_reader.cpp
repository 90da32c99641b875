// The host's picture reader over arbitrary bytes: a y4m stream (header, frame headers and
// pictures), or, when the bytes are not one, raw 4:2:0 pictures of a small fixed size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "y4m_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  // A copy: fmemopen wants writable memory.
  std::vector<uint8_t> bytes(data, data + size);
  std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  if (f == nullptr) return 0;
  VideoFormat raw;
  raw.width = 16;
  raw.height = 8;
  VideoReader reader;
  std::string error;
  // Pictures are capped so that a header naming a huge size reads a bounded amount.
  if (reader.attach(f, true, &raw, &error) && video_frame_bytes(reader.format()) <= (64u << 20)) {
    std::vector<uint8_t> frame;
    for (int i = 0; i < 64 && reader.read(&frame, &error); ++i) {
    }
  }
  // The header parser by itself.
  VideoFormat parsed;
  y4m_parse_header(std::string(reinterpret_cast<const char*>(data), size < 2048 ? size : 2048), &parsed);
  return 0;
}
