/*
 * Builds the SEI messages of a picture and either wraps them in NAL units or leaves them pending
 * in the payload writer. sei_write_messages selects the messages; a prepare function fills each
 * record and finds its byte size, which has to be known first because it precedes the body in the
 * stream. Sizes come from a trial run of the body writer into scratch memory, or from the user
 * data length. Intra-class streams take a separate path that pads their user data to a fixed byte
 * budget. The time code helpers turn field or frame counts into clock values.
 */
#include "bitstream/sei_writer.h"

#include <cstring>

#include "common/profile_ids.h"
#include "common/encoder_params.h"
#include "common/aligned_alloc.h"
#include "bitstream/nal_writer.h"

namespace {

// Clock timestamps carried for each pic_struct from 0 to 8: one for a single frame or field, two
// for a field pair or doubled frame, three for three fields or a tripled frame.
constexpr int32_t kNumClockTs[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
constexpr uint8_t kUmidClassCode18[10] = {1, 2, 3, 4, 3, 8, 9, 8, 9, 8};
constexpr uint8_t kUmidClassCode19[10] = {33, 34, 35, 36, 35, 40, 41, 40, 41, 40};
constexpr const char* kIntraClassUuid = "F7493EB3D40047968686C9707B64372A";
constexpr uint32_t kPanScanIdDvd = 1146504242u;  // the bytes "2DVD" read little-endian

// Fixed-size messages are measured in a scratch writer of this size: the largest of them (a
// buffering period with 32 CPBs in both HRDs) takes 517 bytes.
constexpr uint32_t kScratchBytes = 1024;

// Values outside the table give 0, so the timing writer then emits no clock timestamps and the
// fill function clears its flags.
int32_t num_clock_ts(int32_t pic_struct) {
  return pic_struct >= 0 && pic_struct <= 8 ? kNumClockTs[pic_struct] : 0;
}

// u(n) for a field of n = 1..32 bits; the value is cut to its field so that it cannot spill into
// the neighbouring bits.
void write_field(BitWriter* w, int64_t value, int32_t n) {
  // A zero width writes nothing, which is how a time_offset_length of 0 drops the field
  // altogether.
  if (n <= 0) return;
  if (n > 32) n = 32;
  uint32_t v = static_cast<uint32_t>(value);
  // Negative values keep their low two's-complement bits: -1 in 4 bits becomes 15. The 32-bit case
  // skips the mask because shifting a 32-bit value by 32 is undefined.
  if (n < 32) v &= (1u << n) - 1u;
  bs_write_bits(w, v, static_cast<uint32_t>(n));
}

// The HRD whose field lengths a decoder uses for the picture timing: the NAL one when present.
const HrdParameters* timing_hrd(const SeqParameterSet* sps) {
  // With neither HRD present this still returns the NAL one, so callers test the presence flags
  // before using its lengths.
  const VuiParameters& v = sps->vui;
  return v.nal_hrd_parameters_present_flag == 0 && v.vcl_hrd_parameters_present_flag != 0
             ? &v.vcl_hrd
             : &v.nal_hrd;
}

// Runs a body writer on a throwaway buffer and returns whole bytes. The body has to end byte
// aligned, otherwise the division drops the last partial byte. The 4 spare bytes leave room for
// the writer's word store.
template <typename Body>
int32_t measure(Body body) {
  uint8_t scratch[kScratchBytes + 4];
  BitWriter w{};
  bs_attach(&w, scratch);
  body(&w);
  return static_cast<int32_t>(bs_bits_written(&w) / 8);
}

// Packs two decimal digits into one byte: 59 gives 5 * 16 + 9 = 0x59. Values must stay below 100,
// which the time code ranges ensure.
uint8_t bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

// The length test comes before the comparison, so a short entry is never read past its end.
bool begins_with(const UserDataEntry* e, const char* tag, uint32_t at) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(tag));
  return e->data != nullptr && e->length >= at + n && std::memcmp(e->data + at, tag, n) == 0;
}

// The first entry from `e` on whose data begins with "UMID", any byte, then `tag`, and which
// holds the four bytes 9-12 after them.
const UserDataEntry* find_umid_item(const UserDataEntry* e, const char* tag) {
  for (; e != nullptr; e = e->next) {
    // The tag sits at bytes 5 to 8 and its data at 9 to 12, hence the minimum of 13 bytes.
    if (e->length >= 13 && begins_with(e, "UMID", 0) && begins_with(e, tag, 5)) return e;
  }
  return nullptr;
}

// Room check for writers whose owner recorded a capacity: a message that would not fit is not
// written. The word store needs 4 bytes beyond the data.
bool fits(const BitWriter* w, uint64_t bytes) {
  // A capacity of 0 means that none was recorded, and the check then passes for every size.
  if (w->capacity == 0) return true;
  return bs_bits_written(w) / 8 + bytes + 4 <= w->capacity;
}

// Upper bound of the NAL unit made from a payload of n bytes (emulation bytes, header, start
// code, trailing byte).
uint64_t unit_bound(uint64_t n) { return n + n / 2 + 16; }

// Ends the RBSP and wraps everything gathered in the payload writer, so messages that were pending
// share this unit. The reset afterwards lets the next message start a new RBSP. SEI units carry
// nal_ref_idc 0.
void close_unit(BitWriter* payload, BitWriter* out, const EncoderParams* p) {
  bs_write_trailing_bits(payload, kTrailingRbsp);
  const NalUnitDescriptor d{0, kNalSei, 0, static_cast<uint32_t>(p->AnnexB)};
  nal_write_unit(payload, out, &d);
  bs_reset(payload);
}

// Builds the 481-byte UMID block in `block`.
void build_umid_block(uint8_t* block, const CodingPicture* pic, const SeiContext* ctx) {
  const EncoderParams* p = ctx->params;
  // Bytes that are not assigned below keep the value 0xFF, among them those between the time code
  // and binary groups.
  std::memset(block, 0xFF, kUmidBlockBytes);
  std::memcpy(block, "UMID", 4);
  block[4] = 0x13;
  block[12] = 0x14;
  block[20] = 0x60;
  block[25] = sei_umid_class_code(p);
  if (const UserDataEntry* bin = find_umid_item(ctx->user_data, "BINA")) {
    block[14] = bin->data[9];
    block[15] = bin->data[10];
    block[17] = bin->data[11];
    block[18] = bin->data[12];
  }
  // A time code supplied in the user data wins over the computed one, and the early return keeps
  // it from being overwritten.
  if (const UserDataEntry* tc = find_umid_item(ctx->user_data, "TIME")) {
    block[6] = tc->data[9];
    block[7] = tc->data[10];
    block[9] = tc->data[11];
    block[10] = tc->data[12];
    return;
  }
  // The offset and display number count fields, so halving gives frames: field 101 with offset 0
  // belongs to frame 50.
  const uint32_t frames =
      static_cast<uint32_t>(p->PicNumOffset + pic->display_field_number) / 2u;
  const double rate = p->NumUnitsInTick > 0
                          ? static_cast<double>(p->TimeScale) / p->NumUnitsInTick
                          : 0.0;
  TimeCode t{};
  // Drop-frame counting is used only near 29.97 or 59.94; exact rates such as 30 or 25 stay on the
  // plain count even when the option is set.
  const bool drop =
      ((rate > 29 && rate < 30) || (rate > 59 && rate < 60)) && p->DropFrameTimecode != 0;
  if (drop) {
    sei_timecode_from_frames_drop(&t, frames, rate);
  } else {
    sei_timecode_from_frames(&t, frames, rate);
  }
  // The drop flag shares the byte with the BCD frame number. Drop-frame numbers stop at 29, or
  // 0x29, so bit 0x40 is free: frame 29 becomes 0x69.
  block[6] = static_cast<uint8_t>(bcd(t.frames) | (drop ? 0x40 : 0x00));
  block[7] = bcd(t.seconds);
  block[9] = bcd(t.minutes);
  block[10] = bcd(t.hours);
}

// The intra-class messages: the UMID block and the VANC block, each in its own SEI NAL unit,
// then zero bytes up to the fixed size of that part of the access unit. Returns false when a
// buffer is missing.
bool write_intra_class_user_data(BitWriter* payload, BitWriter* out, const CodingPicture* pic,
                                 const SeiContext* ctx, uint8_t* umid_buffer,
                                 uint8_t* vanc_buffer, int32_t* total) {
  const EncoderParams* p = ctx->params;
  const uint32_t budget = p->AvcIntraFormat <= 4 ? 9210u : 5114u;
  // The byte position before the first unit is kept because the padding at the end is measured
  // from here, start codes and headers included.
  const uint32_t start = bs_bits_written(out) / 8;
  if (umid_buffer == nullptr) return false;

  // Both messages go through the payload writer: it must hold the larger one.
  if (!fits(payload, 16 + 9216 + 16)) return false;
  // These records are local, so the UUID and pointers set here leave the caller's records alone.
  SeiRecords rec{};
  build_umid_block(umid_buffer, pic, ctx);
  sei_hex_to_bytes(kIntraClassUuid, rec.unregistered.uuid_iso_iec_11578);
  rec.unregistered.payload = umid_buffer;
  // The length covers the 16 UUID bytes plus the block, 16 + 481 = 497, because the body writer
  // counts the UUID as part of it.
  rec.unregistered.length = 16 + kUmidBlockBytes;
  sei_write_message(payload, ctx, &rec, 5, rec.unregistered.length);
  close_unit(payload, out, p);
  *total = 0;  // messages already pending went into this unit with it

  if (ctx->user_data != nullptr) {
    // The current entry is kept in the second buffer (it stands in for the VANC block of later
    // pictures without user data); the message carries the first VANC entry of the chain, or
    // else the current entry.
    const UserDataEntry* cur = ctx->user_data;
    if (vanc_buffer == nullptr) return false;
    // An entry that is larger than the budget or has no data is neither kept nor sent; the padding
    // below then fills its place.
    if (cur->length <= budget && cur->data != nullptr) {
      std::memcpy(vanc_buffer, cur->data, cur->length);
      const UserDataEntry* e = cur;
      for (const UserDataEntry* v = cur; v != nullptr; v = v->next) {
        if (begins_with(v, "VANC", 0)) {
          e = v;
          break;
        }
      }
      // The chosen entry can differ from the one whose length was just tested, so its own size is
      // checked against the payload writer.
      if (fits(payload, uint64_t{16} + e->length + 16)) {
        rec.unregistered.payload = e->data;
        rec.unregistered.length = e->length + 16;
        sei_write_message(payload, ctx, &rec, 5, rec.unregistered.length);
        close_unit(payload, out, p);
      }
    }
  } else {
    if (vanc_buffer == nullptr) return false;
    // Only the tag is rewritten; the rest of the buffer is sent with whatever an earlier picture
    // left in it, so the buffer has to persist between pictures.
    std::memcpy(vanc_buffer, "VANC", 4);
    rec.unregistered.payload = vanc_buffer;
    // Of the extra 20 bytes, 16 are the UUID and 4 the tag. For formats up to 4 the total is 5780,
    // of which 5764 come from the buffer.
    rec.unregistered.length = (p->AvcIntraFormat <= 4 ? 5760u : 2880u) + 20u;
    sei_write_message(payload, ctx, &rec, 5, rec.unregistered.length);
    close_unit(payload, out, p);
  }
  // The zeros go directly into the output, outside any NAL unit. If the units take 6300 bytes of a
  // 9210 budget, 2910 zeros follow; if they already reach the budget, none do.
  for (uint32_t n = bs_bits_written(out) / 8; n < start + budget; ++n) bs_write_byte(out, 0);
  return true;
}

}  // namespace

// ---- Time codes and helpers --------------------------------------------------------------

int32_t sei_hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Converts pairs of hex digits, ignoring an odd last one. With a null output it allocates the
// result and hands it to the caller; null comes back if that fails. The text must hold only hex
// digits, since the -1 for other characters would be mixed into the byte.
uint8_t* sei_hex_to_bytes(const char* text, uint8_t* out) {
  const size_t n = std::strlen(text) / 2;
  if (out == nullptr) {
    out = static_cast<uint8_t*>(mem_alloc_aligned(static_cast<uint32_t>(n)));
    if (out == nullptr) return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(sei_hex_digit_value(text[2 * i]) * 16 +
                                  sei_hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

// Euclid's algorithm. A zero argument gives 1 instead of the other number, so the result can
// always be used as a divisor.
uint32_t sei_gcd(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return 1;
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Splits a frame count into a non-drop time code. Rates from 50 up are labelled in frame pairs, so
// 59.94 halves n and counts to 30. At 25, n = 1530 gives frame 5 and 61 seconds, or 00:01:01:05.
// Hours wrap at 24.
void sei_timecode_from_frames(TimeCode* tc, uint32_t n, double rate) {
  uint32_t base;
  if (rate >= 50) {
    n /= 2;
    base = static_cast<uint32_t>(rate / 2 + 0.5);
  } else {
    base = rate > 0 ? static_cast<uint32_t>(rate + 0.5) : 0u;
  }
  // A zero or very low rate would otherwise lead to a division by zero.
  if (base < 1) base = 1;
  tc->drop_frame = 0;
  tc->frames = n % base;
  const uint32_t s = (n - tc->frames) / base;
  tc->seconds = s % 60;
  tc->minutes = (s / 60) % 60;
  tc->hours = (s / 3600) % 24;
}

// Drop-frame labels skip numbers 0 and 1 at each minute except every tenth. Ten minutes therefore
// hold 10 * 1800 - 9 * 2 = 17982 frames: the first minute has 1800 and the other nine 1798 each.
void sei_timecode_from_frames_drop(TimeCode* tc, uint32_t n, double rate) {
  if (rate >= 50) n /= 2;
  uint32_t minutes = 10 * (n / 17982);
  const uint32_t m = n % 17982;
  uint32_t label = m;
  if (m >= 1800) {
    minutes += 1;
    uint32_t k = 0;
    // Frame 1800 starts minute 1 with label 2. Frame 3598 starts minute 2: k = 1 and the label is
    // 3598 - 1800 - 1798 + 2 = 2, so the count again begins at frame 02.
    if (m >= 3598) {
      k = (m - 3598) / 1798 + 1;
      minutes += k;
    }
    label = m - 1800 - 1798 * k + 2;
  }
  tc->drop_frame = 1;
  tc->seconds = label / 30;
  tc->frames = label % 30;
  tc->minutes = minutes % 60;
  tc->hours = (minutes / 60) % 24;
}

// Fills the clock fields from a time in ticks, two to a frame. At 60000/1001 the base is 60, so
// tick 125 gives 2 seconds, frame 5 / 2 = 2, and one tick of time_offset for the odd remainder.
// Negative times count as 0.
void sei_fill_clock_timestamp(int32_t t, const SeqParameterSet* sps, PicTimingRecord* r) {
  const VuiParameters& v = sps->vui;
  const double rate =
      v.num_units_in_tick > 0 ? static_cast<double>(v.time_scale) / v.num_units_in_tick : 0.0;
  const uint32_t ticks = t < 0 ? 0u : static_cast<uint32_t>(t);
  uint32_t s;
  // Below about one tick per second the rounded base could reach 0, so the seconds come from a
  // direct division and no frame number is kept.
  if (rate > 0.99) {
    const uint32_t base = static_cast<uint32_t>(rate + 0.5);
    s = ticks / base;
    r->n_frames = static_cast<int32_t>((ticks % base) / 2);
  } else {
    r->n_frames = 0;
    s = rate > 0 ? static_cast<uint32_t>(ticks / rate + 0.5) : 0u;
  }
  r->seconds_value = static_cast<int32_t>(s % 60);
  r->minutes_value = static_cast<int32_t>((s / 60) % 60);
  r->hours_value = static_cast<int32_t>((s / 3600) % 24);
  r->seconds_flag = 1;
  // The hours are nested inside the minutes in the bitstream, so a nonzero hour forces the minutes
  // out even when they are 0, as at 01:00:05.
  r->minutes_flag = (r->minutes_value > 0 || r->hours_value > 0) ? 1 : 0;
  r->hours_flag = r->hours_value > 0 ? 1 : 0;
  r->time_offset = (ticks & 1u) != 0 ? v.num_units_in_tick : 0;
  r->ct_type = (sps->field_pictures != 0 || sps->mb_adaptive_frame_field_flag != 0) ? 1 : 0;
  r->nuit_field_based_flag = 1;
  r->counting_type = 1;
  r->full_timestamp_flag = 0;
  r->discontinuity_flag = 0;
  r->cnt_dropped_flag = 0;
  // The flags depend on pic_struct, which must therefore be set before this call.
  const int32_t n = num_clock_ts(r->pic_struct);
  for (int32_t i = 0; i < 3; ++i) r->clock_timestamp_flag[i] = i < n ? 1 : 0;
}

// Drop-frame form of the clock fields, applied only when the tick rate reduces to 60000/1001.
void sei_fill_clock_timestamp_drop(int32_t t, const SeqParameterSet* sps, PicTimingRecord* r) {
  const VuiParameters& v = sps->vui;
  const uint32_t units = static_cast<uint32_t>(v.num_units_in_tick);
  const uint32_t scale = static_cast<uint32_t>(v.time_scale);
  const uint32_t g = sei_gcd(scale, units >= 1002 ? (units & ~1u) : units);
  // The ratio is compared in lowest terms, so 120000/2002 with g = 2 also qualifies. Other rates
  // fall back to the plain count.
  if (units / g != 1001 || scale / g != 60000) {
    sei_fill_clock_timestamp(t, sps, r);
    return;
  }
  sei_fill_clock_timestamp(t, sps, r);  // the fields shared with the plain form
  const uint32_t ticks = t < 0 ? 0u : static_cast<uint32_t>(t);
  // Ticks are fields, so half of them are frames, which are then relabelled in ten-minute groups
  // of 17982.
  const uint32_t f = ticks / 2;
  const uint32_t m = f % 17982;
  uint32_t label = m;
  uint32_t k = 0;
  r->cnt_dropped_flag = 0;
  if (m >= 1800) {
    const uint32_t j = (m - 1800) / 1798;
    k = j + 1;
    label = m - 1800 - 1798 * j + 2;
    // Label 2 at this point marks the first frame after the two skipped numbers, the only one that
    // reports a drop. Tick 3600 is frame 1800: k = 1, label 2, hence 00:01:00:02 with the flag
    // set.
    r->cnt_dropped_flag = label == 2 ? 1 : 0;
  }
  r->seconds_value = static_cast<int32_t>(label / 30);
  r->n_frames = static_cast<int32_t>(label % 30);
  const uint32_t minutes = k + 10 * (f / 17982);
  r->minutes_value = static_cast<int32_t>(minutes % 60);
  r->hours_value = static_cast<int32_t>((minutes / 60) % 24);
  r->minutes_flag = (r->minutes_value > 0 || r->hours_value > 0) ? 1 : 0;
  r->hours_flag = r->hours_value > 0 ? 1 : 0;
  // Type 4 tells the decoder that frame counts 0 and 1 are skipped at the start of the minutes
  // that drop; the shared fill had set type 1, no dropping.
  r->counting_type = 4;
}

// The format indexes a table chosen by the video type; formats outside 0 to 9 and other video
// types yield 0.
uint8_t sei_umid_class_code(const EncoderParams* p) {
  const int32_t i = p->AvcIntraFormat;
  if (i < 0 || i > 9) return 0;
  if (p->VideoType == kVideoTypeIntraClass50) return kUmidClassCode18[i];
  if (p->VideoType == kVideoTypeIntraClass100) return kUmidClassCode19[i];
  return 0;
}

// ---- Bodies ------------------------------------------------------------------------------

uint32_t sei_write_buffering_period(BitWriter* w, const SeqParameterSet* sps,
                                    const BufferingPeriodRecord* r) {
  const uint32_t start = bs_bits_written(w);
  bs_write_ue_any(w, static_cast<uint32_t>(r->seq_parameter_set_id));
  const VuiParameters& v = sps->vui;
  // The NAL entries precede the VCL ones, and both loops read the same delay arrays. Each HRD uses
  // its own field length and CPB count.
  const HrdParameters* hrds[2] = {v.nal_hrd_parameters_present_flag ? &v.nal_hrd : nullptr,
                                  v.vcl_hrd_parameters_present_flag ? &v.vcl_hrd : nullptr};
  for (const HrdParameters* h : hrds) {
    if (h == nullptr) continue;
    const int32_t bits = h->initial_cpb_removal_delay_length_minus1 + 1;
    const int32_t last = h->cpb_cnt_minus1 < 31 ? h->cpb_cnt_minus1 : 31;
    for (int32_t i = 0; i <= last; ++i) {
      write_field(w, r->initial_cpb_removal_delay[i], bits);
      write_field(w, r->initial_cpb_removal_delay_offset[i], bits);
    }
  }
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  // The result is in bits, alignment included, as in the other body writers.
  return bs_bits_written(w) - start;
}

// Writes the timing body, whose layout follows the VUI of the sequence set: the delays appear only
// with an HRD, and pic_struct with its clocks only when the VUI announces them. A record never
// decides this by itself, because the decoder has just the VUI to go by.
uint32_t sei_write_pic_timing(BitWriter* w, const SeqParameterSet* sps, const PicTimingRecord* r) {
  const uint32_t start = bs_bits_written(w);
  const VuiParameters& v = sps->vui;
  if (v.nal_hrd_parameters_present_flag != 0 || v.vcl_hrd_parameters_present_flag != 0) {
    const HrdParameters* h = timing_hrd(sps);
    // With tick doubling the delays are written in units twice as long: a stored delay of 6 goes
    // out as 3.
    const int32_t div = v.tick_doubling_flag != 0 ? 2 : 1;
    write_field(w, r->cpb_removal_delay / div, h->cpb_removal_delay_length_minus1 + 1);
    write_field(w, r->dpb_output_delay / div, h->dpb_output_delay_length_minus1 + 1);
  }
  if (v.pic_struct_present_flag != 0) {
    write_field(w, r->pic_struct, 4);
    // A decoder takes time_offset_length from the NAL HRD when it is present, else from the VCL
    // HRD, and reads 24 bits when neither is present: the field is written with the width it
    // will be read with.
    int32_t offset_bits = 24;
    if (v.nal_hrd_parameters_present_flag != 0) {
      offset_bits = v.nal_hrd.time_offset_length;
    } else if (v.vcl_hrd_parameters_present_flag != 0) {
      offset_bits = v.vcl_hrd.time_offset_length;
    }
    const int32_t n = num_clock_ts(r->pic_struct);
    for (int32_t i = 0; i < n; ++i) {
      write_field(w, r->clock_timestamp_flag[i], 1);
      // A cleared flag is the whole entry; the decoder expects the next timestamp right after it.
      if (r->clock_timestamp_flag[i] == 0) continue;
      write_field(w, r->ct_type, 2);
      write_field(w, r->nuit_field_based_flag, 1);
      write_field(w, r->counting_type, 5);
      write_field(w, r->full_timestamp_flag, 1);
      write_field(w, r->discontinuity_flag, 1);
      write_field(w, r->cnt_dropped_flag, 1);
      write_field(w, r->n_frames, 8);
      // A full timestamp has all three values without flags. The short form nests them, so a
      // missing level ends the chain and the finer units always come first.
      if (r->full_timestamp_flag != 0) {
        write_field(w, r->seconds_value, 6);
        write_field(w, r->minutes_value, 6);
        write_field(w, r->hours_value, 5);
      } else {
        write_field(w, r->seconds_flag, 1);
        if (r->seconds_flag != 0) {
          write_field(w, r->seconds_value, 6);
          write_field(w, r->minutes_flag, 1);
          if (r->minutes_flag != 0) {
            write_field(w, r->minutes_value, 6);
            write_field(w, r->hours_flag, 1);
            if (r->hours_flag != 0) write_field(w, r->hours_value, 5);
          }
        }
      }
      write_field(w, r->time_offset, offset_bits);
    }
  }
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

// Writes the rectangle message. A set cancel flag ends it after that bit, since no offsets or
// repetition period follow in that case.
uint32_t sei_write_pan_scan_rect(BitWriter* w, const PanScanRecord* r) {
  const uint32_t start = bs_bits_written(w);
  bs_write_ue_any(w, r->pan_scan_rect_id);
  write_field(w, r->pan_scan_rect_cancel_flag, 1);
  if (r->pan_scan_rect_cancel_flag == 0) {
    // The count is limited to 0 to 2, at most three rectangles, and the limited value is also the
    // one written, so the loop matches what the decoder reads.
    const int32_t cnt = r->pan_scan_cnt_minus1 < 0 ? 0 : (r->pan_scan_cnt_minus1 > 2 ? 2 : r->pan_scan_cnt_minus1);
    bs_write_ue_any(w, static_cast<uint32_t>(cnt));
    for (int32_t i = 0; i <= cnt; ++i) {
      bs_write_se(w, r->left_offset[i]);
      bs_write_se(w, r->right_offset[i]);
      bs_write_se(w, r->top_offset[i]);
      bs_write_se(w, r->bottom_offset[i]);
    }
    bs_write_ue_any(w, static_cast<uint32_t>(r->pan_scan_rect_repetition_period));
  }
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

uint32_t sei_write_filler_payload(BitWriter* w, uint32_t bytes) {
  const uint32_t start = bs_bits_written(w);
  for (uint32_t i = 0; i < bytes; ++i) bs_write_byte(w, 0xFF);
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

// The length includes the country code and its extension byte, which are written from their own
// fields. With code 255 and length 10, two bytes come from the fields and eight from the data.
uint32_t sei_write_user_data_registered(BitWriter* w, const RegisteredUserDataRecord* r) {
  const uint32_t start = bs_bits_written(w);
  write_field(w, r->itu_t_t35_country_code, 8);
  uint32_t fixed = 1;
  if (r->itu_t_t35_country_code == 255) {
    write_field(w, r->itu_t_t35_country_code_extension_byte, 8);
    fixed = 2;
  }
  if (r->data != nullptr) {
    for (uint32_t i = fixed; i < r->length; ++i) bs_write_byte(w, r->data[i - fixed]);
  }
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

uint32_t sei_write_user_data_unregistered(BitWriter* w, const UnregisteredUserDataRecord* r) {
  const uint32_t start = bs_bits_written(w);
  for (uint8_t b : r->uuid_iso_iec_11578) bs_write_byte(w, b);
  if (r->payload != nullptr) {
    // The length includes the UUID, so the payload index starts 16 behind: length 20 writes 4
    // payload bytes.
    for (uint32_t i = 16; i < r->length; ++i) bs_write_byte(w, r->payload[i - 16]);
  }
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

uint32_t sei_write_recovery_point(BitWriter* w, const RecoveryPointRecord* r) {
  const uint32_t start = bs_bits_written(w);
  bs_write_ue_any(w, static_cast<uint32_t>(r->recovery_frame_cnt));
  write_field(w, r->exact_match_flag, 1);
  write_field(w, r->broken_link_flag, 1);
  write_field(w, r->changing_slice_group_idc, 2);
  bs_write_trailing_bits(w, kTrailingSeiPayload);
  return bs_bits_written(w) - start;
}

// ---- Prepare functions -------------------------------------------------------------------

int32_t sei_prepare_buffering_period(const CodingPicture* pic, const SeiContext* ctx,
                                     BufferingPeriodRecord* r) {
  r->seq_parameter_set_id = ctx->sps->seq_parameter_set_id;
  // Only the first CPB gets a delay here. Further CPBs are written from whatever the record holds,
  // which is zero after the clearing in sei_write_messages.
  r->initial_cpb_removal_delay[0] = pic->initial_cpb_removal_delay;
  r->initial_cpb_removal_delay_offset[0] = 0;
  r->payload_size = measure([&](BitWriter* w) { sei_write_buffering_period(w, ctx->sps, r); });
  return r->payload_size;
}

int32_t sei_prepare_pic_timing(const CodingPicture* pic, const SeiContext* ctx,
                               PicTimingRecord* r) {
  const EncoderParams* p = ctx->params;
  if ((pic->flags & kPicFrame) != 0) {
    r->pic_struct = pic->pic_struct;
  } else {
    // A single field is signalled as 1 for top and 2 for bottom; only frames take the stored
    // value.
    r->pic_struct = (pic->flags & kPicTopField) != 0 ? 1 : 2;
  }
  r->cpb_removal_delay = pic->cpb_removal_delay;
  r->dpb_output_delay = pic->dpb_output_delay;
  // Without timestamps the clock flags stay at the zero of the cleared record, and each clock then
  // costs a single 0 bit.
  if (p->WriteTS != 0) {
    const int32_t t = ctx->presentation_field + p->TimestampFieldOffset;
    if (p->DropFrameTimecode != 0) {
      sei_fill_clock_timestamp_drop(t, ctx->sps, r);
    } else {
      sei_fill_clock_timestamp(t, ctx->sps, r);
    }
  }
  r->payload_size = measure([&](BitWriter* w) { sei_write_pic_timing(w, ctx->sps, r); });
  return r->payload_size;
}

int32_t sei_prepare_pan_scan_rect(const SeiContext* ctx, PanScanRecord* r) {
  const int32_t type = ctx->params->VideoType;
  const bool dvd = type == 6 || type == 7 || type == 64;
  r->pan_scan_rect_id = dvd ? kPanScanIdDvd : 0u;
  r->pan_scan_rect_cancel_flag = 0;
  r->pan_scan_cnt_minus1 = 0;
  // A width of 34 macroblocks is 544 samples. The offsets are in sixteenths of a sample, so 32 and
  // -32 move each side in by 2 samples, leaving 540.
  if (dvd && (ctx->sps->pic_width_in_mbs_minus1 + 1) * 16 == 544) {
    r->left_offset[0] = 32;
    r->right_offset[0] = -32;
  }
  r->pan_scan_rect_repetition_period = 0;
  r->payload_size = measure([&](BitWriter* w) { sei_write_pan_scan_rect(w, r); });
  return r->payload_size;
}

// Uses just the first entry of the chain. A return of 0 means that there is nothing to send, which
// the caller tests before writing. The record points into the entry's data, so that must stay
// valid until the message is written.
int32_t sei_prepare_user_data_registered(const SeiContext* ctx, RegisteredUserDataRecord* r) {
  const UserDataEntry* e = ctx->user_data;
  if (e == nullptr || e->data == nullptr || e->length < 1) return 0;
  r->itu_t_t35_country_code = e->data[0];
  uint32_t fixed = 1;
  if (e->data[0] == 255) {
    // Code 255 announces an extension byte, so one byte alone is not enough.
    if (e->length < 2) return 0;
    r->itu_t_t35_country_code_extension_byte = e->data[1];
    fixed = 2;
  }
  r->data = e->data + fixed;
  r->length = e->length;
  return static_cast<int32_t>(e->length);  // byte-aligned body: no alignment bits follow
}

// The first 16 bytes of the entry are its UUID, so shorter entries are refused. Exactly 16 is
// accepted and gives a message with an empty payload.
int32_t sei_prepare_user_data_unregistered(const SeiContext* ctx, UnregisteredUserDataRecord* r) {
  const UserDataEntry* e = ctx->user_data;
  if (e == nullptr || e->data == nullptr || e->length < 16) return 0;
  std::memcpy(r->uuid_iso_iec_11578, e->data, 16);
  r->payload = e->data + 16;
  r->length = e->length;
  return static_cast<int32_t>(e->length);
}

// With all fields zero the body is 1 + 1 + 1 + 2 = 5 bits, which alignment brings to one byte.
int32_t sei_prepare_recovery_point(RecoveryPointRecord* r) {
  r->recovery_frame_cnt = 0;
  r->exact_match_flag = 0;
  r->broken_link_flag = 0;
  r->changing_slice_group_idc = 0;
  r->payload_size = measure([&](BitWriter* w) { sei_write_recovery_point(w, r); });
  return r->payload_size;
}

// ---- Messages ----------------------------------------------------------------------------

uint32_t sei_write_payload(BitWriter* w, const SeiContext* ctx, const SeiRecords* rec,
                           uint32_t type, uint32_t size) {
  // The size matters only to the filler message; the others take their length from the record. An
  // unlisted type writes no body.
  switch (type) {
    case 0: return sei_write_buffering_period(w, ctx->sps, &rec->buffering_period);
    case 1: return sei_write_pic_timing(w, ctx->sps, &rec->pic_timing);
    case 2: return sei_write_pan_scan_rect(w, &rec->pan_scan);
    case 3: return sei_write_filler_payload(w, size);
    case 4: return sei_write_user_data_registered(w, &rec->registered);
    case 5: return sei_write_user_data_unregistered(w, &rec->unregistered);
    case 6: return sei_write_recovery_point(w, &rec->recovery_point);
    default: return 0;
  }
}

void sei_write_message(BitWriter* w, const SeiContext* ctx, const SeiRecords* rec, uint32_t type,
                       uint32_t size) {
  // Type and size use the same code: a 0xFF byte for each full 255, then the remainder. Size 497
  // becomes FF F2, and 255 becomes FF 00, since the last byte has to be below 255.
  for (uint32_t v : {type, size}) {
    while (v >= 255) {
      bs_write_byte(w, 0xFF);
      v -= 255;
    }
    bs_write_byte(w, v);
  }
  sei_write_payload(w, ctx, rec, type, size);
}

int32_t sei_write_messages(BitWriter* payload, BitWriter* out, const CodingPicture* pic,
                           const SeiContext* ctx, uint32_t requested, uint8_t* umid_buffer,
                           uint8_t* vanc_buffer, int32_t force) {
  const EncoderParams* p = ctx->params;
  // A message must be both enabled in the parameters and requested for this picture.
  const uint32_t mask = static_cast<uint32_t>(p->SeiMessages) & requested;
  if (mask == 0) return 0;
  SeiRecords rec;
  // The prepare functions leave some fields unset and rely on this clearing.
  std::memset(&rec, 0, sizeof(rec));
  std::memset(rec.unregistered.uuid_iso_iec_11578, 0xFF, 16);
  bs_reset(payload);
  int32_t total = 0;

  // Writes one prepared message, alone in its unit with WriteSingleSEI.
  auto emit = [&](uint32_t type, int32_t size) {
    const uint64_t need = static_cast<uint64_t>(size) + 8;
    // Both writers are checked before anything is written, so a message that does not fit is left
    // out whole and later ones are still tried.
    if (!fits(payload, need) || !fits(out, unit_bound(need))) return;
    sei_write_message(payload, ctx, &rec, type, static_cast<uint32_t>(size));
    if (p->WriteSingleSEI != 0) {
      close_unit(payload, out, p);
    } else {
      // Only body bytes are counted, without the type and size bytes. With single units the total
      // stays 0, as nothing is left for the caller to wrap.
      total += size;
    }
  };

  // The buffering period comes first because the standard requires it at the head of the first SEI
  // unit. A forced call adds it whenever picture timing is selected, even if it was not requested
  // itself.
  if ((mask & kSeiBufferingPeriod) != 0 || (force != 0 && (mask & kSeiPicTiming) != 0)) {
    emit(0, sei_prepare_buffering_period(pic, ctx, &rec.buffering_period));
  }
  if ((mask & kSeiPicTiming) != 0) emit(1, sei_prepare_pic_timing(pic, ctx, &rec.pic_timing));
  if ((mask & kSeiPanScanRect) != 0) emit(2, sei_prepare_pan_scan_rect(ctx, &rec.pan_scan));
  if ((mask & kSeiUserDataRegistered) != 0) {
    const int32_t size = sei_prepare_user_data_registered(ctx, &rec.registered);
    if (size > 0) emit(4, size);
  }
  if ((mask & kSeiUserDataUnregistered) != 0) {
    if (is_intra_class(p->VideoType)) {
      // This path closes its own units and zeroes the total, so a recovery point emitted
      // afterwards begins a new RBSP.
      if (!write_intra_class_user_data(payload, out, pic, ctx, umid_buffer, vanc_buffer,
                                       &total)) {
        return 0;
      }
    } else {
      const int32_t size = sei_prepare_user_data_unregistered(ctx, &rec.unregistered);
      if (size > 0) emit(5, size);
    }
  }
  if ((mask & kSeiRecoveryPoint) != 0) {
    emit(6, sei_prepare_recovery_point(&rec.recovery_point));
  }
  // A positive total means that a finished RBSP waits in the payload writer, for the caller to
  // turn into a NAL unit.
  if (total > 0) bs_write_trailing_bits(payload, kTrailingRbsp);
  return total;
}
