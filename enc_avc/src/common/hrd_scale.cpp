/*
 * Bit lengths come from a byte table after whole bytes are shifted out; the scale search tries
 * growing shifts.
 */
#include "common/hrd_scale.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<uint8_t, 256> kBitLength = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 1; i < 256; ++i) t[i] = static_cast<uint8_t>(t[i / 2] + 1);
  return t;
}();

}  // namespace

uint32_t hrd_bit_length(uint64_t x) {
  uint32_t n = 0;
  while (x > 0xFF) {
    x >>= 8;
    n += 8;
  }
  return n + kBitLength[static_cast<size_t>(x)];
}

// For x 10000000, bits 32, base 6: 156250 has 18 bits, so s becomes 2.
uint32_t hrd_scale_shift(uint64_t x, uint32_t bits, uint32_t base) {
  uint32_t s = 0;
  while (base + s < 64 && hrd_bit_length(x >> (base + s)) > bits / 2) ++s;
  return s;
}
