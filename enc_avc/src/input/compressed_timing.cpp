/*
 * Takes the timing layout from a sequence parameter set and uses it to put a fresh time code into
 * the pic_timing messages of an SEI payload. pt_read_sps_timing has to fill a valid SpsTiming
 * first, since the widths of the pic_timing fields are known only from there. pt_rewrite_sei then
 * unescapes the payload into scratch, parses and repacks the message, and escapes the result back
 * over the input. Parsers test the bit reader's overrun flag after runs of reads, not after each
 * one. Between calls, only the pending flag in the caller's time code carries state.
 */
#include "input/compressed_timing.h"

#include <cstring>

#include "bitstream/bit_reader.h"

namespace {

// Odd codes are positive, even ones negative or zero: k = 3 gives 1 + 1 = 2, k = 4 gives -2. An
// overrun also returns 0, so callers must look at r->overrun to tell it from a coded 0.
int32_t read_se(BitReader* r) {
  const uint32_t k = bs_reader_read_ue(r);
  if (r->overrun != 0) return 0;
  // codeNum k maps to (-1)^(k+1) * ceil(k / 2).
  const uint32_t magnitude = k / 2u + (k & 1u);
  return (k & 1u) != 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
}

// Skips one scaling_list() of `size` entries.
void skip_scaling_list(BitReader* r, uint32_t size) {
  // Once next becomes 0 the stream holds no more deltas for this list, so the loop runs on without
  // reading. Example: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the whole list took
  // one code.
  int32_t last = 8;
  int32_t next = 8;
  for (uint32_t j = 0; j < size && r->overrun == 0; ++j) {
    if (next != 0) {
      const int32_t delta = read_se(r);
      // delta_scale lies in -128..127; anything else is no scaling list.
      if (delta < -128 || delta > 127) {
        // Setting the flag by hand makes a bad value fail like missing bytes: the list loop in
        // pt_read_sps_timing stops and its next overrun test returns false.
        r->overrun = 1;
        return;
      }
      // Adding 256 keeps the dividend positive, because % on a negative int would give a negative
      // result. With last = 8 and delta = -10 the result is 254.
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// hrd_parameters(): returns false on a value out of range.
bool read_hrd(BitReader* r, uint32_t* cpb_len, uint32_t* dpb_len, uint32_t* offset_len) {
  // The count is coded minus one and checked before the loop, so a corrupt value cannot drive it.
  const uint32_t cpb_cnt = bs_reader_read_ue(r) + 1u;
  if (r->overrun != 0 || cpb_cnt > 32) return false;
  bs_reader_skip(r, 8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && r->overrun == 0; ++i) {
    bs_reader_read_ue(r);  // bit_rate_value_minus1
    bs_reader_read_ue(r);  // cpb_size_value_minus1
    bs_reader_skip(r, 1);  // cbr_flag
  }
  // The two delay lengths are coded minus one, so a coded 23 means 24 bits. The time_offset length
  // is coded as it is and may be 0, in which case the parser and the packer both leave the field
  // out.
  bs_reader_skip(r, 5);  // initial_cpb_removal_delay_length_minus1
  *cpb_len = bs_reader_read(r, 5) + 1u;
  *dpb_len = bs_reader_read(r, 5) + 1u;
  *offset_len = bs_reader_read(r, 5);
  return r->overrun == 0;
}

// Number of clock timestamps that follow a pic_struct: one for a frame or single field, two for a
// field pair (3, 4), three with a repeated field (5, 6). Reserved values 9 to 15 give 0, which the
// parser rejects and the packer replaces by pic_struct 0.
uint32_t num_clock_ts(uint32_t pic_struct) {
  static const uint8_t kCount[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  return pic_struct < 9 ? kCount[pic_struct] : 0;
}

// Big-endian bit packing into a zeroed byte array.
struct BitPacker {
  uint8_t* out;
  uint32_t bit;
};

// Writes the low n bits, highest first. Zero bits only move the position, which is why the array
// must start zeroed, and the caller must provide the room. Example: value 5 in 3 bits at position
// 6 sets 0x02 in the first byte and 0x80 in the next.
void put_bits(BitPacker* p, uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (((value >> i) & 1u) != 0) p->out[p->bit >> 3] |= static_cast<uint8_t>(0x80u >> (p->bit & 7u));
    ++p->bit;
  }
}

// Reads a payloadType or payloadSize: a run of 0xFF worth 255 each and a final byte.
bool read_sei_number(const uint8_t* rbsp, uint32_t n, uint32_t* pos, uint32_t* value) {
  uint32_t v = 0;
  while (*pos < n && rbsp[*pos] == 0xFF) {
    // Ends a long run of 0xFF well before the 32-bit sum could wrap.
    if (v > 0x00FFFFFFu) return false;
    v += 255u;
    ++*pos;
  }
  if (*pos >= n) return false;
  v += rbsp[(*pos)++];
  *value = v;
  return true;
}

// The final byte must be below 255, because the reader ends at the first byte that is not 0xFF. So
// 255 becomes FF 00 and 300 becomes FF 2D.
uint32_t write_sei_number(uint8_t* out, uint32_t value) {
  uint32_t k = 0;
  while (value >= 255u) {
    out[k++] = 0xFF;
    value -= 255u;
  }
  out[k++] = static_cast<uint8_t>(value);
  return k;
}

}  // namespace

// The write index never passes the read index, which is what permits working in place. The zero
// count restarts after a dropped 03, so 00 00 03 00 00 03 01 gives 00 00 00 00 01.
uint32_t pt_unescape(const uint8_t* in, uint32_t n, uint8_t* out) {
  uint32_t zeros = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out[k++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return k;
}

// Dry run of pt_escape, which relies on it for its capacity check, so the insertion rule in both
// must change together. Example: 00 00 00 01 needs 5 bytes, as 00 00 03 00 01.
uint32_t pt_escaped_size(const uint8_t* rbsp, uint32_t n) {
  uint32_t zeros = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = rbsp[i];
    if (zeros >= 2 && b <= 3) {
      ++k;
      zeros = 0;
    }
    ++k;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return zeros != 0 ? k + 1 : k;
}

uint32_t pt_escape(const uint8_t* rbsp, uint32_t n, uint8_t* out, uint32_t capacity) {
  if (pt_escaped_size(rbsp, n) > capacity) return 0;
  uint32_t zeros = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = rbsp[i];
    if (zeros >= 2 && b <= 3) {
      out[k++] = 3;
      // The inserted 03 breaks the run of zeros; the current byte is then counted as the start of
      // a new one.
      zeros = 0;
    }
    out[k++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A unit may not end in a zero byte.
  if (zeros != 0) out[k++] = 3;
  return k;
}

// Fields are walked in stream order because most have variable length, and one wrong skip would
// shift everything after it. The result is cleared first and marked valid last, so an early return
// leaves valid at 0.
bool pt_read_sps_timing(const uint8_t* rbsp, uint32_t n, SpsTiming* t) {
  std::memset(t, 0, sizeof(*t));
  BitReader r;
  bs_reader_init(&r, rbsp, n);
  const uint32_t profile_idc = bs_reader_read(&r, 8);
  bs_reader_skip(&r, 16);  // constraint flags, level_idc
  const uint32_t sps_id = bs_reader_read_ue(&r);
  if (r.overrun != 0 || sps_id > 31) return false;
  switch (profile_idc) {
    // These profiles carry chroma format, bit depths and scaling lists here. For others the next
    // field follows the id directly, so a wrong entry in this list would misalign the rest of the
    // parse.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      const uint32_t chroma_format_idc = bs_reader_read_ue(&r);
      if (r.overrun != 0 || chroma_format_idc > 3) return false;
      if (chroma_format_idc == 3) bs_reader_skip(&r, 1);  // separate_colour_plane_flag
      bs_reader_read_ue(&r);  // bit_depth_luma_minus8
      bs_reader_read_ue(&r);  // bit_depth_chroma_minus8
      bs_reader_skip(&r, 1);  // qpprime_y_zero_transform_bypass_flag
      if (bs_reader_read(&r, 1) != 0) {
        // Six 4x4 lists come first, then two 8x8 lists, or six of them for 4:4:4.
        const uint32_t lists = chroma_format_idc == 3 ? 12 : 8;
        for (uint32_t i = 0; i < lists && r.overrun == 0; ++i) {
          if (bs_reader_read(&r, 1) != 0) skip_scaling_list(&r, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    default:
      break;
  }
  bs_reader_read_ue(&r);  // log2_max_frame_num_minus4
  const uint32_t poc_type = bs_reader_read_ue(&r);
  if (r.overrun != 0 || poc_type > 2) return false;
  // Type 0 adds one code, type 1 a flag, two offsets and a counted list of offsets, and type 2
  // nothing.
  if (poc_type == 0) {
    bs_reader_read_ue(&r);
  } else if (poc_type == 1) {
    bs_reader_skip(&r, 1);
    read_se(&r);
    read_se(&r);
    const uint32_t cycle = bs_reader_read_ue(&r);
    if (r.overrun != 0 || cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && r.overrun == 0; ++i) read_se(&r);
  }
  bs_reader_read_ue(&r);  // max_num_ref_frames
  bs_reader_skip(&r, 1);  // gaps_in_frame_num_value_allowed_flag
  bs_reader_read_ue(&r);  // pic_width_in_mbs_minus1
  bs_reader_read_ue(&r);  // pic_height_in_map_units_minus1
  if (bs_reader_read(&r, 1) == 0) bs_reader_skip(&r, 1);  // mb_adaptive_frame_field_flag
  bs_reader_skip(&r, 1);  // direct_8x8_inference_flag
  if (bs_reader_read(&r, 1) != 0) {
    for (int i = 0; i < 4; ++i) bs_reader_read_ue(&r);
  }
  uint32_t pic_struct_present = 0;
  uint32_t delays_present = 0;
  // Lengths when no HRD parameters are present (E.2.2: cpb and dpb delays absent, time_offset
  // of 24 bits).
  uint32_t cpb_len = 24, dpb_len = 24, offset_len = 24;
  if (bs_reader_read(&r, 1) != 0) {  // vui_parameters_present_flag
    if (bs_reader_read(&r, 1) != 0) {  // aspect_ratio_info_present_flag
      // 255 is the extended aspect ratio: an explicit 16-bit width and 16-bit height follow.
      if (bs_reader_read(&r, 8) == 255) bs_reader_skip(&r, 32);
    }
    if (bs_reader_read(&r, 1) != 0) bs_reader_skip(&r, 1);  // overscan
    if (bs_reader_read(&r, 1) != 0) {                       // video_signal_type_present_flag
      bs_reader_skip(&r, 4);
      if (bs_reader_read(&r, 1) != 0) bs_reader_skip(&r, 24);
    }
    if (bs_reader_read(&r, 1) != 0) {  // chroma_loc_info_present_flag
      bs_reader_read_ue(&r);
      bs_reader_read_ue(&r);
    }
    if (bs_reader_read(&r, 1) != 0) {  // timing_info_present_flag
      bs_reader_skip(&r, 32);  // num_units_in_tick
      bs_reader_skip(&r, 32);  // time_scale
      bs_reader_skip(&r, 1);   // fixed_frame_rate_flag
    }
    const uint32_t nal_hrd = bs_reader_read(&r, 1);
    if (r.overrun != 0) return false;
    if (nal_hrd != 0 && !read_hrd(&r, &cpb_len, &dpb_len, &offset_len)) return false;
    const uint32_t vcl_hrd = bs_reader_read(&r, 1);
    if (r.overrun != 0) return false;
    if (vcl_hrd != 0) {
      uint32_t c = 0, d = 0, o = 0;
      if (!read_hrd(&r, &c, &d, &o)) return false;
      // Both sets carry the same lengths in a conforming stream; the NAL set is used.
      if (nal_hrd == 0) {
        cpb_len = c;
        dpb_len = d;
        offset_len = o;
      }
    }
    // The flag is sent once if either HRD set is present, and the same condition decides whether
    // pic_timing begins with the two delays.
    if (nal_hrd != 0 || vcl_hrd != 0) {
      delays_present = 1;
      bs_reader_skip(&r, 1);  // low_delay_hrd_flag
    }
    pic_struct_present = bs_reader_read(&r, 1);
  }
  if (r.overrun != 0) return false;
  t->valid = 1;
  t->sps_id = sps_id;
  t->pic_struct_present = pic_struct_present;
  t->cpb_dpb_delays_present = delays_present;
  t->cpb_removal_delay_length = cpb_len;
  t->dpb_output_delay_length = dpb_len;
  t->time_offset_length = offset_len;
  return true;
}

// Fields the SPS rules out stay 0. Clock timestamps are stepped over only to prove the payload is
// complete; their values are not kept, since the packer writes new ones.
bool pt_parse_pic_timing(const uint8_t* payload, uint32_t size, const SpsTiming* sps,
                         PicTimingFields* fields) {
  std::memset(fields, 0, sizeof(*fields));
  BitReader r;
  bs_reader_init(&r, payload, size);
  if (sps->cpb_dpb_delays_present != 0) {
    fields->cpb_removal_delay = bs_reader_read(&r, sps->cpb_removal_delay_length);
    fields->dpb_output_delay = bs_reader_read(&r, sps->dpb_output_delay_length);
  }
  if (sps->pic_struct_present != 0) {
    fields->pic_struct = bs_reader_read(&r, 4);
    const uint32_t clocks = num_clock_ts(fields->pic_struct);
    if (clocks == 0) return false;
    for (uint32_t i = 0; i < clocks && r.overrun == 0; ++i) {
      if (bs_reader_read(&r, 1) == 0) continue;
      bs_reader_skip(&r, 2 + 1 + 5);  // ct_type, nuit_field_based_flag, counting_type
      const uint32_t full = bs_reader_read(&r, 1);
      bs_reader_skip(&r, 1 + 1 + 8);  // discontinuity, cnt_dropped, n_frames
      // The full form has seconds, minutes and hours together (17 bits). Otherwise each sits
      // behind its own flag, minutes only after seconds and hours only after minutes.
      if (full != 0) {
        bs_reader_skip(&r, 6 + 6 + 5);
      } else if (bs_reader_read(&r, 1) != 0) {
        bs_reader_skip(&r, 6);
        if (bs_reader_read(&r, 1) != 0) {
          bs_reader_skip(&r, 6);
          if (bs_reader_read(&r, 1) != 0) bs_reader_skip(&r, 5);
        }
      }
      if (sps->time_offset_length != 0) bs_reader_skip(&r, sps->time_offset_length);
    }
  }
  return r.overrun == 0;
}

// Example with 24-bit delays, pic_struct 0 and a 24-bit time_offset: 48 + 4 + 61 bits for the
// flagged timestamp make 113, and alignment brings that to 120 bits, or 15 bytes.
uint32_t pt_pack_pic_timing(uint8_t* payload, const CompressedTimeCode* tc, const SpsTiming* sps,
                            const PicTimingFields* kept) {
  std::memset(payload, 0, kPicTimingMaxBytes);
  BitPacker p{payload, 0};
  if (sps->cpb_dpb_delays_present != 0) {
    const uint32_t cl = sps->cpb_removal_delay_length;
    const uint32_t dl = sps->dpb_output_delay_length;
    // Shifting a 32-bit value by 32 is undefined in C++, so a full-width delay is passed without a
    // mask.
    put_bits(&p, cl < 32 ? kept->cpb_removal_delay & ((1u << cl) - 1u) : kept->cpb_removal_delay, cl);
    put_bits(&p, dl < 32 ? kept->dpb_output_delay & ((1u << dl) - 1u) : kept->dpb_output_delay, dl);
  }
  if (sps->pic_struct_present != 0) {
    const uint32_t pic_struct = num_clock_ts(kept->pic_struct) != 0 ? kept->pic_struct : 0;
    put_bits(&p, pic_struct, 4);
    const uint32_t clocks = num_clock_ts(pic_struct);
    for (uint32_t i = 0; i < clocks; ++i) {
      const uint32_t flag = i == 0 ? tc->clock_timestamp_flag & 1u : 0u;
      put_bits(&p, flag, 1);
      if (flag == 0) continue;
      put_bits(&p, tc->ct_type, 2);
      put_bits(&p, tc->nuit_field_based_flag, 1);
      put_bits(&p, tc->counting_type, 5);
      put_bits(&p, 1, 1);  // full_timestamp_flag
      put_bits(&p, tc->discontinuity_flag, 1);
      put_bits(&p, tc->cnt_dropped_flag, 1);
      put_bits(&p, tc->n_frames, 8);
      put_bits(&p, tc->seconds & 63u, 6);
      put_bits(&p, tc->minutes & 63u, 6);
      put_bits(&p, tc->hours & 31u, 5);
      if (sps->time_offset_length != 0) put_bits(&p, 0, sps->time_offset_length);
    }
  }
  // SEI payload alignment: a one bit and zero bits to the byte end when not aligned.
  if ((p.bit & 7u) != 0) {
    put_bits(&p, 1, 1);
    // The array was zeroed, so moving the position is enough to write the zero bits.
    p.bit = (p.bit + 7u) & ~7u;
  }
  return p.bit >> 3;
}

// All work happens in scratch: the unescaped payload first, the kept messages after it. The
// payload and tc->pending change only once the outcome is settled, so each kSeiLeftAlone return
// leaves both as they were.
uint32_t pt_rewrite_sei(uint8_t* payload, uint32_t size, uint32_t room, const SpsTiming* sps,
                        CompressedTimeCode* tc, uint8_t* scratch, uint32_t* new_size) {
  *new_size = size;
  if (sps == nullptr || sps->valid == 0) return kSeiLeftAlone;
  uint8_t* rbsp = scratch;
  const uint32_t n = pt_unescape(payload, size, rbsp);
  uint8_t* out = scratch + size;
  uint32_t k = 0;
  uint32_t pos = 0;
  bool pending = tc->pending != 0;
  // more_rbsp_data(): anything before the final rbsp_trailing_bits byte.
  while (pos < n && !(pos + 1 == n && rbsp[pos] == 0x80)) {
    uint32_t type = 0, msg_size = 0;
    if (!read_sei_number(rbsp, n, &pos, &type) || !read_sei_number(rbsp, n, &pos, &msg_size)) {
      return kSeiLeftAlone;
    }
    // Compared by subtraction, as pos + msg_size could wrap for a huge size; pos is at most n
    // here.
    if (msg_size > n - pos) return kSeiLeftAlone;
    const uint8_t* body = rbsp + pos;
    pos += msg_size;
    // Only the first pic_timing matches; a later one, or one met with nothing pending, falls
    // through both branches and is dropped.
    if (type == 1 && pending) {
      pending = false;
      if (sps->pic_struct_present == 0) {
        // No clock timestamp can be carried: the message stays as it is.
        k += write_sei_number(out + k, type);
        k += write_sei_number(out + k, msg_size);
        std::memcpy(out + k, body, msg_size);
        k += msg_size;
        continue;
      }
      PicTimingFields kept;
      if (!pt_parse_pic_timing(body, msg_size, sps, &kept)) return kSeiLeftAlone;
      uint8_t fresh[kPicTimingMaxBytes];
      const uint32_t fresh_size = pt_pack_pic_timing(fresh, tc, sps, &kept);
      k += write_sei_number(out + k, 1);
      k += write_sei_number(out + k, fresh_size);
      std::memcpy(out + k, fresh, fresh_size);
      k += fresh_size;
    } else if (type == 0) {
      // buffering_period: the HRD of the stream's SPS needs it beside the kept delays.
      k += write_sei_number(out + k, type);
      k += write_sei_number(out + k, msg_size);
      std::memcpy(out + k, body, msg_size);
      k += msg_size;
    }
  }
  // Nothing was kept, as with a payload of user data only. A pic_timing that clears pending also
  // writes bytes, so pending is unchanged here.
  if (k == 0) {
    tc->pending = pending ? 1 : 0;
    *new_size = 0;
    return kSeiRemoved;
  }
  out[k++] = 0x80;  // rbsp_trailing_bits
  // pt_escape checks the size before it writes, so a result that does not fit leaves the unit
  // untouched.
  const uint32_t written = pt_escape(out, k, payload, room);
  // k is at least 1 by now, so 0 can only mean that the result did not fit. The time code then
  // stays pending for a later SEI unit.
  if (written == 0) return kSeiLeftAlone;
  tc->pending = pending ? 1 : 0;
  *new_size = written;
  return kSeiRewritten;
}
