// The access-unit encoder: turns one CodingPicture into one access unit in the engine's output
// writer: delimiter, parameter sets and SEI as configured, the slices of the primary picture
// (coded as jobs of its slice pool), those of the alpha picture when the sequence has one, and
// the filler the HRD model asks for. It takes the picture QP from rate control, codes the picture
// again with a higher QP while rate control finds it too large, deblocks in a post pass when the
// loop did not, and advances the intra-refresh band.
#pragma once

#include <cstdint>

#include "analysis/quant_tables.h"
#include "bitstream/bit_writer.h"
#include "common/input_frame.h"
#include "common/mb_records.h"
#include "common/picture_records.h"
#include "common/quant_tables.h"
#include "pipeline/adaptive_quant.h"
#include "pipeline/slice_encoder.h"
#include "pipeline/thread_pool.h"

struct AnalysisContext;
struct RateControl;

struct AccessUnitContext {
  BitWriter* header_writer;  // each header NAL payload is built here
  BitWriter* output;         // receives every NAL unit of the access unit
  AnalysisContext* analysis;
  int32_t slice_count;
  MacroblockInfo* mb_info;   // one per macroblock of a frame or field picture
  SliceCoder* slices;
  RateControl* rate_control;
  AqMap aq;
  QuantTables quant;
  CodingPicture* picture;
  PictureView* view;
  UserDataEntry* user_record;     // the persistent user-data record, or none
  int32_t user_record_frame;      // frame number from which it applies
  PassThroughCommand* precoded_unit;  // a pre-coded access unit to pass through instead, or none
  int32_t pass_through_words[2];      // pre-coded IDR state, last idr_pic_id left in a unit
  int32_t skip_all;
  uint8_t* umid_block;            // VideoType 18/19
  uint8_t* fixed_sei_payload;     // VideoType 18/19
  ThreadPool pool;
  bool has_pool;
  JobGroup group;
  bool has_group;
  int32_t row_items;              // row items per slice (0: by processor count)
  int32_t mb_count;               // macroblocks of a coded picture (halved for field coding)
  int32_t auxiliary_pass;         // the alpha picture is being coded
  // The alpha picture's own records and post-pass slices (AuxFormatIdc >= 1): its coding never
  // overwrites the primary picture's records, and each picture is deblocked with its own.
  MacroblockInfo* aux_mb_info;
  DeblockSlice* aux_deblocking;   // one per slice, as the alpha pass left them
  int32_t alpha_coded;            // the alpha picture of this access unit has been coded
  int64_t dropped_bits;           // VideoType 18/19: bits of slices left out for the fixed size
  int32_t largest_slice_bits;
  int32_t alpha_largest_slice_bits;  // of the alpha picture, when one was coded
  int32_t output_failed;          // this unit is incomplete: an append or a writer could not grow
  int32_t last_qp;                // QP of the last encode of the picture
  int32_t encodes;                // encodes of the last picture (re-quantisation count + 1)
  int32_t valid;
};

// Builds everything; false (nothing held) when an allocation fails. `row_items` overrides the
// row items per slice (0: NumThreads, or three per processor less two when that is 0).
bool au_create(AccessUnitContext* ctx, AnalysisContext* analysis, BitWriter* header_writer,
               BitWriter* output, RateControl* rate_control, int32_t row_items = 0);
void au_destroy(AccessUnitContext* ctx);
// Codes one access unit, or passes the pre-coded unit through. `input_ended`: the queue holds no
// pictures back; `waiting`: pictures still waiting in the queue. 0, or -1 when a pre-coded unit
// does not have the expected form (it is not appended).
int32_t au_encode_picture(AccessUnitContext* ctx, CodingPicture* picture, PictureView* view,
                       int32_t input_ended, int32_t waiting);
void au_prepare_picture(AccessUnitContext* ctx);
void au_write_headers(AccessUnitContext* ctx);
void au_encode_slices(AccessUnitContext* ctx, int32_t qp);
void au_encode_alpha_picture(AccessUnitContext* ctx, int32_t qp);
void au_finish_picture(AccessUnitContext* ctx, int32_t extra_bits);
// Appends one NAL unit to the output, growing the output first when it might not hold it.
bool au_append_unit(AccessUnitContext* ctx, const BitWriter* payload, uint32_t ref_idc,
                    uint32_t type, int32_t min_payload);
// Appends bytes as they are (after completing the output to a byte), growing the output first.
bool au_append_bytes(AccessUnitContext* ctx, const uint8_t* bytes, uint32_t count);
// Completes the output to a byte, then appends zero bytes until it holds `total` bytes.
void au_pad_output(AccessUnitContext* ctx, int32_t total);
