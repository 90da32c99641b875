// The picture input of the exports: the host's FOURCC mapped to the import's InputFormat, the
// per-picture options with their extension pointers, the chapter distance, and the InputFrame
// handed to the engine's put.
#pragma once

#include <cstdint>

#include "enc_avc.h"

struct EncoderInstance;

// Frame options of PutFrame(V).
inline constexpr uint32_t kFrameSkipPointer = 0x1000;
inline constexpr uint32_t kFramePreview = 0x2000;
inline constexpr uint32_t kFramePrecodedAu = 0x10000;
inline constexpr uint32_t kFrameSlotPrecodedAu = 0x20000;
inline constexpr uint32_t kFrameSmartRender = 0x40000;
inline constexpr uint32_t kFrameAuxPicture = 0x100000;
inline constexpr uint32_t kFrameFullnessTarget = 0x1000000;
inline constexpr uint32_t kFrameUserRecord = 0x10000000;
inline constexpr uint32_t kFrameNumberOffset = 0x40000000;
inline constexpr uint32_t kFramePicStruct = 0x80000000;

// The InputFormat of a FOURCC (lowest byte the first character), or -1 when unknown.
int32_t api_fourcc_format(uint32_t fourcc);
// Fewest bytes one line of a picture `width` pixels wide takes in `format` (0 for compressed
// input, whose line size means nothing).
uint64_t api_min_line_size(int32_t format, uint32_t width);
// Applies the frame options to the instance, consuming the extension pointers in their order.
void api_parse_frame_options(EncoderInstance* instance, uint32_t options, void** ext);
// Distance from `position` to the next announced chapter start of the list: -1 without a list
// or with an empty one, 0 when an entry's frame equals the position, else the smallest positive
// distance to an entry flagged 0x10 (-1 when there is none).
int32_t api_find_chapter(const ChapterEntry* list, uint32_t position);
// h264OutVideoPutFrame and h264OutVideoPutFrameV: 0 ok, 1 failed.
int32_t api_put_frame(EncoderInstance* instance, const void* buffer, uint32_t line_size, uint32_t width,
                      uint32_t height, uint32_t fourcc, uint32_t options, void** ext);
int32_t api_put_frame_v(EncoderInstance* instance, HostFrame* frame, uint32_t options, void** ext);
