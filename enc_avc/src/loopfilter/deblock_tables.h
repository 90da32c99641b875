// Constant tables of the deblocking filter: the thresholds alpha' and beta' by indexA and indexB,
// tC0' by indexA and bS, and the chroma QP of a luma QP.
#pragma once

#include <cstdint>

// alpha' by indexA and beta' by indexB (0..51); 8-bit values, scaled by 1 << (bit depth - 8).
extern const uint8_t alpha_table[52];
extern const uint8_t beta_table[52];
// tC0' by indexA, row entry bS - 1 for bS 1..3; the fourth entry repeats bS 3 so that a row can be
// indexed with bS 4 too.
extern const uint32_t tc0_table[52][4];

// QPc of H.264 Table 8-15 for qPI 0..51 (below 30 QPc equals qPI).
extern const uint8_t chroma_qp_table[52];

// QPc of a chroma plane for luma QP `qp` and the plane's chroma QP offset: qPI is clipped to
// -QpBdOffsetC..51, and negative or small qPI map to themselves.
inline int32_t deblock_chroma_qp(int32_t qp, int32_t offset, int32_t bit_depth_chroma) {
  int32_t qpi = qp + offset;
  const int32_t lo = -6 * (bit_depth_chroma - 8);
  if (qpi < lo) qpi = lo;
  if (qpi > 51) qpi = 51;
  return qpi < 0 ? qpi : chroma_qp_table[qpi];
}
