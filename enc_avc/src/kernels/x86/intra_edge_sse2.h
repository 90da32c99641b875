// The SIMD 4x4 and 8x8 intra predictions see the neighbours as one edge line with its three-tap
// and two-tap values computed for the whole line at once; this header gives the position of
// every predicted sample in those values.
//
// Edge line of an N x N block: e[0] = L[N-1] (repeated), e[1..N] = L[N-1..0], e[N+1] = the
// corner, e[N+2..3N+1] = T[0..2N-1], e[3N+2] = T[2N-1] (repeated). F3[k] = (e[k-1] + 2 e[k] +
// e[k+1] + 2) >> 2 and F2[k] = (e[k] + e[k+1] + 1) >> 1. Every directional mode samples F3 or
// F2; the repeated ends give the two special cases (the bottom-right DDL sample and the
// (L[N-2] + 3 L[N-1] + 2) >> 2 sample of HU) and the L[N-1] tail of HU (F2[0]).
#pragma once

#include <cstdint>

// Internal linkage: the SSE2 and the SSSE3 files both include this header.
namespace intra_edge {
namespace {

// Position of a predicted sample: F3[k] as k, F2[k] as kF2 + k.
constexpr int kF2 = 48;

constexpr int edge_index(int n, int mode, int x, int y) {
  switch (mode) {
    case 3:  // DDL
      return n + 3 + x + y;
    case 4:  // DDR
      return n + 1 + x - y;
    case 5: {  // VR
      const int z = 2 * x - y;
      if (z >= 0 && (z & 1) == 0) return kF2 + n + 1 + x - (y >> 1);
      if (z >= -1) return n + 1 + x - (y >> 1);
      return n + 2 - y + 2 * x;
    }
    case 6: {  // HD
      const int z = 2 * y - x;
      if (z >= 0 && (z & 1) == 0) return kF2 + n - y + (x >> 1);
      if (z >= -1) return n + 1 - y + (x >> 1);
      return n + x - 2 * y;
    }
    case 7:  // VL
      return (y & 1) ? n + 3 + x + (y >> 1) : kF2 + n + 2 + x + (y >> 1);
    case 8: {  // HU
      const int z = x + 2 * y;
      const int i = y + (x >> 1);
      if (z > 2 * n - 3) return kF2 + 0;
      if (z == 2 * n - 3) return 1;
      return (z & 1) ? n - i - 1 : kF2 + n - i - 1;
    }
    default:
      return 0;
  }
}

}  // namespace
}  // namespace intra_edge
