/*
 * Checks the NAL unit writer byte for byte: payload bytes go into one Writer, are wrapped into a
 * second one, and the stored bytes are compared with literal expected units. The cases cover
 * emulation prevention, padding to a target, minimum sizes met with cabac_zero_words, the header
 * byte, and filler units built to a given total size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer starts as 0xAA rather than zero, so a byte counted as stored but not written cannot
// pass for one of the many expected zeros.
struct Writer {
  Bytes buf = Bytes(4096, 0xAA);
  BitWriter w{};
  Writer() { bs_attach(&w, buf.data()); }
  Bytes bytes() const { return Bytes(buf.begin(), buf.begin() + bs_bytes_stored(&w)); }
};

Bytes wrap(const Bytes& payload, uint32_t type, uint32_t ref, int32_t min_bytes, uint32_t start,
           int32_t padded_target = -1) {
  Writer p, out;
  for (uint8_t b : payload) bs_write_byte(&p.w, b);
  bs_align_fill(&p.w, 0);
  const NalUnitDescriptor d{ref, type, min_bytes, start};
  if (padded_target >= 0) nal_write_unit_padded(&p.w, &out.w, &d, padded_target);
  else nal_write_unit(&p.w, &out.w, &d);
  // A finished unit must leave the 32-bit accumulator empty, so that bytes() sees all of it
  // without another flush.
  EXPECT_EQ(out.w.free_bits, 32);
  return out.bytes();
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NalWriter, EmulationPreventionAndPadding) {
  struct Case {
    const char* what;
    Bytes payload;
    int32_t min_bytes;
    int32_t padded_target;  // -1: nal_write_unit
    Bytes body;             // after the header byte
  };
  // Each cabac_zero_word is added whole as 00 00 03, so a minimum can be overshot: 2 bytes with
  // minimum 7 grow to 5, then 8. Padding counts its inserted 03 bytes and stops exactly on the
  // target.
  const Case cases[] = {
      {"00 00 01", {0, 0, 1}, 0, -1, {0, 0, 3, 1}},
      {"00 00 00 00", {0, 0, 0, 0}, 0, -1, {0, 0, 3, 0, 0}},
      {"00 00 04 unchanged", {0, 0, 4}, 0, -1, {0, 0, 4}},
      {"00 00 02 00 00 03", {0, 0, 2, 0, 0, 3}, 0, -1, {0, 0, 3, 2, 0, 0, 3, 3}},
      {"empty", {}, 0, -1, {}},
      {"payload ending 00 00 then cabac_zero_words", {0x80, 0, 0}, 6, -1,
       {0x80, 0, 0, 0, 0, 3}},
      {"minimum already met", {1, 2, 3}, 3, -1, {1, 2, 3}},
      {"minimum 7 over 2 bytes", {0x11, 0x80}, 7, -1, {0x11, 0x80, 0, 0, 3, 0, 0, 3}},
      {"emulation bytes count toward the minimum", {0, 0, 1}, 4, -1, {0, 0, 3, 1}},
      {"padded to 8", {1, 2, 3}, 0, 8, {1, 2, 3, 0, 0, 3, 0, 0}},
      {"padded to 6 ends in a zero", {1, 2, 3}, 0, 6, {1, 2, 3, 0, 0, 0}},
      {"padded: target reached already", {1, 2, 3}, 0, 2, {1, 2, 3}},
      {"padded then minimum", {1}, 9, 3, {1, 0, 0, 0, 0, 3, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    // Header 0x41 is ref 2 shifted left by 5, plus type 1. The body must stay the same with a
    // start code, so those four bytes count toward neither size.
    EXPECT_EQ(wrap(c.payload, 1, 2, c.min_bytes, 0, c.padded_target), cat({0x41}, c.body))
        << c.what;
    EXPECT_EQ(wrap(c.payload, 1, 2, c.min_bytes, 1, c.padded_target),
              cat({0, 0, 0, 1, 0x41}, c.body))
        << c.what << " with start code";
  }
}

TEST(NalWriter, HeaderByteAndEndOfSequence) {
  EXPECT_EQ(wrap({}, kNalEndOfSequence, 0, 0, 1), (Bytes{0, 0, 0, 1, 0x0A}));
  EXPECT_EQ(wrap({}, kNalEndOfSequence, 0, 0, 0), (Bytes{0x0A}));
  EXPECT_EQ(wrap({}, kNalSps, 3, 0, 0), (Bytes{0x67}));
  EXPECT_EQ(wrap({}, 0xFF, 0xFF, 0, 0), (Bytes{0x7F}));  // only the low bits are used
}

TEST(NalWriter, FillerDataTakesTheRequestedUnitSize) {
  struct Case {
    uint32_t n;
    uint32_t start;
    uint32_t rbsp;
    Bytes unit;
  };
  // The requested size covers the header byte and the 4-byte start code if there is one: 6 with a
  // start code leaves 1 RBSP byte, the final 0x80, while 5 leaves none.
  const Case cases[] = {
      {6, 1, 1, {0, 0, 0, 1, 0x0C, 0x80}},
      {6, 0, 5, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}},
      {2, 0, 1, {0x0C, 0x80}},
      {5, 1, 0, {}},
      {1, 0, 0, {}},
      {0x80000000u, 1, 0, {}},  // compared as signed: a huge request writes nothing
  };
  for (const Case& c : cases) {
    Writer p, out;
    EXPECT_EQ(nal_write_filler_data(&p.w, c.n, c.start), c.rbsp) << c.n;
    if (c.rbsp == 0) {
      EXPECT_EQ(bs_bits_written(&p.w), 0u);
      continue;
    }
    const NalUnitDescriptor d{0, kNalFillerData, 0, c.start};
    nal_write_unit(&p.w, &out.w, &d);
    EXPECT_EQ(out.bytes(), c.unit) << c.n;
  }
  for (uint32_t n = 6; n < 600; n += 37) {
    Writer p, out;
    ASSERT_EQ(nal_write_filler_data(&p.w, n, 1), n - 5);
    const NalUnitDescriptor d{0, kNalFillerData, 0, 1};
    nal_write_unit(&p.w, &out.w, &d);
    // Filler bytes of 0xFF need no emulation prevention, so the unit comes out at exactly n bytes.
    EXPECT_EQ(out.bytes().size(), n);
  }
}

TEST(NalWriter, ZeroBytesAreAppendedWithoutFlush) {
  Writer out;
  bs_write_byte(&out.w, 0x09);
  nal_write_zero_bytes(nullptr, &out.w, nullptr, 0);
  EXPECT_EQ(bs_bits_written(&out.w), 8u);
  nal_write_zero_bytes(nullptr, &out.w, nullptr, -3);
  EXPECT_EQ(bs_bits_written(&out.w), 8u);
  nal_write_zero_bytes(nullptr, &out.w, nullptr, 6);
  EXPECT_EQ(bs_bits_written(&out.w), 56u);
  bs_align_fill(&out.w, 0);
  EXPECT_EQ(out.bytes(), (Bytes{9, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
