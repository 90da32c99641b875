// The lookahead ring: the host's pictures, imported into the encoder's planar layout, wait here
// between the engine's put and the moment the picture queue takes them for coding. Each slot
// also carries the host's user record and the result of a cheap pre-analysis against the
// previous picture (cost sums and a LookaheadVerdict).
#pragma once

#include <atomic>
#include <cstdint>

#include "analysis/motion_search.h"
#include "common/input_frame.h"
#include "common/plane_geometry.h"
#include "common/slice_context.h"
#include "platform/critical_section.h"

struct ThreadPool;
struct PlatEvent;

// Slot flags. Bits 0x1 and 0x2 belong to the picture queue.
enum LookaheadSlotFlags : uint32_t {
  kSlotFieldPair = 0x1,      // coded as a field pair (picture queue)
  kSlotTopFieldFirst = 0x2,  // top field first (picture queue)
  kSlotFilled = 0x4,
  kSlotTaken = 0x8,          // taken by the picture queue
  kSlotLastAnalysed = 0x10,  // kept back as the reference of the next analysis
};

// Order of the analysis sums in a slot and in a CodingPicture.
enum LookaheadSum : int32_t {
  kSumIntra = 0,
  kSumInter = 1,
  kSumWeightedInter = 2,
  kSumBest = 3,
  kSumBestWeighted = 4,
};

struct LookaheadSlot {
  uint32_t flags;
  int32_t frame_number;
  const PlaneGeometry* mb_geometry;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;
  // 8-bit planes: allocation and origin each.
  uint8_t* y_alloc;
  uint8_t* y;
  uint8_t* cb_alloc;
  uint8_t* cb;
  uint8_t* cr_alloc;
  uint8_t* cr;
  uint8_t* alpha_alloc;
  uint8_t* alpha;
  // 16-bit planes.
  uint16_t* y16_alloc;
  uint16_t* y16;
  uint16_t* cb16_alloc;
  uint16_t* cb16;
  uint16_t* cr16_alloc;
  uint16_t* cr16;
  uint8_t user_record[kUserRecordCapacity];
  int32_t user_length;
  int32_t sums[5];    // LookaheadSum order
  int32_t luma_mean;  // of the top field, every fourth field row
  int32_t luma_deviation;
  int32_t verdict;                 // LookaheadVerdict
  int32_t frame_code;              // the frame's per-frame code
  int32_t display_field_count;     // set by the picture queue; 0 at import
  int32_t display_field_position;  // set by the picture queue; -1 at import
  int32_t chapter_distance;
  int32_t frame_number_offset;
  void* preview_request;
  UserDataEntry* option_chain;       // the frame's own user-data records, or null
  PassThroughCommand* pass_through;  // a pre-coded access unit that stands for the picture, or null
  // Kept by the picture queue with the display position: the frame's pic_struct and the type
  // hint of a later pass (2 = none).
  int32_t pic_struct;
  int32_t type_hint;
  LookaheadSlot* previous;
  LookaheadSlot* next;
};

// One field macroblock row of the 16-bit analysis.
struct LookaheadRowJob {
  LookaheadSlot* slot;
  const uint16_t* previous_plane;
  const uint16_t* weighted_plane;
  MotionSearchContext search;
  MvPoint candidates[4];
  MvPoint* vector_row;
  int32_t row;                    // field macroblock row, 1-based from the top
  std::atomic<int32_t> progress;  // last finished column; columns + 64 when done
  int32_t sums[5];                // LookaheadSum order
  PlatEvent* progress_event;
  PlatEvent* done_event;
  LookaheadRowJob* upper;  // the row above, or null for the first analysed row
};

struct LookaheadRing {
  int32_t slot_count;
  int32_t next_frame_number;
  LookaheadSlot* cursor;
  LookaheadSlot* last_analysed;
  int32_t frame_chroma;  // 1 for progressive coding; passed to every import
  int32_t analysis_on;
  uint8_t* weighted_plane;     // 8-bit scratch luma plane (allocation), or null
  uint16_t* weighted_plane16;  // 16-bit scratch luma plane (allocation), or null
  MvPoint* vectors;            // one per macroblock of one field
  MotionSearchContext search;
  MvPoint candidates[4];
  int32_t import_error;  // 1 when the last put was refused because the import failed
  PlatCriticalSection lock;
  // Kept from the creation.
  PlaneGeometry mb_geometry;
  PlaneGeometry luma_geometry;
  PlaneGeometry chroma_geometry;
  int32_t luma_bit_depth;
  int32_t chroma_bit_depth;
  int32_t alpha;
  LookaheadSlot* slots;       // the slot storage, slot_count entries
  LookaheadRowJob* row_jobs;  // 16-bit analysis, one per field macroblock row
  int32_t row_job_count;
  ThreadPool* pool;  // slice pool for the 16-bit analysis, or null (rows run inline)
  int32_t lock_made;
  char error[256];  // why the creation failed
};

// Largest memory the slots and scratch planes of one ring may take; a ring that would need more
// is refused at creation.
inline constexpr uint64_t kLookaheadMemoryLimit = uint64_t{4} << 30;

struct LookaheadCreateArgs {
  int32_t base_slots;  // 1 for the intra-class types, else 4
  int32_t frame_chroma;
  const PlaneGeometry* mb_geometry;
  const PlaneGeometry* luma_geometry;
  const PlaneGeometry* chroma_geometry;  // area 0 for 4:0:0
  int32_t analysis_on;
  int32_t buffered_frames;  // Buffering x TimeScale / NumUnitsInTick
  int32_t search_range;
  const MvCostTables* cost_tables;
  int32_t luma_bit_depth;
  int32_t chroma_bit_depth;
  int32_t alpha;
  int32_t weighted_plane;  // 1: make the scratch plane of the fade analysis
};

// Slot count = base + buffered + 1 with the analysis on, else base + buffered. 0, or -1 with the
// reason in ring->error and nothing held (geometry unusable, memory limit exceeded or an
// allocation failed). la_destroy is safe after either.
int32_t la_create(LookaheadRing* ring, const LookaheadCreateArgs* args);
void la_destroy(LookaheadRing* ring);
void la_reset(LookaheadRing* ring);

// Stores and analyses one frame. 1 stored; 0 no free slot, or the import failed (import_error
// is then 1). `pool` runs the 16-bit row jobs (null: on this thread).
int32_t la_put_frame(LookaheadRing* ring, const InputFrame* frame, ThreadPool* pool);
int32_t la_put_frame_hbd(LookaheadRing* ring, const InputFrame* frame, ThreadPool* pool,
                         int32_t luma_bit_depth, int32_t chroma_bit_depth);

LookaheadSlot* la_get_next_slot(LookaheadRing* ring, int32_t allow_last_analysed);
void la_take_slot(LookaheadRing* ring, LookaheadSlot* slot);
void la_release_slot(LookaheadRing* ring, LookaheadSlot* slot);
void la_forget_analysis(LookaheadRing* ring);

// Border replication of one plane: b samples left and right of each row, then 2b rows above
// and below, from the valid width x height samples at the origin.
void la_pad_plane(uint8_t* origin, const PlaneGeometry* g, int32_t valid_width,
                  int32_t valid_height);
void la_pad_plane_hbd(uint16_t* origin, const PlaneGeometry* g, int32_t valid_width,
                      int32_t valid_height);
