/*
 * Decides picture types, places collected frames or field pairs in the queue, and hands them out
 * in coding order with their numbering and HRD delays. gop_setup_frame_or_fields fills the entries
 * of the latest frame, gop_take_next_picture walks them through the order tables, and
 * gop_hrd_timing then times the picture just taken by peeking at its successor. It must run before
 * the next take, because both rely on the position counters in PictureQueue. Returned pictures
 * point into the queue's own array, which the next mini-GOP refills.
 */
#include "pipeline/gop_control.h"

#include <cstring>

namespace {

// Coding order inside a mini-GOP: picture entry at each coding position, by frames collected
// (rows 1..4 frames, 5..8 field pairs).
constexpr int8_t kPlainOrder[9][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0},
    {2, 0, 1, 0, 0, 0, 0, 0}, {3, 0, 1, 2, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0},
    {2, 3, 0, 1, 0, 0, 0, 0}, {4, 5, 0, 1, 2, 3, 0, 0}, {6, 7, 0, 1, 2, 3, 4, 5},
};
// Entries are in display order, so the last frame is coded first as the anchor, then frame 1,
// which lies between 0 and 2 and can serve as a reference for both.
constexpr int8_t kPyramidFrames[4] = {3, 1, 0, 2};
constexpr int8_t kPyramidFields[8] = {6, 7, 2, 3, 0, 1, 4, 5};

// Duration of each pic_struct in field periods: 7 shows a frame twice (4 fields), 8 three times
// (6).
constexpr int32_t kFieldCount[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};

bool intra_class(const EncoderParams* p) { return p->VideoType == 18 || p->VideoType == 19; }

}  // namespace

// The 0 for values outside 0 to 8 doubles as the validity test in gop_pic_struct.
int32_t gop_field_count(int32_t pic_struct) {
  return pic_struct >= 0 && pic_struct <= 8 ? kFieldCount[pic_struct] : 0;
}

PictureType gop_decide_picture_type(const PictureQueue* q, const LookaheadSlot* slot,
                                    int32_t type_hint) {
  const EncoderParams* p = q->params;
  const int32_t d = slot->frame_number - q->last_i;
  const int32_t e = slot->frame_number - q->last_anchor;
  if (d == p->MaxIntraPeriod || slot->verdict == kVerdictForcedI || type_hint == 0)
    return kPictureI;
  if (d >= p->MinIntraPeriod && p->EnableSCD != 0 && slot->verdict == kVerdictSceneCut)
    return kPictureI;
  // With max_b_frames 2 and the last anchor at 10, frames 11 and 12 may be B, and 13 becomes P.
  if (e > q->max_b_frames || type_hint == 1) return kPictureP;
  if (p->AdaptiveB != 0) {
    if (slot->verdict == kVerdictFlash || slot->verdict == kVerdictLowCorrelation) return kPictureP;
    if (slot->verdict == kVerdictFade && e > 1) return kPictureP;
  }
  return kPictureB;
}

int32_t gop_pic_struct(const EncoderParams* p, const LookaheadSlot* slot) {
  // Durations alternate between 2 and 3 fields, so four frames fill ten fields, and each entry
  // starts on the parity opposite to the one the previous entry ended on. kMode2 is the same cycle
  // started one frame later.
  static constexpr int32_t kMode1[2][4] = {{4, 6, 3, 5}, {3, 5, 4, 6}};
  static constexpr int32_t kMode2[2][4] = {{6, 3, 5, 4}, {5, 4, 6, 3}};
  const int64_t n = int64_t{p->PicNumOffset / 2} + slot->frame_number;
  // The second modulo keeps the index in range for negative numbers: n = -1 gives column 3.
  const int32_t col = static_cast<int32_t>(((n % 4) + 4) % 4);
  const int32_t odd = static_cast<int32_t>(((n % 2) + 2) % 2);
  const int32_t t = p->TopFieldFirst != 0 ? 1 : 0;
  const int32_t plain = p->FrameMBsMode != 0 ? (t == 1 ? 3 : 4) : 0;
  switch (p->VideoPulldown) {
    case 1:
      return kMode1[t][col];
    case 2:
      return kMode2[t][col];
    case 4:
      return odd == 0 ? 7 : 8;
    case 5:
      return odd == 0 ? 8 : 7;
    // The host's own pic_struct: outside input, taken only when it is one of H.264's.
    case 6:
      return gop_field_count(slot->frame_code) > 0 ? slot->frame_code : plain;
    case 7:
      return 7;
    case 8:
      return 8;
    default:
      return plain;
  }
}

void gop_setup_frame_or_fields(PictureQueue* q, LookaheadSlot* slot, PictureType type,
                               int32_t poc_base, uint32_t idr_flag) {
  const EncoderParams* p = q->params;
  const bool tff = p->TopFieldFirst != 0;
  slot->flags &= ~(kSlotFieldPair | kSlotTopFieldFirst);
  if (q->field_coding != 0) slot->flags |= kSlotFieldPair;
  if (tff) slot->flags |= kSlotTopFieldFirst;
  // The caller must have counted this frame in frames_collected already. With none collected, only
  // the slot flags are updated.
  const int32_t k = q->frames_collected - 1;
  if (k < 0) return;
  const int32_t depth_l = p->BitDepthLuma;
  const int32_t depth_c = p->BitDepthChroma;
  if (q->field_coding == 0) {
    queue_setup_picture(&q->pictures[k], slot, kPicFrame | idr_flag, type, poc_base,
                        slot->display_field_position, slot->display_field_count, slot->pic_struct,
                        depth_l, depth_c);
    return;
  }
  const uint32_t first_parity = tff ? kPicTopField : kPicBottomField;
  const uint32_t second_parity = tff ? kPicBottomField : kPicTopField;
  PictureType second_type = type;
  if (type == kPictureI && p->MaxIntraPeriod != 1 && p->IsolatedGops == 0) second_type = kPictureP;
  queue_setup_picture(&q->pictures[2 * k], slot, kPicFirstField | idr_flag | first_parity, type,
                      poc_base, slot->display_field_position, 1, tff ? 1 : 2, depth_l, depth_c);
  queue_setup_picture(&q->pictures[2 * k + 1], slot, second_parity, second_type, poc_base + 1,
                      slot->display_field_position + 1, 1, tff ? 2 : 1, depth_l, depth_c);
}

CodingPicture* gop_coding_order_picture(PictureQueue* q) {
  const int32_t frames = q->frames_collected;
  const int32_t pos = q->coding_position;
  if (frames < 1 || frames > 4 || pos < 0 || pos >= q->picture_count) return nullptr;
  int32_t entry;
  if (q->params->PyramidCoding != 0 && frames == 4)
    entry = q->field_coding != 0 ? kPyramidFields[pos] : kPyramidFrames[pos];
  else
    entry = kPlainOrder[frames + 4 * (q->field_coding != 0 ? 1 : 0)][pos];
  // Row and column come from queue counters, so a table entry beyond the filled pictures returns
  // null, and gop_take_next_picture then empties the queue.
  if (entry >= q->picture_count) return nullptr;
  return &q->pictures[entry];
}

CodingPicture* gop_take_next_picture(PictureQueue* q) {
  const EncoderParams* p = q->params;
  CodingPicture* pic = gop_coding_order_picture(q);
  if (pic == nullptr) {
    q->ready = 0;
    q->picture_count = 0;
    q->frames_collected = 0;
    return nullptr;
  }
  if (pic->type == kPictureB) {
    if (p->PyramidCoding == 0) {
      if (p->BFramesReference != 0) pic->type = kPictureBR;
    } else if (q->frames_collected == 4) {
      // Tested before coding_position advances. In the first half of a full pyramid, the B
      // pictures are frame 1 or its two fields, the ones the others refer to.
      if (q->coding_position < q->picture_count / 2) pic->type = kPictureBR;
    }
  }
  if (pic->type != kPictureB)
    pic->flags |= kPicReference;
  else
    pic->flags &= ~kPicReference;

  const bool idr = (pic->flags & kPicIdr) != 0;
  const bool field = (pic->flags & kPicFrame) == 0;
  const bool first_field = (pic->flags & kPicFirstField) != 0;
  // The reset must precede the copy so that an IDR picture gets 0. The counter advances only after
  // a reference picture, and not after a first field, so both fields share a number: I, P, B, P
  // get 0, 1, 2, 2 when B is not a reference.
  if (idr) q->frame_num = 0;
  pic->frame_num = q->frame_num;
  pic->idr_pic_id = q->idr_pic_id;
  if ((pic->flags & kPicReference) != 0 && !first_field) q->frame_num += 1;
  if (idr) {
    q->idr_pic_id += 1;
    // For these types the identifier runs up to 5 and then cycles through 3, 4, 5.
    if (intra_class(p) && q->idr_pic_id > 5) q->idr_pic_id = 3;
  }

  q->coding_position += 1;
  if (q->coding_position >= q->picture_count) {
    q->ready = 0;
    q->picture_count = 0;
    q->frames_collected = 0;
  }
  // Unlike the queue's own coding_position, an entry index, this one counts field periods:
  // durations 2, 3, 2 give positions 0, 2, 5.
  pic->coding_position = q->coding_field_position;
  q->coding_field_position += pic->field_count;
  if (!field) {
    pic->decode_field_number = 2 * q->frames_handed_out;
    q->frames_handed_out += 1;
  } else if (first_field) {
    pic->decode_field_number = 2 * q->frames_handed_out;
  } else {
    pic->decode_field_number = 2 * q->frames_handed_out + 1;
    q->frames_handed_out += 1;
  }
  return pic;
}

// The result is in field periods. Pulldown scales it to the longest picture the mode can produce,
// so 2 becomes 6 when frames may be shown three times; modes 1 and 2 scale by 1.5, rounded up. The
// cap for VideoType 8 and 9 comes last and so also limits the scaled value.
int32_t gop_reorder_delay(const EncoderParams* p) {
  int32_t r;
  if (p->PyramidCoding == 0)
    r = p->BFramesCount > 0 ? 2 : 0;
  else
    r = (p->BFramesCount + 2) & ~1;
  switch (p->VideoPulldown) {
    case 1:
    case 2:
      r = (3 * r + 1) / 2;
      break;
    case 4:
    case 5:
    case 6:
    case 8:
      r = 3 * r;
      break;
    case 7:
      r = 2 * r;
      break;
    default:
      break;
  }
  if ((p->VideoType == 8 || p->VideoType == 9) && r > 4) r = 4;
  return r;
}

void gop_hrd_timing(PictureQueue* q, CodingPicture* pic) {
  const EncoderParams* p = q->params;
  const bool idr = (pic->flags & kPicIdr) != 0;
  // The reset request is used up by the first IDR picture that sees it, whose removal delay is
  // then measured from itself.
  if (idr && q->anchor_reset.load(std::memory_order_relaxed) != 0) {
    q->anchor_reset.store(0, std::memory_order_relaxed);
    q->cpb_anchor = pic->coding_position;
  }
  if (pic->slot != nullptr) {
    pic->verdict = pic->slot->verdict;
    std::memcpy(pic->analysis_sums, pic->slot->sums, sizeof(pic->analysis_sums));
  }
  const int32_t r = gop_reorder_delay(p);
  int64_t c = int64_t{pic->coding_position} - q->cpb_anchor;
  int64_t o = int64_t{pic->display_position} - pic->coding_position + r;
  int64_t b;
  CodingPicture* next = q->ready != 0 ? gop_coding_order_picture(q) : nullptr;
  if (next != nullptr) {
    // The successor's position is filled in early, with the same value gop_take_next_picture will
    // assign, because its removal time bounds this picture's.
    next->coding_position = q->coding_field_position;
    b = int64_t{next->coding_position} - q->cpb_anchor;
    const int64_t next_o = int64_t{next->display_position} - next->coding_position + r;
    if (next_o < 0) b += next_o;
  } else {
    b = c + pic->field_count;
  }
  pic->removal_bound = static_cast<int32_t>(b);
  // Both corrections move time between the two delays and keep their sum, so the output time stays
  // put. With c = 10, o = 2 and a limit of 9, the result is 9 and 3.
  if (o < 0) {
    c += o;
    o = 0;
  }
  const int64_t limit = b - q->min_removal_interval;
  if (c > limit) {
    o += c - limit;
    c = limit;
  }
  pic->cpb_removal_delay = static_cast<int32_t>(c);
  pic->dpb_output_delay = static_cast<int32_t>(o);
  const bool frame_or_first = (pic->flags & (kPicFrame | kPicFirstField)) != 0;
  const bool period = idr || (pic->type == kPictureI && frame_or_first && p->WriteSPS != 0);
  if (period) {
    pic->flags |= kPicBufferingPeriod;
    // The anchor moves only after the delays are computed, since a picture that opens a buffering
    // period is itself still timed from the previous one.
    q->cpb_anchor = pic->coding_position;
  } else {
    pic->flags &= ~kPicBufferingPeriod;
  }
}
