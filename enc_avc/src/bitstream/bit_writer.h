// Bit writer over a byte buffer: every bit of the output passes through it. Bits collect in a
// 32-bit accumulator and reach memory as whole big-endian words; the same record doubles as a bit
// counter for cost estimates (bit_count), which the writing operations never touch.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

struct BitWriter {
  uint8_t* buffer;       // first byte of the output; null for a counting-only writer
  uint8_t* write_ptr;    // where the next whole word is stored
  uint32_t accumulator;  // pending bits, right-aligned
  int32_t free_bits;     // free bits of the accumulator: 32 when empty, 1..32 between calls
  uint32_t bit_count;    // bit total of counting-only users; cleared by bs_attach only
  uint32_t owns_buffer;  // 1 when bs_create allocated the buffer
  uint32_t capacity;     // bytes asked of bs_create; recorded for the users, never checked here
};

// Entry x is the length of the Exp-Golomb code whose codeNum + 1 equals x: 2 floor(log2 x) + 1;
// entry 0 is 0.
inline constexpr std::array<uint32_t, 256> ue_length_table = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t x = 1; x < 256; ++x) {
    uint32_t bits = 0;
    for (uint32_t v = x; v != 0; v >>= 1) ++bits;
    t[x] = 2 * bits - 1;
  }
  return t;
}();

// Trailing-bits modes of bs_write_trailing_bits.
enum TrailingBitsMode : uint32_t {
  kTrailingRbsp = 0,        // rbsp_trailing_bits: stop bit, then zero bits to the byte end
  kTrailingSeiPayload = 1,  // SEI payload alignment: a stop bit only when not byte-aligned
};

// Makes an owned buffer of `capacity` bytes (none for 0: a counting-only writer). When the
// allocation is refused the writer has a null buffer, owns_buffer 0 and the requested capacity;
// the caller treats that as a failure. bit_count is left unchanged.
void bs_create(BitWriter* w, uint32_t capacity);
// Releases an owned buffer.
void bs_free(BitWriter* w);
// Releases an owned buffer, then writes into `buffer` (owned elsewhere, null allowed); the
// capacity becomes 0 (unknown).
void bs_attach(BitWriter* w, uint8_t* buffer);
inline void bs_reset(BitWriter* w) {
  w->write_ptr = w->buffer;
  w->accumulator = 0;
  w->free_bits = 32;
}

// Bits written so far, pending ones included.
inline uint32_t bs_bits_written(const BitWriter* w) {
  return static_cast<uint32_t>(w->write_ptr - w->buffer) * 8u + 32u -
         static_cast<uint32_t>(w->free_bits);
}
// Bytes stored so far; pending bits are not counted until a flush.
inline uint32_t bs_bytes_stored(const BitWriter* w) {
  return static_cast<uint32_t>(w->write_ptr - w->buffer);
}

// Stores one word big-endian at write_ptr (any byte address) and advances by 4.
inline void bs_store_word(BitWriter* w, uint32_t word) {
  const uint32_t be = __builtin_bswap32(word);
  std::memcpy(w->write_ptr, &be, 4);
  w->write_ptr += 4;
}

// Appends the n low bits of value (n 1..32), most significant first. value must be below 2^n.
inline void bs_write_bits(BitWriter* w, uint32_t value, uint32_t n) {
  if (w->free_bits > static_cast<int32_t>(n)) {
    w->accumulator = (w->accumulator << n) | value;
    w->free_bits -= static_cast<int32_t>(n);
    return;
  }
  while (w->free_bits <= static_cast<int32_t>(n)) {
    const uint32_t fb = static_cast<uint32_t>(w->free_bits);
    // fb is 32 only on an empty accumulator with n = 32; the 64-bit shift keeps that defined.
    const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(w->accumulator) << fb);
    bs_store_word(w, high | (value >> (n - fb)));
    n -= fb;
    if (n < 32) value &= (1u << n) - 1u;
    w->accumulator = 0;
    w->free_bits = 32;
  }
  w->accumulator = (w->accumulator << n) | value;
  w->free_bits -= static_cast<int32_t>(n);
}

inline void bs_write_byte(BitWriter* w, uint32_t byte) { bs_write_bits(w, byte, 8); }

// ue(v) for any codeNum below 2^32 - 1; codes longer than 32 bits go out in two pieces.
void bs_write_ue_any(BitWriter* w, uint32_t code_num);

// ue(v), its length from ue_length_table for codeNum 0..65534 (larger ones, which the table
// does not cover, take the general path).
inline void bs_write_ue(BitWriter* w, uint32_t code_num) {
  const uint32_t x = code_num + 1u;
  if (code_num <= 254u) {
    bs_write_bits(w, x, ue_length_table[x]);
  } else if (code_num <= 65534u) {
    bs_write_bits(w, x, ue_length_table[x >> 8] + 16u);
  } else {
    bs_write_ue_any(w, code_num);
  }
}
// se(v) for any 32-bit value.
void bs_write_se(BitWriter* w, int32_t value);

// Mode 0 appends the stop bit; mode 1 appends it only when not byte-aligned. Then the pending
// bits (zero-padded to the byte end) are stored and write_ptr stands at the exact byte end.
void bs_write_trailing_bits(BitWriter* w, uint32_t mode);
// Completes a pending partial byte with the top bits of `fill` and stores the pending bytes;
// nothing when nothing is pending.
void bs_align_fill(BitWriter* w, uint32_t fill);
