// System information: processor count and the process's processor affinity.
#pragma once

#include <atomic>
#include <cstdint>

// Number of processors the system is configured with (at least 1).
int32_t plat_system_processor_count();

// Number of processors that are both in the calling process's affinity set and online in the
// system. Returns false when the affinity query fails.
bool plat_affinity_processor_count(int32_t* count);

// Processor count the last processor detection settled on (process-wide, rewritten by every
// engine initialisation; one atomic store of a completely computed value).
extern std::atomic<int32_t> g_cpu_count;
