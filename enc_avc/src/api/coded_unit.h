// What the engine hands to its delivery target: one coded unit (an access unit or the
// end-of-sequence unit) with its picture's positions, and the exported reconstruction for a
// preview; and the interface of that target.
#pragma once

#include <cstdint>

struct PreviewRequest;

struct CodedUnit {
  const uint8_t* data;       // first byte of the unit (the engine's output buffer)
  int32_t length;            // bytes in the unit
  uint8_t* user_data;        // the engine's user-data buffer (user_record_size bytes)
  int32_t user_data_length;  // bytes of the picture's user record in user_data (0 when none)
  int32_t picture_type;      // PictureType 0 I, 1 P, 2 B, 3 BR; -1 for a unit that is not a picture
  int32_t pts_fields;        // display position in fields + PicNumOffset (log text)
  int32_t dts_fields;        // decode position in fields + PicNumOffset (log text)
  int32_t field_count;       // fields the picture covers (1, 2 or 3)
  int32_t pts_position;      // display field position + frame-number and time-stamp offsets
  int32_t dts_position;      // decode field position + the same offsets
  int32_t scene_flags;       // 1 scene cut, 4 chapter start, else 0
  int32_t pic_struct;        // H.264 Table D-1
  uint8_t idr;               // 16 for an IDR picture, else 0
  uint8_t sps_present;       // the unit carries a sequence parameter set
  uint8_t pps_present;       // the unit carries a picture parameter set
};

inline constexpr int32_t kCodedUnitNotPicture = -1;

// The reconstruction exported for a preview: 8-bit planes one after another without padding.
struct PreviewSource {
  uint32_t ready;            // 1 when a reconstruction was exported for the current picture
  uint8_t* picture;          // export buffer (width x height x 3 bytes), made on first use
  PreviewRequest* request;   // the host's request of the current picture
  uint32_t width;
  uint32_t height;
  uint32_t row_length;
  uint32_t chroma_code;      // 1 4:2:0, 2 4:2:2, 3 4:4:4
};

// The engine's delivery target. deliver_unit: 0 delivered, 1 failed (the engine stops the
// picture job). deliver_preview: 0 served or nothing requested, -1 failed.
class IVideoCallback {
 public:
  virtual ~IVideoCallback() = default;
  virtual int32_t deliver_unit(const CodedUnit* unit) = 0;
  virtual int32_t deliver_preview(PreviewSource* preview) = 0;
};
