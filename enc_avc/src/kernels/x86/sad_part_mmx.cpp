// MMX partition SADs: the candidates of the start-up timing contest against the SSE2 kernels.
// They compute on the 64-bit MMX registers with the packed-byte SAD instruction and leave the
// MMX state with EMMS before returning. Same results as the scalar kernels.
#include "kernels/sad_part.h"

namespace {

// SAD of an 8-column strip of `rows` rows: cur at stride 16, ref at ref_stride.
uint32_t sad_strip8_mmx(const uint8_t* cur, const uint8_t* ref, intptr_t ref_stride,
                        intptr_t rows) {
  uint32_t out;
  __asm__ volatile(
      "pxor %%mm7, %%mm7\n\t"
      "1:\n\t"
      "movq (%[c]), %%mm0\n\t"
      "movq (%[r]), %%mm1\n\t"
      "psadbw %%mm1, %%mm0\n\t"
      "paddd %%mm0, %%mm7\n\t"
      "add $16, %[c]\n\t"
      "add %[s], %[r]\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n\t"
      "movd %%mm7, %[o]\n\t"
      "emms\n\t"
      : [o] "=r"(out), [c] "+r"(cur), [r] "+r"(ref), [n] "+r"(rows)
      : [s] "r"(ref_stride)
      : "mm0", "mm1", "mm7", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
        "st(7)", "memory", "cc");
  return out;
}

}  // namespace

uint32_t sad_part_8x8_mmx(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return sad_strip8_mmx(cur, ref, rs, 8);
}
uint32_t sad_part_8x16_mmx(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return sad_strip8_mmx(cur, ref, rs, 16);
}
uint32_t sad_part_16x8_mmx(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t*) {
  return sad_strip8_mmx(cur, ref, rs, 8) + sad_strip8_mmx(cur + 8, ref + 8, rs, 8);
}
uint32_t sad_part_16x16_mmx(const uint8_t* cur, const uint8_t* ref, int32_t rs, uint16_t* q) {
  const intptr_t down = static_cast<intptr_t>(8) * rs;
  const uint32_t q0 = sad_strip8_mmx(cur, ref, rs, 8);
  const uint32_t q1 = sad_strip8_mmx(cur + 8, ref + 8, rs, 8);
  const uint32_t q2 = sad_strip8_mmx(cur + 128, ref + down, rs, 8);
  const uint32_t q3 = sad_strip8_mmx(cur + 136, ref + down + 8, rs, 8);
  q[0] = static_cast<uint16_t>(q0);
  q[1] = static_cast<uint16_t>(q1);
  q[2] = static_cast<uint16_t>(q2);
  q[3] = static_cast<uint16_t>(q3);
  return q0 + q1 + q2 + q3;
}

const SadPartFn sad_part_mmx_kernels[4] = {sad_part_8x8_mmx, sad_part_8x16_mmx,
                                           sad_part_16x8_mmx, sad_part_16x16_mmx};
