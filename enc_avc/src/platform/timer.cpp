/*
 * Reads CLOCK_MONOTONIC in nanoseconds, hence the fixed frequency; a failed read gives 0.
 */
#include "platform/timer.h"

#include <time.h>

int64_t plat_timer_frequency() { return 1000000000; }

int64_t plat_timer_counter() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
