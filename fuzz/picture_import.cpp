// Random host pictures into the import: format, layout, depths, sizes, pitch and the picture's
// bytes come from the input. The bytes sit in a heap block of exactly their size and every
// plane of the slot is exactly as large as the coded picture, so AddressSanitizer reports any
// read outside the host's buffer and any write outside the slot.
#include "input/picture_import.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/conversion_request.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_install_kernels();
  FuzzReader in{data, size};
  const int32_t format = static_cast<int32_t>(in.take(1) % 20);
  const int32_t layout = static_cast<int32_t>(in.take(1) % 6);
  const uint32_t depths = in.take(1);
  const int32_t luma_depth = 8 + static_cast<int32_t>(depths % 3);
  const int32_t chroma_depth =
      (depths & 0x80) ? 8 + static_cast<int32_t>((depths >> 2) % 3) : luma_depth;
  const int32_t frame_chroma = static_cast<int32_t>(in.take(1) & 1);
  const int32_t src_w = static_cast<int32_t>(in.take(2) % 400) - 8;
  const int32_t src_h = static_cast<int32_t>(in.take(1)) - 4;
  const int32_t coded_w = 1 + static_cast<int32_t>(in.take(2) % 300);
  const int32_t coded_h = 1 + static_cast<int32_t>(in.take(1) % 120);
  const int32_t pitch_delta = static_cast<int16_t>(in.take(2));
  const bool negative = in.take(1) & 1;

  // The host's picture: the rest of the input, in a block of exactly its size.
  const size_t bytes = in.n;
  std::unique_ptr<uint8_t[]> host(new uint8_t[bytes ? bytes : 1]);
  if (bytes) std::memcpy(host.get(), in.p, bytes);
  const int64_t row = cvt_row_bytes(format, src_w, luma_depth);
  int64_t pitch = row + pitch_delta;
  if (negative) pitch = -pitch;
  if (pitch > INT32_MAX || pitch < INT32_MIN) return 0;
  const uint8_t* src = host.get();
  // A negative pitch: the buffer ends with the first row.
  if (pitch < 0 && row > 0 && static_cast<int64_t>(bytes) >= row) src = host.get() + bytes - row;

  // The slot, exactly the coded picture.
  const int32_t luma_stride = coded_w + 3;
  const bool full_chroma = layout == kLayout444 || layout == kLayoutUnpack;
  const int32_t chroma_w = full_chroma ? coded_w : coded_w / 2;
  const int32_t chroma_h = layout == kLayout422 || full_chroma ? coded_h : coded_h / 2;
  const int32_t chroma_stride = layout == kLayoutUnpack ? luma_stride : chroma_w + 1;
  const size_t luma_size = static_cast<size_t>(luma_stride) * (coded_h - 1) + coded_w;
  const size_t chroma_size = chroma_h > 0 && chroma_w > 0
                                 ? static_cast<size_t>(chroma_stride) * (chroma_h - 1) + chroma_w
                                 : 1;
  const bool deep = luma_depth > 8;
  std::vector<uint8_t> y8(deep ? 0 : luma_size), u8(deep ? 0 : chroma_size),
      v8(deep ? 0 : chroma_size);
  std::vector<uint16_t> y16(deep ? luma_size : 0), u16(deep ? chroma_size : 0),
      v16(deep ? chroma_size : 0);

  ConversionRequest req{};
  req.dst_y = deep ? nullptr : y8.data();
  req.dst_u = deep ? nullptr : u8.data();
  req.dst_v = deep ? nullptr : v8.data();
  req.dst16_y = deep ? y16.data() : nullptr;
  req.dst16_u = deep ? u16.data() : nullptr;
  req.dst16_v = deep ? v16.data() : nullptr;
  req.src = src;
  req.coded_width = coded_w;
  req.coded_height = coded_h;
  req.luma_stride = luma_stride;
  req.chroma_stride = chroma_stride;
  req.src_width = src_w;
  req.src_height = src_h;
  req.src_pitch = static_cast<int32_t>(pitch);
  req.frame_chroma = frame_chroma;
  req.luma_bit_depth = luma_depth;
  req.chroma_bit_depth = chroma_depth;
  // With a negative pitch src is the last row of the block, which then ends with the first
  // row, so the block's size describes both cases.
  req.src_size = static_cast<int64_t>(bytes);
  if (req.src_size == 0) req.src_size = -1;  // an empty buffer fits nothing
  cvt_import_picture(&req, format, layout);
  return 0;
}
