// Row converters of 8-bit host pictures into the slot's 8-bit planes: the four RGB formats
// (BGR3 and BGR4 in full range, R24C and R32C in studio range) through two tables of packed
// fixed-point partial sums, and the packed YUV formats VUYA, YUY2 and UYVY by copy and average.
// Each converts width / 2 pixel pairs of each row (an odd last column is not written); the
// frame-wise 4:2:0 converters height / 2 row pairs, the field-wise ones height / 4 groups of four
// rows (rows 4g and 4g + 2 give chroma row 2g, rows 4g + 1 and 4g + 3 chroma row 2g + 1), the
// 4:2:2 converters every row. Nothing is read or written beyond the converted area.
#pragma once

#include <atomic>
#include <cstdint>

// (source, source pitch in bytes (negative walks upward), luma stride, chroma stride, the
// planes Y, Cb, Cr, width in pixels, height in rows).
using CvtRowsFn = void (*)(const uint8_t* src, int32_t src_pitch, int32_t luma_stride,
                           int32_t chroma_stride, uint8_t* const* planes, int32_t width,
                           int32_t height);

// One byte value's partial sums. Word 0 (by R), 1 (by G), 2 (by B): bits 16-31 the part of Y
// and bits 0-15 the part of Cr, in 1/256, with the luma offset in word 1 and the Cr offset
// spread over words 1 and 2. Word 3: the part of Cb of R (bits 0-10, 1/32), of G (bits 11-21,
// 1/16) and of B (bits 22-31, 1/8), the Cb offset in the R and G fields. The rounding halves are
// folded in, so a pixel needs only additions and shifts.
struct CvtRgbEntry {
  uint32_t word[4];
};
extern const CvtRgbEntry cvt_rgb_table_full[256];    // BGR3, BGR4: 0..255 into 16..235
extern const CvtRgbEntry cvt_rgb_table_studio[256];  // R24C, R32C: luma kept, chroma x 224/219

enum CvtRowSlot : int32_t {
  kRowsBgr4_420Frame,
  kRowsBgr4_420Field,
  kRowsBgr4_422,
  kRowsR32c_420Frame,
  kRowsR32c_420Field,
  kRowsR32c_422,
  kRowsBgr3_420Frame,
  kRowsBgr3_420Field,
  kRowsBgr3_422,
  kRowsR24c_420Frame,
  kRowsR24c_420Field,
  kRowsR24c_422,
  kRowsVuya_420Frame,
  kRowsVuya_420Field,
  kRowsVuya_422,
  kRowsYuy2_420Frame,
  kRowsYuy2_420Field,
  kRowsUyvy_420Frame,
  kRowsUyvy_420Field,
  kCvtRowSlotCount
};

struct CvtRowTable {
  CvtRowsFn slot[kCvtRowSlotCount];
};

extern const CvtRowTable cvt_rows_table_c;
extern const CvtRowTable cvt_rows_table_sse2;

// The row converters in use; set by kern_install_cvt_table.
extern std::atomic<const CvtRowTable*> g_cvt_rows;

// Scalar row converters (the reference).
void cvt_rows_bgr4_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_bgr4_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_bgr4_422_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                         int32_t);
void cvt_rows_r32c_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_r32c_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_r32c_422_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                         int32_t);
void cvt_rows_bgr3_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_bgr3_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_bgr3_422_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                         int32_t);
void cvt_rows_r24c_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_r24c_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_r24c_422_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                         int32_t);
void cvt_rows_vuya_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_vuya_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_vuya_422_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                         int32_t);
void cvt_rows_yuy2_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_yuy2_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_uyvy_420_frame_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);
void cvt_rows_uyvy_420_field_c(const uint8_t*, int32_t, int32_t, int32_t, uint8_t* const*, int32_t,
                               int32_t);

// Entries the format converters call: each forwards its arguments to the installed row
// converter of its slot.
void cvt_call_rows(CvtRowSlot slot, const uint8_t* src, int32_t src_pitch, int32_t luma_stride,
                   int32_t chroma_stride, uint8_t* const* planes, int32_t width, int32_t height);
