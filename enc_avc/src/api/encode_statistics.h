// The encoder's statistics of one instance: picture counts, times, bits and bit rate, buffer
// fullness and QP of the last picture, and the squared-error sums and PSNR per plane; the
// timers they are measured with, and the end-of-encode summary written as text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/encoder_params.h"
#include "common/plane_geometry.h"

struct EncodeStatistics {
  double frame_rate;        // TimeScale / NumUnitsInTick, set at init
  uint32_t frames_in;       // pictures put
  uint32_t frames_encoded;  // frames coded (a field pair counts once)
  uint32_t fields_encoded;  // fields coded (a frame counts its field count)
  uint64_t elapsed_time;    // timer ticks from init to the end of the last picture (ms in a copy)
  uint64_t encoding_time;   // sum of the per-picture coding times, same units
  double bits_written;
  double average_bitrate;   // bits_written x frame rate of the sequence / fields_encoded
  uint32_t fullness_begin;  // buffer fullness before and after the last picture
  uint32_t fullness_end;
  uint32_t cpb_removal_delay;
  double psnr_y, psnr_u, psnr_v, psnr_yuv, psnr_aux;
  double sse_y_sum, sse_u_sum, sse_v_sum, sse_yuv_sum, sse_aux_sum;
  double psnr_y_total, psnr_u_total, psnr_v_total, psnr_yuv_total, psnr_aux_total;
  double ssim_y, ssim_u, ssim_v, ssim_yuv, ssim_aux;
  double ssim_y_sum, ssim_u_sum, ssim_v_sum, ssim_yuv_sum, ssim_aux_sum;
  double ssim_y_avg, ssim_u_avg, ssim_v_avg, ssim_yuv_avg, ssim_aux_avg;
  int32_t qp_min;
  int32_t qp_max;
  double qp_avg;
  double qp_sum;  // sum of qp_avg over all pictures
};

// The statistics timer: with `precise` the high-resolution counter in its own ticks, otherwise
// a monotonic clock in milliseconds (wall time, so that several busy threads do not make an
// encode look slower than it was).
uint64_t eng_read_timer(int32_t precise);
// Ticks of eng_read_timer into milliseconds: unchanged without `precise`.
void eng_timer_to_ms(uint64_t* value, int32_t precise);

// Sum of squared differences of two planes of `g` (width x height samples from their origins,
// rows g.stride apart). field_shift 1 reads every other row (one field of a frame buffer), so
// (height >> 1) rows at twice the stride.
int64_t stat_plane_sse(const uint8_t* source, const uint8_t* recon, const PlaneGeometry& g,
                       int32_t field_shift);
int64_t stat_plane_sse_hbd(const uint16_t* source, const uint16_t* recon, const PlaneGeometry& g,
                           int32_t field_shift);
// PSNR of `samples` samples of `bit_depth` bits with squared-error sum `sse`: 120.0 when either
// is (about) zero.
double stat_psnr(double samples, double sse, int32_t bit_depth);
// Structural similarity is not measured: 0.0.
double stat_ssim();

// Squared errors of one coded picture, per plane (the auxiliary plane only when present).
struct PictureErrors {
  int64_t sse_y, sse_u, sse_v, sse_aux;
  bool has_chroma;
  bool has_aux;
  bool first_field;  // the first field of a pair: the frame count does not yet include it
  int32_t field_shift;  // 1 for a field picture
};
// Plane sizes and bit depths the PSNR words are computed over.
struct QualityGeometry {
  uint32_t luma_area;
  uint32_t chroma_area;
  int32_t bit_depth_luma;
  int32_t bit_depth_chroma;
};
// Adds one picture's errors to the sums and sets the picture's and the overall PSNR words, over
// frames_encoded frames (which already counts this picture's frame).
void stat_add_picture_quality(EncodeStatistics* t, const PictureErrors& e, const QualityGeometry& q);

// The summary (mode below 2) or one table row (mode 2 or more) of the statistics, as text into
// `file`. Divisions by the frame count and the elapsed time are guarded.
void stat_write_summary(std::FILE* file, const EncodeStatistics& t, const EncoderParams& p,
                        int32_t mode);
