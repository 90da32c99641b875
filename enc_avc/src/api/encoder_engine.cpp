#include "api/encoder_engine.h"

#include <cstring>
#include <new>

#include "api/engine_run.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"
#include "common/picture_records.h"
#include "input/compressed_input.h"
#include "kernels/cpu.h"
#include "kernels/dispatch.h"
#include "params/analysis_binding.h"
#include "params/config_file.h"
#include "params/param_check.h"
#include "params/param_storage.h"
#include "params/rc_sources.h"

namespace {

// Room for the largest SPS (twelve 8x8 scaling lists, two HRD tables with 32 entries each, VUI)
// and PPS with their emulation-prevention bytes.
constexpr uint32_t kParameterSetPayloadBytes = 8192;
constexpr uint32_t kParameterSetOutputBytes = 2 * kParameterSetPayloadBytes;
// Least size of the user-data buffer of the coded unit.
constexpr uint32_t kUserDataBufferMin = 1024;

int32_t picture_job_entry(void* engine) { return static_cast<CVideoEncoderAVC*>(engine)->run_picture_job(); }

int32_t clamp_to_i32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

CVideoEncoderAVC* eng_create() {
  CVideoEncoderAVC* e = new (std::nothrow) CVideoEncoderAVC();
  if (e == nullptr) return nullptr;
  if (!e->constructed()) {
    delete e;
    return nullptr;
  }
  return e;
}

void eng_destroy(IAVCEncoder** engine) {
  if (engine == nullptr || *engine == nullptr) return;
  delete *engine;
  *engine = nullptr;
}

CVideoEncoderAVC::CVideoEncoderAVC() {
  params_ = new (std::nothrow) ParameterContext;
  if (params_ != nullptr) set_init_parameter_context(params_);
  // The lookup tables are process-wide; every construction rebuilds them with the same values.
  kern_build_abs_sqr_tables();
  stats_lock_made_ = plat_cs_init(&stats_lock_);
  if (!stats_lock_made_) {
    delete params_;
    params_ = nullptr;
  }
}

CVideoEncoderAVC::~CVideoEncoderAVC() {
  if (initialised_) close();
  delete params_;
  params_ = nullptr;
  mem_free_aligned(preview_.picture);
  preview_.picture = nullptr;
  if (stats_lock_made_) plat_cs_delete(&stats_lock_);
}

// ---- Parameters ------------------------------------------------------------------------------

int32_t CVideoEncoderAVC::set_defaults(EncoderParams* p, FrameInfo* f) { return set_default_params(nullptr, p, f); }

int32_t CVideoEncoderAVC::check_params(EncoderParams* p, FrameInfo* f) {
  if (p == nullptr || f == nullptr) return kEngMissingArgument;
  // The first pass repairs the caller's records; a record it could repair then passes.
  const int32_t repaired = val_check_params(nullptr, p, f);
  if (repaired < 0) return repaired;
  return val_check_params_copy(nullptr, p, f);
}

int32_t CVideoEncoderAVC::set_params(EncoderParams* p, FrameInfo* f) {
  if (check_params(p, f) < 0) return kEngFailed;
  set_store_params(params_, p, f);
  return kEngOk;
}

int32_t CVideoEncoderAVC::get_params(EncoderParams* p, FrameInfo* f) {
  // The picture job applies staged groups to the live record before each picture: a copy is
  // taken while no job runs.
  if (picture_group_made_) pool_wait_group(&picture_group_);
  return set_get_params(params_, p, f);
}

int32_t CVideoEncoderAVC::update_params(EncoderParams* p, FrameInfo* f) {
  if (check_params(p, f) < 0) return kEngFailed;
  // The picture job reads the staged record before each picture: staging waits until no job
  // runs, so the two never overlap.
  if (picture_group_made_) pool_wait_group(&picture_group_);
  if (set_stage_params(params_, p, f) == 0 && pipeline_ != nullptr && pipeline_->queue_made) {
    queue_mark_settings_changed(&pipeline_->queue);
  }
  return kEngOk;
}

int32_t CVideoEncoderAVC::apply_performance_level(EncoderParams* p, FrameInfo* f) {
  if (p == nullptr || f == nullptr) return kEngMissingArgument;
  const int32_t L = p->PerformanceLevel;
  if (p->PerformanceFixed != 0 || L < 0 || L > 15) return 1;
  static constexpr int32_t kRefs[16] = {1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 5, 7};
  p->EntropyMode = (L > 7 && p->Profile != 66 && p->Profile != 88) ? 1 : 0;
  p->SubPelMode = L > 6 ? 2 : 0;
  p->NumRefFrames = kRefs[L];
  if (p->NumRefFrames < 2) p->BFramesCount = 0;
  p->FastSBME = L < 11;
  p->FastMRME = L < 10;
  p->SubBlockMode = L > 8;
  p->FastInterDecision = L < 13;
  p->FastIntraDecision = L < 15;
  p->HadamardTransform = (L == 12 || L > 13);
  p->EnableIntra_16x16 = 1;
  p->EnableIntra_8x8 = L > 2;
  p->EnableIntra_4x4 = L > 8;
  p->EnableInter_16x16 = L > 6;
  p->EnableInter_8x8 = L > 5;
  p->EnableInter_4x4 = L >= 8;
  p->WeightedPred = L >= 8;
  p->RDOMode = L < 10 ? 1 : 3;
  p->DeblockMode = L < 9;
  p->LiveMode = L < 3;
  if (L < 12) p->MaskingStrengthCplx = 0;
  if (L == 0) {
    p->SearchRange = 0;
  } else {
    const uint32_t height = p->InterlaceMode == 1 ? f->Height / 2 : f->Height;
    const uint32_t x = (f->Width > height ? f->Width : height) >> (7 - (L + 1) / 3);
    uint32_t r = 4;
    if (x >= 5) {
      r = 8;
      while (r < x) r <<= 1;
    }
    int32_t range = static_cast<int32_t>(r - 1 < 511 ? r - 1 : 511);
    if (L < 4) {
      const int32_t cap = (1 << (L + 1)) - 1;
      if (range > cap) range = cap;
    }
    p->SearchRange = range;
  }
  val_check_params(nullptr, p, f);
  return 0;
}

// ---- Configuration file ----------------------------------------------------------------------

int32_t CVideoEncoderAVC::read_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                                           ConfigFileNames* names) {
  if (file_name == nullptr || p == nullptr || f == nullptr || names == nullptr) return -1;
  ConfigKeyTable table;
  cfg_build_key_table(&table, p, f, names);
  return cfg_read_file(file_name, &table);
}

int32_t CVideoEncoderAVC::parse_config_tokens(char* const* tokens, EncoderParams* p, FrameInfo* f,
                                              ConfigFileNames* names) {
  if (p == nullptr || f == nullptr || names == nullptr) return -1;
  ConfigKeyTable table;
  cfg_build_key_table(&table, p, f, names);
  return cfg_parse_tokens(tokens, &table);
}

int32_t CVideoEncoderAVC::write_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                                            ConfigFileNames* names) {
  if (file_name == nullptr || p == nullptr || f == nullptr || names == nullptr) return -1;
  ConfigKeyTable table;
  cfg_build_key_table(&table, p, f, names);
  return cfg_write_file(file_name, &table);
}

// ---- Life cycle --------------------------------------------------------------------------------

uint32_t CVideoEncoderAVC::output_buffer_size() const {
  const ParameterContext& c = *params_;
  const uint32_t f = c.sps.field_pictures != 0 ? 1 : 0;
  const uint64_t luma = c.luma_geometry.area >> f;
  const uint64_t chroma = c.chroma_geometry.area >> f;
  uint64_t size = 2 * (luma + 2 * chroma + 4) + static_cast<uint64_t>(c.sps.bit_depth_luma_minus8);
  if (size < 1024) size = 1024;
  const EncoderParams& p = c.params;
  if ((p.UseNalHRD != 0 || p.UseVclHRD != 0) && p.RCMode == 2 && p.CpbSize > 0) {
    const uint64_t cpb = static_cast<uint64_t>(p.CpbSize) / 8;
    if (cpb > size) size = cpb;
  }
  // The writers' capacities are 32-bit and the aligned allocator adds 64 bytes.
  if (size > 0x7fffff00u) size = 0x7fffff00u;
  return static_cast<uint32_t>(size);
}

int32_t CVideoEncoderAVC::init(HostAllocFn allocate, HostFreeFn release, IVideoCallback* callback,
                               uint32_t user_record_size) {
  if (params_ == nullptr) return kEngFailed;
  // A second init closes the first session before anything is made again.
  if (initialised_) close();
  initialised_ = true;  // from here on close() releases whatever was made
  error_text_[0] = 0;

  // 1-3. Callback, delivery records, statistics, allocator, user-data buffer.
  callback_ = callback;
  std::memset(&coded_unit_, 0, sizeof coded_unit_);
  uint8_t* export_buffer = preview_.picture;  // kept until close
  std::memset(&preview_, 0, sizeof preview_);
  preview_.picture = export_buffer;
  plat_cs_enter(&stats_lock_);
  std::memset(&stats_, 0, sizeof stats_);
  plat_cs_leave(&stats_lock_);
  mem_set_host_allocator(allocate, release);
  user_record_size_ = user_record_size;
  if (user_record_size != 0) {
    // The picture queue copies a slot's whole user record (up to 1000 bytes) into this buffer,
    // whatever size the host's records have.
    const uint32_t bytes = user_record_size > kUserDataBufferMin ? user_record_size : kUserDataBufferMin;
    coded_unit_.user_data = static_cast<uint8_t*>(mem_alloc_aligned(bytes));
    if (coded_unit_.user_data == nullptr) return fail_init();
  }

  // 4. Derived values.
  set_derive_geometry(params_);
  set_derive_sequence_values(params_);
  set_derive_sps_extension(params_);
  set_derive_picture_values(params_);

  // 5. Analysis context.
  if (!md_init_analysis_context(params_, &analysis_)) return fail_init();
  analysis_made_ = true;

  // 6. Kernels for the configured CPU level (process-wide; the last init's level applies).
  eng_install_kernels(params_->params.CpuOpt);

  // 7. Output writers.
  const uint32_t capacity = output_buffer_size();
  bs_create(&payload_writer_, capacity);
  bs_create(&output_writer_, capacity);
  if (payload_writer_.buffer == nullptr || output_writer_.buffer == nullptr) return fail_init();

  // 8. Rate control, then the pipeline objects.
  rate_control_ = new (std::nothrow) RateControl;
  if (rate_control_ == nullptr) return fail_init();
  std::memset(static_cast<void*>(rate_control_), 0, sizeof(RateControl));
  const RateControlSources sources = set_rate_control_sources(params_);
  if (rc_create(rate_control_, &sources) != 0) {
    std::snprintf(error_text_, sizeof error_text_, "%s", rate_control_->error);
    return fail_init();
  }
  rate_control_made_ = true;
  if (create_picture_queue() != 0 || create_reference_store() != 0 || create_access_unit() != 0) {
    return fail_init();
  }

  // 9. Frame rate and timers.
  const EncoderParams& p = params_->params;
  plat_cs_enter(&stats_lock_);
  stats_.frame_rate = p.NumUnitsInTick > 0 ? static_cast<double>(p.TimeScale) / p.NumUnitsInTick : 0.0;
  plat_cs_leave(&stats_lock_);
  start_time_ = last_time_ = eng_read_timer(p.PreciseTimeMeasurement);

  // 10. Picture pool (one worker, or none) and its one-job group.
  if (pool_create(&picture_pool_, 1, p.PictureThread != 0 ? 1 : -2) == nullptr) return fail_init();
  picture_pool_made_ = true;
  if (pool_init_group(&picture_group_, &picture_pool_, 1) == nullptr) return fail_init();
  picture_group_made_ = true;
  return kEngOk;
}

int32_t CVideoEncoderAVC::fail_init() {
  close();
  return kEngFailed;
}

int32_t CVideoEncoderAVC::close() {
  if (picture_group_made_) {
    pool_wait_group(&picture_group_);
    pool_close_group(&picture_group_);
    picture_group_made_ = false;
  }
  if (picture_pool_made_) {
    pool_destroy(&picture_pool_);
    picture_pool_made_ = false;
  }
  bs_free(&payload_writer_);
  bs_free(&output_writer_);
  std::memset(&payload_writer_, 0, sizeof payload_writer_);
  std::memset(&output_writer_, 0, sizeof output_writer_);
  destroy_access_unit();
  destroy_picture_queue();
  destroy_reference_store();
  free_pipeline();
  if (rate_control_ != nullptr) {
    if (rate_control_made_) rc_destroy(rate_control_);
    delete rate_control_;
    rate_control_ = nullptr;
    rate_control_made_ = false;
  }
  mem_free_aligned(coded_unit_.user_data);
  coded_unit_.user_data = nullptr;
  mem_free_aligned(preview_.picture);
  preview_.picture = nullptr;
  if (analysis_made_) {
    md_free_analysis_context(params_, &analysis_);
    analysis_made_ = false;
  }
  pt_destroy_input(compressed_input_);
  compressed_input_ = nullptr;
  mem_free_aligned(decoded_copy_);
  decoded_copy_ = nullptr;
  decoded_copy_capacity_ = 0;
  initialised_ = false;
  return kEngOk;
}

// ---- Pipeline seams ----------------------------------------------------------------------------
// The picture queue with its lookahead, the reference store and the access-unit encoder are
// made, driven and released in engine_run.cpp.

// ---- Pictures ----------------------------------------------------------------------------------

int32_t CVideoEncoderAVC::put_frame(const InputFrame* frame) {
  if (frame == nullptr) return kEngMissingArgument;
  if (!initialised_ || !pipeline_ready()) return kEngFailed;
  if (frame->pass_through != nullptr) return put_command(frame);
  return put_picture(frame);
}

int32_t CVideoEncoderAVC::put_picture(const InputFrame* frame) {
  plat_cs_enter(&stats_lock_);
  stats_.frames_in += 1;
  plat_cs_leave(&stats_lock_);
  adopt_persistent_record(frame);
  if (push_picture(frame) < 1) {
    if (import_failed()) return kEngNotImportable;
    pool_wait_group(&picture_group_);
    while (push_picture(frame) < 1) {
      run_picture_job();
      if (import_failed()) return kEngNotImportable;
      // A session that can code no further picture cannot make room either.
      if (!pipeline_ready()) return kEngFailed;
    }
  }
  const EncoderParams& p = params_->params;
  if (p.BFramesCount < 1) {
    if (import_failed()) return kEngFailed;
    pool_wait_group(&picture_group_);
    run_picture_job();
  }
  if (pool_poll_group(&picture_group_) == 1) pool_add_group_job(&picture_group_, picture_job_entry, this, 0);
  return kEngOk;
}

void CVideoEncoderAVC::accumulate_quality(const CodingPicture* picture, const PictureView* view) {
  const EncoderParams& p = params_->params;
  if (p.CalcQuality == 0 || picture == nullptr || view == nullptr) return;
  // A passed-through access unit was not coded from the slot's planes.
  if (pipeline_ != nullptr && pipeline_->passed_through) return;
  const ParameterContext& c = *params_;
  PictureErrors e{};
  e.field_shift = (picture->flags & kPicFrame) != 0 ? 0 : 1;
  e.first_field = (picture->flags & kPicFirstField) != 0;
  e.has_chroma = c.sps.chroma_format_idc != 0;
  e.has_aux = c.sps_ext.aux_format_idc > 0 && picture->plane_alpha != nullptr && view->alpha != nullptr;
  const bool deep = c.sps.bit_depth_luma_minus8 > 0;
  if (deep) {
    e.sse_y = stat_plane_sse_hbd(picture->plane_y16, view->y16, c.luma_geometry, e.field_shift);
  } else {
    e.sse_y = stat_plane_sse(picture->plane_y, view->y, c.luma_geometry, e.field_shift);
  }
  if (e.has_aux) e.sse_aux = stat_plane_sse(picture->plane_alpha, view->alpha, c.luma_geometry, e.field_shift);
  if (e.has_chroma) {
    if (c.sps.bit_depth_chroma_minus8 > 0) {
      e.sse_u = stat_plane_sse_hbd(picture->plane_cb16, view->cb16, c.chroma_geometry, e.field_shift);
      e.sse_v = stat_plane_sse_hbd(picture->plane_cr16, view->cr16, c.chroma_geometry, e.field_shift);
    } else {
      e.sse_u = stat_plane_sse(picture->plane_cb, view->cb, c.chroma_geometry, e.field_shift);
      e.sse_v = stat_plane_sse(picture->plane_cr, view->cr, c.chroma_geometry, e.field_shift);
    }
  }
  QualityGeometry q{};
  q.luma_area = c.luma_geometry.area;
  q.chroma_area = c.chroma_geometry.area;
  q.bit_depth_luma = 8 + c.sps.bit_depth_luma_minus8;
  q.bit_depth_chroma = 8 + c.sps.bit_depth_chroma_minus8;
  stat_add_picture_quality(&stats_, e, q);
}

int32_t CVideoEncoderAVC::finish_picture(const CodingPicture* picture, const PictureView* view,
                                         int64_t coding_ticks) {
  if (picture == nullptr || params_ == nullptr) return 1;
  const EncoderParams& p = params_->params;
  const ParameterContext& c = *params_;
  coded_unit_.user_data_length = 0;
  coded_unit_.length = static_cast<int32_t>(bs_bytes_stored(&output_writer_));
  coded_unit_.data = output_writer_.buffer;

  plat_cs_enter(&stats_lock_);
  if ((picture->flags & kPicFirstField) == 0) stats_.frames_encoded += 1;
  if (picture->field_count > 0) stats_.fields_encoded += static_cast<uint32_t>(picture->field_count);
  stats_.bits_written += static_cast<double>(coded_unit_.length) * 8.0;
  const double field_rate = c.sps.vui.num_units_in_tick > 0
                                ? static_cast<double>(c.sps.vui.time_scale) / c.sps.vui.num_units_in_tick
                                : 0.0;
  stats_.average_bitrate =
      stats_.fields_encoded > 0 ? stats_.bits_written * field_rate / stats_.fields_encoded : 0.0;
  stats_.fullness_begin = static_cast<uint32_t>(picture->buffer_state[0]);
  stats_.fullness_end = static_cast<uint32_t>(picture->buffer_state[1]);
  stats_.cpb_removal_delay = static_cast<uint32_t>(picture->cpb_removal_delay);
  stats_.qp_min = picture->qp_min;
  stats_.qp_max = picture->qp_max;
  stats_.qp_avg = picture->qp_average;
  stats_.qp_sum += picture->qp_average;
  accumulate_quality(picture, view);
  const uint64_t now = eng_read_timer(p.PreciseTimeMeasurement);
  last_time_ = now;
  stats_.elapsed_time = now - start_time_;
  if (coding_ticks > 0) stats_.encoding_time += static_cast<uint64_t>(coding_ticks);
  plat_cs_leave(&stats_lock_);

  if (callback_ == nullptr) {
    release_picture_to_unit(picture);
    return 0;
  }
  coded_unit_.idr = (picture->flags & kPicIdr) != 0 ? 16 : 0;
  coded_unit_.sps_present = picture->sps_written;
  coded_unit_.pps_present = picture->pps_written;
  coded_unit_.picture_type = picture->type;
  coded_unit_.pts_fields = clamp_to_i32(int64_t{picture->display_field_number} + p.PicNumOffset);
  coded_unit_.dts_fields = clamp_to_i32(int64_t{picture->decode_field_number} + p.PicNumOffset);
  coded_unit_.field_count = picture->field_count;
  // The frame-number offset, the scene flags and the user record come from the picture's
  // lookahead slot.
  const int64_t offset = p.TimestampFieldOffset + (picture->slot != nullptr ? picture->slot->frame_number_offset : 0);
  coded_unit_.pts_position = clamp_to_i32(picture->display_position + offset);
  coded_unit_.dts_position = clamp_to_i32(picture->coding_position + offset);
  coded_unit_.pic_struct = picture->pic_struct;
  // Copies the user record and the scene flags; the slot may take a new picture after it.
  release_picture_to_unit(picture);
  if (callback_->deliver_unit(&coded_unit_) == 1) return 1;
  // The preview of the picture, when its slot carries a request, follows in the picture job.
  return 0;
}

int32_t CVideoEncoderAVC::write_end_of_sequence() {
  if (!initialised_) return kEngOk;
  const EncoderParams& p = params_->params;
  if (p.WriteEOS == 0 || p.StreamType < 2) return kEngOk;
  bs_reset(&payload_writer_);
  bs_reset(&output_writer_);
  const NalUnitDescriptor d{0, kNalEndOfSequence, 0, p.AnnexB != 0 ? 1u : 0u};
  nal_write_unit(&payload_writer_, &output_writer_, &d);
  if (callback_ != nullptr) {
    coded_unit_.length = static_cast<int32_t>(bs_bytes_stored(&output_writer_));
    coded_unit_.picture_type = kCodedUnitNotPicture;
    coded_unit_.data = output_writer_.buffer;
    // The unit carries no parameter set: no stream or GOP record goes out before it, and its
    // time-stamp record does not announce one.
    coded_unit_.sps_present = 0;
    coded_unit_.pps_present = 0;
    callback_->deliver_unit(&coded_unit_);
  }
  return kEngOk;
}

int32_t CVideoEncoderAVC::write_parameter_sets(uint8_t* buffer, uint32_t capacity, uint32_t* size) {
  if (buffer == nullptr || size == nullptr || params_ == nullptr) return kEngMissingArgument;
  // Derived on a copy, so that a running session's sets are never rewritten under it.
  ParameterContext* c = new (std::nothrow) ParameterContext(*params_);
  if (c == nullptr) return kEngFailed;
  set_derive_geometry(c);
  set_derive_sequence_values(c);
  set_derive_picture_values(c);
  BitWriter payload{};
  BitWriter out{};
  bs_create(&payload, kParameterSetPayloadBytes);
  bs_create(&out, kParameterSetOutputBytes);
  int32_t result = kEngFailed;
  if (payload.buffer != nullptr && out.buffer != nullptr) {
    const NalUnitDescriptor sps_unit{3, kNalSps, 0, 1};
    const NalUnitDescriptor pps_unit{3, kNalPps, 0, 1};
    sps_write(&payload, &c->sps);
    nal_write_unit(&payload, &out, &sps_unit);
    bs_reset(&payload);
    pps_write(&payload, &c->sps, &c->pps);
    nal_write_unit(&payload, &out, &pps_unit);
    const uint32_t bytes = bs_bytes_stored(&out);
    *size = bytes;
    if (bytes <= capacity) {
      std::memcpy(buffer, out.buffer, bytes);
      result = kEngOk;
    }
  }
  bs_free(&payload);
  bs_free(&out);
  delete c;
  return result;
}

// ---- Statistics --------------------------------------------------------------------------------

int32_t CVideoEncoderAVC::get_statistics(EncodeStatistics* out) {
  if (out == nullptr) return kEngMissingArgument;
  plat_cs_enter(&stats_lock_);
  *out = stats_;
  plat_cs_leave(&stats_lock_);
  const int32_t precise = params_ != nullptr ? params_->params.PreciseTimeMeasurement : 0;
  eng_timer_to_ms(&out->elapsed_time, precise);
  eng_timer_to_ms(&out->encoding_time, precise);
  return kEngOk;
}

int32_t CVideoEncoderAVC::print_summary(std::FILE* file) {
  if (file == nullptr) return 1;
  EncodeStatistics t;
  get_statistics(&t);
  stat_write_summary(file, t, params_->params, params_->params.PrintProgress);
  return 0;
}
