// The rate-control front: the only door through which the access-unit encoder talks to rate
// control. Constant QP answers from the per-type QP table; VBR, CBR and the quality mode go to
// the frame-level controller and its HRD model; the intra classes (VideoType 18, 19) code
// fixed-size access units with an intra QP the front keeps itself.
#pragma once

#include <cstdint>

#include "bitstream/entropy_context.h"
#include "common/picture_records.h"
#include "pipeline/rate_control_sources.h"
#include "pipeline/rc_controller.h"

struct RateControl {
  RateControlSources sources;
  int32_t qp[4];  // by PictureType: QuantI, QuantP, QuantB, and QuantP for reference B
  RateController controller;
  int32_t controller_made;  // rc_init ran and succeeded
  int32_t status;           // 0, or -1 after a creation that failed (message in `error`)
  char error[512];
  // Kept over the release and re-creation of a staged update at an IDR picture.
  StatsSet carried;       // second-pass records read at the first creation
  int32_t carried_read;   // the second-pass source has been read
  int32_t pictures_done;  // rate-controlled pictures finished since the first creation
  int32_t stats_written;  // statistics records written so far
};

// Makes the rate control from the engine's sources (copied). 0, or -1 with the reason in
// rc->error ("H.264/AVC Error: ..."): settings that rate control cannot work with, or second-
// pass statistics that are missing, malformed or for another picture size. After a failure the
// front answers as constant QP; the engine must not encode.
int32_t rc_create(RateControl* rc, const RateControlSources* sources);
void rc_destroy(RateControl* rc);

// Hooks for the staged update at an IDR picture (arg: the RateControl). The release keeps what
// a second pass read at its first creation, so the re-creation never reads back a statistics
// file that this pass has started to rewrite; the plan continues after the pictures already
// coded, and statistics output continues the file written so far.
void rc_release_for_update(void* rate_control);
void rc_recreate_after_update(void* rate_control);

bool rc_rate_controlled(const RateControl* rc);
bool rc_intra_class(const RateControl* rc);

int32_t rc_get_picture_qp(RateControl* rc, const CodingPicture* picture);
int32_t rc_get_overflow_bits(RateControl* rc, const CodingPicture* picture, int64_t bits,
                             int32_t released, int32_t queued);
// After the picture's last encode: bits = its access-unit size, final_qp = the QP it was coded
// with after re-quantisation.
void rc_end_picture(RateControl* rc, const CodingPicture* picture, int64_t bits, int32_t final_qp);
void rc_begin_picture(RateControl* rc);
void rc_begin_slice(RateControl* rc, CodingCounters* slice);
void rc_end_slice(RateControl* rc, const CodingCounters* slice);
uint32_t rc_get_filler_bytes(RateControl* rc);
void rc_get_vbv_state(RateControl* rc, int32_t* before, int32_t* after);
int32_t rc_get_initial_cpb_delay(RateControl* rc, const CodingPicture* picture);
int32_t rc_get_slice_qp(const RateControl* rc);
// Bytes the last intra-class access unit left free (written by the access-unit encoder).
void rc_set_intra_class_shortfall(RateControl* rc, int32_t bytes);
// Fixed access-unit size in bytes of an intra class, else 0.
int32_t rc_intra_class_size(const RateControl* rc);
// Pass number the controller runs (2 only while a plan is followed) and the first-pass record
// of a picture number, for the picture queue.
int32_t rc_pass(const RateControl* rc);
const StatsRecord* rc_pass_record(const RateControl* rc, int32_t picture_number);

void rc_clear_counters(CodingCounters* c);
void rc_add_counters(CodingCounters* into, const CodingCounters* from);
