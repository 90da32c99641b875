// CABAC macroblock writer and cost estimator.
//
// The bins of every syntax element and the context of each bin are described once, as templates
// over a bin coder: the encoding coder runs the arithmetic coder, the costing coder sums
// cabac_bit_cost_table entries (bypass bins one bit, terminating bins the fixed costs of state
// byte 4) and moves its copied states exactly as coding would.

#include "bitstream/cabac_writer.h"

namespace {

// Position 15 is clamped to 14 because a context group holds only 15 significance contexts (15 * g
// in code_residual_block); an offset of 15 would land in the next group's first context.
constexpr int32_t kMapFirst15[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14};
constexpr int32_t kMapFirst16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int32_t kMapDc422[16] = {0, 0, 1, 1, 2, 2, 2, 2,
                                   2, 2, 2, 2, 2, 2, 2, 2};  // min(i / 2, 2)
constexpr int32_t kMapDc444[16] = {0, 0, 0, 0, 1, 1, 1, 1,
                                   2, 2, 2, 2, 2, 2, 2, 2};  // min(i / 4, 2)

}  // namespace

// Indexed [field][kind]. The two rows differ only at kind 2, the luma 8x8 block; the other kinds
// keep the same offsets in both modes and change contexts through the kCtxSigField or kCtxSigFrame
// base.
const int32_t* const cabac_sig_map_tables[2][10] = {
    {kMapFirst15, kMapFirst15, cabac_sig_8x8_frame, kMapFirst15, kMapFirst15, kMapFirst15,
     kMapDc422, kMapFirst15, kMapDc444, kMapFirst15},
    {kMapFirst15, kMapFirst15, cabac_sig_8x8_field, kMapFirst15, kMapFirst15, kMapFirst15,
     kMapDc422, kMapFirst15, kMapDc444, kMapFirst15},
};
// Indexed by kind alone: field and frame macroblocks share the offsets, and the base,
// kCtxLastField or kCtxLastFrame, keeps their states apart.
const int32_t* const cabac_last_map_tables[10] = {
    kMapFirst16, kMapFirst16, cabac_last_8x8, kMapFirst16, kMapFirst16,
    kMapFirst16, kMapDc422,   kMapFirst16,    kMapDc444,   kMapFirst16,
};
// Context step after each prefix bin of mvd_suffix: the first three bins move on by one context
// and later bins stay, so a component uses base to base + 3.
const int32_t cabac_mvd_ctx_steps[8] = {1, 1, 1, 0, 0, 0, 0, 0};

namespace {

// Context indices (encoder order).
enum : int32_t {
  kCtxMbTypeI = 0,
  kCtxMbSkipP = 11,
  kCtxMbTypeP = 15,
  kCtxMbTypeB = 22,
  kCtxMbSkipB = 29,
  kCtxSubMbP = 34,
  kCtxSubMbB = 42,
  kCtxMvdBin0H = 51,
  kCtxMvdBin0V = 56,
  kCtxMvdSuffixH = 61,
  kCtxMvdSuffixV = 66,
  kCtxRefIdx = 71,
  kCtxFieldFlag = 83,
  kCtxTransform8x8 = 87,
  kCtxQpDelta = 90,
  kCtxPrevIntraMode = 94,
  kCtxRemIntraMode = 95,
  kCtxChromaMode = 96,
  kCtxCbpLuma = 100,
  kCtxCbpChroma = 104,
  // From here on the contexts come in six groups, one per value of kBlockContextGroup: 4 per group
  // for this flag, 5 for each of the two level ranges and 15 for each significance and last range.
  // The last range ends at 466 + 90 = 556, kCabacContextCount, so a change of one size moves every
  // base after it.
  kCtxCodedBlockFlag = 112,
  kCtxLevelBin0 = 136,
  kCtxLevelRest = 166,
  kCtxSigFrame = 196,
  kCtxSigField = 286,
  kCtxLastFrame = 376,
  kCtxLastField = 466,
};

// The state of context ctx: the macroblock-layer states below index 94, the residual states
// (reached through their own pointer) from 94 on.
struct States {
  uint8_t* mb_layer;
  uint8_t* residual;
  // The residual pointer addresses the state of context 94, so the base is subtracted: context 112
  // is residual[18].
  uint8_t* operator[](int32_t ctx) const {
    return ctx < kCabacResidualContextBase ? mb_layer + ctx
                                           : residual + (ctx - kCabacResidualContextBase);
  }
};

inline States states_of(const EntropyContext* ctx) {
  return States{ctx->cabac_contexts, ctx->cabac_residual_contexts};
}

struct EncodeBins {
  CabacEngine* e;
  States s;
  void decision(int32_t ctx, uint32_t b) { cabac_encode_decision(e, s[ctx], b); }
  void bypass(uint32_t b) { cabac_encode_bypass(e, b); }
  void terminate(uint32_t b) { cabac_encode_terminate(e, b); }
  uint32_t position() const { return e->bit_count; }
};

struct CostBins {
  CabacEngine* e;
  States s;
  void decision(int32_t ctx, uint32_t b) {
    uint8_t* state = s[ctx];
    const uint8_t c = *state;
    // The cost is read with the state as it was before the bin; moving the state first would price
    // the bin with the adapted probability.
    e->bit_count += cabac_bit_cost_table[b][c];
    *state = cabac_next_state_table[b][c];
  }
  // One whole bit in the 1/65536 units of the cost table. The estimator leaves low, range and the
  // output pointers alone and uses only bit_count of the engine.
  void bypass(uint32_t) { e->bit_count += 65536; }
  void terminate(uint32_t b) { e->bit_count += cabac_bit_cost_table[b][4]; }
  uint32_t position() const { return e->bit_count; }
};

// The low address bit tells top from bottom only in MBAFF slices, where a pair takes two
// consecutive addresses. Elsewhere an odd address means nothing, so callers test ctx->mbaff first.
inline bool is_bottom(const MacroblockInfo* mb) { return (mb->mb_addr & 1) != 0; }
inline bool is_field(const MacroblockInfo* mb) { return (mb->flags & kMbField) != 0; }
inline bool is_skip(const MacroblockInfo* mb) { return (mb->flags & kMbSkip) != 0; }

// The top macroblock of the current pair.
inline const MacroblockInfo* pair_top(const MacroblockInfo* mb) { return mb - (mb->mb_addr & 1); }

// Value ones and a closing zero, the first bin in s0 and the rest in s1: 3 gives 1 1 1 0, and 0
// gives a single 0 in s0. There is no upper limit, so the closing zero is not left out for a
// largest value.
template <typename Bins>
void unary(Bins& c, uint32_t value, int32_t s0, int32_t s1) {
  c.decision(s0, value != 0);
  if (value == 0) return;
  for (uint32_t i = 1; i < value; ++i) c.decision(s1, 1);
  c.decision(s1, 0);
}

// Exp-Golomb code of order k. Each 1 of the prefix takes 2^k off v and raises k; after the 0, the
// remainder follows in k bits, high bit first. With v = 5 and k = 0: 5 becomes 4 and then 2 with k
// = 2, giving 1 1 0 and then 1 0.
template <typename Bins>
void exp_golomb_bypass(Bins& c, uint32_t v, uint32_t k) {
  while (v >= (1u << k)) {
    c.bypass(1);
    v -= 1u << k;
    ++k;
  }
  c.bypass(0);
  while (k > 0) {
    --k;
    c.bypass((v >> k) & 1u);
  }
}

// The bins after the first of coeff_abs_level_minus1 (value = magnitude - 2).
template <typename Bins>
void abs_level(Bins& c, uint32_t value, int32_t ctx) {
  const uint32_t ones = value < 13 ? value : 13;
  for (uint32_t i = 0; i < ones; ++i) c.decision(ctx, 1);
  // Below 13 a zero ends the run. Thirteen ones already announce the escape, so no zero is sent
  // and the rest goes out as bypass bins: magnitude 15 (value 13) is 13 ones and then the code of
  // 0.
  if (value < 13) {
    c.decision(ctx, 0);
  } else {
    exp_golomb_bypass(c, value - 13, 0);
  }
}

// The bins after the first of an mvd magnitude (value = |mvd| - 1).
template <typename Bins>
void mvd_suffix(Bins& c, uint32_t value, int32_t ctx) {
  const uint32_t ones = value < 8 ? value : 8;
  for (uint32_t i = 0; i < ones; ++i) {
    c.decision(ctx, 1);
    // The step follows the bin, so value 5 codes its ones at base, +1, +2, +3 and +3 and its
    // closing zero at +3. From value 8 (|mvd| = 9) on, the zero is replaced by an order 3
    // Exp-Golomb code of value - 8.
    ctx += cabac_mvd_ctx_steps[i];
  }
  if (value < 8) {
    c.decision(ctx, 0);
  } else {
    exp_golomb_bypass(c, value - 8, 3);
  }
}

// mb_skip_flag neighbours, re-derived when the pair's field mode is not yet coded and the
// inferred mode differs from the macroblock's own.
struct MbNeighbours {
  const MacroblockInfo* a;
  const MacroblockInfo* b;
};

MbNeighbours skip_flag_neighbours(const EntropyContext* ctx) {
  MbNeighbours n{ctx->left_available ? ctx->left : nullptr,
                 ctx->above_available ? ctx->above : nullptr};
  const MacroblockInfo* mb = ctx->mb;
  if (!ctx->mbaff) return n;
  const bool bottom = is_bottom(mb);
  // The pair's field flag is still uncoded when a top macroblock's skip flag is written, and also
  // at the bottom one if the top was skipped. A decoder then has only the inferred mode to choose
  // neighbours with, so the encoder must choose with it too.
  const bool unknown = !bottom || (ctx->prev_mb_present && is_skip(ctx->prev_mb));
  if (!unknown) return n;
  const bool inferred = cabac_neighbour_field_flag(mb, ctx->width_mbs) != 0;
  // The loaded neighbours were found with the macroblock's own mode, so they stand when the
  // inferred mode is the same.
  if (inferred == is_field(mb)) return n;
  const MacroblockInfo* top = pair_top(mb);
  const bool left_pair = (mb->flags & kMbAvailA) != 0;
  const bool above_pair = (mb->flags & kMbAvailB) != 0;
  // Pairs lie next to each other in the record array, top before bottom: the left pair starts 2
  // records back and the pair above 2 * width_mbs back. The pointers may be followed only when the
  // availability flags are set.
  const MacroblockInfo* left_top = top - 2;
  const MacroblockInfo* above_top = top - 2 * ctx->width_mbs;
  if (left_pair) {
    const bool left_field = is_field(left_top);
    // The left pair's bottom macroblock is the neighbour only for a bottom macroblock whose
    // inferred mode matches that pair's. In the other combinations the first row meets the left
    // pair's top macroblock.
    n.a = (bottom && inferred == left_field) ? left_top + 1 : left_top;
  }
  if (bottom) {
    // In field mode the row above a bottom macroblock lies in the bottom macroblock of the pair
    // above; in frame mode it is the top macroblock of its own pair.
    n.b = inferred ? (above_pair ? above_top + 1 : nullptr) : top;
  } else if (above_pair) {
    // A top field macroblock takes the field of the same parity when the pair above is also field
    // coded; otherwise the nearest row is in that pair's bottom macroblock.
    n.b = (inferred && is_field(above_top)) ? above_top : above_top + 1;
  } else {
    n.b = nullptr;
  }
  return n;
}

template <typename Bins>
void code_intra_mb_type_suffix(Bins& c, uint32_t t, int32_t ctx_luma, int32_t ctx_chroma,
                               int32_t ctx_chroma2, int32_t ctx_mode1, int32_t ctx_mode0) {
  // t = mb_type - 1 of an Intra 16x16 type: mode + 4 chroma + 12 (luma coded).
  const uint32_t mode = t % 4, chroma = (t / 4) % 3;
  // Example: mb_type 20 gives t = 19, so mode 3, chroma (19 / 4) % 3 = 1 and luma coded; the bins
  // are 1, then 1 0 for chroma, then 1 1 for the mode.
  c.decision(ctx_luma, t >= 12);
  c.decision(ctx_chroma, chroma != 0);
  if (chroma != 0) c.decision(ctx_chroma2, chroma == 2);
  c.decision(ctx_mode1, (mode >> 1) & 1u);
  c.decision(ctx_mode0, mode & 1u);
}

// The I-slice binarisation of an intra mb_type (0 I_NxN, 1..24 Intra 16x16, 25 I_PCM) with the
// first bin in context `first`.
template <typename Bins>
void code_intra_mb_type(Bins& c, uint32_t v, int32_t first, int32_t l, int32_t ch, int32_t ch2,
                        int32_t m1, int32_t m0) {
  c.decision(first, v != 0);
  if (v == 0) return;
  // In the encoder a 1 here ends the arithmetic code, which is why cabac_write_macroblock flushes,
  // stores raw samples and restarts the engine for I_PCM. The other non-I_NxN types pay for a 0.
  c.terminate(v == 25);
  if (v == 25) return;
  code_intra_mb_type_suffix(c, v - 1, l, ch, ch2, m1, m0);
}

template <typename Bins>
void code_mb_type(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const uint32_t v = mb->mb_type;
  if (ctx->slice_type == kSliceI) {
    // A neighbour raises the context when it is available and not I_NxN; a missing one counts as
    // 0.
    const int32_t ca = ctx->left_available && !(ctx->left->flags & kMbIntraNxN);
    const int32_t cb = ctx->above_available && !(ctx->above->flags & kMbIntraNxN);
    code_intra_mb_type(c, v, kCtxMbTypeI + ca + cb, 4, 5, 6, 7, 8);
    return;
  }
  if (ctx->slice_type == kSliceP) {
    c.decision(15, v >= 6);
    if (v >= 6) {
      code_intra_mb_type(c, v - 6, 18, 19, 20, 20, 21, 21);
      return;
    }
    // After the 0 that marks an inter type, 1 codes as 0 0, 2 as 1 1, 3 as 1 0 and 4 as 0 1. The
    // context of the last bin depends on the one before it.
    const uint32_t b1 = (v == 2 || v == 3);
    c.decision(16, b1);
    c.decision(b1 ? 18 : 17, (v == 2 || v == 4));
    return;
  }
  // B slices.
  auto not_direct = [](const MacroblockInfo* n) {
    return !(n->flags & (kMbSkip | kMbDirect16x16));
  };
  const int32_t ca = ctx->left_available && not_direct(ctx->left);
  const int32_t cb = ctx->above_available && not_direct(ctx->above);
  c.decision(kCtxMbTypeB + ca + cb, v != 0);
  if (v == 0) return;
  c.decision(26, v >= 3);
  if (v < 3) {
    c.decision(28, v == 2);
    return;
  }
  c.decision(27, v >= 11);
  if (v <= 10) {
    // Types 3 to 10 follow the prefix 1 1 0 with v - 3 in three bits: 6 gives 0 1 1.
    const uint32_t k = v - 3;
    c.decision(28, (k >> 2) & 1u);
    c.decision(28, (k >> 1) & 1u);
    c.decision(28, k & 1u);
    return;
  }
  if (v >= 12 && v <= 21) {
    const uint32_t k = v - 12;
    // v + 4 and v - 12 differ by 16, so bit 3 is the same in both and the four bins are v - 12 in
    // binary: 12 gives 0 0 0 0 and 20 gives 1 0 0 0.
    c.decision(28, ((v + 4) >> 3) & 1u);
    c.decision(28, (k >> 2) & 1u);
    c.decision(28, (k >> 1) & 1u);
    c.decision(28, k & 1u);
    return;
  }
  // These two types fall outside the four-bit pattern: after 1 1 1 they take 1 1 0 (11) and 1 1 1
  // (22).
  if (v == 11 || v == 22) {
    c.decision(28, 1);
    c.decision(28, 1);
    c.decision(28, v == 22);
    return;
  }
  // Intra in a B slice: prefix 1 1 1 1 0 1, then the I-slice binarisation of v - 23.
  c.decision(28, 1);
  c.decision(28, 0);
  c.decision(28, 1);
  code_intra_mb_type(c, v - 23, 28, 19, 20, 20, 21, 21);
}

template <typename Bins>
void code_sub_mb_types(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    if (ctx->slice_type == kSliceP) {
      // One bin of 1 means an undivided 8x8 block. The B branch likewise writes only undivided
      // types, chosen by which lists have a reference: list 0 gives 1 0 0, list 1 gives 1 0 1 and
      // both give 1 1 0 0 0.
      c.decision(kCtxSubMbP, 1);
      continue;
    }
    const bool l0 = mb->mv[0][b8].ref_idx >= 0, l1 = mb->mv[1][b8].ref_idx >= 0;
    c.decision(42, 1);
    if (l0 && l1) {
      c.decision(43, 1);
      c.decision(44, 0);
      c.decision(45, 0);
      c.decision(45, 0);
    } else {
      c.decision(43, 0);
      c.decision(45, l1 ? 1 : 0);
    }
  }
}

inline int32_t transform_ctx(const EntropyContext* ctx) {
  const int32_t ca = ctx->left_available && (ctx->left->flags & kMbTransform8x8);
  const int32_t cb = ctx->above_available && (ctx->above->flags & kMbTransform8x8);
  return kCtxTransform8x8 + ca + cb;
}

template <typename Bins>
void code_intra_pred_modes(Bins& c, const MacroblockInfo* mb) {
  const bool t8 = (mb->flags & kMbTransform8x8) != 0;
  for (int32_t k = 0; k < (t8 ? 4 : 16); ++k) {
    // The modes are stored row by row, four to a row. An 8x8 block uses the entry of its top left
    // 4x4 block, so its four indices are 0, 2, 8 and 10.
    const int32_t idx =
        t8 ? 2 * (k & 1) + 8 * (k >> 1) : kLumaBlockOrder[k][1] + 4 * kLumaBlockOrder[k][0];
    const uint32_t mode = mb->intra_modes[idx][0], mpm = mb->intra_modes[idx][1];
    if (mode == mpm) {
      c.decision(kCtxPrevIntraMode, 1);
      continue;
    }
    c.decision(kCtxPrevIntraMode, 0);
    // The mode equal to mpm is already ruled out, so higher modes close the gap and the nine modes
    // fit in three bits. Mode 5 with mpm 2 gives 4, sent low bit first as 0 0 1.
    const uint32_t rem = mode - (mode > mpm ? 1u : 0u);
    c.decision(kCtxRemIntraMode, rem & 1u);
    c.decision(kCtxRemIntraMode, (rem >> 1) & 1u);
    c.decision(kCtxRemIntraMode, (rem >> 2) & 1u);
  }
}

template <typename Bins>
void code_intra_chroma_pred_mode(Bins& c, const EntropyContext* ctx) {
  const uint32_t mode = ctx->mb->intra_chroma_mode;
  // Only the stored mode is tested, not the neighbour's type, so intra_chroma_mode has to be 0 in
  // macroblocks that carry no chroma mode.
  const int32_t ca = ctx->left_available && ctx->left->intra_chroma_mode != 0;
  const int32_t cb = ctx->above_available && ctx->above->intra_chroma_mode != 0;
  c.decision(kCtxChromaMode + ca + cb, mode != 0);
  if (mode == 0) return;
  c.decision(99, mode != 1);
  if (mode >= 2) c.decision(99, mode == 3);
}

// The 8x8 block left of (above) block (x8, y8): its record and its 8x8 index there.
struct Block8 {
  const MacroblockInfo* mb;
  int32_t b8;
};

// The right column finds its neighbour inside the macroblock; the left column takes column 1 of
// the left macroblock at the row entropy_left_neighbour returns. The record can be null here and
// in locate_b, so users check mb before reading it.
Block8 locate_a(const EntropyContext* ctx, int32_t x8, int32_t y8) {
  if (x8 == 1) return {ctx->mb, 2 * y8};
  const EntropyNeighbour n = entropy_left_neighbour(ctx, y8, 2);
  return {n.mb, 1 + 2 * n.row};
}

Block8 locate_b(const EntropyContext* ctx, int32_t x8, int32_t y8) {
  if (y8 == 1) return {ctx->mb, x8};
  return {entropy_above_neighbour(ctx), 2 + x8};
}

template <typename Bins>
void code_ref_idx(Bins& c, const EntropyContext* ctx, int32_t b8, int32_t list) {
  const MacroblockInfo* mb = ctx->mb;
  const int32_t x8 = b8 & 1, y8 = b8 >> 1;
  auto cond = [&](Block8 n) -> int32_t {
    if (n.mb == nullptr) return 0;
    if (!(n.mb->flags & (kMbInter | kMbInter8x8))) return 0;
    // A field neighbour's indices count single fields, two per frame, so for a frame macroblock
    // its indices 0 and 1 both stand for frame reference 0 and must not raise the context.
    const int32_t limit = (ctx->mbaff && !is_field(mb) && is_field(n.mb)) ? 1 : 0;
    return n.mb->mv[list][n.b8].ref_idx > limit;
  };
  const int32_t ca = cond(locate_a(ctx, x8, y8));
  const int32_t cb = cond(locate_b(ctx, x8, y8));
  const uint32_t ref = static_cast<uint32_t>(mb->mv[list][b8].ref_idx);
  c.decision(kCtxRefIdx + ca + 2 * cb, ref != 0);
  // The first bin is already out, so the rest is ref - 1 in unary: 3 gives 1 and then 1 1 0, in
  // contexts 75, 76 and 76.
  if (ref > 0) unary(c, ref - 1, 75, 76);
}

template <typename Bins>
void code_mvd_component(Bins& c, int32_t mvd, int32_t sum, int32_t component) {
  // sum adds the neighbours' mvd magnitudes in this direction: 0 to 2, 3 to 32 and above 32 choose
  // the three contexts. A non-zero value then sends its magnitude and, last, its sign as a bypass
  // bin.
  const int32_t inc = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
  static constexpr int32_t kBin0[2][3] = {{51, 53, 54}, {56, 58, 59}};
  c.decision(kBin0[component][inc], mvd != 0);
  if (mvd == 0) return;
  const uint32_t m = static_cast<uint32_t>(mvd < 0 ? -mvd : mvd);
  mvd_suffix(c, m - 1, component == 0 ? kCtxMvdSuffixH : kCtxMvdSuffixV);
  c.bypass(mvd < 0 ? 1 : 0);
}

template <typename Bins>
void code_mvd_partition(Bins& c, const EntropyContext* ctx, int32_t b8, int32_t list) {
  const MacroblockInfo* mb = ctx->mb;
  const int32_t x8 = b8 & 1, y8 = b8 >> 1;
  const Block8 a = locate_a(ctx, x8, y8), b = locate_b(ctx, x8, y8);
  for (int32_t comp = 0; comp < 2; ++comp) {
    auto abs_of = [&](Block8 n) -> int32_t {
      if (n.mb == nullptr) return 0;
      int32_t v = n.mb->mvd[list][n.b8][comp];
      if (comp == 1 && ctx->mbaff && is_field(n.mb) != is_field(mb)) {
        // Vertical distances in a field are half those in the frame, so a neighbour of the other
        // mode is rescaled to the current one. Division truncates towards zero, so halving before
        // the sign is dropped gives the same magnitude: -5 becomes -2, then 2.
        v = is_field(mb) ? v / 2 : v * 2;
      }
      // No reference index is tested, so mvd must be 0 in blocks that do not use the list, and
      // filled in for every 8x8 block a partition covers, as later partitions read them.
      return v < 0 ? -v : v;
    };
    code_mvd_component(c, mb->mvd[list][b8][comp], abs_of(a) + abs_of(b), comp);
  }
}

template <typename Bins>
void code_mb_pred_inter(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  // The first entry of a row is the number of partitions; the first 8x8 block of each follows. The
  // reference indices of both lists go out before the first mvd, so the two loops cannot be
  // merged.
  const int32_t* blocks = kPartitionBlocks[mb->partition_shape & 3];
  for (int32_t list = 0; list < 2; ++list) {
    if (ctx->num_ref_active[list] < 2) continue;
    for (int32_t k = 1; k <= blocks[0]; ++k) {
      if (mb->mv[list][blocks[k]].ref_idx >= 0) code_ref_idx(c, ctx, blocks[k], list);
    }
  }
  for (int32_t list = 0; list < 2; ++list) {
    if (ctx->num_ref_active[list] < 1) continue;
    for (int32_t k = 1; k <= blocks[0]; ++k) {
      if (mb->mv[list][blocks[k]].ref_idx >= 0) code_mvd_partition(c, ctx, blocks[k], list);
    }
  }
}

template <typename Bins>
void code_cbp(Bins& c, const EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const uint32_t cbp = mb->cbp;
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    const int32_t x8 = b8 & 1, y8 = b8 >> 1;
    auto cond = [&](Block8 n) -> int32_t {
      if (n.mb == nullptr) return 0;
      // A luma neighbour raises the context when its bit is clear. Blocks inside this macroblock
      // come from its own cbp, whose left and upper bits a decoder already has. I_PCM counts as
      // coded, hence 0.
      if (n.mb == mb) return !(cbp & (1u << n.b8));
      if (n.mb->flags & kMbIPcm) return 0;
      return !(n.mb->cbp & (1u << n.b8));
    };
    const int32_t ca = cond(locate_a(ctx, x8, y8));
    const int32_t cb = cond(locate_b(ctx, x8, y8));
    c.decision(kCtxCbpLuma + ca + 2 * cb, (cbp >> b8) & 1u);
  }
  if (ctx->chroma_format_idc == 0) return;
  const uint32_t chroma = cbp >> 4;
  const MacroblockInfo* a = ctx->left_available ? ctx->left : nullptr;
  const MacroblockInfo* b = ctx->above_available ? ctx->above : nullptr;
  auto cond = [](const MacroblockInfo* n, uint32_t min) -> int32_t {
    if (n == nullptr) return 0;
    // Chroma counts the other way round: coded neighbours raise the context, so I_PCM gives 1.
    // With chroma 1 on the left and 2 above, the first bin uses 104 + 1 + 2 = 107 and the second
    // 108 + 0 + 2 = 110.
    if (n->flags & kMbIPcm) return 1;
    return (n->cbp >> 4) >= min;
  };
  c.decision(kCtxCbpChroma + cond(a, 1) + 2 * cond(b, 1), chroma != 0);
  if (chroma != 0) c.decision(kCtxCbpChroma + 4 + cond(a, 2) + 2 * cond(b, 2), chroma == 2);
}

template <typename Bins>
bool code_mb_qp_delta(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  if (!entropy_codes_qp_delta(mb)) {
    // With no delta sent, the next one must see a previous delta of 0 in its first context. The
    // true result tells the caller that the QP stays at the prediction.
    ctx->last_qp_delta = 0;
    return true;
  }
  const int32_t d = entropy_wrap_qp_delta(mb->plane_qp[0].qp, ctx->qp_pred, ctx->bit_depth_luma);
  c.decision(kCtxQpDelta + (ctx->last_qp_delta != 0), d != 0);
  if (d != 0) {
    // Signed values interleave as 1, -1, 2, -2 to 1, 2, 3, 4. A delta of -1 gives k = 2, so the
    // bins are 1 and then 1 0.
    const uint32_t k = d > 0 ? 2u * static_cast<uint32_t>(d) - 1u : 2u * static_cast<uint32_t>(-d);
    unary(c, k - 1, 92, 93);
  }
  ctx->qp_pred = mb->plane_qp[0].qp;
  ctx->last_qp_delta = d;
  return false;
}

// The list position a block kind's significance and last maps are read at: the position itself,
// or one more for the kinds whose DC is coded apart (maxNumCoeff 15).
inline int32_t map_index(int32_t kind, int32_t i) { return kBlockMaxCoeff[kind] == 15 ? i + 1 : i; }

inline uint32_t coded_bits_of(const MacroblockInfo* mb, int32_t component) {
  return component == 0 ? mb->coded_blocks_y
                        : (component == 1 ? mb->coded_blocks_cb : mb->coded_blocks_cr);
}

// coded_block_flag context increment of a block. component: 0 luma, 1 Cb, 2 Cr.
int32_t coded_block_flag_inc(const EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                             int32_t component) {
  const MacroblockInfo* mb = ctx->mb;
  // Bit 0 of a component's coded mask is its DC block and the higher bits are its other blocks. A
  // DC block therefore compares only bit 0 of the left and above macroblocks, whatever x and y
  // are.
  const bool dc = kind == kBlockLumaDc16x16 || kind == kBlockChromaDc420 ||
                  kind == kBlockChromaDc422 || kind == kBlockChromaDc444;
  const bool wide = kind == kBlockLumaDc16x16 || kind == kBlockLumaAc16x16 ||
                    kind == kBlockLuma4x4 || kind == kBlockChromaAc444;  // 4 columns
  const int32_t stride = wide ? 4 : 2;                                   // bit = 1 + x + stride y
  const int32_t last_col = wide ? 3 : 1;
  const bool tall = wide || kind == kBlockChromaAc422;  // 4 block rows
  const int32_t rows = tall ? 4 : 2;
  const bool intra = (mb->flags & kMbIntraMask) != 0;
  auto cond = [&](const MacroblockInfo* n, int32_t bx, int32_t by) -> int32_t {
    // Beyond the slice's available macroblocks an intra macroblock assumes coded neighbours and an
    // inter one uncoded neighbours.
    if (n == nullptr) return intra ? 1 : 0;
    if (n->flags & kMbIPcm) return 1;
    const uint32_t bits = coded_bits_of(n, component);
    const int32_t bit = dc ? 0 : 1 + bx + stride * by;
    return (bits >> bit) & 1u;
  };
  int32_t ca, cb;
  if (!dc && x > 0) {
    // Neighbours inside the macroblock are read from its own mask, so the coded_blocks fields must
    // be complete before its residual is written or estimated.
    ca = cond(mb, x - 1, y);
  } else {
    const EntropyNeighbour n = entropy_left_neighbour(ctx, dc ? 0 : y, rows);
    ca = cond(n.mb, last_col, n.row);
  }
  if (!dc && y > 0) {
    cb = cond(mb, x, y - 1);
  } else {
    cb = cond(entropy_above_neighbour(ctx), x, rows - 1);
  }
  return ca + 2 * cb;
}

template <typename Bins>
void code_residual_block(Bins& c, EntropyContext* ctx, int32_t kind, int32_t x, int32_t y,
                         int32_t component, int32_t tc) {
  const int32_t g = kBlockContextGroup[kind];
  // Luma 8x8 blocks send no flag of their own, so a decoder takes the cbp bit as proof of
  // coefficients. That bit may be set only if tc is above 0.
  if (kind != kBlockLuma8x8) {
    c.decision(kCtxCodedBlockFlag + 4 * g + coded_block_flag_inc(ctx, kind, x, y, component),
               tc != 0);
  }
  if (tc == 0) return;
  const bool field = is_field(ctx->mb);
  const int32_t sig = (field ? kCtxSigField : kCtxSigFrame) + 15 * g;
  const int32_t last = (field ? kCtxLastField : kCtxLastFrame) + 15 * g;
  const int32_t n = kBlockMaxCoeff[kind];
  const int32_t* sig_map = cabac_sig_map_tables[field ? 1 : 0][kind];
  const int32_t* last_map = cabac_last_map_tables[kind];
  const int16_t* p = ctx->coeff_cursor;
  int32_t seen = 0, i = 0;
  // The loop has no bound of its own: tc must be the exact number of non-zero values among the
  // first n entries, or it reads past the block. For 3 0 -1 with tc = 2 it sends significant, not
  // last; not significant; significant, last.
  for (;; ++i) {
    const int32_t v = p[i];
    if (v == 0) {
      c.decision(sig + sig_map[map_index(kind, i)], 0);
      continue;
    }
    ++seen;
    // A coefficient in the final position needs neither flag, since reaching it without a last
    // flag already implies it.
    if (i == n - 1) break;
    c.decision(sig + sig_map[map_index(kind, i)], 1);
    c.decision(last + last_map[map_index(kind, i)], seen == tc);
    if (seen == tc) break;
  }
  const int32_t end = i;
  const int32_t cap = kBlockGreaterOneCap[kind];
  // e picks the context of the greater-than-one bin: it rises from 1 to 4 with the ones seen and
  // drops to 0 for good after a larger magnitude. r counts the larger magnitudes up to the cap.
  // Levels run from the highest position down, so 3 0 -1 codes -1 with e = 1 and then 3 with e = 2
  // and r = 0.
  int32_t e = 1, r = 0;
  for (int32_t k = end; k >= 0; --k) {
    const int32_t v = p[k];
    if (v == 0) continue;
    const uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
    c.decision(kCtxLevelBin0 + 5 * g + e, m > 1);
    if (m > 1) {
      abs_level(c, m - 2, kCtxLevelRest + 5 * g + r);
      e = 0;
      if (r < cap) ++r;
    } else if (e != 0 && e < 4) {
      ++e;
    }
    c.bypass(v < 0 ? 1 : 0);
  }
  // The list holds a block only up to its last non-zero value, so the cursor moves by end + 1, not
  // n. A block with tc = 0 returned earlier and occupies no entries.
  ctx->coeff_cursor += end + 1;
}

template <typename Bins>
void code_luma_residual(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const bool i16 = (mb->flags & kMbIntra16x16) != 0;
  const bool t8 = (mb->flags & kMbTransform8x8) != 0;
  // The Intra 16x16 DC block is sent whatever cbp says; the cbp bits govern only the blocks below.
  // A skipped 8x8 block also leaves the cursor where it is.
  if (i16) code_residual_block(c, ctx, kBlockLumaDc16x16, 0, 0, 0, mb->dc_count_y);
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    if (!(mb->cbp & (1u << b8))) continue;
    if (t8) {
      const int32_t x = 2 * (b8 & 1), y = 2 * (b8 >> 1);
      // The counts are stored column by column, index 4 * x + y, unlike the row-ordered
      // intra_modes: the upper right 8x8 block (x = 2, y = 0) reads entry 8.
      code_residual_block(c, ctx, kBlockLuma8x8, x, y, 0, mb->total_coeff_y[4 * x + y]);
      continue;
    }
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t y = kLumaBlockOrder[4 * b8 + k][0], x = kLumaBlockOrder[4 * b8 + k][1];
      code_residual_block(c, ctx, i16 ? kBlockLumaAc16x16 : kBlockLuma4x4, x, y, 0,
                          mb->total_coeff_y[4 * x + y]);
    }
  }
}

template <typename Bins>
void code_chroma_residual(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const int32_t f = ctx->chroma_format_idc;
  const uint32_t chroma = mb->cbp >> 4;
  if (f == 0 || chroma == 0) return;
  const int32_t dc_kind =
      f == 1 ? kBlockChromaDc420 : (f == 2 ? kBlockChromaDc422 : kBlockChromaDc444);
  // Both DC blocks come before any AC block, and then Cb AC is completed before Cr. The
  // coefficient list must be in this order, as one cursor walks it.
  code_residual_block(c, ctx, dc_kind, 0, 0, 1, mb->dc_count_cb);
  code_residual_block(c, ctx, dc_kind, 0, 0, 2, mb->dc_count_cr);
  if (chroma < 2) return;
  for (int32_t comp = 1; comp <= 2; ++comp) {
    const uint8_t* tc = comp == 1 ? mb->total_coeff_cb : mb->total_coeff_cr;
    if (f == 3) {
      for (int32_t k = 0; k < 16; ++k) {
        const int32_t y = kLumaBlockOrder[k][0], x = kLumaBlockOrder[k][1];
        code_residual_block(c, ctx, kBlockChromaAc444, x, y, comp, tc[4 * x + y]);
      }
    } else {
      const int32_t blocks = f == 1 ? 4 : 8;
      const int32_t kind = f == 1 ? kBlockChromaAc420 : kBlockChromaAc422;
      for (int32_t k = 0; k < blocks; ++k) {
        const int32_t x = k & 1, y = k >> 1;
        code_residual_block(c, ctx, kind, x, y, comp, tc[4 * x + y]);
      }
    }
  }
}

// Header: mb_skip_flag, mb_field_decoding_flag, mb_type, sub_mb_type, the I_NxN transform flag,
// the intra modes and intra_chroma_pred_mode. Returns false for a skipped macroblock.
template <typename Bins>
bool code_mb_header(Bins& c, EntropyContext* ctx) {
  const MacroblockInfo* mb = ctx->mb;
  const bool inter_slice = ctx->slice_type != kSliceI;
  if (inter_slice) {
    const MbNeighbours n = skip_flag_neighbours(ctx);
    const int32_t ca = n.a != nullptr && !is_skip(n.a);
    const int32_t cb = n.b != nullptr && !is_skip(n.b);
    const int32_t base = ctx->slice_type == kSliceP ? kCtxMbSkipP : kCtxMbSkipB;
    // A skipped macroblock ends here, before the field flag, so a pair with both halves skipped
    // sends no field flag.
    c.decision(base + ca + cb, is_skip(mb));
    if (is_skip(mb)) return false;
  }
  if (ctx->mbaff) {
    const bool bottom = is_bottom(mb);
    // The flag goes out once per pair, with its first macroblock that is not skipped: the top one,
    // or the bottom one when the top was skipped.
    if (!bottom || (ctx->prev_mb_present && is_skip(ctx->prev_mb))) {
      const MacroblockInfo* top = pair_top(mb);
      const int32_t ca = (mb->flags & kMbAvailA) && is_field(top - 2);
      const int32_t cb = (mb->flags & kMbAvailB) && is_field(top - 2 * ctx->width_mbs);
      c.decision(kCtxFieldFlag + ca + cb, is_field(mb));
    }
  }
  code_mb_type(c, ctx);
  if (mb->flags & kMbInter8x8) code_sub_mb_types(c, ctx);
  if (mb->flags & kMbIntraNxN) {
    // The transform flag has to precede the modes because it tells a decoder whether 4 or 16 of
    // them follow.
    if (ctx->transform_8x8_mode) c.decision(transform_ctx(ctx), (mb->flags & kMbTransform8x8) != 0);
    code_intra_pred_modes(c, mb);
  }
  if ((mb->flags & (kMbIntraNxN | kMbIntra16x16)) && ctx->chroma_format_idc != 0) {
    code_intra_chroma_pred_mode(c, ctx);
  }
  return true;
}

// The macroblock after the end_of_slice_flag, up to and including mb_qp_delta. Returns false for
// a skipped macroblock; *no_qp_delta tells whether mb_qp_delta was left out.
template <typename Bins>
bool code_mb_until_qp_delta(Bins& c, EntropyContext* ctx, bool* no_qp_delta) {
  const MacroblockInfo* mb = ctx->mb;
  if (!code_mb_header(c, ctx)) {
    ctx->last_qp_delta = 0;
    *no_qp_delta = true;
    return false;
  }
  if (mb->flags & (kMbInter | kMbInter8x8)) code_mb_pred_inter(c, ctx);
  // Intra 16x16 carries its cbp inside mb_type and I_PCM has none. For inter types the transform
  // flag waits until after cbp, as it is sent only when some luma block is coded.
  if (!(mb->flags & (kMbIntra16x16 | kMbIPcm))) {
    code_cbp(c, ctx);
    if (ctx->transform_8x8_mode &&
        (mb->flags & (kMbInter | kMbInter8x8 | kMbSkip | kMbDirect16x16)) && (mb->cbp & 15)) {
      c.decision(transform_ctx(ctx), (mb->flags & kMbTransform8x8) != 0);
    }
  }
  *no_qp_delta = code_mb_qp_delta(c, ctx);
  return true;
}

inline uint32_t pcm_bits(const EntropyContext* ctx, uint32_t* chroma_samples) {
  const int32_t f = ctx->chroma_format_idc;
  *chroma_samples = f == 0 ? 0u : (f == 1 ? 64u : (f == 2 ? 128u : 256u));
  // For 8-bit 4:2:0 this is 256 * 8 + 2 * 64 * 8 = 3072 bits. *chroma_samples is the count of one
  // chroma plane, so the caller doubles it when moving the cursor.
  return 256u * static_cast<uint32_t>(ctx->bit_depth_luma) +
         2u * *chroma_samples * static_cast<uint32_t>(ctx->bit_depth_chroma);
}

}  // namespace

// The left pair decides first, then the pair above, and with neither the result is frame mode. The
// order matters because a decoder infers an unsent field flag in the same way.
int32_t cabac_neighbour_field_flag(const MacroblockInfo* mb, int32_t width_mbs) {
  const MacroblockInfo* top = pair_top(mb);
  if (mb->flags & kMbAvailA) return is_field(top - 2) ? 1 : 0;
  if (mb->flags & kMbAvailB) return is_field(top - 2 * width_mbs) ? 1 : 0;
  return 0;
}

void cabac_start_slice(CabacEngine* e, uint8_t* states, int32_t slice_type, int32_t slice_qp,
                       uint8_t* out) {
  cabac_init_contexts(states, slice_type, slice_qp);
  cabac_engine_init(e);
  // cabac_engine_init leaves the counters and output pointers alone, since it also restarts the
  // coder after I_PCM samples in mid-slice; a new slice must set them itself.
  e->bin_count = 0;
  e->bit_count = 0;
  e->out_start = out;
  e->out = out;
}

uint8_t* cabac_finish_slice(CabacEngine* e) {
  // This 1 is the end_of_slice_flag of the last macroblock. The final bits are still pending after
  // it, so the flush must come before out is read as the end of the data.
  cabac_encode_terminate(e, 1);
  cabac_flush_to_byte(e);
  return e->out;
}

uint32_t cabac_write_macroblock(EntropyContext* ctx) {
  CabacEngine* e = ctx->cabac_engine;
  EncodeBins c{e, states_of(ctx)};
  entropy_load_neighbours(ctx);
  MacroblockInfo* mb = ctx->mb;
  const uint32_t start = e->bit_count;
  // Kept for the statistics, because plane_qp[0].qp may be overwritten with the prediction further
  // down.
  const int32_t qp = mb->plane_qp[0].qp;
  // Writes the 0 end_of_slice_flag of the preceding macroblock, now that another one is known to
  // follow. No flag separates the two halves of an MBAFF pair.
  if (ctx->prev_mb_present && !(ctx->mbaff && is_bottom(mb))) cabac_encode_terminate(e, 0);
  bool no_qp_delta = false;
  const bool coded = code_mb_until_qp_delta(c, ctx, &no_qp_delta);
  const uint32_t header_end = e->bit_count;
  if (coded) {
    if (mb->flags & kMbIPcm) {
      cabac_flush_to_byte(e);
      const int32_t f = ctx->chroma_format_idc;
      const uint32_t chroma = f == 0 ? 0u : (f == 1 ? 64u : (f == 2 ? 128u : 256u));
      cabac_write_pcm_samples(ctx, 256, ctx->bit_depth_luma);
      if (chroma) cabac_write_pcm_samples(ctx, 2 * chroma, ctx->bit_depth_chroma);
      // Only the arithmetic coder restarts after the raw samples; the context states carry on with
      // what they have learned.
      cabac_engine_init(e);
    } else {
      code_luma_residual(c, ctx);
      code_chroma_residual(c, ctx);
    }
  }
  const uint32_t end = e->bit_count;
  // Without a delta a decoder keeps the predicted QP, so the record must hold that value instead
  // of the one the encoder had chosen.
  if (no_qp_delta) mb->plane_qp[0].qp = static_cast<int8_t>(ctx->qp_pred);
  if (coded) {
    entropy_update_stats(ctx, qp, header_end - start, end - header_end);
  } else {
    entropy_update_stats(ctx, qp, 0, end - start);
  }
  return end - start;
}

// Besides the context states, an estimate moves qp_pred, last_qp_delta and coeff_cursor in ctx, as
// writing would. To compare several choices from the same starting point, the caller has to
// restore them between calls.
int32_t cabac_estimate_macroblock_bits(EntropyContext* ctx) {
  CabacEngine* e = ctx->cabac_engine;
  e->bit_count = 0;
  CostBins c{e, states_of(ctx)};
  entropy_load_neighbours(ctx);
  MacroblockInfo* mb = ctx->mb;
  if (ctx->prev_mb_present && !(ctx->mbaff && is_bottom(mb))) c.terminate(0);
  bool no_qp_delta = false;
  if (code_mb_until_qp_delta(c, ctx, &no_qp_delta)) {
    if (mb->flags & kMbIPcm) {
      uint32_t chroma = 0;
      e->bit_count += pcm_bits(ctx, &chroma) * 65536u;
      ctx->coeff_cursor += 256 + 2 * chroma;
      cabac_engine_init(e);
    } else {
      code_luma_residual(c, ctx);
      code_chroma_residual(c, ctx);
    }
  }
  // Rounds to the nearest bit: 98304 units (1.5 bits) give 2. The sum is formed in 64 bits so that
  // adding the half cannot wrap.
  return static_cast<int32_t>((static_cast<uint64_t>(e->bit_count) + 32768) >> 16);
}
