// The engine's driving path: the pipeline objects made at init and released at close, the
// picture push of put_frame, the picture job that codes and delivers what the queue gives out,
// and the flush and abort of a session.
#include "api/engine_run.h"

#include <cstring>
#include <new>

#include "api/encoder_engine.h"
#include "api/reconstruction_export.h"
#include "input/preview_request.h"
#include "params/param_storage.h"
#include "params/rc_sources.h"
#include "platform/critical_section.h"

namespace {

// The queue's counts, read together under its first lock.
struct QueueCounts {
  int32_t put;       // pictures put
  int32_t taken;     // frames taken from the lookahead
  int32_t decoded;   // pictures given a decode position
  int32_t hold;      // 1 while the lookahead holds pictures back for B frames
};

QueueCounts read_counts(PictureQueue* q) {
  plat_cs_enter(&q->input_lock);
  const QueueCounts c{q->frames_pushed, q->frames_taken, q->frames_handed_out, q->hold_back};
  plat_cs_leave(&q->input_lock);
  return c;
}

bool same_counts(const QueueCounts& a, const QueueCounts& b) {
  return a.put == b.put && a.taken == b.taken && a.decoded == b.decoded && a.hold == b.hold;
}

}  // namespace

// ---- Creation and release ----------------------------------------------------------------------

int32_t CVideoEncoderAVC::create_picture_queue() {
  if (pipeline_ == nullptr) {
    pipeline_ = new (std::nothrow) EnginePipeline;
    if (pipeline_ == nullptr) return -1;
  }
  pipeline_->broken = false;
  pipeline_->current_view = nullptr;
  pipeline_->queue_made = true;
  if (queue_create(&pipeline_->queue, &analysis_, rate_control_) != 0) {
    std::snprintf(error_text_, sizeof error_text_, "%s", pipeline_->queue.error);
    return -1;
  }
  pipeline_->queue_ready = true;
  return 0;
}

void CVideoEncoderAVC::destroy_picture_queue() {
  if (pipeline_ == nullptr || !pipeline_->queue_made) return;
  queue_destroy(&pipeline_->queue);
  pipeline_->queue_made = pipeline_->queue_ready = false;
}

int32_t CVideoEncoderAVC::create_reference_store() {
  if (pipeline_ == nullptr) return -1;
  pipeline_->refs_made = ref_create_store(&pipeline_->refs, &analysis_);
  return pipeline_->refs_made ? 0 : -1;
}

void CVideoEncoderAVC::destroy_reference_store() {
  if (pipeline_ == nullptr || !pipeline_->refs_made) return;
  ref_free_store(&pipeline_->refs);
  pipeline_->refs_made = false;
}

int32_t CVideoEncoderAVC::create_access_unit() {
  if (pipeline_ == nullptr) return -1;
  pipeline_->access_unit_made =
      au_create(&pipeline_->access_unit, &analysis_, &payload_writer_, &output_writer_, rate_control_);
  return pipeline_->access_unit_made ? 0 : -1;
}

void CVideoEncoderAVC::destroy_access_unit() {
  if (pipeline_ == nullptr || !pipeline_->access_unit_made) return;
  au_destroy(&pipeline_->access_unit);
  pipeline_->access_unit_made = false;
}

void CVideoEncoderAVC::free_pipeline() {
  delete pipeline_;
  pipeline_ = nullptr;
}

bool CVideoEncoderAVC::pipeline_ready() const {
  return pipeline_ != nullptr && pipeline_->queue_ready && pipeline_->refs_made && pipeline_->access_unit_made &&
         !pipeline_->broken;
}

// ---- Staged update at an IDR picture ----------------------------------------------------------

void CVideoEncoderAVC::staged_release(void* engine) {
  CVideoEncoderAVC* e = static_cast<CVideoEncoderAVC*>(engine);
  if (e->rate_control_ != nullptr && e->rate_control_made_) {
    rc_destroy(e->rate_control_);
    e->rate_control_made_ = false;
  }
  e->destroy_reference_store();
}

void CVideoEncoderAVC::staged_recreate(void* engine) {
  CVideoEncoderAVC* e = static_cast<CVideoEncoderAVC*>(engine);
  if (e->rate_control_ != nullptr) {
    std::memset(static_cast<void*>(e->rate_control_), 0, sizeof(RateControl));
    const RateControlSources sources = set_rate_control_sources(e->params_);
    e->rate_control_made_ = rc_create(e->rate_control_, &sources) == 0;
  }
  const bool refs = e->create_reference_store() == 0;
  if (!e->rate_control_made_ || !refs) e->pipeline_->broken = true;
}

// ---- Pictures ----------------------------------------------------------------------------------

int32_t CVideoEncoderAVC::push_picture(const InputFrame* frame) {
  AccessUnitContext& au = pipeline_->access_unit;
  return queue_push_frame(&pipeline_->queue, frame, au.has_pool ? &au.pool : nullptr);
}

bool CVideoEncoderAVC::import_failed() const {
  return pipeline_ != nullptr && pipeline_->queue.ring != nullptr && pipeline_->queue.ring->import_error != 0;
}

void CVideoEncoderAVC::release_picture_to_unit(const CodingPicture* picture) {
  const LookaheadSlot* slot = picture->slot;
  coded_unit_.scene_flags = 0;
  pipeline_->pending_preview = slot != nullptr ? slot->preview_request : nullptr;
  if (slot != nullptr) {
    if (slot->verdict == kVerdictSceneCut) coded_unit_.scene_flags = 1;
    if (slot->verdict == kVerdictForcedI) coded_unit_.scene_flags = kChapterStart;
  }
  coded_unit_.user_data_length = queue_release_picture(
      &pipeline_->queue, const_cast<CodingPicture*>(picture), coded_unit_.user_data);
}

int32_t CVideoEncoderAVC::run_picture_job() {
  if (!pipeline_ready()) return 0;
  PictureQueue* q = &pipeline_->queue;
  const EncoderParams& live = params_->params;
  // Pictures that must wait in the queue while it holds pictures back.
  const uint32_t limit = live.NumUnitsInTick > 0
                             ? static_cast<uint32_t>(int64_t{live.EncodingBuffering} * live.TimeScale /
                                                     live.NumUnitsInTick)
                             : 0;
  QueueCounts before{-1, -1, -1, -1};
  for (;;) {
    const QueueCounts c = read_counts(q);
    const int32_t ahead = c.put - c.decoded;
    if (c.hold != 0 && static_cast<uint32_t>(ahead) < limit) break;
    CodingPicture* picture = queue_next_picture(q);
    if (picture == nullptr) {
      const QueueCounts now = read_counts(q);
      if (now.taken == now.put - now.hold || now.put == 0) break;
      // The queue gives a picture whenever frames remain to be taken; should it answer
      // nothing twice without any change, the job ends instead of spinning (flush and put
      // run it again).
      if (same_counts(now, before)) break;
      before = now;
      continue;
    }
    before = QueueCounts{-1, -1, -1, -1};
    const EncoderParams& p = params_->params;
    const uint64_t t0 = eng_read_timer(p.PreciseTimeMeasurement);
    set_apply_picture_groups(params_, &analysis_);
    if ((picture->flags & kPicIdr) != 0) {
      const StagedUpdateHooks hooks{&CVideoEncoderAVC::staged_release, &CVideoEncoderAVC::staged_recreate, this};
      set_apply_staged_update(params_, &hooks);
      if (pipeline_->broken) {
        queue_release_picture(q, picture, nullptr);
        return 0;
      }
    }
    RefPictureStore* refs = &pipeline_->refs;
    PictureView* view = ref_begin_picture(refs, picture->flags);
    if (view == nullptr) {
      queue_release_picture(q, picture, nullptr);
      pipeline_->broken = true;
      return 0;
    }
    ref_prepare_lists(refs, view, picture);
    // A pre-coded access unit that stands for the picture is passed through instead of coding.
    AccessUnitContext* au = &pipeline_->access_unit;
    au->precoded_unit = picture->slot != nullptr ? picture->slot->pass_through : nullptr;
    pipeline_->passed_through = au->precoded_unit != nullptr;
    const int32_t coded = au_encode_picture(au, picture, view, c.hold == 0 ? 1 : 0, ahead);
    au->precoded_unit = nullptr;
    if (coded != 0) {
      // The unit did not have the expected form: nothing of the picture is delivered.
      queue_release_picture(q, picture, nullptr);
      ref_finish_picture(refs, view);
      continue;
    }
    pipeline_->current_view = view;
    const uint64_t t1 = eng_read_timer(p.PreciseTimeMeasurement);
    pipeline_->pending_preview = nullptr;
    const int32_t refused = finish_picture(picture, view, static_cast<int64_t>(t1 - t0));
    if (refused == 0 && pipeline_->pending_preview != nullptr) {
      deliver_preview_of(picture, view, pipeline_->pending_preview);
    }
    // The reference is marked and padded also after a refused delivery, so that the store
    // stays consistent for the abort that follows.
    ref_finish_picture(refs, view);
    pipeline_->current_view = nullptr;
    if (refused == 1) break;
  }
  return 0;
}

void CVideoEncoderAVC::deliver_preview_of(const CodingPicture* picture, const PictureView* view, void* request) {
  if (callback_ == nullptr || request == nullptr || view == nullptr) return;
  const bool frame = (picture->flags & kPicFrame) != 0;
  // A field pair is shown once both fields are reconstructed.
  if (!frame && (picture->flags & kPicFirstField) != 0) return;
  const ParameterContext& c = *params_;
  const size_t luma_stride = c.luma_geometry.stride;
  const size_t chroma_stride = c.chroma_geometry.stride;
  const bool deep = c.sps.bit_depth_luma_minus8 > 0 || c.sps.bit_depth_chroma_minus8 > 0;
  preview_.request = static_cast<PreviewRequest*>(request);
  if (pipeline_->passed_through) {
    // A passed-through access unit has no reconstruction to show.
    preview_.ready = 0;
  } else if (frame) {
    const ReconstructionPlanes planes{view->y, view->cb, view->cr, luma_stride, chroma_stride};
    eng_export_reconstruction(&preview_, c.frame.Width, c.frame.Height, c.sps.chroma_format_idc, deep, &planes,
                              nullptr);
  } else {
    const PictureBuffer* b = view->buffer;
    const PictureView* top = b != nullptr ? b->top_view : nullptr;
    const PictureView* bottom = b != nullptr ? b->bottom_view : nullptr;
    if (top == nullptr || bottom == nullptr) {
      preview_.ready = 0;
    } else {
      const ReconstructionPlanes t{top->y, top->cb, top->cr, 2 * luma_stride, 2 * chroma_stride};
      const ReconstructionPlanes u{bottom->y, bottom->cb, bottom->cr, 2 * luma_stride, 2 * chroma_stride};
      eng_export_reconstruction(&preview_, c.frame.Width, c.frame.Height, c.sps.chroma_format_idc, deep, &t, &u);
    }
  }
  callback_->deliver_preview(&preview_);
}

int32_t CVideoEncoderAVC::flush() {
  if (!initialised_ || pipeline_ == nullptr || !pipeline_->queue_ready) return kEngOk;
  pool_wait_group(&picture_group_);
  if (!pipeline_ready()) return kEngOk;
  PictureQueue* q = &pipeline_->queue;
  queue_begin_drain(q);
  // Each run codes what the queue gives out; a run that changes nothing ends the loop, so a
  // stopped job (a refused delivery) cannot hold the caller.
  QueueCounts c = read_counts(q);
  while (c.taken < c.put - c.hold) {
    run_picture_job();
    const QueueCounts now = read_counts(q);
    if (same_counts(now, c)) break;
    c = now;
  }
  queue_set_flush(q);
  c = read_counts(q);
  while (c.decoded < c.put - c.hold) {
    run_picture_job();
    const QueueCounts now = read_counts(q);
    if (same_counts(now, c)) break;
    c = now;
  }
  return kEngOk;
}

int32_t CVideoEncoderAVC::abort() {
  if (!initialised_ || pipeline_ == nullptr || !pipeline_->queue_ready) return kEngOk;
  pool_wait_group(&picture_group_);
  queue_reset(&pipeline_->queue);
  return kEngOk;
}
