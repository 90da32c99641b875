// Monotonic high-resolution timer: a counter that never goes back and its ticks per second.
#pragma once

#include <cstdint>

int64_t plat_timer_frequency();
int64_t plat_timer_counter();
