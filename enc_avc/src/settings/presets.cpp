/*
 * Fills a settings record with the defaults of a preset, chosen by a public id or a video type.
 * set_defaults_for_preset saves the host's size, rate and clock, clears the record, writes common
 * base values, then the values of the type's table row and the type's extra fields. After that it
 * derives the CPB size, applies performance level 9 and rounds rates and buffer to the HRD grid.
 * The intra classes with a known size and rate are built by set_defaults_for_format instead. Later
 * steps overwrite or read what earlier ones wrote, so their order matters.
 */
#include "settings/presets.h"

#include <cstring>

#include "common/profile_ids.h"
#include "settings/level_hrd_checks.h"
#include "settings/performance_levels.h"
#include "common/rounding.h"

namespace {

// The broadcast rates as the presets store them: 30 / 1.001, 24 / 1.001 and 60 / 1.001 in double
// precision (29.970029970029973 is one step above the double nearest to 30000 / 1001).
constexpr double kNtscRate = 29.970029970029973;
constexpr double kFilmRate = 23.976023976023978;
constexpr double kNtscFieldRate = 59.940059940059946;

// Maps a public preset id to the video type that selects the row in kPresetRows. Types without an
// id here, such as 11, 12, 16, 17 and 64, are reached by passing the type number itself.
struct PresetIdRow {
  int32_t id;
  int32_t video_type;
};

constexpr PresetIdRow kPresetIds[] = {
    {0x2000, 7},  {0x2800, 14}, {0x2802, 18}, {0x2803, 19}, {0x3000, 8},
    {0x3001, 9},  {0x4000, 10}, {0x4001, 20}, {0x4002, 21}, {0x5000, 13},
    {0x5001, 15}, {0x8500, 22}, {0x11010, 23}, {0x11011, 24},
};

using ExtraFn = void (*)(EncoderSettings* s, bool pal);

// Per-type values: the arguments of set_preset_values (NTSC / PAL where they differ) and the
// further fields of the type.
struct PresetRow {
  // Members follow the order of the initialisers in kPresetRows, which are positional, so a member
  // inserted in the middle shifts all the rows.
  int32_t type;
  const char* name_ntsc;
  const char* name_pal;
  // From here to `mode` the values go to set_preset_values as profile_id, level_id, search_range,
  // num_reference_frames and bit_rate_mode.
  int32_t profile;
  int32_t level;
  int32_t search;
  int32_t refs;
  int32_t mode;
  int32_t bit_rate_ntsc, bit_rate_pal;
  int32_t max_rate_ntsc, max_rate_pal;
  int32_t interlace;
  int32_t width_ntsc, height_ntsc, width_pal, height_pal;
  // Null when the type needs nothing beyond the shared values. Otherwise it runs after
  // set_preset_values, so what it writes wins over the profile's settings.
  ExtraFn extras;
};

void sar(EncoderSettings* s, int32_t w, int32_t h) {
  s->sar_width = w;
  s->sar_height = h;
}

void extras_main_pyramid(EncoderSettings* s, bool) {
  s->reordering_delay = 4;
  s->b_slice_reference = 1;
  s->b_slice_pyramid = 1;
}
void extras_high(EncoderSettings* s, bool) { s->reordering_delay = 3; }
// 12:11 and 10:11 are the usual sample shapes of 4:3 standard-definition pictures with 576 and 480
// lines.
void extras_high_dvd(EncoderSettings* s, bool pal) {
  pal ? sar(s, 12, 11) : sar(s, 10, 11);
  s->pic_order_present_flag = 1;
}
void extras_hd_dvd(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 18;
  s->reordering_delay = 3;
  sar(s, 1, 1);
  s->pic_order_present_flag = 1;
}
// The IDR interval is about one second: 25 frames for PAL and 30 for NTSC.
void extras_bd_sd(EncoderSettings* s, bool pal) {
  s->hrd_maintain = 1;
  s->reordering_delay = 3;
  pal ? sar(s, 12, 11) : sar(s, 10, 11);
  s->idr_interval = pal ? 25 : 30;
  s->constrained_me = 1;
  s->write_single_sei = 1;
}
void extras_bd_hd(EncoderSettings* s, bool pal) {
  s->idr_interval = pal ? 25 : 30;
  s->hrd_maintain = 1;
  s->reordering_delay = 3;
  sar(s, 1, 1);
  s->slice_mode = 1;
  s->slice_arg = 4;
  s->constrained_me = 1;
  s->write_single_sei = 1;
}
// The 30/1 clock replaces the 27 MHz time base that set_defaults_for_preset wrote before.
void extras_psp(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 30;
  s->time_scale = 30;
  s->num_units_in_tick = 1;
  s->reordering_delay = 3;
  s->min_idr_interval = 2;
  sar(s, 1, 1);
  s->constrained_me = 1;
  s->write_single_sei = 1;
}
void extras_hdv(EncoderSettings* s, bool) {
  s->reordering_delay = 3;
  sar(s, 1, 1);
}
void extras_ipod(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 32;
  sar(s, 1, 1);
}
void extras_bd_hd_21(EncoderSettings* s, bool) {
  s->idr_interval = 18;
  s->hrd_maintain = 1;
  s->reordering_delay = 3;
  sar(s, 1, 1);
  s->slice_mode = 1;
  s->slice_arg = 4;
  s->constrained_me = 1;
  s->write_single_sei = 1;
}
void extras_ipod_vga(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 32;
  sar(s, 1, 1);
  s->use_deblocking_filter = 1;
}
// The only non-intra type whose extras replace the frame rate together with the clock; 15000 /
// 1001 is about 14.985. Rate and clock are set as a pair so that they agree.
void extras_one_segment(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->video_format = 2;
  s->time_scale = 15000;
  s->num_units_in_tick = 1001;
  s->frame_rate = 15000.0 / 1001.0;
  s->log2_max_frame_num = 7;
  s->pic_order_cnt_type = 2;
  s->vui_flags = 0xc1;
}
// Each picture is an IDR picture, so B slices, reordering and weighted prediction have nothing to
// work on and are switched off.
void extras_intra_high10(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 1;
  s->use_b_slices = 0;
  s->reordering_delay = 0;
  s->adaptive_b_frames = 0;
  s->me_weighted_p_mode = 0;
  s->me_weighted_b_mode = 0;
  s->bit_depth_luma = 10;
  s->bit_depth_chroma = 10;
}
// Shared by the intra classes, whichever function builds them.
void intra_class_common(EncoderSettings* s) {
  // Must run after set_preset_values and the base values, because it overrides both. With an IDR
  // interval of 1 no picture refers to another, which is why the reference count is 0 and the
  // inter tools are off.
  s->idr_interval = 1;
  s->slice_mode = 1;
  s->slice_arg = 10;
  s->use_deblocking_filter = 0;
  s->log2_max_poc = 4;
  s->log2_max_frame_num = 4;
  s->use_b_slices = 0;
  s->reordering_delay = 1;
  s->adaptive_b_frames = 0;
  s->me_weighted_p_mode = 0;
  s->me_weighted_b_mode = 0;
  s->bit_depth_luma = 10;
  s->bit_depth_chroma = 10;
  s->num_reference_frames = 0;
  s->cb_offset = 4;
  s->cr_offset = 4;
  s->pic_order_cnt_type = 0;
  // Of the intra block sizes only 8x8 stays on, with PCM beside it.
  s->enable_intra_4x4 = 0;
  s->enable_intra_16x16 = 0;
  s->enable_intra_pcm = 1;
  s->enable_intra_8x8 = 1;
  s->write_au_delimiters = 1;
  s->vui_flags = 0x5f;
  s->quant_pI = 10;
  s->write_seq_end_code = 0;
  s->fixed_frame_rate_flag = 1;
  s->hrd_maintain = 1;
  s->write_single_sei = 1;
}
// The intra classes without a complete format (size or rate unknown).
void extras_intra_class(EncoderSettings* s, bool pal, bool class100) {
  // Used when size or rate is missing, so the clock comes from the PAL flag instead of a format
  // row: 25/1 or 30000/1001.
  intra_class_common(s);
  s->chroma_format = class100 ? 3 : 2;
  s->entropy_coding_mode = class100 ? 0 : 1;
  // Class 50 stores 1440 samples per line for a 1920-wide picture, hence 4:3: 1440 x 4 / 3 = 1920.
  // Class 100 stores the full width with square samples.
  class100 ? sar(s, 1, 1) : sar(s, 4, 3);
  s->time_scale = pal ? 25 : 30000;
  s->num_units_in_tick = pal ? 1 : 1001;
  s->video_format = 1;
  s->video_full_range = 0;
}
// These two wrappers fix the class so that the shared function fits the ExtraFn signature used in
// the table.
void extras_intra_50(EncoderSettings* s, bool pal) { extras_intra_class(s, pal, false); }
void extras_intra_100(EncoderSettings* s, bool pal) { extras_intra_class(s, pal, true); }
void extras_psp_wide(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  // The interval is one second of whole frames. The rate is the base rate by now, not the host's,
  // so 29.97 truncates to 29 and PAL gives 25.
  s->idr_interval = s->frame_rate == 0.0 ? 30 : rnd_trunc_i32(s->frame_rate);
  s->reordering_delay = 3;
  s->min_idr_interval = 2;
  sar(s, 1, 1);
  s->time_scale = 30;
  s->num_units_in_tick = 1;
  s->constrained_me = 1;
  s->write_single_sei = 1;
  s->write_au_delimiters = 1;
  s->entropy_coding_mode = 1;
}
void extras_divx(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->reordering_delay = 3;
  // Four seconds of frames, truncated: 29.97 x 4 = 119.88 gives 119, and PAL gives 100.
  s->idr_interval = rnd_trunc_i32(s->frame_rate * 4.0);
  s->min_idr_interval = 2;
  sar(s, 1, 1);
  s->constrained_me = 1;
  s->write_single_sei = 1;
  s->write_au_delimiters = 1;
  s->entropy_coding_mode = 1;
}
void extras_flash_low(EncoderSettings* s, bool) {
  sar(s, 1, 1);
  s->time_scale = 30;
  s->num_units_in_tick = 1;
}
void extras_flash_high(EncoderSettings* s, bool) {
  s->reordering_delay = 4;
  s->b_slice_reference = 1;
  s->b_slice_pyramid = 1;
  s->time_scale = 30;
  s->num_units_in_tick = 1;
  sar(s, 1, 1);
}
void extras_redundant(EncoderSettings* s, bool) {
  s->hrd_maintain = 1;
  s->idr_interval = 18;
  s->reordering_delay = 3;
  sar(s, 1, 1);
  s->constrained_me = 1;
  s->write_single_sei = 1;
  s->pic_order_present_flag = 1;
}

// The first row serves every type without a row of its own.
constexpr PresetRow kPresetRows[] = {
    {0, "H264 baseline NTSC video", "H264 baseline PAL video", 0, 31, 63, 1, 2, 600000, 600000,
     1150000, 1150000, 0, 320, 240, 320, 240, nullptr},
    {1, "H264 baseline VideoCD NTSC video", "H264 baseline VideoCD PAL video", 0, 31, 63, 1, 2,
     600000, 600000, 1150000, 1150000, 0, 352, 240, 352, 288, nullptr},
    {2, "H264 main NTSC video", "H264 main PAL video", 1, 31, 127, 4, 2, 3000000, 3000000, 8000000,
     8000000, 0, 704, 480, 704, 576, extras_main_pyramid},
    {3, "H264 main SuperVCD NTSC video", "H264 main SuperVCD PAL video", 1, 31, 127, 4, 2, 1150000,
     1150000, 2300000, 2300000, 1, 480, 480, 480, 576, nullptr},
    {4, "H264 main DVD NTSC video", "H264 main DVD PAL video", 1, 31, 127, 4, 2, 3000000, 3000000,
     8000000, 8000000, 1, 720, 480, 720, 576, nullptr},
    {5, "H264 high NTSC video", "H264 high PAL video", 3, 41, 255, 4, 2, 6000000, 6000000, 8000000,
     8000000, 1, 1920, 1080, 1920, 1080, extras_high},
    {6, "H264 high DVD NTSC video", "H264 high DVD PAL video", 3, 32, 255, 4, 2, 3000000, 3000000,
     8000000, 8000000, 1, 720, 480, 720, 576, extras_high_dvd},
    {7, "H264 high HD-DVD NTSC video", "H264 high HD-DVD PAL video", 3, 41, 511, 4, 2, 20000000,
     20000000, 24000000, 24000000, 1, 1920, 1080, 1920, 1080, extras_hd_dvd},
    {8, "H264 high DVD NTSC video", "H264 high DVD PAL video", 3, 32, 255, 4, 2, 8000000, 8000000,
     10000000, 10000000, 1, 720, 480, 720, 576, extras_bd_sd},
    {9, "H264 high HD-DVD NTSC video", "H264 high HD-DVD PAL video", 3, 41, 511, 4, 2, 20000000,
     20000000, 24000000, 24000000, 1, 1920, 1080, 1920, 1080, extras_bd_hd},
    {10, "H264 Sony PSP compatible NTSC video", "H264 Sony PSP compatible PAL video", 1, 13, 127, 2,
     2, 700000, 700000, 768000, 768000, 0, 320, 240, 320, 240, extras_psp},
    {11, "H264 high HDV HD1 NTSC video", "H264 high HDV HD1 PAL video", 3, 41, 255, 4, 2, 8000000,
     8000000, 8000000, 8000000, 0, 1280, 720, 1280, 720, extras_hdv},
    {12, "H264 high HDV HD2 NTSC video", "H264 high HDV HD2 PAL video", 3, 41, 511, 4, 2, 10000000,
     10000000, 10000000, 10000000, 1, 1920, 1080, 1920, 1080, extras_hdv},
    {13, "H264 Apple iPod compatible NTSC video", "H264 Apple iPod compatible PAL video", 0, 13, 127,
     2, 2, 600000, 600000, 768000, 768000, 0, 320, 240, 320, 240, extras_ipod},
    {14, "H264 high HD-DVD NTSC video", "H264 high HD-DVD PAL video", 3, 41, 511, 4, 2, 20000000,
     20000000, 21000000, 21000000, 1, 1920, 1080, 1920, 1080, extras_bd_hd_21},
    {15, "H264 Apple iPod compatible NTSC video", "H264 Apple iPod compatible PAL video", 0, 30, 127,
     2, 2, 970000, 970000, 1200000, 1200000, 0, 640, 480, 640, 480, extras_ipod_vga},
    {16, "H264 1seg compatible video", "H264 1seg compatible video", 0, 12, 63, 3, 0, 384000, 384000,
     384000, 384000, 0, 320, 240, 320, 240, extras_one_segment},
    {17, "H264 Intra High 10 NTSC video", "H264 Intra High 10 PAL video", 4, 40, 0, 0, 0, 53500000,
     54300000, 53500000, 54300000, 1, 1440, 1080, 1440, 1080, extras_intra_high10},
    {18, "H264 Intra Class 50", "H264 Intra Class 50", 4, 40, 0, 0, 1, 53500000, 54300000, 53500000,
     54300000, 2, 1440, 1080, 1440, 1080, extras_intra_50},
    {19, "H264 Intra Class 100", "H264 Intra Class 100", 5, 41, 0, 0, 1, 111000000, 111800000,
     111000000, 111800000, 2, 1920, 1080, 1920, 1080, extras_intra_100},
    {20, "H264 Sony PSP 480x270 compatible NTSC video", "H264 Sony PSP 480x270 compatible PAL video",
     1, 21, 127, 2, 2, 900000, 900000, 1000000, 1000000, 0, 480, 270, 480, 270, extras_psp_wide},
    {21, "H264 Sony PSP 640x480 compatible NTSC video", "H264 Sony PSP 640x480 compatible PAL video",
     1, 30, 127, 2, 2, 2000000, 2000000, 3000000, 3000000, 0, 640, 480, 640, 480, extras_psp_wide},
    {22, "H264 DivX video", "H264 DivX video", 3, 40, 127, 2, 2, 20000000, 20000000, 30000000,
     30000000, 0, 1920, 1080, 1920, 1080, extras_divx},
    {23, "H264 Adobe Flash Low Resolution Web Content", "H264 Adobe Flash Low Resolution Web Content",
     0, 31, 63, 1, 2, 300000, 300000, 400000, 400000, 0, 320, 240, 320, 240, extras_flash_low},
    {24, "H264 Adobe Flash High Resolution Web Content",
     "H264 Adobe Flash High Resolution Web Content", 1, 31, 127, 4, 2, 670000, 670000, 872000, 872000,
     0, 640, 480, 640, 480, extras_flash_high},
    {64, "H264 Redundant HD-DVD & BD-MV NTSC video", "H264 Redundant HD-DVD & BD-MV PAL video", 3, 41,
     511, 4, 2, 20000000, 20000000, 24000000, 24000000, 1, 1920, 1080, 1920, 1080, extras_redundant},
};

// A linear search that always yields a row. For an unlisted type the record still stores that type
// number, while its values come from row 0.
const PresetRow& preset_row(int32_t video_type) {
  for (const PresetRow& row : kPresetRows)
    if (row.type == video_type) return row;
  return kPresetRows[0];
}

// Base values of every preset (the record is already zero).
void apply_base_values(EncoderSettings* s, bool pal) {
  s->interlace_mode = 0;
  s->def_horizontal_size = 0;
  s->def_vertical_size = 0;
  s->frame_mbs_mode = 1;
  // Set before any timing is worked out: the caller divides 27 MHz by this rate to get
  // num_units_in_tick, and intra_class_timing leaves it in place when the host gave neither a rate
  // nor a clock.
  s->frame_rate = pal ? 25.0 : kNtscRate;
  // Profile, level, rate mode, bit rate, search range and reference count are provisional here,
  // since set_preset_values overwrites them in both build paths.
  s->profile_id = 1;
  s->level_id = 31;
  s->chroma_format = 2;
  s->idr_interval = 33;
  s->min_idr_interval = 1;
  s->reordering_delay = 2;
  s->use_b_slices = 1;
  s->b_slice_reference = 0;
  s->b_slice_pyramid = 0;
  s->adaptive_b_frames = 1;
  s->idr_frequency = 1;
  s->field_order = 0;
  s->fixed_i_position = 0;
  s->isolated_gops = 0;
  s->vcsd_mode = 1;
  s->vcsd_sensibility = 50;
  s->bit_rate_mode = 2;
  s->bit_rate = 500000;
  s->quant_pI = 24;
  s->quant_pP = 25;
  s->quant_pB = 27;
  s->cb_offset = 1;
  s->cr_offset = 1;
  s->hrd_maintain = 0;
  s->vbv_buffer_units = 0;
  // Provisional as well: preset_cpb_size replaces it once the peak rate and the level are known.
  s->bit_rate_buffer_size = 1000000;
  s->vbv_buffer_fullness = 10;
  s->vbv_buffer_fullness_trg = 100;
  s->cpb_removal_delay = 0;
  s->search_range = 127;
  s->num_reference_frames = 4;
  s->max_l0_active = 0;
  s->max_l1_active = 0;
  s->inter_search_shape = 1;
  s->me_subpel_mode = 2;
  s->me_weighted_p_mode = 1;
  s->me_weighted_b_mode = 0;
  s->fast_multi_ref_me = 1;
  s->fast_sub_block_me = 1;
  s->allow_out_of_pic_mvs = 1;
  s->enable_intra_16x16 = 1;
  s->enable_intra_8x8 = 1;
  s->enable_intra_4x4 = 1;
  s->enable_intra_pcm = 0;
  s->enable_inter_16x16 = 1;
  s->enable_inter_8x8 = 1;
  s->enable_inter_4x4 = 1;
  s->enable_inter_pcm = 0;
  s->use_deblocking_filter = 1;
  s->deblocking_alphaC0_offset = -1;
  s->deblocking_beta_offset = -1;
  s->deblocking_adaptive = 0;
  s->entropy_coding_mode = 1;
  s->rd_optimization = 1;
  s->fast_rd_optimization = 1;
  s->enable_fast_intra_decisions = 1;
  s->enable_fast_inter_decisions = 1;
  s->use_hadamard_transform = 1;
  s->quant_optimization = 2;
  s->grain_optimization = 0;
  s->grain_strength = 0;
  s->bit_depth_luma = 8;
  s->bit_depth_chroma = 8;
  s->masking_strength_luma = 0;
  s->masking_strength_contrast = 0;
  s->masking_strength_complexity = 0;
  std::memset(s->masking_strength_extra, 0, sizeof(s->masking_strength_extra));
  s->denoise_strength_luma = 0;
  s->denoise_strength_chroma = 0;
  s->black_level = 0;
  s->vui_flags = 0;
  s->sar_width = 1;
  s->sar_height = 1;
  s->pic_ar_x = -1;
  s->pic_ar_y = -1;
  s->video_full_range = 0;
  s->bit_rate_scale = 0;
  s->cpb_size_scale = 0;
  s->pic_order_present_flag = 0;
  s->fixed_frame_rate_flag = 1;
  s->tick_doubling = 0;
  s->live_mode = 0;
  s->aux_format_idc = -1;
  s->bit_depth_aux = 8;
  s->alpha_incr_flag = 0;
  s->alpha_opaque_value = 0;
  s->alpha_transparent_value = 0;
  s->use_scaling_matrix = 0;
  std::memset(s->scaling_list_flags, 0, sizeof(s->scaling_list_flags));
  s->video_format = pal ? 1 : 2;
}

// Stream and coding-structure base values.
void apply_stream_values(EncoderSettings* s, bool pal) {
  s->video_pulldown_flag = 0;
  s->write_au_delimiters = 1;
  s->write_seq_end_code = 1;
  s->write_timestamps = 1;
  s->write_single_sei = 0;
  s->write_sps = 0;
  s->write_pps = 0;
  s->log2_max_poc = 8;
  s->log2_max_frame_num = 8;
  s->pic_order_cnt_type = 0;
  s->constrained_me = 0;
  s->stream_type = 2;
  s->timestamp_offset = 0;
  // Drop-frame counting keeps timecode in step with the clock at 29.97 frames per second; at 25
  // there is no drift to correct.
  s->drop_frame_timecode = pal ? 0 : 1;
  s->slice_mode = 1;
  s->slice_arg = 1;
  s->calc_quality = 0;
  s->cpu_opt = 0;
  s->num_threads = 0;
  s->picture_thread = 1;
  s->min_quant = 0;
  // 0 to 51 is the full H.264 quantiser range for 8-bit video.
  s->max_quant = 51;
}

// Broadcast rates by their hundredths; other rates stay as they are.
double snap_rate(double rate) {
  // Truncating to hundredths makes 23.976 into 2397 and 23.98 into 2398, so both spellings reach
  // the exact film rate. A rate such as 29.98 gives 2998, matches no case and is returned
  // unchanged.
  switch (rnd_trunc_i32(rate * 100.0)) {
    case 2397:
    case 2398: return kFilmRate;
    case 2400: return 24.0;
    case 2500: return 25.0;
    case 2997: return kNtscRate;
    case 3000: return 30.0;
    case 5000: return 50.0;
    case 5994: return kNtscFieldRate;
    case 6000: return 60.0;
    default: return rate;
  }
}

// Timing of the intra classes from the host's kept rate and clock.
void intra_class_timing(EncoderSettings* s, double kept_rate, int32_t kept_scale, int32_t kept_ticks) {
  const double rate = snap_rate(kept_rate);
  // Without ticks there is no clock to compare with, so the host's own rate takes its place and no
  // division by zero can occur.
  const double clock_rate =
      kept_ticks != 0 ? static_cast<double>(kept_scale) / kept_ticks : kept_rate;
  // When rate and clock differ in their hundredths, the rate wins and a new clock is made. For
  // example, 25 with a 30000/1001 clock compares 2500 with 2997 and yields 27000000 / 1080000.
  if (rate > 0.0 && rnd_trunc_i32(rate * 100.0) != rnd_trunc_i32(clock_rate * 100.0)) {
    s->frame_rate = rate;
    // For rates up to 5 the time scale shrinks with the rate, so the tick count stays at about
    // 2700000 and does not grow without bound. A rate of 2.5 gives 6750000 / 2700000.
    s->time_scale = rate <= 5.0 ? rnd_trunc_half_i32(rate * 2700000.0) : 27000000;
    s->num_units_in_tick = rnd_trunc_half_i32(s->time_scale / rate);
    return;
  }
  // The host's clock agrees with the rate, or there is no rate, so its own scale and ticks are
  // kept instead of an equivalent 27 MHz pair.
  s->time_scale = kept_scale;
  s->num_units_in_tick = kept_ticks;
  if (rate > 0.0)
    s->frame_rate = rate;
  else if (kept_ticks != 0)
    s->frame_rate = static_cast<double>(kept_scale) / kept_ticks;
  // else: the base rate stays
}

// The CPB size in bytes for the preset's peak rate and level.
void preset_cpb_size(EncoderSettings* s) {
  // Needs the final profile, level, video type and peak rate in the record, so it may run only
  // after set_preset_values.
  const int32_t level_cpb = val_level_cpb_size(s->profile_id, s->level_id);
  switch (s->video_type) {
    case 8:
    case 9:
    case 10:
    case 14:
    case 20:
    case 21: {
      // One second at the peak rate, in bytes, limited by the level and, except for type 10, by
      // 3750000 bytes. Type 9 gets 24000000 / 8 = 3000000, below both limits.
      int32_t size = s->max_bit_rate / 8;
      if (level_cpb < size) size = level_cpb;
      if (s->video_type != 10 && size > 3750000) size = 3750000;
      s->bit_rate_buffer_size = size;
      return;
    }
    default: {
      // That many 90 kHz ticks at the peak rate, the product formed in single precision.
      const int64_t ticks = s->video_type == 16 ? 130000 : 360000;
      int32_t size = rnd_f32_mul_div_trunc_i32(ticks, s->max_bit_rate / 8, 90000);
      if (size > level_cpb) size = level_cpb;
      s->bit_rate_buffer_size = size;
      return;
    }
  }
}

// Rounds a rate up to the next value the HRD syntax can carry.
int32_t round_rate_up(int32_t rate) {
  // Zero and negative rates count as 0 and come out as one unit, 64 bit/s, because the syntax
  // cannot carry zero.
  const uint64_t v = rate > 0 ? static_cast<uint64_t>(rate) : 0u;
  const uint32_t t = val_hrd_scale_shift(v, 32, 6) + 6;
  // Adding one step less one before the shift rounds upwards. 14000000 needs a shift of 8, so
  // (14000000 + 255) >> 8 = 54688 and the result is 14000128; 768000 is already a multiple of 64
  // and stays.
  uint64_t units = (v + (uint64_t{1} << t) - 1) >> t;
  if (units < 1) units = 1;
  return rnd_sat_i32(static_cast<int64_t>(units << t));
}


// The intra classes for a known size and rate (record already holding the base values).
const char* build_intra_format(EncoderSettings* s, int32_t video_type, int32_t width, int32_t height,
                               double frame_rate) {
  const bool class100 = video_type == kVideoTypeIntraClass100;
  // The format rows are keyed by hundredths of the rate, truncated; 2398 is folded into 2397 so
  // that 23.98 finds the film row.
  int32_t r = rnd_trunc_i32(frame_rate * 100.0);
  if (r == 2398) r = 2397;
  // The size only has to reach these bounds, not equal them, and the width and height passed in
  // are stored unchanged. A size below both classes gets no format row.
  const bool large = class100 ? (width >= 1920 && height >= 1080) : (width >= 1440 && height >= 1080);
  const bool medium = class100 ? (width >= 1280 && height >= 720) : (width >= 960 && height >= 720);

  struct FormatRow {
    // The key is the host's rate, while frame_rate below is the rate to code. For the large sizes
    // 5994 means fields, so it selects 29.97 frames with interlace mode 2.
    int32_t rate_code;
    int32_t interlace;
    double frame_rate;
    int32_t time_scale, ticks;
    int32_t rate_50_large, rate_50_medium, rate_100_large, rate_100_medium;
  };
  // Progressive rates give the medium classes their own frame rates; the 50 and 59.94 rates of
  // the large classes are interlaced, coded with frame/field adaptivity at the frame rate.
  static constexpr FormatRow kLarge[] = {
      {2997, 0, kNtscRate, 30000, 1001, 53500000, 0, 111000000, 0},
      {2397, 0, kFilmRate, 24000, 1001, 42600000, 0, 88800000, 0},
      {2500, 0, 25.0, 25, 1, 54300000, 0, 111800000, 0},
      {5000, 2, 25.0, 25, 1, 54300000, 0, 111800000, 0},
      {5994, 2, kNtscRate, 30000, 1001, 53500000, 0, 111000000, 0},
  };
  // Must have as many rows as kLarge: the loop below picks one of the two with a conditional
  // expression, which yields an array to iterate over only if both have the same type, length
  // included.
  static constexpr FormatRow kMedium[] = {
      {2997, 0, kNtscRate, 30000, 1001, 0, 26400000, 0, 55400000},
      {2397, 0, kFilmRate, 24000, 1001, 0, 21300000, 0, 44300000},
      {2500, 0, 25.0, 25, 1, 0, 27000000, 0, 55800000},
      {5000, 0, 50.0, 50, 1, 0, 54100000, 0, 111600000},
      {5994, 0, kNtscFieldRate, 60000, 1001, 0, 53300000, 0, 111000000},
  };

  const int32_t level = class100 ? 41 : (large ? 40 : 32);
  int32_t interlace = s->interlace_mode;
  // Stays 0 when no row matches the size and rate; interlace mode and frame rate then keep their
  // base values.
  int32_t bit_rate = 0;
  if (large || medium) {
    for (const FormatRow& row : large ? kLarge : kMedium) {
      if (row.rate_code != r) continue;
      interlace = row.interlace;
      s->frame_rate = row.frame_rate;
      s->time_scale = row.time_scale;
      s->num_units_in_tick = row.ticks;
      bit_rate = large ? (class100 ? row.rate_100_large : row.rate_50_large)
                       : (class100 ? row.rate_100_medium : row.rate_50_medium);
      break;
    }
  }
  // Comes before intra_class_common, which replaces several fields this call and the base values
  // have set. Rate mode 1 passed here also makes preset_round_hrd leave the record alone.
  set_preset_values(s, class100 ? 5 : 4, level, 0, 0, 1, bit_rate, bit_rate, interlace, width, height);

  intra_class_common(s);
  // The known-format path writes 0 and 1 here, where extras_intra_class writes 1 and 0.
  s->video_format = 0;
  s->video_full_range = 1;
  s->entropy_coding_mode = class100 ? 0 : 1;
  if (class100) s->chroma_format = 3;
  class100 ? sar(s, 1, 1) : sar(s, 4, 3);
  return class100 ? "H264 Intra Class 100" : "H264 Intra Class 50";
}

}  // namespace

// Numbers not in the table pass through unchanged. The resulting types are not ids themselves, so
// mapping twice is harmless, as happens when set_defaults_for_preset hands its type on to
// set_defaults_for_format.
int32_t preset_video_type(int32_t type) {
  for (const PresetIdRow& row : kPresetIds)
    if (row.id == type) return row.video_type;
  return type;
}

// Expects the base values to be in place, because it only switches off the tools a profile lacks
// and never switches them on again.
void set_preset_values(EncoderSettings* s, int32_t profile_id, int32_t level_id, int32_t search_range,
                       int32_t num_reference_frames, int32_t bit_rate_mode, int32_t bit_rate,
                       int32_t max_bit_rate, int32_t interlace_mode, int32_t width, int32_t height) {
  if (profile_id < 3) {
    s->enable_intra_8x8 = 0;
    s->enable_inter_8x8 = 0;
  }
  // H.264 Baseline has no B slices, CABAC, weighted prediction or interlaced coding, so an
  // interlace argument is overridden here, before it is stored below.
  if (profile_id == 0) {
    s->reordering_delay = 1;
    s->adaptive_b_frames = 0;
    s->use_b_slices = 0;
    s->entropy_coding_mode = 0;
    s->me_weighted_p_mode = 0;
    s->me_weighted_b_mode = 0;
    interlace_mode = 0;
    s->frame_mbs_mode = 0;
  }
  s->profile_id = profile_id;
  s->level_id = level_id;
  s->search_range = search_range;
  s->num_reference_frames = num_reference_frames;
  s->bit_rate_mode = bit_rate_mode;
  s->bit_rate = bit_rate;
  s->max_bit_rate = max_bit_rate;
  s->interlace_mode = interlace_mode;
  s->def_horizontal_size = width;
  s->def_vertical_size = height;
  // Always follows the interlace mode just stored, which is why it replaces the base value of 1
  // for progressive presets.
  s->frame_mbs_mode = interlace_mode != 0 ? 1 : 0;
}

// The buffer is rounded down and the rates are rounded up, each to a value the HRD fields can
// carry. Mode 1 is left untouched.
void preset_round_hrd(EncoderSettings* s) {
  if (s->bit_rate_mode == 1) return;
  int64_t c = s->bit_rate_buffer_size > 0 ? s->bit_rate_buffer_size : 0;
  if (s->vbv_buffer_units == 0) c *= 8;
  // For 69333 bytes, 554664 bits need a shift of only 4, giving 34666 units or 554656 bits, which
  // is stored as 69332 bytes.
  const uint32_t cs = val_hrd_scale_shift(static_cast<uint64_t>(c), 32, 4) + 4;
  int64_t units = c >> cs;
  if (units < 1) units = 1;
  c = units << cs;
  s->bit_rate = round_rate_up(s->bit_rate);
  s->bit_rate_buffer_size = rnd_sat_i32(s->vbv_buffer_units == 0 ? c / 8 : c);
  s->max_bit_rate = round_rate_up(s->max_bit_rate);
}

// A null record is allowed and returns just the preset's name. Otherwise everything in the record
// is replaced; size, rate and clock are read first, and only the intra classes make use of them.
const char* set_defaults_for_preset(EncoderSettings* s, int32_t type, int32_t pal_flag) {
  const bool pal = pal_flag != 0;
  const int32_t video_type = preset_video_type(type);
  const PresetRow& row = preset_row(video_type);
  const char* name = pal ? row.name_pal : row.name_ntsc;
  if (s == nullptr) return name;

  // These copies must be taken before the memset below wipes the record.
  const int32_t kept_width = s->def_horizontal_size;
  const int32_t kept_height = s->def_vertical_size;
  // A NaN or infinite rate is no rate: the intra classes then take their size-less defaults.
  const double kept_rate = rnd_is_finite(s->frame_rate) ? s->frame_rate : 0.0;
  const int32_t kept_scale = s->time_scale;
  const int32_t kept_ticks = s->num_units_in_tick;
  std::memset(s, 0, ENC_AVC_SETTINGS_SIZE);

  apply_base_values(s, pal);
  s->video_type = video_type;
  if (is_intra_class(video_type)) {
    s->def_horizontal_size = kept_width;
    s->def_vertical_size = kept_height;
    intra_class_timing(s, kept_rate, kept_scale, kept_ticks);
  } else {
    s->time_scale = 27000000;
    // The base rate is always set here, so the divisor is never zero: 29.97 gives 900900 ticks and
    // 25 gives 1080000.
    s->num_units_in_tick = rnd_trunc_half_i32(27000000.0 / s->frame_rate);
  }
  apply_stream_values(s, pal);

  if (is_intra_class(video_type) && kept_rate != 0.0 && kept_width != 0 && kept_height != 0) {
    // The callee clears the record again, so size and rate go in by value. The rate passed is the
    // one intra_class_timing settled on, not the host's raw figure.
    name = set_defaults_for_format(s, video_type, pal_flag, kept_width, kept_height, s->frame_rate);
  } else {
    set_preset_values(s, row.profile, row.level, row.search, row.refs, row.mode,
                      pal ? row.bit_rate_pal : row.bit_rate_ntsc, pal ? row.max_rate_pal : row.max_rate_ntsc,
                      row.interlace, pal ? row.width_pal : row.width_ntsc,
                      pal ? row.height_pal : row.height_ntsc);
    // Comes after set_preset_values so that a type can override its results, such as the
    // reordering delay.
    if (row.extras != nullptr) row.extras(s, pal);
  }

  preset_cpb_size(s);
  // Rewrites search range, reference count and many switches of the table row, and skips the intra
  // classes. For type 5 the search range 255 becomes 16 x 9 = 144 and the 4 references become 3,
  // before the validator's silent repair.
  set_apply_performance_level(s, 0, 9);
  // Last, because the repair inside the performance step may still change rates and buffer size.
  preset_round_hrd(s);
  return name;
}

const char* set_defaults_for_format(EncoderSettings* s, int32_t type, int32_t pal_flag, int32_t width,
                                    int32_t height, double frame_rate) {
  const int32_t video_type = preset_video_type(type);
  // For other types size and rate are ignored and the plain preset is built. The two functions
  // cannot call each other endlessly, since set_defaults_for_preset comes here only for the intra
  // classes.
  if (!is_intra_class(video_type)) {
    if (s == nullptr) return set_defaults_for_preset(nullptr, type, pal_flag);
    std::memset(s, 0, ENC_AVC_SETTINGS_SIZE);
    s->video_type = type;
    return set_defaults_for_preset(s, type, pal_flag);
  }
  const char* name = video_type == kVideoTypeIntraClass100 ? "H264 Intra Class 100" : "H264 Intra Class 50";
  if (s == nullptr) return name;
  const bool pal = pal_flag != 0;
  std::memset(s, 0, ENC_AVC_SETTINGS_SIZE);
  s->video_type = video_type;
  apply_base_values(s, pal);
  apply_stream_values(s, pal);
  s->air_mode = 0;
  s->constrained_intra_pred = 0;
  build_intra_format(s, video_type, width, height, frame_rate);
  // For class 50 at 53500000 bit/s, four seconds would be 26750000 bytes, so the level 4.0 limit
  // of 3125000 x 3.6 = 11250000 is stored.
  preset_cpb_size(s);
  preset_round_hrd(s);
  return name;
}
