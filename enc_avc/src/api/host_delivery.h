// Delivery to the host: the coded units written into the host's OutputStream in the pieces it
// asks for, and around them the side records (stream, GOP and picture information, statistics,
// buffer fullness, multipass record, user data, time stamps on the 27 MHz clock).
#pragma once

#include <cstdint>

#include "api/coded_unit.h"
#include "api/encode_statistics.h"
#include "common/encoder_params.h"
#include "enc_avc.h"

struct EncoderInstance;

// Side record ids and sizes.
inline constexpr uint32_t kAuxStreamInfo = 435;
inline constexpr uint32_t kAuxGopInfo = 440;
inline constexpr uint32_t kAuxPictureInfo = 256;
inline constexpr uint32_t kAuxStatistics = 0xf000001;
inline constexpr uint32_t kAuxBufferFullness = 0xf000002;
inline constexpr uint32_t kAuxUserData = 0xf000000;
inline constexpr uint32_t kAuxTimestamps = 0xf0001;
inline constexpr uint32_t kStreamInfoBytes = 24;
inline constexpr uint32_t kGopInfoBytes = 148;
inline constexpr uint32_t kPictureInfoBytes = 24;
inline constexpr uint32_t kStatisticsBytes = 128;
inline constexpr uint32_t kBufferFullnessBytes = 48;
inline constexpr uint32_t kTimestampBytes = 32;

// Writes `length` bytes in pieces of the stream's chunk size. `length` when everything was
// written (also for length <= 0, nothing written), 0 on failure (a chunk size below 1, a
// request refused).
int64_t api_write_to_stream(OutputStream* stream, const uint8_t* data, int64_t length);

// The record fillers (out: the record's bytes, zeroed first).
// bit_rate: the stream-information bit-rate word.
void api_fill_stream_info(uint8_t out[kStreamInfoBytes], const EncoderParams& p, uint32_t bit_rate);
void api_fill_gop_info(uint8_t out[kGopInfoBytes], const EncoderParams& p, bool idr);
void api_fill_picture_info(uint8_t out[kPictureInfoBytes], const CodedUnit& u);
void api_fill_statistics(uint8_t out[kStatisticsBytes], const EncodeStatistics& t);
void api_fill_buffer_fullness(uint8_t out[kBufferFullnessBytes], const EncodeStatistics& t,
                              const EncoderParams& p);
// The stream record's bit rate: `bytes` x 8 x TimeScale / NumUnitsInTick / MaxIntraPeriod
// (MaxIntraPeriod below 1 counts as 1), AvgBitrate when `bytes` is 0; saturated to 32 bits.
uint32_t api_stream_bit_rate(const EncoderParams& p, uint64_t bytes);

struct UnitTimestamps {
  int64_t dts;  // 27 MHz ticks
  int64_t pts;
};
// Ticks per frame NumUnitsInTick x 27000000 / TimeScale; DTS and PTS at half of it per field.
UnitTimestamps api_field_timestamps(const EncoderParams& p, int32_t dts_position, int32_t pts_position);
// Re-bases the stamps on the host's time stamp of a user record (u64 at byte 0 in 10 MHz units,
// or in 27 MHz ticks when the u32 at byte 20 is 1), so that PTS = host stamp + the field's half
// frame. Saturates instead of wrapping. Records shorter than 8 bytes change nothing.
void api_rebase_timestamps(UnitTimestamps* ts, const EncoderParams& p, const uint8_t* record,
                           int32_t record_length, int32_t pts_position);
void api_fill_timestamp_info(uint8_t out[kTimestampBytes], const CodedUnit& u, const UnitTimestamps& ts);

// The library's delivery object; its only data is the owning instance.
class CStdVideoCallback final : public IVideoCallback {
 public:
  explicit CStdVideoCallback(EncoderInstance* instance) : instance_(instance) {}
  int32_t deliver_unit(const CodedUnit* unit) override;
  int32_t deliver_preview(PreviewSource* preview) override;

 private:
  EncoderInstance* instance_;
};
