// The byte-wise arithmetic coder against a bit-at-a-time coder written here from the standard's
// encoding flowcharts (EncodeDecision, RenormE, PutBit, EncodeBypass, EncodeTerminate,
// EncodeFlush): the same bytes, and the same bit and bin figures after every bin, over long random
// bin sequences with terminations, I_PCM-like byte flushes and long outstanding runs and carries.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitstream/cabac_engine.h"

namespace {

// Bit-at-a-time coder. Its bit figure counts what the engine's does: one per RenormE doubling and
// per bypass bin, 3 plus the outstanding bits at termination, the padding of a byte flush.
struct SerialCoder {
  uint32_t low = 0, range = 510, outstanding = 0;
  bool first_bit = true;
  uint32_t bits = 0, bins = 0;
  std::vector<uint8_t> out;  // one entry per output bit
  std::vector<uint8_t> bytes;

  void init() {
    low = 0;
    range = 510;
    outstanding = 0;
    first_bit = true;
  }
  void put_bit(uint32_t b) {
    if (first_bit) {
      first_bit = false;
    } else {
      out.push_back(uint8_t(b));
    }
    for (; outstanding > 0; --outstanding) out.push_back(uint8_t(1 - b));
  }
  void renorm() {
    while (range < 256) {
      ++bits;
      if (low < 256) {
        put_bit(0);
      } else if (low >= 512) {
        low -= 512;
        put_bit(1);
      } else {
        low -= 256;
        ++outstanding;
      }
      range <<= 1;
      low <<= 1;
    }
  }
  void decision(uint8_t* state, uint32_t b) {
    const uint8_t c = *state;
    const uint32_t lps = cabac_range_lps_table[c][(range >> 6) & 3];
    range -= lps;
    if (b != (c & 1u)) {
      low += range;
      range = lps;
    }
    *state = cabac_next_state_table[b][c];
    renorm();
    ++bins;
  }
  void bypass(uint32_t b) {
    ++bits;
    low <<= 1;
    if (b) low += range;
    if (low >= 1024) {
      put_bit(1);
      low -= 1024;
    } else if (low < 512) {
      put_bit(0);
    } else {
      low -= 512;
      ++outstanding;
    }
    ++bins;
  }
  void terminate(uint32_t b) {
    range -= 2;
    if (b) {
      low += range;
      range = 2;
      renorm();
      bits += 3 + outstanding;
      put_bit((low >> 9) & 1);
      out.push_back(uint8_t((low >> 8) & 1));
      out.push_back(1);  // rbsp_stop_one_bit, or the bit that ends the code before I_PCM
    } else {
      renorm();
    }
    ++bins;
  }
  // Pads to a byte with zeros and moves the bits into bytes.
  void flush_to_byte() {
    while (out.size() % 8) {
      out.push_back(0);
      ++bits;
    }
    for (size_t i = 0; i < out.size(); i += 8) {
      uint8_t v = 0;
      for (size_t j = 0; j < 8; ++j) v = uint8_t(v << 1 | out[i + j]);
      bytes.push_back(v);
    }
    out.clear();
  }
};

struct Mix {
  const char* name;
  uint32_t seed;
  int ops;
  int decision_pct;   // else bypass, with terminate 0 at terminate_pct of all bins
  int terminate_pct;
  int skew_pct;       // chance of the context's most probable value
  bool extreme_states;  // contexts held at the most skewed states
  int pcm_every;      // a terminate 1, flush and raw bytes every this many bins (0: never)
  int bypass_run;     // bypass bins come in runs of up to this length
};

class CabacReference : public ::testing::TestWithParam<Mix> {};

TEST_P(CabacReference, SameBytesAndFiguresAsTheBitAtATimeCoder) {
  const Mix m = GetParam();
  std::mt19937 rng(m.seed);
  // Room for the I_PCM-like bytes of the densest mix.
  std::vector<uint8_t> buf(size_t(m.ops) * 4 + 4096, 0x5A);
  CabacEngine e{};
  cabac_engine_init(&e);
  e.bin_count = e.bit_count = 0;
  e.out_start = e.out = buf.data();
  SerialCoder ref;
  uint8_t es[32], rs[32];
  for (int i = 0; i < 32; ++i) es[i] = rs[i] = uint8_t(rng() % 128);
  int since_pcm = 0;
  for (int i = 0; i < m.ops;) {
    const int r = int(rng() % 100);
    if (r < m.terminate_pct) {
      cabac_encode_terminate(&e, 0);
      ref.terminate(0);
      ++i;
    } else if (r < m.decision_pct) {
      const int c = int(rng() % 32);
      if (m.extreme_states) es[c] = rs[c] = uint8_t((c & 1) ? 125 : 2);  // p 62, MPS 1 and 0
      const uint32_t mps = es[c] & 1u;
      const uint32_t bin = int(rng() % 100) < m.skew_pct ? mps : 1 - mps;
      cabac_encode_decision(&e, &es[c], bin);
      ref.decision(&rs[c], bin);
      ++i;
    } else {
      const int run = 1 + int(rng() % uint32_t(m.bypass_run));
      const bool alternate = rng() % 2;
      for (int k = 0; k < run && i < m.ops; ++k, ++i) {
        const uint32_t bin = alternate ? uint32_t(k & 1) : (rng() & 1);
        cabac_encode_bypass(&e, bin);
        ref.bypass(bin);
      }
    }
    ASSERT_EQ(e.bit_count, ref.bits) << m.name << " bin " << i;
    ASSERT_EQ(e.bin_count, ref.bins) << m.name << " bin " << i;
    if (m.pcm_every && ++since_pcm >= m.pcm_every) {
      since_pcm = 0;
      cabac_encode_terminate(&e, 1);
      ref.terminate(1);
      cabac_flush_to_byte(&e);
      ref.flush_to_byte();
      ASSERT_EQ(e.bit_count, ref.bits) << m.name << " pcm at bin " << i;
      ASSERT_EQ(size_t(e.out - e.out_start), ref.bytes.size()) << m.name << " pcm at bin " << i;
      for (int k = 0; k < 12; ++k) {
        const uint8_t v = uint8_t(rng());
        *e.out++ = v;
        ref.bytes.push_back(v);
      }
      cabac_engine_init(&e);
      ref.init();
    }
  }
  cabac_encode_terminate(&e, 1);
  ref.terminate(1);
  cabac_flush_to_byte(&e);
  ref.flush_to_byte();
  EXPECT_EQ(e.bit_count, ref.bits) << m.name;
  EXPECT_EQ(e.bin_count, ref.bins) << m.name;
  ASSERT_EQ(size_t(e.out - e.out_start), ref.bytes.size()) << m.name;
  const std::vector<uint8_t> got(e.out_start, e.out);
  EXPECT_EQ(got, ref.bytes) << m.name;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, CabacReference,
    ::testing::Values(
        // name, seed, bins, decision %, terminate %, skew %, extreme, pcm every, bypass run
        Mix{"residual_like", 1, 200000, 80, 1, 80, false, 0, 4},
        Mix{"even_decisions", 2, 100000, 90, 0, 50, false, 0, 2},
        Mix{"bypass_only_runs", 3, 100000, 0, 0, 50, false, 0, 16},
        Mix{"skewed_long_outstanding", 4, 200000, 95, 0, 99, true, 0, 1},
        Mix{"lps_at_extreme_states_carries", 5, 200000, 97, 0, 3, true, 0, 1},
        Mix{"terminate_heavy", 6, 50000, 60, 30, 70, false, 0, 3},
        Mix{"pcm_flushes", 7, 100000, 75, 2, 85, false, 37, 6},
        Mix{"pcm_flushes_skewed", 8, 100000, 90, 0, 98, true, 5, 2}),
    [](const ::testing::TestParamInfo<Mix>& info) { return std::string(info.param.name); });

}  // namespace
