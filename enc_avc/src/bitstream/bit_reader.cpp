/*
 * Reads bit fields and Exp-Golomb codes from coded bytes, and overwrites bits in place. The reader
 * holds two big-endian words, so a field of up to 32 bits can straddle them without touching
 * memory; skipping shifts the second word down and loads another. Errors are not returned but
 * collect in the overrun flag, which callers check after reading.
 */
#include "bitstream/bit_reader.h"

namespace {

// Loads the big-endian word at byte offset pos; bytes past the end read as zero.
uint32_t load_word(const BitReader* r, uint32_t pos) {
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = pos + i;
    word = (word << 8) | (at < r->size ? r->buffer[at] : 0u);
  }
  return word;
}

}  // namespace

void bs_reader_init(BitReader* r, const uint8_t* buffer, uint32_t size) {
  r->bits_left = 0;
  r->buffer = nullptr;
  r->size = 0;
  r->bit_pos = 0;
  r->current_word = 0;
  r->next_word = 0;
  r->next_word_pos = 0;
  r->overrun = 0;
  // Offsets and the bit count stay within 32 bits.
  if (buffer == nullptr || size == 0 || size > 0x0FFFFFFFu) return;
  r->buffer = buffer;
  r->size = size;
  r->bits_left = static_cast<int32_t>(8u * size);
  r->current_word = load_word(r, 0);
  r->next_word = load_word(r, 4);
  r->next_word_pos = 8;
}

uint32_t bs_reader_peek(BitReader* r, uint32_t n) {
  if (r->bits_left < static_cast<int32_t>(n)) {
    r->overrun = 1;
    // The value 1 also ends the zero count in bs_reader_read_ue at the end of the data.
    return 1;
  }
  const uint32_t p = r->bit_pos;
  const uint32_t cur = p == 0 ? r->current_word : r->current_word & (0xFFFFFFFFu >> p);
  if (p + n <= 32) return cur >> (32 - p - n);
  // The field straddles both words: at bit 28 with n = 8, four bits come from each.
  return (cur << (p + n - 32)) | (r->next_word >> (64 - p - n));
}

void bs_reader_skip(BitReader* r, uint32_t n) {
  r->bits_left -= static_cast<int32_t>(n);
  if (r->bits_left < 0) {
    r->bits_left = 0;
    r->overrun = 1;
  }
  // Once overrun is set, the position no longer moves.
  if (r->overrun != 0) return;
  r->bit_pos += n;
  // One step is enough, as 31 + 32 stays below 64.
  if (r->bit_pos >= 32) {
    r->bit_pos -= 32;
    r->current_word = r->next_word;
    r->next_word = load_word(r, r->next_word_pos);
    r->next_word_pos += 4;
  }
}

uint32_t bs_reader_read(BitReader* r, uint32_t n) {
  const uint32_t v = bs_reader_peek(r, n);
  bs_reader_skip(r, n);
  return v;
}

uint32_t bs_reader_read_ue(BitReader* r) {
  uint32_t zeros = 0;
  while (bs_reader_read(r, 1) == 0) {
    if (++zeros >= 32) {
      r->overrun = 1;
      return 0xFFFFFFFFu;
    }
  }
  // Returns early because a read of 0 bits would shift by 32 at a word start.
  if (zeros == 0) return 0;
  // The bits 00101 have two leading zeros and the suffix 01, giving 1 + 3 = 4.
  return bs_reader_read(r, zeros) + ((1u << zeros) - 1u);
}

void bs_bytes_attach(ByteBitWriter* w, uint8_t* bytes, uint32_t size) {
  w->bytes = bytes;
  w->size = size;
  bs_bytes_rewind(w);
}

void bs_bytes_rewind(ByteBitWriter* w) {
  w->byte_pos = 0;
  w->bit_pos = 0;
}

// Neighbouring bits keep their value. The position advances even where nothing is stored.
int bs_bytes_write_bits(ByteBitWriter* w, uint64_t value, uint8_t n) {
  if (n > 64) n = 64;
  for (int bit = n - 1; bit >= 0; --bit) {
    if (w->bytes != nullptr && w->byte_pos >= 0 && static_cast<uint32_t>(w->byte_pos) < w->size) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> w->bit_pos);
      uint8_t& b = w->bytes[w->byte_pos];
      b = ((value >> bit) & 1u) != 0 ? static_cast<uint8_t>(b | mask)
                                       : static_cast<uint8_t>(b & ~mask);
    }
    if (++w->bit_pos == 8) {
      w->bit_pos = 0;
      ++w->byte_pos;
    }
  }
  return 0;
}
