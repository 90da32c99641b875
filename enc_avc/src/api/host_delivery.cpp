/*
 * Turns coded units and previews from the engine into what the host receives. For a picture,
 * descriptive records go out through the stream's aux_info first, then the coded bytes in chunks,
 * then statistics, buffer and user data records; a timestamp record closes each accepted unit,
 * picture or not. The records are zeroed byte arrays filled at fixed offsets. The instance holds
 * the shared state: byte counters that feed the bit rate of the next stream record, and an error
 * flag that makes later units be refused once a write has failed. Previews take a separate path
 * that fills the host's request and reports through its flags.
 */
#include "api/host_delivery.h"

#include <cstring>
#include <limits>

#include "api/encoder_instance.h"
#include "input/preview_request.h"
#include "settings/frame_rate.h"

namespace {

constexpr int64_t kClock27MHz = 27000000;
// Both bits are set together on success and cleared together on failure, so a request never keeps
// them from an earlier fill.
constexpr uint32_t kPreviewFilledFlags = 0x20 | 0x100;

// Copying bytes avoids any alignment demand on the record; values are stored in the machine's own
// byte order.
void put_u32(uint8_t* out, uint32_t v) { std::memcpy(out, &v, 4); }
void put_u16(uint8_t* out, uint16_t v) { std::memcpy(out, &v, 2); }
void put_i64(uint8_t* out, int64_t v) { std::memcpy(out, &v, 8); }
void put_f64(uint8_t* out, double v) { std::memcpy(out, &v, 8); }

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit applies.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Length of one frame in 27 MHz ticks: 1001 units at a time scale of 30000 give 1001 x 27000000 /
// 30000 = 900900. A time scale of zero or less gives 0, which avoids the division.
int64_t ticks_per_frame(const EncoderParams& p) {
  if (p.TimeScale <= 0) return 0;
  return static_cast<int64_t>(p.NumUnitsInTick) * kClock27MHz / p.TimeScale;
}

// Records are optional: without an aux_info function they are dropped silently. Callers pass local
// arrays, so the receiver must copy whatever it wants to keep after the call.
void send(OutputStream* stream, uint32_t id, void* data, uint32_t bytes) {
  if (stream == nullptr || stream->aux_info == nullptr) return;
  stream->aux_info(stream, nullptr, id, data, bytes);
}

}  // namespace

// Success is a return equal to length; a positive length that could not be written gives 0, even
// if earlier chunks were already confirmed. With 10000 bytes and a chunk size of 4096, three
// spaces of 4096 are requested and 4096, 4096 and 1808 bytes confirmed.
int64_t api_write_to_stream(OutputStream* stream, const uint8_t* data, int64_t length) {
  if (stream == nullptr || stream->chunk_size == nullptr || stream->request == nullptr ||
      stream->confirm == nullptr) {
    return length <= 0 ? length : 0;
  }
  // The announcement is 32 bits wide, so longer data is announced as the maximum and negative
  // lengths as 0. The stream is told even when there is nothing to write.
  const uint32_t announced = length > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(length < 0 ? 0 : length);
  const int32_t chunk = stream->chunk_size(stream, data, announced);
  if (length <= 0) return length;
  if (chunk <= 0) return 0;
  int64_t done = 0;
  while (done < length) {
    const int64_t remaining = length - done;
    const uint32_t n = static_cast<uint32_t>(remaining < chunk ? remaining : chunk);
    // The space asked for is one whole chunk, as the stream announced it takes.
    void* space = stream->request(stream, static_cast<uint32_t>(chunk));
    if (space == nullptr) return 0;
    std::memcpy(space, data + done, n);
    stream->confirm(stream, n);
    done += n;
  }
  return length;
}

// Spreads the bytes over one intra period: 500000 bytes at 25 frames per second and a period of 50
// give 500000 x 8 x 25 / 50 = 2000000 bits per second. With no bytes counted yet, the configured
// average stands in.
uint32_t api_stream_bit_rate(const EncoderParams& p, uint64_t bytes) {
  if (bytes == 0) return static_cast<uint32_t>(p.AvgBitrate < 0 ? 0 : p.AvgBitrate);
  const double frame_rate = p.NumUnitsInTick > 0 ? static_cast<double>(p.TimeScale) / p.NumUnitsInTick : 0.0;
  const int32_t period = p.MaxIntraPeriod < 1 ? 1 : p.MaxIntraPeriod;
  const double rate = static_cast<double>(bytes) * 8.0 * frame_rate / period;
  // Written as a negated comparison so that NaN is caught along with negative values; converting
  // either to an unsigned integer would be undefined.
  if (!(rate >= 0.0)) return 0;
  if (rate >= 4294967295.0) return 0xffffffffu;
  return static_cast<uint32_t>(rate);
}

void api_fill_stream_info(uint8_t out[kStreamInfoBytes], const EncoderParams& p, uint32_t bit_rate) {
  std::memset(out, 0, kStreamInfoBytes);
  const double frame_rate = p.NumUnitsInTick > 0 ? static_cast<double>(p.TimeScale) / p.NumUnitsInTick : 0.0;
  int32_t code = api_frame_rate_code(frame_rate);
  // Pulldown changes the reported code only when the frame rate maps to 1 or 2; other codes pass
  // through unchanged.
  if (p.VideoPulldown == 1 || p.VideoPulldown == 2) {
    if (code == 1) code = 4;
    else if (code == 2) code = 5;
  } else if (p.VideoPulldown == 4 || p.VideoPulldown == 5) {
    if (code == 1) code = 7;
    else if (code == 2) code = 8;
  }
  put_u32(out + 4, static_cast<uint32_t>(code));
  put_u32(out + 8, bit_rate);
  put_u32(out + 12, static_cast<uint32_t>(p.HssRate));
  put_u32(out + 16, static_cast<uint32_t>(p.VideoPulldown));
  // CpbSize is divided by 8 here, while the buffer fullness record carries it undivided.
  put_u32(out + 20, static_cast<uint32_t>(p.CpbSize / 8));
}

void api_fill_gop_info(uint8_t out[kGopInfoBytes], const EncoderParams& p, bool idr) {
  std::memset(out, 0, kGopInfoBytes);
  put_u32(out + 0, 16);
  put_u32(out + 4, static_cast<uint32_t>(p.MaxIntraPeriod));
  // One more than the B frame count, so 2 B frames are reported as 3.
  put_u32(out + 8, static_cast<uint32_t>(p.BFramesCount + 1));
  put_u32(out + 12, static_cast<uint32_t>(p.IDRPeriod));
  put_u32(out + 16, idr ? 16u : 0u);
}

void api_fill_picture_info(uint8_t out[kPictureInfoBytes], const CodedUnit& u) {
  std::memset(out, 0, kPictureInfoBytes);
  // Picture types 0 and 1 become 1 and 2, and everything from 2 upward is reported as 3.
  int32_t kind = u.picture_type + 1;
  if (kind > 3) kind = 3;
  put_u32(out + 0, static_cast<uint32_t>(kind));
  // In H.264 these pic_struct values mark a repeated field or a doubled or tripled frame.
  const bool repeated = u.pic_struct >= 5 && u.pic_struct <= 8;
  put_u32(out + 8, repeated ? 1u : 0u);
}

void api_fill_statistics(uint8_t out[kStatisticsBytes], const EncodeStatistics& t) {
  std::memset(out, 0, kStatisticsBytes);
  put_u32(out + 0, t.frames_in);
  put_u32(out + 4, t.frames_encoded);
  put_u32(out + 8, static_cast<uint32_t>(t.elapsed_time));
  put_f64(out + 16, t.bits_written / 1000.0);
  put_f64(out + 24, t.average_bitrate / 1000.0);
  // A zero elapsed time counts as one millisecond to avoid dividing by zero. 250 frames in 5000 ms
  // give 50 frames per second.
  const uint64_t ms = t.elapsed_time == 0 ? 1 : t.elapsed_time;
  put_f64(out + 32, static_cast<double>(t.frames_encoded) * 1000.0 / static_cast<double>(ms));
  put_f64(out + 40, t.psnr_y);
  put_f64(out + 48, t.psnr_u);
  put_f64(out + 56, t.psnr_v);
  put_f64(out + 64, t.psnr_yuv);
  put_f64(out + 72, t.psnr_y_total);
  put_f64(out + 80, t.psnr_u_total);
  put_f64(out + 88, t.psnr_v_total);
  put_f64(out + 96, t.psnr_yuv_total);
  put_f64(out + 104, t.qp_min);
  put_f64(out + 112, t.qp_max);
  put_f64(out + 120, t.qp_avg);
}

void api_fill_buffer_fullness(uint8_t out[kBufferFullnessBytes], const EncodeStatistics& t,
                              const EncoderParams& p) {
  std::memset(out, 0, kBufferFullnessBytes);
  put_u32(out + 0, t.fullness_begin);
  put_u32(out + 4, t.fullness_end);
  put_u32(out + 8, t.cpb_removal_delay);
  put_u32(out + 12, static_cast<uint32_t>(p.CpbFullnessUnits));
  put_u32(out + 16, static_cast<uint32_t>(p.CpbSize));
}

// Positions count fields, so the product with the frame length is halved. Halving last keeps the
// precision of odd positions: position 3 at 900900 ticks gives 2702700 / 2 = 1351350.
UnitTimestamps api_field_timestamps(const EncoderParams& p, int32_t dts_position, int32_t pts_position) {
  const int64_t ticks = ticks_per_frame(p);
  return UnitTimestamps{sat_mul(dts_position, ticks) / 2, sat_mul(pts_position, ticks) / 2};
}

// Replaces the computed PTS with the stamp held in the first 8 bytes of the record. A shorter
// record leaves both stamps as they were.
void api_rebase_timestamps(UnitTimestamps* ts, const EncoderParams& p, const uint8_t* record,
                           int32_t record_length, int32_t pts_position) {
  if (ts == nullptr || record == nullptr || record_length < 8) return;
  uint64_t stamp = 0;
  std::memcpy(&stamp, record, 8);
  uint32_t in_27mhz = 0;
  // Records too short to hold this field keep 0 and are therefore read as 10 MHz stamps.
  if (record_length >= 24) std::memcpy(&in_27mhz, record + 20, 4);
  // Host stamps beyond what 64 signed bits hold saturate.
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t t = stamp > static_cast<uint64_t>(max) ? max : static_cast<int64_t>(stamp);
  if (in_27mhz != 1) {
    // 10 MHz units to 27 MHz ticks, rounded toward zero: t x 27 / 10 without forming t x 27.
    const int64_t tens = t / 10;
    // For t = 10000007 this gives 1000000 x 27 + 7 x 27 / 10 = 27000018. Anything above max / 27
    // would overflow the product, so it is clamped first.
    t = tens > max / 27 ? max : tens * 27 + (t % 10) * 27 / 10;
  }
  // An odd field position lies half a frame after the host's stamp: at 900900 ticks per frame,
  // 450450 are added.
  const int64_t half = static_cast<int64_t>(pts_position & 1) * ticks_per_frame(p) / 2;
  const int64_t target = sat_add(t, half);
  if (ts->pts != target) {
    // Both stamps move by the same amount, so PTS becomes the host's stamp plus the half frame.
    const int64_t shift = sat_add(target, -ts->pts);
    // With PTS 900900, DTS 0 and a target of 5000000, both move by 4099100, which keeps the
    // distance between decoding and presentation unless the addition saturates.
    ts->dts = sat_add(ts->dts, shift);
    ts->pts = target;
  }
}

void api_fill_timestamp_info(uint8_t out[kTimestampBytes], const CodedUnit& u, const UnitTimestamps& ts) {
  std::memset(out, 0, kTimestampBytes);
  put_u32(out + 0, static_cast<uint32_t>(u.length));
  const int32_t kind = u.picture_type + 1;
  // This also runs for units that are not pictures, so any type outside the first two is written
  // as 3, including values below zero that a simple upper cap would let through.
  put_u16(out + 4, static_cast<uint16_t>(kind == 1 || kind == 2 ? kind : 3));
  put_u16(out + 6, u.sps_present != 0 ? 3 : 0);
  put_i64(out + 16, ts.dts);
  put_i64(out + 24, ts.pts);
}

// Returns 0 once the unit is delivered and 1 when it is refused. The instance's params and
// host_callbacks are used without a null check and must be set before the first unit arrives.
int32_t CStdVideoCallback::deliver_unit(const CodedUnit* unit) {
  EncoderInstance* in = instance_;
  if (in == nullptr || unit == nullptr) return 1;
  // The error flag is sticky here: after one failed transfer each later unit is turned away before
  // anything is sent.
  if (in->stream_error.load() != 0 || unit->length <= 0 || unit->data == nullptr) return 1;
  const EncoderParams& p = *in->params;
  const HostCallbacks& cb = *in->host_callbacks;
  OutputStream* stream = in->output_stream;
  const bool picture = unit->picture_type != kCodedUnitNotPicture;

  if (picture) {
    if (unit->scene_flags == 1) {
      // Positions in fields are halved to print a frame number, so field 50 is shown as frame 25.
      cb.dbg_printf(in, 3, "H.264/AVC: New scene detected at frame %d.", unit->pts_fields / 2);
    } else if (unit->scene_flags == 4) {
      cb.dbg_printf(in, 3, "H.264/AVC: New chapter started at frame %d.", unit->pts_fields / 2);
    }
    if (unit->sps_present != 0) {
      uint8_t info[kStreamInfoBytes];
      // This unit's own length is not added until after the write, so the rate describes the bytes
      // delivered since the previous picture that carried an SPS.
      const uint32_t since = in->bytes_delivered - in->bytes_at_stream_record;
      api_fill_stream_info(info, p, api_stream_bit_rate(p, since));
      in->bytes_at_stream_record = in->bytes_delivered;
      send(stream, kAuxStreamInfo, info, sizeof info);
      uint8_t gop[kGopInfoBytes];
      api_fill_gop_info(gop, p, unit->idr != 0);
      send(stream, kAuxGopInfo, gop, sizeof gop);
    }
    uint8_t pic[kPictureInfoBytes];
    api_fill_picture_info(pic, *unit);
    send(stream, kAuxPictureInfo, pic, sizeof pic);
  }

  // Anything short of the full length counts as failure. Returning here also skips the statistics
  // and timestamp records and leaves the byte counter unchanged.
  if (api_write_to_stream(stream, unit->data, unit->length) != unit->length) {
    in->stream_error.store(1);
    cb.err_printf("H.264/AVC Error: Unable to transfer data to the output stream.");
    return 1;
  }

  if (picture) {
    // Without an engine the zeroed statistics are still sent, so the record sequence stays the
    // same.
    EncodeStatistics t{};
    if (in->engine != nullptr) in->engine->get_statistics(&t);
    uint8_t st[kStatisticsBytes];
    api_fill_statistics(st, t);
    send(stream, kAuxStatistics, st, sizeof st);
    uint8_t bf[kBufferFullnessBytes];
    api_fill_buffer_fullness(bf, t, p);
    send(stream, kAuxBufferFullness, bf, sizeof bf);
    cb.dbg_printf(in, 4, "H.264/AVC: beg fullness = %d, end fullness = %d", static_cast<int>(t.fullness_begin),
                  static_cast<int>(t.fullness_end));
    // This record goes to the separate multipass stream, and only when that stream and both host
    // statistics pointers exist.
    if (in->multipass != nullptr && p.HostStatsRecord != nullptr && p.HostStatsRecordLength != nullptr &&
        in->multipass->aux_info != nullptr) {
      in->multipass->aux_info(in->multipass, nullptr, kMpRecord, p.HostStatsRecord, in->multipass_record_length);
    }
    if (unit->user_data != nullptr && unit->user_data_length > 0) {
      send(stream, kAuxUserData, unit->user_data, static_cast<uint32_t>(unit->user_data_length));
    }
  }

  UnitTimestamps ts = api_field_timestamps(p, unit->dts_position, unit->pts_position);
  // The same user data that was forwarded as a record is read here as the host's time stamp.
  if (unit->user_data != nullptr && unit->user_data_length >= 1) {
    api_rebase_timestamps(&ts, p, unit->user_data, unit->user_data_length, unit->pts_position);
  }
  in->bytes_delivered += static_cast<uint32_t>(unit->length);
  uint8_t stamps[kTimestampBytes];
  api_fill_timestamp_info(stamps, *unit, ts);
  send(stream, kAuxTimestamps, stamps, sizeof stamps);
  // Dividing 27 MHz ticks by 27000 prints milliseconds: 900900 ticks appear as 33.
  cb.dbg_printf(in, 4, "H.264/AVC: DTS = %d (%d), PTS = %d (%d)", static_cast<int>(ts.dts / 27000), unit->dts_fields,
                static_cast<int>(ts.pts / 27000), unit->pts_fields);
  return 0;
}

// Returns 0 when the preview was filled or its outcome is kPreviewNotExported, and -1 otherwise.
// Delivery conditions are checked before the picture is converted, and each failure after that
// check clears the filled bits.
int32_t CStdVideoCallback::deliver_preview(PreviewSource* s) {
  EncoderInstance* in = instance_;
  if (in == nullptr || s == nullptr || s->request == nullptr) return -1;
  PreviewRequest* r = s->request;
  const HostCallbacks& cb = *in->host_callbacks;
  const EncoderParams& p = *in->params;
  const bool deep = p.BitDepthLuma > 8 || p.BitDepthChroma > 8;
  const PreviewDelivery outcome = preview_check_delivery(r, deep, s->ready != 0, s->picture);
  if (outcome != kPreviewServe) {
    r->flags &= ~kPreviewFilledFlags;
    const char* message = preview_delivery_message(outcome);
    if (message != nullptr) cb.wrn_printf("%s", message);
    return outcome == kPreviewNotExported ? 0 : -1;
  }
  if (preview_serve_request(r, s->picture, static_cast<int32_t>(s->chroma_code), static_cast<int32_t>(s->width),
                            static_cast<int32_t>(s->height)) == 0) {
    r->flags |= kPreviewFilledFlags;
    return 0;
  }
  r->flags &= ~kPreviewFilledFlags;
  // The code is printed from its lowest byte up, so 0x32315659 reads as YV12.
  cb.wrn_printf("No encoder preview possible for %c%c%c%c colorspace.", static_cast<char>(r->fourcc & 0xff),
                static_cast<char>((r->fourcc >> 8) & 0xff), static_cast<char>((r->fourcc >> 16) & 0xff),
                static_cast<char>((r->fourcc >> 24) & 0xff));
  return -1;
}
