#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitstream/bit_reader.h"

namespace {

TEST(BitReader, ReadsUeAndPosition) {
  const uint8_t bytes[8] = {0x38, 0, 0, 0, 0, 0, 0, 0};
  BitReader r;
  bs_reader_init(&r, bytes, 8);
  EXPECT_EQ(bs_reader_read_ue(&r), 6u);  // 00111
  EXPECT_EQ(r.bit_pos, 5u);
  EXPECT_EQ(r.overrun, 0u);
}

TEST(BitReader, PeekAcrossWordsAndPartialLastWord) {
  const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0xED};
  BitReader r;
  bs_reader_init(&r, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(bs_reader_read(&r, 4), 0x1u);
  EXPECT_EQ(bs_reader_peek(&r, 32), 0x23456789u);  // straddles the first two words
  EXPECT_EQ(bs_reader_read(&r, 32), 0x23456789u);
  EXPECT_EQ(bs_reader_read(&r, 28), 0xABCDEF0u);
  EXPECT_EQ(bs_reader_read(&r, 16), 0x0FEDu);  // the bytes past the last full word
  EXPECT_EQ(r.overrun, 0u);
  EXPECT_EQ(r.bits_left, 0);
  EXPECT_EQ(bs_reader_read(&r, 1), 1u);
  EXPECT_EQ(r.overrun, 1u);
}

TEST(BitReader, OverrunCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool null_buffer;
  };
  const Case cases[] = {{"null buffer", {1, 2}, true}, {"size 0", {}, false}};
  for (const Case& c : cases) {
    BitReader r;
    bs_reader_init(&r, c.null_buffer ? nullptr : c.bytes.data(),
                   static_cast<uint32_t>(c.null_buffer ? 2 : c.bytes.size()));
    EXPECT_EQ(bs_reader_read(&r, 1), 1u) << c.what;
    EXPECT_EQ(r.overrun, 1u) << c.what;
  }
  // A one-byte buffer gives all its 8 bits, then overruns and stops moving.
  const uint8_t one = 0x65;  // 011 00101
  BitReader r;
  bs_reader_init(&r, &one, 1);
  EXPECT_EQ(bs_reader_read(&r, 3), 3u);
  EXPECT_EQ(bs_reader_read(&r, 5), 5u);
  EXPECT_EQ(r.overrun, 0u);
  EXPECT_EQ(bs_reader_read(&r, 1), 1u);
  EXPECT_EQ(r.overrun, 1u);
  EXPECT_EQ(r.bit_pos, 8u);
  EXPECT_EQ(r.bits_left, 0);
}

TEST(BitReader, UeWithThirtyTwoLeadingZerosIsAnOverrun) {
  // 32 zero bits then a one: no ue(v) of a 32-bit value has this many leading zeros.
  const std::vector<uint8_t> bytes = {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
  BitReader r;
  bs_reader_init(&r, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(bs_reader_read_ue(&r), 0xFFFFFFFFu);
  EXPECT_EQ(r.overrun, 1u);
  // 31 leading zeros is the longest code and still reads.
  const std::vector<uint8_t> longest = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  bs_reader_init(&r, longest.data(), static_cast<uint32_t>(longest.size()));
  EXPECT_EQ(bs_reader_read_ue(&r), 0xFFFFFFFEu);
  EXPECT_EQ(r.overrun, 0u);
}

TEST(ByteBitWriter, OverwritesBitsInPlace) {
  uint8_t bytes[3] = {0xFF, 0x00, 0xAA};
  ByteBitWriter w;
  bs_bytes_attach(&w, bytes, 3);
  EXPECT_EQ(bs_bytes_write_bits(&w, 0x0, 3), 0);
  bs_bytes_write_bits(&w, 0x3F, 6);  // crosses into the second byte
  EXPECT_EQ(bytes[0], 0x1F);
  EXPECT_EQ(bytes[1], 0x80);
  bs_bytes_write_bits(&w, 0, 0);  // nothing
  EXPECT_EQ(w.byte_pos, 1);
  EXPECT_EQ(w.bit_pos, 1u);
  bs_bytes_write_bits(&w, 0xFFFFFFFFFFull, 40);  // runs past the end: the rest is dropped
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0xFF);
  bs_bytes_rewind(&w);
  bs_bytes_write_bits(&w, 0x2, 2);
  EXPECT_EQ(bytes[0], 0x9F);
}

}  // namespace
