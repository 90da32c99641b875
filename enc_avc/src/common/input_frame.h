// One host picture as the frame input hands it to the engine and on to the picture queue and
// the import, with the option records that may ride along with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/picture_records.h"

// A command that replaces a picture: a pre-coded access unit (kind 9) or a chunk of an already
// compressed stream (kind 1). The pass-through edits the bytes in place.
struct PassThroughCommand {
  uint16_t kind;
  uint16_t reserved;
  uint32_t length;  // bytes at `bytes`
  uint8_t* bytes;
};

inline constexpr uint16_t kPassThroughPrecoded = 9;
inline constexpr uint16_t kPassThroughCompressed = 1;
// A command the put refuses.
inline constexpr uint16_t kPassThroughRefused = 256;

// The host's user-data records that ride along with frames are UserDataEntry records (kind at
// byte 0, byte count at 4, data pointer at 8, state at 16, link at 24):
// - the persistent record (frame option 0x10000): the put hands it to the access-unit encoder
//   with the frame number from which it applies and sets its state to 1 (pending); it goes
//   out as a user-data SEI message with the next picture that carries a sequence parameter
//   set, then its state returns to 0;
// - the picture's own chain (frame option 0x20000): the import marks its first record pending;
//   that record goes out with the picture, and every record of the chain is set back to 0
//   after the picture is coded.
static_assert(offsetof(UserDataEntry, length) == 4 && offsetof(UserDataEntry, data) == 8 &&
                  offsetof(UserDataEntry, state) == 16 && offsetof(UserDataEntry, next) == 24,
              "layout of the host's user-data records");

// Records of a picture's chain that are looked at, at most: a chain that loops back ends there.
inline constexpr int32_t kUserRecordChainLimit = 1024;

// The auxiliary (alpha) picture of a frame: a count, and when it is at least 1 the 8-bit alpha
// plane at byte 24 (same size and line size as the luma plane).
struct AuxPictureRecord {
  int32_t count;
  int32_t reserved[5];
  const uint8_t* alpha;
};
static_assert(sizeof(AuxPictureRecord) == 32, "alpha plane pointer at byte 24");

// A frame's chapter flag that starts an I picture.
inline constexpr int32_t kChapterStart = 4;

// Bytes of a frame's user record that a lookahead slot keeps.
inline constexpr int32_t kUserRecordCapacity = 1000;

struct InputFrame {
  const uint8_t* buffer;  // first byte of the caller's picture
  int32_t width;          // pixels
  int32_t height;
  int32_t line_size;           // bytes between rows (negative walks upward)
  int32_t format;              // InputFormat
  int32_t chroma_code;         // ChromaLayout of the coded picture
  int64_t buffer_size;         // readable bytes at buffer, or 0 when not known
  const uint8_t* user_record;  // the host's user record, or null
  int32_t user_length;         // its bytes
  int32_t chapter_flag;        // kChapterStart or 0
  int32_t frame_code;          // per-frame code (pic_struct for the pass-through pulldown mode)
  int32_t chapter_distance;    // frames to the next chapter start, -1 when none
  int32_t frame_number_offset;
  void* preview_request;                // first option pointer, or null
  UserDataEntry* precoded_au;           // second option pointer: the persistent record, or null
  UserDataEntry* option_chain;          // third option pointer: the picture's own records, or null
  const AuxPictureRecord* aux_picture;  // fourth option pointer, or null
  PassThroughCommand* pass_through;     // never set by the exported functions
};
