/*
 * Tests the bit writer against an independent text model of its codes and against the bit reader.
 * Writes gather in an accumulator and reach the buffer as whole 32-bit words, so the cases place
 * codes at different offsets and inspect both the pending state and the stored bytes. Short tests
 * pin exact bit patterns, alignment and buffer ownership. The last one writes random mixes of
 * codes, closes them with trailing bits and reads them back in the same order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"

namespace {

// A writer over a buffer of the test's own, with the bits written read back as a '0'/'1' text.
struct Sink {
  // bs_attach is given no size, so this must have room for everything a test writes: the longest
  // mix, 300 codes of at most 65 bits, needs about 2440 bytes. The 0xAA fill keeps untouched bytes
  // from passing as zeros.
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096, 0xAA);
  BitWriter w{};
  // The writer points into this object's own vector, so a copied Sink would still write to the
  // original's buffer.
  Sink() { bs_attach(&w, buf.data()); }
  // Every bit written so far, pending ones included, as text.
  std::string bits() const {
    // Flushing would change the writer, so a copy is flushed into a scratch buffer at the same
    // offset and the test can go on writing.
    BitWriter copy = w;
    std::vector<uint8_t> scratch(buf);
    copy.write_ptr = scratch.data() + (w.write_ptr - w.buffer);
    copy.buffer = scratch.data();
    // Counted before the fill, so the padding zeros stay out of the text.
    const uint32_t n = bs_bits_written(&w);
    bs_align_fill(&copy, 0);
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += ((scratch[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
  }
  // Leaves out bits still in the accumulator, so align the writer first.
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(buf.begin(), buf.begin() + bs_bytes_stored(&w));
  }
};

// Builds the code from its definition: one leading zero fewer than the bits of code_num + 1. For
// 3, x is 4 or 100, giving 00100. 64 bits are needed because INT32_MIN maps to code 2^32.
std::string ue_text(uint64_t code_num) {
  const uint64_t x = code_num + 1;
  int bits = 0;
  for (uint64_t v = x; v != 0; v >>= 1) ++bits;
  std::string s(bits - 1, '0');
  for (int i = bits - 1; i >= 0; --i) s += ((x >> i) & 1) ? '1' : '0';
  return s;
}

TEST(BitWriter, UeLengthTableIsTheCodeLength) {
  EXPECT_EQ(ue_length_table[0], 0u);
  for (uint32_t x = 1; x < 256; ++x) {
    // The index is the code number plus one: x = 8 has floor_log2 3 and a 7-bit code. Zero is left
    // out because __builtin_clz(0) is undefined.
    uint32_t floor_log2 = 31 - static_cast<uint32_t>(__builtin_clz(x));
    ASSERT_EQ(ue_length_table[x], 2 * floor_log2 + 1) << x;
  }
}

TEST(BitWriter, ExpGolombCodes) {
  struct Case {
    const char* what;
    void (*write)(BitWriter*);
    std::string expected;
  };
  // Positive v maps to code 2v - 1 and the rest to -2v, so se(-8) is code 16, written as 17: 10001
  // behind four zeros.
  const Case cases[] = {
      {"ue(0)", [](BitWriter* w) { bs_write_ue(w, 0); }, "1"},
      {"ue(254)", [](BitWriter* w) { bs_write_ue(w, 254); }, ue_text(254)},
      {"ue(255)", [](BitWriter* w) { bs_write_ue(w, 255); }, ue_text(255)},
      {"ue(65534)", [](BitWriter* w) { bs_write_ue(w, 65534); }, ue_text(65534)},
      {"se(1)", [](BitWriter* w) { bs_write_se(w, 1); }, "010"},
      {"se(-1)", [](BitWriter* w) { bs_write_se(w, -1); }, "011"},
      {"se(0)", [](BitWriter* w) { bs_write_se(w, 0); }, "1"},
      {"se(-8)", [](BitWriter* w) { bs_write_se(w, -8); }, "000010001"},
      {"ue_any(65535)", [](BitWriter* w) { bs_write_ue_any(w, 65535); }, ue_text(65535)},
      {"ue(65535) past the table", [](BitWriter* w) { bs_write_ue(w, 65535); }, ue_text(65535)},
      {"ue(2^20)", [](BitWriter* w) { bs_write_ue(w, 1u << 20); }, ue_text(1u << 20)},
      // 61 bits: the code does not fit one 32-bit append.
      {"ue_any(pan-scan id)", [](BitWriter* w) { bs_write_ue_any(w, 1146504242u); },
       ue_text(1146504242u)},
      {"ue_any(2^31-2)", [](BitWriter* w) { bs_write_ue_any(w, 0x7FFFFFFEu); },
       ue_text(0x7FFFFFFEu)},
      {"ue_any(2^32-2)", [](BitWriter* w) { bs_write_ue_any(w, 0xFFFFFFFEu); },
       ue_text(0xFFFFFFFEu)},
      {"se(INT32_MIN)", [](BitWriter* w) { bs_write_se(w, INT32_MIN); }, ue_text(0x100000000ull)},
  };
  for (const Case& c : cases) {
    // Behind 5 pending bits too, so that codes straddle a word store.
    for (int lead : {0, 5, 31}) {
      Sink s;
      // With 31 bits pending only one is free, so every code longer than one bit has to cross into
      // the next word.
      if (lead) bs_write_bits(&s.w, 0, lead);
      c.write(&s.w);
      EXPECT_EQ(s.bits(), std::string(lead, '0') + c.expected) << c.what << " after " << lead;
    }
  }
  EXPECT_EQ(ue_text(254).size(), 15u);
  EXPECT_EQ(ue_text(255).size(), 17u);
  EXPECT_EQ(ue_text(65534).size(), 31u);
}

TEST(BitWriter, WordStoresAndAccumulatorNeverFull) {
  Sink s;
  bs_write_bits(&s.w, 0xDEADBEEF, 32);  // 32 bits on an empty accumulator: one word at once
  // 32 free bits mean an empty accumulator: a full word is stored straight away and does not wait
  // for the next write.
  EXPECT_EQ(s.w.free_bits, 32);
  EXPECT_EQ(bs_bytes_stored(&s.w), 4u);
  bs_write_bits(&s.w, 0x5, 3);
  bs_write_bits(&s.w, 0x1FFFFFFF, 29);  // exactly the free bits: stored at once
  EXPECT_EQ(s.w.free_bits, 32);
  bs_write_bits(&s.w, 0x3, 2);
  // Two bits are pending, so 30 of these complete the word as 0xE0000000 and the last two, 01, are
  // left to become 0x40 after the fill.
  bs_write_bits(&s.w, 0x80000001u, 32);  // straddles the word boundary
  EXPECT_EQ(bs_bits_written(&s.w), 32u + 32u + 34u);
  bs_align_fill(&s.w, 0);
  const std::vector<uint8_t> expected = {0xDE, 0xAD, 0xBE, 0xEF, 0xBF, 0xFF, 0xFF, 0xFF,
                                         0xE0, 0x00, 0x00, 0x00, 0x40};
  EXPECT_EQ(s.bytes(), expected);
}

TEST(BitWriter, TrailingBitsAndFill) {
  struct Case {
    const char* what;
    uint32_t pending_value;
    int pending_bits;  // 0: byte-aligned
    int op;            // 0, 1: trailing bits mode; 2: fill ones; 3: fill zeros
    std::vector<uint8_t> expected;
  };
  // After 101 the stop bit and zeros give 1011 0000, or 0xB0; filling with ones gives 1011 1111,
  // or 0xBF.
  const Case cases[] = {
      {"mode 0 aligned adds 0x80", 0, 0, 0, {0x80}},
      {"mode 1 aligned adds nothing", 0, 0, 1, {}},
      {"mode 1 after 3 bits", 0x5, 3, 1, {0xB0}},
      {"mode 0 after 3 bits", 0x5, 3, 0, {0xB0}},
      {"fill ones after 101", 0x5, 3, 2, {0xBF}},
      {"fill zeros after 101", 0x5, 3, 3, {0xA0}},
      {"fill with nothing pending", 0, 0, 2, {}},
      {"12 pending bits flush to 2 bytes", 0xABC, 12, 3, {0xAB, 0xC0}},
  };
  for (const Case& c : cases) {
    Sink s;
    if (c.pending_bits) bs_write_bits(&s.w, c.pending_value, c.pending_bits);
    if (c.op <= 1) bs_write_trailing_bits(&s.w, c.op);
    else bs_align_fill(&s.w, c.op == 2 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(s.bytes(), c.expected) << c.what;
    EXPECT_EQ(s.w.free_bits, 32) << c.what;
    // The padding counts as written, so the total is a whole number of bytes.
    EXPECT_EQ(bs_bits_written(&s.w), 8 * c.expected.size()) << c.what;
  }
}

TEST(BitWriter, CreateAttachFreeAndCounting) {
  BitWriter w{};
  w.bit_count = 77;
  bs_create(&w, 64);
  ASSERT_NE(w.buffer, nullptr);
  EXPECT_EQ(w.owns_buffer, 1u);
  EXPECT_EQ(w.capacity, 64u);
  EXPECT_EQ(w.bit_count, 77u);  // creation leaves the counter alone
  bs_write_bits(&w, 1, 1);
  bs_write_trailing_bits(&w, kTrailingRbsp);
  // The single 1 is followed by the stop bit and six zeros: 1100 0000.
  EXPECT_EQ(w.buffer[0], 0xC0);
  uint8_t external[8] = {};
  bs_attach(&w, external);  // releases the owned buffer (the sanitizer run checks the leak)
  EXPECT_EQ(w.owns_buffer, 0u);
  EXPECT_EQ(w.bit_count, 0u);
  EXPECT_EQ(w.write_ptr, external);
  bs_free(&w);  // leaves the external buffer alone
  EXPECT_EQ(w.buffer, external);

  BitWriter counter{};
  // A capacity of zero allocates nothing, and bs_free must still accept the writer.
  bs_create(&counter, 0);
  EXPECT_EQ(counter.buffer, nullptr);
  EXPECT_EQ(counter.owns_buffer, 0u);
  bs_free(&counter);
}

// Random mixes of every code written, then read back by the reader.
TEST(BitWriter, RoundTripThroughReader) {
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    Sink s;
    struct Item {
      int kind;
      uint32_t v;
      uint32_t n;
    };
    std::vector<Item> items;
    for (int i = 0; i < 300; ++i) {
      Item it{static_cast<int>(rng() % 4), 0, 0};
      switch (it.kind) {
        case 0:
          it.n = 1 + rng() % 32;
          // Shifting a 32-bit 1 by 32 is undefined, so the full width skips the mask.
          it.v = it.n == 32 ? rng() : rng() & ((1u << it.n) - 1);
          bs_write_bits(&s.w, it.v, it.n);
          break;
        case 1:
          it.v = rng() % 65535;
          bs_write_ue(&s.w, it.v);
          break;
        case 2:
          it.v = rng() >> (rng() % 32);
          // This value plus one needs 33 bits, hence 32 leading zeros, which the reader reports as
          // an overrun.
          if (it.v == 0xFFFFFFFFu) it.v = 0;
          bs_write_ue_any(&s.w, it.v);
          break;
        default:
          it.v = rng();
          bs_write_se(&s.w, static_cast<int32_t>(it.v));
          break;
      }
      items.push_back(it);
    }
    bs_write_trailing_bits(&s.w, kTrailingRbsp);
    std::vector<uint8_t> bytes = s.bytes();
    BitReader r;
    bs_reader_init(&r, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (const Item& it : items) {
      switch (it.kind) {
        case 0:
          ASSERT_EQ(bs_reader_read(&r, it.n), it.v);
          break;
        case 1:
        case 2:
          ASSERT_EQ(bs_reader_read_ue(&r), it.v);
          break;
        default: {
          // se codes of 32-bit values can need 33 significant bits: read them as two pieces.
          uint32_t zeros = 0;
          while (bs_reader_read(&r, 1) == 0) ++zeros;
          // The loop above already consumed the leading one, so x starts with it. For -8 it saw
          // four zeros, then reads 0001 and arrives at 17.
          uint64_t x = 1;
          for (uint32_t b = 0; b < zeros; ++b) x = (x << 1) | bs_reader_read(&r, 1);
          const int64_t v = static_cast<int32_t>(it.v);
          // This is the code number plus one. v is 64 bits wide so that negating INT32_MIN does
          // not overflow.
          const uint64_t want = v > 0 ? 2 * v : -2 * v + 1;
          ASSERT_EQ(x, want);
        }
      }
      ASSERT_EQ(r.overrun, 0u);
    }
    EXPECT_EQ(bs_reader_read(&r, 1), 1u);  // stop bit
  }
}

}  // namespace
