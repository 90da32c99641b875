/*
 * Measures squared errors between source and reconstructed planes, turns them into per-picture and
 * running PSNR figures, and prints the totals at the end of an encode. The caller first obtains
 * the plane sums from stat_plane_sse or its 16-bit twin, and passes them in a PictureErrors to
 * stat_add_picture_quality, which accumulates them in EncodeStatistics. stat_write_summary only
 * reads that structure. The frame counter is maintained by the caller and has to be current before
 * each quality update, since the totals divide by it. The timer helpers convert a performance
 * counter to milliseconds.
 */
#include "api/encode_statistics.h"

#include <cinttypes>
#include <cmath>

#include "kernels/cpu.h"
#include "kernels/metrics.h"
#include "platform/timer.h"

namespace {

// Samples a kernel call covers at most: 1024 x 1023^2 stays far below 2^32, so the 32-bit sums
// of the SSD kernels cannot wrap even for 10-bit samples.
constexpr uint32_t kSegmentSamples = 1024;

// Sums squared differences over one plane, or over one field by taking every second row. For a
// field, the pointers must already stand on its first row. A missing plane or kernel table counts
// as no error.
template <typename T, typename Table>
int64_t plane_sse(const T* source, const T* recon, const PlaneGeometry& g, int32_t field_shift,
                  const Table* table) {
  if (source == nullptr || recon == nullptr || table == nullptr) return 0;
  const int32_t s = field_shift != 0 ? 1 : 0;
  const uint32_t rows = g.height >> s;
  const size_t step = static_cast<size_t>(g.stride) << s;
  const uint32_t whole = g.width / 16 * 16;
  // Slot of 8-sample-wide strided blocks: a row run of n samples is n / 8 "rows" at stride 8.
  const auto ssd8 = table->width[kBlockW8].strided;
  int64_t sum = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    const T* a = source + y * step;
    const T* b = recon + y * step;
    // Each row is read as consecutive groups of 8 samples. A width of 1928 gives whole = 1920,
    // hence runs of 1024 and 896 samples (128 and 112 kernel rows), and the last 8 samples go
    // through the scalar loop.
    for (uint32_t x = 0; x < whole; x += kSegmentSamples) {
      const uint32_t n = whole - x < kSegmentSamples ? whole - x : kSegmentSamples;
      sum += ssd8(a + x, b + x, 8, 8, static_cast<int32_t>(n / 8));
    }
    for (uint32_t x = whole; x < g.width; ++x) {
      const int32_t d = static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]);
      // The difference can be negative, so g_sqr_table has to point at its zero entry, with
      // squares on both sides.
      sum += g_sqr_table[d];
    }
  }
  return sum;
}

// Events per second from a time in milliseconds; 300 frames in 12000 ms give 25. A time of 0
// counts as 1 ms to avoid dividing by zero.
double guarded_rate(double count, uint64_t ms) {
  return count * 1000.0 / static_cast<double>(ms == 0 ? 1 : ms);
}

}  // namespace

// With precise set, the raw counter is returned and needs eng_timer_to_ms later; otherwise the
// value is in milliseconds already. Both calls must therefore get the same flag.
uint64_t eng_read_timer(int32_t precise) {
  const int64_t counter = plat_timer_counter();
  if (precise != 0) return static_cast<uint64_t>(counter);
  const int64_t freq = plat_timer_frequency();
  if (freq <= 0) return 0;
  // Whole seconds and the remainder separately, so that the product cannot overflow.
  return static_cast<uint64_t>(counter / freq * 1000 + counter % freq * 1000 / freq);
}

// Converts in place, splitting whole seconds from the remainder as eng_read_timer does. At
// 10,000,000 ticks per second, 25,000,000 ticks become 2000 + 500 = 2500 ms.
void eng_timer_to_ms(uint64_t* value, int32_t precise) {
  if (value == nullptr || precise == 0) return;
  const int64_t freq = plat_timer_frequency();
  if (freq <= 0) {
    *value = 0;
    return;
  }
  const uint64_t f = static_cast<uint64_t>(freq);
  *value = *value / f * 1000 + *value % f * 1000 / f;
}

int64_t stat_plane_sse(const uint8_t* source, const uint8_t* recon, const PlaneGeometry& g,
                       int32_t field_shift) {
  return plane_sse(source, recon, g, field_shift, g_ssd.load(std::memory_order_relaxed));
}

int64_t stat_plane_sse_hbd(const uint16_t* source, const uint16_t* recon, const PlaneGeometry& g,
                           int32_t field_shift) {
  return plane_sse(source, recon, g, field_shift, g_ssd_hbd.load(std::memory_order_relaxed));
}

double stat_psnr(double samples, double sse, int32_t bit_depth) {
  // Identical or empty planes get a fixed 120 dB instead of a division by zero; the negated
  // comparisons catch NaN as well.
  if (!(sse > 0.1) || !(samples > 0.1)) return 120.0;
  const double m = std::ldexp(1.0, bit_depth) - 1.0;
  return 10.0 * std::log10(m * m * samples / sse);
}

double stat_ssim() { return 0.0; }

// Adds one picture, a frame or a single field, to the sums and recomputes the figures. The overall
// values divide by frames_encoded, which is read but not advanced here, so it must already include
// the frame that this picture completes. After three whole frames, a first field gives a field
// count of 3 * 2 + 1 = 7, and the second, with the counter at 4, gives 8.
void stat_add_picture_quality(EncodeStatistics* t, const PictureErrors& e, const QualityGeometry& q) {
  if (t == nullptr) return;
  const int32_t s = e.field_shift != 0 ? 1 : 0;
  const double frames = static_cast<double>(t->frames_encoded);
  const double luma = static_cast<double>(q.luma_area);
  const double chroma = static_cast<double>(q.chroma_area);
  // Fields measured so far, this one included: the SSIM averages run over them.
  const double ssim_count = static_cast<double>((static_cast<uint64_t>(t->frames_encoded) << s) +
                                                (e.first_field ? 1 : 0));
  const double ssim_div = ssim_count > 0 ? ssim_count : 1.0;

  const double sse_y = static_cast<double>(e.sse_y);
  t->sse_y_sum += sse_y;
  t->sse_yuv_sum += sse_y;
  // A field covers half the frame's samples, hence the shift; the running total below uses whole
  // frames.
  t->psnr_y = stat_psnr(static_cast<double>(q.luma_area >> s), sse_y, q.bit_depth_luma);
  t->psnr_y_total = stat_psnr(luma * frames, t->sse_y_sum, q.bit_depth_luma);
  t->ssim_y = stat_ssim();
  t->ssim_y_sum += t->ssim_y;
  t->ssim_y_avg = t->ssim_y_sum / ssim_div;

  if (e.has_aux) {
    const double sse_a = static_cast<double>(e.sse_aux);
    t->sse_aux_sum += sse_a;
    t->psnr_aux = stat_psnr(static_cast<double>(q.luma_area >> s), sse_a, 8);
    // The auxiliary plane is rated with an 8-bit peak whatever the luma depth.
    t->psnr_aux_total = stat_psnr(luma * frames, t->sse_aux_sum, 8);
    t->ssim_aux = stat_ssim();
    t->ssim_aux_sum += t->ssim_aux;
    t->ssim_aux_avg = t->ssim_aux_sum / ssim_div;
    t->ssim_aux = 100.0 * std::pow(t->ssim_aux, 8);
    t->ssim_aux_avg = 100.0 * std::pow(t->ssim_aux_avg, 8);
  }

  double sse_uv = 0.0;
  if (e.has_chroma) {
    const double sse_u = static_cast<double>(e.sse_u);
    const double sse_v = static_cast<double>(e.sse_v);
    sse_uv = sse_u + sse_v;
    t->sse_u_sum += sse_u;
    t->sse_v_sum += sse_v;
    t->sse_yuv_sum += sse_uv;
    const double c = static_cast<double>(q.chroma_area >> s);
    t->psnr_u = stat_psnr(c, sse_u, q.bit_depth_chroma);
    t->psnr_v = stat_psnr(c, sse_v, q.bit_depth_chroma);
    t->psnr_u_total = stat_psnr(chroma * frames, t->sse_u_sum, q.bit_depth_chroma);
    t->psnr_v_total = stat_psnr(chroma * frames, t->sse_v_sum, q.bit_depth_chroma);
    t->ssim_u = stat_ssim();
    t->ssim_v = stat_ssim();
    t->ssim_u_sum += t->ssim_u;
    t->ssim_v_sum += t->ssim_v;
    t->ssim_u_avg = t->ssim_u_sum / ssim_div;
    t->ssim_v_avg = t->ssim_v_sum / ssim_div;
  }

  // Weights each plane by its sample count: 1920x1080 in 4:2:0 has 2073600 + 2 * 518400 = 3110400
  // samples. The peak is that of the luma depth, for chroma errors too.
  const uint64_t all = static_cast<uint64_t>(q.luma_area) + 2 * static_cast<uint64_t>(q.chroma_area);
  t->psnr_yuv = stat_psnr(static_cast<double>(all >> s), sse_y + sse_uv, q.bit_depth_luma);
  t->psnr_yuv_total = stat_psnr(static_cast<double>(all) * frames, t->sse_yuv_sum, q.bit_depth_luma);

  // The eighth power spreads out values close to 1: 0.99 becomes about 92.3. It has to follow the
  // summing above, because ssim_y_sum collects unscaled values from which the luma average is
  // rebuilt for each picture.
  t->ssim_y = 100.0 * std::pow(t->ssim_y, 8);
  t->ssim_u = 100.0 * std::pow(t->ssim_u, 8);
  t->ssim_v = 100.0 * std::pow(t->ssim_v, 8);
  t->ssim_y_avg = 100.0 * std::pow(t->ssim_y_avg, 8);
  t->ssim_u_avg = 100.0 * std::pow(t->ssim_u_avg, 8);
  t->ssim_v_avg = 100.0 * std::pow(t->ssim_v_avg, 8);
}

// Mode 2 and above adds one table row per call, suited to collecting several runs in one file;
// lower modes print the full report. Nothing is closed here, so the file stays with the caller.
void stat_write_summary(std::FILE* file, const EncodeStatistics& t, const EncoderParams& p,
                        int32_t mode) {
  if (file == nullptr) return;
  if (mode >= 2) {
    // The position at the end tells whether the file is empty, so the heading is written only
    // once.
    std::fseek(file, 0, SEEK_END);
    if (std::ftell(file) == 0) {
      std::fputs("Frames Speed BitRate(Desired)  FRate  YPSNR  UPSNR  VPSNR  OPSNR\n", file);
    }
    const double desired = p.RCMode == 0 ? 0.0 : p.AvgBitrate / 1000.0;
    std::fprintf(file, "%6u %5.1f %7.1f(%7.1f) %6.3f", t.frames_encoded,
                 guarded_rate(t.frames_encoded, t.elapsed_time), t.average_bitrate / 1000.0, desired,
                 t.frame_rate);
    // Without a PSNR total the columns are left out and the row ends after the frame rate.
    if (t.psnr_yuv_total > 0) {
      std::fprintf(file, " %6.3f %6.3f %6.3f %6.3f", t.psnr_y_total, t.psnr_u_total,
                   t.psnr_v_total, t.psnr_yuv_total);
    }
    std::fputc('\n', file);
    return;
  }
  // Both averages fall back to 0 when no frame was coded.
  const double per_frame =
      t.frames_encoded == 0 ? 0.0 : static_cast<double>(t.elapsed_time) / t.frames_encoded;
  const double avg_qp = t.frames_encoded == 0 ? 0.0 : t.qp_sum / t.frames_encoded;
  std::fputs("\n\nSummary information:\n", file);
  std::fprintf(file, "Number of coded frames  %u\n", t.frames_encoded);
  std::fprintf(file, "Total encoding time     %" PRIu64 " ms\n", t.elapsed_time);
  std::fprintf(file, "Pure encoding time      %" PRIu64 " ms\n", t.encoding_time);
  std::fprintf(file, "Average time per frame  %2.3f ms\n", per_frame);
  std::fprintf(file, "Average speed achieved  %.1f fps \n", guarded_rate(t.frames_encoded, t.elapsed_time));
  std::fprintf(file, "Average bitrate         %.2f kbit/sec @ %.3f Hz\n", t.average_bitrate / 1000.0,
               t.frame_rate);
  std::fprintf(file, "Average QP              %.2f\n", avg_qp);
  // The luma total decides for the whole block, so chroma lines are printed even when their totals
  // are 0.
  if (t.psnr_y_total > 0) {
    std::fputc('\n', file);
    std::fprintf(file, "Overall PSNR (Y)        %6.3f dB\n", t.psnr_y_total);
    std::fprintf(file, "Overall PSNR (U)        %6.3f dB\n", t.psnr_u_total);
    std::fprintf(file, "Overall PSNR (V)        %6.3f dB\n", t.psnr_v_total);
    if (t.psnr_yuv_total != 0) std::fprintf(file, "Overall PSNR (A)        %6.3f dB\n", t.psnr_yuv_total);
  }
  if (t.ssim_y_avg > 0) {
    std::fputc('\n', file);
    std::fprintf(file, "Overall SSIM (Y)        %6.3f\n", t.ssim_y_avg);
    std::fprintf(file, "Overall SSIM (U)        %6.3f\n", t.ssim_u_avg);
    std::fprintf(file, "Overall SSIM (V)        %6.3f\n", t.ssim_v_avg);
    if (t.ssim_yuv_avg != 0) std::fprintf(file, "Overall SSIM (A)        %6.3f\n", t.ssim_yuv_avg);
  }
}
