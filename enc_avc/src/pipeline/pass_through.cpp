/*
 * Edits a pre-coded access unit in its own buffer and appends it to the output.
 * pt_copy_precoded_au first writes the delimiter and, where needed, the parameter sets, then walks
 * the unit from start code to start code, changing slices and SEI items in place, and appends the
 * unit's bytes as its last step. The cursor helpers move *pos only when they succeed.
 * ctx->pass_through_words carries the slice id from one unit to the next, and cmd->length shrinks
 * whenever bytes are taken off the front.
 */
#include "pipeline/pass_through.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/analysis_context.h"
#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sei_writer.h"
#include "bitstream/sps_writer.h"
#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "pipeline/access_unit.h"

namespace {

constexpr uint8_t kUmidUuid[16] = {0xF7, 0x49, 0x3E, 0xB3, 0xD4, 0x00, 0x47, 0x96,
                                   0x86, 0x86, 0xC9, 0x70, 0x7B, 0x64, 0x37, 0x2A};

// Accepts the four-byte start code only. The sum is formed in 64 bits so that an index near the
// top of the 32-bit range cannot wrap past the bounds check.
bool start_code_at(const uint8_t* u, uint32_t n, uint32_t i) {
  return uint64_t(i) + 4 <= n && u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 0 && u[i + 3] == 1;
}

// The NAL type after the start code at i, or -1 when the unit ends there.
int32_t nal_type_at(const uint8_t* u, uint32_t n, uint32_t i) {
  return start_code_at(u, n, i) && uint64_t(i) + 5 <= n ? int32_t(u[i + 4] & 31) : -1;
}

// Reads bits of raw bytes [begin, end); a read past the end marks the reader failed.
struct RawBits {
  const uint8_t* u;
  uint64_t bit;  // absolute bit position
  uint64_t end_bit;
  bool failed;
  // Takes bits from the most significant end of each byte. Emulation prevention bytes are read
  // like any others, so the values are right only where none come before them.
  uint32_t read(int32_t count) {
    uint32_t v = 0;
    for (int32_t k = 0; k < count; ++k) {
      if (bit >= end_bit) {
        failed = true;
        return 0;
      }
      v = (v << 1) | ((u[bit >> 3] >> (7 - (bit & 7))) & 1u);
      ++bit;
    }
    return v;
  }
  // Exp-Golomb code: count the zeros, then add as many bits to 2^zeros - 1. For 00110 there are
  // two zeros, the bits after the 1 are 10, and the value is 3 + 2 = 5. More than 31 zeros fail
  // the reader, which keeps the shift below within 32 bits.
  uint32_t ue() {
    int32_t zeros = 0;
    while (!failed && read(1) == 0) {
      if (++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    if (failed) return 0;
    return (zeros == 0 ? 0u : ((1u << zeros) - 1u + read(zeros)));
  }
};

// Whether bytes [from, to) hold a sequence 00 00 0x with x <= 3 (inside a NAL unit only 00 00 03
// may stand, as an emulation prevention byte).
bool has_zero_run(const uint8_t* u, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i + 2 < to; ++i)
    if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] <= 3) return true;
  return false;
}

}  // namespace

int32_t pt_expect_start_code(const uint8_t* u, uint32_t n, uint32_t* pos) {
  if (!start_code_at(u, n, *pos)) return 1;
  *pos += 4;
  return 0;
}

// Assumes the six-byte form: start code, header byte and one payload byte.
int32_t pt_skip_aud(const uint8_t* u, uint32_t n, uint32_t* pos) {
  if (nal_type_at(u, n, *pos) != 9 || uint64_t(*pos) + 6 > n) return 1;
  *pos += 6;
  return 0;
}

int32_t pt_match_sei_uuid(const uint8_t* u, uint32_t n, uint32_t* pos) {
  if (uint64_t(*pos) + 16 > n || std::memcmp(u + *pos, kUmidUuid, 16) != 0) return 0;
  *pos += 16;
  return 1;
}

int32_t pt_find_umid_payload(const uint8_t* u, uint32_t n, uint32_t* pos, int32_t* found) {
  *found = 0;
  uint32_t i = *pos + 2;  // header byte and payloadType
  uint32_t size = 0;
  // The payload size is a sum of bytes, where each FF adds 255 and the first other byte ends it. A
  // size of 497 is thus stored as FF F2, 255 + 242.
  while (i < n && u[i] == 0xFF) {
    size += 255;
    ++i;
  }
  if (i >= n) return 0;
  size += u[i++];
  // Another size is an ordinary SEI message and no error. From here on the size has matched, so a
  // missing UUID or tag makes the whole unit unacceptable.
  if (size != 497) return 0;
  if (!pt_match_sei_uuid(u, n, &i)) return 1;
  if (uint64_t(i) + 4 > n || std::memcmp(u + i, "UMID", 4) != 0) return 1;
  *pos = i + 4;
  *found = 1;
  return 0;
}

uint32_t pt_map_idr_pic_id(uint32_t value) {
  switch (value) {
    case 3:
      return 5;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      return 0;
  }
}

// Reuses and resets the shared header writer, so anything built there earlier must already have
// been appended.
void pt_write_aud(AccessUnitContext* ctx) {
  BitWriter* hw = ctx->header_writer;
  bs_reset(hw);
  bs_write_bits(hw, 0, 3);  // primary_pic_type 0
  bs_write_trailing_bits(hw, kTrailingRbsp);
  au_append_unit(ctx, hw, 0, kNalAccessUnitDelimiter, 0);
}

// Rewrites an eight-byte item in place: frames in byte 2, seconds in 3, minutes in 5 and hours in
// 6, each in BCD. The bits outside the digit masks hold flags, which are kept or moved.
int32_t pt_restamp_timecode(AccessUnitContext* ctx, const CodingPicture* pic, uint8_t* u,
                            uint32_t n, uint32_t* pos) {
  const uint32_t at = *pos;
  if (uint64_t(at) + 8 > n || u[at] != 0x13) return 1;
  const EncoderParams* p = ctx->analysis->params;
  double r = p->NumUnitsInTick != 0 ? double(p->TimeScale) / double(p->NumUnitsInTick) : 0.0;
  // A missing or unusable rate becomes 1, so the time code functions are not handed a zero or
  // infinite rate.
  if (!std::isfinite(r) || r <= 1.0) r = 1.0;
  const bool family25 = r == 25.0 || r == 50.0 || r == 100.0;
  // Two display fields make one time code frame: with no offset, fields 14 and 15 both give frame
  // 7.
  const uint32_t frames = (uint32_t(p->PicNumOffset) + uint32_t(pic->display_field_number)) / 2;
  TimeCode tc{};
  if (((r > 29 && r < 30) || (r > 59 && r < 60)) && p->DropFrameTimecode) {
    sei_timecode_from_frames_drop(&tc, frames, r);
  } else {
    sei_timecode_from_frames(&tc, frames, r);
  }
  // Puts the tens in the high nibble and the units in the low one, so 37 becomes 0x37.
  auto bcd = [](uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
  uint8_t* it = u + at;
  it[2] = uint8_t((it[2] & 0xC0) | (bcd(tc.frames) & 0x3F));
  it[3] = uint8_t((it[3] & 0x80) | (bcd(tc.seconds) & 0x7F));
  const uint8_t old5 = it[5], old6 = it[6];
  // The flag bits of bytes 5 and 6 sit in different places for the two rate families. For 25, 50
  // and 100, old bit 6 of the minutes byte moves to bit 7 (0x40 becomes 0x80). For other rates,
  // bits 7 and 6 of the hours byte change places.
  if (family25) {
    it[5] = uint8_t(((old5 << 1) & 0x80) | (bcd(tc.minutes) & 0x7F));
    it[6] = uint8_t((old6 & 0xC0) | (bcd(tc.hours) & 0x3F));
  } else {
    it[5] = uint8_t((old5 & 0x80) | (bcd(tc.minutes) & 0x7F));
    it[6] = uint8_t(((old6 << 1) & 0x80) | ((old6 >> 1) & 0x40) | (bcd(tc.hours) & 0x3F));
  }
  *pos = at + 8;
  return 0;
}

// Changes cmd->bytes and cmd->length as it goes, even on paths that end in failure, so the
// caller's buffer must be writable and is not the original unit afterwards.
int32_t pt_copy_precoded_au(AccessUnitContext* ctx, CodingPicture* pic) {
  PassThroughCommand* cmd = ctx->precoded_unit;
  if (cmd == nullptr || cmd->bytes == nullptr) return 1;
  uint8_t* u = cmd->bytes;
  uint32_t n = cmd->length;
  const EncoderParams* p = ctx->analysis->params;
  const SeqParameterSet* sps = ctx->analysis->sps;
  bs_reset(ctx->header_writer);
  bs_reset(ctx->output);
  uint32_t pos = 0;
  // A delimiter found at the front stays part of the unit and is passed on with it; one is written
  // only when the unit has none.
  const bool had_aud = pt_skip_aud(u, n, &pos) == 0;
  if (!had_aud) pt_write_aud(ctx);
  if (!start_code_at(u, n, pos)) return 1;
  const bool first = pic->decode_field_number == 0;
  if (first && nal_type_at(u, n, pos) != 7) {
    // The delimiter must stand before the parameter sets in the output. The unit's own one is
    // therefore cut off its front and a new one written ahead of the sets.
    if (had_aud) {
      std::memmove(u, u + 6, n - 6);
      n -= 6;
      cmd->length = n;
      pos = 0;
      pt_write_aud(ctx);
    }
    if (!start_code_at(u, n, pos)) return 1;
    BitWriter* hw = ctx->header_writer;
    BitWriter* o = ctx->output;
    bs_reset(hw);
    sps_write(hw, sps);
    au_append_unit(ctx, hw, 3, kNalSps, 0);
    au_pad_output(ctx, 256);
    // The second padding target counts from the output size reached here, so the PPS and its
    // padding together take 256 bytes.
    const int32_t before = int32_t(bs_bits_written(o) / 8);
    bs_reset(hw);
    pps_write(hw, sps, ctx->analysis->pps);
    au_append_unit(ctx, hw, 3, kNalPps, 0);
    au_pad_output(ctx, before + 256);
    bs_reset(hw);
    if (nal_write_filler_data(hw, 6, uint32_t(p->AnnexB != 0)) > 0)
      au_append_unit(ctx, hw, 0, kNalFillerData, 0);
  }
  // Scan the unit's NAL units.
  const int32_t field_flag = sps->frame_mbs_only_flag ? 0 : 1;
  int32_t idr_slices = 0;
  uint32_t i = pos;
  while (uint64_t(i) + 5 <= n) {
    if (!start_code_at(u, n, i)) {
      ++i;
      continue;
    }
    const uint32_t h = i + 4;
    const int32_t type = u[h] & 31;
    if (type == 5) {
      // A unit with forbidden_zero_bit set is not passed on, and that is a failure.
      if (u[h] & 0x80) return 1;
      RawBits b{u, uint64_t(h + 1) * 8, uint64_t(n) * 8, false};
      b.ue();  // first_mb_in_slice
      b.ue();  // slice_type
      b.ue();  // pic_parameter_set_id
      b.read(4);  // frame_num
      if (field_flag) b.read(1);
      const uint64_t id_bit = b.bit;
      const uint32_t id = b.ue();
      const uint64_t id_end = b.bit;
      uint32_t carried = id;
      // The ids 3, 4 and 5 all have five-bit codes, so one can replace another without moving the
      // bits behind it. The first picture and slices from the eleventh on keep their id.
      if (!b.failed && !first && idr_slices < 10 && id >= 3 && id <= 5 && id_end - id_bit == 5) {
        // Until an id has been recorded, a repeat means the value before this picture's idr_pic_id
        // in the cycle. Afterwards it means the same id as the one recorded.
        const bool match = ctx->pass_through_words[0] == 0
                               ? id == pt_map_idr_pic_id(pic->idr_pic_id)
                               : id == uint32_t(ctx->pass_through_words[1]);
        const uint32_t first_byte = uint32_t(id_bit >> 3), last_byte = uint32_t((id_end - 1) >> 3);
        // Raw bit positions are payload positions only while no emulation byte precedes them,
        // and the edit must not form a start-code prefix.
        if (match && !has_zero_run(u, h + 1, std::min(n, last_byte + 3))) {
          uint8_t saved[2] = {u[first_byte], last_byte < n ? u[last_byte] : uint8_t(0)};
          // The new id is the one before the old in the cycle: id 3 becomes 5, so the code is 4 |
          // 2 = 00110.
          const uint32_t code = 0x4u | (pt_map_idr_pic_id(id) - 3);  // 00100, 00101, 00110
          // Written bit by bit because the five bits may lie across two bytes.
          for (int32_t k = 0; k < 5; ++k) {
            const uint64_t bit = id_bit + uint64_t(k);
            uint8_t& byte = u[bit >> 3];
            const uint8_t mask = uint8_t(0x80u >> (bit & 7));
            byte = ((code >> (4 - k)) & 1u) ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
          }
          // A forbidden run can begin two bytes before the edited ones or end two bytes after
          // them, so the check covers both sides. If one has formed, the old bytes go back and the
          // old id is carried.
          const uint32_t from = first_byte >= 2 ? first_byte - 2 : 0;
          if (has_zero_run(u, std::max(from, h + 1), std::min(n, last_byte + 3))) {
            u[first_byte] = saved[0];
            u[last_byte] = saved[1];
          } else {
            carried = pt_map_idr_pic_id(id);
          }
        }
      }
      ++idr_slices;
      // Recorded at the tenth IDR slice, with the id that slice really ends up with. A unit with
      // fewer slices leaves the previous record as it was.
      if (idr_slices == 10) {
        ctx->pass_through_words[0] = 1;
        ctx->pass_through_words[1] = int32_t(carried);
      }
    } else if (type == 6) {
      uint32_t cur = h;
      int32_t found = 0;
      if (pt_find_umid_payload(u, n, &cur, &found) != 0) return 1;
      if (found && cur < n && u[cur] == 0x13) {
        if (pt_restamp_timecode(ctx, pic, u, n, &cur) != 0) return 1;
        // Looks at up to six more eight-byte items behind the time code. Blanking overwrites the
        // tag and the six bytes after it; the eighth byte stays.
        for (int32_t k = 0; k < 6 && uint64_t(cur) + 8 <= n; ++k, cur += 8) {
          const uint8_t tag = u[cur];
          if (tag == 0x14 || tag == 0x62 || tag == 0x63 || tag == 0x64)
            std::memset(u + cur, 0xFF, 7);
        }
      }
    } else if (type == 7) {
      if (first) {
        // The next start code must come 250 bytes after that of the SPS. Behind a six-byte
        // delimiter this is offset 256 of the unit.
        uint32_t at = h + 246;
        if (!start_code_at(u, n, at)) return 1;
        if (nal_type_at(u, n, at) == 8) {
          // The PPS and its zero bytes fill 256 bytes: the next start code stands 252 bytes
          // behind the PPS header byte (offset 512 of the block).
          at += 4 + 252;
          if (!start_code_at(u, n, at)) return 1;
          // The filler closes the block: its header and payload byte follow the start code.
          if (nal_type_at(u, n, at) == 12) at += 4 + 2;
        }
        i = at;
        continue;
      }
      // On later pictures the delimiter and parameter block are removed together: 512 bytes plus
      // the six of the filler make 518. As the delimiter goes with them, a new one is written and
      // the scan starts again at the front.
      if (!(start_code_at(u, n, 0) && nal_type_at(u, n, 0) == 9 && i == 6 && n >= 518)) return 1;
      std::memmove(u, u + 518, n - 518);
      n -= 518;
      cmd->length = n;
      pt_write_aud(ctx);
      i = 0;
      continue;
    } else if (type == 9) {
      // The scan starts behind any leading delimiter, so another one means that a second access
      // unit follows.
      return 1;
    }
    i = h + 1;
  }
  return au_append_bytes(ctx, u, n) ? 0 : 1;
}
