// GOP control of the picture queue: the type of each frame, its frame or field pictures, the
// coding order inside a mini-GOP, frame_num and idr_pic_id, pic_struct under pulldown and the
// HRD timing of each picture handed out. All run under the queue's input lock.
#pragma once

#include <cstdint>

#include "pipeline/picture_queue.h"

// Display fields of a frame by pic_struct 0..8 (0 for other values).
int32_t gop_field_count(int32_t pic_struct);

PictureType gop_decide_picture_type(const PictureQueue* queue, const LookaheadSlot* slot,
                                    int32_t type_hint);
void gop_setup_frame_or_fields(PictureQueue* queue, LookaheadSlot* slot, PictureType type,
                               int32_t poc_base, uint32_t idr_flag);
CodingPicture* gop_coding_order_picture(PictureQueue* queue);
CodingPicture* gop_take_next_picture(PictureQueue* queue);
int32_t gop_pic_struct(const EncoderParams* p, const LookaheadSlot* slot);
// Reorder delay in fields for the B-frame, pyramid, pulldown and type settings.
int32_t gop_reorder_delay(const EncoderParams* p);
// cpb_removal_delay, dpb_output_delay and the buffering-period flag of a picture just handed out.
void gop_hrd_timing(PictureQueue* queue, CodingPicture* picture);
