// One picture import: the host picture's format index, the coded chroma layout, and the request
// record that the import and every converter read.
#pragma once

#include <cstdint>

// Column of the converter table: the layout of the host's picture. 3, 6, 7 and 13 have no FOURCC
// in the frame input and are reached only by callers that set the index themselves.
enum InputFormat : int32_t {
  kInputYV12 = 0,          // planar 4:2:0: Y, then Cr, then Cb
  kInputI420 = 1,          // planar 4:2:0: Y, then Cb, then Cr
  kInputYUY2 = 2,          // packed 4:2:2: Y0 Cb Y1 Cr
  kInputYVYU = 3,          // packed 4:2:2: Y0 Cr Y1 Cb
  kInputUYVY = 4,          // packed 4:2:2: Cb Y0 Cr Y1
  kInputVUYA = 5,          // packed 4:4:4: Cr Cb Y A
  kInputPacked444x3 = 6,   // packed 4:4:4, 3 bytes a pixel
  kInputPacked444x4 = 7,   // packed 4:4:4, 4 bytes a pixel
  kInputBGR3 = 8,          // B G R, full range
  kInputBGR4 = 9,          // B G R X, full range
  kInputR24C = 10,         // B G R, studio range
  kInputR32C = 11,         // B G R X, studio range
  kInputV210 = 12,         // packed 10-bit 4:2:2, six pixels in 16 bytes
  kInputPlanar10Msb = 13,  // planar 4:2:0, two bytes a sample, 10 bits most significant first
  kInputY32F = 14,         // four floats a pixel: Cr Cb Y ignored
  kInputB32F = 15,         // four floats a pixel: B G R ignored
  kInputI422 = 16,         // planar 4:2:2 (never converted: stamped)
  kInputI444 = 17,         // planar 4:4:4
  kInputH264 = 18,         // compressed input, never converted by the import
};
constexpr int32_t kInputFormatCount = 19;

// Row of the converter table: the coded chroma format, or a plain unpack into three full planes.
enum ChromaLayout : int32_t {
  kLayout400 = 0,
  kLayout420 = 1,
  kLayout422 = 2,
  kLayout444 = 3,
  kLayoutUnpack = 4,  // packed 4:4:4 bytes into three planes, all at the luma stride
};
constexpr int32_t kChromaLayoutCount = 5;

// The converter row of a coded chroma_format_idc (0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4).
inline int32_t chroma_layout_of(int32_t chroma_format) {
  switch (chroma_format) {
    case 0: return kLayout400;
    case 2: return kLayout422;
    case 3: return kLayout444;
    default: return kLayout420;
  }
}

struct ConversionRequest {
  uint8_t* dst_y;  // 8-bit planes of the slot (luma bit depth 8), else null
  uint8_t* dst_u;
  uint8_t* dst_v;
  uint8_t* dst_alpha;
  const uint8_t* src;        // first byte of the host's first row
  const uint8_t* src_alpha;  // host alpha plane (8-bit pictures), or null
  uint16_t* dst16_y;         // 16-bit planes of the slot (deeper pictures), else null
  uint16_t* dst16_u;
  uint16_t* dst16_v;
  int32_t coded_width;
  int32_t coded_height;
  int32_t luma_stride;    // samples
  int32_t chroma_stride;  // samples
  int32_t src_width;
  int32_t src_height;
  int32_t src_pitch;       // bytes between the host's rows, for every format; negative walks upward
  int32_t frame_chroma;    // non-zero: 4:2:0 chroma from adjacent rows; zero: from each field
  int32_t luma_bit_depth;  // 8 to 10
  int32_t chroma_bit_depth;  // 8 to 10
  // Readable bytes of the host's buffer, or 0 when the host did not say. With a positive pitch
  // the buffer starts at src; with a negative pitch it ends with the first row (src plus the
  // row's bytes). The import refuses a buffer smaller than the picture it describes.
  int64_t src_size;
};
