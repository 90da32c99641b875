#include "bitstream/bit_writer.h"

#include "common/aligned_alloc.h"

namespace {

// Appends a code of `len` bits (len up to 65, the se(v) code of -2^31) whose value is x (x below
// 2^len and below 2^64).
void write_long_code(BitWriter* w, uint64_t x, uint32_t len) {
  if (len > 64) {
    bs_write_bits(w, 0, len - 64);
    len = 64;
  }
  if (len > 32) {
    bs_write_bits(w, static_cast<uint32_t>(x >> 32), len - 32);
    bs_write_bits(w, static_cast<uint32_t>(x), 32);
  } else {
    bs_write_bits(w, static_cast<uint32_t>(x), len);
  }
}

// Length of the Exp-Golomb code of code_num, by doubling.
uint32_t exp_golomb_length(uint64_t code_num) {
  uint64_t m = 1;
  uint32_t len = 1;
  while (m <= code_num) {
    m = 2 * m + 1;
    len += 2;
  }
  return len;
}

// Stores the pending bits with `fill` below them and empties the accumulator.
void flush_pending(BitWriter* w, uint32_t fill) {
  if (w->free_bits >= 32) return;
  const uint32_t fb = static_cast<uint32_t>(w->free_bits);
  const uint32_t word = (w->accumulator << fb) | (fill >> (32 - fb));
  const uint32_t be = __builtin_bswap32(word);
  std::memcpy(w->write_ptr, &be, 4);
  w->write_ptr += (32 - fb + 7) / 8;
  w->accumulator = 0;
  w->free_bits = 32;
}

}  // namespace

void bs_create(BitWriter* w, uint32_t capacity) {
  w->buffer = capacity > 0 ? static_cast<uint8_t*>(mem_alloc_aligned(capacity)) : nullptr;
  w->owns_buffer = w->buffer != nullptr ? 1u : 0u;
  w->capacity = capacity;
  bs_reset(w);
}

void bs_free(BitWriter* w) {
  if (w->owns_buffer != 0 && w->buffer != nullptr) {
    mem_free_aligned(w->buffer);
    w->buffer = nullptr;
  }
  w->owns_buffer = 0;
  bs_reset(w);
}

void bs_attach(BitWriter* w, uint8_t* buffer) {
  if (w->owns_buffer != 0 && w->buffer != nullptr) mem_free_aligned(w->buffer);
  w->owns_buffer = 0;
  w->buffer = buffer;
  w->capacity = 0;  // the size of a buffer owned elsewhere is not known here
  w->bit_count = 0;
  bs_reset(w);
}

void bs_write_ue_any(BitWriter* w, uint32_t code_num) {
  const uint64_t x = static_cast<uint64_t>(code_num) + 1u;
  write_long_code(w, x, exp_golomb_length(code_num));
}

void bs_write_se(BitWriter* w, int32_t value) {
  const int64_t v = value;
  const uint64_t x = v > 0 ? static_cast<uint64_t>(2 * v) : static_cast<uint64_t>(-2 * v + 1);
  write_long_code(w, x, exp_golomb_length(x - 1));
}

void bs_write_trailing_bits(BitWriter* w, uint32_t mode) {
  if (mode == kTrailingRbsp || (w->free_bits & 7) != 0) bs_write_bits(w, 1, 1);
  flush_pending(w, 0);
}

void bs_align_fill(BitWriter* w, uint32_t fill) { flush_pending(w, fill); }
