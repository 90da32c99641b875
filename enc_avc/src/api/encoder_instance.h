// The encoder instance a host holds: engine, delivery object, host callbacks, output stream,
// its own copy of the engine parameters, the Init options and the session flags; and the
// operations behind the life-cycle exports.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/encoder_engine.h"
#include "api/host_callbacks.h"
#include "common/encoder_params.h"
#include "enc_avc.h"

struct EncoderInstance {
  IAVCEncoder* engine;          // null after it was destroyed
  IVideoCallback* callback;     // the CStdVideoCallback of this instance
  HostCallbacks* host_callbacks;
  OutputStream* output_stream;  // bound by Init
  EncoderParams* params;        // the parameters in force at Init
  void* preview_request;        // frame option records of the current picture
  const ChapterEntry* chapter_list;
  void* precoded_au;
  void* slot_precoded_au;
  void* aux_picture;
  void* user_record;
  uint32_t vbv_buffer_units;
  uint32_t bytes_delivered;     // bytes written into the OutputStream since Init
  uint32_t frame_number_offset;
  uint32_t pic_struct_code;
  MultipassInterface* multipass;
  uint32_t multipass_record_length;  // written by the rate control, read by the delivery
  // Set by the delivery on the picture worker, read by the exports on the caller's thread.
  std::atomic<uint32_t> stream_error;
  uint32_t flushed;
  // Bytes delivered when the last stream-information record went out: its bit-rate word covers
  // the units since then.
  uint32_t bytes_at_stream_record;
  // 1 from a successful Init to the end of that session.
  uint32_t session_open;
  // Buffers the instance made for a host-object multipass session (the parameters point at them).
  void* owned_stats_data;
  void* owned_record;
};

// Multipass and chapter options of Init.
inline constexpr uint32_t kInitSkipPointer = 0x10;
inline constexpr uint32_t kInitMultipassObject = 0x100;
inline constexpr uint32_t kInitPassMask = 0xF00;
inline constexpr uint32_t kInitAnalyzerPass = 0x900;
inline constexpr uint32_t kInitEncoderPass = 0xF00;
inline constexpr uint32_t kInitStatisticsFile = 0x800;
inline constexpr uint32_t kInitRecordRange = 0x400;
inline constexpr uint32_t kInitChapterList = 0x1000;
// Multipass object message ids.
inline constexpr uint32_t kMpSetupDone = 0x100001;
inline constexpr uint32_t kMpHaveStats = 0x100002;
inline constexpr uint32_t kMpStatsRead = 0x100003;
inline constexpr uint32_t kMpRecord = 0x100004;
inline constexpr uint32_t kMpReadStats = 0x100005;
inline constexpr uint32_t kMpSetupBegin = 0x100007;
inline constexpr uint32_t kMpEncoderPassEnd = 0x100008;
inline constexpr uint32_t kMpStatsSize = 0x100009;
inline constexpr uint32_t kMpRecordBufferBytes = 1024;
// Name of the statistics file of option 0x800, in the current directory.
inline constexpr char kStatisticsFileName[] = "avcstat.log";

// h264OutVideoNew: null for a null record, settings the validator reports anything on, or a
// failure to allocate or to store the parameters (everything made is released then).
EncoderInstance* api_new_instance(ResourceCallback resources, const EncoderSettings* settings);
// h264OutVideoFree: null does nothing; every part may be missing.
void api_free_instance(EncoderInstance* instance);
// h264OutVideoGetParSets: 0, or 1 for a null record, buffer or size pointer, a buffer smaller
// than the two units (the size word then says how many bytes they need), or missing memory. The
// size word holds the buffer's capacity on the way in and the bytes written on the way out.
int32_t api_get_parameter_sets(EncoderSettings* settings, uint8_t* buffer, uint32_t* size);

// h264OutVideoInit: 0, or 1 for a null instance or stream, a session already running (Done
// ends it first), or an engine init that failed.
int32_t api_init_instance(EncoderInstance* instance, OutputStream* stream, uint32_t options, void** ext);
// The Init options: multipass by host object, by the statistics file or by a record range, and
// the chapter list. 0, or -1 when the buffers of a host-object pass cannot be allocated.
int32_t api_parse_init_options(EncoderInstance* instance, uint32_t options, void** ext);
// The end of a session: flush (unless done) or abort, close, the statistics file of a second
// pass removed, the multipass object told. 0, or 1 without an instance or engine.
int32_t api_end_session(EncoderInstance* instance, int32_t abort_encoding);
// h264OutVideoDone, h264OutVideoFlush, h264OutVideoUpdateSettings, h264OutVideoGetVBVState.
int32_t api_done(EncoderInstance* instance, int32_t abort_encoding);
int32_t api_flush(EncoderInstance* instance, int32_t abort_encoding);
int32_t api_update_settings(EncoderInstance* instance, const EncoderSettings* settings);
uint32_t api_get_vbv_state(EncoderInstance* instance);

// The engine of an instance as the engine class (null without one).
CVideoEncoderAVC* api_instance_engine(EncoderInstance* instance);
