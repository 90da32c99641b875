// Records of a decided macroblock: the per-macroblock MacroblockInfo read by the entropy coders,
// deblocking and motion-vector prediction, the MbMotionRecord kept with reference pictures, and
// the layout of the CoefficientList handed to the entropy coder.
#pragma once

#include <cstddef>
#include <cstdint>

// One motion vector entry. Quarter samples; vertical in field units for field macroblocks.
struct MvRef {
  int16_t x;
  int16_t y;
  int8_t ref_idx;  // -1: the list is not used
  uint8_t spare;
};
static_assert(sizeof(MvRef) == 6, "MvRef is six bytes");

// Partition shapes of an inter macroblock.
enum PartitionShape : int8_t {
  kPartition16x16 = 0,
  kPartition16x8 = 1,
  kPartition8x16 = 2,
  kPartition8x8 = 3,
};

// Partition sizes in 4x4-block units (width, height) by PartitionShape.
inline constexpr uint8_t kPartitionSize4x4[4][2] = {{4, 4}, {4, 2}, {2, 4}, {2, 2}};

// MbFlags: the type and state word of a macroblock.
using MbFlags = uint32_t;
enum : uint32_t {
  kMbIntraNxN = 1,  // Intra 4x4, or Intra 8x8 with kMbTransform8x8
  kMbIntra16x16 = 2,
  kMbIPcm = 4,
  kMbInter = 8,         // inter with 16x16, 16x8 or 8x16 partitions
  kMbInter8x8 = 16,     // P_8x8, B_8x8
  kMbSkip = 32,         // P_Skip, B_Skip
  kMbDirect16x16 = 64,  // B_Direct_16x16
  kMbField = 0x100,
  kMbTransform8x8 = 0x200,
  kMbAvailA = 0x1000,
  kMbAvailB = 0x2000,
  kMbAvailC = 0x4000,
  kMbAvailD = 0x8000,
  kMbIntraMask = kMbIntraNxN | kMbIntra16x16 | kMbIPcm,
  kMbCandidateTypeMask = 0x7f | kMbTransform8x8,
  kMbSliceShift = 24,
};

// Two macroblocks belong to the same slice when the upper 16 bits of their flags are equal.
inline bool mb_same_slice(MbFlags a, MbFlags b) { return (a >> 16) == (b >> 16); }

// MbTypeCode: mb_type as the entropy coders write it. I and B slices: the standard's value; P
// slices: the standard's value plus one, 0 meaning P_Skip. B_Skip and B_Direct_16x16 are 0.
using MbTypeCode = uint8_t;
enum : uint8_t {
  kMbTypeP16x16 = 1,
  kMbTypeP16x8 = 2,
  kMbTypeP8x16 = 3,
  kMbTypeP8x8 = 4,
  kMbTypePIntraBase = 6,  // I_NxN in a P slice; + 1 + ... the Intra 16x16 types, + 25 I_PCM
  kMbTypeBDirect = 0,
  kMbTypeB8x8 = 22,
  kMbTypeBIntraBase = 23,
  kMbTypeIIntraBase = 0,
  kMbTypeIPcmOffset = 25,  // I_PCM = intra base + 25
};

struct MacroblockInfo;

// A neighbouring 4x4 block: the macroblock that holds it, whether it is available, its position
// inside that macroblock and whether that macroblock is intra.
struct NeighbourDescriptor {
  MacroblockInfo* mb;
  uint8_t available;
  uint8_t x4;
  uint8_t y4;
  uint8_t intra;
};
static_assert(sizeof(NeighbourDescriptor) == 16, "neighbour descriptors are 16 bytes");

// The QPs of one plane of a macroblock: the averages with the left and the upper macroblock
// (deblocking) and the macroblock's own QP (luma QP, or QPc of Cb and Cr).
struct MbPlaneQp {
  int8_t qp_left_avg;
  int8_t qp_top_avg;
  int8_t qp;
};

// How the left macroblock pair of an MBAFF macroblock holds the samples left of its lines.
enum DeblockLeftPairMode : uint8_t {
  kLeftPairSame = 0,        // both frame or both field: the macroblock of the same position
  kLeftPairFieldOfFrame = 1,  // frame macroblock, field pair: even lines top, odd lines bottom
  kLeftPairFrameOfField = 2,  // field macroblock, frame pair: lines 0..7 top, 8..15 bottom
};

// Per-macroblock record, one array per picture in macroblock address order. In MBAFF frames the
// top and bottom macroblock of a pair are consecutive records.
struct MacroblockInfo {
  uint8_t cbp;  // bits 0..3 luma 8x8 blocks; 16 chroma DC only; 32 chroma AC and DC
  MbTypeCode mb_type;
  int8_t partition_shape;      // PartitionShape
  uint8_t intra_chroma_mode;   // I_NxN and Intra 16x16, else 0
  uint8_t intra_modes[16][2];  // per 4x4 block x + 4y: chosen and most probable mode
  uint32_t mb_addr;            // odd for the bottom macroblock of an MBAFF pair
  MbFlags flags;
  uint32_t coded_blocks_y;   // bit 0 Intra 16x16 DC; bit 1 + x + 4y luma 4x4 block (x, y)
  uint32_t coded_blocks_cb;  // bit 0 chroma DC; bit 1 + k AC block k
  uint32_t coded_blocks_cr;
  uint8_t total_coeff_y[16];  // index 4x + y
  uint8_t total_coeff_cb[16];
  uint8_t total_coeff_cr[16];
  uint8_t dc_count_y;
  uint8_t dc_count_cb;
  uint8_t dc_count_cr;
  MvRef mv[2][4];        // list, 8x8 quadrant
  int16_t mvd[2][4][2];  // list, quadrant, (x, y)
  int16_t best_mv16[2][2];
  int32_t best_me_cost;
  NeighbourDescriptor left_nb;  // left neighbour of the first 4x4 row
  NeighbourDescriptor top_nb;   // upper neighbour of the first 4x4 column
  uint32_t filter_edges;
  uint8_t bs_vertical[3][4];
  uint8_t bs_horizontal[3][4];
  uint8_t bs_left[16];
  uint8_t bs_top[4];
  uint8_t bs_top_second[4];
  // Deblocking of MBAFF frames, where one macroblock edge meets both macroblocks of a pair: the
  // QP averages with the second macroblock of the left pair (lines that lie in it) and with the
  // bottom field macroblock above a frame macroblock (second pass of its top edge), and how the
  // left pair meets this macroblock (DeblockLeftPairMode).
  int8_t qp_left_second_avg[3];  // Y, Cb, Cr
  int8_t qp_top_second_avg[3];
  uint8_t left_pair_mode;
  uint8_t reserved[9];  // unused
  MbPlaneQp plane_qp[3];  // Y, Cb, Cr
  uint16_t pos_x;
  uint16_t pos_y;
  uint16_t pos_cx;
  uint16_t pos_cy;
  uint32_t aux_plane;
};
static_assert(sizeof(MacroblockInfo) == 328, "MacroblockInfo is 328 bytes");
static_assert(offsetof(MacroblockInfo, plane_qp) == 300, "the plane QPs follow a gap");

// The motion of one macroblock kept with a reconstructed picture for co-located lookups.
struct MbMotionRecord {
  MbFlags flags;
  MvRef mv[2][4];
};

// CoefficientList entries. Per macroblock in coding order: nothing for a skipped macroblock; the
// source samples for I_PCM (256 luma in raster order, then Cb, then Cr); otherwise each coded block
// in residual order, its levels in scan order from its first scanned position up to and including
// its last non-zero level. Under CAVLC an 8x8-transformed luma block is four interleaved 16-level
// blocks; under CABAC one block of up to 64 levels.
using CoefficientEntry = int16_t;

// The most entries one macroblock can put into the list.
inline constexpr int kMaxCoefficientsPerMb = 256 + 2 * 256;
