// The working state of one macroblock coder: its candidate records, quantiser set-up, neighbour
// descriptors, intra neighbour lines, source buffers and exact-rate state; construction, binding
// to a slice, QP set-up and per-macroblock preparation with the neighbour derivation (MBAFF
// pairs included) and the loading of the source macroblock.
#pragma once

#include <cstdint>

#include "analysis/motion_search.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cabac_engine.h"
#include "bitstream/entropy_context.h"
#include "common/cost.h"
#include "common/mb_records.h"
#include "common/parameter_sets.h"
#include "common/slice_context.h"
#include "kernels/intra_pred.h"
#include "kernels/metrics.h"
#include "kernels/tq.h"

struct EncoderParams;
struct AnalysisContext;
struct PictureView;
struct WeightedPredTable;
struct MbInterState;

// A luma coding of the macroblock: the record the residual pipelines work on (source,
// prediction, reconstruction, levels, DC flag, coded 4x4 mask with block k = x + 4y at bit
// 15 - k) and the coded-block bits of the four 8x8 blocks and the Intra 4x4 / 8x8 mode pairs.
struct MbLumaCandidate {
  LumaCandidate rec;
  uint32_t cbp;                // bit b: 8x8 block b has coefficients
  uint8_t intra_modes[16][2];  // chosen and most probable mode per 4x4 block x + 4y
};

// A chroma coding of the macroblock: the pipelines' record (its ac_mask holds one bit per AC
// block, the first block in the highest used bit) and the chroma part of coded_block_pattern.
struct MbChromaCandidate {
  ChromaCandidate rec;
  uint32_t cbp;  // 0, 16 (DC only) or 32 (AC)
};

// One inter partitioning: list 0 then list 1, one entry per 8x8 quadrant; an unused list holds
// {0, 0, -1}.
struct MotionCandidate {
  MvRef mv[2][4];
  MvRef mvp[2][4];
  uint32_t shape;  // PartitionShape
};

// IntraTypeMask bits.
enum : uint32_t {
  kIntraAllow16x16 = 0x100,
  kIntraAllow8x8 = 0x200,
  kIntraAllow4x4 = 0x400,
  kIntraAllowPcm = 0x800,
  kIntraAllowMask = 0xf00,
};

// Quantiser records by kind.
enum : int32_t { kQuantLuma4x4 = 0, kQuantLuma8x8 = 1, kQuantCb = 2, kQuantCr = 3 };

// Samples of one sample size (8-bit or 16-bit): source macroblock, prediction scratch, intra
// neighbour lines and the picture planes of the bound slice.
template <typename P>
struct MbSampleSet {
  P* src[3];             // Y, Cb, Cr: 16 x 16 samples each at stride 16 (chroma 8 or 16 wide)
  P* pred_scratch;       // 2048 samples of shared prediction buffers
  P* chroma_trial;       // four chroma blocks of 256 samples: two trial buffers per plane
  P* left_col[3];        // 48 samples per plane
  P* line[3][2];         // own bottom lines, one plane stride each, indexed by border + x
  P* line_cursor[3][2];  // read positions in the lines of the row above (set by the slice coder)
  const P* in_plane[3];  // input planes of the picture at their origin
  P* work_plane[3];      // working (reconstruction) planes at their origin
  const P* alpha_in;     // 8-bit only
  P* alpha_work;
};

struct MbEstimateState {
  CabacEngine engine;
  uint8_t states[kCabacContextCount];
};

struct alignas(64) MacroblockContext {
  // Position and picture.
  int32_t x, y;
  uint32_t y_row;
  int32_t cx, cy;
  uint32_t cy_row;
  uint32_t intra_type_mask;
  uint32_t mb_field;
  uint32_t inter_slice, mbaff, reference_picture, b_slice;
  uint32_t bottom_parity;
  uint32_t aux_picture;
  uint32_t address;

  // Tool switches.
  uint32_t fast_intra, fast_inter, fast_sbme, fast_mrme, exact_rd, hadamard, chroma_metric;
  uint32_t subpel_mode, subblock_mode;

  // Decision state.
  uint32_t mb_flags;
  uint32_t chroma_pred_mode, i16_pred_mode;
  NeighbourDescriptor nb_left[16];
  NeighbourDescriptor nb_above[16];
  NeighbourDescriptor nb_above_left[16];
  NeighbourDescriptor nb_above_right;
  // Constrained intra prediction: bit r set when every macroblock that holds a left sample of
  // luma 4x4 row r is intra (in MBAFF frames both macroblocks of the left pair may hold samples
  // of one row).
  uint32_t left_intra_rows;
  // Field flag of the left pair (MBAFF, when available): the above-left sample of a bottom frame
  // macroblock then lies in frame line 14 of that pair.
  uint32_t left_pair_field;
  int32_t best_me_cost;
  uint32_t me_thresholds[3];
  uint32_t metric_thresholds[3];
  uint32_t motion_lambda, metric_lambda, mode_lambda, six_lambda;
  int32_t best_cost, best_bits, best_dist;
  MbLumaCandidate luma[2];
  uint32_t luma_toggle;
  MbChromaCandidate chroma[2];
  uint32_t chroma_toggle;
  MotionCandidate motion[2];
  uint32_t motion_toggle;

  // Reference lists of the macroblock.
  uint32_t num_ref[2];
  PictureView* const* ref_list[2];
  const WeightedPredTable* wp_tables[4];

  // Quantiser.
  int32_t qp;
  QuantParams quant[4];

  // Motion.
  MvRef direct_mv[2][4];
  int32_t nb_cost_threshold;
  MotionSearchContext search;  // mode 2 while EnableME is on, else 0 (re-read per slice)
  uint8_t* hpel_cache[2];

  int32_t grain;

  // Picture access.
  MacroblockInfo* mb_info;
  MbMotionRecord* motion_records;
  MbSampleSet<uint8_t> s8;
  MbSampleSet<uint16_t> s16;
  int32_t corner[3][2];
  uint32_t hbd;  // the 16-bit sample sets are in use

  // Records and links.
  MacroblockInfo* mb;
  MbMotionRecord* motion_record;
  const EncoderParams* params;
  const SeqParameterSet* sps;
  const PicParameterSet* pps;
  const AnalysisContext* analysis;
  const QuantTables* quant_tables;
  SliceContext* slice;
  int16_t* coef_cursor;

  // Geometry.
  int32_t width_mbs, height_mbs;  // frame size in macroblocks
  int32_t luma_width, luma_height, luma_stride, luma_border;
  int32_t chroma_width, chroma_height, chroma_stride, chroma_border;
  int32_t chroma_format;       // chroma_format_idc; 0 while the auxiliary picture is coded
  int32_t chroma_w, chroma_h;  // chroma block of a macroblock (0 for monochrome)
  int32_t bit_depth_luma, bit_depth_chroma;

  // Exact-rate state.
  EntropyContext* estimator;
  BitWriter est_writer;
  MbEstimateState* est;
  MbEstimateState* cabac_start;
  MbEstimateState* cabac_best;
  uint32_t skip_run;
  int16_t* scratch_coefs;  // kMaxCoefficientsPerMb entries

  // Kernels and ranges.
  const MetricTable* metric_fn;
  const MetricHbdTable* metric_fn_hbd;
  uint16_t max_y, max_c;

  // SSSE3 intra 4x4 state of this context.
  Intra4x4SadState* sad_state;
  // Motion compensation: the interpolation kernels' scratch (1024 bytes) and a block of
  // reference rows gathered for the MBAFF boundary rule (2048 samples of the sample size).
  uint8_t* mc_scratch;
  uint8_t* mc_rows;
  // Inter search state (predictors, search candidates and costs), attached by its owner.
  MbInterState* inter;
  // Intra NxN working blocks: packed source, two prediction buffers (64 samples each, 8/16).
  uint8_t* nxn_buffers;

  uint32_t valid;  // every allocation succeeded
};

// Construction for 8-bit samples and for 16-bit samples (either bit depth above 8); returns
// false (and leaves nothing allocated) when memory runs short.
bool mb_init_context(MacroblockContext* ctx, const AnalysisContext* analysis);
bool mb_init_context_hbd(MacroblockContext* ctx, const AnalysisContext* analysis);
void mb_free_context(MacroblockContext* ctx);

void mb_bind_slice(MacroblockContext* ctx, SliceContext* slice);
void mb_set_qp(MacroblockContext* ctx, int32_t qp);
void mb_prepare(MacroblockContext* ctx, int32_t address);

// Neighbour availability of the current macroblock (flags and descriptors).
void mb_set_neighbour_availability(MacroblockContext* ctx);
// The neighbour of luma location (xn, yn) relative to the current macroblock (H.264 6.4.12),
// into the descriptor.
void mb_derive_mbaff_neighbours(MacroblockContext* ctx, NeighbourDescriptor* d, int32_t xn,
                                int32_t yn);

// The work and the best records.
inline MbLumaCandidate* mb_work_luma(MacroblockContext* c) { return &c->luma[c->luma_toggle]; }
inline MbLumaCandidate* mb_best_luma(MacroblockContext* c) { return &c->luma[c->luma_toggle ^ 1]; }
inline MbChromaCandidate* mb_work_chroma(MacroblockContext* c) {
  return &c->chroma[c->chroma_toggle];
}
inline MbChromaCandidate* mb_best_chroma(MacroblockContext* c) {
  return &c->chroma[c->chroma_toggle ^ 1];
}
inline MotionCandidate* mb_work_motion(MacroblockContext* c) {
  return &c->motion[c->motion_toggle];
}

// The H.264 chroma QP (Table 8-15) of luma QP `qp` with a chroma offset, and QP'c including the
// bit-depth offset.
int32_t mb_chroma_qp(int32_t qp, int32_t offset, int32_t bit_depth_chroma);

template <typename P>
inline MbSampleSet<P>& mb_samples(MacroblockContext* c);
template <>
inline MbSampleSet<uint8_t>& mb_samples<uint8_t>(MacroblockContext* c) {
  return c->s8;
}
template <>
inline MbSampleSet<uint16_t>& mb_samples<uint16_t>(MacroblockContext* c) {
  return c->s16;
}
