// SEI messages of an access unit: buffering period, picture timing with clock timestamps,
// pan-scan rectangle, both kinds of user data, recovery point, and the fixed-size user-data
// messages (UMID and VANC blocks) of the intra-class video types.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "common/parameter_sets.h"
#include "common/picture_records.h"

struct EncoderParams;

// Bit (1 << payloadType) of each message.
enum SeiMessageMask : uint32_t {
  kSeiBufferingPeriod = 1u << 0,
  kSeiPicTiming = 1u << 1,
  kSeiPanScanRect = 1u << 2,
  kSeiUserDataRegistered = 1u << 4,
  kSeiUserDataUnregistered = 1u << 5,
  kSeiRecoveryPoint = 1u << 6,
};

struct BufferingPeriodRecord {
  int32_t seq_parameter_set_id;
  int32_t initial_cpb_removal_delay[32];
  int32_t initial_cpb_removal_delay_offset[32];
  int32_t payload_size;
};

struct PicTimingRecord {
  int32_t cpb_removal_delay;
  int32_t dpb_output_delay;
  int32_t pic_struct;
  int32_t clock_timestamp_flag[3];
  int32_t ct_type;
  int32_t nuit_field_based_flag;
  int32_t counting_type;
  int32_t full_timestamp_flag;
  int32_t discontinuity_flag;
  int32_t cnt_dropped_flag;
  int32_t n_frames;
  int32_t seconds_flag;
  int32_t seconds_value;
  int32_t minutes_flag;
  int32_t minutes_value;
  int32_t hours_flag;
  int32_t hours_value;
  int32_t time_offset;
  int32_t payload_size;
};

struct PanScanRecord {
  uint32_t pan_scan_rect_id;
  int32_t pan_scan_rect_cancel_flag;
  int32_t pan_scan_cnt_minus1;
  int32_t left_offset[3];
  int32_t right_offset[3];
  int32_t top_offset[3];
  int32_t bottom_offset[3];
  int32_t pan_scan_rect_repetition_period;
  int32_t payload_size;
};

struct RegisteredUserDataRecord {
  int32_t itu_t_t35_country_code;
  int32_t itu_t_t35_country_code_extension_byte;
  const uint8_t* data;  // the user data bytes after the country byte(s)
  uint32_t length;      // bytes including the country byte(s); also the payload size
};

struct UnregisteredUserDataRecord {
  uint8_t uuid_iso_iec_11578[16];
  const uint8_t* payload;  // bytes after the UUID
  uint32_t length;         // payload bytes including the 16 UUID bytes
};

struct RecoveryPointRecord {
  int32_t recovery_frame_cnt;
  int32_t exact_match_flag;
  int32_t broken_link_flag;
  int32_t changing_slice_group_idc;
  int32_t payload_size;
};

struct SeiRecords {
  BufferingPeriodRecord buffering_period;
  PicTimingRecord pic_timing;
  PanScanRecord pan_scan;
  RegisteredUserDataRecord registered;
  UnregisteredUserDataRecord unregistered;
  RecoveryPointRecord recovery_point;
};

struct TimeCode {
  uint32_t drop_frame;
  uint32_t hours;
  uint32_t minutes;
  uint32_t seconds;
  uint32_t frames;
};

// What the SEI writers read beside the picture: the live parameters and parameter sets, and
// from the picture's input slot its current user-data entry and its presentation time.
struct SeiContext {
  const EncoderParams* params;
  const SeqParameterSet* sps;
  const PicParameterSet* pps;
  const UserDataEntry* user_data;  // the entry selected for this call, or null
  int32_t presentation_field;      // field position plus the slot's display field number
};

// Bytes of the intra-class UMID block and of the second (VANC) buffer.
inline constexpr uint32_t kUmidBlockBytes = 481;

// Writes the selected messages (requested & SeiMessages). Returns the summed payload sizes of
// the messages left in `payload` (the caller wraps them as one SEI NAL unit when the sum is at
// least 1), 0 when nothing was selected or every message already went into a unit of its own.
// `umid_buffer` (481 bytes) and `vanc_buffer` (9216 or 5120 bytes) serve video types 18 and 19.
// `force`: the sequence parameter set of this access unit was written and no buffering period
// was sent yet, so a picture timing brings one along.
int32_t sei_write_messages(BitWriter* payload, BitWriter* out, const CodingPicture* picture,
                           const SeiContext* ctx, uint32_t requested, uint8_t* umid_buffer,
                           uint8_t* vanc_buffer, int32_t force);

// One sei_message(): payloadType and payloadSize bytes, then the body.
void sei_write_message(BitWriter* w, const SeiContext* ctx, const SeiRecords* records,
                       uint32_t payload_type, uint32_t payload_size);
// Writes the body of a payload type 0..6; 0 bits for other types.
uint32_t sei_write_payload(BitWriter* w, const SeiContext* ctx, const SeiRecords* records,
                           uint32_t payload_type, uint32_t payload_size);

int32_t sei_prepare_buffering_period(const CodingPicture* pic, const SeiContext* ctx,
                                     BufferingPeriodRecord* r);
int32_t sei_prepare_pic_timing(const CodingPicture* pic, const SeiContext* ctx,
                               PicTimingRecord* r);
int32_t sei_prepare_pan_scan_rect(const SeiContext* ctx, PanScanRecord* r);
// 0 (nothing to write) when there is no entry or it is shorter than its country byte(s).
int32_t sei_prepare_user_data_registered(const SeiContext* ctx, RegisteredUserDataRecord* r);
// Ordinary video types: 0 when there is no entry or it is shorter than the 16 UUID bytes.
int32_t sei_prepare_user_data_unregistered(const SeiContext* ctx, UnregisteredUserDataRecord* r);
int32_t sei_prepare_recovery_point(RecoveryPointRecord* r);

uint32_t sei_write_buffering_period(BitWriter* w, const SeqParameterSet* sps,
                                    const BufferingPeriodRecord* r);
uint32_t sei_write_pic_timing(BitWriter* w, const SeqParameterSet* sps, const PicTimingRecord* r);
uint32_t sei_write_pan_scan_rect(BitWriter* w, const PanScanRecord* r);
uint32_t sei_write_filler_payload(BitWriter* w, uint32_t bytes);
uint32_t sei_write_user_data_registered(BitWriter* w, const RegisteredUserDataRecord* r);
uint32_t sei_write_user_data_unregistered(BitWriter* w, const UnregisteredUserDataRecord* r);
uint32_t sei_write_recovery_point(BitWriter* w, const RecoveryPointRecord* r);

void sei_timecode_from_frames(TimeCode* tc, uint32_t frames, double rate);
void sei_timecode_from_frames_drop(TimeCode* tc, uint32_t frames, double rate);
// Converts hexadecimal text to bytes (an odd last digit is ignored). Without `out` a block of
// length / 2 bytes is made with mem_alloc_aligned (null when refused).
uint8_t* sei_hex_to_bytes(const char* text, uint8_t* out);
int32_t sei_hex_digit_value(char c);
uint32_t sei_gcd(uint32_t a, uint32_t b);
void sei_fill_clock_timestamp(int32_t ticks, const SeqParameterSet* sps, PicTimingRecord* r);
void sei_fill_clock_timestamp_drop(int32_t ticks, const SeqParameterSet* sps, PicTimingRecord* r);
uint8_t sei_umid_class_code(const EncoderParams* params);
