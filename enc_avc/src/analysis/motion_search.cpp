/*
 * Finds the full-sample vector of a 16x16, 16x8, 8x16 or 8x8 block by SAD plus a tabulated vector
 * cost. Tables are built once and shared; a context is initialised with them, then given its QP
 * and field flag, then its block, since the block call picks the cost row with the QP already set.
 * The search clips the window, tests start points and possibly a coarse grid, and refines the best
 * with an octagon or diamond walk unless a point was good enough to stop. The 8-bit and 16-bit
 * entry points share one template.
 */
#include "analysis/motion_search.h"

#include <algorithm>

#include "analysis/analysis_context.h"
#include "bitstream/bit_writer.h"
#include "common/aligned_alloc.h"

// The points run around the ring, with the four tips at even indices and the diagonals at odd
// ones. pattern_walk relies on this order to choose which points to test next.
const int8_t OctagonPattern[8][2] = {{0, 2},  {-1, 1}, {-2, 0}, {-1, -1},
                                     {0, -2}, {1, -1}, {2, 0},  {1, 1}};
// The first four points also run around a ring, as diamond_walk needs. The centre comes last and
// is left out of the walks.
const int8_t SmallDiamond[5][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}, {0, 0}};
// Weights in 1/256 of the vector bits: about 0.80, 0.75, 0.60 and none.
const uint32_t MvCostMultiplier[kMvCostClassCount] = {205, 192, 154, 0};

namespace {

// The widest range the builder accepts; a row then spans 4 x 2047 + 1 bytes.
constexpr int32_t kMaxCostRange = 2047;

// Cost row of a context without tables: no vector cost at any difference the builder's widest
// range allows.
constexpr uint8_t kZeroCostRow[4 * kMaxCostRange + 1] = {};
// Points at the middle of the array, so that differences from -4094 to 4094 can index it directly.
const uint8_t* zero_cost_row() { return kZeroCostRow + 2 * kMaxCostRange; }

}  // namespace

// Length of the signed Exp-Golomb code of k full samples, which is 4k in quarter samples. Both
// signs have the same length, so one value serves k and -k. Examples are 7 bits for k = 1 (x = 8)
// and 17 for k = 32 (x = 256), where the high byte is looked up and 16 added. Zero is separate
// because x would be 0.
uint32_t me_full_sample_mv_bits(int32_t k) {
  if (k == 0) return 1;
  const uint32_t x = 8u * static_cast<uint32_t>(k < 0 ? -k : k);  // codeNum + 1 of 4k
  return x <= 255u ? ue_length_table[x] : ue_length_table[(x >> 8) & 255u] + 16u;
}

bool me_build_cost_tables(MvCostTables* t, const PlaneGeometry* luma, int32_t range) {
  *t = MvCostTables{};
  // Every failure leaves the tables empty. They are cleared without freeing, so tables already
  // built must be freed before building again.
  if (luma == nullptr || range < 1 || range > kMaxCostRange) return false;
  // A vector and its predictor can each lie range away from zero, so a row covers differences up
  // to 2 * range both ways: 65 bytes for range 16.
  const uint32_t row_len = 4u * static_cast<uint32_t>(range) + 1u;
  uint8_t* block = static_cast<uint8_t*>(mem_alloc_aligned(row_len * kMvCostRowCount));
  if (block == nullptr) return false;
  t->row_block = block;
  t->range = range;
  for (int32_t qp = 0; qp < kMvCostQpCount; ++qp) {
    const uint32_t lambda = static_cast<uint32_t>(g_motion_lambda[motion_lambda_index(qp)]);
    for (int32_t cls = 0; cls < kMvCostClassCount; ++cls) {
      const int32_t index = 4 * qp + cls;
      uint8_t* centre = block + static_cast<uint32_t>(index) * row_len + 2u * range;
      const uint32_t m = MvCostMultiplier[cls];
      for (int32_t k = 0; k <= 2 * range; ++k) {
        // The weight is applied to the bits and rounded down before lambda multiplies. For k = 1
        // in class 0, 7 * 205 >> 8 is 5, so lambda 4 gives 20. The cap of 255 keeps the cost in a
        // byte instead of wrapping to a small one.
        const uint32_t cost = std::min<uint32_t>(255u, ((me_full_sample_mv_bits(k) * m) >> 8) * lambda);
        centre[k] = static_cast<uint8_t>(cost);
        centre[-k] = static_cast<uint8_t>(cost);
      }
      t->rows[index] = centre;
    }
  }

  for (int f = 0; f < 2; ++f) {
    // Second set for field blocks, whose rows are two plane rows apart.
    const int32_t s = static_cast<int32_t>(luma->stride) << f;
    for (int i = 0; i < 8; ++i) t->pattern_offsets[f][i] = OctagonPattern[i][1] * s + OctagonPattern[i][0];
    t->pattern_offsets[f][8] = 0;
    for (int i = 0; i < 5; ++i) t->diamond_offsets[f][i] = SmallDiamond[i][1] * s + SmallDiamond[i][0];
  }

  // Coarse grid: a centred diamond-like lattice of far points whose spacing grows with the
  // picture width, wider than tall.
  const int32_t w = std::max<int32_t>(1, static_cast<int32_t>(luma->width >> 4));
  // Width 1920 gives w = 120, step = 241 / 12 = 20 and n = 6, so the grid reaches 120 samples
  // sideways and 60 up and down.
  const int32_t step = std::max<int32_t>(1, (2 * w + 1) / 12);
  const int32_t n = std::min<int32_t>(7, w / step);
  int32_t count = 0;
  auto add = [&](int32_t x, int32_t y) {
    if (count < kMaxGridPoints)
      t->grid[count++] = MvPoint{static_cast<int16_t>(x * step), static_cast<int16_t>(y * step)};
  };
  for (int32_t j = 0; j <= n / 2; ++j) {
    const int32_t nj = n - 2 * j;
    for (int32_t i = 0; i <= nj; ++i) {
      // One quadrant is generated and mirrored. The tests on i and j keep points on the axes from
      // being added twice.
      add(-i, -j);
      if (i != 0) add(i, -j);
      if (j != 0) add(-i, j);
      if (i != 0 && j != 0) add(i, j);
    }
  }
  t->grid_count = count;
  return true;
}

// Safe to repeat, as a freed table has no block. The rows point into that block and are cleared
// with it, which makes me_set_block fall back to the zero row.
void me_free_cost_tables(MvCostTables* t) {
  if (t->row_block == nullptr) return;
  mem_free_aligned(t->row_block);
  t->row_block = nullptr;
  for (const uint8_t*& row : t->rows) row = nullptr;
  t->range = 0;
}

// The tables are kept by pointer, so they must outlive the context. Geometry, window and predictor
// are not set here and must come from the caller before a search.
void me_init_context(MotionSearchContext* c, uint32_t mode, uint32_t range,
                     const MvCostTables* tables) {
  c->mode = mode;
  c->range = range;
  c->cost_tables = tables;
  c->exit_threshold = 0;
  c->grid_flag = 0;
  c->candidates = nullptr;
  c->candidate_count = 0;
  c->best_cost = kCostNotFoundU;
  c->step_limit = kSearchStepLimit;
  c->qp = 0;
  c->field_shift = 0;
  c->cost_row = zero_cost_row();
  for (uint16_t& m : c->part_min) m = 0xFFFF;
}

// The clamp keeps the QP a valid row index, and the field flag is reduced to 0 or 1 because it is
// used as a shift count.
void me_set_reference(MotionSearchContext* c, int32_t qp, uint32_t field_shift) {
  c->qp = std::clamp<int32_t>(qp, 0, 51);
  c->field_shift = field_shift != 0 ? 1u : 0u;
}

// Sizes are reduced to 16 or 8 each way. The predictor and window stay untouched.
void me_set_block(MotionSearchContext* c, int32_t x, int32_t y, uint32_t width, uint32_t height,
                  int64_t class_value) {
  c->block_x = x;
  c->block_y = y;
  c->block_width = width >= 16 ? 16u : 8u;
  c->block_height = height >= 16 ? 16u : 8u;
  // The quadrant minima restart with a 16x16 block, whose search gathers them, and survive the
  // calls for smaller blocks that follow.
  if (c->block_width == 16 && c->block_height == 16)
    for (uint16_t& m : c->part_min) m = 0xFFFF;
  const int32_t slot = partition_sad_slot(static_cast<int32_t>(c->block_width),
                                          static_cast<int32_t>(c->block_height));
  // The C kernels stand in until a table has been installed.
  const SadPartTable* t8 = g_sad_part.load(std::memory_order_relaxed);
  const SadPartHbdTable* t16 = g_sad_part_hbd.load(std::memory_order_relaxed);
  c->sad_fn = t8 != nullptr ? t8->get(slot) : sad_part_table_c.get(slot);
  c->sad_fn_hbd = t16 != nullptr ? t16->get(slot) : sad_part_hbd_table_c.get(slot);
  // Each 1024 of class_value moves one class up, and 3 is the top: 1500 is class 1 and 5000 is
  // class 3, where vectors cost nothing.
  const int64_t cls = std::clamp<int64_t>(class_value >> 10, 0, 3);
  const uint8_t* row = nullptr;
  if (c->cost_tables != nullptr) row = c->cost_tables->rows[4 * c->qp + cls];
  c->cost_row = row != nullptr ? row : zero_cost_row();
}

namespace {

// Picks the kernel matching the sample type, so that BlockSearch needs no branch on it.
template <typename T>
struct SadKernel;
template <>
struct SadKernel<uint8_t> {
  static SadPartFn get(const MotionSearchContext* c) { return c->sad_fn; }
};
template <>
struct SadKernel<uint16_t> {
  static SadPartHbdFn get(const MotionSearchContext* c) { return c->sad_fn_hbd; }
};

// One search of one block. Vectors are full-sample displacements from the block position.
template <typename T>
class BlockSearch {
 public:
  BlockSearch(MotionSearchContext* c, const T* src, const T* ref_origin, bool minima)
      : c_(c), src_(src), minima_(minima) {
    // For a field block the stride doubles, so block_y and the vertical vectors count field rows.
    // ref_origin must be the first row of the wanted field.
    stride_ = static_cast<intptr_t>(c->geometry->stride) << c->field_shift;
    block_ = ref_origin + static_cast<intptr_t>(c->block_y) * stride_ + c->block_x;
    sad_ = SadKernel<T>::get(c);
    part_min_ = g_part_min_fn.load(std::memory_order_relaxed);
    if (part_min_ == nullptr) part_min_ = part_min_update_c;
  }

  // Quadrants start at 0xFFFF, so one the kernel leaves unwritten cannot lower the minima. These
  // are minima over all tested vectors and ignore the vector cost.
  uint32_t sad(int32_t x, int32_t y) {
    uint16_t quarters[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const uint32_t s = sad_(src_, block_ + static_cast<intptr_t>(y) * stride_ + x,
                            static_cast<int32_t>(stride_), quarters);
    if (minima_) part_min_(quarters, c_->part_min);
    return s;
  }
  uint32_t cost(int32_t x, int32_t y) { return sad(x, y) + me_vector_cost(c_, x, y); }

  bool inside(int32_t x, int32_t y, int32_t margin) const {
    return x >= c_->min_x + margin && x <= c_->max_x - margin && y >= c_->min_y + margin &&
           y <= c_->max_y - margin;
  }

  // Tests the start points in order; returns true when one beat the best and the exit threshold
  // (the search ends there). Sums the vector costs of every tested point.
  bool test_candidates(const MvPoint* points, int32_t count, bool use_grid) {
    for (int32_t i = 0; i < count; ++i) {
      // Start points outside the window are pulled to its edge rather than dropped, so at least
      // one point is costed.
      const int32_t x = std::clamp<int32_t>(points[i].x, c_->min_x, c_->max_x);
      const int32_t y = std::clamp<int32_t>(points[i].y, c_->min_y, c_->max_y);
      if (evaluate(x, y)) return true;
    }
    if (!use_grid || c_->grid_flag == 0 || c_->cost_tables == nullptr) return false;
    // The grid is for poor starts; a best within twice the exit threshold goes straight to
    // refinement.
    if (2 * int64_t{c_->exit_threshold} >= int64_t{best_}) return false;
    const MvCostTables* t = c_->cost_tables;
    for (int32_t i = 0; i < t->grid_count; ++i) {
      const int32_t x = t->grid[i].x, y = t->grid[i].y;
      if (x <= c_->min_x || x >= c_->max_x || y <= c_->min_y || y >= c_->max_y) continue;
      if (evaluate(x, y)) return true;
    }
    return false;
  }

  // Eight-point walk from the best point, then one small-diamond pass.
  void pattern_walk() {
    int last = -1;
    for (uint32_t move = 0; move < c_->step_limit; ++move) {
      // The octagon reaches 2 samples, so a margin of 3 keeps its points inside the window without
      // testing them singly.
      if (!inside(x_, y_, 3)) break;
      int first = 0, n = 8;
      if (last >= 0) {
        // After a move, the points already costed around the old centre are left out. A tip leaves
        // five new points and a diagonal three: last = 2 tests 0 to 4, last = 3 tests 2 to 4. A
        // negative first, as with last = 0, wraps in move_to_best.
        first = (last & 1) == 0 ? last - 2 : last - 1;
        n = (last & 1) == 0 ? 5 : 3;
      }
      last = move_to_best(OctagonPattern, 8, first, n);
      if (last < 0) break;
    }
    if (!inside(x_, y_, 2)) return;
    move_to_best(SmallDiamond, 4, 0, 4);
  }

  // Small-diamond walk from the best point.
  void diamond_walk() {
    int last = -1;
    for (uint32_t move = 0; move < c_->step_limit; ++move) {
      if (!inside(x_, y_, 2)) break;
      int first = 0, n = 4;
      if (last >= 0) {
        // The point left out is the one opposite the last move, which is the old centre. last = 0
        // tests 3, 0 and 1.
        first = last - 1;
        n = 3;
      }
      last = move_to_best(SmallDiamond, 4, first, n);
      if (last < 0) break;
    }
  }

  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  uint32_t best() const { return best_; }
  uint64_t mv_cost_sum() const { return mv_cost_sum_; }

 private:
  // Costs `n` points of a pattern of `size` points (a power of two), from point `first` on and
  // wrapping, around the current point; moves to the cheapest that beats the best and returns
  // its index, or -1 when none does.
  int move_to_best(const int8_t (*pattern)[2], int size, int first, int n) {
    // The centre stays put until all points are costed, so their offsets share one origin. The
    // strict comparison keeps the current point on a tie, which rules out walking in circles.
    int best_k = -1;
    uint32_t best = best_;
    for (int i = 0; i < n; ++i) {
      const int k = (first + i) & (size - 1);
      const uint32_t v = cost(x_ + pattern[k][0], y_ + pattern[k][1]);
      if (v < best) {
        best = v;
        best_k = k;
      }
    }
    if (best_k >= 0) {
      x_ += pattern[best_k][0];
      y_ += pattern[best_k][1];
      best_ = best;
    }
    return best_k;
  }

  // The exit threshold is compared with SAD plus vector cost, and just for a point that improves
  // the best. The cost sum grows for rejected points too, since search_block uses it to choose the
  // walk.
  bool evaluate(int32_t x, int32_t y) {
    const uint32_t mv = me_vector_cost(c_, x, y);
    const uint32_t v = sad(x, y) + mv;
    mv_cost_sum_ += mv;
    if (v < best_) {
      best_ = v;
      x_ = x;
      y_ = y;
      if (int64_t{v} < int64_t{c_->exit_threshold}) return true;
    }
    return false;
  }

  MotionSearchContext* c_;
  const T* src_;
  const T* block_ = nullptr;
  intptr_t stride_ = 0;
  typename std::conditional<sizeof(T) == 1, SadPartFn, SadPartHbdFn>::type sad_;
  PartMinFn part_min_;
  bool minima_;
  int32_t x_ = 0;
  int32_t y_ = 0;
  uint32_t best_ = kCostNotFoundU;
  uint64_t mv_cost_sum_ = 0;
};

// Clips the caller's window to the vectors whose block lies inside the padded plane and whose
// differences stay inside the cost rows, and collapses an empty window to one vector.
void clip_window(MotionSearchContext* c) {
  const PlaneGeometry* g = c->geometry;
  const int32_t border = static_cast<int32_t>(g->border);
  // The plane is padded by twice the border above and below. A border of 32 allows 64 rows in a
  // frame and 32 in a field.
  const int32_t vborder = (2 * border) >> c->field_shift;
  const int32_t height = static_cast<int32_t>(g->height >> c->field_shift);
  const int32_t bw = static_cast<int32_t>(c->block_width);
  const int32_t bh = static_cast<int32_t>(c->block_height);
  // Without tables the limit is what the zero row can index.
  int32_t reach = kMaxCostRange;
  if (c->cost_tables != nullptr && c->cost_tables->row_block != nullptr)
    reach = c->cost_tables->range;
  auto clip = [reach](int32_t& lo, int32_t& hi, int32_t plane_lo, int32_t plane_hi) {
    lo = std::max({lo, plane_lo, -reach});
    hi = std::min({hi, plane_hi, reach});
    if (lo > hi) {
      // With crossed limits hi is the lower bound, so the vector between them nearest zero is
      // kept.
      const int32_t v = std::clamp<int32_t>(0, hi, lo);
      lo = hi = v;
    }
  };
  clip(c->min_x, c->max_x, -border - c->block_x,
       static_cast<int32_t>(g->width) + border - bw - c->block_x);
  clip(c->min_y, c->max_y, -vborder - c->block_y, height + vborder - bh - c->block_y);
  // Window and predictor both within reach keep their difference within 2 * reach, the half length
  // of a cost row.
  c->pred_x = std::clamp(c->pred_x, c->min_x, c->max_x);
  c->pred_y = std::clamp(c->pred_y, c->min_y, c->max_y);
}

template <typename T>
uint32_t search_block(MotionSearchContext* c, const T* src, const T* ref_origin, MvPoint* out) {
  c->best_cost = kCostNotFoundU;
  c->step_limit = kSearchStepLimit;
  *out = MvPoint{0, 0};
  // Missing input gives the not-found cost and a zero vector.
  if (c->geometry == nullptr || src == nullptr || ref_origin == nullptr) return kCostNotFoundU;
  if (c->cost_row == nullptr) c->cost_row = zero_cost_row();
  const bool is16x16 = c->block_width == 16 && c->block_height == 16;

  // Any other mode measures the zero vector alone, without clipping the window, so the block
  // itself must lie inside the reference.
  if (c->mode != kSearchEncoder && c->mode != kSearchLookahead) {
    BlockSearch<T> s(c, src, ref_origin, is16x16);
    const uint32_t sad = s.sad(0, 0);
    c->best_x = c->block_x;
    c->best_y = c->block_y;
    c->best_cost = sad;
    return sad;
  }

  // Has to come before the start points are set, because they use the clipped predictor.
  clip_window(c);
  // Start points: the predictor replaces point 0 of the caller's list.
  MvPoint own[1];
  MvPoint* points = c->candidates;
  int32_t count = c->candidate_count;
  if (points == nullptr || count < 1) {
    points = own;
    count = 1;
  }
  // This overwrites the first entry of the caller's own list, so a caller should leave that place
  // free.
  points[0] = MvPoint{static_cast<int16_t>(c->pred_x), static_cast<int16_t>(c->pred_y)};

  const bool encoder = c->mode == kSearchEncoder;
  const bool minima = encoder && is16x16;
  BlockSearch<T> s(c, src, ref_origin, minima);
  const bool exited = s.test_candidates(points, count, minima);
  if (!exited && encoder) {
    // Compares the summed vector costs with that of a 10-sample difference for each start point. A
    // lower sum suggests calm motion and takes the short diamond steps. With the zero cost row the
    // bound is 0, so the octagon is used.
    const uint64_t diamond_bound = uint64_t{c->cost_row[10]} * static_cast<uint64_t>(count);
    if (s.mv_cost_sum() < diamond_bound && c->block_x > 1 && c->block_y > 1)
      s.diamond_walk();
    else
      s.pattern_walk();
  } else if (!exited) {
    s.pattern_walk();
  }
  // The vector cost steers the search but is taken out of the result, so callers receive a plain
  // SAD. best_x and best_y are plane positions, whereas out is relative to the block.
  const uint32_t sad = s.best() - me_vector_cost(c, s.x(), s.y());
  c->best_x = c->block_x + s.x();
  c->best_y = c->block_y + s.y();
  c->best_cost = sad;
  *out = MvPoint{static_cast<int16_t>(s.x()), static_cast<int16_t>(s.y())};
  return sad;
}

}  // namespace

uint32_t me_search_block(MotionSearchContext* c, const uint8_t* src, const uint8_t* ref_origin,
                         MvPoint* out) {
  return search_block(c, src, ref_origin, out);
}

uint32_t me_search_block_hbd(MotionSearchContext* c, const uint16_t* src,
                             const uint16_t* ref_origin, MvPoint* out) {
  return search_block(c, src, ref_origin, out);
}
