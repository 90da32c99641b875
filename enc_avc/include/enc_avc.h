/* Public interface of the H.264/AVC encoder library libenc_avc.so.
 *
 * A host fills an EncoderSettings record (from a preset, a speed/quality level and single
 * fields), may have it checked and repaired, creates an encoder instance from it, binds an
 * OutputStream, hands in pictures one at a time and receives the coded access units through
 * that stream. The header compiles as C and as C++.
 *
 * Every integer is 32-bit unless stated otherwise; every record is little-endian.
 */
#ifndef ENC_AVC_H
#define ENC_AVC_H

#include <stddef.h>
#include <stdint.h>

#if defined(ENC_AVC_BUILDING_LIBRARY)
#define ENC_AVC_API __attribute__((visibility("default")))
#else
#define ENC_AVC_API
#endif

#ifdef __cplusplus
#define ENC_AVC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ENC_AVC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------------
 * Public settings record: 8316 bytes, fixed layout, packed to 4 bytes (frame_rate at 0x20 is the
 * only 8-byte field; the record's size is not a multiple of 8). Clear and copy it with
 * ENC_AVC_SETTINGS_SIZE bytes, which equals sizeof(EncoderSettings). Reserved ranges stay zero.
 * ------------------------------------------------------------------------------------------- */
#define ENC_AVC_SETTINGS_SIZE 8316

#pragma pack(push, 4)
typedef struct EncoderSettings {
  int32_t profile_id;
  int32_t level_id;
  int32_t idr_interval;
  int32_t reordering_delay;
  int32_t use_b_slices;
  int32_t interlace_mode;
  int32_t def_horizontal_size;
  int32_t def_vertical_size;
  double frame_rate;
  int32_t num_reference_frames;
  int32_t search_range;
  int32_t rd_optimization;
  int32_t max_l0_active;
  int32_t max_l1_active;
  int32_t quant_pI;
  int32_t quant_pP;
  int32_t quant_pB;
  int32_t bit_rate_mode;
  int32_t bit_rate_buffer_size;
  int32_t bit_rate;
  int32_t max_bit_rate;
  int32_t inter_search_shape;
  int32_t entropy_coding_mode;
  int32_t use_hadamard_transform;
  int32_t sar_width;
  int32_t sar_height;
  int32_t video_format;
  int32_t video_full_range;
  int32_t num_units_in_tick;
  int32_t time_scale;
  int32_t vbv_buffer_fullness;
  int32_t vbv_buffer_fullness_trg;
  int32_t vbv_buffer_units;
  int32_t cpb_removal_delay;
  uint8_t reserved_08c[12];
  int32_t bit_rate_scale;
  int32_t cpb_size_scale;
  int32_t fixed_picture_bits[4];
  int32_t hrd_maintain;
  uint8_t reserved_0b4[76];
  int32_t use_deblocking_filter;
  int32_t deblocking_alphaC0_offset;
  int32_t deblocking_beta_offset;
  int32_t deblocking_adaptive;
  uint8_t reserved_110[1532];
  int32_t video_type;
  int32_t video_pulldown_flag;
  uint8_t reserved_714[400];
  int32_t stream_type;
  int32_t frame_mbs_mode;
  uint8_t reserved_8ac[24];
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
  int32_t chroma_format;
  uint8_t reserved_8d0[56];
  int32_t vui_flags;
  int32_t write_au_delimiters;
  int32_t write_seq_end_code;
  int32_t write_timestamps;
  int32_t timestamp_offset;
  int32_t drop_frame_timecode;
  int32_t write_single_sei;
  int32_t write_sps;
  int32_t write_pps;
  int32_t log2_max_poc;
  int32_t log2_max_frame_num;
  int32_t pic_order_cnt_type;
  int32_t pic_order_present_flag;
  int32_t fixed_frame_rate_flag;
  int32_t tick_doubling;
  uint8_t reserved_944[464];
  int32_t vcsd_mode;
  int32_t vcsd_sensibility;
  int32_t slice_mode;
  int32_t slice_arg;
  int32_t b_slice_reference;
  int32_t b_slice_pyramid;
  int32_t cb_offset;
  int32_t cr_offset;
  int32_t me_subpel_mode;
  int32_t me_weighted_p_mode;
  int32_t me_weighted_b_mode;
  int32_t enable_fast_intra_decisions;
  int32_t enable_fast_inter_decisions;
  int32_t pic_ar_x;
  int32_t pic_ar_y;
  int32_t calc_quality;
  int32_t cpu_opt;
  int32_t num_threads;
  int32_t live_mode;
  int32_t buffering;
  int32_t min_quant;
  int32_t max_quant;
  int32_t max_picture_bits;
  uint8_t reserved_b70[12];
  int32_t encoding_buffering;
  uint8_t reserved_b80[4];
  int32_t air_mode;
  int32_t picture_thread;
  int32_t constrained_intra_pred;
  uint8_t reserved_b90[1140];
  int32_t min_idr_interval;
  int32_t adaptive_b_frames;
  int32_t idr_frequency;
  int32_t field_order;
  int32_t fixed_i_position;
  int32_t isolated_gops;
  uint8_t reserved_101c[192];
  int32_t fast_multi_ref_me;
  int32_t fast_sub_block_me;
  int32_t allow_out_of_pic_mvs;
  int32_t constrained_me;
  uint8_t reserved_10ec[384];
  int32_t enable_intra_16x16;
  int32_t enable_intra_8x8;
  int32_t enable_intra_4x4;
  int32_t enable_intra_pcm;
  int32_t enable_inter_16x16;
  int32_t enable_inter_8x8;
  int32_t enable_inter_4x4;
  int32_t enable_inter_pcm;
  uint8_t reserved_128c[368];
  int32_t fast_rd_optimization;
  int32_t quant_optimization;
  int32_t grain_optimization;
  int32_t grain_strength;
  uint8_t reserved_140c[360];
  int32_t masking_strength_luma;
  int32_t masking_strength_contrast;
  int32_t masking_strength_complexity;
  int32_t masking_strength_extra[5];
  int32_t denoise_strength_luma;
  int32_t denoise_strength_chroma;
  int32_t black_level;
  uint8_t reserved_15a0[512];
  int32_t aux_format_idc;
  int32_t bit_depth_aux;
  int32_t alpha_incr_flag;
  int32_t alpha_opaque_value;
  int32_t alpha_transparent_value;
  uint8_t reserved_17b4[400];
  int32_t use_scaling_matrix;
  int32_t scaling_list_flags[8];
  uint8_t scaling_lists[224];
  uint8_t reserved_1a48[1588];
} EncoderSettings;
#pragma pack(pop)

#define ENC_AVC_CHECK_OFFSET(field, offset) \
  ENC_AVC_STATIC_ASSERT(offsetof(EncoderSettings, field) == (offset), "EncoderSettings layout: " #field)
ENC_AVC_STATIC_ASSERT(sizeof(EncoderSettings) == ENC_AVC_SETTINGS_SIZE, "EncoderSettings size");
ENC_AVC_CHECK_OFFSET(profile_id, 0x000);
ENC_AVC_CHECK_OFFSET(level_id, 0x004);
ENC_AVC_CHECK_OFFSET(idr_interval, 0x008);
ENC_AVC_CHECK_OFFSET(reordering_delay, 0x00c);
ENC_AVC_CHECK_OFFSET(use_b_slices, 0x010);
ENC_AVC_CHECK_OFFSET(interlace_mode, 0x014);
ENC_AVC_CHECK_OFFSET(def_horizontal_size, 0x018);
ENC_AVC_CHECK_OFFSET(def_vertical_size, 0x01c);
ENC_AVC_CHECK_OFFSET(frame_rate, 0x020);
ENC_AVC_CHECK_OFFSET(num_reference_frames, 0x028);
ENC_AVC_CHECK_OFFSET(search_range, 0x02c);
ENC_AVC_CHECK_OFFSET(rd_optimization, 0x030);
ENC_AVC_CHECK_OFFSET(max_l0_active, 0x034);
ENC_AVC_CHECK_OFFSET(max_l1_active, 0x038);
ENC_AVC_CHECK_OFFSET(quant_pI, 0x03c);
ENC_AVC_CHECK_OFFSET(quant_pP, 0x040);
ENC_AVC_CHECK_OFFSET(quant_pB, 0x044);
ENC_AVC_CHECK_OFFSET(bit_rate_mode, 0x048);
ENC_AVC_CHECK_OFFSET(bit_rate_buffer_size, 0x04c);
ENC_AVC_CHECK_OFFSET(bit_rate, 0x050);
ENC_AVC_CHECK_OFFSET(max_bit_rate, 0x054);
ENC_AVC_CHECK_OFFSET(inter_search_shape, 0x058);
ENC_AVC_CHECK_OFFSET(entropy_coding_mode, 0x05c);
ENC_AVC_CHECK_OFFSET(use_hadamard_transform, 0x060);
ENC_AVC_CHECK_OFFSET(sar_width, 0x064);
ENC_AVC_CHECK_OFFSET(sar_height, 0x068);
ENC_AVC_CHECK_OFFSET(video_format, 0x06c);
ENC_AVC_CHECK_OFFSET(video_full_range, 0x070);
ENC_AVC_CHECK_OFFSET(num_units_in_tick, 0x074);
ENC_AVC_CHECK_OFFSET(time_scale, 0x078);
ENC_AVC_CHECK_OFFSET(vbv_buffer_fullness, 0x07c);
ENC_AVC_CHECK_OFFSET(vbv_buffer_fullness_trg, 0x080);
ENC_AVC_CHECK_OFFSET(vbv_buffer_units, 0x084);
ENC_AVC_CHECK_OFFSET(cpb_removal_delay, 0x088);
ENC_AVC_CHECK_OFFSET(bit_rate_scale, 0x098);
ENC_AVC_CHECK_OFFSET(cpb_size_scale, 0x09c);
ENC_AVC_CHECK_OFFSET(fixed_picture_bits, 0x0a0);
ENC_AVC_CHECK_OFFSET(hrd_maintain, 0x0b0);
ENC_AVC_CHECK_OFFSET(use_deblocking_filter, 0x100);
ENC_AVC_CHECK_OFFSET(deblocking_alphaC0_offset, 0x104);
ENC_AVC_CHECK_OFFSET(deblocking_beta_offset, 0x108);
ENC_AVC_CHECK_OFFSET(deblocking_adaptive, 0x10c);
ENC_AVC_CHECK_OFFSET(video_type, 0x70c);
ENC_AVC_CHECK_OFFSET(video_pulldown_flag, 0x710);
ENC_AVC_CHECK_OFFSET(stream_type, 0x8a4);
ENC_AVC_CHECK_OFFSET(frame_mbs_mode, 0x8a8);
ENC_AVC_CHECK_OFFSET(bit_depth_luma, 0x8c4);
ENC_AVC_CHECK_OFFSET(bit_depth_chroma, 0x8c8);
ENC_AVC_CHECK_OFFSET(chroma_format, 0x8cc);
ENC_AVC_CHECK_OFFSET(vui_flags, 0x908);
ENC_AVC_CHECK_OFFSET(write_au_delimiters, 0x90c);
ENC_AVC_CHECK_OFFSET(write_seq_end_code, 0x910);
ENC_AVC_CHECK_OFFSET(write_timestamps, 0x914);
ENC_AVC_CHECK_OFFSET(timestamp_offset, 0x918);
ENC_AVC_CHECK_OFFSET(drop_frame_timecode, 0x91c);
ENC_AVC_CHECK_OFFSET(write_single_sei, 0x920);
ENC_AVC_CHECK_OFFSET(write_sps, 0x924);
ENC_AVC_CHECK_OFFSET(write_pps, 0x928);
ENC_AVC_CHECK_OFFSET(log2_max_poc, 0x92c);
ENC_AVC_CHECK_OFFSET(log2_max_frame_num, 0x930);
ENC_AVC_CHECK_OFFSET(pic_order_cnt_type, 0x934);
ENC_AVC_CHECK_OFFSET(pic_order_present_flag, 0x938);
ENC_AVC_CHECK_OFFSET(fixed_frame_rate_flag, 0x93c);
ENC_AVC_CHECK_OFFSET(tick_doubling, 0x940);
ENC_AVC_CHECK_OFFSET(vcsd_mode, 0xb14);
ENC_AVC_CHECK_OFFSET(vcsd_sensibility, 0xb18);
ENC_AVC_CHECK_OFFSET(slice_mode, 0xb1c);
ENC_AVC_CHECK_OFFSET(slice_arg, 0xb20);
ENC_AVC_CHECK_OFFSET(b_slice_reference, 0xb24);
ENC_AVC_CHECK_OFFSET(b_slice_pyramid, 0xb28);
ENC_AVC_CHECK_OFFSET(cb_offset, 0xb2c);
ENC_AVC_CHECK_OFFSET(cr_offset, 0xb30);
ENC_AVC_CHECK_OFFSET(me_subpel_mode, 0xb34);
ENC_AVC_CHECK_OFFSET(me_weighted_p_mode, 0xb38);
ENC_AVC_CHECK_OFFSET(me_weighted_b_mode, 0xb3c);
ENC_AVC_CHECK_OFFSET(enable_fast_intra_decisions, 0xb40);
ENC_AVC_CHECK_OFFSET(enable_fast_inter_decisions, 0xb44);
ENC_AVC_CHECK_OFFSET(pic_ar_x, 0xb48);
ENC_AVC_CHECK_OFFSET(pic_ar_y, 0xb4c);
ENC_AVC_CHECK_OFFSET(calc_quality, 0xb50);
ENC_AVC_CHECK_OFFSET(cpu_opt, 0xb54);
ENC_AVC_CHECK_OFFSET(num_threads, 0xb58);
ENC_AVC_CHECK_OFFSET(live_mode, 0xb5c);
ENC_AVC_CHECK_OFFSET(buffering, 0xb60);
ENC_AVC_CHECK_OFFSET(min_quant, 0xb64);
ENC_AVC_CHECK_OFFSET(max_quant, 0xb68);
ENC_AVC_CHECK_OFFSET(max_picture_bits, 0xb6c);
ENC_AVC_CHECK_OFFSET(encoding_buffering, 0xb7c);
ENC_AVC_CHECK_OFFSET(air_mode, 0xb84);
ENC_AVC_CHECK_OFFSET(picture_thread, 0xb88);
ENC_AVC_CHECK_OFFSET(constrained_intra_pred, 0xb8c);
ENC_AVC_CHECK_OFFSET(min_idr_interval, 0x1004);
ENC_AVC_CHECK_OFFSET(adaptive_b_frames, 0x1008);
ENC_AVC_CHECK_OFFSET(idr_frequency, 0x100c);
ENC_AVC_CHECK_OFFSET(field_order, 0x1010);
ENC_AVC_CHECK_OFFSET(fixed_i_position, 0x1014);
ENC_AVC_CHECK_OFFSET(isolated_gops, 0x1018);
ENC_AVC_CHECK_OFFSET(fast_multi_ref_me, 0x10dc);
ENC_AVC_CHECK_OFFSET(fast_sub_block_me, 0x10e0);
ENC_AVC_CHECK_OFFSET(allow_out_of_pic_mvs, 0x10e4);
ENC_AVC_CHECK_OFFSET(constrained_me, 0x10e8);
ENC_AVC_CHECK_OFFSET(enable_intra_16x16, 0x126c);
ENC_AVC_CHECK_OFFSET(enable_intra_8x8, 0x1270);
ENC_AVC_CHECK_OFFSET(enable_intra_4x4, 0x1274);
ENC_AVC_CHECK_OFFSET(enable_intra_pcm, 0x1278);
ENC_AVC_CHECK_OFFSET(enable_inter_16x16, 0x127c);
ENC_AVC_CHECK_OFFSET(enable_inter_8x8, 0x1280);
ENC_AVC_CHECK_OFFSET(enable_inter_4x4, 0x1284);
ENC_AVC_CHECK_OFFSET(enable_inter_pcm, 0x1288);
ENC_AVC_CHECK_OFFSET(fast_rd_optimization, 0x13fc);
ENC_AVC_CHECK_OFFSET(quant_optimization, 0x1400);
ENC_AVC_CHECK_OFFSET(grain_optimization, 0x1404);
ENC_AVC_CHECK_OFFSET(grain_strength, 0x1408);
ENC_AVC_CHECK_OFFSET(masking_strength_luma, 0x1574);
ENC_AVC_CHECK_OFFSET(masking_strength_contrast, 0x1578);
ENC_AVC_CHECK_OFFSET(masking_strength_complexity, 0x157c);
ENC_AVC_CHECK_OFFSET(masking_strength_extra, 0x1580);
ENC_AVC_CHECK_OFFSET(denoise_strength_luma, 0x1594);
ENC_AVC_CHECK_OFFSET(denoise_strength_chroma, 0x1598);
ENC_AVC_CHECK_OFFSET(black_level, 0x159c);
ENC_AVC_CHECK_OFFSET(aux_format_idc, 0x17a0);
ENC_AVC_CHECK_OFFSET(bit_depth_aux, 0x17a4);
ENC_AVC_CHECK_OFFSET(alpha_incr_flag, 0x17a8);
ENC_AVC_CHECK_OFFSET(alpha_opaque_value, 0x17ac);
ENC_AVC_CHECK_OFFSET(alpha_transparent_value, 0x17b0);
ENC_AVC_CHECK_OFFSET(use_scaling_matrix, 0x1944);
ENC_AVC_CHECK_OFFSET(scaling_list_flags, 0x1948);
ENC_AVC_CHECK_OFFSET(scaling_lists, 0x1968);
#undef ENC_AVC_CHECK_OFFSET

/* ---------------------------------------------------------------------------------------------
 * Host services looked up by name through the resource callback: "err_printf", "wrn_printf",
 * "inf_printf", "prg_printf", "dbg_printf", "malloc", "free". A name the callback does not know
 * returns null; the library then uses its defaults (error, warning and information text to
 * standard output; progress and debugging text nowhere; the standard heap).
 * ------------------------------------------------------------------------------------------- */
typedef void (*HostFunction)(void);
typedef HostFunction (*ResourceCallback)(const char* name);

/* printf-like printers: "err_printf", "wrn_printf", "inf_printf", "prg_printf". */
typedef int (*HostPrintFunction)(const char* format, ...);
/* "dbg_printf": the encoder instance, a level (1 life cycle, 3 scenes and chapters, 4 per
 * picture), then a printf-like format and its arguments. */
typedef int (*HostDebugPrintFunction)(void* instance, int32_t level, const char* format, ...);
/* "malloc" and "free". */
typedef void* (*HostAllocFunction)(size_t size);
typedef void (*HostFreeFunction)(void* pointer);

/* ---------------------------------------------------------------------------------------------
 * Host output interface: a table of function pointers; every entry is called with the table
 * itself as its first argument (a host may embed the table at the start of its own object).
 * ------------------------------------------------------------------------------------------- */
typedef struct OutputStream OutputStream;
struct OutputStream {
  HostFunction reserved_00; /* 0x00: not called */
  /* 0x08: writable space of at least `bytes` bytes, or null to refuse. */
  void* (*request)(OutputStream* stream, uint32_t bytes);
  /* 0x10: the bytes were copied into the space last requested. */
  void (*confirm)(OutputStream* stream, uint32_t bytes);
  HostFunction reserved_18; /* 0x18: not called */
  /* 0x20: the largest piece the stream accepts per request. */
  int32_t (*chunk_size)(OutputStream* stream, const void* data, uint32_t bytes);
  /* 0x28: side record delivery; `unused` is always null. */
  int32_t (*aux_info)(OutputStream* stream, void* unused, uint32_t id, void* data, uint32_t bytes);
  HostFunction reserved_30; /* 0x30: not called through an OutputStream */
  /* 0x38: end of a multipass session, called as finish(object, 1) (MultipassInterface only). */
  void (*finish)(OutputStream* stream, int32_t flag);
};
ENC_AVC_STATIC_ASSERT(offsetof(OutputStream, request) == 0x08, "OutputStream layout");
ENC_AVC_STATIC_ASSERT(offsetof(OutputStream, confirm) == 0x10, "OutputStream layout");
ENC_AVC_STATIC_ASSERT(offsetof(OutputStream, chunk_size) == 0x20, "OutputStream layout");
ENC_AVC_STATIC_ASSERT(offsetof(OutputStream, aux_info) == 0x28, "OutputStream layout");
ENC_AVC_STATIC_ASSERT(offsetof(OutputStream, finish) == 0x38, "OutputStream layout");

/* The host's multipass statistics object (Init option 0x100) has the same table layout. */
typedef OutputStream MultipassInterface;

/* One entry of the chapter list (Init option 0x1000); the list ends with frame 0xFFFFFFFF. */
typedef struct ChapterEntry {
  uint32_t frame;
  uint32_t flags; /* 0x10: announced chapter start */
} ChapterEntry;
ENC_AVC_STATIC_ASSERT(sizeof(ChapterEntry) == 8, "ChapterEntry layout");

/* Picture record of h264OutVideoPutFrameV; bytes not named here are not read. */
typedef struct HostFrame HostFrame;
struct HostFrame {
  const void* buffer;      /* 0x00 */
  uint32_t line_size;      /* 0x08 */
  uint32_t width;          /* 0x0c */
  uint32_t height;         /* 0x10 */
  uint8_t reserved_14[76];
  uint32_t fourcc;         /* 0x60 */
  uint8_t reserved_64[12];
  void (*release)(HostFrame* frame); /* 0x70: called after the put when not null */
};
ENC_AVC_STATIC_ASSERT(offsetof(HostFrame, fourcc) == 0x60, "HostFrame layout");
ENC_AVC_STATIC_ASSERT(offsetof(HostFrame, release) == 0x70, "HostFrame layout");

/* The opaque encoder instance. */
typedef struct EncoderInstance EncoderInstance;

/* Information function returned by h264OutVideoGetAPIExt(1): writes the item `id` to `out`
 * (a zeroed buffer of at least 64 bytes) and returns 0, or 1 for a null `out` or an unknown id. */
typedef int32_t (*ApiInfoFunction)(uint32_t id, void* out);

/* ---------------------------------------------------------------------------------------------
 * Exported functions. Status results are 0 for success and 1 for failure.
 * ------------------------------------------------------------------------------------------- */
ENC_AVC_API EncoderInstance* h264OutVideoNew(ResourceCallback resources, const EncoderSettings* settings);
ENC_AVC_API int32_t h264OutVideoInit(EncoderInstance* instance, OutputStream* stream, uint32_t options,
                                     void** ext);
ENC_AVC_API int32_t h264OutVideoPutFrame(EncoderInstance* instance, const void* buffer, uint32_t line_size,
                                         uint32_t width, uint32_t height, uint32_t fourcc, uint32_t options,
                                         void** ext);
ENC_AVC_API int32_t h264OutVideoPutFrameV(EncoderInstance* instance, HostFrame* frame, uint32_t options,
                                          void** ext);
ENC_AVC_API int32_t h264OutVideoFlush(EncoderInstance* instance, int32_t abort_encoding);
ENC_AVC_API int32_t h264OutVideoDone(EncoderInstance* instance, int32_t abort_encoding);
ENC_AVC_API void h264OutVideoFree(EncoderInstance* instance);
ENC_AVC_API int32_t h264OutVideoUpdateSettings(EncoderInstance* instance, const EncoderSettings* settings);
/* Buffer fullness at the end of the last picture; 0xFFFFFFFF without instance or engine. */
ENC_AVC_API uint32_t h264OutVideoGetVBVState(EncoderInstance* instance);
/* Writes the SPS and PPS NAL units (with start codes) of `settings`, whose frame rate is
 * normalised in place, into `buffer`. `*size` holds the buffer's capacity in bytes on the way in
 * and the bytes written on the way out. Returns 1 for a null record, buffer or size pointer, for
 * settings the engine cannot hold, and for a buffer too small for both units (nothing is written
 * then and `*size` says how many bytes they need); 1024 bytes hold the sets of most settings. */
ENC_AVC_API int32_t h264OutVideoGetParSets(void* unused, EncoderSettings* settings, uint8_t* buffer,
                                           uint32_t* size);
/* The information function for id 1, else null. */
ENC_AVC_API ApiInfoFunction h264OutVideoGetAPIExt(uint32_t id);
/* Always 0. */
ENC_AVC_API int32_t h264OutVideoGetMaxBitrate(const EncoderSettings* settings);
/* Fill the record from a preset; the result is the preset's name text. */
ENC_AVC_API const char* h264OutVideoDefaults(EncoderSettings* settings, int32_t video_type, int32_t pal);
ENC_AVC_API const char* h264OutVideoDefaultsExt(EncoderSettings* settings, int32_t video_type, int32_t pal,
                                                int32_t width, int32_t height, double frame_rate);
/* Apply speed/quality level 0..15. */
ENC_AVC_API void h264OutVideoPerformance(EncoderSettings* settings, int32_t reserved, int32_t level);
/* Check (options bit 0: repair; bit 1: derive the level); 0 no finding, 1 findings, 4 findings
 * repaired. */
ENC_AVC_API int32_t h264OutVideoChkSettings(ResourceCallback resources, EncoderSettings* settings,
                                            uint32_t options, int32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* ENC_AVC_H */
