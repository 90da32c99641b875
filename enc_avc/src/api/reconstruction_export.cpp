/*
 * Builds a tightly packed 8-bit copy of a reconstructed picture for preview: luma, then cb, then
 * cr. A frame is copied row by row, and two fields are woven together on the way. The buffer
 * belongs to the PreviewSource and is reused between calls, and the ready flag is raised only once
 * all planes are in place.
 */
#include "api/reconstruction_export.h"

#include <cstring>

#include "common/aligned_alloc.h"
#include "kernels/copy_bytes.h"

namespace {

// Copies `rows` rows of `bytes` bytes. With two fields, destination row 2k comes from row k of
// the top field and row 2k + 1 from row k of the bottom field.
void copy_plane(uint8_t* dst, uint32_t bytes, uint32_t rows, const uint8_t* top, size_t top_stride,
                const uint8_t* bottom, size_t bottom_stride) {
  // Loaded once so that the whole plane goes through the same copy routine.
  const CopyBytesFn copy = g_copy_bytes_fn.load(std::memory_order_relaxed);
  for (uint32_t r = 0; r < rows; ++r) {
    // With fields, output row 5 is row 2 of the bottom field.
    const uint8_t* src = bottom == nullptr ? top + r * top_stride
                         : (r & 1) == 0    ? top + (r >> 1) * top_stride
                                           : bottom + (r >> 1) * bottom_stride;
    copy(dst + static_cast<size_t>(r) * bytes, src, bytes);
  }
}

}  // namespace

void eng_export_reconstruction(PreviewSource* s, uint32_t width, uint32_t height, int32_t chroma_format_idc,
                               bool deep_samples, const ReconstructionPlanes* frame_or_top,
                               const ReconstructionPlanes* bottom) {
  if (s == nullptr) return;
  // Cleared first, so that each early return below leaves the export marked as not ready.
  s->ready = 0;
  if (frame_or_top == nullptr || frame_or_top->y == nullptr || deep_samples || width == 0 || height == 0) return;
  // Three bytes per pixel hold even 4:4:4, so a later change of chroma format fits the same
  // buffer.
  const size_t size = static_cast<size_t>(width) * height * 3;
  if (size > 0x7fffff00u) return;
  if (s->picture == nullptr) {
    s->picture = static_cast<uint8_t*>(mem_alloc_aligned(static_cast<uint32_t>(size)));
    if (s->picture == nullptr) return;
    s->width = width;
    s->height = height;
    s->row_length = width;
  }
  if (s->width != width || s->height != height) return;  // the buffer was made for another size
  // Monochrome is reported as 1 because the grey planes written below have the 4:2:0 layout.
  s->chroma_code = chroma_format_idc == 0 ? 1u : static_cast<uint32_t>(chroma_format_idc);
  const bool fields = bottom != nullptr && bottom->y != nullptr;
  uint8_t* out = s->picture;
  copy_plane(out, width, height, frame_or_top->y, frame_or_top->luma_stride, fields ? bottom->y : nullptr,
             fields ? bottom->luma_stride : 0);
  out += static_cast<size_t>(width) * height;
  if (chroma_format_idc == 0) {
    // Both chroma planes are filled in one go: two quarters of the luma size make width x height /
    // 2.
    std::memset(out, 128, static_cast<size_t>(width) * height / 2);
    s->ready = 1;
    return;
  }
  // Starts from 4:2:0 and widens: 1920x1080 gives 960x540, 960x1080 for 4:2:2 and 1920x1080 for
  // 4:4:4.
  uint32_t cw = width / 2, ch = height / 2;
  if (chroma_format_idc == 2) ch = height;
  if (chroma_format_idc == 3) cw = width, ch = height;
  if (frame_or_top->cb == nullptr || frame_or_top->cr == nullptr ||
      (fields && (bottom->cb == nullptr || bottom->cr == nullptr))) {
    // Luma has already been overwritten here, but ready stays 0.
    return;
  }
  copy_plane(out, cw, ch, frame_or_top->cb, frame_or_top->chroma_stride, fields ? bottom->cb : nullptr,
             fields ? bottom->chroma_stride : 0);
  out += static_cast<size_t>(cw) * ch;
  copy_plane(out, cw, ch, frame_or_top->cr, frame_or_top->chroma_stride, fields ? bottom->cr : nullptr,
             fields ? bottom->chroma_stride : 0);
  s->ready = 1;
}
