/*
 * Takes one host picture from raw arguments to the engine's put. The FOURCC is turned into an
 * input format and the buffer geometry is checked against it; then the option bits are applied to
 * the instance, and the picture's position is looked up in the chapter list. The results are
 * gathered in an InputFrame, partly from instance fields that the option parser has just written,
 * so parsing must come before the frame is filled. Failures return 1, and those found from the
 * format check onward are also reported through the host's error callback.
 */
#include "api/picture_input.h"

#include "api/encoder_instance.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"

namespace {

// The array length 5 admits just four characters and the terminator. The uint8_t casts keep a
// negative char from spreading sign bits into the higher bytes; "YV12" becomes 0x32315659.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct FourccEntry {
  uint32_t code;
  int32_t format;
};

// Several codes may share a format, as YUY2 and YUYV do. A format without an entry here cannot be
// reached through api_put_frame, even if api_min_line_size knows it.
constexpr FourccEntry kFourccs[] = {
    {fourcc("YV12"), kInputYV12}, {fourcc("I420"), kInputI420}, {fourcc("YUY2"), kInputYUY2},
    {fourcc("YUYV"), kInputYUY2}, {fourcc("UYVY"), kInputUYVY}, {fourcc("VUYA"), kInputVUYA},
    {fourcc("BGR3"), kInputBGR3}, {fourcc("BGR4"), kInputBGR4}, {fourcc("BGRA"), kInputBGR4},
    {fourcc("R24C"), kInputR24C}, {fourcc("R32C"), kInputR32C}, {fourcc("v210"), kInputV210},
    {fourcc("Y32F"), kInputY32F}, {fourcc("B32F"), kInputB32F}, {fourcc("I422"), kInputI422},
    {fourcc("I444"), kInputI444}, {fourcc("H264"), kInputH264},
};

char fourcc_char(uint32_t code, int k) { return static_cast<char>((code >> (8 * k)) & 0xff); }

// Takes the next extension pointer, or null when there is none.
void* next_pointer(void** ext, int* k) { return ext != nullptr ? ext[(*k)++] : nullptr; }

}  // namespace

int32_t api_fourcc_format(uint32_t code) {
  for (const FourccEntry& e : kFourccs)
    if (e.code == code) return e.format;
  return -1;
}

// Computed in 64 bits so that 16 x width cannot wrap. For planar formats this covers the luma row
// alone.
uint64_t api_min_line_size(int32_t format, uint32_t width) {
  const uint64_t w = width;
  switch (format) {
    case kInputYV12:
    case kInputI420:
    case kInputI422:
    case kInputI444:
      return w;
    case kInputYUY2:
    case kInputYVYU:
    case kInputUYVY:
      // Two pixels share one chroma pair, so an odd width is rounded up: 5 pixels take 12 bytes.
      return 2 * ((w + 1) & ~uint64_t{1});
    case kInputVUYA:
    case kInputBGR4:
    case kInputR32C:
    case kInputPacked444x4:
      return 4 * w;
    case kInputBGR3:
    case kInputR24C:
    case kInputPacked444x3:
      return 3 * w;
    case kInputV210:
      // Six pixels are packed into 16 bytes and a started group counts whole: 7 pixels take 32
      // bytes, 1920 take 5120.
      return (w + 5) / 6 * 16;
    case kInputPlanar10Msb:
      return 2 * w;
    case kInputY32F:
    case kInputB32F:
      return 16 * w;
    default:
      return 0;
  }
}

// The order of the tests is the contract with the host: each option bit that is set takes the next
// pointer, so moving one test shifts the pointers of the others. The precoded units and the
// picture structure are reset on each call, while the preview request, user record and auxiliary
// picture keep their former value when their bit is absent.
void api_parse_frame_options(EncoderInstance* in, uint32_t options, void** ext) {
  int k = 0;
  if ((options & kFrameSkipPointer) != 0 && ext != nullptr) ++k;
  if ((options & kFramePreview) != 0 && ext != nullptr) in->preview_request = next_pointer(ext, &k);
  const int32_t stream_type = in->params->StreamType;
  const bool precoded_kept = stream_type == 1 || stream_type == 2;
  in->precoded_au = nullptr;
  if ((options & kFramePrecodedAu) != 0 && ext != nullptr) {
    // The pointer is consumed even when the stream type does not keep it; otherwise the later
    // options would read the wrong entries.
    void* p = next_pointer(ext, &k);
    if (precoded_kept) in->precoded_au = p;
  }
  in->slot_precoded_au = nullptr;
  if ((options & kFrameSlotPrecodedAu) != 0 && ext != nullptr) {
    void* p = next_pointer(ext, &k);
    if (precoded_kept) in->slot_precoded_au = p;
  }
  if ((options & kFrameSmartRender) != 0 && ext != nullptr) {
    // Steps over the pointer so that the options after it stay aligned, though the request itself
    // is only answered with a warning.
    next_pointer(ext, &k);
    in->host_callbacks->wrn_printf("H.264/AVC Warning: Smartrendering is not supported.");
  }
  if ((options & kFrameFullnessTarget) != 0 && ext != nullptr) {
    const uint32_t* words = static_cast<const uint32_t*>(next_pointer(ext, &k));
    if (words != nullptr) {
      // The target is the record's second word. Units 0 and 1 count it down from the full buffer,
      // so 30 in percent becomes a fullness of 70; unit 2 takes it as it is.
      const int64_t v = words[1];
      switch (in->vbv_buffer_units) {
        case 0: in->params->CpbFullnessTarget = static_cast<int32_t>(100 - v); break;
        case 1: in->params->CpbFullnessTarget = static_cast<int32_t>(in->params->CpbSize - v); break;
        case 2: in->params->CpbFullnessTarget = static_cast<int32_t>(v); break;
        default: break;
      }
    }
  }
  if ((options & kFrameUserRecord) != 0 && ext != nullptr) in->user_record = next_pointer(ext, &k);
  if ((options & kFrameNumberOffset) != 0 && ext != nullptr) {
    const uint32_t* v = static_cast<const uint32_t*>(next_pointer(ext, &k));
    // Accumulates: the offset stays in force for later pictures, and a further one adds to it.
    if (v != nullptr) in->frame_number_offset += *v;
  }
  in->pic_struct_code = 0;
  if ((options & kFramePicStruct) != 0 && ext != nullptr) {
    const uint32_t* v = static_cast<const uint32_t*>(next_pointer(ext, &k));
    // A null pointer or a code above 8 leaves the 0 set above.
    if (v != nullptr && *v <= 8) in->pic_struct_code = *v;
  }
  if ((options & kFrameAuxPicture) != 0 && ext != nullptr) in->aux_picture = next_pointer(ext, &k);
}

// The list ends at frame 0xFFFFFFFF and need not be sorted, since the whole of it is scanned. An
// exact match wins at once whatever its flags, while a later frame counts only with flag 0x10: at
// position 90, flagged entries at 250 and 100 give 10.
int32_t api_find_chapter(const ChapterEntry* list, uint32_t position) {
  if (list == nullptr || list[0].frame == 0xFFFFFFFFu) return -1;
  int64_t best = -1;
  for (const ChapterEntry* e = list; e->frame != 0xFFFFFFFFu; ++e) {
    if (e->frame == position) return 0;
    if ((e->flags & 0x10) != 0 && e->frame > position) {
      const int64_t d = int64_t{e->frame} - position;
      if (best < 0 || d < best) best = d;
    }
  }
  // Two 32-bit positions can lie further apart than int32_t can hold, hence the 64-bit distance
  // and the clamp.
  return best > INT32_MAX ? INT32_MAX : static_cast<int32_t>(best);
}

int32_t api_put_frame(EncoderInstance* in, const void* buffer, uint32_t line_size, uint32_t width,
                      uint32_t height, uint32_t code, uint32_t options, void** ext) {
  if (in == nullptr) return 1;
  if (in->stream_error.load() != 0 || in->params == nullptr || in->output_stream == nullptr) return 1;
  CVideoEncoderAVC* engine = api_instance_engine(in);
  if (engine == nullptr) return 1;
  const HostCallbacks& cb = *in->host_callbacks;
  const int32_t format = api_fourcc_format(code);
  if (format < 0) {
    cb.err_printf("H.264/AVC Error: %c%c%c%c color space isn't supported", fourcc_char(code, 0),
                  fourcc_char(code, 1), fourcc_char(code, 2), fourcc_char(code, 3));
    return 1;
  }
  // A picture the import cannot read safely is refused before anything is queued: no buffer,
  // no size, or lines shorter than the format's row (the line size is signed: a negative one
  // walks upward from the last line).
  const int32_t signed_line = static_cast<int32_t>(line_size);
  // Widening before the negation keeps the most negative line size defined.
  const uint64_t line_bytes = signed_line < 0 ? uint64_t(-int64_t{signed_line}) : uint64_t(signed_line);
  if (buffer == nullptr || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      line_bytes < api_min_line_size(format, width)) {
    cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  // Runs only after the checks above, because it changes parameters and the running offset; a
  // picture refused there leaves both untouched.
  api_parse_frame_options(in, options, ext);
  EncodeStatistics t{};
  engine->get_statistics(&t);
  const EncoderParams& p = *in->params;
  // The two offsets count half frames and are halved together before the frames already taken in
  // are added: offsets 4 and 2 with 10 frames in give position 13.
  const uint32_t position =
      ((static_cast<uint32_t>(p.PicNumOffset) + in->frame_number_offset) >> 1) + t.frames_in;
  const int32_t distance = api_find_chapter(in->chapter_list, position);

  InputFrame f{};
  f.buffer = static_cast<const uint8_t*>(buffer);
  f.width = static_cast<int32_t>(width);
  f.height = static_cast<int32_t>(height);
  f.line_size = signed_line;
  f.format = format;
  f.chroma_code = chroma_layout_of(p.ChromaFormat);
  f.buffer_size = 0;
  f.user_record = static_cast<const uint8_t*>(in->user_record);
  f.user_length = in->user_record != nullptr ? 24 : 0;
  // Only an exact hit marks a chapter start; a distance of -1 or above 0 leaves the flag clear.
  f.chapter_flag = distance == 0 ? kChapterStart : 0;
  f.frame_code = static_cast<int32_t>(in->pic_struct_code);
  f.chapter_distance = distance;
  f.frame_number_offset = static_cast<int32_t>(in->frame_number_offset);
  f.preview_request = in->preview_request;
  f.precoded_au = static_cast<UserDataEntry*>(in->precoded_au);
  f.option_chain = static_cast<UserDataEntry*>(in->slot_precoded_au);
  f.aux_picture = static_cast<const AuxPictureRecord*>(in->aux_picture);
  f.pass_through = nullptr;
  const int32_t r = engine->put_frame(&f);
  if (r == kEngNotImportable) {
    static const char* const kChroma[] = {"I400", "I420", "I422", "I444"};
    // An out-of-range chroma format falls back to the I420 name, which keeps the index inside the
    // array.
    const int32_t cf = p.ChromaFormat >= 0 && p.ChromaFormat <= 3 ? p.ChromaFormat : 1;
    cb.err_printf("H.264/AVC Error: failed to convert %c%c%c%c to %dbit %s.", fourcc_char(code, 0),
                  fourcc_char(code, 1), fourcc_char(code, 2), fourcc_char(code, 3),
                  p.BitDepthLuma > p.BitDepthChroma ? p.BitDepthLuma : p.BitDepthChroma, kChroma[cf]);
    return 1;
  }
  if (r != 0) {
    cb.err_printf("H.264/AVC Error: failed to attach video data.");
    return 1;
  }
  return 0;
}

int32_t api_put_frame_v(EncoderInstance* in, HostFrame* frame, uint32_t options, void** ext) {
  if (in == nullptr || frame == nullptr) return 1;
  const int32_t r =
      api_put_frame(in, frame->buffer, frame->line_size, frame->width, frame->height, frame->fourcc, options, ext);
  // The release callback runs after success and failure alike, but not when the instance is null.
  // The result is saved first, and the frame is not touched afterwards.
  if (frame->release != nullptr) frame->release(frame);
  return r;
}
