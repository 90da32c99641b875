#include "bitstream/nal_writer.h"

namespace {

// State of one unit being copied: bytes appended after the header byte (emulation bytes
// included) and the current run of zero bytes.
struct UnitCopy {
  int32_t count;
  int32_t zeros;
};

UnitCopy write_header_and_payload(const BitWriter* payload, BitWriter* out,
                                  const NalUnitDescriptor* d) {
  if (d->start_code_flag != 0) bs_write_bits(out, 0x00000001u, 32);
  bs_write_bits(out, ((d->nal_ref_idc & 3u) << 5) | (d->nal_unit_type & 31u), 8);
  UnitCopy c{0, 0};
  const uint32_t n = payload->buffer != nullptr ? bs_bits_written(payload) / 8u : 0u;
  const uint8_t* src = payload->buffer;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t b = src[i];
    if (c.zeros == 2 && b <= 3) {
      bs_write_bits(out, 0x03, 8);
      ++c.count;
      c.zeros = 0;
    }
    bs_write_bits(out, b, 8);
    ++c.count;
    c.zeros = b == 0 ? c.zeros + 1 : 0;
  }
  return c;
}

// cabac_zero_words (00 00 03) until the minimum payload size is reached.
void pad_to_minimum(BitWriter* out, UnitCopy* c, int32_t min_payload_bytes) {
  while (c->count < min_payload_bytes) {
    bs_write_bits(out, 0x000003u, 24);
    c->count += 3;
  }
}

}  // namespace

void nal_write_unit(const BitWriter* payload, BitWriter* out, const NalUnitDescriptor* d) {
  UnitCopy c = write_header_and_payload(payload, out, d);
  pad_to_minimum(out, &c, d->min_payload_bytes);
  bs_align_fill(out, 0);
}

void nal_write_unit_padded(const BitWriter* payload, BitWriter* out, const NalUnitDescriptor* d,
                           int32_t target) {
  UnitCopy c = write_header_and_payload(payload, out, d);
  while (c.count < target) {
    if (c.zeros == 2) {
      // This position takes an emulation byte; when it is the last one, a zero closes the unit.
      ++c.count;
      if (c.count >= target) {
        bs_write_bits(out, 0x00, 8);
        break;
      }
      bs_write_bits(out, 0x03, 8);
      c.zeros = 0;
    }
    bs_write_bits(out, 0x00, 8);
    ++c.count;
    ++c.zeros;
  }
  pad_to_minimum(out, &c, d->min_payload_bytes);
  bs_align_fill(out, 0);
}

void nal_write_zero_bytes(const BitWriter* /*payload*/, BitWriter* out,
                          const NalUnitDescriptor* /*d*/, int32_t count) {
  for (int32_t i = 0; i < count; ++i) bs_write_bits(out, 0x00, 8);
}

uint32_t nal_write_filler_data(BitWriter* payload, uint32_t n, uint32_t start_code_flag) {
  bs_reset(payload);
  const int32_t overhead = start_code_flag != 0 ? 6 : 2;
  const int32_t size = static_cast<int32_t>(n);
  if (size < overhead) return 0;
  for (int32_t i = 0; i < size - overhead; ++i) bs_write_bits(payload, 0xFF, 8);
  bs_write_trailing_bits(payload, kTrailingRbsp);
  return static_cast<uint32_t>(size - overhead + 1);
}
