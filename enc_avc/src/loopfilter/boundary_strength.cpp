/*
 * Derives how strongly the deblocking filter treats the luma edges of one macroblock, working from
 * its record and those of its neighbours. lf_compute_mb_bs clears the old results, sets the chroma
 * QPs, locates the neighbours by address, and then fills the top edge, the left edge and the inner
 * edges in turn. Intra gives 3 or 4, coded coefficients give 2, a motion difference gives 1, and
 * anything else 0. The edge functions share filter_edges, which gathers nonzero strengths so that
 * a later pass can skip macroblocks with nothing to filter.
 */
#include "loopfilter/boundary_strength.h"

#include <cstdlib>
#include <cstring>

#include "loopfilter/deblock_tables.h"

namespace {

constexpr uint32_t kAll3 = 0x03030303u;
constexpr uint32_t kAll4 = 0x04040404u;

inline bool is_intra(const MacroblockInfo* m) { return (m->flags & kMbIntraMask) != 0; }
inline bool is_field(const MacroblockInfo* m) { return (m->flags & kMbField) != 0; }
// Bit 1 + 4 * row + column stands for the 4x4 block at that position, so bits 1..4 are the top
// row, 13..16 the bottom row, and 4, 8, 12 and 16 the right column.
inline bool coded4x4(const MacroblockInfo* m, int bit) { return (m->coded_blocks_y >> bit) & 1; }

// Reads four strengths at once. The result is merely ORed into filter_edges, where nonzero is what
// counts, so byte order does not matter.
inline uint32_t word(const uint8_t* b) {
  uint32_t w;
  std::memcpy(&w, b, 4);
  return w;
}
inline void set_word(uint8_t* b, uint32_t w) { std::memcpy(b, &w, 4); }

// The motion of one 8x8 block: the picture behind each list's reference index (0: list unused)
// and its vector.
struct BlockMotion {
  uintptr_t ref[2];
  int mvx[2], mvy[2];
};

// Equal keys mean the same picture, and 0 is reserved for an unused list. The + 1 in by_index
// keeps index 0 of list 0 away from 0: it yields 16, and index 0 of list 1 yields 24.
uintptr_t picture_key(const MacroblockInfo* m, int list, int idx, const BsParams* p) {
  if (idx < 0) return 0;
  // Index-based names when the lists are not known: list and index apart.
  const uintptr_t by_index = (uintptr_t(idx) + 1) << 4 | uintptr_t(list) << 3;
  if (!p->ref_lists) return by_index;
  if (p->mbaff && is_field(m)) {
    const int frame = idx >> 1;
    const PictureView* v = frame < 32 ? p->ref_lists[list].views[frame] : nullptr;
    if (!v) return by_index;
    // An even index names the field of the macroblock's own parity: index 3 in a bottom macroblock
    // is frame 1 with parity 1 ^ 1 = 0. The tag of 1 or 2 occupies the low pointer bits, which
    // requires PictureView to be aligned to at least 4 bytes; it keeps the two fields of a frame
    // apart.
    const uintptr_t parity = uintptr_t((idx & 1) ^ (m->mb_addr & 1));
    return reinterpret_cast<uintptr_t>(v) | (1 + parity);
  }
  const PictureView* v = idx < 32 ? p->ref_lists[list].views[idx] : nullptr;
  return v ? reinterpret_cast<uintptr_t>(v) : by_index;
}

BlockMotion block_motion(const MacroblockInfo* m, int blk, const BsParams* p) {
  BlockMotion b;
  for (int l = 0; l < 2; ++l) {
    const MvRef& r = m->mv[l][blk];
    b.ref[l] = picture_key(m, l, r.ref_idx, p);
    b.mvx[l] = r.x;
    b.mvy[l] = r.y;
  }
  return b;
}

inline bool far(const BlockMotion& a, int la, const BlockMotion& b, int lb, int lim) {
  return std::abs(a.mvx[la] - b.mvx[lb]) >= 4 || std::abs(a.mvy[la] - b.mvy[lb]) >= lim;
}

// Whether two blocks predict differently in the sense of the bS 1 rule: other reference
// pictures, another number of vectors, or vectors apart by 4 quarter samples horizontally or
// `lim` vertically, pictures matched whatever list names them.
bool motion_differs(const BlockMotion& a, const BlockMotion& b, int lim) {
  const int na = (a.ref[0] != 0) + (a.ref[1] != 0), nb = (b.ref[0] != 0) + (b.ref[1] != 0);
  if (na != nb) return true;
  if (na == 0) return false;
  if (na == 1) {
    // The single vector may come from either list, so the used list is found separately for each
    // block and the vectors are compared across lists.
    const int la = a.ref[0] ? 0 : 1, lb = b.ref[0] ? 0 : 1;
    return a.ref[la] != b.ref[lb] || far(a, la, b, lb, lim);
  }
  const bool straight = a.ref[0] == b.ref[0] && a.ref[1] == b.ref[1];
  const bool crossed = a.ref[0] == b.ref[1] && a.ref[1] == b.ref[0];
  if (!straight && !crossed) return true;
  // With two distinct pictures just one pairing can match, and the vectors are compared along it.
  // With one picture used twice both pairings are tried: vectors (0,0) and (8,0) against (8,0) and
  // (0,0) count as equal through the crossed one.
  if (a.ref[0] != a.ref[1]) {
    if (straight) return far(a, 0, b, 0, lim) || far(a, 1, b, 1, lim);
    return far(a, 0, b, 1, lim) || far(a, 1, b, 0, lim);
  }
  // Both vectors of both blocks use one picture: different only when neither pairing fits.
  return (far(a, 0, b, 0, lim) || far(a, 1, b, 1, lim)) &&
         (far(a, 0, b, 1, lim) || far(a, 1, b, 0, lim));
}

bool blocks_differ(const MacroblockInfo* a, int ba, const MacroblockInfo* b, int bb, int lim,
                   const BsParams* p) {
  return motion_differs(block_motion(a, ba, p), block_motion(b, bb, p), lim);
}

// Macroblock-edge motion test: a mixed frame/field edge always differs.
bool edge_differs(const MacroblockInfo* cur, int bc, const MacroblockInfo* nb, int bn,
                  const BsParams* p) {
  if (is_field(cur) != is_field(nb)) return true;
  // Lines of a field are two frame lines apart, so a vertical limit of 2 in a field macroblock
  // spans the same distance as 4 in a frame macroblock.
  return blocks_differ(cur, bc, nb, bn, is_field(cur) ? 2 : 4, p);
}

// The QP averages of an edge with neighbour `nb`, per plane.
void qp_averages(const MacroblockInfo* cur, const MacroblockInfo* nb, const BsParams* p,
                 int8_t out[3]) {
  const int qc = lf_deblock_luma_qp(cur, p->bit_depth_luma);
  const int qn = lf_deblock_luma_qp(nb, p->bit_depth_luma);
  // The average rounds up: QPs 26 and 29 give 56 >> 1 = 28.
  out[0] = int8_t((qc + qn + 1) >> 1);
  for (int k = 0; k < 2; ++k) {
    // Both luma QPs are mapped to chroma before averaging, and both with the current slice's
    // offsets, even if the neighbour belongs to another slice.
    const int cc = deblock_chroma_qp(qc, p->chroma_qp_offset[k], p->bit_depth_chroma);
    const int cn = deblock_chroma_qp(qn, p->chroma_qp_offset[k], p->bit_depth_chroma);
    out[1 + k] = int8_t((cc + cn + 1) >> 1);
  }
}

// The edge takes part unless the neighbour lies in another slice and the idc is 2.
bool takes_part(const MacroblockInfo* cur, const MacroblockInfo* nb, const BsParams* p) {
  // A null neighbour, as at the picture border, takes no part. An idc of 1 is not tested here, so
  // strengths are derived in that case too.
  return nb && (p->disable_deblocking_filter_idc != 2 || mb_same_slice(cur->flags, nb->flags));
}

// Neighbours by address. Non-MBAFF: left and upper macroblock. MBAFF: see the derivation of the
// standard's neighbouring locations for macroblock pairs.
struct Neighbours {
  const MacroblockInfo* left;         // the macroblock left of line 0
  const MacroblockInfo* left_second;  // MBAFF mixed left edge: the other macroblock of the pair
  uint8_t left_mode;
  const MacroblockInfo* top;          // the macroblock above column 0 (the first pass's)
  const MacroblockInfo* top_second;   // frame macroblock under a field pair: bottom field MB
};

Neighbours find_neighbours(const MacroblockInfo* mb, const BsParams* p) {
  // Zeroed first, so that a neighbour outside the picture stays null and takes_part rejects it.
  Neighbours n{};
  const int w = p->width_mbs;
  const int addr = int(mb->mb_addr);
  if (!p->mbaff) {
    if (addr % w > 0) n.left = &p->mbs[addr - 1];
    if (addr / w > 0) n.top = &p->mbs[addr - w];
    return n;
  }
  // Addresses run pair by pair. With w = 10, address 45 is the bottom macroblock of pair 22; the
  // left pair 21 holds records 42 and 43, and the pair above, 12, holds 24 and 25.
  const int pair = addr >> 1, bottom = addr & 1;
  const bool field = is_field(mb);
  if (pair % w > 0) {
    const MacroblockInfo* lt = &p->mbs[2 * (pair - 1)];
    const bool left_field = is_field(lt);
    // Pairs of the same kind line up macroblock by macroblock. Otherwise the lines of one
    // macroblock touch both macroblocks of the left pair, so both are kept and left_edge chooses
    // per line.
    if (left_field == field) {
      n.left = lt + bottom;
    } else {
      n.left = lt;
      n.left_second = lt + 1;
      n.left_mode = field ? kLeftPairFrameOfField : kLeftPairFieldOfFrame;
    }
  }
  // The bottom frame macroblock lies directly under the top one of its own pair. A bottom field
  // macroblock does not: its lines interleave with the top field's, so its upper neighbour is in
  // the pair above.
  if (!field && bottom) {
    n.top = mb - 1;
  } else if (pair / w > 0) {
    const MacroblockInfo* at = &p->mbs[2 * (pair - w)];
    const bool above_field = is_field(at);
    if (!field) {
      if (above_field) {
        n.top = at;
        n.top_second = at + 1;
      } else {
        n.top = at + 1;
      }
    } else {
      // A top field macroblock takes the top field macroblock of a field pair above; in the other
      // cases the lower record of that pair is used.
      n.top = (bottom || !above_field) ? at + 1 : at;
    }
  }
  return n;
}

void top_edge(MacroblockInfo* mb, const Neighbours& n, const BsParams* p) {
  const MacroblockInfo* u = n.top;
  if (!takes_part(mb, u, p)) return;
  int8_t avg[3];
  qp_averages(mb, u, p, avg);
  for (int k = 0; k < 3; ++k) mb->plane_qp[k].qp_top_avg = avg[k];
  if (is_intra(u) || is_intra(mb)) {
    mb->filter_edges = 1;
    // The strongest filter, 4, is kept for horizontal edges between frame macroblocks; a field
    // macroblock on either side lowers it to 3.
    const bool field_involved = is_field(mb) || is_field(u);
    set_word(mb->bs_top, field_involved ? kAll3 : kAll4);
  } else {
    uint8_t* bs = mb->bs_top;
    for (int half = 0; half < 2; ++half) {
      const int s0 = 2 * half, s1 = s0 + 1;
      const int c0 = coded4x4(mb, 1 + s0) || coded4x4(u, 13 + s0);
      const int c1 = coded4x4(mb, 1 + s1) || coded4x4(u, 13 + s1);
      // One 8x8 block spans two segments, so a single motion test serves both and is skipped when
      // both are coded. Blocks 0 and 1 here face blocks 2 and 3 of the macroblock above.
      const int m = (c0 && c1) ? 0 : edge_differs(mb, half, u, 2 + half, p);
      // With c0 = 1 this gives 1 + 1 = 2 whatever m is; with c0 = 0 it gives m, that is 1 or 0.
      bs[s0] = uint8_t((c0 | m) + c0);
      bs[s1] = uint8_t((c1 | m) + c1);
    }
    mb->filter_edges |= word(bs);
  }
  // Set for a frame macroblock under a field pair, whose top edge is filtered once against each
  // field. This mixed edge needs no motion test: its strength is at least 1.
  if (const MacroblockInfo* b = n.top_second) {
    qp_averages(mb, b, p, mb->qp_top_second_avg);
    if (is_intra(b) || is_intra(mb)) {
      set_word(mb->bs_top_second, kAll3);
    } else {
      for (int s = 0; s < 4; ++s)
        mb->bs_top_second[s] = (coded4x4(mb, 1 + s) || coded4x4(b, 13 + s)) ? 2 : 1;
    }
    mb->filter_edges = 1;
  }
}

void left_edge(MacroblockInfo* mb, const Neighbours& n, const BsParams* p) {
  const MacroblockInfo* l = n.left;
  if (!takes_part(mb, l, p)) return;
  int8_t avg[3];
  qp_averages(mb, l, p, avg);
  for (int k = 0; k < 3; ++k) mb->plane_qp[k].qp_left_avg = avg[k];
  mb->left_pair_mode = n.left_mode;
  // Without MBAFF the first four entries of bs_left hold one strength per four lines; with it all
  // 16 are used, one per line.
  if (!p->mbaff) {
    if (is_intra(l) || is_intra(mb)) {
      set_word(mb->bs_left, kAll4);
      mb->filter_edges = 1;
      return;
    }
    uint8_t* bs = mb->bs_left;
    for (int half = 0; half < 2; ++half) {
      const int s0 = 2 * half, s1 = s0 + 1;
      const int c0 = coded4x4(mb, 1 + 4 * s0) || coded4x4(l, 4 + 4 * s0);
      const int c1 = coded4x4(mb, 1 + 4 * s1) || coded4x4(l, 4 + 4 * s1);
      const int m = (c0 && c1) ? 0 : edge_differs(mb, 2 * half, l, 2 * half + 1, p);
      bs[s0] = uint8_t((c0 | m) + c0);
      bs[s1] = uint8_t((c1 | m) + c1);
    }
    mb->filter_edges |= word(bs);
    return;
  }
  if (n.left_second) qp_averages(mb, n.left_second, p, mb->qp_left_second_avg);
  const int b = int(mb->mb_addr & 1);
  uint32_t any = 0;
  for (int y = 0; y < 16; ++y) {
    const MacroblockInfo* ly_mb = l;
    int ly = y;
    if (n.left_mode == kLeftPairFrameOfField) {
      ly_mb = y < 8 ? l : n.left_second;
      ly = (2 * y + b) % 16;
    } else if (n.left_mode == kLeftPairFieldOfFrame) {
      ly_mb = (y & 1) ? n.left_second : l;
      ly = (16 * b + y) >> 1;
    }
    uint8_t v;
    if (is_intra(ly_mb) || is_intra(mb)) {
      // Unlike on the top edge, field macroblocks do not lower the intra strength of this vertical
      // edge.
      v = 4;
    } else {
      const int c = coded4x4(mb, 1 + 4 * (y >> 2)) || coded4x4(ly_mb, 4 + 4 * (ly >> 2));
      const int m = c ? 0 : edge_differs(mb, 2 * (y >> 3), ly_mb, 2 * (ly >> 3) + 1, p);
      v = uint8_t((c | m) + c);
    }
    mb->bs_left[y] = v;
    any |= v;
  }
  mb->filter_edges |= any;
}

// The motion test between two blocks inside the macroblock.
inline int inner_differs(const MacroblockInfo* mb, int a, int b, const BsParams* p) {
  return blocks_differ(mb, a, mb, b, is_field(mb) ? 2 : 4, p) ? 1 : 0;
}

void partition_edge_16x8(MacroblockInfo* mb, const BsParams* p) {
  const int m = inner_differs(mb, 0, 2, p);
  // Index 1 is the middle edge, between rows 1 and 2 of 4x4 blocks. The partition boundary lies
  // there, so one motion result serves all four segments.
  uint8_t* bs = mb->bs_horizontal[1];
  for (int s = 0; s < 4; ++s) {
    const int c = coded4x4(mb, 5 + s) || coded4x4(mb, 9 + s);
    bs[s] = uint8_t((c | m) + c);
  }
  mb->filter_edges |= word(bs);
}

void partition_edge_8x16(MacroblockInfo* mb, const BsParams* p) {
  const int m = inner_differs(mb, 0, 1, p);
  uint8_t* bs = mb->bs_vertical[1];
  for (int s = 0; s < 4; ++s) {
    const int c = coded4x4(mb, 2 + 4 * s) || coded4x4(mb, 3 + 4 * s);
    bs[s] = uint8_t((c | m) + c);
  }
  mb->filter_edges |= word(bs);
}

void partition_edges_8x8(MacroblockInfo* mb, const BsParams* p) {
  // Each half of a middle edge separates its own pair of 8x8 blocks: 0 and 2, then 1 and 3 across
  // the horizontal edge; 0 and 1, then 2 and 3 across the vertical one.
  const int mh0 = inner_differs(mb, 0, 2, p), mh1 = inner_differs(mb, 1, 3, p);
  const int mv0 = inner_differs(mb, 0, 1, p), mv1 = inner_differs(mb, 2, 3, p);
  uint8_t* h = mb->bs_horizontal[1];
  uint8_t* v = mb->bs_vertical[1];
  for (int s = 0; s < 4; ++s) {
    const int ch = coded4x4(mb, 5 + s) || coded4x4(mb, 9 + s);
    const int mh = s < 2 ? mh0 : mh1;
    h[s] = uint8_t((ch | mh) + ch);
    const int cv = coded4x4(mb, 2 + 4 * s) || coded4x4(mb, 3 + 4 * s);
    const int mv = s < 2 ? mv0 : mv1;
    v[s] = uint8_t((cv | mv) + cv);
  }
  mb->filter_edges |= word(h) | word(v);
}

// Raises a segment to 2 where a 4x4 block on either side is coded and otherwise leaves it alone,
// so inner edges without a motion test stay 0. A step of 2 visits edges 0 and 2 and passes over
// the middle one.
void coded_inner_edges(MacroblockInfo* mb, int vstep, int hstep) {
  for (int i = 0; i < 3; i += vstep) {
    uint8_t* bs = mb->bs_vertical[i];
    for (int s = 0; s < 4; ++s)
      if (coded4x4(mb, 1 + 4 * s + i) || coded4x4(mb, 2 + 4 * s + i)) bs[s] = 2;
    mb->filter_edges |= word(bs);
  }
  for (int j = 0; j < 3; j += hstep) {
    uint8_t* bs = mb->bs_horizontal[j];
    for (int s = 0; s < 4; ++s)
      if (coded4x4(mb, 1 + 4 * j + s) || coded4x4(mb, 5 + 4 * j + s)) bs[s] = 2;
    mb->filter_edges |= word(bs);
  }
}

}  // namespace

int32_t lf_deblock_luma_qp(const MacroblockInfo* mb, int32_t bit_depth_luma) {
  // I_PCM samples are filtered as the lowest QP, QP'Y = 0 (QPY = 0 at 8 bits): that is what
  // decoders use at every bit depth.
  if (mb->flags & kMbIPcm) return -6 * (bit_depth_luma - 8);
  return mb->plane_qp[0].qp;
}

// From neighbours it reads flags, addresses, vectors, coded bits and the luma QP, none of which it
// writes, so the result does not depend on whether their strengths are already derived.
void lf_compute_mb_bs(MacroblockInfo* mb, const BsParams* p) {
  mb->filter_edges = 0;
  // The edge functions return early or skip edges without storing zeros, so strengths from an
  // earlier use of the record must go first.
  std::memset(mb->bs_vertical, 0, sizeof mb->bs_vertical);
  std::memset(mb->bs_horizontal, 0, sizeof mb->bs_horizontal);
  std::memset(mb->bs_left, 0, sizeof mb->bs_left);
  std::memset(mb->bs_top, 0, sizeof mb->bs_top);
  std::memset(mb->bs_top_second, 0, sizeof mb->bs_top_second);
  mb->left_pair_mode = kLeftPairSame;
  // The chroma QPs from the luma QP the decoder sees.
  const int32_t qp = lf_deblock_luma_qp(mb, p->bit_depth_luma);
  for (int k = 0; k < 2; ++k)
    mb->plane_qp[1 + k].qp = int8_t(deblock_chroma_qp(qp, p->chroma_qp_offset[k], p->bit_depth_chroma));
  // Defaults for edges without a second neighbour. This must follow the chroma QP update above,
  // whose results it copies.
  for (int k = 0; k < 3; ++k) {
    mb->qp_left_second_avg[k] = mb->plane_qp[k].qp;
    mb->qp_top_second_avg[k] = mb->plane_qp[k].qp;
  }

  const Neighbours n = find_neighbours(mb, p);
  top_edge(mb, n, p);
  left_edge(mb, n, p);

  if (is_intra(mb)) {
    std::memset(mb->bs_vertical, 3, sizeof mb->bs_vertical);
    std::memset(mb->bs_horizontal, 3, sizeof mb->bs_horizontal);
    mb->filter_edges = 1;
    return;
  }
  int shape = mb->partition_shape;
  // Skipped and direct macroblocks of B slices can carry separate motion per 8x8 block, so both
  // middle edges are tested whatever shape was recorded.
  if (p->slice_type == 1 && (mb->flags & (kMbSkip | kMbDirect16x16))) shape = kPartition8x8;
  // Also keeps the table index below in range.
  if (shape < 0 || shape > 3) shape = kPartition16x16;
  if (shape == kPartition16x8) partition_edge_16x8(mb, p);
  if (shape == kPartition8x16) partition_edge_8x16(mb, p);
  if (shape == kPartition8x8) partition_edges_8x8(mb, p);
  if (mb->cbp) {
    const int w = kPartitionSize4x4[shape][0], h = kPartitionSize4x4[shape][1];
    // A partition side of 4 blocks gives step 1 and edges 0, 1, 2; a side of 2 gives step 2,
    // leaving out the middle edge that the partition function has already set.
    coded_inner_edges(mb, 3 - w / 2, 3 - h / 2);
  }
}
