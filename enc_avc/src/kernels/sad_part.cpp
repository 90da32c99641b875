/*
 * Computes scalar SADs of the 8x8, 8x16, 16x8 and 16x16 partitions, keeps running partition
 * minima, and times two sets of vector kernels against each other. The 16x16 SAD also writes its
 * four 8x8 quarter sums, from which part_min_update_c derives the larger partitions without
 * reading samples again. The timing contest stores the faster kernel of each slot in the table it
 * is given.
 */
#include "kernels/sad_part.h"

#include <cstdlib>

#include "kernels/cpu.h"

// Defined by hand because the kernel list leaves out the 8-bit partition SADs; it stays null until
// a table is stored.
std::atomic<const SadPartTable*> g_sad_part{nullptr};
ENC_AVC_DEFINE_KERNELS(ENC_AVC_SAD_PART_KERNELS)

namespace {

// The table index is a signed difference, -255..255 for 8-bit samples, so g_abs_table must accept
// negative indices.
template <typename T>
uint32_t part_sad(const T* cur, const T* ref, int32_t ref_stride, int32_t w, int32_t h) {
  uint32_t sum = 0;
  for (int32_t y = 0; y < h; ++y) {
    const T* c = cur + 16 * y;
    const T* r = ref + static_cast<intptr_t>(y) * ref_stride;
    for (int32_t x = 0; x < w; ++x) sum += g_abs_table[int32_t(c[x]) - int32_t(r[x])];
  }
  return sum;
}

template <typename T>
uint32_t part_sad_16x16(const T* cur, const T* ref, int32_t ref_stride, uint16_t* quarters) {
  const intptr_t down = static_cast<intptr_t>(8) * ref_stride;
  const uint32_t q0 = part_sad(cur, ref, ref_stride, 8, 8);
  const uint32_t q1 = part_sad(cur + 8, ref + 8, ref_stride, 8, 8);
  // In the packed block, 128 is eight rows of 16 samples and 136 adds eight columns.
  const uint32_t q2 = part_sad(cur + 128, ref + down, ref_stride, 8, 8);
  const uint32_t q3 = part_sad(cur + 136, ref + down + 8, ref_stride, 8, 8);
  // A quarter of 10-bit samples reaches at most 64 * 1023 = 65472, which still fits 16 bits; the
  // returned total is summed in 32 bits.
  quarters[0] = static_cast<uint16_t>(q0);
  quarters[1] = static_cast<uint16_t>(q1);
  quarters[2] = static_cast<uint16_t>(q2);
  quarters[3] = static_cast<uint16_t>(q3);
  return q0 + q1 + q2 + q3;
}

}  // namespace

// The quarters argument is there for the shared function type; the 16x16 kernels are the ones that
// write it.
uint32_t sad_part_8x8_c(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 8, 8);
}
uint32_t sad_part_8x16_c(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 8, 16);
}
uint32_t sad_part_16x8_c(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 16, 8);
}
uint32_t sad_part_16x16_c(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t* q) {
  return part_sad_16x16(cur, ref, rs, q);
}
uint32_t sad_part_8x8_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 8, 8);
}
uint32_t sad_part_8x16_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 8, 16);
}
uint32_t sad_part_16x8_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t rs, uint16_t*) {
  return part_sad(cur, ref, rs, 16, 8);
}
uint32_t sad_part_16x16_hbd_c(const uint16_t* cur, const uint16_t* ref, int32_t rs,
                              uint16_t* q) {
  return part_sad_16x16(cur, ref, rs, q);
}

const SadPartTable sad_part_table_c = {
    {sad_part_8x8_c, sad_part_8x16_c, sad_part_16x8_c, sad_part_16x16_c}};
const SadPartHbdTable sad_part_hbd_table_c = {
    {sad_part_8x8_hbd_c, sad_part_8x16_hbd_c, sad_part_16x8_hbd_c, sad_part_16x16_hbd_c}};

void part_min_update_c(const uint16_t* q, uint16_t* m) {
  // Widened because two quarters can exceed 65535. A sum is narrowed only after it proved smaller
  // than a 16-bit minimum, so nothing is lost. Quarters 10, 20, 30, 40 give 40 and 60 for 8x16, 30
  // and 70 for 16x8. The caller must initialise m.
  const uint32_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  const uint32_t sums[8] = {q0, q1, q2, q3, q0 + q2, q1 + q3, q0 + q1, q2 + q3};
  for (int i = 0; i < 8; ++i)
    if (sums[i] < m[i]) m[i] = static_cast<uint16_t>(sums[i]);
}

void kern_bench_sad_part_with(SadPartTable* table, ContestClock clock, void* ctx) {
  alignas(64) uint8_t cur[256];
  // Sixteen rows at the stride of 64 passed to the kernels.
  alignas(64) uint8_t ref[1024];
  uint16_t quarters[4];
  auto time100 = [&](SadPartFn fn) {
    fn(cur, ref, 64, quarters);  // warm-up
    const uint32_t start = static_cast<uint32_t>(clock(ctx));
    for (int i = 0; i < 100; ++i) fn(cur, ref, 64, quarters);
    // Unsigned subtraction survives a wrap of the low clock word: from 0xFFFFFFF0 to 0x10 is 32
    // ticks.
    return static_cast<uint32_t>(static_cast<uint32_t>(clock(ctx)) - start);
  };
  // Each slot consumes 1280 rand() values, so the contest advances the process-wide sequence.
  for (int slot = 0; slot < 4; ++slot) {
    // Every contest draws its own inputs: the low byte of one rand() call per byte, current
    // block first; the output words start at 0.
    for (uint8_t& b : cur) b = static_cast<uint8_t>(std::rand());
    for (uint8_t& b : ref) b = static_cast<uint8_t>(std::rand());
    for (uint16_t& q : quarters) q = 0;
    const SadPartFn a = sad_part_mmx_kernels[slot];
    const SadPartFn b = sad_part_sse2_kernels[slot];
    const uint32_t ta = time100(a);
    const uint32_t tb = time100(b);
    // A tie goes to the SSE2 kernel. Relaxed order suffices because both candidates return the
    // same results.
    table->slot[slot].store(tb <= ta ? b : a, std::memory_order_relaxed);
  }
}

void kern_bench_sad_part() {
  kern_bench_sad_part_with(
      &sad_part_table_sse2, [](void*) { return cpu_rdtsc(); }, nullptr);
}
