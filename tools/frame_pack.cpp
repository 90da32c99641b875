/*
 * Repacks planar pictures into one of three host layouts, chosen by bit depth and chroma format.
 * frame_pack checks nothing itself and halves sizes with truncation, so a format must pass
 * frame_pack_supported first or the chroma planes would be misplaced. The 10-bit path goes row by
 * row through v210_row, which reads little-endian 16-bit samples and builds 32-bit words from
 * them. No state is kept between calls, and all three fields of the output frame are overwritten
 * each time.
 */
#include "frame_pack.h"

#include <cstring>

namespace {

uint16_t sample16(const uint8_t* plane, size_t i) {
  return static_cast<uint16_t>(plane[2 * i] | plane[2 * i + 1] << 8);
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One v210 row from 10-bit luma (width samples) and chroma (width / 2 pairs); a last partial
// group repeats the row's final samples.
void v210_row(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out) {
  const int32_t pairs = width / 2;
  // Clamping the index pads the last group, and the mask keeps stray high bits out of the
  // neighbouring fields of a word. At width 8 the second group asks for luma 6 to 11 and gets 6,
  // 7, 7, 7, 7, 7.
  auto Y = [&](int32_t i) -> uint32_t { return sample16(y, static_cast<size_t>(i < width ? i : width - 1)) & 0x3ff; };
  auto U = [&](int32_t i) -> uint32_t { return sample16(cb, static_cast<size_t>(i < pairs ? i : pairs - 1)) & 0x3ff; };
  auto V = [&](int32_t i) -> uint32_t { return sample16(cr, static_cast<size_t>(i < pairs ? i : pairs - 1)) & 0x3ff; };
  for (int32_t g = 0; g * 6 < width; ++g) {
    const int32_t x = g * 6, c = g * 3;
    store_le32(out + 16 * g + 0, U(c) | Y(x) << 10 | V(c) << 20);
    store_le32(out + 16 * g + 4, Y(x + 1) | U(c + 1) << 10 | Y(x + 2) << 20);
    store_le32(out + 16 * g + 8, V(c + 1) | Y(x + 3) << 10 | U(c + 2) << 20);
    store_le32(out + 16 * g + 12, Y(x + 4) | V(c + 2) << 10 | Y(x + 5) << 20);
  }
}

}  // namespace

std::string frame_pack_supported(const VideoFormat& f) {
  if (f.chroma != 1 && f.chroma != 2) return "only 4:2:0 and 4:2:2 pictures can be encoded";
  if (f.bit_depth != 8 && f.bit_depth != 10) return "only 8-bit and 10-bit pictures can be encoded";
  // Height matters only for 4:2:0, since 4:2:2 keeps a chroma row for each luma row: 4x3 passes
  // there.
  if (f.width % 2 != 0 || (f.chroma == 1 && f.height % 2 != 0))
    return "the picture size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
           " must be even for chroma subsampling";
  return "";
}

void frame_pack(const VideoFormat& f, const std::vector<uint8_t>& planar, PackedFrame* out) {
  const int32_t w = f.width, h = f.height, cw = w / 2, ch = f.chroma == 2 ? h : h / 2;
  const size_t bps = f.bit_depth > 8 ? 2 : 1;
  const uint8_t* y = planar.data();
  // The planes follow each other without padding: a 4x2 picture in 10-bit 4:2:0 has Cb at byte 16
  // and Cr at byte 20.
  const uint8_t* u = y + static_cast<size_t>(w) * h * bps;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch * bps;
  if (f.bit_depth == 8 && f.chroma == 1) {
    out->fourcc = make_fourcc('I', '4', '2', '0');
    out->line_size = static_cast<uint32_t>(w);
    out->bytes = planar;
    return;
  }
  if (f.bit_depth == 8) {  // 4:2:2 as YUY2: Y0 Cb Y1 Cr
    out->fourcc = make_fourcc('Y', 'U', 'Y', '2');
    out->line_size = static_cast<uint32_t>(2 * w);
    out->bytes.resize(static_cast<size_t>(2 * w) * h);
    for (int32_t r = 0; r < h; ++r) {
      uint8_t* d = out->bytes.data() + static_cast<size_t>(2 * w) * r;
      const uint8_t* yr = y + static_cast<size_t>(w) * r;
      const uint8_t* ur = u + static_cast<size_t>(cw) * r;
      const uint8_t* vr = v + static_cast<size_t>(cw) * r;
      for (int32_t k = 0; k < cw; ++k) {
        d[4 * k] = yr[2 * k];
        d[4 * k + 1] = ur[k];
        d[4 * k + 2] = yr[2 * k + 1];
        d[4 * k + 3] = vr[k];
      }
    }
    return;
  }
  out->fourcc = make_fourcc('v', '2', '1', '0');
  // Rounds up to whole 16-byte groups, the same count v210_row writes: width 1280 gives 214 groups
  // and 3424 bytes. A smaller figure would let one row run into the next.
  out->line_size = static_cast<uint32_t>((w + 5) / 6 * 16);
  out->bytes.assign(static_cast<size_t>(out->line_size) * h, 0);
  for (int32_t r = 0; r < h; ++r) {
    const int32_t cr = f.chroma == 2 ? r : r / 2;
    v210_row(y + static_cast<size_t>(w) * r * 2, u + static_cast<size_t>(cw) * cr * 2,
             v + static_cast<size_t>(cw) * cr * 2, w, out->bytes.data() + static_cast<size_t>(out->line_size) * r);
  }
}
