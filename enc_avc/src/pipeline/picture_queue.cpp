/*
 * Turns input frames into coding pictures, grouped into mini-GOPs and handed out in coding order.
 * Frames enter the look-ahead ring through queue_push_frame; queue_next_picture takes them one
 * slot at a time, settles type and display timing, and gives out pictures once the group is marked
 * ready; queue_release_picture returns the slots. These calls share the queue's counters and the
 * ring under input_lock, while a settings change is signalled through an atomic flag. queue_create
 * must succeed before any of them is used.
 */
#include "pipeline/picture_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "analysis/analysis_context.h"
#include "common/level_limits.h"
#include "pipeline/gop_control.h"
#include "pipeline/multipass_stats.h"
#include "pipeline/rate_control.h"

namespace {

// For these two video types queue_create makes one-frame mini-GOPs, starts idr_pic_id at 3 and
// leaves look-ahead analysis off.
bool intra_class(const EncoderParams* p) { return p->VideoType == 18 || p->VideoType == 19; }

void fail(PictureQueue* q, const char* text) {
  std::snprintf(q->error, sizeof(q->error), "%s", text);
}

// The display values of a frame from a later pass's statistics record, when the record is one
// this queue can use: every field is checked before it says anything.
bool take_from_stats(PictureQueue* q, LookaheadSlot* slot) {
  const EncoderParams* p = q->params;
  if (p->RCMode == 0 || q->rate_control == nullptr || rc_pass(q->rate_control) < 2) return false;
  // Field records are numbered by field, so frame 7 is looked up as 14, its first field. The shift
  // is done in 64 bits so that a large frame number is refused instead of overflowing.
  const int64_t number = int64_t{slot->frame_number} << (q->field_coding != 0 ? 1 : 0);
  if (number > INT32_MAX) return false;
  const StatsRecord* r = rc_pass_record(q->rate_control, static_cast<int32_t>(number));
  if (r == nullptr) return false;
  if (r->pic_struct < 0 || r->pic_struct > 8 || r->verdict < 0 || r->verdict > 5 || r->type < 0 ||
      r->type > 3 || r->display_position < 0 || r->field_count != gop_field_count(r->pic_struct))
    return false;
  slot->pic_struct = r->pic_struct;
  slot->verdict = r->verdict;
  slot->display_field_position = r->display_position;
  slot->display_field_count = r->field_count;
  // The hint is 0 for I, 1 for P and 2 for any other type.
  slot->type_hint = r->type == kPictureI ? 0 : r->type == kPictureP ? 1 : 2;
  return true;
}

// Closes the pending mini-GOP: its last collected frame is set up again as a P.
void close_with_p(PictureQueue* q) {
  LookaheadSlot* last = q->collected[q->frames_collected - 1];
  q->ready = 1;
  gop_setup_frame_or_fields(q, last, kPictureP, q->poc_base, 0);
}

// Timing is computed as a picture leaves, and so in coding order; a null picture is passed through
// without it.
CodingPicture* hand_out(PictureQueue* q) {
  CodingPicture* pic = gop_take_next_picture(q);
  if (pic != nullptr) gop_hrd_timing(q, pic);
  return pic;
}

}  // namespace

// Gives the larger of the macroblock-rate time and a fixed minimum, in clock ticks rounded down.
// With 8160 macroblocks, max_mbps 245760 and 60 ticks a second, 0.0332 s is 1.99 ticks and the
// result is 1. Missing timing or limits give 0.
int32_t queue_min_removal_interval(const EncoderParams* p, const SeqParameterSet* sps,
                                   int32_t frame_mbs, int32_t max_mbps) {
  if (sps == nullptr || sps->vui.num_units_in_tick <= 0 || max_mbps <= 0) return 0;
  const bool fields = p->InterlaceMode == 1;
  const double mbs = fields ? frame_mbs / 2 : frame_mbs;
  const double fr = fields ? 1.0 / 344.0 : 1.0 / 172.0;
  const double t = std::max(mbs / max_mbps, fr);
  return static_cast<int32_t>(std::floor(t * sps->vui.time_scale / sps->vui.num_units_in_tick));
}

// Clears the whole picture, so this is for pictures not in use. A null context leaves the geometry
// pointers null.
void queue_init_picture(CodingPicture* pic, const AnalysisContext* a) {
  std::memset(static_cast<void*>(pic), 0, sizeof(*pic));
  pic->type = kPictureI;
  pic->slot = nullptr;
  if (a != nullptr) {
    pic->mb_geometry = a->mb_geometry;
    pic->luma_geometry = a->luma_geometry;
    pic->chroma_geometry = a->chroma_geometry;
  }
}

// Binds a picture to its slot without copying samples: the plane pointers point into the slot,
// which must stay held until the picture is released.
void queue_setup_picture(CodingPicture* pic, LookaheadSlot* slot, uint32_t flags, PictureType type,
                         int32_t poc, int32_t display_position, int32_t field_count,
                         int32_t pic_struct, int32_t bit_depth_luma, int32_t bit_depth_chroma) {
  pic->type = type;
  pic->flags = flags;
  pic->poc = poc;
  pic->display_position = display_position;
  pic->field_count = field_count;
  pic->pic_struct = pic_struct;
  const bool frame = (flags & kPicFrame) != 0;
  const bool first = (flags & kPicFirstField) != 0;
  // Frame 5 gives number 10 for a frame or first field and 11 for the second field, whichever
  // parity comes first.
  pic->display_field_number = 2 * slot->frame_number + (frame || first ? 0 : 1);
  // A bottom field starts one plane line lower.
  const bool bottom = (flags & kPicBottomField) != 0;
  const int64_t luma_line =
      bottom && slot->luma_geometry != nullptr ? slot->luma_geometry->stride : 0;
  const int64_t chroma_line =
      bottom && slot->chroma_geometry != nullptr ? slot->chroma_geometry->stride : 0;
  // Picture objects are used again, so all pointers are cleared first; otherwise a plane missing
  // from this slot would still point into an earlier one. Luma and chroma then choose between
  // 8-bit and 16-bit planes separately.
  pic->plane_y = pic->plane_cb = pic->plane_cr = pic->plane_alpha = nullptr;
  pic->plane_y16 = pic->plane_cb16 = pic->plane_cr16 = nullptr;
  if (bit_depth_luma == 8) {
    if (slot->y != nullptr) pic->plane_y = slot->y + luma_line;
    if (slot->alpha != nullptr) pic->plane_alpha = slot->alpha + luma_line;
  } else if (slot->y16 != nullptr) {
    pic->plane_y16 = slot->y16 + luma_line;
  }
  if (bit_depth_chroma == 8) {
    if (slot->cb != nullptr) pic->plane_cb = slot->cb + chroma_line;
    if (slot->cr != nullptr) pic->plane_cr = slot->cr + chroma_line;
  } else {
    if (slot->cb16 != nullptr) pic->plane_cb16 = slot->cb16 + chroma_line;
    if (slot->cr16 != nullptr) pic->plane_cr16 = slot->cr16 + chroma_line;
  }
  pic->slot = slot;
  pic->weights_used = 0;
}

// Starts the grouping over but leaves poc_base, frame_num, idr_pic_id and the display position as
// they are; queue_create sets those itself.
void queue_reset_gop_state(PictureQueue* q) {
  const EncoderParams* p = q->params;
  q->ready = 0;
  q->flush = 0;
  q->frames_collected = 0;
  q->picture_count = 0;
  q->coding_position = 0;
  q->frames_pushed = 0;
  q->frames_taken = 0;
  q->frames_handed_out = 0;
  q->hold_back = p->Pass < 2 && p->BFramesCount > 0 ? 1 : 0;
  q->i_count = p->IDRPeriod;
  q->last_i = -p->MaxIntraPeriod;
  q->last_anchor = -p->BFramesCount - 1;
}

// Zeroing the queue first lets queue_destroy run after a failure at any later step, since pointers
// not yet allocated are null.
int32_t queue_create(PictureQueue* q, const AnalysisContext* a, RateControl* rc) {
  std::memset(static_cast<void*>(q), 0, sizeof(*q));
  q->anchor_reset.store(0);
  if (a == nullptr || a->params == nullptr || a->sps == nullptr || a->luma_geometry == nullptr ||
      a->chroma_geometry == nullptr || a->mb_geometry == nullptr) {
    fail(q, "H.264/AVC Error: the picture queue has no parameters.");
    return -1;
  }
  const EncoderParams* p = a->params;
  q->analysis = a;
  q->params = p;
  q->sps = a->sps;
  q->pps = a->pps;
  q->sps_ext = a->sps_extension;
  q->rate_control = rc;
  if (!plat_cs_init(&q->input_lock)) {
    fail(q, "H.264/AVC Error: the picture queue's locks cannot be made.");
    return -1;
  }
  if (!plat_cs_init(&q->precoded_lock)) {
    // locks_made is still 0 here, so queue_destroy would not delete the first lock; it has to be
    // done on the spot.
    plat_cs_delete(&q->input_lock);
    fail(q, "H.264/AVC Error: the picture queue's locks cannot be made.");
    return -1;
  }
  q->locks_made = 1;
  q->field_coding = a->sps->field_pictures != 0 ? 1 : 0;
  const int32_t frames = intra_class(p) ? 1 : 4;
  // A mini-GOP never holds more frames than its arrays.
  q->max_b_frames = std::clamp(p->BFramesCount, 0, frames - 1);
  queue_reset_gop_state(q);
  q->poc_base = 0;
  q->frame_num = 0;
  q->idr_pic_id = intra_class(p) ? 3 : 0;
  q->coding_field_position = 0;
  q->next_display_position = 0;
  q->anchor_reset.store(0);
  q->cpb_anchor = -p->CpbRemovalDelay;
  const int32_t max_mbps = a->level_limits != nullptr ? a->level_limits->max_mbps : 0;
  q->min_removal_interval =
      queue_min_removal_interval(p, a->sps, static_cast<int32_t>(a->mb_geometry->area), max_mbps);

  // Field coding needs two pictures per frame, so four frames take eight.
  q->picture_capacity = frames << q->field_coding;
  q->pictures = new (std::nothrow) CodingPicture[static_cast<size_t>(q->picture_capacity)];
  q->collected = new (std::nothrow) LookaheadSlot*[static_cast<size_t>(frames)]();
  q->ring = new (std::nothrow) LookaheadRing;
  if (q->pictures == nullptr || q->collected == nullptr || q->ring == nullptr) {
    fail(q, "H.264/AVC Error: not enough memory for the picture queue.");
    queue_destroy(q);
    return -1;
  }
  // new[] does not promise cleared pictures, so each one is initialised before use.
  for (int32_t i = 0; i < q->picture_capacity; ++i) queue_init_picture(&q->pictures[i], a);

  LookaheadCreateArgs la{};
  la.base_slots = frames;
  la.frame_chroma = p->InterlaceMode == 0 ? 1 : 0;
  la.mb_geometry = a->mb_geometry;
  la.luma_geometry = a->luma_geometry;
  la.chroma_geometry = a->chroma_geometry;
  la.analysis_on = !intra_class(p) && p->Pass < 2 ? 1 : 0;
  int64_t buffered = 0;
  if (p->NumUnitsInTick > 0 && p->Buffering > 0 && p->TimeScale > 0)
    buffered = int64_t{p->Buffering} * p->TimeScale / p->NumUnitsInTick;
  // The product is formed in 64 bits and capped at half the 32-bit range before it is narrowed.
  la.buffered_frames = static_cast<int32_t>(std::min<int64_t>(buffered, INT32_MAX / 2));
  la.search_range = p->SearchRange;
  la.cost_tables = &a->mv_costs;
  la.luma_bit_depth = p->BitDepthLuma;
  la.chroma_bit_depth = p->BitDepthChroma;
  la.alpha = p->AuxFormatIdc >= 1 ? 1 : 0;
  la.weighted_plane = intra_class(p) ? 0 : 1;
  if (la_create(q->ring, &la) != 0) {
    // The message is copied first because queue_destroy frees the ring that holds it.
    std::snprintf(q->error, sizeof(q->error), "%s", q->ring->error);
    queue_destroy(q);
    return -1;
  }
  return 0;
}

// Accepts null and repeated calls: pointers and locks_made are reset as things are released. No
// other thread may still be using the queue, since its locks go too.
void queue_destroy(PictureQueue* q) {
  if (q == nullptr) return;
  delete[] q->pictures;
  q->pictures = nullptr;
  delete[] q->collected;
  q->collected = nullptr;
  if (q->ring != nullptr) {
    la_destroy(q->ring);
    delete q->ring;
    q->ring = nullptr;
  }
  if (q->locks_made != 0) {
    plat_cs_delete(&q->input_lock);
    plat_cs_delete(&q->precoded_lock);
    q->locks_made = 0;
  }
}

int32_t queue_push_frame(PictureQueue* q, const InputFrame* frame, ThreadPool* slice_pool) {
  plat_cs_enter(&q->input_lock);
  const EncoderParams* p = q->params;
  int32_t accepted;
  // The 8-bit path needs both depths to be 8; a mix such as 8-bit luma with 10-bit chroma takes
  // the high bit depth path.
  if (p->BitDepthLuma == 8 && p->BitDepthChroma == 8)
    accepted = la_put_frame(q->ring, frame, slice_pool);
  else
    accepted = la_put_frame_hbd(q->ring, frame, slice_pool, p->BitDepthLuma, p->BitDepthChroma);
  // Adds what the ring reports as accepted, so a result of 0 leaves the count unchanged.
  q->frames_pushed += accepted;
  plat_cs_leave(&q->input_lock);
  return accepted;
}

// Takes at most one slot per call. Null can therefore mean an empty ring, a finished flush, or a
// frame that was collected while its mini-GOP is still open.
CodingPicture* queue_next_picture(PictureQueue* q) {
  plat_cs_enter(&q->input_lock);
  const EncoderParams* p = q->params;
  // While a mini-GOP is being handed out no new slot is looked at, so its pictures are not mixed
  // with the next group's.
  if (q->ready == 0) {
    if (q->flush != 0) {
      // A flush request is used up here, even when there is nothing to close.
      q->flush = 0;
      if (q->frames_collected == 0) {
        plat_cs_leave(&q->input_lock);
        return nullptr;
      }
      close_with_p(q);
    } else {
      LookaheadSlot* slot = la_get_next_slot(q->ring, p->BFramesCount < 1 ? 1 : 0);
      if (slot == nullptr) {
        plat_cs_leave(&q->input_lock);
        return nullptr;
      }
      // Stored but not yet counted. If the slot turns out to be an IDR that has to wait, it is not
      // taken from the ring and this entry can be overwritten.
      q->collected[q->frames_collected] = slot;
      // A negative position marks a slot whose display values are not set. A slot that had to wait
      // comes back with them filled in, so the display position does not advance twice for it.
      if (slot->display_field_position < 0) {
        if (!take_from_stats(q, slot)) {
          slot->pic_struct = gop_pic_struct(p, slot);
          slot->display_field_position = q->next_display_position;
          slot->display_field_count = gop_field_count(slot->pic_struct);
          slot->type_hint = 2;
        }
        // The next frame follows directly: position 10 with three fields leads to 13.
        q->next_display_position = slot->display_field_position + slot->display_field_count;
      }
      PictureType type = gop_decide_picture_type(q, slot, slot->type_hint);
      // Chapter balance: an I now rather than a periodic I shortly before a chapter start.
      const int32_t d = slot->frame_number - q->last_i;
      const int32_t r = p->MaxIntraPeriod < 1 ? 300 : p->MaxIntraPeriod - d;
      if (r < slot->chapter_distance && slot->chapter_distance <= d) type = kPictureI;
      if (p->FixedIPosition != 0 && p->MaxIntraPeriod > 0 &&
          slot->frame_number % p->MaxIntraPeriod == 0)
        type = kPictureI;
      const bool idr = type == kPictureI && q->i_count == p->IDRPeriod;
      if (idr && q->picture_count > 0) {
        // The IDR starts the next mini-GOP; the frames collected so far close with a P.
        close_with_p(q);
      } else {
        la_take_slot(q->ring, slot);
        q->frames_collected += 1;
        q->frames_taken += 1;
        if (type == kPictureI) {
          q->last_i = q->last_anchor = slot->frame_number;
          q->i_count = idr ? 1 : q->i_count + 1;
          q->ready = 1;
        } else if (type == kPictureP) {
          q->last_anchor = slot->frame_number;
          q->ready = 1;
        }
        // The count grows by 2 per frame taken and restarts with an IDR: 0, 2, 4.
        q->poc_base = idr ? 0 : q->poc_base + 2;
        q->picture_count += 1 << q->field_coding;
        q->coding_position = 0;
        gop_setup_frame_or_fields(q, slot, type, q->poc_base, idr ? uint32_t{kPicIdr} : 0u);
        // A full mini-GOP closes even when its last frame was decided as B.
        if (q->ready == 0 && q->frames_collected > q->max_b_frames) close_with_p(q);
      }
    }
  }
  CodingPicture* pic = q->ready != 0 ? hand_out(q) : nullptr;
  plat_cs_leave(&q->input_lock);
  return pic;
}

// Returns the number of user data bytes copied, which is 0 without a destination. The stored
// length is clamped to the record's capacity before the copy.
int32_t queue_release_picture(PictureQueue* q, CodingPicture* pic, uint8_t* user_data) {
  if (pic == nullptr) return 0;
  plat_cs_enter(&q->input_lock);
  pic->flags |= kPicReleased;
  int32_t length = 0;
  LookaheadSlot* slot = pic->slot;
  if (slot != nullptr) {
    length = std::clamp(slot->user_length, 0, kUserRecordCapacity);
    if (length > 0 && user_data != nullptr)
      std::memcpy(user_data, slot->user_record, static_cast<size_t>(length));
    if (user_data == nullptr) length = 0;
    // Both fields of a frame share one slot, so a first field leaves it held and the second gives
    // it back. The user data is copied before this, as a released slot may be filled again.
    if ((pic->flags & kPicFirstField) == 0) la_release_slot(q->ring, slot);
  }
  plat_cs_leave(&q->input_lock);
  return length;
}

// Call when no more input will come: the ring drops its analysis and the hold-back ends, so
// waiting frames are not kept for later ones.
void queue_begin_drain(PictureQueue* q) {
  plat_cs_enter(&q->input_lock);
  la_forget_analysis(q->ring);
  q->hold_back = 0;
  plat_cs_leave(&q->input_lock);
}

// Sets a request only. queue_next_picture acts on it once the current mini-GOP has been handed
// out, closing what is collected with a P.
void queue_set_flush(PictureQueue* q) {
  plat_cs_enter(&q->input_lock);
  q->flush = 1;
  plat_cs_leave(&q->input_lock);
}

// Resets the ring and the grouping under one lock, so no push or take can see one without the
// other. The slots in `collected` are not to be used after this.
void queue_reset(PictureQueue* q) {
  plat_cs_enter(&q->input_lock);
  la_reset(q->ring);
  queue_reset_gop_state(q);
  plat_cs_leave(&q->input_lock);
}

// Takes no lock, so it does not wait for a push or take in progress. The relaxed store orders no
// other writes: the changed settings themselves need their own synchronisation.
void queue_mark_settings_changed(PictureQueue* q) {
  q->anchor_reset.store(1, std::memory_order_relaxed);
}
