/*
 * Stores incoming pictures in a circular list of slots, analyses each against the one before and
 * hands them out by frame number. A put finds a free slot, imports and pads the picture, then
 * compares it with last_analysed and sets the verdict. The consumer calls la_get_next_slot,
 * la_take_slot and finally la_release_slot. Three flags decide whether a slot can be reused:
 * filled, taken, and last analysed, the last one keeping a released picture alive as reference for
 * the next. The ring's lock guards flags, cursor and numbering, and a put holds it through import
 * and analysis.
 */
#include "pipeline/lookahead_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/aligned_alloc.h"
#include "common/conversion_request.h"
#include "input/picture_import.h"
#include "kernels/copy_bytes.h"
#include "pipeline/lookahead_analysis.h"
#include "pipeline/weighted_pred_measure.h"

namespace {

constexpr uint64_t kMaxAllocation = 0x80000000ull - 65;  // what mem_alloc_aligned serves

// Bytes of one plane of `samples` samples of `bytes` each, or 0 when it cannot be one allocation.
uint64_t plane_bytes(uint64_t samples, uint32_t bytes) {
  const uint64_t v = samples * bytes;
  return v <= kMaxAllocation ? v : 0;
}

// Clears ok on failure and never sets it, so one flag can gather the outcome of several calls. A
// padded size of 0 counts as a failure too.
template <typename T>
T* alloc_plane(const PlaneGeometry* g, bool* ok) {
  const uint64_t bytes = plane_bytes(g->padded_size, sizeof(T));
  if (bytes == 0) {
    *ok = false;
    return nullptr;
  }
  T* p = static_cast<T*>(mem_alloc_aligned(static_cast<uint32_t>(bytes)));
  if (p == nullptr) *ok = false;
  return p;
}

template <typename T>
T* origin_of(T* alloc, const PlaneGeometry* g) {
  if (alloc == nullptr) return nullptr;
  // There are twice as many border rows above as border columns to the left, so each field has a
  // full border of its own. With border 32 and stride 784 the origin lies 2 * 32 * 784 + 32 =
  // 50208 samples in.
  return alloc + uint64_t{2} * g->border * g->stride + g->border;
}

bool has_chroma(const PlaneGeometry* g) { return g != nullptr && g->area > 0; }

void la_release_slot_planes(LookaheadSlot* s) {
  mem_free_aligned(s->y_alloc);
  mem_free_aligned(s->cb_alloc);
  mem_free_aligned(s->cr_alloc);
  mem_free_aligned(s->alpha_alloc);
  mem_free_aligned(s->y16_alloc);
  mem_free_aligned(s->cb16_alloc);
  mem_free_aligned(s->cr16_alloc);
  // The origins point into the memory just freed, so they are cleared together with the
  // allocations.
  s->y_alloc = s->y = s->cb_alloc = s->cb = s->cr_alloc = s->cr = nullptr;
  s->alpha_alloc = s->alpha = nullptr;
  s->y16_alloc = s->y16 = s->cb16_alloc = s->cb16 = s->cr16_alloc = s->cr16 = nullptr;
}

// On failure the planes already made stay in the slot, and la_destroy frees them. Also clears the
// list links, so the slots are linked afterwards.
bool la_alloc_slot_planes(LookaheadSlot* s, const LookaheadRing* ring) {
  s->mb_geometry = &ring->mb_geometry;
  s->luma_geometry = &ring->luma_geometry;
  s->chroma_geometry = &ring->chroma_geometry;
  s->flags = 0;
  bool ok = true;
  const PlaneGeometry* lg = &ring->luma_geometry;
  const PlaneGeometry* cg = &ring->chroma_geometry;
  // Luma and chroma depth are chosen separately, so a slot can hold 8-bit planes of one and 16-bit
  // planes of the other. Alpha exists with 8-bit luma only.
  if (ring->luma_bit_depth == 8) {
    s->y_alloc = alloc_plane<uint8_t>(lg, &ok);
    s->y = origin_of(s->y_alloc, lg);
    if (ring->alpha != 0) {
      s->alpha_alloc = alloc_plane<uint8_t>(lg, &ok);
      s->alpha = origin_of(s->alpha_alloc, lg);
    }
  } else {
    s->y16_alloc = alloc_plane<uint16_t>(lg, &ok);
    s->y16 = origin_of(s->y16_alloc, lg);
  }
  if (has_chroma(cg)) {
    if (ring->chroma_bit_depth == 8) {
      s->cb_alloc = alloc_plane<uint8_t>(cg, &ok);
      s->cr_alloc = alloc_plane<uint8_t>(cg, &ok);
      s->cb = origin_of(s->cb_alloc, cg);
      s->cr = origin_of(s->cr_alloc, cg);
    } else {
      s->cb16_alloc = alloc_plane<uint16_t>(cg, &ok);
      s->cr16_alloc = alloc_plane<uint16_t>(cg, &ok);
      s->cb16 = origin_of(s->cb16_alloc, cg);
      s->cr16 = origin_of(s->cr16_alloc, cg);
    }
  }
  std::memset(s->sums, 0, sizeof(s->sums));
  s->previous = s->next = nullptr;
  return ok;
}

// Bytes the planes of one slot take.
uint64_t slot_bytes(const LookaheadRing* ring) {
  // Has to follow the same choices as la_alloc_slot_planes, since la_create checks the memory
  // limit with this figure before it allocates.
  const uint64_t luma = ring->luma_geometry.padded_size;
  const uint64_t chroma =
      has_chroma(&ring->chroma_geometry) ? ring->chroma_geometry.padded_size : 0;
  uint64_t v = luma * (ring->luma_bit_depth == 8 ? 1 : 2);
  if (ring->luma_bit_depth == 8 && ring->alpha != 0) v += luma;
  v += 2 * chroma * (ring->chroma_bit_depth == 8 ? 1 : 2);
  return v + sizeof(LookaheadSlot);
}

bool geometry_usable(const PlaneGeometry* g, uint32_t min_border) {
  if (g == nullptr || g->width < 1 || g->height < 1 || g->border < min_border) return false;
  // Ties the stride to the borders that origin_of and pad_plane assume. Width 720 with border 32
  // needs stride 784, and height 576 then needs at least (576 + 128) * 784 = 551936 samples.
  if (uint64_t{g->stride} != uint64_t{g->width} + 2ull * g->border) return false;
  return uint64_t{g->padded_size} >= (uint64_t{g->height} + 4ull * g->border) * g->stride;
}

void fail(LookaheadRing* ring, const char* text) {
  std::snprintf(ring->error, sizeof(ring->error), "%s", text);
}

// Fills what the import did not write, inside the plane and around it, by repeating the nearest
// valid sample. Null planes and empty areas are skipped, so callers may pass planes the ring does
// not have.
template <typename T>
void pad_plane(T* origin, const PlaneGeometry* g, int32_t valid_width, int32_t valid_height) {
  if (origin == nullptr || g == nullptr || valid_width < 1 || valid_height < 1) return;
  const int32_t width = static_cast<int32_t>(g->width);
  const int32_t height = static_cast<int32_t>(g->height);
  const int32_t b = static_cast<int32_t>(g->border);
  const int64_t stride = g->stride;
  valid_width = std::min(valid_width, width);
  valid_height = std::min(valid_height, height);
  for (int32_t r = 0; r < height; ++r) {
    T* row = origin + r * stride;
    // The right side starts at the valid width, so columns of the plane beyond a narrower picture
    // are filled as well.
    std::fill(row - b, row, row[0]);
    std::fill(row + valid_width, row + width + b, row[valid_width - 1]);
  }
  CopyBytesFn copy = g_copy_bytes_fn.load(std::memory_order_relaxed);
  if (copy == nullptr) copy = std::memcpy;
  const size_t line = sizeof(T) * static_cast<size_t>(stride);
  // Copies whole lines with their side borders, so the sides must be done first. These b frame
  // rows are b / 2 rows of one field, which is as far as the lookahead search window reaches.
  for (int32_t r = 1; r <= b; ++r) copy(origin - r * stride - b, origin - b, line);
  const T* last = origin + int64_t{valid_height - 1} * stride - b;
  // Starts at the valid height and so overwrites plane rows below a shorter picture. With 570
  // valid rows of 576 and border 32, rows 570 to 607 become copies of row 569.
  for (int32_t r = valid_height; r < height + b; ++r) copy(origin + r * stride - b, last, line);
}

// Copies what the frame says about itself into a filled slot.
void fill_slot_fields(LookaheadSlot* s, const InputFrame* f, int32_t frame_number) {
  // Marks the slot as occupied. It assigns rather than adds, which loses nothing because put_frame
  // passes slots with none of the three flags set.
  s->flags = kSlotFilled;
  s->frame_number = frame_number;
  // The 16-bit analysis adds to these sums, so they must start at zero for each picture.
  std::memset(s->sums, 0, sizeof(s->sums));
  s->luma_mean = 0;
  s->luma_deviation = 0;
  // A chapter start fixes the verdict here, and put_frame does not replace it after the analysis.
  s->verdict = f->chapter_flag == kChapterStart ? kVerdictForcedI : kVerdictNormal;
  s->frame_code = f->frame_code;
  s->display_field_count = 0;
  s->display_field_position = -1;
  s->chapter_distance = f->chapter_distance;
  s->frame_number_offset = f->frame_number_offset;
  s->preview_request = f->preview_request;
  s->pic_struct = 0;
  s->type_hint = 2;
}

// Imports the frame into the slot. 1 done, 0 not importable.
int32_t la_import_picture(LookaheadRing* ring, LookaheadSlot* s, const InputFrame* f,
                          int32_t frame_number) {
  // The user record is kept up to the slot's area; a longer one is cut.
  int32_t length = 0;
  if (f->user_record != nullptr && f->user_length > 0)
    length = std::min(f->user_length, kUserRecordCapacity);
  if (length > 0) std::memcpy(s->user_record, f->user_record, static_cast<size_t>(length));
  s->user_length = length;

  // No samples are imported for such a frame. The precoded kind fills the slot; any other kind
  // just notes the number and leaves the slot unfilled, so la_get_next_slot passes over it and the
  // next put can use it.
  if (f->pass_through != nullptr) {
    if (f->pass_through->kind == kPassThroughPrecoded) {
      fill_slot_fields(s, f, frame_number);
      s->option_chain = nullptr;
      s->pass_through = f->pass_through;
    } else {
      s->frame_number = frame_number;
      s->pass_through = nullptr;
    }
    return 1;
  }

  // Zeroed first, so the destinations of the sample size not in use stay null.
  ConversionRequest req{};
  if (ring->luma_bit_depth == 8) {
    req.dst_y = s->y;
    req.dst_u = s->cb;
    req.dst_v = s->cr;
    req.dst_alpha = s->alpha;
    if (s->alpha != nullptr && f->aux_picture != nullptr && f->aux_picture->count >= 1)
      req.src_alpha = f->aux_picture->alpha;
  } else {
    req.dst16_y = s->y16;
    req.dst16_u = s->cb16;
    req.dst16_v = s->cr16;
  }
  req.src = f->buffer;
  req.coded_width = static_cast<int32_t>(ring->luma_geometry.width);
  req.coded_height = static_cast<int32_t>(ring->luma_geometry.height);
  req.luma_stride = static_cast<int32_t>(ring->luma_geometry.stride);
  req.chroma_stride = static_cast<int32_t>(ring->chroma_geometry.stride);
  req.src_width = f->width;
  req.src_height = f->height;
  req.src_pitch = f->line_size;
  req.frame_chroma = ring->frame_chroma;
  req.luma_bit_depth = ring->luma_bit_depth;
  req.chroma_bit_depth = ring->chroma_bit_depth;
  req.src_size = f->buffer_size;
  // The filled flag is not set yet, so a slot whose import failed remains free.
  if (cvt_import_picture(&req, f->format, f->chroma_code) == 0) return 0;

  // Border replication from the part of the picture that the import wrote.
  const int32_t vw = std::min<int32_t>(f->width, req.coded_width);
  const int32_t vh = std::min<int32_t>(f->height, req.coded_height);
  int32_t cw = 0, ch = 0;
  // Size of the chroma part that was written: a 720x576 picture gives 360x288 for 4:2:0, 720x576
  // for 4:4:4 and 360x576 for the default. For 4:0:0 the width stays 0 and chroma padding is
  // skipped.
  switch (f->chroma_code) {
    case kLayout400:
      break;
    case kLayout420:
      cw = vw / 2;
      ch = vh / 2;
      break;
    case kLayout444:
      cw = vw;
      ch = vh;
      break;
    default:
      cw = vw / 2;
      ch = vh;
      break;
  }
  if (ring->luma_bit_depth == 8) {
    pad_plane(s->y, &ring->luma_geometry, vw, vh);
    pad_plane(s->alpha, &ring->luma_geometry, vw, vh);
  } else {
    pad_plane(s->y16, &ring->luma_geometry, vw, vh);
  }
  if (has_chroma(&ring->chroma_geometry) && cw > 0) {
    if (ring->chroma_bit_depth == 8) {
      pad_plane(s->cb, &ring->chroma_geometry, cw, ch);
      pad_plane(s->cr, &ring->chroma_geometry, cw, ch);
    } else {
      pad_plane(s->cb16, &ring->chroma_geometry, cw, ch);
      pad_plane(s->cr16, &ring->chroma_geometry, cw, ch);
    }
  }

  // Comes after import and padding, so the slot counts as filled once its samples are complete.
  fill_slot_fields(s, f, frame_number);
  s->option_chain = f->option_chain;
  s->pass_through = nullptr;
  // The first record is pending until the picture is coded.
  if (s->option_chain != nullptr) s->option_chain->state = 1;
  return 1;
}

int32_t clamp_i32(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, lo, hi));
}

// The slot's luma plane and the ring's weighting scratch plane of the sample type.
template <typename T>
T* luma_plane(LookaheadSlot* s) {
  if constexpr (sizeof(T) == 1)
    return s->y;
  else
    return s->y16;
}

template <typename T>
T* weighted_alloc(LookaheadRing* r) {
  if constexpr (sizeof(T) == 1)
    return r->weighted_plane;
  else
    return r->weighted_plane16;
}

// Answers 1 when the frame was accepted and 0 otherwise; import_error then separates a frame that
// could not be imported from a full ring. The lock is held to the end, so other ring calls wait
// while a picture is analysed.
template <typename T>
int32_t put_frame(LookaheadRing* ring, const InputFrame* frame, ThreadPool* pool) {
  if (ring == nullptr || ring->slots == nullptr || frame == nullptr) return 0;
  plat_cs_enter(&ring->lock);
  // The flag tells the caller why this put was refused: a failure of an earlier put must not
  // make a full ring look like a picture that cannot be imported.
  ring->import_error = 0;
  LookaheadSlot* s = ring->cursor;
  LookaheadSlot* found = nullptr;
  for (int32_t i = 0; i < ring->slot_count; ++i) {
    // A released slot may still be the reference of the next analysis, so the last-analysed flag
    // blocks reuse just as the other two do.
    if ((s->flags & (kSlotFilled | kSlotTaken | kSlotLastAnalysed)) == 0) {
      found = s;
      break;
    }
    s = s->next;
    // The cursor moves with the search and stops on the slot found, so the next put does not start
    // over from the beginning. After a full turn without success it is back where it was.
    ring->cursor = s;
  }
  if (found == nullptr) {
    plat_cs_leave(&ring->lock);
    return 0;
  }
  if (la_import_picture(ring, found, frame, ring->next_frame_number) == 0) {
    ring->import_error = 1;
    plat_cs_leave(&ring->lock);
    return 0;
  }
  // A frame without imported samples breaks the chain of comparisons, so analysis ends here for
  // later frames too. la_reset does not turn it on again.
  if (frame->pass_through != nullptr) ring->analysis_on = 0;
  if (ring->analysis_on == 0) {
    // The number advances without analysis as well, because la_get_next_slot orders by it.
    ring->next_frame_number += 1;
    plat_cs_leave(&ring->lock);
    return 1;
  }

  const PlaneGeometry* lg = &ring->luma_geometry;
  T* plane = luma_plane<T>(found);
  if constexpr (sizeof(T) == 1)
    wp_measure_plane(plane, lg, 1, &found->luma_mean, &found->luma_deviation, 4);
  else
    wp_measure_plane_hbd(plane, lg, 1, &found->luma_mean, &found->luma_deviation, 4);

  int32_t verdict;
  LookaheadSlot* p = ring->last_analysed;
  // With no predecessor there is nothing to search, so the picture gets intra figures only.
  if (p == nullptr) {
    if constexpr (sizeof(T) == 1)
      verdict = la_measure_intra(found);
    else
      verdict = la_measure_intra_hbd(found);
  } else {
    // The weight is the ratio of the deviations in units of 1/32, rounded; 32 means unchanged and
    // is kept when the previous deviation is 0. Deviations of 40 before and 20 now give (20 + 640)
    // / 40 = 16, about half the contrast.
    int64_t w = 32;
    if (p->luma_deviation != 0)
      w = (int64_t{p->luma_deviation} / 2 + 32 * int64_t{found->luma_deviation}) /
          p->luma_deviation;
    // The offset makes up the rest of the brightness change. With weight 16 and means of 100
    // before and 60 now, o = 1920 - 1600 = 320 and the offset is 10: 100 / 2 + 10 = 60.
    const int64_t o = 32 * int64_t{found->luma_mean} - w * p->luma_mean;
    // Rounds the magnitude and restores the sign afterwards, so fades up and down round alike.
    int64_t offset = (std::abs(o) + 16) >> 5;
    if (o < 0) offset = -offset;
    const int32_t weight = clamp_i32(w, -64, 127);
    const int32_t off =
        sizeof(T) == 1 ? clamp_i32(offset, -128, 127) : clamp_i32(offset, -512, 508);
    const T* previous = luma_plane<T>(p);
    const T* weighted = previous;
    T* scratch = weighted_alloc<T>(ring);
    // Weight 32 with offset 0 would reproduce the previous plane. Leaving weighted equal to
    // previous tells the analysis to skip the second search.
    if (!(off == 0 && weight == 32) && scratch != nullptr) {
      // Every top-field row of the allocation, borders included: the rows the field search
      // can reach, and no row outside the allocation.
      PlaneGeometry field = *lg;
      field.width = lg->stride;
      field.height = lg->height + 4 * lg->border;
      T* const prev_alloc =
          sizeof(T) == 1 ? reinterpret_cast<T*>(p->y_alloc) : reinterpret_cast<T*>(p->y16_alloc);
      // Rounding 16 and shift 5 undo the 1/32 units of the weight. The 16-bit form is also given
      // the highest sample value, 1023 at 10 bits.
      if constexpr (sizeof(T) == 1)
        wp_weight_plane(prev_alloc, scratch, &field, 1, weight, off, 16, 5);
      else
        wp_weight_plane_hbd(prev_alloc, scratch, &field, 1, weight, off, 16, 5,
                            (1 << ring->luma_bit_depth) - 1);
      // The scratch plane has the same layout as a slot's luma plane, so its origin is found the
      // same way.
      weighted = origin_of(scratch, lg);
    }
    // Gives up the hold on the previous slot. Its samples are still read below, which works
    // because no other put can claim the slot while the lock is held.
    p->flags &= ~kSlotLastAnalysed;
    if constexpr (sizeof(T) == 1)
      verdict = la_analyse_picture(ring, found, previous, weighted);
    else
      verdict = la_analyse_picture_hbd(ring, found, previous, weighted, pool);
    if (verdict == kVerdictSceneCut) {
      const int32_t a = std::min(found->sums[kSumBest], found->sums[kSumBestWeighted]);
      const int32_t b = std::min(p->sums[kSumBest], p->sums[kSumBestWeighted]);
      // After a low-correlation picture, a cut of nearly equal cost is taken as more of the same.
      // With b = 8000 the costs must differ by less than 1000, one eighth. The 64-bit difference
      // keeps the product from overflowing.
      if (p->verdict == kVerdictLowCorrelation && std::abs(int64_t{a} - b) * 8 < b)
        verdict = kVerdictLowCorrelation;
      else if (p->verdict == kVerdictSceneCut)
        p->verdict = kVerdictFlash;
    }
  }
  // Holds the slot as reference for the next put, even if the consumer releases it before then.
  found->flags |= kSlotLastAnalysed;
  ring->last_analysed = found;
  if (found->verdict != kVerdictForcedI) found->verdict = verdict;
  ring->next_frame_number += 1;
  plat_cs_leave(&ring->lock);
  return 1;
}

}  // namespace

void la_pad_plane(uint8_t* origin, const PlaneGeometry* g, int32_t valid_width,
                  int32_t valid_height) {
  pad_plane(origin, g, valid_width, valid_height);
}

void la_pad_plane_hbd(uint16_t* origin, const PlaneGeometry* g, int32_t valid_width,
                      int32_t valid_height) {
  pad_plane(origin, g, valid_width, valid_height);
}

int32_t la_create(LookaheadRing* ring, const LookaheadCreateArgs* a) {
  // Comes before the checks, so after an early failure the ring is still in a state la_destroy can
  // handle and the error text can be read.
  std::memset(static_cast<void*>(ring), 0, sizeof(*ring));
  if (a == nullptr || a->mb_geometry == nullptr || !geometry_usable(a->luma_geometry, 16)) {
    fail(ring, "H.264/AVC Error: the lookahead has no usable picture geometry.");
    return -1;
  }
  if (a->luma_bit_depth < 8 || a->luma_bit_depth > 10 || a->chroma_bit_depth < 8 ||
      a->chroma_bit_depth > 10) {
    fail(ring, "H.264/AVC Error: the lookahead takes bit depths of 8 to 10 only.");
    return -1;
  }
  ring->mb_geometry = *a->mb_geometry;
  ring->luma_geometry = *a->luma_geometry;
  // Without chroma the geometry stays zeroed, and has_chroma then answers false throughout.
  if (a->chroma_geometry != nullptr && a->chroma_geometry->area > 0) {
    if (!geometry_usable(a->chroma_geometry, 8)) {
      fail(ring, "H.264/AVC Error: the lookahead has no usable chroma geometry.");
      return -1;
    }
    ring->chroma_geometry = *a->chroma_geometry;
  }
  ring->luma_bit_depth = a->luma_bit_depth;
  ring->chroma_bit_depth = a->chroma_bit_depth;
  ring->alpha = a->alpha != 0 ? 1 : 0;
  ring->frame_chroma = a->frame_chroma;
  ring->analysis_on = a->analysis_on != 0 ? 1 : 0;

  const int64_t buffered = std::max(a->buffered_frames, 0);
  // Analysis takes one more slot, since the last analysed picture keeps its own occupied. One base
  // slot and three buffered frames make five with analysis and four without.
  const int64_t count = std::max(a->base_slots, 1) + buffered + (ring->analysis_on ? 1 : 0);
  const uint64_t per_slot = slot_bytes(ring);
  const uint64_t scratch = a->weighted_plane != 0 ? uint64_t{ring->luma_geometry.padded_size} *
                                                        (ring->luma_bit_depth == 8 ? 1 : 2)
                                                  : 0;
  // Checked before anything is allocated, in 64-bit arithmetic, and the count test comes first so
  // that slot_count fits its type.
  if (count > INT32_MAX || uint64_t(count) * per_slot + scratch > kLookaheadMemoryLimit) {
    std::snprintf(ring->error, sizeof(ring->error),
                  "H.264/AVC Error: the lookahead of %lld pictures needs %llu MB, more than the "
                  "%llu MB it may use; reduce the buffering.",
                  static_cast<long long>(count),
                  static_cast<unsigned long long>((uint64_t(count) * per_slot + scratch) >> 20),
                  static_cast<unsigned long long>(kLookaheadMemoryLimit >> 20));
    return -1;
  }
  if (!plat_cs_init(&ring->lock)) {
    fail(ring, "H.264/AVC Error: the lookahead lock cannot be made.");
    return -1;
  }
  ring->lock_made = 1;
  ring->slot_count = static_cast<int32_t>(count);
  ring->slots = new (std::nothrow) LookaheadSlot[static_cast<size_t>(count)];
  bool ok = ring->slots != nullptr;
  if (ok) {
    // Null plane pointers let la_destroy release slots that the loop below did not reach.
    std::memset(static_cast<void*>(ring->slots), 0, sizeof(LookaheadSlot) * size_t(count));
    for (int32_t i = 0; i < ring->slot_count && ok; ++i)
      ok = la_alloc_slot_planes(&ring->slots[i], ring);
    // Follows the plane allocation, which clears the links. The modulo closes the circle: with
    // five slots, slot 4 is followed by 0 and slot 0 is preceded by 4.
    for (int32_t i = 0; i < ring->slot_count; ++i) {
      ring->slots[i].next = &ring->slots[(i + 1) % ring->slot_count];
      ring->slots[i].previous = &ring->slots[(i + ring->slot_count - 1) % ring->slot_count];
    }
  }
  if (ok && a->weighted_plane != 0) {
    if (ring->luma_bit_depth == 8)
      ring->weighted_plane = alloc_plane<uint8_t>(&ring->luma_geometry, &ok);
    else
      ring->weighted_plane16 = alloc_plane<uint16_t>(&ring->luma_geometry, &ok);
  }
  const int32_t field_rows = static_cast<int32_t>(ring->mb_geometry.height) / 2;
  // One vector for each field macroblock, edges included, so the index y * columns + x needs no
  // correction. A 720x576 picture of 45 by 36 macroblocks takes 45 * 18 = 810.
  const uint64_t vector_count =
      std::max<uint64_t>(uint64_t{ring->mb_geometry.width} * std::max(field_rows, 1), 1);
  if (ok) {
    ring->vectors = new (std::nothrow) MvPoint[vector_count]();
    ok = ring->vectors != nullptr;
  }
  if (ok && field_rows > 2) {
    // One job for each inner field row; with 18 field rows that makes 16.
    ring->row_job_count = field_rows - 2;
    ring->row_jobs = new (std::nothrow) LookaheadRowJob[static_cast<size_t>(ring->row_job_count)];
    ok = ring->row_jobs != nullptr;
    if (!ok) ring->row_job_count = 0;
  }
  if (!ok) {
    std::snprintf(ring->error, sizeof(ring->error),
                  "H.264/AVC Error: not enough memory for the lookahead of %d pictures.",
                  ring->slot_count);
    // Frees what was made so far and leaves the error text in place for the caller.
    la_destroy(ring);
    return -1;
  }
  me_init_context(&ring->search, kSearchLookahead,
                  static_cast<uint32_t>(std::max(a->search_range, 1)), a->cost_tables);
  ring->search.geometry = &ring->luma_geometry;
  // Sets the cursor, which put_frame follows without a null test.
  la_reset(ring);
  return 0;
}

// Also serves la_create after a partial failure, so it copes with members that were not made yet.
// It takes no lock, as it deletes it, so no other thread may still be using the ring.
void la_destroy(LookaheadRing* ring) {
  if (ring == nullptr) return;
  if (ring->slots != nullptr) {
    for (int32_t i = 0; i < ring->slot_count; ++i) la_release_slot_planes(&ring->slots[i]);
    delete[] ring->slots;
  }
  ring->slots = nullptr;
  ring->slot_count = 0;
  ring->cursor = nullptr;
  ring->last_analysed = nullptr;
  mem_free_aligned(ring->weighted_plane);
  mem_free_aligned(ring->weighted_plane16);
  ring->weighted_plane = nullptr;
  ring->weighted_plane16 = nullptr;
  delete[] ring->vectors;
  ring->vectors = nullptr;
  delete[] ring->row_jobs;
  ring->row_jobs = nullptr;
  ring->row_job_count = 0;
  if (ring->lock_made != 0) plat_cs_delete(&ring->lock);
  ring->lock_made = 0;
}

void la_reset(LookaheadRing* ring) {
  if (ring == nullptr || ring->slots == nullptr) return;
  plat_cs_enter(&ring->lock);
  // Slots that were taken become free as well, so a consumer must have finished with its slot
  // before a reset. The planes are kept.
  for (int32_t i = 0; i < ring->slot_count; ++i) ring->slots[i].flags = 0;
  ring->next_frame_number = 0;
  ring->last_analysed = nullptr;
  ring->cursor = &ring->slots[0];
  plat_cs_leave(&ring->lock);
}

// Requires a ring created with 8-bit luma, since its 8-bit planes are null otherwise.
int32_t la_put_frame(LookaheadRing* ring, const InputFrame* frame, ThreadPool* pool) {
  return put_frame<uint8_t>(ring, frame, pool);
}

int32_t la_put_frame_hbd(LookaheadRing* ring, const InputFrame* frame, ThreadPool* pool,
                         int32_t luma_bit_depth, int32_t chroma_bit_depth) {
  // The ring's planes were made for its own depths; a frame for other depths is not stored.
  if (ring == nullptr || luma_bit_depth != ring->luma_bit_depth ||
      chroma_bit_depth != ring->chroma_bit_depth)
    return 0;
  if (luma_bit_depth == 8) return put_frame<uint8_t>(ring, frame, pool);
  return put_frame<uint16_t>(ring, frame, pool);
}

LookaheadSlot* la_get_next_slot(LookaheadRing* ring, int32_t allow_last_analysed) {
  if (ring == nullptr || ring->slots == nullptr) return nullptr;
  plat_cs_enter(&ring->lock);
  LookaheadSlot* best = nullptr;
  LookaheadSlot* s = ring->cursor;
  // Looks at each slot, because the order around the ring need not match the frame numbers once
  // slots are reused. The slot is returned without being marked: until la_take_slot is called, a
  // repeated call can answer the same one.
  for (int32_t i = 0; i < ring->slot_count; ++i, s = s->next) {
    if ((s->flags & kSlotFilled) == 0 || (s->flags & kSlotTaken) != 0) continue;
    // The verdict of this slot may still turn into a flash with the next put, so it is given out
    // only if the caller accepts that.
    if ((s->flags & kSlotLastAnalysed) != 0 && allow_last_analysed == 0) continue;
    if (best == nullptr || s->frame_number < best->frame_number) best = s;
  }
  plat_cs_leave(&ring->lock);
  return best;
}

void la_take_slot(LookaheadRing* ring, LookaheadSlot* slot) {
  plat_cs_enter(&ring->lock);
  slot->flags |= kSlotTaken;
  plat_cs_leave(&ring->lock);
}

void la_release_slot(LookaheadRing* ring, LookaheadSlot* slot) {
  plat_cs_enter(&ring->lock);
  // The last-analysed flag stays, so the samples remain intact for the next comparison and the
  // slot becomes free once that is done.
  slot->flags &= ~(kSlotFilled | kSlotTaken);
  plat_cs_leave(&ring->lock);
}

// Cuts the link to the previous picture: the next one is measured as if it were the first, and the
// slot that was held back can be handed out or reused.
void la_forget_analysis(LookaheadRing* ring) {
  if (ring == nullptr || ring->slots == nullptr) return;
  plat_cs_enter(&ring->lock);
  if (ring->analysis_on != 0) {
    for (int32_t i = 0; i < ring->slot_count; ++i) ring->slots[i].flags &= ~kSlotLastAnalysed;
    ring->last_analysed = nullptr;
  }
  plat_cs_leave(&ring->lock);
}
