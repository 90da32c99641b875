// SAD and SSD block metrics, and the installer of every metric pointer (SAD, SSD, SATD, MAD,
// partition SADs and minima, coefficient activity, weighted row and row sums).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using MetricTable = BlockMetricTable<uint8_t>;
using MetricHbdTable = BlockMetricTable<uint16_t>;

extern std::atomic<const MetricTable*> g_sad;
extern std::atomic<const MetricHbdTable*> g_sad_hbd;
extern std::atomic<const MetricTable*> g_ssd;
extern std::atomic<const MetricHbdTable*> g_ssd_hbd;

extern const MetricTable sad_table_c;
extern const MetricHbdTable sad_hbd_table_c;
extern const MetricTable ssd_table_c;
extern const MetricHbdTable ssd_hbd_table_c;
extern const MetricTable sad_table_sse2;
extern const MetricHbdTable sad_hbd_table_sse2;
extern const MetricTable ssd_table_sse2;
extern const MetricHbdTable ssd_hbd_table_sse2;

// Generic 16-bit forms over w columns and h rows.
uint32_t sad_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride);
uint32_t ssd_wxh_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t w, int32_t h,
                       int32_t cur_stride, int32_t ref_stride);

// Installs every metric pointer for the current feature word; with ssse3 it also runs the
// partition-SAD timing contest.
void kern_install_metrics();
