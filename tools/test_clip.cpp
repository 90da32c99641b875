/*
 * Computes a synthetic clip from the picture index alone, so the same format and index give the
 * same bytes on each run. clip_write_y4m checks the format, writes the stream header, then has
 * clip_picture fill one reused buffer per frame. Patterns are worked out on the 8-bit scale and
 * shifted up for 10 bits, and put hides the sample width from the loops.
 */
#include "test_clip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A small hash for the grain, so every picture differs a little like camera noise.
uint32_t grain(uint32_t x, uint32_t y, uint32_t t) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ t * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// `at` counts samples, not bytes, so callers use the same plane offsets at both depths.
void put(std::vector<uint8_t>* out, size_t at, int32_t v, int32_t depth) {
  if (depth <= 8) {
    (*out)[at] = static_cast<uint8_t>(v);
  } else {
    (*out)[2 * at] = static_cast<uint8_t>(v & 0xff);
    (*out)[2 * at + 1] = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace

void clip_picture(const ClipFormat& f, int32_t index, std::vector<uint8_t>* out) {
  const int32_t w = f.width, h = f.height;
  // Chroma sizes round up, so a 5x5 picture in 4:2:0 has 3x3 chroma planes.
  const int32_t cw = (w + 1) / 2, ch = f.chroma == 2 ? h : (h + 1) / 2;
  const size_t samples = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
  const int32_t bytes = f.bit_depth > 8 ? 2 : 1;
  out->assign(samples * bytes, 0);
  const int32_t shift = f.bit_depth - 8;
  // The square bounces between the picture's edges.
  const int32_t side = w < h ? w / 4 : h / 4;
  const int32_t span_x = w - side > 1 ? w - side : 1, span_y = h - side > 1 ? h - side : 1;
  // Position runs over twice the span and the second half is mirrored. At 352x288 the side is 72
  // and span_x 280, so index 60 gives 300, folded back to 260. A span of at least 1 keeps the
  // modulus from being zero.
  int32_t sx = (index * 5) % (2 * span_x), sy = (index * 3) % (2 * span_y);
  if (sx >= span_x) sx = 2 * span_x - sx;
  if (sy >= span_y) sy = 2 * span_y - sy;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int32_t v = 40 + ((x + y + 2 * index) % 160);
      if (x >= sx && x < sx + side && y >= sy && y < sy + side) v = ((x - sx) / 8 + (y - sy) / 8) % 2 ? 220 : 30;
      // Grain adds 0 to 2 at 8 bits and 0 to 11 at 10 bits.
      v = (v << shift) + static_cast<int32_t>(grain(x, y, index) % (3u << shift));
      const int32_t top = (235 << shift);
      put(out, static_cast<size_t>(y) * w + x, v > top ? top : v, f.bit_depth);
    }
  }
  const size_t u0 = static_cast<size_t>(w) * h, v0 = u0 + static_cast<size_t>(cw) * ch;
  for (int32_t y = 0; y < ch; ++y) {
    for (int32_t x = 0; x < cw; ++x) {
      const int32_t u = 128 + ((x * 2 + index) % 64) - 32;
      // The remainder is negative once index passes 3 * y, so 48 is added and reduced again. Row 0
      // at index 10 gives -10, then 38, then 142.
      const int32_t v = 128 + ((y * 3 - index) % 48 + 48) % 48 - 24;
      put(out, u0 + static_cast<size_t>(y) * cw + x, u << shift, f.bit_depth);
      put(out, v0 + static_cast<size_t>(y) * cw + x, v << shift, f.bit_depth);
    }
  }
}

std::string clip_write_y4m(const ClipFormat& f, const std::string& path) {
  if (f.width < 2 || f.height < 2 || f.width > 8192 || f.height > 8192 || (f.chroma != 1 && f.chroma != 2) ||
      (f.bit_depth != 8 && f.bit_depth != 10) || f.frames < 1 || f.rate_num < 1 || f.rate_den < 1) {
    return "the clip needs a size of 2x2 to 8192x8192, 4:2:0 or 4:2:2, 8 or 10 bits and at least one frame";
  }
  const bool to_stdout = path == "-";
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot create '" + path + "': " + std::strerror(errno);
  const char* cs = f.chroma == 2 ? (f.bit_depth > 8 ? "422p10" : "422") : (f.bit_depth > 8 ? "420p10" : "420jpeg");
  bool ok = std::fprintf(file, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C%s\n", f.width, f.height, f.rate_num,
                         f.rate_den, cs) > 0;
  std::vector<uint8_t> picture;
  for (int32_t i = 0; ok && i < f.frames; ++i) {
    clip_picture(f, i, &picture);
    ok = std::fputs("FRAME\n", file) >= 0 && std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
  }
  // Buffered data may fail only when flushed, so this result counts too. The file is closed even
  // after an earlier failure, while standard output is flushed and left open.
  if (to_stdout ? std::fflush(file) != 0 : std::fclose(file) != 0) ok = false;
  return ok ? "" : "cannot write '" + path + "'";
}
