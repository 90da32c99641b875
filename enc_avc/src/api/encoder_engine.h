// The engine of one encoder instance: its parameter object, statistics, output writers, the
// analysis context, rate control and the other pipeline objects, and the picture thread pool;
// the exports reach it only through the virtual operations of IAVCEncoder.
//
// Objects of the encoding pipeline that are not part of this build yet (picture queue with
// lookahead, reference store, access-unit encoder) plug in at the seams named "pipeline seam"
// below: their creation and release in init and close, the picture push in put_frame, and the
// coding of one picture in run_picture_job.
#pragma once

#include <cstdint>
#include <cstdio>

#include "analysis/analysis_context.h"
#include "api/coded_unit.h"
#include "api/encode_statistics.h"
#include "bitstream/bit_writer.h"
#include "common/aligned_alloc.h"
#include "common/encoder_params.h"
#include "params/config_keys.h"
#include "params/parameter_context.h"
#include "pipeline/rate_control.h"
#include "pipeline/thread_pool.h"
#include "platform/critical_section.h"

struct CodingPicture;
struct PictureView;
struct InputFrame;
struct EnginePipeline;
struct PassThroughCommand;
struct CompressedInput;

// Results of the engine operations.
inline constexpr int32_t kEngOk = 0;
inline constexpr int32_t kEngFailed = -1;
inline constexpr int32_t kEngMissingArgument = -2;
inline constexpr int32_t kEngStillChanged = -3;
inline constexpr int32_t kEngNotImportable = -5;

class IAVCEncoder {
 public:
  virtual ~IAVCEncoder() = default;
  virtual uint32_t get_state() = 0;
  virtual int32_t read_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                                   ConfigFileNames* names) = 0;
  virtual int32_t parse_config_tokens(char* const* tokens, EncoderParams* p, FrameInfo* f,
                                      ConfigFileNames* names) = 0;
  virtual int32_t write_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                                    ConfigFileNames* names) = 0;
  virtual int32_t set_defaults(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t set_params(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t get_params(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t check_params(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t update_params(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t apply_performance_level(EncoderParams* p, FrameInfo* f) = 0;
  virtual int32_t init(HostAllocFn allocate, HostFreeFn release, IVideoCallback* callback,
                       uint32_t user_record_size) = 0;
  virtual int32_t close() = 0;
  virtual int32_t write_end_of_sequence() = 0;
  virtual int32_t flush() = 0;
  virtual int32_t abort() = 0;
  virtual int32_t put_frame(const InputFrame* frame) = 0;
  // Writes the SPS and PPS NAL units (with start codes) of the stored parameters into `buffer`
  // of `capacity` bytes. 0 and *size = bytes written; -1 when they do not fit (*size = bytes
  // needed, nothing written); -2 for a null argument.
  virtual int32_t write_parameter_sets(uint8_t* buffer, uint32_t capacity, uint32_t* size) = 0;
  virtual int32_t get_statistics(EncodeStatistics* out) = 0;
  virtual int32_t unsupported() = 0;
  virtual int32_t print_summary(std::FILE* file) = 0;
};

class CVideoEncoderAVC final : public IAVCEncoder {
 public:
  CVideoEncoderAVC();
  ~CVideoEncoderAVC() override;
  CVideoEncoderAVC(const CVideoEncoderAVC&) = delete;
  CVideoEncoderAVC& operator=(const CVideoEncoderAVC&) = delete;

  // False when the parameter object could not be allocated (the engine is then unusable).
  bool constructed() const { return params_ != nullptr; }

  uint32_t get_state() override { return state_; }
  int32_t read_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                           ConfigFileNames* names) override;
  int32_t parse_config_tokens(char* const* tokens, EncoderParams* p, FrameInfo* f,
                              ConfigFileNames* names) override;
  int32_t write_config_file(const char* file_name, EncoderParams* p, FrameInfo* f,
                            ConfigFileNames* names) override;
  int32_t set_defaults(EncoderParams* p, FrameInfo* f) override;
  int32_t set_params(EncoderParams* p, FrameInfo* f) override;
  int32_t get_params(EncoderParams* p, FrameInfo* f) override;
  int32_t check_params(EncoderParams* p, FrameInfo* f) override;
  int32_t update_params(EncoderParams* p, FrameInfo* f) override;
  int32_t apply_performance_level(EncoderParams* p, FrameInfo* f) override;
  int32_t init(HostAllocFn allocate, HostFreeFn release, IVideoCallback* callback,
               uint32_t user_record_size) override;
  int32_t close() override;
  int32_t write_end_of_sequence() override;
  int32_t flush() override;
  int32_t abort() override;
  int32_t put_frame(const InputFrame* frame) override;
  int32_t write_parameter_sets(uint8_t* buffer, uint32_t capacity, uint32_t* size) override;
  int32_t get_statistics(EncodeStatistics* out) override;
  int32_t unsupported() override { return 1; }
  int32_t print_summary(std::FILE* file) override;

  // The picture job: codes the pictures the queue gives out and delivers them. Always 0.
  int32_t run_picture_job();

  // After one picture was coded into the output writer: counts it into the statistics
  // (frames, fields, bits, bit rate, fullness, QP, quality) and, with a callback, delivers it.
  // 0, or 1 when the delivery was refused (the picture job then stops).
  int32_t finish_picture(const CodingPicture* picture, const PictureView* view, int64_t coding_ticks);

  // Whether init ran and close has not run since.
  bool initialised() const { return initialised_; }
  const ParameterContext* parameter_context() const { return params_; }
  const BitWriter& output_writer() const { return output_writer_; }
  // Output buffer size of the init for the stored parameters after derivation.
  uint32_t output_buffer_size() const;
  // Why the last init failed, when a part of the pipeline gave a reason ("" otherwise).
  const char* last_error() const { return error_text_; }
  // The picture queue, reference store and access-unit encoder of the session (null before
  // the first init).
  EnginePipeline* pipeline() const { return pipeline_; }
  // Already-coded input is passed through (mode 1, the engine's own choice). Tests choose the
  // decode mode (0) with the decoder library's absolute directory (null: this library's own);
  // it applies when the input is made, at the first compressed command of a session.
  void set_compressed_input_mode(uint32_t mode, const char* decoder_directory) {
    compressed_mode_ = mode;
    compressed_decoder_directory_ = decoder_directory;
  }
  // The already-coded-input parser of the session, or null before its first command.
  const CompressedInput* compressed_input() const { return compressed_input_; }

 private:
  // Pipeline seams. Each returns 0 on success, -1 when its object cannot be made.
  int32_t create_picture_queue();   // queue_create with the analysis context and rate control
  void destroy_picture_queue();     // queue_destroy
  int32_t create_reference_store(); // ref_create_store
  void destroy_reference_store();   // ref_free_store
  int32_t create_access_unit();     // au_create with both writers and the rate control
  void destroy_access_unit();       // au_destroy
  // Pushes one picture into the queue: 1 accepted, below 1 not (the queue is full, or the
  // import failed: import_failed() then says so).
  int32_t push_picture(const InputFrame* frame);
  // put_frame of a host picture (steps 1-5), also used for decoded compressed input and for a
  // pre-coded access unit, which is queued as a picture of its own.
  int32_t put_picture(const InputFrame* frame);
  // put_frame of a frame that carries a pass-through command.
  int32_t put_command(const InputFrame* frame);
  int32_t put_compressed(const PassThroughCommand* command);
  int32_t make_compressed_input();
  int32_t deliver_compressed_unit();
  int32_t queue_decoded_picture();
  // Under the queue's first lock: hands the frame's persistent user-data record to the
  // access-unit encoder with the frame number it applies from, and marks it pending.
  void adopt_persistent_record(const InputFrame* frame);
  bool import_failed() const;
  // Whether the picture queue, reference store and access-unit encoder exist, so that pictures
  // can be accepted and coded.
  bool pipeline_ready() const;
  int32_t fail_init();
  // Releases the picture to the queue and fills the coded unit's user record, scene flags and
  // positions from its lookahead slot.
  void release_picture_to_unit(const CodingPicture* picture);
  // The staged update at an IDR picture releases and re-creates the rate control and the
  // reference store (arg: the engine).
  static void staged_release(void* engine);
  static void staged_recreate(void* engine);
  void free_pipeline();
  // With a preview request carried by the picture: exports the reconstruction (the frame, or
  // both fields once the second is coded) and hands it to the callback's preview delivery.
  void deliver_preview_of(const CodingPicture* picture, const PictureView* view, void* request);
  void accumulate_quality(const CodingPicture* picture, const PictureView* view);

  uint32_t state_ = 0;
  IVideoCallback* callback_ = nullptr;
  uint32_t user_record_size_ = 0;
  CodedUnit coded_unit_{};
  PreviewSource preview_{};
  ParameterContext* params_ = nullptr;
  uint64_t start_time_ = 0;
  uint64_t last_time_ = 0;
  EncodeStatistics stats_{};
  // Guards stats_: the picture worker writes it while the caller's thread reads copies.
  PlatCriticalSection stats_lock_{};
  bool stats_lock_made_ = false;
  RateControl* rate_control_ = nullptr;
  bool rate_control_made_ = false;
  AnalysisContext analysis_{};
  bool analysis_made_ = false;
  ThreadPool picture_pool_{};
  bool picture_pool_made_ = false;
  JobGroup picture_group_{};
  bool picture_group_made_ = false;
  BitWriter payload_writer_{};
  BitWriter output_writer_{};
  EnginePipeline* pipeline_ = nullptr;
  CompressedInput* compressed_input_ = nullptr;
  uint32_t compressed_mode_ = 1;
  const char* compressed_decoder_directory_ = nullptr;
  // Decode mode: a decoded picture whose size or layout the import cannot read in place is
  // copied here first.
  uint8_t* decoded_copy_ = nullptr;
  uint32_t decoded_copy_capacity_ = 0;
  bool initialised_ = false;
  char error_text_[512] = {};
};

// Passes the scaling lists of `p` to the compressed input: none when UseScalingMatrix is 0, else
// bit i of the presence mask for the i-th word of ScalingListFlags and the lists of
// ScalingLists.
void eng_setup_passthrough_scaling(CompressedInput* input, const EncoderParams& p);

// Allocates and constructs an engine; null when memory is missing.
CVideoEncoderAVC* eng_create();
// Destroys the engine through its virtual destructor and clears the pointer.
void eng_destroy(IAVCEncoder** engine);
