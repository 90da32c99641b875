/*
 * Cuts an H.264 byte stream, fed in pieces, into units that normally end with a slice, and either
 * hands them out as bytes (mode 1) or passes them to a decoder loaded on demand (mode 0).
 * pt_feed_bytes drives this: the splitter appends to the current one of two buffers, a finished
 * NAL unit is kept, re-written or dropped by its type, and a slice closes the unit. The caller
 * looks at the state after a call and feeds again what was not consumed. In mode 1, SEI units are
 * re-written with the latest SPS timing and a time code that follows the picture count. A failure
 * is final.
 */
#include "input/compressed_input.h"

#include <cstring>
#include <new>

#include "bitstream/bit_reader.h"
#include "common/aligned_alloc.h"

namespace {

// Room a new NAL unit needs in its buffer: 00 00 01 and the header byte.
constexpr uint32_t kNalPrefixBytes = 4;

// Passes consumed through so that pt_feed_bytes can record the error and return in one statement.
// The failed state is sticky, as pt_feed_bytes then refuses further input.
size_t fail(CompressedInput* in, uint32_t error, size_t consumed) {
  in->state = kCompressedFailed;
  in->error = error;
  return consumed;
}

// The old block is freed before the new one is requested, so earlier scratch contents are lost on
// growth. After a failed allocation the capacity is 0, which keeps it in step with the null
// pointer.
bool grow_scratch(CompressedInput* in, uint32_t need) {
  if (need <= in->scratch_capacity) return true;
  mem_free_aligned(in->scratch);
  in->scratch = static_cast<uint8_t*>(mem_alloc_aligned(need));
  in->scratch_capacity = in->scratch != nullptr ? need : 0;
  return in->scratch != nullptr;
}

// Reads first_mb_in_slice, slice_type and pic_parameter_set_id from the start of a slice
// payload; false when they are not all there or out of range.
bool read_slice_start(const uint8_t* payload, uint32_t n, uint32_t* first_mb) {
  uint8_t head[16];
  // Sixteen escaped bytes are enough: slice_type up to 9 takes at most 7 bits and
  // pic_parameter_set_id up to 255 at most 17, which leaves ample room for first_mb_in_slice. For
  // example, 88 80 reads as 0, 7 and 0.
  const uint32_t m = pt_unescape(payload, n < sizeof(head) ? n : sizeof(head), head);
  BitReader r;
  bs_reader_init(&r, head, m);
  *first_mb = bs_reader_read_ue(&r);
  const uint32_t slice_type = bs_reader_read_ue(&r);
  const uint32_t pps_id = bs_reader_read_ue(&r);
  // An overrun shows that the payload ended inside one of the three values. first_mb has been
  // written by then even when the result is false.
  return r.overrun == 0 && slice_type <= 9 && pps_id <= 255;
}

// Decode mode: a unit is closed; load the decoder on first use and feed it the unit.
void decode_unit(CompressedInput* in) {
  if (in->decoder.decoder == nullptr && pt_load_decoder(&in->decoder, in->decoder_directory) != 0) {
    fail(in, kCompressedDecoderFailed, 0);
    return;
  }
  UnitBuffer* u = &in->units[in->current];
  // read_pos lives in the unit buffer, so a repeated call for the same unit goes on with the
  // position the decoder step left there.
  const int32_t step = pt_decode_step(&in->decoder, u->bytes, u->used, &u->read_pos);
  if (step < 0) {
    fail(in, kCompressedDecoderFailed, 0);
    return;
  }
  // Non-negative step results are used directly as the input's state, so the two sets of values
  // must agree.
  in->state = step;
}

// Only marks the buffer as finished; the switch to the other buffer waits for the next feed, so
// the caller can still read this unit through pt_unit_bytes.
void close_unit(CompressedInput* in) {
  in->new_unit = 1;
  if (in->mode == 1) {
    in->state = kCompressedUnitReady;
  } else {
    decode_unit(in);
  }
}

// Re-writes the SEI NAL unit just completed; false when memory runs short.
bool restamp_sei(CompressedInput* in) {
  UnitBuffer* u = &in->units[in->current];
  uint8_t* payload = u->bytes + in->nal_start + kNalPrefixBytes;
  const uint32_t size = u->used - in->nal_start - kNalPrefixBytes;
  if (!grow_scratch(in, 2 * size + 2 * kPicTimingMaxBytes)) return false;
  // The room runs from the payload start to the end of the buffer, since the new payload
  // overwrites the old one and may be longer.
  const uint32_t room = u->capacity - in->nal_start - kNalPrefixBytes;
  uint32_t new_size = size;
  switch (pt_rewrite_sei(payload, size, room, &in->sps, &in->time_code, in->scratch, &new_size)) {
    case kSeiRewritten:
      u->used = in->nal_start + kNalPrefixBytes + new_size;
      break;
    case kSeiRemoved:
      // Nothing is left of it; an empty filler unit here, ahead of the picture's first slice,
      // would break the order of NAL units, so the unit goes.
      u->used = in->nal_start;
      break;
    default:
      break;
  }
  return true;
}

// Takes the timing from the SPS just completed; when it cannot be read, the values of the previous
// SPS stay in force. False means that memory ran short. The extra byte requested keeps an empty
// payload from passing grow_scratch with no block allocated.
bool read_sps(CompressedInput* in) {
  UnitBuffer* u = &in->units[in->current];
  const uint8_t* payload = u->bytes + in->nal_start + kNalPrefixBytes;
  const uint32_t size = u->used - in->nal_start - kNalPrefixBytes;
  if (!grow_scratch(in, size + 1)) return false;
  const uint32_t n = pt_unescape(payload, size, in->scratch);
  SpsTiming t;
  if (pt_read_sps_timing(in->scratch, n, &t)) in->sps = t;
  return true;
}

void release(CompressedInput* in) {
  pt_unload_decoder(&in->decoder);
  for (UnitBuffer& u : in->units) mem_free_aligned(u.bytes);
  mem_free_aligned(in->scratch);
  delete[] in->decoder_directory;
  delete in;
}

}  // namespace

// Returns null when memory runs short. The object is value-initialised and the decoder record set
// up before the first buffer is allocated, so release can take down a half-built input. The
// directory string is copied, so the caller need not keep it.
CompressedInput* pt_create_input(const CompressedInputParams* params) {
  auto* in = new (std::nothrow) CompressedInput{};
  if (in == nullptr) return nullptr;
  pt_decoder_init(&in->decoder);
  pt_splitter_init(&in->splitter);
  in->mode = (params->mode & 1u) != 0 ? 1 : 0;
  in->frame_count = params->first_frame_count < 0 ? 0u : static_cast<uint32_t>(params->first_frame_count);
  in->rate_numerator = params->rate_numerator;
  in->rate_denominator = params->rate_denominator;
  // A zero in either term would make the time code divide by zero, so the whole rate falls back to
  // 25/1.
  if (in->rate_numerator == 0 || in->rate_denominator == 0) {
    in->rate_numerator = 25;
    in->rate_denominator = 1;
  }
  const uint32_t capacity = params->unit_capacity != 0 ? params->unit_capacity : kCompressedUnitCapacity;
  for (UnitBuffer& u : in->units) {
    u.bytes = static_cast<uint8_t*>(mem_alloc_aligned(capacity));
    if (u.bytes == nullptr) {
      release(in);
      return nullptr;
    }
    u.capacity = capacity;
  }
  if (params->decoder_directory != nullptr) {
    const size_t n = std::strlen(params->decoder_directory);
    in->decoder_directory = new (std::nothrow) char[n + 1];
    if (in->decoder_directory == nullptr) {
      release(in);
      return nullptr;
    }
    std::memcpy(in->decoder_directory, params->decoder_directory, n + 1);
  }
  pt_reset_timecode(in);
  return in;
}

// Derives the time code from the picture count alone, so rounding errors do not build up. At
// 30000/1001, picture 29 gives t = 0 and n_frames 29; picture 30 gives t = 30030 / 30000 = 1,
// start = 30 and n_frames 0. Hours wrap at 24.
void pt_reset_timecode(CompressedInput* in) {
  const uint64_t num = in->rate_numerator;
  const uint64_t den = in->rate_denominator;
  const uint64_t k = in->frame_count;
  const uint64_t t = k * den / num;
  CompressedTimeCode* tc = &in->time_code;
  tc->seconds = static_cast<uint8_t>(t % 60u);
  tc->minutes = static_cast<uint8_t>((t % 3600u) / 60u);
  tc->hours = static_cast<uint8_t>((t / 3600u) % 24u);
  // The picture's place within its second: pictures since the first one whose time is at or
  // after the whole second t.
  const unsigned __int128 start = (static_cast<unsigned __int128>(t) * num + den - 1u) / den;
  // Cannot go below zero: t is at most k x den / num, so t x num / den rounded up is at most k.
  const uint64_t within = k - static_cast<uint64_t>(start);
  tc->n_frames = static_cast<uint8_t>(within > 255u ? 255u : within);
  tc->ct_type = 0;
  tc->nuit_field_based_flag = 0;
  tc->counting_type = 0;
  tc->discontinuity_flag = 0;
  tc->cnt_dropped_flag = 0;
  tc->clock_timestamp_flag = 1;
  tc->pending = 1;
}

// Returns the number of bytes taken, which may be less than count because the call stops at a
// completed NAL unit. A return of 0 also occurs after the end or a failure, and when the decoder
// is called again for the unit it already has.
size_t pt_feed_bytes(CompressedInput* in, const uint8_t* bytes, size_t count) {
  if (in->state == kCompressedEnd || in->state == kCompressedFailed) return 0;
  // This must come before the buffer switch below: new_unit is still set, and switching first
  // would replace the unit the decoder has yet to finish.
  if (in->mode == 0 && in->decoder.flush != 0) {
    decode_unit(in);
    return 0;
  }
  if (in->new_unit != 0) {
    in->current ^= 1u;
    in->units[in->current].used = 0;
    in->units[in->current].read_pos = 0;
    in->new_unit = 0;
  }
  UnitBuffer* u = &in->units[in->current];
  // The splitter is between NAL units, so a new one starts here. Its four prefix bytes are
  // reserved now and filled in once the header is known; a NAL unit continued from an earlier call
  // keeps its nal_start.
  if (in->splitter.state == kNalSplitComplete) {
    // A unit whose NAL units fill the buffer without a slice to close it cannot be handed on.
    if (u->capacity - u->used < kNalPrefixBytes) return fail(in, kCompressedUnitTooLarge, 0);
    in->nal_start = u->used;
    u->used += kNalPrefixBytes;
  }
  const size_t consumed = pt_split_nal(&in->splitter, bytes, count, u->bytes, &u->used, u->capacity);
  switch (in->splitter.error) {
    case kNalSplitOk: break;
    case kNalSplitNoStartCode: return fail(in, kCompressedNoStartCode, consumed);
    default: return fail(in, kCompressedUnitTooLarge, consumed);
  }
  in->state = kCompressedNeedInput;
  if (in->splitter.state != kNalSplitComplete) return consumed;

  const uint32_t header = in->splitter.completed_header;
  uint8_t* prefix = u->bytes + in->nal_start;
  prefix[0] = 0;
  prefix[1] = 0;
  prefix[2] = 1;
  prefix[3] = static_cast<uint8_t>(header);
  const uint32_t payload_size = u->used - in->nal_start - kNalPrefixBytes;
  // The low five bits are nal_unit_type: header 0x65 gives 5, an IDR slice.
  const uint32_t type = header & 0x1Fu;
  if ((header & 0x80u) != 0) return fail(in, kCompressedForbiddenBit, consumed);
  switch (type) {
    case 1:
    case 5: {
      uint32_t first_mb = 0;
      if (!read_slice_start(prefix + kNalPrefixBytes, payload_size, &first_mb)) {
        return fail(in, kCompressedBadSlice, consumed);
      }
      // A slice starting at macroblock 0 begins a new picture. The count moves on after that
      // picture's SEI has been re-written, so the new time code serves the SEI of the next
      // picture. Further slices of the picture close units without advancing it.
      if (first_mb == 0) {
        ++in->frame_count;
        pt_reset_timecode(in);
      }
      close_unit(in);
      break;
    }
    case 6:
      if (in->mode == 1 && !restamp_sei(in)) return fail(in, kCompressedNoMemory, consumed);
      break;
    case 7:
      if (!read_sps(in)) return fail(in, kCompressedNoMemory, consumed);
      break;
    case 8:
      break;
    case 10:
    case 11:
      // In mode 1 an end-of-sequence or end-of-stream NAL unit standing alone in the buffer ends
      // the input, and the unit length becomes 0. With other NAL units ahead of it, it closes the
      // unit instead.
      if (in->mode == 1 && in->nal_start == 0 && payload_size == 0) {
        in->state = kCompressedEnd;
        u->used = 0;
      } else {
        close_unit(in);
      }
      break;
    default:
      // Other types, such as access unit delimiters (9) and filler data (12), are dropped by
      // moving the fill level back to where they began.
      u->used = in->nal_start;
      break;
  }
  return consumed;
}

void pt_destroy_input(CompressedInput* in) {
  if (in != nullptr) release(in);
}

const uint8_t* pt_unit_bytes(const CompressedInput* in) { return in->units[in->current].bytes; }

uint32_t pt_unit_length(const CompressedInput* in) { return in->units[in->current].used; }

// Points into the input object itself, so it must not be used after pt_destroy_input.
const DecodedPicture* pt_decoded_picture(const CompressedInput* in) { return &in->decoder.picture; }

const char* pt_error_text(const CompressedInput* in) {
  switch (in->error) {
    case kCompressedOk: return "no error";
    case kCompressedNoStartCode: return "the H.264 input does not begin with a start code";
    case kCompressedUnitTooLarge: return "an H.264 input unit is larger than the unit buffer";
    case kCompressedForbiddenBit: return "an H.264 input NAL unit has forbidden_zero_bit set";
    case kCompressedBadSlice: return "an H.264 input slice is too short for its header";
    // The decoder keeps its own error code, which tells more than the general failure recorded
    // here.
    case kCompressedDecoderFailed: return pt_decoder_error_text(in->decoder.error);
    case kCompressedNoMemory: return "no memory for the H.264 input";
    default: return "unknown H.264 input error";
  }
}
