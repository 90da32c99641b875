// Partition SADs of the integer motion search (current macroblock packed at stride 16, reference
// at its picture stride), the running partition minima, and the start-up timing contest between
// the MMX and SSE2 kernels of the 8-bit partition SADs.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernels/kernel_tables.h"

using SadPartTable = PartitionSadTable<uint8_t>;
using SadPartHbdTable = PartitionSadTable<uint16_t>;
using SadPartFn = SadPartTable::Fn;
using SadPartHbdFn = SadPartHbdTable::Fn;

// Minima (u16[8]): 8x8 top-left, top-right, bottom-left, bottom-right, 8x16 left, right,
// 16x8 top, bottom; quarters (u16[4]) as written by the 16x16 partition SAD.
using PartMinFn = void (*)(const uint16_t* quarters, uint16_t* minima);

// The 16-bit partition SADs and the minima. The 8-bit partition SADs are installed by hand
// (kern_install_metrics): their SSE2 table is rewritten by the timing contest.
#define ENC_AVC_SAD_PART_KERNELS(SLOT, SIMD)                         \
  SLOT(g_sad_part_hbd, const SadPartHbdTable*, sad_part_hbd_table_c) \
  SIMD(g_sad_part_hbd, CPU_SSE2, sad_part_hbd_table_sse2)            \
  SLOT(g_part_min_fn, PartMinFn, part_min_update_c)                  \
  SIMD(g_part_min_fn, CPU_SSE2, part_min_update_sse2)                \
  SIMD(g_part_min_fn, CPU_SSE42, part_min_update_sse41)
ENC_AVC_DECLARE_KERNELS(ENC_AVC_SAD_PART_KERNELS)

extern std::atomic<const SadPartTable*> g_sad_part;
extern const SadPartTable sad_part_table_c;
// Rewritten by the timing contest; keeps its result for the rest of the process.
extern SadPartTable sad_part_table_sse2;

// The contestants of each slot: the SSE2 kernel and its MMX twin (same results).
extern const SadPartFn sad_part_sse2_kernels[4];
extern const SadPartFn sad_part_mmx_kernels[4];


// The timing contest on sad_part_table_sse2 with the time-stamp counter.
void kern_bench_sad_part();

// The same contest on any table with any clock (readings are taken modulo 2^32).
using ContestClock = uint64_t (*)(void* ctx);
void kern_bench_sad_part_with(SadPartTable* table, ContestClock clock, void* ctx);
