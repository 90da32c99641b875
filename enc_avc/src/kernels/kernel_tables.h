// Slot layouts of the kernel tables of the block families (copy, metrics, partition SADs, MAD,
// weighting). A table is constant static data; a dispatch pointer designates one table and
// callers index it by slot.
#pragma once

#include <atomic>
#include <cstdint>

// Block width classes: blocks 4, 8 and 16 samples wide.
enum BlockWidthClass : int32_t { kBlockW4 = 0, kBlockW8 = 1, kBlockW16 = 2 };

// Block kernel kinds: W x W packed blocks (stride W), strided blocks of h rows, and the kind that
// works against (or into) the rounded average (a + b + 1) >> 1 of two blocks.
enum BlockKernelKind : int32_t { kBlockPacked = 0, kBlockStrided = 1, kBlockBiAverage = 2 };

constexpr int32_t block_slot(int32_t width_class, int32_t kind) { return 3 * width_class + kind; }

// Nine slots, slot = 3 * BlockWidthClass + BlockKernelKind. The three kinds take different
// argument lists, so each kind has its own function type; the memory order of the members is the
// slot order.
template <typename Packed, typename Strided, typename BiAverage>
struct BlockKernelTable {
  struct Width {
    Packed packed;
    Strided strided;
    BiAverage bi_average;
  };
  Width width[3];
};

// Metric kernels: cur is the current block, ref (ref0, ref1) the reference; strides in samples.
template <typename T>
struct BlockMetricFns {
  using Packed = uint32_t (*)(const T* cur, const T* ref);
  using Strided = uint32_t (*)(const T* cur, const T* ref, int32_t cur_stride, int32_t ref_stride,
                               int32_t h);
  using BiAverage = uint32_t (*)(const T* cur, const T* ref0, const T* ref1, int32_t cur_stride,
                                 int32_t ref_stride, int32_t h);
};
template <typename T>
using BlockMetricTable = BlockKernelTable<typename BlockMetricFns<T>::Packed,
                                          typename BlockMetricFns<T>::Strided,
                                          typename BlockMetricFns<T>::BiAverage>;

// Copy kernels: packed copy, strided copy, rounded average of a and b (a and b share src_stride;
// dst may be a with dst_stride == src_stride).
template <typename T>
struct BlockCopyFns {
  using Packed = void (*)(T* dst, const T* src);
  using Strided = void (*)(T* dst, const T* src, int32_t dst_stride, int32_t src_stride,
                           int32_t rows);
  using BiAverage = void (*)(T* dst, const T* a, const T* b, int32_t dst_stride,
                             int32_t src_stride, int32_t rows);
};
template <typename T>
using BlockCopyTable =
    BlockKernelTable<typename BlockCopyFns<T>::Packed, typename BlockCopyFns<T>::Strided,
                     typename BlockCopyFns<T>::BiAverage>;

// Partition SADs: slot = (w >> 4) * 2 + (h >> 4): 0 8x8, 1 8x16 (8 wide, 16 tall), 2 16x8,
// 3 16x16. cur is in the packed 16-stride macroblock buffer; slot 3 writes the four 8x8 SADs
// (top-left, top-right, bottom-left, bottom-right) into quarters, the others ignore it. The slots
// are atomic because the start-up timing contest rewrites them while other encoders may call.
template <typename T>
struct PartitionSadTable {
  using Fn = uint32_t (*)(const T* cur, const T* ref, int32_t ref_stride, uint16_t* quarters);
  std::atomic<Fn> slot[4];

  Fn get(int32_t i) const { return slot[i].load(std::memory_order_relaxed); }
};

constexpr int32_t partition_sad_slot(int32_t w, int32_t h) { return (w >> 4) * 2 + (h >> 4); }

// Mean absolute deviation of a packed 16x16 block: slot 0 mean per 4x4 region, slot 1 per 8x8,
// slot 2 over the whole block.
template <typename T>
struct MadKernelTable {
  using Fn = uint32_t (*)(const T* block);
  Fn slot[3];
};

// Kernels by block width: slot 0 width 4, slot 1 width 8, slot 2 width 16.
template <typename Fn>
struct WidthKernelTable {
  Fn slot[3];
};
