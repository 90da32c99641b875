// The HRD scale search shared by the parameter-set derivation, the engine's parameter check and
// the public settings' level/HRD checks: how far a bit rate or CPB size must be shifted so that
// its value fits the 16-bit value fields of hrd_parameters().
#pragma once

#include <cstdint>

// Significant bits of x; 0 for 0.
uint32_t hrd_bit_length(uint64_t x);

// The smallest s >= 0 with hrd_bit_length(x >> (base + s)) <= bits / 2, counting no further than
// a shift of 63. With bits 32, base 6 gives bit_rate_scale and base 4 cpb_size_scale.
uint32_t hrd_scale_shift(uint64_t x, uint32_t bits, uint32_t base);
