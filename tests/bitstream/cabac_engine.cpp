// The CABAC arithmetic coder: terminating flush, state bytes, byte flush and a round trip through
// an arithmetic decoder written from the decoding process.

#include "bitstream/cabac_engine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct EngineFixture {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16, 0xAA);
  CabacEngine e{};
  EngineFixture() {
    cabac_engine_init(&e);
    e.bin_count = e.bit_count = 0;
    e.out_start = e.out = buf.data();
  }
  size_t bytes() const { return size_t(e.out - e.out_start); }
};

TEST(CabacEngine, TerminateThenFlushGivesFe80) {
  EngineFixture f;
  cabac_encode_terminate(&f.e, 1);
  cabac_flush_to_byte(&f.e);
  ASSERT_EQ(f.bytes(), 2u);
  EXPECT_EQ(f.buf[0], 0xFE);
  EXPECT_EQ(f.buf[1], 0x80);
  EXPECT_EQ(f.e.bin_count, 1u);
  EXPECT_EQ(f.e.free_bits, 32);
}

TEST(CabacEngine, FlushAdvancesByTheBytesThatHoldBits) {
  struct Case {
    int bits_written;
    int advance;
  };
  // free_bits 32 (a word just stored: nothing pending) advances by 0; 8 free bits by 3.
  for (const Case c : {Case{33, 0}, Case{57, 3}, Case{34, 1}, Case{40, 1}, Case{42, 2}}) {
    EngineFixture f;
    for (int i = 0; i < c.bits_written; ++i) cabac_put_bits(&f.e, 1, 1);
    uint8_t* before = f.e.out;
    cabac_flush_to_byte(&f.e);
    EXPECT_EQ(f.e.out - before, c.advance) << c.bits_written;
    EXPECT_EQ(f.e.free_bits, 32);
  }
  EngineFixture f;  // 33 + 24 bits: the first dropped, then 32 stored, then 24 pending (8 free)
  for (int i = 0; i < 57; ++i) cabac_put_bits(&f.e, 1, 1);
  EXPECT_EQ(f.e.free_bits, 8);
}

TEST(CabacEngine, StateBytesEncodePStateAndMps) {
  // m = 0 makes preCtxState = n.
  const struct {
    int pre;
    int byte;
  } cases[] = {{64, 1}, {63, 126}, {1, 2}, {126, 125}, {0, 2}, {200, 125}, {65, 3}, {62, 124}};
  for (const auto& c : cases) EXPECT_EQ(cabac_init_context_state(0, c.pre, 30), c.byte) << c.pre;
  // The shift is arithmetic: m = -28, QP 1 gives -2 + n.
  EXPECT_EQ(cabac_init_context_state(-28, 66, 1), 1);
  // A slice QP below 0 or above 51 initialises as 0 or 51.
  for (int m : {-28, -5, 7, 20}) {
    EXPECT_EQ(cabac_init_context_state(m, 60, -12), cabac_init_context_state(m, 60, 0)) << m;
    EXPECT_EQ(cabac_init_context_state(m, 60, 60), cabac_init_context_state(m, 60, 51)) << m;
  }
}

TEST(CabacEngine, LpsAtPZeroInvertsTheMps) {
  EXPECT_EQ(cabac_next_state_table[0][1], 126);
  EXPECT_EQ(cabac_next_state_table[1][126], 1);
  EngineFixture f;
  uint8_t s = 1;
  cabac_encode_decision(&f.e, &s, 0);
  EXPECT_EQ(s, 126);
  cabac_encode_decision(&f.e, &s, 1);
  EXPECT_EQ(s, 1);
}

// Arithmetic decoder of the standard's decoding process, over the state-byte form.
struct Decoder {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t range = 510, value = 0;
  int bitpos = 0;
  uint32_t bit() {
    if (p >= end) return 0;
    const uint32_t b = (*p >> (7 - bitpos)) & 1;
    if (++bitpos == 8) bitpos = 0, ++p;
    return b;
  }
  Decoder(const uint8_t* b, const uint8_t* e) : p(b), end(e) {
    for (int i = 0; i < 9; ++i) value = (value << 1) | bit();
  }
  void renorm() {
    while (range < 256) range <<= 1, value = (value << 1) | bit();
  }
  uint32_t decision(uint8_t* s) {
    const uint32_t lps = cabac_range_lps_table[*s][(range >> 6) & 3];
    range -= lps;
    uint32_t b;
    if (value >= range) {
      value -= range;
      range = lps;
      b = 1 - (*s & 1);
    } else {
      b = *s & 1;
    }
    *s = cabac_next_state_table[b][*s];
    renorm();
    return b;
  }
  uint32_t bypass() {
    value = (value << 1) | bit();
    if (value >= range) {
      value -= range;
      return 1;
    }
    return 0;
  }
  uint32_t terminate() {
    range -= 2;
    if (value >= range) return 1;
    renorm();
    return 0;
  }
};

TEST(CabacEngine, RandomBinsDecodeBackIncludingLongOutstandingRuns) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    EngineFixture f;
    uint8_t enc_states[16], dec_states[16];
    for (int i = 0; i < 16; ++i) enc_states[i] = dec_states[i] = uint8_t(rng() % 128);
    struct Op {
      int kind;
      int ctx;
      uint32_t bin;
    };
    std::vector<Op> ops;
    const int n = 2000 + int(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      const int kind = rng() % 10 < 7 ? 0 : (rng() % 8 ? 1 : 2);
      const int ctx = int(rng() % 16);
      // Skewed bins make long runs of outstanding bits.
      uint32_t bin = (trial & 1) ? (rng() % 64 != 0) : (rng() & 1);
      if (kind == 2) bin = 0;
      ops.push_back({kind, ctx, bin});
    }
    for (const Op& o : ops) {
      if (o.kind == 0) cabac_encode_decision(&f.e, &enc_states[o.ctx], o.bin);
      if (o.kind == 1) cabac_encode_bypass(&f.e, o.bin);
      if (o.kind == 2) cabac_encode_terminate(&f.e, 0);
    }
    cabac_encode_terminate(&f.e, 1);
    cabac_flush_to_byte(&f.e);
    EXPECT_EQ(f.e.bin_count, ops.size() + 1);
    Decoder d(f.buf.data(), f.e.out);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& o = ops[i];
      uint32_t got = 0;
      if (o.kind == 0) got = d.decision(&dec_states[o.ctx]);
      if (o.kind == 1) got = d.bypass();
      if (o.kind == 2) got = d.terminate();
      ASSERT_EQ(got, o.bin) << "trial " << trial << " op " << i;
    }
    EXPECT_EQ(d.terminate(), 1u);
    // The last byte holds the stop bit at its end position.
    EXPECT_NE(f.e.out[-1], 0);
  }
}

}  // namespace
