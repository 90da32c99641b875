// Intra prediction kernels against the prediction equations of H.264 (clauses 8.3.1.2, 8.3.2.2,
// 8.3.3 and 8.3.4), evaluated here on the neighbouring samples p[x, y] with their availability,
// and against worked values.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/intra_pred.h"

namespace {

// Neighbours of one block, in the standard's notation: p(x, -1) for x = -1..2N-1 and p(-1, y)
// for y = 0..H-1, each with its availability.
struct Neighbours {
  int n = 4;      // block width (4, 8, 16)
  int h = 4;      // block height
  int bd = 8;
  // Holds 2n + 1 samples shifted by one: top[0] is the corner p[-1, -1], top[n] is p[n-1, -1] and
  // top[2n] is the last above-right sample.
  std::vector<int> top;   // index x + 1
  std::vector<int> left;  // index y
  bool avail_left = true, avail_top = true, avail_topright = true, avail_topleft = true;

  // Any negative y selects the top array, so p(-1, -1) yields the corner in top[0]. With y >= 0
  // the x argument is ignored, so such calls must mean column -1.
  int p(int x, int y) const { return y < 0 ? top[x + 1] : left[y]; }
};

// The avail mask uses bit 1 for left, 2 for top, 4 for above-right and 8 for top-left. Every
// sample gets a random value even when its side is flagged unavailable, so the flags alone decide
// what a prediction may use.
Neighbours random_neighbours(std::mt19937& rng, int n, int h, int bd, int avail) {
  Neighbours nb;
  nb.n = n;
  nb.h = h;
  nb.bd = bd;
  // Both bounds are inclusive, so the samples cover the full range, for example 0 to 1023 at 10
  // bits.
  std::uniform_int_distribution<int> d(0, (1 << bd) - 1);
  nb.top.resize(2 * n + 1);
  nb.left.resize(h);
  for (auto& v : nb.top) v = d(rng);
  for (auto& v : nb.left) v = d(rng);
  nb.avail_left = avail & 1;
  nb.avail_top = avail & 2;
  // Above-right counts only together with top, so a mask with bit 4 but not bit 2 behaves like the
  // same mask without bit 4; mask 5 gives the flags of mask 1.
  nb.avail_topright = (avail & 4) && nb.avail_top;
  nb.avail_topleft = avail & 8;
  return nb;
}

int clip1(int v, int bd) { return v < 0 ? 0 : (v > (1 << bd) - 1 ? (1 << bd) - 1 : v); }

// ---- Reference predictions from the standard ---------------------------------------------------

// Clause 8.3.1.2 (Intra_4x4) and 8.3.2.2.2..10 (Intra_8x8, on filtered samples): the directional
// equations, for N = 4 or 8, on a neighbour function q(x, y). Returns false when the mode needs
// neighbours that are not available.
template <typename Q>
bool ref_nxn(int n, int mode, const Q& q, bool top, bool left, bool topleft, int bd,
             std::vector<int>& out) {
  // Filled before any availability check, and the checks do not depend on x or y, so after a false
  // return out holds n * n zeros. The layout is row by row, y * n + x.
  out.assign(n * n, 0);
  const int last = 2 * n - 1;  // index of the last above-right sample
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int v = 0;
      switch (mode) {
        case 0:  // Vertical
          if (!top) return false;
          v = q(x, -1);
          break;
        case 1:  // Horizontal
          if (!left) return false;
          v = q(-1, y);
          break;
        case 2: {  // DC
          int s = 0;
          // The shift is log2(n). For n = 4 both sides give (s + 4) >> 3 over eight samples and
          // one side gives (s + 2) >> 2; for n = 8 these become (s + 8) >> 4 and (s + 4) >> 3.
          const int shift = n == 4 ? 2 : 3;
          if (top && left) {
            for (int i = 0; i < n; ++i) s += q(i, -1) + q(-1, i);
            v = (s + n) >> (shift + 1);
          } else if (left) {
            for (int i = 0; i < n; ++i) s += q(-1, i);
            v = (s + n / 2) >> shift;
          } else if (top) {
            for (int i = 0; i < n; ++i) s += q(i, -1);
            v = (s + n / 2) >> shift;
          } else {
            // Without neighbours the block takes the middle of the range, 128 at 8 bits or 512 at
            // 10 bits. call_nxn has no kernel call for this case, so the luma NxN checks skip it.
            v = 1 << (bd - 1);
          }
          break;
        }
        case 3:  // Diagonal_Down_Left
          if (!top) return false;
          // In the bottom-right pixel x + y + 2 equals 2n, one past the last above-right sample,
          // so that sample is counted again. For n = 4 this gives (q6 + 3 * q7 + 2) >> 2.
          if (x == n - 1 && y == n - 1)
            v = (q(last - 1, -1) + 3 * q(last, -1) + 2) >> 2;
          else
            v = (q(x + y, -1) + 2 * q(x + y + 1, -1) + q(x + y + 2, -1) + 2) >> 2;
          break;
        case 4:  // Diagonal_Down_Right
          if (!(top && left && topleft)) return false;
          // When x and y differ by one, the outermost tap has index -1 and lands on the corner in
          // both branches, because q(-1, -1) is reachable along the row as well as the column.
          if (x > y)
            v = (q(x - y - 2, -1) + 2 * q(x - y - 1, -1) + q(x - y, -1) + 2) >> 2;
          else if (x < y)
            v = (q(-1, y - x - 2) + 2 * q(-1, y - x - 1) + q(-1, y - x) + 2) >> 2;
          else
            v = (q(0, -1) + 2 * q(-1, -1) + q(-1, 0) + 2) >> 2;
          break;
        case 5: {  // Vertical_Right
          if (!(top && left && topleft)) return false;
          // z tells which edge the direction hits. Even z from 0 up averages two top samples, odd
          // z uses three, -1 is centred on the corner, and lower values run down the left side:
          // for x = 0, y = 3, z is -3 and the taps are left samples 2, 1 and 0.
          const int z = 2 * x - y;
          if (z >= 0 && z % 2 == 0)
            v = (q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) + 1) >> 1;
          else if (z >= 0)
            v = (q(x - (y >> 1) - 2, -1) + 2 * q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) +
                 2) >> 2;
          else if (z == -1)
            v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
          else
            v = (q(-1, y - 2 * x - 1) + 2 * q(-1, y - 2 * x - 2) + q(-1, y - 2 * x - 3) + 2) >> 2;
          break;
        }
        case 6: {  // Horizontal_Down
          if (!(top && left && topleft)) return false;
          // Mirror of Vertical_Right with x and y swapped, so values below -1 now run along the
          // top: x = 3, y = 0 gives z = -3 and taps at top samples 2, 1 and 0.
          const int z = 2 * y - x;
          if (z >= 0 && z % 2 == 0)
            v = (q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) + 1) >> 1;
          else if (z >= 0)
            v = (q(-1, y - (x >> 1) - 2) + 2 * q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) +
                 2) >> 2;
          else if (z == -1)
            v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
          else
            v = (q(x - 2 * y - 1, -1) + 2 * q(x - 2 * y - 2, -1) + q(x - 2 * y - 3, -1) + 2) >> 2;
          break;
        }
        case 7:  // Vertical_Left
          if (!top) return false;
          // Even rows average two samples and odd rows filter three, with the start moving right
          // by one every two rows. The farthest read is top sample 6 for n = 4 and 12 for n = 8,
          // so the above-right samples must already be substituted.
          if (y % 2 == 0)
            v = (q(x + (y >> 1), -1) + q(x + (y >> 1) + 1, -1) + 1) >> 1;
          else
            v = (q(x + (y >> 1), -1) + 2 * q(x + (y >> 1) + 1, -1) + q(x + (y >> 1) + 2, -1) +
                 2) >> 2;
          break;
        case 8: {  // Horizontal_Up
          if (!left) return false;
          // z grows towards the end of the left side. For n = 4, z = 5 mixes left samples 2 and 3
          // with weights 1 and 3, and larger z copies sample 3, since nothing lies below it.
          const int z = x + 2 * y;
          if (z < 2 * n - 3 && z % 2 == 0)
            v = (q(-1, y + (x >> 1)) + q(-1, y + (x >> 1) + 1) + 1) >> 1;
          else if (z < 2 * n - 3)
            v = (q(-1, y + (x >> 1)) + 2 * q(-1, y + (x >> 1) + 1) + q(-1, y + (x >> 1) + 2) +
                 2) >> 2;
          else if (z == 2 * n - 3)
            v = (q(-1, n - 2) + 3 * q(-1, n - 1) + 2) >> 2;
          else
            v = q(-1, n - 1);
          break;
        }
      }
      out[y * n + x] = v;
    }
  return true;
}

// Clause 8.3.1.2 / 8.3.2.2: the above-right samples, when not available while the above ones
// are, are replaced by p[N-1, -1].
Neighbours substitute_above_right(Neighbours nb) {
  // top is shifted by one, so top[nb.n] is p[n-1, -1]. The struct arrives by value, which leaves
  // the caller's samples as they were; Edges::fill does the same replacement separately for the
  // kernel input.
  if (nb.avail_top && !nb.avail_topright)
    for (int x = nb.n; x < 2 * nb.n; ++x) nb.top[x + 1] = nb.top[nb.n];
  return nb;
}

// Clause 8.3.2.2.1: reference sample filtering for Intra_8x8 (after substitution), giving p'.
Neighbours ref_filter8x8(const Neighbours& nb) {
  Neighbours f = nb;
  // Reads go to the unfiltered nb while writes go to the copy f. Reading f instead would feed
  // already smoothed samples into the next tap.
  auto p = [&](int x, int y) { return nb.p(x, y); };
  if (nb.avail_top) {
    // All of p[x, -1], x = 0..15, are available once substituted.
    if (nb.avail_topleft)
      f.top[1] = (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2;
    else
      f.top[1] = (3 * p(0, -1) + p(1, -1) + 2) >> 2;
    for (int x = 1; x <= 14; ++x) f.top[x + 1] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
    // The last sample has no neighbour to its right, so it takes that weight itself, 3 instead of
    // 2.
    f.top[16] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
  }
  // The corner is smoothed with whichever sides exist. If neither top nor left is available it
  // keeps the value copied from nb.
  if (nb.avail_topleft) {
    if (!nb.avail_top || !nb.avail_left) {
      if (nb.avail_top)
        f.top[0] = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
      else if (nb.avail_left)
        f.top[0] = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    } else {
      f.top[0] = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    }
  }
  if (nb.avail_left) {
    if (nb.avail_topleft)
      f.left[0] = (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    else
      f.left[0] = (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    for (int y = 1; y <= 6; ++y) f.left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
    // The left side ends at sample 7 with no continuation below, so the end sample is weighted 3
    // here as well.
    f.left[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
  }
  return f;
}

// Clause 8.3.3: Intra_16x16 prediction.
bool ref_16x16(int mode, const Neighbours& nb, std::vector<int>& out) {
  auto p = [&](int x, int y) { return nb.p(x, y); };
  out.assign(256, 0);
  // Mode 0 is vertical, 1 horizontal, 2 DC and 3 plane. DC has no check because it has a value for
  // every combination of sides.
  if (mode == 0 && !nb.avail_top) return false;
  if (mode == 1 && !nb.avail_left) return false;
  if (mode == 3 && !(nb.avail_top && nb.avail_left && nb.avail_topleft)) return false;
  int dc = 0, b = 0, c = 0, a = 0;
  if (mode == 2) {
    int s = 0;
    if (nb.avail_top && nb.avail_left) {
      for (int i = 0; i < 16; ++i) s += p(i, -1) + p(-1, i);
      // Both sides add up 32 samples, hence the shift by 5; a single side adds 16 and shifts by 4.
      // The added constant is half the divisor in each case.
      dc = (s + 16) >> 5;
    } else if (nb.avail_left) {
      for (int i = 0; i < 16; ++i) s += p(-1, i);
      dc = (s + 8) >> 4;
    } else if (nb.avail_top) {
      for (int i = 0; i < 16; ++i) s += p(i, -1);
      dc = (s + 8) >> 4;
    } else {
      dc = 1 << (nb.bd - 1);
    }
  }
  if (mode == 3) {
    int hh = 0, vv = 0;
    // Each step compares samples mirrored around index 7, with weights growing outwards. At i = 7
    // the lower index is -1 in both sums, which reads the corner, so plane depends on top-left.
    for (int i = 0; i <= 7; ++i) {
      hh += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
      vv += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
    }
    a = 16 * (p(-1, 15) + p(15, -1));
    b = (5 * hh + 32) >> 6;
    c = (5 * vv + 32) >> 6;
  }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int v = 0;
      switch (mode) {
        case 0: v = p(x, -1); break;
        case 1: v = p(-1, y); break;
        case 2: v = dc; break;
        // At x = y = 7 both slope terms vanish and the result is the rounded mean of p[-1, 15] and
        // p[15, -1]. Away from that point the sum can leave the sample range on either side, so it
        // has to be clipped.
        case 3: v = clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5, nb.bd); break;
      }
      out[y * 16 + x] = v;
    }
  return true;
}

// Clause 8.3.4: chroma prediction for chroma_format_idc 1, 2, 3 (block nb.n x nb.h), in
// intra_chroma_pred_mode order DC, H, V, Plane. `dcs` receives the DC value of every 4x4 block
// (index by block column and row) for DC.
bool ref_chroma(int mode, int format, const Neighbours& nb, std::vector<int>& out,
                std::vector<int>& dcs) {
  auto p = [&](int x, int y) { return nb.p(x, y); };
  const int w = nb.n, h = nb.h;
  out.assign(w * h, 0);
  // The numbering differs from the 16x16 modes: here 1 is horizontal and needs left, while 2 is
  // vertical and needs top.
  if (mode == 1 && !nb.avail_left) return false;
  if (mode == 2 && !nb.avail_top) return false;
  if (mode == 3 && !(nb.avail_top && nb.avail_left && nb.avail_topleft)) return false;
  // Sized for every mode but filled only for DC; it stays all zero otherwise, and is left
  // untouched when the function returns false.
  dcs.assign((w / 4) * (h / 4), 0);
  if (mode == 0) {
    for (int by = 0; by < h / 4; ++by)
      for (int bx = 0; bx < w / 4; ++bx) {
        const int xo = 4 * bx, yo = 4 * by;
        int st = 0, sl = 0;
        // Both sums are formed regardless of availability. That is harmless because the branches
        // below use a sum only if its flag is set.
        for (int i = 0; i < 4; ++i) st += p(i + xo, -1), sl += p(-1, i + yo);
        int v;
        // The first block and all blocks away from both edges average the two sides. The remaining
        // top-row blocks prefer the top and the remaining left-column blocks prefer the left, each
        // falling back to the other side. In 4:2:0, blocks 0 and 3 use both, 1 the top and 2 the
        // left.
        const bool corner_rule = (xo == 0 && yo == 0) || (xo > 0 && yo > 0);
        if (corner_rule) {
          if (nb.avail_top && nb.avail_left) v = (st + sl + 4) >> 3;
          else if (nb.avail_top) v = (st + 2) >> 2;
          else if (nb.avail_left) v = (sl + 2) >> 2;
          else v = 1 << (nb.bd - 1);
        } else if (xo > 0 && yo == 0) {
          if (nb.avail_top) v = (st + 2) >> 2;
          else if (nb.avail_left) v = (sl + 2) >> 2;
          else v = 1 << (nb.bd - 1);
        } else {  // xo == 0, yo > 0
          if (nb.avail_left) v = (sl + 2) >> 2;
          else if (nb.avail_top) v = (st + 2) >> 2;
          else v = 1 << (nb.bd - 1);
        }
        dcs[by * (w / 4) + bx] = v;
      }
  }
  int a = 0, b = 0, c = 0;
  // These offsets are 4 when the width or height is 16 and 0 when it is 8. They move the centre
  // from 3 to 7 and lengthen the gradient sums from four to eight terms.
  const int xcf = 4 * (format == 3), ycf = 4 * (format != 1);
  if (mode == 3) {
    int hh = 0, vv = 0;
    // The last term reads index 2 + xcf - (3 + xcf) = -1, the corner, whatever the width; the
    // vertical sum does the same.
    for (int i = 0; i <= 3 + xcf; ++i) hh += (i + 1) * (p(4 + xcf + i, -1) - p(2 + xcf - i, -1));
    for (int i = 0; i <= 3 + ycf; ++i) vv += (i + 1) * (p(-1, 4 + ycf + i) - p(-1, 2 + ycf - i));
    a = 16 * (p(-1, h - 1) + p(w - 1, -1));
    // The slope factor is 34 for a side of 8 and 34 - 29 = 5 for a side of 16. In 4:2:2 that means
    // 34 across and 5 down.
    b = ((34 - 29 * (format == 3)) * hh + 32) >> 6;
    c = ((34 - 29 * (format != 1)) * vv + 32) >> 6;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 0;
      switch (mode) {
        case 0: v = dcs[(y / 4) * (w / 4) + x / 4]; break;
        case 1: v = p(-1, y); break;
        case 2: v = p(x, -1); break;
        case 3: v = clip1((a + b * (x - 3 - xcf) + c * (y - 3 - ycf) + 16) >> 5, nb.bd); break;
      }
      out[y * w + x] = v;
    }
  return true;
}

// ---- The caller's side: edge arrays and kernel calls -------------------------------------------

// Edge arrays inside 64-byte aligned buffers with readable margins; unavailable samples hold
// garbage, as a caller's arrays may.
template <typename P>
struct Edges {
  alignas(64) P tbuf[64];
  alignas(64) P lbuf[64];
  // t and l point 8 entries into the buffers, so index -1 can hold the corner. They refer to this
  // object's own arrays, and a copied Edges would still point into the source, so it is passed by
  // reference.
  P* t = tbuf + 8;
  P* l = lbuf + 8;

  void fill(const Neighbours& nb, std::mt19937& rng) {
    std::uniform_int_distribution<int> d(0, (1 << nb.bd) - 1);
    // Both buffers are filled with random samples first, so a kernel that depends on an
    // unavailable sample will tend to disagree with the reference.
    for (auto& v : tbuf) v = static_cast<P>(d(rng));
    for (auto& v : lbuf) v = static_cast<P>(d(rng));
    // This must run before the replication below, which repeats the t[n - 1] written here. The
    // kernels receive no availability flags, so the substitution has to be present in the array
    // already. With top unavailable, the random values stay.
    if (nb.avail_top)
      for (int x = 0; x < nb.n; ++x) t[x] = static_cast<P>(nb.top[x + 1]);
    if (nb.avail_topright)
      for (int x = nb.n; x < 2 * nb.n; ++x) t[x] = static_cast<P>(nb.top[x + 1]);
    else if (nb.avail_top)
      for (int x = nb.n; x < 2 * nb.n; ++x) t[x] = t[nb.n - 1];
    if (nb.avail_left)
      for (int y = 0; y < nb.h; ++y) l[y] = static_cast<P>(nb.left[y]);
    // The corner is stored in front of both arrays, so a kernel finds it at index -1 of either
    // one.
    if (nb.avail_topleft) {
      t[-1] = static_cast<P>(nb.top[0]);
      l[-1] = t[-1];
    }
  }
};

// Widens the pixels to int so that both pixel types compare directly with the reference vectors.
template <typename P>
std::vector<int> to_ints(const P* p, int count) {
  return std::vector<int>(p, p + count);
}

// Runs a NxN table kernel the way the decision calls it; the DC slot gets A and B by the
// availability of the two sides.
template <typename P>
bool call_nxn(const IntraNxNPredTable<P>& table, int mode, int n, const Neighbours& nb,
              Edges<P>& e, P* dst) {
  // The largest sample value, 255 at 8 bits. The 9-bit and 10-bit runs share the uint16_t kernels,
  // and this argument alone tells them the depth.
  const int32_t max = (1 << nb.bd) - 1;
  // The DC slot always averages two edges, so a lone side is passed twice. That gives the
  // one-sided result: for n = 4, (2 * s + 4) >> 3 equals (s + 2) >> 2. With neither side there is
  // nothing to pass, and false tells the caller to skip the comparison.
  if (mode == 2) {
    if (nb.avail_top && nb.avail_left) table[2](dst, e.t, e.l, max);
    else if (nb.avail_top) table[2](dst, e.t, e.t, max);
    else if (nb.avail_left) table[2](dst, e.l, e.l, max);
    else return false;
  } else {
    // These modes carry no availability check here; the callers run ref_nxn first and skip the
    // modes it rejects.
    table[mode](dst, e.t, e.l, max);
  }
  (void)n;
  return true;
}

template <typename P>
const IntraNxNPredTable<P>& table4x4() {
  // if constexpr discards the other branch for each P, so each return only has to match the table
  // type of its own pixel size.
  if constexpr (sizeof(P) == 1) return pred_intra4x4_table_c;
  else return pred_intra4x4_hbd_table_c;
}
template <typename P>
const IntraNxNPredTable<P>& table8x8() {
  if constexpr (sizeof(P) == 1) return pred_intra8x8_table_c;
  else return pred_intra8x8_hbd_table_c;
}
template <typename P>
void filter8x8(P* t, P* l, int32_t a, int32_t b, int32_t c) {
  // The masks a, b and c stand for top-left, top and left in that order, each -1 when available
  // and 0 when not.
  if constexpr (sizeof(P) == 1) pred_intra8x8_filter_c(t, l, a, b, c);
  else pred_intra8x8_filter_hbd_c(t, l, a, b, c);
}

template <typename P>
void check_4x4(int bd) {
  // A fixed seed for each depth makes a failing combination repeat on the next run with the same
  // standard library.
  std::mt19937 rng(4000 + bd);
  alignas(16) P dst[16];
  std::vector<int> want;
  for (int avail = 0; avail < 16; ++avail)
    for (int trial = 0; trial < 40; ++trial) {
      const Neighbours nb = random_neighbours(rng, 4, 4, bd, avail);
      const Neighbours sub = substitute_above_right(nb);
      Edges<P> e;
      // The kernel side gets nb rather than sub, so its above-right replacement comes from fill
      // and not from the reference code.
      e.fill(nb, rng);
      for (int mode = 0; mode < 9; ++mode) {
        auto q = [&](int x, int y) { return sub.p(x, y); };
        if (!ref_nxn(4, mode, q, nb.avail_top, nb.avail_left, nb.avail_topleft, bd, want))
          continue;
        if (!call_nxn(table4x4<P>(), mode, 4, nb, e, dst)) continue;
        // ASSERT_EQ returns from this function at the first mismatch, which is why the check
        // returns void. The calls for the other depths still run.
        ASSERT_EQ(to_ints(dst, 16), want) << "bd " << bd << " mode " << mode << " avail " << avail;
      }
    }
}

TEST(IntraPred4x4, EveryModeAndAvailabilityMatchesTheStandard) {
  check_4x4<uint8_t>(8);
  check_4x4<uint16_t>(9);
  check_4x4<uint16_t>(10);
}

template <typename P>
void check_8x8(int bd) {
  std::mt19937 rng(8000 + bd);
  alignas(16) P dst[64];
  std::vector<int> want;
  for (int avail = 0; avail < 16; ++avail)
    for (int trial = 0; trial < 40; ++trial) {
      const Neighbours nb = random_neighbours(rng, 8, 8, bd, avail);
      // Substitution has to come before filtering, since filtering top sample 7 already reads
      // sample 8.
      const Neighbours filt = ref_filter8x8(substitute_above_right(nb));
      Edges<P> e;
      e.fill(nb, rng);
      // The filter works in place and runs once per trial; all nine modes then read the same
      // filtered edges. Moving it into the mode loop would smooth them again each time.
      filter8x8<P>(e.t, e.l, nb.avail_topleft ? -1 : 0, nb.avail_top ? -1 : 0,
                   nb.avail_left ? -1 : 0);
      // The filtered samples of every available side, and the corner in both arrays.
      if (nb.avail_top) {
        // All 16 samples are compared, so the above-right half is covered both when it is real and
        // when it was substituted.
        for (int x = 0; x < 16; ++x) ASSERT_EQ(e.t[x], filt.top[x + 1]) << "avail " << avail;
      }
      if (nb.avail_left) {
        for (int y = 0; y < 8; ++y) ASSERT_EQ(e.l[y], filt.left[y]) << "avail " << avail;
      }
      if (nb.avail_topleft) {
        ASSERT_EQ(e.t[-1], filt.top[0]) << "avail " << avail;
        ASSERT_EQ(e.l[-1], filt.top[0]) << "avail " << avail;
      }
      for (int mode = 0; mode < 9; ++mode) {
        auto q = [&](int x, int y) { return filt.p(x, y); };
        if (!ref_nxn(8, mode, q, nb.avail_top, nb.avail_left, nb.avail_topleft, bd, want))
          continue;
        if (!call_nxn(table8x8<P>(), mode, 8, nb, e, dst)) continue;
        ASSERT_EQ(to_ints(dst, 64), want) << "bd " << bd << " mode " << mode << " avail " << avail;
      }
    }
}

TEST(IntraPred8x8, FilterAndEveryModeAndAvailabilityMatchTheStandard) {
  check_8x8<uint8_t>(8);
  check_8x8<uint16_t>(9);
  check_8x8<uint16_t>(10);
}

// The filter leaves the samples of an unavailable side as they were, and with top-left not
// available both corner copies keep their values.
TEST(IntraPred8x8, FilterLeavesUnavailableSidesAlone) {
  alignas(16) uint8_t tb[32], lb[32];
  // The 16 top samples sit at bytes 8 to 23, leaving 8 bytes on each side, so the full 32-byte
  // comparisons also catch writes outside the edge.
  for (int i = 0; i < 32; ++i) tb[i] = uint8_t(7 * i + 3), lb[i] = uint8_t(255 - 5 * i);
  uint8_t t0[32], l0[32];
  memcpy(t0, tb, 32);
  memcpy(l0, lb, 32);
  pred_intra8x8_filter_c(tb + 8, lb + 8, 0, 0, 0);
  EXPECT_EQ(0, memcmp(tb, t0, 32));
  EXPECT_EQ(0, memcmp(lb, l0, 32));
  // The first call must have changed nothing, so t0 and l0 still describe the buffers here. For
  // the top array only the corner is compared, as its samples are now filtered.
  pred_intra8x8_filter_c(tb + 8, lb + 8, 0, -1, 0);  // top only: left and both corners untouched
  EXPECT_EQ(tb[7], t0[7]);
  EXPECT_EQ(0, memcmp(lb, l0, 32));
}

template <typename P>
const Intra16x16PredTable<P>& table16x16() {
  if constexpr (sizeof(P) == 1) return pred_intra16x16_table_c;
  else return pred_intra16x16_hbd_table_c;
}

// Availability cases of left, top and top-left (above-right plays no part).
constexpr int kSideCases[] = {0, 1, 2, 3, 8, 9, 10, 11};

template <typename P>
void check_16x16(int bd) {
  std::mt19937 rng(16000 + bd);
  alignas(16) P dst[256];
  std::vector<int> want;
  const auto& table = table16x16<P>();
  const int32_t max = (1 << bd) - 1;
  for (int avail : kSideCases)
    for (int trial = 0; trial < 30; ++trial) {
      Neighbours nb = random_neighbours(rng, 16, 16, bd, avail);
      if (trial < 4) {  // extreme edges drive the plane mode far outside the range
        // top[i] holds x = i - 1, so i > 8 means x >= 8. Trials 0 to 3 combine a falling or rising
        // step on each axis. With both rising at 8 bits, b and c are 717 and the bottom-right
        // pixel reaches 614 before clipping.
        for (int i = 0; i < 17; ++i) nb.top[i] = (trial & 1) ? max * (i > 8) : max * (i <= 8);
        for (int i = 0; i < 16; ++i) nb.left[i] = (trial & 2) ? max * (i > 7) : max * (i <= 7);
      }
      Edges<P> e;
      e.fill(nb, rng);
      for (int mode = 0; mode < 4; ++mode) {
        if (!ref_16x16(mode, nb, want)) continue;
        // As in call_nxn, a lone side is passed twice, and the case without neighbours is skipped
        // because no kernel call stands for it.
        if (mode == 2) {
          if (nb.avail_top && nb.avail_left) table[2](dst, e.t, e.l, max);
          else if (nb.avail_top) table[2](dst, e.t, e.t, max);
          else if (nb.avail_left) table[2](dst, e.l, e.l, max);
          else continue;
        } else {
          table[mode](dst, e.t, e.l, max);
        }
        ASSERT_EQ(to_ints(dst, 256), want) << "bd " << bd << " mode " << mode << " avail " << avail;
      }
    }
}

TEST(IntraPred16x16, EveryModeAndAvailabilityMatchesTheStandard) {
  check_16x16<uint8_t>(8);
  check_16x16<uint16_t>(9);
  check_16x16<uint16_t>(10);
}

template <typename P>
const ChromaPredTable<P>& chroma_table(int format) {
  if constexpr (sizeof(P) == 1)
    return format == 1 ? pred_chroma8x8_table_c
                       : (format == 2 ? pred_chroma8x16_table_c : pred_chroma16x16_table_c);
  else
    return format == 1 ? pred_chroma8x8_hbd_table_c
                       : (format == 2 ? pred_chroma8x16_hbd_table_c
                                      : pred_chroma16x16_hbd_table_c);
}

template <typename P>
void check_chroma(int bd) {
  std::mt19937 rng(20000 + bd);
  alignas(16) P dst[256];
  std::vector<int> want, dcs;
  const int32_t max = (1 << bd) - 1;
  for (int format = 1; format <= 3; ++format) {
    // Format 1 is 8x8, 2 is 8x16 and 3 is 16x16, matching the tables chosen by chroma_table.
    const int w = format == 3 ? 16 : 8, h = format == 1 ? 8 : 16;
    const auto& table = chroma_table<P>(format);
    for (int avail : kSideCases)
      for (int trial = 0; trial < 30; ++trial) {
        Neighbours nb = random_neighbours(rng, w, h, bd, avail);
        if (trial < 4) {
          // Covers the corner and the w top samples. The step lies between x = w/2 - 1 and x =
          // w/2, where the plane gradient is centred, so every difference in the sum has full
          // size.
          for (int i = 0; i <= w; ++i) nb.top[i] = (trial & 1) ? max * (i > w / 2) : max * (i <= w / 2);
          for (int i = 0; i < h; ++i) nb.left[i] = (trial & 2) ? max * (i >= h / 2) : max * (i < h / 2);
        }
        Edges<P> e;
        e.fill(nb, rng);
        for (int mode = 0; mode < 4; ++mode) {
          if (!ref_chroma(mode, format, nb, want, dcs)) continue;
          // Chroma DC kernels take finished block values instead of edges, so availability is
          // settled in ref_chroma. The case without neighbours is therefore compared too, unlike
          // in the luma checks.
          if (mode == 0) {
            // The caller's arrangement of the DC values: 4:2:0 two pairs in raster order,
            // 4:2:2 column by column (start, start + 4), 4:4:4 index 4 * column + row.
            P vals[16];
            const int bw = w / 4, bh = h / 4;
            if (format == 1) {
              for (int i = 0; i < 4; ++i) vals[i] = static_cast<P>(dcs[i]);
              table[0](dst, vals, vals + 2, max);
            } else {
              // Turns the row-by-row order of dcs into column order. In 4:2:2, block column 1, row
              // 2 moves from dcs[5] to vals[6].
              for (int bx = 0; bx < bw; ++bx)
                for (int by = 0; by < bh; ++by) vals[bx * bh + by] = static_cast<P>(dcs[by * bw + bx]);
              table[0](dst, vals, vals + bh, max);
            }
          } else {
            table[mode](dst, e.t, e.l, max);
          }
          ASSERT_EQ(to_ints(dst, w * h), want)
              << "bd " << bd << " format " << format << " mode " << mode << " avail " << avail;
        }
      }
  }
}

TEST(IntraPredChroma, EveryFormatModeAndAvailabilityMatchesTheStandard) {
  check_chroma<uint8_t>(8);
  check_chroma<uint16_t>(9);
  check_chroma<uint16_t>(10);
}

// ---- Worked values -----------------------------------------------------------------------------

struct WorkedCase {
  // Printed when the case fails, to tell which one it was.
  const char* what;
  // Called with two empty vectors, so a case may either assign to them or append.
  void (*run)(std::vector<int>& got, std::vector<int>& want);
};

// The zeroed corner breaks the top ramp: hh is 4760 + 8 * 255 = 6800, so b = 531, while c = -372
// and a = 4080. The top-right pixel comes to 342 and the bottom-left to -82, which clip to 255 and
// 0; the other two corners give 93 and 167 unclipped.
void luma_plane_ramp(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[64] = {}, lb[64] = {}, dst[256];
  uint8_t* t = tb + 8;
  uint8_t* l = lb + 8;
  for (int x = 0; x < 16; ++x) t[x] = uint8_t(17 * x);
  for (int y = 0; y < 16; ++y) l[y] = uint8_t(255 - 17 * y);
  pred_intra16x16_table_c[3](dst, t, l, 255);
  got = {dst[15], dst[240], dst[0], dst[255]};
  want = {255, 0, 93, 167};
}

// The samples sum to 1576. Passing the left side twice gives (3152 + 16) >> 5 = 99, the same as
// (1576 + 8) >> 4 for one side.
void luma_dc_left_only(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t lb[32] = {}, dst[256];
  int s = 0;
  for (int y = 0; y < 16; ++y) lb[8 + y] = uint8_t(y * 13 + 1), s += lb[8 + y];
  pred_intra16x16_table_c[2](dst, lb + 8, lb + 8, 255);
  got = {dst[0], dst[137], dst[255]};
  const int m = (2 * s + 16) >> 5;
  want = {m, m, m};
}

void chroma422_plane_extremes(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[64] = {}, lb[64] = {}, dst[128];
  uint8_t* t = tb + 8;
  uint8_t* l = lb + 8;
  for (int x = -1; x <= 7; ++x) t[x] = x >= 4 ? 255 : 0;
  for (int y = 0; y < 16; ++y) l[y] = y >= 8 ? 255 : 0;
  l[-1] = t[-1];
  // Here a = 8160, b = 1355 and c = 717, so the last pixel is (8160 + 4 * 1355 + 8 * 717 + 16) >>
  // 5 = 604, clipped to 255.
  pred_chroma8x16_table_c[3](dst, t, l, 255);
  got.push_back(dst[127]);
  for (int x = -1; x <= 7; ++x) t[x] = x <= 2 ? 255 : 0;
  for (int y = 0; y < 16; ++y) l[y] = y <= 6 ? 255 : 0;
  l[-1] = t[-1];
  // With the steps reversed a is 0, b = -1355 and c = -717. The last pixel is -11140 >> 5 = -349,
  // clipped to 0.
  pred_chroma8x16_table_c[3](dst, t, l, 255);
  got.push_back(dst[127]);
  want = {255, 0};
}

void plane_9bit(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint16_t tb[64] = {}, lb[64] = {}, dst[256];
  uint16_t* t = tb + 8;
  uint16_t* l = lb + 8;
  for (int x = 0; x < 16; ++x) t[x] = uint16_t(34 * x);
  for (int y = 0; y < 16; ++y) l[y] = uint16_t(511 - 34 * y);
  int hi = 0;
  pred_intra16x16_hbd_table_c[3](dst, t, l, 511);
  // This scan must finish before the chroma call, which overwrites the start of dst. The 16x16
  // top-right pixel reaches 684 before clipping, so the expected maximum is exactly 511.
  for (int i = 0; i < 256; ++i) hi = std::max<int>(hi, dst[i]);
  pred_chroma8x8_hbd_table_c[3](dst, t, l, 511);
  for (int i = 0; i < 64; ++i) hi = std::max<int>(hi, dst[i]);
  got = {hi};
  want = {511};
}

void chroma420_dc(std::vector<int>& got, std::vector<int>& want) {
  uint8_t v[4] = {10, 20, 30, 40};
  alignas(16) uint8_t dst[64];
  pred_chroma8x8_table_c[0](dst, v, v + 2, 255);
  got = to_ints(dst, 64);
  want.clear();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) want.push_back(y < 4 ? (x < 4 ? 10 : 20) : (x < 4 ? 30 : 40));
}

void chroma444_dc(std::vector<int>& got, std::vector<int>& want) {
  uint8_t v[16] = {};
  v[1] = 77;
  alignas(16) uint8_t dst[256];
  // All sixteen values are reached through the first pointer, so the second may be null for this
  // format. Reading v in row order would put 77 in the block to the right of the first instead of
  // the one below it.
  pred_chroma16x16_table_c[0](dst, v, nullptr, 255);
  got = to_ints(dst, 256);
  want.assign(256, 0);
  for (int y = 4; y < 8; ++y)
    for (int x = 0; x < 4; ++x) want[y * 16 + x] = 77;
}

void filter_no_topleft(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[32], lb[32];
  for (int i = 0; i < 32; ++i) tb[i] = uint8_t(i * 9), lb[i] = uint8_t(250 - i * 7);
  uint8_t* t = tb + 8;
  uint8_t* l = lb + 8;
  // Saved before the call because the filter overwrites its input. The corner copies differ on
  // purpose, 63 and 201, so the check shows that each keeps its own value. The first top sample
  // becomes (3 * 72 + 81 + 2) >> 2 = 74.
  const int t0 = t[0], t1 = t[1], l0 = l[0], l1 = l[1], c = t[-1], lc = l[-1];
  pred_intra8x8_filter_c(t, l, 0, -1, -1);
  got = {t[0], l[0], t[-1], l[-1]};
  want = {(3 * t0 + t1 + 2) >> 2, (3 * l0 + l1 + 2) >> 2, c, lc};
}

void filter_topleft_and_top(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[32], lb[32];
  for (int i = 0; i < 32; ++i) tb[i] = uint8_t(i * 11), lb[i] = uint8_t(200 - i * 3);
  uint8_t* t = tb + 8;
  uint8_t* l = lb + 8;
  l[-1] = t[-1];
  const int c = t[-1], t0 = t[0], l0 = l[0];
  // With left unavailable the corner mixes only with the top: (3 * 77 + 88 + 2) >> 2 = 80,
  // expected in both copies. The first left sample must stay at 176.
  pred_intra8x8_filter_c(t, l, -1, -1, 0);
  got = {t[-1], l[-1], l[0]};
  want = {(3 * c + t0 + 2) >> 2, (3 * c + t0 + 2) >> 2, l0};
}

void filter_above_right_substituted(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[32] = {}, lb[32] = {};
  uint8_t* t = tb + 8;
  for (int x = 0; x < 8; ++x) t[x] = uint8_t(20 + 25 * x);
  for (int x = 8; x < 16; ++x) t[x] = t[7];
  // t[6] is 170 and t[7] is 195. Sample 7 sees its own value repeated on the right, giving (170 +
  // 3 * 195 + 2) >> 2 = 189, while the flat samples after it stay at 195.
  const int t6 = t[6], t7 = t[7];
  pred_intra8x8_filter_c(t, lb + 8, 0, -1, 0);
  got = {t[7], t[8], t[14], t[15]};
  want = {(t6 + 3 * t7 + 2) >> 2, t7, t7, t7};
}

void ddl8x8_corner_and_dc_top_only(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[32] = {}, lb[32] = {}, dst[64];
  uint8_t* t = tb + 8;
  int s = 0;
  for (int x = 0; x < 16; ++x) t[x] = uint8_t(x * x);
  for (int x = 0; x < 8; ++x) s += t[x];
  // The last argument is 0 although nonzero results are expected, so these averaging modes must
  // not clip to it. The corner pixel is (196 + 3 * 225 + 2) >> 2 = 218, and the DC below is (140 +
  // 4) >> 3 = 18.
  pred_intra8x8_table_c[3](dst, t, lb + 8, 0);
  got = {dst[63], dst[0]};
  pred_intra8x8_table_c[2](dst, t, t, 0);
  got.push_back(dst[27]);
  want = {(t[14] + 3 * t[15] + 2) >> 2, (t[0] + 2 * t[1] + t[2] + 2) >> 2, (s + 4) >> 3};
}

void intra4x4_cases(std::vector<int>& got, std::vector<int>& want) {
  alignas(64) uint8_t tb[32] = {}, lb[32] = {}, dst[16];
  uint8_t* t = tb + 8;
  uint8_t* l = lb + 8;
  for (int x = 0; x < 4; ++x) t[x] = uint8_t(40 * x + 10);
  for (int x = 4; x < 8; ++x) t[x] = t[3];  // above-right not available
  for (int y = 0; y < 4; ++y) l[y] = uint8_t(200 - 30 * y);
  pred_intra4x4_table_c[3](dst, t, l, 0);
  got = {dst[15]};
  // With the above-right samples all equal to t[3], the DDL corner averages equal values and
  // returns 130.
  want = {t[3]};
  pred_intra4x4_table_c[2](dst, l, l, 0);  // left only
  got.push_back(dst[5]);
  want.push_back((l[0] + l[1] + l[2] + l[3] + 2) >> 2);
  pred_intra4x4_table_c[8](dst, t, l, 0);  // HU: rows 2 and 3 end in L[3], row 3 all L[3]
  // dst[9] is x = 1, y = 2, so z = 5 and the value is (140 + 3 * 110 + 2) >> 2 = 118. The six
  // pixels after it have z of 6 or more and hold 110.
  got.insert(got.end(), {dst[9], dst[10], dst[11], dst[12], dst[13], dst[14], dst[15]});
  want.insert(want.end(), {(l[2] + 3 * l[3] + 2) >> 2, l[3], l[3], l[3], l[3], l[3], l[3]});
}

const WorkedCase kIntraWorked[] = {
    {"16x16 plane over ramps clips at both ends", luma_plane_ramp},
    {"16x16 DC with only the left side", luma_dc_left_only},
    {"4:2:2 plane reaches 604 and -349 before clipping", chroma422_plane_extremes},
    {"9-bit plane stays within 511", plane_9bit},
    {"4:2:0 DC fills the four blocks", chroma420_dc},
    {"4:4:4 DC index 1 is block column 0, row 1", chroma444_dc},
    {"8x8 filter without the top-left sample", filter_no_topleft},
    {"8x8 filter with only top-left and top", filter_topleft_and_top},
    {"8x8 filter with the above-right substituted", filter_above_right_substituted},
    {"8x8 DDL corner and DC from the top", ddl8x8_corner_and_dc_top_only},
    {"4x4 DDL, DC and HU cases", intra4x4_cases},
};

TEST(IntraPred, WorkedValues) {
  // Each case gets fresh vectors, and EXPECT_EQ lets the remaining cases run after a failure.
  for (const auto& c : kIntraWorked) {
    std::vector<int> got, want;
    c.run(got, want);
    EXPECT_EQ(got, want) << c.what;
  }
}

}  // namespace
