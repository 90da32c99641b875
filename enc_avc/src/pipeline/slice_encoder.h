// The slice encoder: one SliceCoder per slice of the picture, created once with the access-unit
// encoder and re-bound per picture. A slice job fills and writes the slice header and deals the
// slice's macroblock rows to its RowWorkItems, which code them as jobs of the slice pool in a
// wavefront (a row codes column x once the row above has finished column x + 1). The slice's
// entropy coding runs in macroblock order on whichever thread holds the slice's entropy turn: a
// row job that finishes its run takes the turn when it is free and codes the finished rows (and
// the finished part of the row after them), and deals the rows that follow to the items it
// frees; the slice job's own thread deals the first rows and then, until every row is coded,
// codes behind the running row while it finds the turn free and runs queued rows of its slice.
// A row that must wait for the row above spins briefly on the posted column before it sleeps.
// A pass whose writer ran short, or that left a macroblock above the size limit, is repeated (a
// larger writer, or a higher QP for that macroblock).
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"
#include "bitstream/bit_writer.h"
#include "bitstream/cabac_engine.h"
#include "bitstream/entropy_context.h"
#include "bitstream/nal_writer.h"
#include "bitstream/slice_header_writer.h"
#include "common/slice_context.h"
#include "loopfilter/deblock_post_pass.h"
#include "pipeline/thread_pool.h"
#include "platform/critical_section.h"
#include "platform/event.h"

struct RateControl;
struct SliceCoder;

// Column value of a finished run (and of "no row above").
constexpr int32_t kRowDone = 65535;

struct RowWorkItem {
  SliceCoder* slice;
  int16_t* coefficients;  // CoefficientLists of one run
  int32_t start;          // first column of the run
  int32_t first_mb;       // address of the macroblock at column start
  int32_t end;            // column after the run; start = end = 0: no run pending
  PlatEvent* go;          // auto-reset: the row above has advanced
  PlatEvent* idle;        // manual-reset: no run is pending (dealt runs are entropy-coded)
  // Guards waiting, dependent, progress and upstream; upstream is stored atomically, as the row
  // spinning for it reads it without the lock.
  PlatCriticalSection lock;
  bool has_lock;
  int32_t waiting;
  RowWorkItem* dependent;   // the item coding the row below
  MacroblockContext* context;
  int32_t progress;  // last column finished; kRowDone when the run is complete
  int32_t upstream;  // progress of the row above as last posted; kRowDone: none or complete
  int32_t row;       // picture row of the run (in pair rows for MBAFF)
  int32_t finished;  // the run has ended and waits for its entropy coding (under the order lock)
};

struct SliceCoder {
  // The record the macroblock coder binds to (first member).
  SliceContext slice;
  int32_t row_count;  // rows the slice touches (intra-class slices cut by macroblocks)
  DeblockSlice deblocking;
  EntropyContext entropy;
  RowWorkItem* rows;
  int32_t row_item_count;
  BitWriter writer;
  CabacEngine cabac;
  uint8_t cabac_states[kCabacContextCount];
  CodingCounters counters;
  uint8_t* qp_map;    // the picture's per-macroblock QPs, raster order
  int32_t* mb_bits;   // bits of each macroblock as entropy-coded (saturated)
  SliceHeader header;
  NalUnitDescriptor nal;
  RateControl* rate_control;
  ThreadPool* pool;
  int32_t overflow;       // the writer ran short during this pass
  int32_t bytes_per_mb;   // writer capacity per macroblock
  int32_t headroom;       // bytes a macroblock may need in the writer
  int32_t in_loop;        // in-loop deblocking in this pass
  int32_t valid;          // every buffer, event, lock and context was made
  int32_t passes;         // coding passes of the last picture (for tests)
  // Order of the pass's rows. The order lock guards the entropy turn, the coded-row count and
  // the items' finished flags; the rest is touched only by the thread holding the turn.
  PlatCriticalSection order_lock;
  bool has_order_lock;
  PlatEvent* wake;          // auto-reset: a row of the slice was queued, or the last was coded
  int32_t entropy_busy;     // a thread holds the entropy turn
  int32_t rows_total;       // rows of the pass
  int32_t rows_dealt;       // rows dealt so far (the next row to deal)
  int32_t rows_coded;       // rows entropy-coded so far (the row being coded)
  int32_t coding_column;    // next column of that row to entropy-code
  int32_t mbs_dealt;        // macroblocks dealt so far
};

// Slices of one picture: the header's list counts come from the picture's own list set.
// `row_items`: items per slice (0: three per processor, less two).
bool slice_create(SliceCoder* s, const AnalysisContext* analysis, int32_t row_items);
void slice_destroy(SliceCoder* s);
// The job procedure of a slice (argument: the SliceCoder).
int32_t slice_job(void* slice);
void slice_setup_coding(SliceCoder* s);
void slice_fill_header(SliceCoder* s);
void slice_begin_entropy(SliceCoder* s);
void slice_end_entropy(SliceCoder* s);
void slice_encode_mbs(SliceCoder* s);
int32_t slice_row_worker(void* item);
// Entropy-codes columns [from, to) of the item's run (from = the run's start: from its first
// macroblock and coefficient), into the slice's writer; sets the overflow flag and stops when the
// writer runs short.
void slice_entropy_code_mbs(SliceCoder* s, const RowWorkItem* item, int32_t from, int32_t to);
// With the slice's entropy turn held: entropy-codes what the rows have finished, in macroblock
// order, deals the rows that follow to the items so freed, and gives the turn back. `follow`:
// keeps coding the running row behind its progress for as long as it finds new macroblocks
// finished (otherwise its finished part is coded once).
void slice_serve_entropy(SliceCoder* s, bool follow);
void slice_wait_upstream(RowWorkItem* item);
// Frame (0) or field (1) coding of the MBAFF pair whose top macroblock is `top`, from quick trial
// decisions in the previous pair's mode and, when those are costly, in the other mode.
int32_t slice_decide_mbaff_pair(MacroblockContext* ctx, int32_t top, int32_t previous);
void slice_post_progress(RowWorkItem* item, int32_t column);
// Whether the rows deblock each macroblock as soon as it is coded: filtering on, the picture kept
// or measured, no adaptive quantisation and one slice (with several slices the slices run at
// the same time and the edge decisions would read records of a neighbouring slice while it is
// written; the post pass filters them instead).
bool slice_deblocks_in_loop(const EncoderParams* params, const CodingPicture* picture);
// Whether the picture's reconstruction must be the deblocked picture a decoder shows: reference
// pictures, every picture when quality is measured, and a picture whose host asked for a preview
// of it (a non-reference picture is otherwise left unfiltered).
bool slice_needs_decoded_recon(const EncoderParams* params, const CodingPicture* picture);
// Size limit of one macroblock in bits (the level's limit when the sequence announces one).
int32_t slice_mb_size_limit(const SeqParameterSet* sps);
// Bytes one macroblock may take in the writer at most, by chroma format and bit depth.
int32_t slice_mb_headroom(const SeqParameterSet* sps);
