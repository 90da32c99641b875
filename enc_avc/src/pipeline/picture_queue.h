// The picture queue between the engine's put and its picture driver: input frames wait in the
// lookahead ring, are collected into mini-GOPs (an anchor I or P and the B frames before it),
// get their picture types, fields, POC, frame_num and HRD timing, and are handed out in coding
// order as CodingPictures.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/encoder_params.h"
#include "common/input_frame.h"
#include "common/parameter_sets.h"
#include "common/picture_records.h"
#include "pipeline/lookahead_ring.h"
#include "platform/critical_section.h"

struct AnalysisContext;
struct RateControl;
struct ThreadPool;

struct PictureQueue {
  int32_t ready;  // 1 while the pictures of a completed mini-GOP are handed out
  int32_t flush;  // 1: close the pending mini-GOP with its last frame as P
  LookaheadRing* ring;
  LookaheadSlot** collected;  // slots of the mini-GOP's frames, display order
  CodingPicture* pictures;    // display order; fields at 2k and 2k + 1 (first coded first)
  int32_t picture_count;
  int32_t picture_capacity;
  int32_t coding_position;  // next picture to hand out, in coding order
  int32_t frames_collected;
  int32_t poc_base;
  uint32_t frame_num;
  uint32_t idr_pic_id;
  int32_t i_count;      // I pictures since the last IDR, the IDR counted as 1
  int32_t last_i;       // frame number of the last I frame
  int32_t last_anchor;  // frame number of the last I or P frame
  int32_t frames_pushed;
  int32_t frames_taken;
  int32_t hold_back;          // 1 while input continues with B frames in a single or first pass
  int32_t frames_handed_out;  // frame pictures and second fields
  int32_t coding_field_position;
  int32_t next_display_position;
  int32_t cpb_anchor;  // coding field position of the last buffering-period picture
  int32_t min_removal_interval;
  std::atomic<int32_t> anchor_reset;  // written without the lock by queue_mark_settings_changed
  const EncoderParams* params;
  const SeqParameterSet* sps;
  const PicParameterSet* pps;
  const SeqParameterSetExtension* sps_ext;
  RateControl* rate_control;
  PlatCriticalSection input_lock;
  PlatCriticalSection precoded_lock;
  // Kept from the creation.
  const AnalysisContext* analysis;
  int32_t field_coding;  // pictures are coded as field pairs
  int32_t max_b_frames;  // B frames a mini-GOP can hold
  int32_t locks_made;
  char error[256];  // why the creation failed
};

// Makes the queue and its ring. 0, or -1 with the reason in queue->error (the queue must then
// not be used; queue_destroy is safe).
int32_t queue_create(PictureQueue* queue, const AnalysisContext* analysis, RateControl* rc);
void queue_destroy(PictureQueue* queue);
// Frames accepted: 1, or 0 when no ring slot is free or the import failed (ring->import_error).
// `slice_pool` runs the rows of the 16-bit analysis (null: this thread).
int32_t queue_push_frame(PictureQueue* queue, const InputFrame* frame, ThreadPool* slice_pool);
CodingPicture* queue_next_picture(PictureQueue* queue);
// Marks the picture released and copies its user record (at most kUserRecordCapacity bytes)
// into `user_data`, which must hold that many; answers the length copied.
int32_t queue_release_picture(PictureQueue* queue, CodingPicture* picture, uint8_t* user_data);
void queue_begin_drain(PictureQueue* queue);
void queue_set_flush(PictureQueue* queue);
void queue_reset(PictureQueue* queue);
void queue_mark_settings_changed(PictureQueue* queue);

void queue_init_picture(CodingPicture* picture, const AnalysisContext* analysis);
void queue_setup_picture(CodingPicture* picture, LookaheadSlot* slot, uint32_t flags,
                         PictureType type, int32_t poc, int32_t display_position,
                         int32_t field_count, int32_t pic_struct, int32_t bit_depth_luma,
                         int32_t bit_depth_chroma);
void queue_reset_gop_state(PictureQueue* queue);

// The smallest distance in fields between two CPB removals for the sequence.
int32_t queue_min_removal_interval(const EncoderParams* p, const SeqParameterSet* sps,
                                   int32_t frame_mbs, int32_t max_mbps);
