/*
 * Gives the command-line host access to the settings by field name, to the checked engine
 * parameters and to the processor features. The field table lets generic code locate a member of
 * the record from its offset, kind and count. The two parameter functions convert the host's const
 * record into zeroed heap records, then either copy a few numbers out or build a key table and
 * write it to a file; the scratch memory is released before they return. Processor detection
 * instead works through process-wide variables, which are reset, filled and then read in that
 * order.
 */
#include "settings/settings_fields.h"

#include <cstdlib>
#include <iterator>

#include "common/encoder_params.h"
#include "kernels/cpu.h"
#include "params/config_file.h"
#include "params/config_keys.h"
#include "platform/sysinfo.h"
#include "settings/settings_to_params.h"
#include "settings/settings_validator.h"

// The host's header repeats these values so that it need not include the validator. Comparing them
// at compile time stops the build when one side is renumbered; otherwise the host would ask for
// the wrong option or misread a result.
static_assert(kSettingsCheckRepair == kCheckRepair && kSettingsCheckDeriveLevel == kCheckDeriveLevel &&
                  kSettingsCheckRepaired == kCheckRepaired,
              "the host's names of the check options and results");

// Entry i of a field lies at the record's address plus offset plus i times settings_field_size:
// fixed_picture_bits covers 4 * 4 = 16 bytes, scaling_lists 224 * 1 = 224 bytes, which fits six
// 4x4 and two 8x8 lists (96 + 128). The compiler checks the member name inside offsetof, but not
// the text, kind or count. A member whose type or length changes needs its row changed too, or
// generic code would read or write the wrong number of bytes. Only frame_rate is a double and only
// scaling_lists holds bytes.
const SettingsField kSettingsFields[] = {
    {"profile_id", offsetof(EncoderSettings, profile_id), kFieldInt, 1},
    {"level_id", offsetof(EncoderSettings, level_id), kFieldInt, 1},
    {"idr_interval", offsetof(EncoderSettings, idr_interval), kFieldInt, 1},
    {"reordering_delay", offsetof(EncoderSettings, reordering_delay), kFieldInt, 1},
    {"use_b_slices", offsetof(EncoderSettings, use_b_slices), kFieldInt, 1},
    {"interlace_mode", offsetof(EncoderSettings, interlace_mode), kFieldInt, 1},
    {"def_horizontal_size", offsetof(EncoderSettings, def_horizontal_size), kFieldInt, 1},
    {"def_vertical_size", offsetof(EncoderSettings, def_vertical_size), kFieldInt, 1},
    {"frame_rate", offsetof(EncoderSettings, frame_rate), kFieldDouble, 1},
    {"num_reference_frames", offsetof(EncoderSettings, num_reference_frames), kFieldInt, 1},
    {"search_range", offsetof(EncoderSettings, search_range), kFieldInt, 1},
    {"rd_optimization", offsetof(EncoderSettings, rd_optimization), kFieldInt, 1},
    {"max_l0_active", offsetof(EncoderSettings, max_l0_active), kFieldInt, 1},
    {"max_l1_active", offsetof(EncoderSettings, max_l1_active), kFieldInt, 1},
    {"quant_pI", offsetof(EncoderSettings, quant_pI), kFieldInt, 1},
    {"quant_pP", offsetof(EncoderSettings, quant_pP), kFieldInt, 1},
    {"quant_pB", offsetof(EncoderSettings, quant_pB), kFieldInt, 1},
    {"bit_rate_mode", offsetof(EncoderSettings, bit_rate_mode), kFieldInt, 1},
    {"bit_rate_buffer_size", offsetof(EncoderSettings, bit_rate_buffer_size), kFieldInt, 1},
    {"bit_rate", offsetof(EncoderSettings, bit_rate), kFieldInt, 1},
    {"max_bit_rate", offsetof(EncoderSettings, max_bit_rate), kFieldInt, 1},
    {"inter_search_shape", offsetof(EncoderSettings, inter_search_shape), kFieldInt, 1},
    {"entropy_coding_mode", offsetof(EncoderSettings, entropy_coding_mode), kFieldInt, 1},
    {"use_hadamard_transform", offsetof(EncoderSettings, use_hadamard_transform), kFieldInt, 1},
    {"sar_width", offsetof(EncoderSettings, sar_width), kFieldInt, 1},
    {"sar_height", offsetof(EncoderSettings, sar_height), kFieldInt, 1},
    {"video_format", offsetof(EncoderSettings, video_format), kFieldInt, 1},
    {"video_full_range", offsetof(EncoderSettings, video_full_range), kFieldInt, 1},
    {"num_units_in_tick", offsetof(EncoderSettings, num_units_in_tick), kFieldInt, 1},
    {"time_scale", offsetof(EncoderSettings, time_scale), kFieldInt, 1},
    {"vbv_buffer_fullness", offsetof(EncoderSettings, vbv_buffer_fullness), kFieldInt, 1},
    {"vbv_buffer_fullness_trg", offsetof(EncoderSettings, vbv_buffer_fullness_trg), kFieldInt, 1},
    {"vbv_buffer_units", offsetof(EncoderSettings, vbv_buffer_units), kFieldInt, 1},
    {"cpb_removal_delay", offsetof(EncoderSettings, cpb_removal_delay), kFieldInt, 1},
    {"bit_rate_scale", offsetof(EncoderSettings, bit_rate_scale), kFieldInt, 1},
    {"cpb_size_scale", offsetof(EncoderSettings, cpb_size_scale), kFieldInt, 1},
    {"fixed_picture_bits", offsetof(EncoderSettings, fixed_picture_bits), kFieldInt, 4},
    {"hrd_maintain", offsetof(EncoderSettings, hrd_maintain), kFieldInt, 1},
    {"use_deblocking_filter", offsetof(EncoderSettings, use_deblocking_filter), kFieldInt, 1},
    {"deblocking_alphaC0_offset", offsetof(EncoderSettings, deblocking_alphaC0_offset), kFieldInt, 1},
    {"deblocking_beta_offset", offsetof(EncoderSettings, deblocking_beta_offset), kFieldInt, 1},
    {"deblocking_adaptive", offsetof(EncoderSettings, deblocking_adaptive), kFieldInt, 1},
    {"video_type", offsetof(EncoderSettings, video_type), kFieldInt, 1},
    {"video_pulldown_flag", offsetof(EncoderSettings, video_pulldown_flag), kFieldInt, 1},
    {"stream_type", offsetof(EncoderSettings, stream_type), kFieldInt, 1},
    {"frame_mbs_mode", offsetof(EncoderSettings, frame_mbs_mode), kFieldInt, 1},
    {"bit_depth_luma", offsetof(EncoderSettings, bit_depth_luma), kFieldInt, 1},
    {"bit_depth_chroma", offsetof(EncoderSettings, bit_depth_chroma), kFieldInt, 1},
    {"chroma_format", offsetof(EncoderSettings, chroma_format), kFieldInt, 1},
    {"vui_flags", offsetof(EncoderSettings, vui_flags), kFieldInt, 1},
    {"write_au_delimiters", offsetof(EncoderSettings, write_au_delimiters), kFieldInt, 1},
    {"write_seq_end_code", offsetof(EncoderSettings, write_seq_end_code), kFieldInt, 1},
    {"write_timestamps", offsetof(EncoderSettings, write_timestamps), kFieldInt, 1},
    {"timestamp_offset", offsetof(EncoderSettings, timestamp_offset), kFieldInt, 1},
    {"drop_frame_timecode", offsetof(EncoderSettings, drop_frame_timecode), kFieldInt, 1},
    {"write_single_sei", offsetof(EncoderSettings, write_single_sei), kFieldInt, 1},
    {"write_sps", offsetof(EncoderSettings, write_sps), kFieldInt, 1},
    {"write_pps", offsetof(EncoderSettings, write_pps), kFieldInt, 1},
    {"log2_max_poc", offsetof(EncoderSettings, log2_max_poc), kFieldInt, 1},
    {"log2_max_frame_num", offsetof(EncoderSettings, log2_max_frame_num), kFieldInt, 1},
    {"pic_order_cnt_type", offsetof(EncoderSettings, pic_order_cnt_type), kFieldInt, 1},
    {"pic_order_present_flag", offsetof(EncoderSettings, pic_order_present_flag), kFieldInt, 1},
    {"fixed_frame_rate_flag", offsetof(EncoderSettings, fixed_frame_rate_flag), kFieldInt, 1},
    {"tick_doubling", offsetof(EncoderSettings, tick_doubling), kFieldInt, 1},
    {"vcsd_mode", offsetof(EncoderSettings, vcsd_mode), kFieldInt, 1},
    {"vcsd_sensibility", offsetof(EncoderSettings, vcsd_sensibility), kFieldInt, 1},
    {"slice_mode", offsetof(EncoderSettings, slice_mode), kFieldInt, 1},
    {"slice_arg", offsetof(EncoderSettings, slice_arg), kFieldInt, 1},
    {"b_slice_reference", offsetof(EncoderSettings, b_slice_reference), kFieldInt, 1},
    {"b_slice_pyramid", offsetof(EncoderSettings, b_slice_pyramid), kFieldInt, 1},
    {"cb_offset", offsetof(EncoderSettings, cb_offset), kFieldInt, 1},
    {"cr_offset", offsetof(EncoderSettings, cr_offset), kFieldInt, 1},
    {"me_subpel_mode", offsetof(EncoderSettings, me_subpel_mode), kFieldInt, 1},
    {"me_weighted_p_mode", offsetof(EncoderSettings, me_weighted_p_mode), kFieldInt, 1},
    {"me_weighted_b_mode", offsetof(EncoderSettings, me_weighted_b_mode), kFieldInt, 1},
    {"enable_fast_intra_decisions", offsetof(EncoderSettings, enable_fast_intra_decisions), kFieldInt, 1},
    {"enable_fast_inter_decisions", offsetof(EncoderSettings, enable_fast_inter_decisions), kFieldInt, 1},
    {"pic_ar_x", offsetof(EncoderSettings, pic_ar_x), kFieldInt, 1},
    {"pic_ar_y", offsetof(EncoderSettings, pic_ar_y), kFieldInt, 1},
    {"calc_quality", offsetof(EncoderSettings, calc_quality), kFieldInt, 1},
    {"cpu_opt", offsetof(EncoderSettings, cpu_opt), kFieldInt, 1},
    {"num_threads", offsetof(EncoderSettings, num_threads), kFieldInt, 1},
    {"live_mode", offsetof(EncoderSettings, live_mode), kFieldInt, 1},
    {"buffering", offsetof(EncoderSettings, buffering), kFieldInt, 1},
    {"min_quant", offsetof(EncoderSettings, min_quant), kFieldInt, 1},
    {"max_quant", offsetof(EncoderSettings, max_quant), kFieldInt, 1},
    {"max_picture_bits", offsetof(EncoderSettings, max_picture_bits), kFieldInt, 1},
    {"encoding_buffering", offsetof(EncoderSettings, encoding_buffering), kFieldInt, 1},
    {"air_mode", offsetof(EncoderSettings, air_mode), kFieldInt, 1},
    {"picture_thread", offsetof(EncoderSettings, picture_thread), kFieldInt, 1},
    {"constrained_intra_pred", offsetof(EncoderSettings, constrained_intra_pred), kFieldInt, 1},
    {"min_idr_interval", offsetof(EncoderSettings, min_idr_interval), kFieldInt, 1},
    {"adaptive_b_frames", offsetof(EncoderSettings, adaptive_b_frames), kFieldInt, 1},
    {"idr_frequency", offsetof(EncoderSettings, idr_frequency), kFieldInt, 1},
    {"field_order", offsetof(EncoderSettings, field_order), kFieldInt, 1},
    {"fixed_i_position", offsetof(EncoderSettings, fixed_i_position), kFieldInt, 1},
    {"isolated_gops", offsetof(EncoderSettings, isolated_gops), kFieldInt, 1},
    {"fast_multi_ref_me", offsetof(EncoderSettings, fast_multi_ref_me), kFieldInt, 1},
    {"fast_sub_block_me", offsetof(EncoderSettings, fast_sub_block_me), kFieldInt, 1},
    {"allow_out_of_pic_mvs", offsetof(EncoderSettings, allow_out_of_pic_mvs), kFieldInt, 1},
    {"constrained_me", offsetof(EncoderSettings, constrained_me), kFieldInt, 1},
    {"enable_intra_16x16", offsetof(EncoderSettings, enable_intra_16x16), kFieldInt, 1},
    {"enable_intra_8x8", offsetof(EncoderSettings, enable_intra_8x8), kFieldInt, 1},
    {"enable_intra_4x4", offsetof(EncoderSettings, enable_intra_4x4), kFieldInt, 1},
    {"enable_intra_pcm", offsetof(EncoderSettings, enable_intra_pcm), kFieldInt, 1},
    {"enable_inter_16x16", offsetof(EncoderSettings, enable_inter_16x16), kFieldInt, 1},
    {"enable_inter_8x8", offsetof(EncoderSettings, enable_inter_8x8), kFieldInt, 1},
    {"enable_inter_4x4", offsetof(EncoderSettings, enable_inter_4x4), kFieldInt, 1},
    {"enable_inter_pcm", offsetof(EncoderSettings, enable_inter_pcm), kFieldInt, 1},
    {"fast_rd_optimization", offsetof(EncoderSettings, fast_rd_optimization), kFieldInt, 1},
    {"quant_optimization", offsetof(EncoderSettings, quant_optimization), kFieldInt, 1},
    {"grain_optimization", offsetof(EncoderSettings, grain_optimization), kFieldInt, 1},
    {"grain_strength", offsetof(EncoderSettings, grain_strength), kFieldInt, 1},
    {"masking_strength_luma", offsetof(EncoderSettings, masking_strength_luma), kFieldInt, 1},
    {"masking_strength_contrast", offsetof(EncoderSettings, masking_strength_contrast), kFieldInt, 1},
    {"masking_strength_complexity", offsetof(EncoderSettings, masking_strength_complexity), kFieldInt, 1},
    {"masking_strength_extra", offsetof(EncoderSettings, masking_strength_extra), kFieldInt, 5},
    {"denoise_strength_luma", offsetof(EncoderSettings, denoise_strength_luma), kFieldInt, 1},
    {"denoise_strength_chroma", offsetof(EncoderSettings, denoise_strength_chroma), kFieldInt, 1},
    {"black_level", offsetof(EncoderSettings, black_level), kFieldInt, 1},
    {"aux_format_idc", offsetof(EncoderSettings, aux_format_idc), kFieldInt, 1},
    {"bit_depth_aux", offsetof(EncoderSettings, bit_depth_aux), kFieldInt, 1},
    {"alpha_incr_flag", offsetof(EncoderSettings, alpha_incr_flag), kFieldInt, 1},
    {"alpha_opaque_value", offsetof(EncoderSettings, alpha_opaque_value), kFieldInt, 1},
    {"alpha_transparent_value", offsetof(EncoderSettings, alpha_transparent_value), kFieldInt, 1},
    {"use_scaling_matrix", offsetof(EncoderSettings, use_scaling_matrix), kFieldInt, 1},
    {"scaling_list_flags", offsetof(EncoderSettings, scaling_list_flags), kFieldInt, 8},
    {"scaling_lists", offsetof(EncoderSettings, scaling_lists), kFieldByte, 224},
};
// Computed here because the header declares the array without a length, so its users cannot take
// the size themselves. The table has no end row; loops must stop at this count, which follows
// automatically when a row is added.
const int kSettingsFieldCount = static_cast<int>(std::size(kSettingsFields));

namespace {

// Engine parameters and frame words on the heap: the parameter record is large.
struct CheckedParams {
  // Parameters and frame words share one allocation, so a single null test and a single free cover
  // both. The memory comes from calloc and no constructor or destructor runs, so both records have
  // to stay plain data.
  EncoderParams params;
  FrameInfo frame;
};

}  // namespace

// The return value carries two kinds of result: -2 and -1 from the tests below, where `out` is
// left untouched, and otherwise whatever the conversion and check returned. In the second case
// `out` is filled even when that result is negative, so the host can show what a refused record
// led to.
int32_t set_host_engine_summary(const EncoderSettings* settings, EngineSummary* out) {
  if (settings == nullptr || out == nullptr) return -2;
  // Zeroed memory makes a parameter that the conversion leaves alone read as 0 in the summary
  // instead of as leftover heap contents.
  CheckedParams* c = static_cast<CheckedParams*>(std::calloc(1, sizeof(CheckedParams)));
  if (c == nullptr) return -1;
  // Kept in a local because it is returned only after the records are freed. A negative result
  // does not cut the function short.
  const int32_t checked = api_settings_to_params(settings, &c->params, &c->frame);
  // A reference into the heap record, valid only until the free below. The summary that follows is
  // filled by position, so its values must keep the order of the members of EngineSummary. Nearly
  // all are int32_t, and two swapped entries would compile without complaint; width and height,
  // the only unsigned ones, come from the frame words rather than from the parameters.
  const EncoderParams& p = c->params;
  *out = EngineSummary{p.Profile,     p.Level,        c->frame.Width, c->frame.Height,
                       p.NumUnitsInTick, p.TimeScale, p.RCMode,       p.AvgBitrate,
                       p.HssRate,     p.CpbSize,      p.BFramesCount, p.NumRefFrames,
                       p.SearchRange};
  // The summary holds copied numbers and no pointers, so it stays valid after the records are
  // gone.
  std::free(c);
  return checked;
}

// Two outcomes are reported separately: the return value concerns memory and the file,
// *check_result concerns the settings. A record that fails the check is still written, so a return
// of 0 does not mean that the engine would accept it; the caller has to look at both.
int32_t set_host_write_engine_config(const EncoderSettings* settings, const char* path,
                                     int32_t* check_result) {
  // check_result is not tested here because it is optional. On this return, and when memory runs
  // out, *check_result is not written, so a caller that reads it should give it a starting value.
  if (settings == nullptr || path == nullptr) return -2;
  // The three blocks are requested one after another and tested together further down. That leaves
  // one way out of the function, which releases whatever was obtained.
  CheckedParams* c = static_cast<CheckedParams*>(std::calloc(1, sizeof(CheckedParams)));
  ConfigFileNames* names = static_cast<ConfigFileNames*>(std::calloc(1, sizeof(ConfigFileNames)));
  ConfigKeyTable* table = static_cast<ConfigKeyTable*>(std::calloc(1, sizeof(ConfigKeyTable)));
  // Stands for missing memory and remains unless all three allocations succeed.
  int32_t result = -1;
  if (c != nullptr && names != nullptr && table != nullptr) {
    const int32_t checked = api_settings_to_params(settings, &c->params, &c->frame);
    // Stored before the file is attempted, so the host gets the check result even when the write
    // fails.
    if (check_result != nullptr) *check_result = checked;
    // Comes after the conversion so that the table is built on the checked values. It receives the
    // addresses of the parameters, the frame words and the names, and all of these stay allocated
    // until cfg_write_file has returned.
    cfg_build_key_table(table, &c->params, &c->frame, names);
    // Every non-zero result of the writer becomes 1, so the host learns that writing failed but
    // not why.
    result = cfg_write_file(path, table) == 0 ? 0 : 1;
  }
  // free accepts null, so these calls are correct after a partly failed allocation as well. The
  // table goes first, before the records it was built from.
  std::free(table);
  std::free(names);
  std::free(c);
  return result;
}

// Each row pairs one bit of the feature word with its printed name, so a caller tests the word
// returned by set_host_detect_cpu against `bit` row by row. The row order is the listing order,
// and a feature without a row here is not listed.
const CpuFeatureName kCpuFeatureNames[] = {
    {CPU_MMX, "mmx"},     {CPU_MMX_EXT, "mmx_ext"}, {CPU_SSE, "sse"},
    {CPU_SSE2, "sse2"},   {CPU_SSE3, "sse3"},       {CPU_SSSE3, "ssse3"},
    {CPU_SSE41, "sse41"}, {CPU_SSE42, "sse42"},     {CPU_AMD_3DNOW, "3dnow"},
    {CPU_LZCNT, "lzcnt"},
};
// Ten at present. As with the settings fields there is no end row, so this count is the only limit
// for a loop.
const int kCpuFeatureNameCount = static_cast<int>(std::size(kCpuFeatureNames));

// The result travels through the process-wide g_cpu_features and g_cpu_count, not through return
// values of the detection. Calls from two threads could interleave, one reading between the
// other's reset and detection, so callers should run this alone.
uint32_t set_host_detect_cpu(int32_t* processor_count) {
  // Must come before the detection, so that the word read at the end reflects this run and not an
  // earlier one made with a different mask.
  cpu_reset_features();
  // Entry 0 of the level masks is the one that withholds no feature, which is what makes the
  // returned word describe the processor rather than a chosen optimisation level.
  cpu_detect(cpu_level_masks[0]);
  // Read only after cpu_detect has run. The count and the feature word are two separate atomic
  // loads, so they form a consistent pair only while no other detection is in progress.
  if (processor_count != nullptr) *processor_count = g_cpu_count.load();
  return g_cpu_features.load();
}
