/*
 * Replays the arrival and removal of access units in a coded picture buffer and reports the first
 * rule broken. parse_byte_stream cuts a byte stream into NAL units, reads buffer size, rate and
 * clock from the first SPS and delays from SEI messages, and sums sizes per access unit. check
 * takes that Stream, computes all times in a first pass and tests them in a second, because the
 * buffer content at one removal depends on the arrival of later units. Times are in seconds,
 * delays in 90 kHz or clock ticks.
 */
#include "common/hrd_checker.h"

#include <cmath>
#include <cstdio>

#include "bitstream/bit_reader.h"

namespace hrd_check {

namespace {

// The arguments are doubles, so format strings print integers with %.0f; a %d here would read the
// wrong type.
std::string format(const char* f, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof(text), f, a, b, c);
  return text;
}

}  // namespace

Result check(const Stream& s, double margin_bits) {
  Result r;
  const size_t n = s.units.size();
  if (n == 0 || s.bit_rate <= 0 || s.cpb_size <= 0 || s.time_scale == 0) {
    r.failure = "no access units or no HRD parameters";
    return r;
  }
  const double rate = s.bit_rate;
  const double tc = static_cast<double>(s.num_units_in_tick) / s.time_scale;
  r.removal.resize(n);
  r.initial_arrival.resize(n);
  r.final_arrival.resize(n);
  r.content_before_removal.resize(n);
  std::string failure;
  // Only the first reason is kept, while the passes run on so that the time vectors are filled
  // even for a failing stream.
  auto fail = [&](const std::string& why) {
    if (failure.empty()) failure = why;
  };
  if (!s.units[0].buffering_period) fail("the first access unit starts no buffering period");

  // C.1.2: nominal removal times; C.1.1: arrival times.
  double anchor_removal = 0;  // removal of the first unit of the current buffering period
  uint32_t period_delay = s.units[0].initial_cpb_removal_delay;
  for (size_t i = 0; i < n; ++i) {
    const AccessUnit& u = s.units[i];
    double tr;
    if (i == 0) {
      tr = u.initial_cpb_removal_delay / 90000.0;
    } else {
      // A unit that opens a new buffering period is still timed from the previous period's anchor;
      // the anchor moves only at the end of this iteration.
      tr = anchor_removal + tc * u.cpb_removal_delay;
    }
    if (u.buffering_period) period_delay = u.initial_cpb_removal_delay;
    double tai = 0;
    if (i > 0) {
      tai = r.final_arrival[i - 1];
      // At variable rate a unit may not start arriving earlier than its period's initial delay
      // before its removal. With a delay of 45000 and removal at 2.0 s, arrival starts at 1.5 s or
      // when the previous unit ends, whichever is later. At constant rate units arrive back to
      // back.
      if (!s.cbr) tai = std::fmax(tai, tr - period_delay / 90000.0);
    }
    r.removal[i] = tr;
    r.initial_arrival[i] = tai;
    r.final_arrival[i] = tai + static_cast<double>(u.bits) / rate;
    if (u.buffering_period) anchor_removal = tr;
  }

  // The time to fill the whole buffer in 90 kHz ticks, the upper limit of an initial delay:
  // 1,000,000 bits at 2,000,000 bits per second give 45000.
  const double cap90 = 90000.0 * s.cpb_size / rate;
  for (size_t i = 0; i < n; ++i) {
    const AccessUnit& u = s.units[i];
    const double tr = r.removal[i];
    if (i > 0 && !(tr > r.removal[i - 1]))
      fail(format("unit %.0f: removal time %.9f not after the previous", double(i), tr));
    // C.3: no underflow, the unit has fully arrived when it is removed.
    if (r.final_arrival[i] > tr + 1e-9) {
      fail(format("unit %.0f: CPB underflow, final arrival %.9f after removal %.9f", double(i),
                  r.final_arrival[i], tr));
    }
    if (u.buffering_period) {
      if (u.initial_cpb_removal_delay == 0 || u.initial_cpb_removal_delay > std::ceil(cap90)) {
        fail(format("unit %.0f: initial_cpb_removal_delay %.0f outside 1..%.0f", double(i),
                    u.initial_cpb_removal_delay, std::ceil(cap90)));
      }
      if (i > 0) {
        // The gap, in 90 kHz ticks, between the previous unit's last bit and this removal. A
        // signalled delay may not exceed the gap rounded up, and at constant rate may not fall
        // below it rounded down: for a gap of 4500.4, 4501 passes in both modes, while 4499 fails
        // only at constant rate.
        const double tg = 90000.0 * (tr - r.final_arrival[i - 1]);
        const bool low = s.cbr && u.initial_cpb_removal_delay < std::floor(tg + 1e-6) - 1e-6;
        if (u.initial_cpb_removal_delay > std::ceil(tg - 1e-6) + 1e-6 || low) {
          fail(format("unit %.0f: initial_cpb_removal_delay %.0f does not fit the arrival gap %.3f",
                      double(i), u.initial_cpb_removal_delay, tg));
        }
      }
    }
    // Content just before removal: what has arrived of this unit and of the units after it.
    double content = 0;
    // Arrival starts never decrease, so the loop can stop at the first unit that has not begun to
    // arrive. A unit still arriving counts only for the bits received so far.
    for (size_t m = i; m < n && r.initial_arrival[m] < tr; ++m) {
      content +=
          std::fmin(static_cast<double>(s.units[m].bits), (tr - r.initial_arrival[m]) * rate);
    }
    r.content_before_removal[i] = content;
    if (content > r.peak_content) r.peak_content = content;
    // The extra bit absorbs rounding in the floating-point times.
    if (content > s.cpb_size - margin_bits + 1.0) {
      fail(format("unit %.0f: CPB overflow, %.0f bits before removal in %.0f", double(i), content,
                  s.cpb_size - margin_bits));
    }
  }
  r.failure = failure;
  r.ok = failure.empty();
  return r;
}

// Works on a copy and reruns the whole timing, so the caller's stream stays as it was. n must
// index an existing unit; the result is 0 when no unit follows it or when check gave up before
// computing times.
double cbr_content_before_next_removal(const Stream& stream, size_t n, int64_t bits) {
  Stream s = stream;
  s.units[n].bits = bits;
  const Result r = check(s);
  if (n + 1 >= r.removal.size()) return 0.0;
  return (r.removal[n + 1] - r.final_arrival[n]) * s.bit_rate;
}

namespace {

// One NAL unit of the byte stream: its payload without emulation prevention, and its size in
// the stream including the start code and any zero bytes before it.
struct Nal {
  int type = 0;
  std::vector<uint8_t> rbsp;
  size_t stream_bytes = 0;
};

// Bytes ahead of the first start code are charged to the first unit, so the unit sizes add up to
// the whole stream. For 00 00 01 09 f0 00 00 00 01 67 the first unit has 5 bytes, and the zero
// before the second start code goes to the second, also 5.
std::vector<Nal> split(const std::vector<uint8_t>& b) {
  std::vector<Nal> out;
  size_t i = 0;
  const size_t n = b.size();
  auto start_code_at = [&](size_t k) {
    return k + 2 < n && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1;
  };
  while (i < n && !start_code_at(i)) ++i;
  size_t unit_begin = 0;  // leading zero bytes belong to the first unit
  while (i < n) {
    const size_t payload = i + 3;
    size_t j = payload;
    while (j < n && !start_code_at(j)) ++j;
    size_t end = j;
    // Trailing zero bytes before the next start code belong to the next unit (zero_byte).
    if (j < n) {
      while (end > payload && b[end - 1] == 0) --end;
    }
    Nal nal;
    // The header byte gives the type and is left out of rbsp, so rbsp[0] is the first byte of
    // syntax. An empty unit keeps type 0.
    if (payload < end) nal.type = b[payload] & 0x1f;
    for (size_t k = payload + 1; k < end; ++k) {
      // The sequence 00 00 03 stands for two zero bytes; the 03 was inserted to keep start codes
      // out of the payload.
      if (k + 2 < end && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 3) {
        nal.rbsp.push_back(0);
        nal.rbsp.push_back(0);
        k += 2;
        continue;
      }
      nal.rbsp.push_back(b[k]);
    }
    nal.stream_bytes = (j < n ? end : n) - unit_begin;
    out.push_back(nal);
    unit_begin = j < n ? end : n;
    i = j;
  }
  return out;
}

struct Reader {
  BitReader r;
  explicit Reader(const std::vector<uint8_t>& v) {
    bs_reader_init(&r, v.data(), static_cast<uint32_t>(v.size()));
  }
  uint32_t u(uint32_t n) { return n == 0 ? 0 : bs_reader_read(&r, n); }
  uint32_t ue() { return bs_reader_read_ue(&r); }
  // Maps the unsigned code to signed values: 1, 2, 3, 4 become 1, -1, 2, -2.
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool bad() const { return r.overrun != 0; }
};

struct HrdInfo {
  bool present = false;
  uint32_t cpb_cnt = 0;
  double bit_rate = 0, cpb_size = 0;
  bool cbr = false;
  uint32_t initial_delay_length = 24, removal_delay_length = 24, output_delay_length = 24;
};

void read_hrd(Reader& rd, HrdInfo* h) {
  h->present = true;
  h->cpb_cnt = rd.ue() + 1;
  const uint32_t rate_scale = rd.u(4);
  const uint32_t size_scale = rd.u(4);
  // Every entry read moves the bit position, though only entry 0 is kept. Rates and sizes are
  // coded minus one with a power-of-two scale: a coded rate of 3124 with scale 0 is 3125 x 64 =
  // 200000 bits per second.
  for (uint32_t i = 0; i < h->cpb_cnt && i < 32; ++i) {
    const double rate = (static_cast<double>(rd.ue()) + 1) * std::pow(2.0, 6 + rate_scale);
    const double size = (static_cast<double>(rd.ue()) + 1) * std::pow(2.0, 4 + size_scale);
    const bool cbr = rd.u(1) != 0;
    if (i == 0) {
      h->bit_rate = rate;
      h->cpb_size = size;
      h->cbr = cbr;
    }
  }
  // The field widths are coded minus one, and read_sei needs them to find the delays in its
  // messages.
  h->initial_delay_length = rd.u(5) + 1;
  h->removal_delay_length = rd.u(5) + 1;
  h->output_delay_length = rd.u(5) + 1;
  rd.u(5);  // time_offset_length
}

// The values are discarded, but they must be computed, because a next value of 0 ends the coded
// deltas early. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, and nothing more is read for
// that list.
void skip_scaling_list(Reader& rd, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + rd.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

struct SpsInfo {
  bool seen = false;
  uint32_t num_units_in_tick = 0, time_scale = 0;
  HrdInfo nal, vcl;
  bool pic_struct_present = false;
};

// Walks the SPS field by field, since variable-length codes leave no other way to reach the VUI.
// Most reads only advance the position; one missing or extra read would shift every later value.
bool read_sps(const std::vector<uint8_t>& rbsp, SpsInfo* s, std::string* error) {
  Reader rd(rbsp);
  const uint32_t profile = rd.u(8);
  rd.u(8);
  rd.u(8);
  rd.ue();
  // Only these profiles carry the chroma format, bit depths and scaling lists here.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 144) {
    const uint32_t chroma = rd.ue();
    if (chroma == 3) rd.u(1);
    rd.ue();
    rd.ue();
    rd.u(1);
    if (rd.u(1)) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
        if (rd.u(1)) skip_scaling_list(rd, i < 6 ? 16 : 64);
      }
    }
  }
  rd.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = rd.ue();
  if (poc_type == 0) {
    rd.ue();
  } else if (poc_type == 1) {
    rd.u(1);
    rd.se();
    rd.se();
    const uint32_t cycle = rd.ue();
    for (uint32_t i = 0; i < cycle && i < 256; ++i) rd.se();
  }
  rd.ue();
  rd.u(1);
  rd.ue();
  rd.ue();
  // A first bit of 1 ends the condition; only a 0 is followed by the second flag.
  if (!rd.u(1)) rd.u(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  rd.u(1);
  if (rd.u(1)) {
    rd.ue();
    rd.ue();
    rd.ue();
    rd.ue();
  }
  if (!rd.u(1)) {
    *error = "the SPS carries no VUI";
    return false;
  }
  if (rd.u(1)) {
    // The aspect ratio code 255 means that an explicit 16-bit width and height follow.
    if (rd.u(8) == 255) {
      rd.u(16);
      rd.u(16);
    }
  }
  if (rd.u(1)) rd.u(1);
  if (rd.u(1)) {
    rd.u(3);
    rd.u(1);
    if (rd.u(1)) rd.u(24);
  }
  if (rd.u(1)) {
    rd.ue();
    rd.ue();
  }
  if (rd.u(1)) {
    s->num_units_in_tick = rd.u(32);
    s->time_scale = rd.u(32);
    rd.u(1);
  }
  if (rd.u(1)) read_hrd(rd, &s->nal);
  if (rd.u(1)) read_hrd(rd, &s->vcl);
  // The low-delay flag is present once if either HRD set is.
  if (s->nal.present || s->vcl.present) rd.u(1);
  s->pic_struct_present = rd.u(1) != 0;
  if (rd.bad()) {
    *error = "the SPS ends early";
    return false;
  }
  s->seen = true;
  return true;
}

// Takes the delays out of the SEI messages of one NAL unit. A message cut short ends the walk and
// leaves what earlier messages set.
void read_sei(const std::vector<uint8_t>& rbsp, const SpsInfo& sps, AccessUnit* au, bool* timing) {
  size_t pos = 0;
  while (pos + 2 <= rbsp.size() && rbsp[pos] != 0x80) {
    // Type and size are coded as a run of 0xff bytes, each worth 255, plus a final byte: ff 05 is
    // 260.
    uint32_t type = 0, size = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xff) type += 255, ++pos;
    if (pos >= rbsp.size()) return;
    type += rbsp[pos++];
    while (pos < rbsp.size() && rbsp[pos] == 0xff) size += 255, ++pos;
    if (pos >= rbsp.size()) return;
    size += rbsp[pos++];
    if (pos + size > rbsp.size()) return;
    std::vector<uint8_t> payload(rbsp.begin() + static_cast<long>(pos),
                                 rbsp.begin() + static_cast<long>(pos + size));
    Reader rd(payload);
    const HrdInfo& h = sps.nal.present ? sps.nal : sps.vcl;
    if (type == 0) {
      rd.ue();
      au->buffering_period = true;
      if (sps.nal.present) {
        // Each entry holds a delay and an offset of the same width; only the delay of entry 0 is
        // used.
        for (uint32_t i = 0; i < sps.nal.cpb_cnt; ++i) {
          const uint32_t d = rd.u(sps.nal.initial_delay_length);
          rd.u(sps.nal.initial_delay_length);
          if (i == 0) au->initial_cpb_removal_delay = d;
        }
      } else if (sps.vcl.present) {
        au->initial_cpb_removal_delay = rd.u(sps.vcl.initial_delay_length);
      }
    } else if (type == 1 && h.present) {
      // The removal delay is the first field, so the rest of the payload can be ignored; pos moves
      // on by the coded size, not by the bits read.
      au->cpb_removal_delay = rd.u(h.removal_delay_length);
      *timing = true;
    }
    pos += size;
  }
}

}  // namespace

bool parse_byte_stream(const std::vector<uint8_t>& bytes, Stream* out, std::string* error) {
  *out = Stream{};
  SpsInfo sps;
  const std::vector<Nal> nals = split(bytes);
  AccessUnit au;
  bool au_open = false, au_has_slice = false, timing = false;
  auto close_unit = [&]() {
    if (au_open && au_has_slice) out->units.push_back(au);
    au = AccessUnit{};
    au_open = false;
    au_has_slice = false;
    timing = false;
  };
  for (const Nal& nal : nals) {
    const bool slice = nal.type == 1 || nal.type == 5;
    // These types open a new access unit only once the current one holds a slice, so a delimiter,
    // parameter sets, SEI and the slice after them stay together. A first_mb_in_slice of 0 is
    // coded as a single 1 bit, hence the test of the top bit; later slices of the picture start
    // with 0 and join the unit.
    const bool opens = nal.type == 9 || nal.type == 7 || nal.type == 8 || nal.type == 6 ||
                       (slice && !nal.rbsp.empty() && (nal.rbsp[0] & 0x80) != 0);  // first_mb 0
    if (opens && au_has_slice) close_unit();
    au_open = true;
    au.bits += static_cast<int64_t>(nal.stream_bytes) * 8;
    if (nal.type == 12) au.filler_bits += static_cast<int64_t>(nal.stream_bytes) * 8;
    // SEI can be read only after the SPS, which gives its field widths; messages ahead of it count
    // for size alone.
    if (nal.type == 7 && !sps.seen && !read_sps(nal.rbsp, &sps, error)) return false;
    if (nal.type == 6 && sps.seen) read_sei(nal.rbsp, sps, &au, &timing);
    if (slice) au_has_slice = true;
  }
  // No later NAL unit closes the last access unit, so it is closed here.
  close_unit();
  if (!sps.seen) {
    *error = "no SPS";
    return false;
  }
  const HrdInfo& h = sps.nal.present ? sps.nal : sps.vcl;
  if (!h.present || sps.time_scale == 0) {
    *error = "the SPS carries no HRD parameters or timing";
    return false;
  }
  out->bit_rate = h.bit_rate;
  out->cpb_size = h.cpb_size;
  out->cbr = h.cbr;
  out->num_units_in_tick = sps.num_units_in_tick;
  out->time_scale = sps.time_scale;
  return true;
}

}  // namespace hrd_check
