// Readers and in-place rewriting of already-coded units: a big-endian bit reader over raw bytes
// (no emulation-prevention removal) and a writer that overwrites single bits of a byte buffer.
#pragma once

#include <cstdint>

struct BitReader {
  uint32_t next_word_pos;  // byte offset of the next 32-bit word to load
  const uint8_t* buffer;   // start of the bytes
  uint32_t current_word;   // big-endian value of the word being read
  uint32_t next_word;      // the word after it
  uint32_t bit_pos;        // bits of current_word already consumed (0..31)
  uint32_t size;           // bytes in the buffer
  uint32_t overrun;        // set by a read past the end; the position then stops
  int32_t bits_left;       // bits not yet consumed
};

struct ByteBitWriter {
  uint8_t* bytes;     // buffer rewritten in place
  uint32_t size;      // bytes in the buffer; bits past it are not written
  int32_t byte_pos;   // index of the byte being written
  uint32_t bit_pos;   // 0..7, 0 = most significant bit
};

// Starts at the first bit. A null buffer or size 0 leaves nothing to read: the first read
// overruns.
void bs_reader_init(BitReader* r, const uint8_t* buffer, uint32_t size);
// The next n bits (1..32) without consuming them; 1 with overrun set when fewer are left.
uint32_t bs_reader_peek(BitReader* r, uint32_t n);
// Consumes n bits (1..32); past the end it sets overrun and stops.
void bs_reader_skip(BitReader* r, uint32_t n);
uint32_t bs_reader_read(BitReader* r, uint32_t n);
// One ue(v). 32 or more leading zero bits are no code of a 32-bit value: overrun is set and
// 0xFFFFFFFF returned.
uint32_t bs_reader_read_ue(BitReader* r);

void bs_bytes_attach(ByteBitWriter* w, uint8_t* bytes, uint32_t size);
void bs_bytes_rewind(ByteBitWriter* w);
// Overwrites the next n bits (0..64) with the n low bits of value, most significant first.
// Bits that would fall past `size` are dropped. Returns 0.
int bs_bytes_write_bits(ByteBitWriter* w, uint64_t value, uint8_t n);
