// The host's preview frame: checking a request and filling it from an exported 8-bit planar
// picture, planar formats by row copies and packed formats through the preview converters.
// The picture is centred in the frame when the sizes differ and clipped to the frame.
#pragma once

#include <cstddef>
#include <cstdint>

// Host memory, little-endian.
struct PreviewRequest {
  int32_t width;   // frame width in pixels
  int32_t height;  // frame height in lines
  uint32_t fourcc;
  uint32_t flags;  // 0x20 | 0x100 set by the delivery when the frame was filled
  uint8_t* plane[3];
  uint8_t reserved_40[8];
  int32_t stride[3];  // bytes
};
static_assert(offsetof(PreviewRequest, fourcc) == 8, "PreviewRequest layout");
static_assert(offsetof(PreviewRequest, plane) == 16, "PreviewRequest layout");
static_assert(offsetof(PreviewRequest, stride) == 48, "PreviewRequest layout");

constexpr uint32_t preview_fourcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// 0 valid, 1 invalid: null, an unknown FOURCC, a missing plane the format needs, a width or
// height below 1, or a needed plane's stride below the bytes of one of its rows (so a frame
// smaller than the request says is never written).
int32_t preview_validate_request(const PreviewRequest* req);

// Byte offsets of the Cb and Cr planes in the export buffer of a width x height picture of
// chroma code 1 (4:2:0), 2 (4:2:2) or 3 (4:4:4): the planes follow each other without padding,
// chroma rows width / 2 (4:4:4: width) bytes long. False for another chroma code.
bool preview_plane_offsets(int32_t chroma, int32_t width, int32_t height, size_t* cb_offset,
                           size_t* cr_offset);

// Fills the request's frame from the picture (Y at `picture`, Cb and Cr behind it as
// preview_plane_offsets says). 0 filled; 1 not possible: an invalid request, a picture size
// below 1, or a FOURCC and chroma code pair that is not served. Nothing is written then.
int32_t preview_serve_request(PreviewRequest* req, const uint8_t* picture, int32_t chroma,
                              int32_t width, int32_t height);

// What the delivery of a picture's preview does before any frame is written, in this order:
// an invalid request is reported as "Invalid preview frame."; a stream with samples above
// 8 bits has no preview and reports "No encoder preview available." (it is never exported);
// a picture without an exported reconstruction is skipped silently; a missing export buffer
// reports "No encoder preview available."; otherwise the frame is served.
enum PreviewDelivery : int32_t {
  kPreviewServe = 0,
  kPreviewInvalidFrame = 1,
  kPreviewNotExported = 2,
  kPreviewUnavailable = 3,
};
PreviewDelivery preview_check_delivery(const PreviewRequest* req, bool deep_samples, bool exported,
                                       const uint8_t* export_buffer);

// The warning text of a delivery outcome, or null for those that print nothing.
const char* preview_delivery_message(PreviewDelivery outcome);
