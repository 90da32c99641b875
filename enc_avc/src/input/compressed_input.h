// Already-coded H.264 input: a byte stream (Annex B), fed in chunks of any size, is split into
// NAL units and gathered into units that end with a slice (or an end of sequence / end of
// stream NAL unit). In pass-through mode each unit is handed on as it stands, with its
// pic_timing SEI re-stamped with a time code that counts the stream's pictures; in decode mode
// the units go to a decoder library and its pictures are handed on instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/compressed_timing.h"
#include "input/decoder_library.h"
#include "input/nal_splitter.h"

// Size of each of the two unit buffers.
constexpr uint32_t kCompressedUnitCapacity = 0xD80000;  // 14,155,776 bytes

struct CompressedInputParams {
  uint32_t mode;                 // bit 0 set: pass-through; clear: decode
  int32_t first_frame_count;     // picture count of the first picture; negative counts as 0
  uint32_t rate_numerator;       // pictures per second = numerator / denominator;
  uint32_t rate_denominator;     // either 0 gives 25/1
  const char* decoder_directory; // decode mode: absolute directory of the decoder library;
                                 // null: the directory of this library
  uint32_t unit_capacity;        // bytes of each unit buffer; 0 = kCompressedUnitCapacity
};

enum CompressedInputState : int32_t {
  kCompressedNeedInput = 0,   // more input needed, or a NAL unit was kept and nothing is due
  kCompressedPicture = 2,     // decode mode: a decoded picture is ready
  kCompressedUnitReady = 4,   // pass-through: a unit is ready in the current buffer
  kCompressedEnd = 5,         // end of stream; further input is ignored
  kCompressedFailed = -1,     // see the error field; further input is ignored
};

enum CompressedInputError : uint32_t {
  kCompressedOk = 0,
  kCompressedNoStartCode,     // the stream does not begin with a start code
  kCompressedUnitTooLarge,    // a NAL unit, or a unit's NAL units together, exceed a unit buffer
  kCompressedForbiddenBit,    // a NAL header byte has forbidden_zero_bit set
  kCompressedBadSlice,        // a slice NAL unit too short for its first header fields
  kCompressedDecoderFailed,   // decode mode: see the decoder's own error
  kCompressedNoMemory,
};

struct UnitBuffer {
  uint8_t* bytes;
  uint32_t used;
  uint32_t read_pos;
  uint32_t capacity;
};

// The stream the encoder itself codes, as the engine describes it when it creates the input: the
// values a re-write of the input's parameter sets would have to match. Pass-through hands every
// unit on as it came, so nothing in the input reads them yet.
struct CompressedTargetFormat {
  int32_t width_mbs;
  int32_t height_mbs;  // macroblock rows of a frame
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
  int32_t lossless;
  uint32_t scaling_present;        // bit i: scaling list i (six 4x4, then two 8x8) is sent
  const uint8_t* scaling_4x4[6];   // 16 weights each, or null when scaling lists are off
  const uint8_t* scaling_8x8[2];   // 64 weights each
};

struct CompressedInput {
  int32_t state;     // CompressedInputState of the last step
  uint32_t error;    // CompressedInputError when state is kCompressedFailed
  uint8_t mode;      // 1 pass-through, 0 decode
  UnitBuffer units[2];
  uint8_t current;   // buffer being filled (and, after state 4, the one handed out)
  uint8_t new_unit;  // a unit was closed: the next feed switches buffers
  uint32_t nal_start;  // offset of the NAL unit being collected (its 4-byte prefix)
  NalSplitter splitter;
  uint32_t frame_count;
  uint32_t rate_numerator;
  uint32_t rate_denominator;
  CompressedTimeCode time_code;
  SpsTiming sps;       // the last sequence parameter set that could be read
  uint8_t* scratch;    // SEI re-write work area
  uint32_t scratch_capacity;
  char* decoder_directory;  // copy of the creation parameter, or null
  DecoderSession decoder;   // decode mode only
  CompressedTargetFormat target;
};

// Null when memory runs short (nothing is then left allocated). The time code starts pending.
CompressedInput* pt_create_input(const CompressedInputParams* params);
// Recomputes the time code from the picture count and marks it pending.
void pt_reset_timecode(CompressedInput* in);
// Feeds up to `count` bytes; returns the bytes consumed and leaves the step's result in
// in->state. Call again with the rest. A call with count 0 ends the stream: it completes the
// last NAL unit (which may close a unit) and, called once more, reports kCompressedEnd.
size_t pt_feed_bytes(CompressedInput* in, const uint8_t* bytes, size_t count);
// Null accepted.
void pt_destroy_input(CompressedInput* in);

// The unit handed out by the last step that gave kCompressedUnitReady. It stays unchanged until
// the unit after it is closed.
const uint8_t* pt_unit_bytes(const CompressedInput* in);
uint32_t pt_unit_length(const CompressedInput* in);
// The picture of the last step that gave kCompressedPicture.
const DecodedPicture* pt_decoded_picture(const CompressedInput* in);
// Text for in->error (and the decoder's error in decode mode).
const char* pt_error_text(const CompressedInput* in);
