// Motion-vector prediction as a decoder derives it: the median prediction with its
// single-reference and 16x8/8x16 rules, the P_Skip vector, and the spatial direct vectors with
// the co-located test; the skip and direct vectors are also checked against the macroblock's
// motion-vector window. Vectors are quarter samples of the current frame or field.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// The motion of neighbour `nb` in `list` as the current macroblock sees it: unavailable gives
// (0, 0, -1); in MBAFF frames a neighbour of the other field/frame kind has its reference index
// and vertical component rescaled.
MvRef mvp_neighbour(const MacroblockContext* ctx, const NeighbourDescriptor& nb, int32_t list);
// Median prediction of out.ref_idx from A, B, C (a single neighbour with that index wins).
void mvp_median(MvRef* out, const MvRef& a, const MvRef& b, const MvRef& c);
// The predictor of out.ref_idx for the partition (right-half flag x8 of 8x16, lower-half flag
// y8 of 16x8, w8, h8 in 8x8 units); nothing for a negative index.
void mvp_predict(const MacroblockContext* ctx, MvRef* out, int32_t list,
                 const NeighbourDescriptor& a, const NeighbourDescriptor& b,
                 const NeighbourDescriptor& c, int32_t right, int32_t lower, int32_t w8,
                 int32_t h8);
// Neighbours A, B, C of a partition.
void mvp_partition_neighbours(const MacroblockContext* ctx, int32_t x8, int32_t y8, int32_t w8,
                              const NeighbourDescriptor** a, const NeighbourDescriptor** b,
                              const NeighbourDescriptor** c);
// Fills mvp_table of every list in use and every active reference index.
void mvp_predict_partition(MacroblockContext* ctx, int32_t x8, int32_t y8, int32_t w8,
                           int32_t h8);
// P_Skip motion into direct_mv; 1 when its vector lies inside the window, else 0.
int32_t mvp_predict_pskip(MacroblockContext* ctx);
// The co-located motion of 8x8 block (x8, y8) (list-1 reference 0; H.264 8.4.1.2.1).
void mvp_fetch_colocated(const MacroblockContext* ctx, MvRef* out, int32_t y8, int32_t x8);
// Spatial direct motion into direct_mv; 1 when every used vector lies inside the window.
int32_t mvp_predict_spatial_direct(MacroblockContext* ctx);
// Whether a quarter-sample vector's full-sample part lies strictly inside the window shrunk by 4.
bool mvp_vector_inside(const MacroblockContext* ctx, int32_t vx, int32_t vy);
