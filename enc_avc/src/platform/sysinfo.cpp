#include "platform/sysinfo.h"

#include <sched.h>
#include <unistd.h>

#include <climits>

std::atomic<int32_t> g_cpu_count{1};

int32_t plat_system_processor_count() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  if (n < 1) return 1;
  if (n > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(n);
}

bool plat_affinity_processor_count(int32_t* count) {
  // The system's set holds every processor, so the AND of the two sets is the process's set.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  *count = CPU_COUNT(&set);
  return true;
}
