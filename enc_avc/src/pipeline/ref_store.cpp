/*
 * Keeps the reconstructed pictures that later pictures predict from and turns them into reference
 * lists. A buffer owns the sample planes; one frame view and two field views alias them, so a
 * frame and its fields share storage. For a picture, ref_begin_picture picks an unmarked slot,
 * ref_prepare_lists orders the marked references and may redirect them to weighted copies, and
 * after coding ref_finish_picture marks the picture, evicts past the limit, measures and pads it.
 * The order matters: lists take marked views, and fade weights read the statistics measured at the
 * finish. The slot is remembered between calls as a frame or a field index.
 */
#include "pipeline/ref_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_context.h"
#include "common/aligned_alloc.h"
#include "common/encoder_params.h"
#include "common/mb_records.h"
#include "common/parameter_sets.h"
#include "common/plane_geometry.h"
#include "kernels/copy_bytes.h"
#include "pipeline/weighted_pred_measure.h"

namespace {

// ref_init_view writes the kind unchanged into the view's flags, where it is tested against the
// kPic bits, so these values share their bit space.
constexpr uint32_t kViewFrame = 1;
constexpr uint32_t kViewTop = 2;

const PlaneGeometry* luma_geo(const RefPictureStore* s) { return s->analysis->luma_geometry; }
// Null without chroma; the allocation, origin and padding helpers all take a null geometry as "no
// plane", so monochrome needs no branches of its own.
const PlaneGeometry* chroma_geo(const RefPictureStore* s) {
  return s->chroma ? s->analysis->chroma_geometry : nullptr;
}

template <typename P>
P* alloc_plane(const PlaneGeometry* g, bool* ok) {
  // A missing or empty geometry is not a failure: the result is null and `ok` stays as it was.
  // `ok` is only ever cleared here, so one flag can cover a whole run of allocations.
  if (g == nullptr || g->padded_size == 0) return nullptr;
  P* p = static_cast<P*>(mem_alloc_aligned(size_t(g->padded_size) * sizeof(P)));
  if (p == nullptr) *ok = false;
  return p;
}

// Origin of a padded plane: 2b rows and b columns into the allocation.
template <typename P>
P* origin_of(P* plane, const PlaneGeometry* g, uint32_t bottom) {
  if (plane == nullptr || g == nullptr) return nullptr;
  // With border 16 and stride 100 the origin is 16 * 201 = 3216 samples in: 32 rows and 16
  // columns. A bottom field starts one row lower and is then walked at twice the stride.
  return plane + size_t(g->border) * (2 * g->stride + 1) + (bottom ? g->stride : 0);
}

// The working planes of a view are its plain planes.
void reset_working_planes(PictureView* v) {
  // Weighting a reference points these at its weighted copies. They must be put back before the
  // view serves another picture, or the old weights would carry over.
  v->work_y = v->y;
  v->work_alpha = v->alpha;
  v->work_cb = v->cb;
  v->work_cr = v->cr;
  v->work_y16 = v->y16;
  v->work_cb16 = v->cb16;
  v->work_cr16 = v->cr16;
}

bool marked(const PictureView* v) { return (v->flags & kPicShortTermReference) != 0; }

int32_t sort_views(PictureView** list, int32_t n, int32_t (*cmp)(const void*, const void*)) {
  // The elements are pointers, so the comparators receive pointers to pointers. qsort is not
  // stable: views that compare equal may come out in either order.
  std::qsort(list, size_t(n), sizeof(PictureView*), cmp);
  return n;
}

// Fields of one parity ordered for list building, then alternated starting with `same` parity.
int32_t alternate_fields(PictureView* const* same, int32_t ns, PictureView* const* other,
                         int32_t no, PictureView** out) {
  // When one parity runs out, the rest of the other follows in its own order: A B C with x gives A
  // x B C. `out` needs room for ns + no entries.
  int32_t n = 0, i = 0, j = 0;
  while (i < ns || j < no) {
    if (i < ns) out[n++] = same[i++];
    if (j < no) out[n++] = other[j++];
  }
  return n;
}

}  // namespace

int32_t ref_cmp_poc_desc(const void* a, const void* b) {
  const PictureView* x = *static_cast<PictureView* const*>(a);
  const PictureView* y = *static_cast<PictureView* const*>(b);
  // Compared rather than subtracted, so that distant POCs cannot overflow the result.
  return x->poc < y->poc ? 1 : (x->poc > y->poc ? -1 : 0);
}

int32_t ref_cmp_poc_asc(const void* a, const void* b) {
  const PictureView* x = *static_cast<PictureView* const*>(a);
  const PictureView* y = *static_cast<PictureView* const*>(b);
  return x->poc < y->poc ? -1 : (x->poc > y->poc ? 1 : 0);
}

int32_t ref_cmp_frame_num_asc(const void* a, const void* b) {
  const PictureView* x = *static_cast<PictureView* const*>(a);
  const PictureView* y = *static_cast<PictureView* const*>(b);
  if (x->frame_num != y->frame_num) return x->frame_num < y->frame_num ? -1 : 1;
  // The fields of one frame: the first coded (lower POC) first.
  return x->poc < y->poc ? -1 : (x->poc > y->poc ? 1 : 0);
}

// Clears the whole record first, view pointers included, so the views have to be attached
// afterwards by ref_init_view. On a failed allocation the planes already obtained are released and
// false is returned.
bool ref_alloc_buffer_planes(PictureBuffer* b, const RefPictureStore* s) {
  *b = PictureBuffer{};
  bool ok = true;
  const PlaneGeometry* lg = luma_geo(s);
  const PlaneGeometry* cg = chroma_geo(s);
  const bool intra_class = s->analysis->params->VideoType == 18 || s->analysis->params->VideoType == 19;
  if (s->hbd) {
    b->y16 = alloc_plane<uint16_t>(lg, &ok);
    // Without this plane estimate_weights finds a null weighted luma pointer and leaves the
    // working luma on the plain plane.
    if (!intra_class) b->weighted_y16 = alloc_plane<uint16_t>(lg, &ok);
    b->cb16 = alloc_plane<uint16_t>(cg, &ok);
    b->cr16 = alloc_plane<uint16_t>(cg, &ok);
    b->weighted_cb16 = alloc_plane<uint16_t>(cg, &ok);
    b->weighted_cr16 = alloc_plane<uint16_t>(cg, &ok);
  } else {
    b->y = alloc_plane<uint8_t>(lg, &ok);
    b->weighted_y = alloc_plane<uint8_t>(lg, &ok);
    b->cb = alloc_plane<uint8_t>(cg, &ok);
    b->cr = alloc_plane<uint8_t>(cg, &ok);
    b->weighted_cb = alloc_plane<uint8_t>(cg, &ok);
    b->weighted_cr = alloc_plane<uint8_t>(cg, &ok);
  }
  if (s->alpha) b->alpha = alloc_plane<uint8_t>(lg, &ok);
  if (!ok) ref_free_buffer_planes(b);
  return ok;
}

// Releases the planes and nulls their pointers, so a second call, as after a failed
// ref_alloc_buffer_planes followed by ref_free_store, frees nothing twice. The view pointers are
// carried over the clearing because the views outlive the planes.
void ref_free_buffer_planes(PictureBuffer* b) {
  uint8_t* p8[] = {b->y, b->cb, b->cr, b->weighted_y, b->weighted_cb, b->weighted_cr, b->alpha};
  uint16_t* p16[] = {b->y16, b->cb16, b->cr16, b->weighted_y16, b->weighted_cb16, b->weighted_cr16};
  for (uint8_t* p : p8) mem_free_aligned(p);
  for (uint16_t* p : p16) mem_free_aligned(p);
  PictureView* f = b->frame_view;
  PictureView* t = b->top_view;
  PictureView* bo = b->bottom_view;
  *b = PictureBuffer{};
  b->frame_view = f;
  b->top_view = t;
  b->bottom_view = bo;
}

// Attaches a view to its buffer. The sample pointers only alias the buffer's planes, so those must
// be allocated before; the motion records are the one allocation the view owns, and the result is
// false when that fails.
bool ref_init_view(PictureView* v, PictureBuffer* b, uint32_t kind, const RefPictureStore* s) {
  *v = PictureView{};
  v->flags = kind;
  // A POC of -1 stands for an empty view; ref_sliding_window passes over negative POCs.
  v->poc = -1;
  const int32_t vt = s->analysis->params->VideoType;
  v->idr_pic_id = (vt == 18 || vt == 19) ? 5 : 0;
  v->mb_geometry = s->analysis->mb_geometry;
  v->luma_geometry = luma_geo(s);
  v->chroma_geometry = chroma_geo(s);
  v->buffer = b;
  const bool frame = kind == kViewFrame;
  const uint32_t bottom = (kind & kPicBottomField) ? 1 : 0;
  // A field covers half the macroblocks of the frame: an area of 8160 gives 4080 motion records.
  const uint32_t mbs = s->analysis->mb_geometry->area >> (frame ? 0 : 1);
  v->motion = static_cast<MbMotionRecord*>(mem_alloc_aligned(size_t(mbs) * sizeof(MbMotionRecord)));
  const PlaneGeometry* lg = v->luma_geometry;
  const PlaneGeometry* cg = v->chroma_geometry;
  v->y = origin_of(b->y, lg, bottom);
  v->alpha = origin_of(b->alpha, lg, bottom);
  v->cb = origin_of(b->cb, cg, bottom);
  v->cr = origin_of(b->cr, cg, bottom);
  v->weighted_y = origin_of(b->weighted_y, lg, bottom);
  v->weighted_cb = origin_of(b->weighted_cb, cg, bottom);
  v->weighted_cr = origin_of(b->weighted_cr, cg, bottom);
  v->y16 = origin_of(b->y16, lg, bottom);
  v->cb16 = origin_of(b->cb16, cg, bottom);
  v->cr16 = origin_of(b->cr16, cg, bottom);
  v->weighted_y16 = origin_of(b->weighted_y16, lg, bottom);
  v->weighted_cb16 = origin_of(b->weighted_cb16, cg, bottom);
  v->weighted_cr16 = origin_of(b->weighted_cr16, cg, bottom);
  reset_working_planes(v);
  if (frame) {
    b->frame_view = v;
  } else if (kind & kViewTop) {
    b->top_view = v;
  } else {
    b->bottom_view = v;
  }
  return v->motion != nullptr;
}

void ref_free_view(PictureView* v) {
  mem_free_aligned(v->motion);
  v->motion = nullptr;
}

void ref_set_view_ids(PictureView* v, PictureType type, int32_t poc, uint32_t frame_num,
                      uint32_t idr_pic_id) {
  v->type = type;
  v->poc = poc;
  v->frame_num = frame_num;
  v->idr_pic_id = idr_pic_id;
  // Statistics of the slot's previous picture are dropped here; ref_measure_view fills in the new
  // ones once the picture is finished.
  std::memset(v->statistics, 0, sizeof v->statistics);
}

// Both fields get the frame's POC and numbers, but their flags stay untouched, so the marking
// remains on the frame view alone.
void ref_copy_ids_to_fields(PictureView* fv) {
  PictureBuffer* b = fv->buffer;
  for (PictureView* f : {b->top_view, b->bottom_view}) {
    if (f == nullptr) continue;
    f->type = fv->type;
    f->poc = fv->poc;
    f->frame_num = fv->frame_num;
    f->idr_pic_id = fv->idr_pic_id;
  }
}

// Sets up every buffer with its three views, or releases everything and returns false. The depth,
// chroma and alpha settings must be in place before the loop, since the plane allocation reads
// them from the store.
bool ref_create_store(RefPictureStore* s, const AnalysisContext* analysis) {
  *s = RefPictureStore{};
  s->analysis = analysis;
  const EncoderParams* p = analysis->params;
  // The upper bound leaves room for one buffer more than there are references: the picture being
  // coded needs a place while all references are still held.
  s->num_ref_frames = std::clamp(int32_t(analysis->sps->num_ref_frames), 1, kRefMaxBuffers - 1);
  s->field_coding = p->InterlaceMode == 1 ? 1 : 0;
  s->mbaff = p->InterlaceMode == 2 ? 1 : 0;
  // Counted in pictures as they are coded: 4 reference frames give a maximum of 4, or 8 with field
  // coding, and 5 buffers in both cases.
  s->maximum = s->num_ref_frames << s->field_coding;
  s->buffer_count = s->num_ref_frames + 1;
  s->bit_depth_luma = p->BitDepthLuma;
  s->bit_depth_chroma = p->BitDepthChroma;
  // Mixed depths keep 16-bit planes for every component: the sample path follows the larger one.
  s->hbd = std::max(p->BitDepthLuma, p->BitDepthChroma) > 8 ? 1 : 0;
  s->chroma = p->ChromaFormat != 0 && analysis->chroma_geometry != nullptr ? 1 : 0;
  s->alpha = (!s->hbd && p->AuxFormatIdc >= 1) ? 1 : 0;
  // The store points into itself, here and through the view pointers of its buffers, so it must
  // stay at its address after creation.
  s->sorted = s->sorted_storage;
  bool ok = true;
  // The field coded first takes the even slot of a pair and carries the extra 0x20 bit. With
  // TopFieldFirst the pair is 0x22 (top) and 0x4 (bottom). The slot search and ref_current_picture
  // rely on this pairing.
  const uint32_t first = p->TopFieldFirst ? 0x22u : 0x24u;
  const uint32_t second = p->TopFieldFirst ? 0x4u : 0x2u;
  for (int32_t i = 0; i < s->buffer_count; ++i) {
    PictureBuffer* b = &s->buffers[i];
    // The call stands before `&& ok` so that it still runs after an earlier failure; every buffer
    // and view is then initialised when ref_free_store walks them.
    ok = ref_alloc_buffer_planes(b, s) && ok;
    ok = ref_init_view(&s->frame_views[i], b, kViewFrame, s) && ok;
    ok = ref_init_view(&s->field_views[2 * i], b, first, s) && ok;
    ok = ref_init_view(&s->field_views[2 * i + 1], b, second, s) && ok;
  }
  if (!ok) {
    ref_free_store(s);
    return false;
  }
  s->valid = 1;
  return true;
}

void ref_free_store(RefPictureStore* s) {
  for (int32_t i = 0; i < s->buffer_count; ++i) {
    ref_free_view(&s->frame_views[i]);
    ref_free_view(&s->field_views[2 * i]);
    ref_free_view(&s->field_views[2 * i + 1]);
    ref_free_buffer_planes(&s->buffers[i]);
  }
  s->valid = 0;
  // With no buffers counted, a repeated call does nothing.
  s->buffer_count = 0;
}

void ref_reset_marking(RefPictureStore* s) {
  for (int32_t i = 0; i < s->buffer_count; ++i) {
    for (PictureView* v : {&s->frame_views[i], &s->field_views[2 * i], &s->field_views[2 * i + 1]}) {
      // The frame, parity and first-field bits stay, because the search for a first field matches
      // them against the wanted parity.
      v->flags &= ~uint32_t(kPicReleased | kPicShortTermReference);
      v->poc = -1;
    }
  }
  s->frames = s->references = 0;
  for (int32_t& c : s->list_counts) c = 0;
}

// Finds a slot whose frame view and both field views are unmarked, or returns null. `current`
// becomes a frame index for a frame and a field index for a field. A second field is not searched
// for: it takes the slot after the one its first field left in `current`.
PictureView* ref_find_free_view(RefPictureStore* s, uint32_t flags) {
  if (flags & kPicFrame) {
    for (int32_t i = 0; i < s->buffer_count; ++i) {
      PictureBuffer* b = &s->buffers[i];
      // The buffer of a free frame holds no marked field either.
      if (marked(b->frame_view) || marked(b->top_view) || marked(b->bottom_view)) continue;
      s->current = i;
      return &s->frame_views[i];
    }
    return nullptr;
  }
  if (flags & kPicFirstField) {
    const uint32_t parity = flags & (kPicTopField | kPicBottomField);
    for (int32_t i = 0; i < 2 * s->buffer_count; ++i) {
      PictureView* v = &s->field_views[i];
      PictureView* partner = &s->field_views[i ^ 1];
      // Slots 2i and 2i + 1 share a buffer, so i ^ 1 is the partner (6 and 7). A reference held
      // through the partner or the frame view would be overwritten as well.
      if (marked(v) || marked(partner) || marked(v->buffer->frame_view)) continue;
      if (!(v->flags & kPicFirstField) || !(v->flags & parity)) continue;
      s->current = i;
      return v;
    }
    return nullptr;
  }
  // A first field in slot 4 leads to slot 5. This works only while nothing has moved `current`
  // since the first field was begun.
  if (s->current + 1 >= 2 * s->buffer_count) return nullptr;
  s->current += 1;
  return &s->field_views[s->current];
}

PictureView* ref_begin_picture(RefPictureStore* s, uint32_t flags) {
  if (!s->valid) return nullptr;
  // An IDR drops all markings before the search, so that every buffer is free again.
  if (flags & kPicIdr) ref_reset_marking(s);
  PictureView* v = ref_find_free_view(s, flags);
  if (v == nullptr) return nullptr;
  v->flags = flags;
  // ref_finish_picture pads through the working pointers, so they must lead to the plain planes
  // and not to a weighted copy from the slot's earlier use.
  reset_working_planes(v);
  return v;
}

void ref_limit_list1(PictureView* const* list0, int32_t count0, PictureView** list1,
                     int32_t* count1) {
  // List 1 is cut just after its first entry with the POC of list 0's last entry: a last POC of 4
  // leaves two entries of 12, 4, 8. With an empty list 0 or no match the count stays.
  if (count0 <= 0) return;
  const int32_t last = list0[count0 - 1]->poc;
  for (int32_t i = 0; i < *count1; ++i) {
    if (list1[i]->poc == last) {
      *count1 = i + 1;
      return;
    }
  }
}

// Lists of B pictures: list 0 holds the references before the picture (POC not above it) and
// list 1 those after it, each list continuing with the other side as a decoder's initialisation
// orders them; list 0 is cut where its first reference after the picture would stand, unless it
// has none before. Field lists take the fields of the ordered frames alternately, the current
// field's parity first, so that every kept entry stands where a decoder puts it.
void ref_init_lists(RefPictureStore* s, PictureType type, uint32_t flags, int32_t poc,
                    int32_t isolated_gops) {
  if (type == kPictureI) return;
  const bool b = type == kPictureB || type == kPictureBR;
  const bool frame = (flags & kPicFrame) != 0;
  PictureView** l0 = frame ? s->frame_lists[0].views : s->field_lists[0].views;
  PictureView** l1 = frame ? s->frame_lists[1].views : s->field_lists[1].views;
  int32_t n0 = 0, n1 = 0;
  // Frames holding references, each represented by its frame view with the POC of the frame
  // (the lower POC of its marked fields for field pictures).
  PictureView* before[kRefMaxBuffers];
  PictureView* after[kRefMaxBuffers];
  // Stand-alone sort keys holding just a POC and a buffer. The real views cannot serve for field
  // pictures, where a frame is ordered by a POC derived from its marked fields; the list building
  // returns to the real views through the buffer.
  PictureView keys[kRefMaxBuffers];
  int32_t nb = 0, na = 0;
  for (int32_t i = 0; i < s->buffer_count; ++i) {
    PictureBuffer* buf = &s->buffers[i];
    PictureView* k = &keys[i];
    *k = PictureView{};
    k->buffer = buf;
    if (frame) {
      if (!marked(buf->frame_view)) continue;
      k->poc = buf->frame_view->poc;
    } else {
      // One marked field is enough for the frame to take part. With top 8 and bottom 9 both marked
      // the key is 8; with only the bottom marked it is 9.
      const bool t = marked(buf->top_view), bo = marked(buf->bottom_view);
      if (!t && !bo) continue;
      k->poc = t && bo ? std::min(buf->top_view->poc, buf->bottom_view->poc)
                       : (t ? buf->top_view->poc : buf->bottom_view->poc);
    }
    // A P picture puts all its references here whatever their POC, which leaves the other side
    // empty.
    if (k->poc <= poc || !b) {
      before[nb++] = k;
    } else {
      after[na++] = k;
    }
  }
  sort_views(before, nb, ref_cmp_poc_desc);
  sort_views(after, na, ref_cmp_poc_asc);
  // For a B picture at POC 8 with references 0, 4, 12 and 16, the first order is 4, 0, 12, 16 and
  // the second 12, 16, 4, 0.
  PictureView* o0[2 * kRefMaxBuffers];
  PictureView* o1[2 * kRefMaxBuffers];
  int32_t no = 0;
  for (int32_t i = 0; i < nb; ++i) o0[no++] = before[i];
  for (int32_t i = 0; i < na; ++i) o0[no++] = after[i];
  no = 0;
  for (int32_t i = 0; i < na; ++i) o1[no++] = after[i];
  for (int32_t i = 0; i < nb; ++i) o1[no++] = before[i];
  auto build = [&](PictureView* const* order, int32_t n, PictureView** out) {
    if (frame) {
      for (int32_t i = 0; i < n; ++i) out[i] = order[i]->buffer->frame_view;
      return n;
    }
    const bool bottom = (flags & kPicBottomField) != 0;
    int32_t ns = 0, nt = 0;
    PictureView** same = s->field_candidates[0];
    PictureView** other = s->field_candidates[1];
    for (int32_t i = 0; i < n; ++i) {
      PictureBuffer* buf = order[i]->buffer;
      PictureView* sv = bottom ? buf->bottom_view : buf->top_view;
      PictureView* ov = bottom ? buf->top_view : buf->bottom_view;
      // Fields are filtered one by one, since a frame may have entered on the strength of its
      // other field.
      if (marked(sv)) same[ns++] = sv;
      if (marked(ov)) other[nt++] = ov;
    }
    return std::min(alternate_fields(same, ns, other, nt, out), 32);
  };
  n0 = build(o0, nb + na, l0);
  if (b) {
    n1 = build(o1, nb + na, l1);
    // The two lists come out equal when all references lie on one side. A decoder then swaps the
    // first two entries of list 1, and it compares the complete lists, so this has to precede the
    // cut of list 0.
    if (n1 > 1 && n1 == n0 && std::equal(l0, l0 + n0, l1)) std::swap(l1[0], l1[1]);
    // In the example of POC 8, list 0 of 4, 0, 12, 16 keeps two entries, while list 1 keeps all
    // four.
    int32_t kept = 0;
    while (kept < n0 && l0[kept]->poc <= poc) ++kept;
    if (kept > 0) n0 = kept;
    if (isolated_gops) ref_limit_list1(l0, n0, l1, &n1);
  }
  const int32_t base = frame ? 0 : 2;
  s->list_counts[base] = n0;
  s->list_counts[base + 1] = n1;
}

namespace {

// Luma weight and offset of a fade from the picture's and the reference's mean and deviation
// (log2 denominator 5). The offset comes in sample units of the depth and is carried in 8-bit
// units (`shift` = depth - 8, rounded); both are clamped to what the slice header can carry.
void fade_luma_weight(int32_t m, int32_t d, int32_t rm, int32_t rd, int32_t shift, int32_t* w,
                      int32_t* o) {
  // 32 is a weight of one. A deviation of 10 against 20 gives (320 + 10) / 20 = 16, one half; a
  // flat reference has no usable ratio and keeps 32.
  const int32_t wt = rd == 0 ? 32 : int32_t(((int64_t(d) << 5) + rd / 2) / rd);
  const int64_t t = (int64_t(m) << 5) - int64_t(rm) * wt;
  // With means 60 and 100 and weight 16, t = 1920 - 1600 = 320 and the offset is 10. Negative
  // values are negated before the shift, so halves round away from zero on both sides.
  int64_t off = t >= 0 ? (t + 16) >> 5 : -((16 - t) >> 5);
  if (shift > 0) {
    // At 10 bits the shift is 2: an offset of 10 becomes (10 + 2) >> 2 = 3, and -10 becomes -3.
    const int64_t half = int64_t(1) << (shift - 1);
    off = off >= 0 ? (off + half) >> shift : -((half - off) >> shift);
  }
  *w = std::clamp(wt, -64, 127);
  *o = int32_t(std::clamp<int64_t>(off, -128, 127));
}

template <typename P>
void estimate_weights(CodingPicture* pic, PictureView* r, int32_t list, int32_t index,
                      int32_t bit_depth_luma, int32_t bit_depth_chroma) {
  const uint32_t f = (pic->flags & kPicFrame) ? 0 : 1;
  // The table holds 32 entries per list, so list 1 starts at 32.
  const int32_t k = 32 * list + index;
  WeightedPredTable& t = pic->weights;
  const bool fade = pic->verdict == 2;
  auto measure = [&](const P* plane, const PlaneGeometry* g, int32_t* mean, int32_t* dev,
                     int32_t step) {
    *mean = *dev = 0;
    if (plane == nullptr || g == nullptr) return;
    if constexpr (sizeof(P) == 1) {
      wp_measure_plane(plane, g, f, mean, dev, step);
    } else {
      wp_measure_plane_hbd(plane, g, f, mean, dev, step);
    }
  };
  const P* in_y;
  const P* in_c[2];
  P* ref_y;
  P* ref_c[2];
  P* wy;
  P* wc[2];
  if constexpr (sizeof(P) == 1) {
    in_y = pic->plane_y, in_c[0] = pic->plane_cb, in_c[1] = pic->plane_cr;
    ref_y = r->y, ref_c[0] = r->cb, ref_c[1] = r->cr;
    wy = r->weighted_y, wc[0] = r->weighted_cb, wc[1] = r->weighted_cr;
  } else {
    in_y = pic->plane_y16, in_c[0] = pic->plane_cb16, in_c[1] = pic->plane_cr16;
    ref_y = r->y16, ref_c[0] = r->cb16, ref_c[1] = r->cr16;
    wy = r->weighted_y16, wc[0] = r->weighted_cb16, wc[1] = r->weighted_cr16;
  }
  // Offsets are carried in 8-bit units; higher depths apply them scaled (as a decoder does).
  const int32_t ly = bit_depth_luma - 8, lc = bit_depth_chroma - 8;
  int32_t m = 0, d = 0;
  measure(in_y, pic->luma_geometry, &m, &d, 4);
  int32_t w = 32, o = 0;
  // The reference's mean and deviation were stored when it was finished. Without a fade verdict
  // the entry still gets written, with the neutral weight 32 and offset 0.
  if (fade) fade_luma_weight(m, d, r->statistics[0], r->statistics[1], ly, &w, &o);
  t.luma_weight[k] = w;
  t.luma_offset[k] = o;
  // The luma prediction is weighted by the macroblock coder from the table; the working luma
  // copy serves the motion search and equals exactly what the header announces.
  if ((w != 32 || o != 0) && wy != nullptr && ref_y != nullptr) {
    if constexpr (sizeof(P) == 1) {
      wp_weight_plane(ref_y, wy, r->luma_geometry, f, w, o, 16, 5);
      r->work_y = wy;
    } else {
      // The 8-bit offset is scaled back to the sample depth: 3 becomes 12 at 10 bits, with samples
      // limited to 1023. It is multiplied because the offset may be negative.
      wp_weight_plane_hbd(ref_y, wy, r->luma_geometry, f, w, o * (1 << ly), 16, 5,
                          (1 << bit_depth_luma) - 1);
      r->work_y16 = wy;
    }
    pic->weights_used = 1;
  }
  for (int c = 0; c < 2; ++c) {
    int32_t* offs = c == 0 ? t.cb_offset : t.cr_offset;
    int32_t* wts = c == 0 ? t.cb_weight : t.cr_weight;
    // Chroma keeps a weight of 1 with a shift of 0, so a fade changes it by an offset alone. At 10
    // bits, means of 520 and 504 differ by 16, which is stored as (16 + 2) >> 2 = 4 and applied as
    // 16.
    wts[k] = 1;
    offs[k] = 0;
    if (in_c[c] == nullptr || ref_c[c] == nullptr) continue;
    int32_t cm = 0, cd = 0;
    measure(in_c[c], pic->chroma_geometry, &cm, &cd, 2);
    int32_t off = fade ? cm - r->statistics[2 + c] : 0;
    if (lc > 0) {
      const int32_t half = 1 << (lc - 1);
      off = off >= 0 ? (off + half) >> lc : -((half - off) >> lc);
    }
    off = std::clamp(off, -128, 127);
    offs[k] = off;
    if (off == 0 || wc[c] == nullptr) continue;
    if constexpr (sizeof(P) == 1) {
      wp_weight_plane(ref_c[c], wc[c], r->chroma_geometry, f, 1, off, 0, 0);
      (c == 0 ? r->work_cb : r->work_cr) = wc[c];
    } else {
      wp_weight_plane_hbd(ref_c[c], wc[c], r->chroma_geometry, f, 1, off * (1 << lc), 0, 0,
                          (1 << bit_depth_chroma) - 1);
      (c == 0 ? r->work_cb16 : r->work_cr16) = wc[c];
    }
    pic->weights_used = 1;
  }
}

}  // namespace

void ref_estimate_weights(CodingPicture* pic, PictureView* ref, int32_t list, int32_t index) {
  estimate_weights<uint8_t>(pic, ref, list, index, 8, 8);
}

void ref_estimate_weights_hbd(CodingPicture* pic, PictureView* ref, int32_t list, int32_t index,
                              int32_t bit_depth_luma, int32_t bit_depth_chroma) {
  estimate_weights<uint16_t>(pic, ref, list, index, bit_depth_luma, bit_depth_chroma);
}

void ref_build_slice_lists(RefPictureStore* s, CodingPicture* pic) {
  const EncoderParams* p = s->analysis->params;
  const bool field = (pic->flags & kPicFrame) == 0;
  const bool b = pic->type == kPictureB || pic->type == kPictureBR;
  const int32_t base = field ? 2 : 0;
  const int32_t set = field ? 1 : 0;
  for (int32_t& c : pic->list_counts) c = 0;
  pic->weights_used = 0;
  if (pic->type == kPictureI) return;
  for (int32_t l = 0; l < 2; ++l) {
    int32_t count = s->list_counts[base + l];
    if (l == 1 && !b) count = 0;
    // Constrained B pictures keep one reference frame per list, which for field pictures means two
    // fields.
    if (b && p->ConstrainedME) count = std::min(count, field ? 2 : 1);
    const RefPicList& src = field ? s->field_lists[l] : s->frame_lists[l];
    for (int32_t i = 0; i < count; ++i) pic->ref_lists[2 * set + l].views[i] = src.views[i];
    pic->list_counts[2 * set + l] = count;
  }
  // Each frame entry becomes two field entries: frames A, B give A top, A bottom, B top, B bottom
  // in one pair of lists and the bottom fields first in the other, with the counts doubled.
  if (!field && s->mbaff) {
    for (int32_t l = 0; l < 2; ++l) {
      const int32_t count = pic->list_counts[l];
      for (int32_t i = 0; i < count; ++i) {
        PictureBuffer* buf = pic->ref_lists[l].views[i]->buffer;
        pic->ref_lists[2 + l].views[2 * i] = buf->top_view;
        pic->ref_lists[2 + l].views[2 * i + 1] = buf->bottom_view;
        pic->ref_lists[4 + l].views[2 * i] = buf->bottom_view;
        pic->ref_lists[4 + l].views[2 * i + 1] = buf->top_view;
      }
      pic->list_counts[2 + l] = pic->list_counts[4 + l] = 2 * count;
    }
  }
  // The reset covers the lists filled above and comes before any weighting, since a reference may
  // still point at copies weighted for an earlier picture.
  const int32_t sets = field ? 1 : (s->mbaff ? 3 : 1);
  for (int32_t k = 0; k < sets; ++k) {
    const int32_t sk = field ? 1 : k;
    for (int32_t l = 0; l < 2; ++l)
      for (int32_t i = 0; i < pic->list_counts[2 * sk + l]; ++i)
        reset_working_planes(pic->ref_lists[2 * sk + l].views[i]);
  }
  if (pic->type != kPictureP || s->mbaff || !s->analysis->pps->weighted_pred_flag) return;
  const int32_t sk = field ? 1 : 0;
  for (int32_t i = 0; i < pic->list_counts[2 * sk]; ++i) {
    PictureView* r = pic->ref_lists[2 * sk].views[i];
    if (s->hbd) {
      ref_estimate_weights_hbd(pic, r, 0, i, s->bit_depth_luma, s->bit_depth_chroma);
    } else {
      ref_estimate_weights(pic, r, 0, i);
    }
    // Padding follows the working pointers, so a freshly weighted copy gets its border here. An
    // unweighted reference merely has the same border values written again.
    ref_pad_view(r, s);
  }
}

void ref_prepare_lists(RefPictureStore* s, PictureView* v, CodingPicture* pic) {
  ref_init_lists(s, pic->type, pic->flags, pic->poc, s->analysis->params->IsolatedGops);
  ref_set_view_ids(v, pic->type, pic->poc, pic->frame_num, pic->idr_pic_id);
  // From here on ref_current_picture can return the view.
  v->flags |= kPicReleased;
  ref_build_slice_lists(s, pic);
}

// Expects the new picture to be marked and counted already. If that exceeds the maximum, the
// reference with the lowest frame_num loses its marking; the remaining ones are left in `sorted`
// by descending POC.
void ref_sliding_window(RefPictureStore* s, uint32_t flags) {
  const bool frame = (flags & kPicFrame) != 0;
  int32_t n = 0;
  if (frame) {
    for (int32_t i = 0; i < s->buffer_count; ++i) {
      PictureView* v = &s->frame_views[i];
      if (marked(v) && v->poc >= 0) s->sorted[n++] = v;
    }
  } else {
    for (int32_t i = 0; i < 2 * s->buffer_count; ++i) {
      PictureView* v = &s->field_views[i];
      if (marked(v) && v->poc >= 0) s->sorted[n++] = v;
    }
  }
  sort_views(s->sorted, n, ref_cmp_frame_num_asc);
  if (s->references > s->maximum && n > 0) {
    int32_t drop = 1;
    // Two fields of one buffer go together: with a maximum of 8, the ninth field drops a pair and
    // leaves 7, so the second field of the new frame fits without another eviction. A field whose
    // partner is not marked goes alone.
    if (!frame && n > 1 && s->sorted[1]->buffer == s->sorted[0]->buffer) drop = 2;
    for (int32_t i = 0; i < drop; ++i)
      s->sorted[i]->flags &= ~uint32_t(kPicReleased | kPicShortTermReference);
    s->references -= drop;
    s->frames -= 1;
    std::memmove(s->sorted, s->sorted + drop, sizeof(PictureView*) * size_t(n - drop));
    n -= drop;
  }
  sort_views(s->sorted, n, ref_cmp_poc_desc);
}

// Stores luma mean and deviation in 0 and 1, the chroma means in 2 and 3 and their deviations in 4
// and 5. The sampling steps equal those used on the input picture in estimate_weights, so that the
// two sides can be compared.
void ref_measure_view(PictureView* v, int32_t bit_depth_luma, int32_t bit_depth_chroma) {
  const uint32_t f = (v->flags & kPicFrame) ? 0 : 1;
  int32_t* st = v->statistics;
  if (std::max(bit_depth_luma, bit_depth_chroma) > 8) {
    if (v->y16) wp_measure_plane_hbd(v->y16, v->luma_geometry, f, &st[0], &st[1], 4);
    if (v->cb16) wp_measure_plane_hbd(v->cb16, v->chroma_geometry, f, &st[2], &st[4], 2);
    if (v->cr16) wp_measure_plane_hbd(v->cr16, v->chroma_geometry, f, &st[3], &st[5], 2);
  } else {
    if (v->y) wp_measure_plane(v->y, v->luma_geometry, f, &st[0], &st[1], 4);
    if (v->cb) wp_measure_plane(v->cb, v->chroma_geometry, f, &st[2], &st[4], 2);
    if (v->cr) wp_measure_plane(v->cr, v->chroma_geometry, f, &st[3], &st[5], 2);
  }
}

// Extends the edge samples into the border. `field` is 0 or 1 and serves as a shift: a field has
// half the lines at twice the step, so padding one field leaves the rows of the other alone.
template <typename P>
static void pad_plane(P* origin, const PlaneGeometry* g, uint32_t field) {
  if (origin == nullptr || g == nullptr) return;
  const int32_t b = int32_t(g->border), w = int32_t(g->width);
  const int32_t lines = int32_t(g->height >> field);
  const ptrdiff_t step = ptrdiff_t(g->stride) << field;
  for (int32_t y = 0; y < lines; ++y) {
    P* row = origin + y * step;
    const P l = row[0], r = row[w - 1];
    for (int32_t i = 1; i <= b; ++i) {
      row[-i] = l;
      row[w - 1 + i] = r;
    }
  }
  // Whole rows with both side borders are copied, so the sides must be filled first; this is what
  // fills the corners.
  const size_t bytes = size_t(w + 2 * b) * sizeof(P);
  const P* first = origin - b;
  const P* last = origin + (lines - 1) * step - b;
  // Two border heights above and below the frame: a field view reaches them at twice the step.
  const int32_t rows = b << (1 - field);
  const CopyBytesFn copy = g_copy_bytes_fn.load(std::memory_order_relaxed);
  for (int32_t i = 1; i <= rows; ++i) {
    copy(origin - b - i * step, first, bytes);
    copy(origin + (lines - 1 + i) * step - b, last, bytes);
  }
}

void ref_pad_plane(uint8_t* origin, const PlaneGeometry* g, uint32_t field) {
  pad_plane(origin, g, field);
}
void ref_pad_plane_hbd(uint16_t* origin, const PlaneGeometry* g, uint32_t field) {
  pad_plane(origin, g, field);
}

void ref_pad_view(PictureView* v, const RefPictureStore* s) {
  const uint32_t f = (v->flags & kPicFrame) ? 0 : 1;
  if (s->hbd) {
    ref_pad_plane_hbd(v->work_y16, v->luma_geometry, f);
    ref_pad_plane_hbd(v->work_cb16, v->chroma_geometry, f);
    ref_pad_plane_hbd(v->work_cr16, v->chroma_geometry, f);
  } else {
    ref_pad_plane(v->work_y, v->luma_geometry, f);
    ref_pad_plane(v->work_alpha, v->luma_geometry, f);
    ref_pad_plane(v->work_cb, v->chroma_geometry, f);
    ref_pad_plane(v->work_cr, v->chroma_geometry, f);
  }
}

// Turns a coded picture into a reference; a null view or a non-reference picture is left as it is,
// neither measured nor padded. Marking and counting come before the sliding window, which compares
// the count with the maximum.
void ref_finish_picture(RefPictureStore* s, PictureView* v) {
  if (v == nullptr || !(v->flags & kPicReference)) return;
  v->flags |= kPicShortTermReference;
  s->references += 1;
  const bool frame = (v->flags & kPicFrame) != 0;
  // A field pair counts as one frame, added when its second field is finished.
  if (frame || !(v->flags & kPicFirstField)) s->frames += 1;
  if (frame && s->mbaff) ref_copy_ids_to_fields(v);
  ref_sliding_window(s, v->flags);
  ref_measure_view(v, s->bit_depth_luma, s->bit_depth_chroma);
  ref_pad_view(v, s);
}

PictureView* ref_current_picture(RefPictureStore* s) {
  if (!s->valid) return nullptr;
  if (s->field_coding) {
    // Slots 4 and 5 both lead to 4. The pair is handed out through its first field, and not before
    // the second field carries the released bit.
    const int32_t first = s->current & ~1;
    PictureView* second = &s->field_views[first + 1];
    return (second->flags & kPicReleased) ? &s->field_views[first] : nullptr;
  }
  PictureView* v = &s->frame_views[s->current];
  return (v->flags & kPicReleased) ? v : nullptr;
}
