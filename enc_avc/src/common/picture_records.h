// Records of a picture on its way through the encoder: the CodingPicture handed out in coding
// order with its type and flags, the decoded PictureBuffer with its frame and field views, the
// reference lists, the explicit weighted-prediction table, and the host's user data attached to
// a picture.
#pragma once

#include <cstdint>

struct PlaneGeometry;
struct MacroblockInfo;
struct MbMotionRecord;
struct LookaheadSlot;
struct PictureBuffer;
struct PictureView;

enum PictureType : int32_t {
  kPictureI = 0,
  kPictureP = 1,
  kPictureB = 2,   // not a reference
  kPictureBR = 3,  // B used as reference
};

// PictureFlags bits of a CodingPicture and of a PictureView.
enum PictureFlags : uint32_t {
  kPicFrame = 0x1,
  kPicTopField = 0x2,
  kPicBottomField = 0x4,
  kPicReference = 0x8,
  kPicIdr = 0x10,                // only on a frame or on the first field of a pair
  kPicFirstField = 0x20,         // first field of a pair in coding order
  kPicReleased = 0x40,           // CodingPicture: released; PictureView: in use
  kPicShortTermReference = 0x80, // PictureView only
  kPicAuxiliary = 0x100,         // auxiliary (alpha) coded picture
  kPicBufferingPeriod = 0x200,   // starts a buffering period
};

// One item of host user data attached to a picture; items form a list.
struct UserDataEntry {
  int32_t kind;      // 1 registered ITU-T T.35, 2 unregistered
  uint32_t length;   // bytes at data
  const uint8_t* data;
  int32_t state;     // 1 pending, 2 once requested
  UserDataEntry* next;
};

// Up to 32 views; the count is kept beside the list.
struct RefPicList {
  PictureView* views[32];
};

struct WeightedPredTable {
  int32_t luma_mean;
  int32_t luma_deviation;
  int32_t cb_mean;
  int32_t cr_mean;
  int32_t cb_deviation;
  int32_t cr_deviation;
  // Indexed by list x 32 + reference index. Luma weights have log2 denominator 5, chroma
  // weights denominator 0.
  int32_t luma_offset[64];
  int32_t luma_weight[64];
  int32_t cb_offset[64];
  int32_t cr_offset[64];
  int32_t cb_weight[64];
  int32_t cr_weight[64];
};

struct CodingPicture {
  PictureType type;
  int32_t verdict;  // lookahead verdict copied from the slot
  uint32_t flags;   // PictureFlags
  int32_t poc;
  uint32_t frame_num;
  uint32_t idr_pic_id;
  uint8_t sps_written;
  uint8_t pps_written;
  // List 0 and 1 of the picture, then list 0 and 1 of the top and of the bottom field
  // macroblocks of an MBAFF frame.
  RefPicList ref_lists[6];
  int32_t list_counts[6];
  const PlaneGeometry* mb_geometry;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;
  MacroblockInfo* mb_info;
  // 8-bit Y, Cb, Cr; 16-bit Y, Cb, Cr; 8-bit alpha.
  uint8_t* plane_y;
  uint8_t* plane_cb;
  uint8_t* plane_cr;
  uint16_t* plane_y16;
  uint16_t* plane_cb16;
  uint16_t* plane_cr16;
  uint8_t* plane_alpha;
  WeightedPredTable weights;
  int32_t display_field_number;
  int32_t decode_field_number;
  int32_t initial_cpb_removal_delay;  // 90 kHz ticks, for a buffering-period picture
  int32_t cpb_removal_delay;          // clock ticks (fields)
  int32_t removal_bound;
  int32_t dpb_output_delay;           // clock ticks (fields)
  int32_t buffer_state[2];            // fullness before and after the picture
  int32_t field_count;
  int32_t display_position;  // fields
  int32_t coding_position;   // fields, coding order
  int32_t analysis_sums[5];
  int32_t weights_used;
  int32_t detail_ratio;
  int32_t pic_struct;
  int32_t largest_slice;
  int32_t qp_min;
  int32_t qp_max;
  double qp_average;
  LookaheadSlot* slot;
};

struct PictureBuffer {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  uint8_t* weighted_y;
  uint8_t* weighted_cb;
  uint8_t* weighted_cr;
  uint8_t* alpha;
  uint16_t* y16;
  uint16_t* cb16;
  uint16_t* cr16;
  uint16_t* weighted_y16;
  uint16_t* weighted_cb16;
  uint16_t* weighted_cr16;
  PictureView* frame_view;
  PictureView* top_view;
  PictureView* bottom_view;
};

struct PictureView {
  PictureType type;
  uint32_t flags;
  int32_t poc;  // -1 while the view holds no picture
  uint32_t frame_num;
  uint32_t idr_pic_id;
  const PlaneGeometry* mb_geometry;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;
  MbMotionRecord* motion;
  uint8_t* y;
  uint8_t* alpha;
  uint8_t* cb;
  uint8_t* cr;
  uint8_t* weighted_y;
  uint8_t* weighted_cb;
  uint8_t* weighted_cr;
  uint8_t* work_y;
  uint8_t* work_alpha;
  uint8_t* work_cb;
  uint8_t* work_cr;
  uint16_t* y16;
  uint16_t* cb16;
  uint16_t* cr16;
  uint16_t* weighted_y16;
  uint16_t* weighted_cb16;
  uint16_t* weighted_cr16;
  uint16_t* work_y16;
  uint16_t* work_cb16;
  uint16_t* work_cr16;
  int32_t statistics[6];  // luma mean and deviation, Cb and Cr means, Cb and Cr deviations
  PictureBuffer* buffer;
};
