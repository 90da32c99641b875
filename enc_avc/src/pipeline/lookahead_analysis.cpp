/*
 * Compares the top field of a lookahead picture with the previous picture, macroblock by
 * macroblock, and condenses the result into five sums and a verdict. Each inner macroblock is
 * packed once, measured for intra cost, then searched in the previous plane and, if there is one,
 * in the weighted copy. The vector array is shared state: a search seeds itself from the left,
 * upper and upper-left results, so blocks must be done in raster order or, in the 16-bit row jobs,
 * with each row staying behind the one above. The ring's search context is used directly in the
 * 8-bit path and copied per row in the 16-bit path.
 */
#include "pipeline/lookahead_analysis.h"

#include <algorithm>
#include <cstdlib>

#include "kernels/copy.h"
#include "kernels/cpu.h"
#include "kernels/mad.h"
#include "pipeline/thread_pool.h"
#include "platform/event.h"

namespace {

// One fixed QP for the search costs, so sums of different pictures can be compared with each
// other.
constexpr int32_t kLookaheadQp = 25;

// Picks the kernel tables by sample type, so the templates below are written once for 8-bit and
// 16-bit planes. Until a table has been installed, the plain C table serves.
template <typename T>
struct Kernels;
template <>
struct Kernels<uint8_t> {
  static const CopyTable* copy() {
    const CopyTable* t = g_copy.load(std::memory_order_relaxed);
    return t != nullptr ? t : &copy_table_c;
  }
  static const MadTable* mad() {
    const MadTable* t = g_mad.load(std::memory_order_relaxed);
    return t != nullptr ? t : &mad_table_c;
  }
};
template <>
struct Kernels<uint16_t> {
  static const CopyHbdTable* copy() {
    const CopyHbdTable* t = g_copy_hbd.load(std::memory_order_relaxed);
    return t != nullptr ? t : &copy_hbd_table_c;
  }
  static const MadHbdTable* mad() {
    const MadHbdTable* t = g_mad_hbd.load(std::memory_order_relaxed);
    return t != nullptr ? t : &mad_hbd_table_c;
  }
};

// Packs the 16x16 block of field macroblock (x, y) of the top field and answers its deviation
// from the 4x4 means.
template <typename T>
uint32_t pack_block(const T* origin, const PlaneGeometry* g, int32_t x, int32_t y, T* block) {
  // Doubling the stride skips the other field's lines, so field macroblock row y starts at frame
  // row 32 * y; row 2 starts at frame row 64.
  const int64_t field_stride = int64_t{g->stride} * 2;
  const T* src = origin + int64_t{16} * y * field_stride + int64_t{16} * x;
  Kernels<T>::copy()->width[2].strided(block, src, 16, static_cast<int32_t>(field_stride), 16);
  return Kernels<T>::mad()->slot[0](block);
}

template <typename T>
const T* luma_of(const LookaheadSlot* slot);
template <>
const uint8_t* luma_of<uint8_t>(const LookaheadSlot* slot) {
  return slot->y;
}
template <>
const uint16_t* luma_of<uint16_t>(const LookaheadSlot* slot) {
  return slot->y16;
}

template <typename T>
int32_t measure_intra(LookaheadSlot* slot) {
  const PlaneGeometry* mb = slot->mb_geometry;
  const PlaneGeometry* g = slot->luma_geometry;
  const int32_t columns = static_cast<int32_t>(mb->width);
  const int32_t field_rows = static_cast<int32_t>(mb->height) / 2;
  alignas(64) T block[256];
  int64_t intra = 0;
  const T* origin = luma_of<T>(slot);
  // The outermost macroblocks are left out, so fewer than three field rows leave nothing to
  // measure and the sums are 0.
  if (field_rows >= 3 && origin != nullptr) {
    for (int32_t y = 1; y <= field_rows - 2; ++y)
      for (int32_t x = 1; x <= columns - 2; ++x) intra += pack_block(origin, g, x, y, block);
  }
  const int32_t v = static_cast<int32_t>(std::min<int64_t>(intra, INT32_MAX));
  slot->sums[kSumIntra] = v;
  slot->sums[kSumInter] = 0;
  slot->sums[kSumWeightedInter] = 0;
  // The best sums repeat the intra sum because put_frame compares them with those of the next
  // picture when that one looks like a scene cut. Unlike in analyse_mb, no 512 is added per block.
  slot->sums[kSumBest] = v;
  slot->sums[kSumBestWeighted] = v;
  // Clears the MMX state the kernels may leave, so later floating-point code works.
  cpu_emms();
  return kVerdictNormal;
}

// Adds a candidate clamped into the search window unless an earlier one lies within 2 samples
// in both components.
void la_add_search_candidate(MotionSearchContext* c, MvPoint* list, int32_t x, int32_t y) {
  // Clamping comes before the duplicate test, so two seeds pushed onto the same window edge count
  // as one.
  x = std::clamp(x, c->min_x, c->max_x);
  y = std::clamp(y, c->min_y, c->max_y);
  // Starts at 1 because entry 0 is reserved for the predictor. search_mb adds up to three seeds,
  // so the list needs room for at least four entries.
  for (int32_t i = 1; i < c->candidate_count; ++i)
    if (std::abs(list[i].x - x) <= 2 && std::abs(list[i].y - y) <= 2) return;
  list[c->candidate_count++] = MvPoint{static_cast<int16_t>(x), static_cast<int16_t>(y)};
}

template <typename T>
int32_t search_mb(MotionSearchContext* c, MvPoint* candidates, MvPoint* entry, int32_t columns,
                  const T* block, const T* reference, int32_t x, int32_t y) {
  const PlaneGeometry* g = c->geometry;
  // The window may reach half the border outside the picture. With width 720, border 32 and range
  // 32, column 43 gets max_x = 720 + 16 - 19 - 688 = 29: the block then ends at sample 732, three
  // short of the last one at 735.
  const int32_t b = static_cast<int32_t>(g->border) >> 1;
  const int32_t width = static_cast<int32_t>(g->width);
  const int32_t field_height = static_cast<int32_t>(g->height) >> 1;
  const int32_t r = static_cast<int32_t>(c->range);
  // Lines of one field lie two frame lines apart, so half the range covers the same picture
  // height.
  const int32_t rv = r >> 1;
  c->min_x = std::max(-r, 3 - b - 16 * x);
  c->max_x = std::min(width + b - 19 - 16 * x, r);
  c->min_y = std::max(-rv, 3 - b - 16 * y);
  c->max_y = std::min(field_height + b - 19 - 16 * y, rv);
  me_set_reference(c, kLookaheadQp, 1);
  me_set_block(c, 16 * x, 16 * y, 16, 16, 0);
  c->pred_x = 0;
  c->pred_y = 0;
  c->exit_threshold = 0;
  c->grid_flag = 0;
  c->candidates = candidates;
  c->candidate_count = 1;  // entry 0 receives the predictor
  // Valid for x and y of at least 1, which the callers' loops ensure.
  const MvPoint* left = entry - 1;
  const MvPoint* up = entry - columns;
  const MvPoint* up_left = entry - columns - 1;
  // Column 0 and row 0 are not searched and hold no vectors, so fixed seeds stand in for them. The
  // three fixed seeds differ by more than 2 in some component, so the duplicate test keeps them
  // apart.
  if (x == 1)
    la_add_search_candidate(c, candidates, 3, 0);
  else
    la_add_search_candidate(c, candidates, left->x, left->y);
  if (y == 1)
    la_add_search_candidate(c, candidates, 0, 3);
  else
    la_add_search_candidate(c, candidates, up->x, up->y);
  if (y == 1 || x == 1)
    la_add_search_candidate(c, candidates, 0, -3);
  else
    la_add_search_candidate(c, candidates, up_left->x, up_left->y);
  MvPoint best{0, 0};
  uint32_t sad;
  if constexpr (sizeof(T) == 1)
    sad = me_search_block(c, block, reference, &best);
  else
    sad = me_search_block_hbd(c, block, reference, &best);
  *entry = best;
  c->candidates = nullptr;
  c->candidate_count = 0;
  // A SAD of 1000 costs 744, and one of 200 costs 1, so a perfect match never counts as zero.
  const int64_t v = int64_t{sad} - 256;
  return static_cast<int32_t>(std::clamp<int64_t>(v, 1, INT32_MAX));
}

// The five additions of one field macroblock.
template <typename T>
void analyse_mb(MotionSearchContext* c, MvPoint* candidates, MvPoint* vectors, int32_t columns,
                const LookaheadSlot* slot, const T* previous, const T* weighted, int32_t x,
                int32_t y, int64_t sums[5]) {
  alignas(64) T block[256];
  const int64_t m = pack_block(luma_of<T>(slot), slot->luma_geometry, x, y, block);
  MvPoint* entry = vectors + int64_t{y} * columns + x;
  const int64_t cost = search_mb(c, candidates, entry, columns, block, previous, x, y);
  // The same pointer for both references means no weighted copy was made, and the first cost
  // serves twice. Otherwise the second search overwrites the vector, so neighbours are seeded from
  // the weighted result.
  int64_t cost_w = cost;
  if (weighted != previous)
    cost_w = search_mb(c, candidates, entry, columns, block, weighted, x, y);
  // The best cost is capped at m + 1024 while intra gets m + 512. A block with m = 1000 adds 1512
  // to intra and at most 2024 to best, so it pulls towards a scene cut once its search cost
  // exceeds 1512.
  sums[kSumIntra] += m + 512;
  sums[kSumInter] += cost;
  sums[kSumWeightedInter] += cost_w;
  sums[kSumBest] += std::min(m + 1024, cost);
  sums[kSumBestWeighted] += std::min(m + 1024, cost_w);
}

void signal(PlatEvent* e) {
  // A null event is allowed, for rows that run without anyone waiting on them.
  if (e != nullptr) plat_event_set(e);
}

int32_t clamp_sum(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

template <typename T>
void prepare_context(LookaheadRing* ring, MotionSearchContext* c) {
  c->geometry = &ring->luma_geometry;
  c->pred_x = 0;
  c->pred_y = 0;
  c->exit_threshold = 0;
}

}  // namespace

int32_t la_verdict_from_sums(const int32_t sums[5]) {
  const int64_t intra = sums[kSumIntra];
  // A scene cut needs intra to be cheaper than both best sums: 1000 against 1100 and 1050
  // qualifies, against 1100 and 990 it does not.
  if (intra < std::min(sums[kSumBest], sums[kSumBestWeighted])) return kVerdictSceneCut;
  const int64_t k = std::min(sums[kSumWeightedInter], sums[kSumInter]);
  // Inter prediction must win by a factor of 1.5 to count as correlated. With k = 1000, an intra
  // sum of 1500 gives normal or fade and 1400 gives low correlation. k is 64-bit, so the product
  // cannot overflow.
  if (intra >= (24 * k) / 16)
    return sums[kSumWeightedInter] < sums[kSumInter] ? kVerdictFade : kVerdictNormal;
  return kVerdictLowCorrelation;
}

int32_t la_measure_intra(LookaheadSlot* slot) { return measure_intra<uint8_t>(slot); }
int32_t la_measure_intra_hbd(LookaheadSlot* slot) { return measure_intra<uint16_t>(slot); }

int32_t la_search_mb(MotionSearchContext* c, MvPoint* candidates, MvPoint* entry, int32_t columns,
                     const uint8_t* block, const uint8_t* reference, int32_t x, int32_t y) {
  return search_mb(c, candidates, entry, columns, block, reference, x, y);
}

int32_t la_search_mb_hbd(MotionSearchContext* c, MvPoint* candidates, MvPoint* entry,
                         int32_t columns, const uint16_t* block, const uint16_t* reference,
                         int32_t x, int32_t y) {
  return search_mb(c, candidates, entry, columns, block, reference, x, y);
}

int32_t la_analyse_picture(LookaheadRing* ring, LookaheadSlot* slot, const uint8_t* previous,
                           const uint8_t* weighted) {
  MotionSearchContext* c = &ring->search;
  prepare_context<uint8_t>(ring, c);
  const int32_t columns = static_cast<int32_t>(ring->mb_geometry.width);
  const int32_t field_rows = static_cast<int32_t>(ring->mb_geometry.height) / 2;
  // The start values make a picture without inner macroblocks come out as normal: 1 is not below
  // 0, and 1 >= 24 / 16 holds in integer division.
  int64_t sums[5] = {1, 1, 1, 0, 0};
  // Raster order is required, as each search reads the vectors of the left and upper neighbours.
  for (int32_t y = 1; y <= field_rows - 2; ++y)
    for (int32_t x = 1; x <= columns - 2; ++x)
      analyse_mb(c, ring->candidates, ring->vectors, columns, slot, previous, weighted, x, y, sums);
  for (int i = 0; i < 5; ++i) slot->sums[i] = clamp_sum(sums[i]);
  cpu_emms();
  return la_verdict_from_sums(slot->sums);
}

int32_t la_analyse_row_job_hbd(void* record) {
  LookaheadRowJob* job = static_cast<LookaheadRowJob*>(record);
  const LookaheadSlot* slot = job->slot;
  const int32_t columns = static_cast<int32_t>(slot->mb_geometry->width);
  MotionSearchContext* c = &job->search;
  c->geometry = slot->luma_geometry;
  c->pred_x = 0;
  c->pred_y = 0;
  c->exit_threshold = 0;
  // Without inner columns the row still has to publish its progress, or the row below would wait
  // for ever.
  if (columns < 3) {
    job->sums[kSumIntra] = 1;
    job->sums[kSumBest] = 0;
    job->sums[kSumBestWeighted] = 0;
    job->sums[kSumInter] = 1;
    job->sums[kSumWeightedInter] = 1;
    job->progress.store(columns + 64, std::memory_order_release);
    signal(job->progress_event);
    return 0;
  }
  // The vector array starts at field row 0; the row's search reads the row above.
  MvPoint* vectors = job->vector_row - int64_t{job->row} * columns;
  int64_t sums[5] = {1, 1, 1, 0, 0};
  for (int32_t x = 1; x <= columns - 2; ++x) {
    if (job->upper != nullptr) {
      // The search at x reads the vectors above and above-left, so the upper row must have
      // finished column x. The acquire load pairs with the release store and makes those vectors
      // visible. The loop tests again after each wake-up, since a signal does not say which column
      // was reached.
      while (job->upper->progress.load(std::memory_order_acquire) < x)
        plat_event_wait(job->upper->progress_event);
    }
    analyse_mb(c, job->candidates, vectors, columns, slot, job->previous_plane, job->weighted_plane,
               x, job->row, sums);
    // Stored before the signal, so a woken row finds the new value. Both searches of the block are
    // done by now, so its vector is final.
    job->progress.store(x, std::memory_order_release);
    signal(job->progress_event);
  }
  for (int i = 0; i < 5; ++i) job->sums[i] = clamp_sum(sums[i]);
  // Larger than any column, so the row below no longer waits on this one.
  job->progress.store(columns + 64, std::memory_order_release);
  signal(job->progress_event);
  return 0;
}

int32_t la_analyse_picture_hbd(LookaheadRing* ring, LookaheadSlot* slot, const uint16_t* previous,
                               const uint16_t* weighted, ThreadPool* pool) {
  prepare_context<uint16_t>(ring, &ring->search);
  const int32_t columns = static_cast<int32_t>(ring->mb_geometry.width);
  const int32_t field_rows = static_cast<int32_t>(ring->mb_geometry.height) / 2;
  // Negative for very small pictures, in which case none of the loops below run.
  const int32_t rows = std::min(field_rows - 2, ring->row_job_count);
  int64_t sums[5] = {0, 0, 0, 0, 0};
  int32_t made = 0;
  bool events_ok = true;
  // Sets up each row before the first job starts, because a running job reads the progress and
  // event of the row above.
  for (int32_t r = 0; r < rows; ++r) {
    LookaheadRowJob* job = &ring->row_jobs[r];
    job->slot = slot;
    job->previous_plane = previous;
    job->weighted_plane = weighted;
    // Each row needs its own copy, as search_mb keeps the window and candidate list of the current
    // block in it.
    job->search = ring->search;
    job->vector_row = ring->vectors + int64_t{r + 1} * columns;
    job->row = r + 1;
    job->progress.store(0, std::memory_order_relaxed);
    for (int32_t& s : job->sums) s = 0;
    job->upper = r > 0 ? &ring->row_jobs[r - 1] : nullptr;
    job->progress_event = plat_event_create(false, false);
    job->done_event = plat_event_create(false, false);
    if (job->progress_event == nullptr || job->done_event == nullptr) {
      events_ok = false;
      made = r + 1;
      break;
    }
    made = r + 1;
  }
  if (events_ok) {
    // Top row first: when the rows run inline, a row started before its upper neighbour had
    // finished would wait for ever.
    for (int32_t r = 0; r < rows; ++r) {
      LookaheadRowJob* job = &ring->row_jobs[r];
      if (pool != nullptr) {
        Job j{la_analyse_row_job_hbd, job, job->done_event, 0};
        pool_submit_job(pool, &j);
      } else {
        la_analyse_row_job_hbd(job);
        plat_event_set(job->done_event);
      }
    }
    // The sums are read and the events closed after this point, so no job may still be running.
    for (int32_t r = 0; r < rows; ++r) plat_event_wait(ring->row_jobs[r].done_event);
  } else {
    // Without events the rows run here, one after the other.
    for (int32_t r = 0; r < rows; ++r) {
      LookaheadRowJob* job = &ring->row_jobs[r];
      PlatEvent* pe = job->progress_event;
      PlatEvent* de = job->done_event;
      job->progress_event = nullptr;
      job->done_event = nullptr;
      job->upper = nullptr;
      la_analyse_row_job_hbd(job);
      job->progress_event = pe;
      job->done_event = de;
    }
  }
  for (int32_t r = 0; r < made; ++r) {
    LookaheadRowJob* job = &ring->row_jobs[r];
    if (job->progress_event != nullptr) plat_event_close(job->progress_event);
    if (job->done_event != nullptr) plat_event_close(job->done_event);
    job->progress_event = nullptr;
    job->done_event = nullptr;
  }
  for (int32_t r = 0; r < rows; ++r)
    for (int i = 0; i < 5; ++i) sums[i] += ring->row_jobs[r].sums[i];
  // Adds to what the slot holds, so it relies on the zeros from fill_slot_fields; a second call on
  // the same slot would count the picture twice.
  for (int i = 0; i < 5; ++i) slot->sums[i] = clamp_sum(int64_t{slot->sums[i]} + sums[i]);
  cpu_emms();
  return la_verdict_from_sums(slot->sums);
}
