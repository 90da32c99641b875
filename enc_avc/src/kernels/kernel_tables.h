// Slot layouts of the kernel tables of the block families (copy, metrics, partition SADs, MAD,
// weighting), and the family lists every kernel family names its dispatch pointers in. A table
// is constant static data; a dispatch pointer designates one table (or one function) and callers
// index the table by slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "kernels/cpu.h"

// ---- Family lists -------------------------------------------------------------------------
//
// A kernel family names each of its dispatch pointers once, with every version of it, in one
// list macro in the family's header:
//
//   #define ENC_AVC_FOO_KERNELS(SLOT, SIMD)  (one row a line, each line ending in a backslash)
//     SLOT(g_foo, const FooTable*, foo_table_c)
//     SIMD(g_foo, CPU_SSE2, foo_table_sse2)
//     SLOT(g_bar_fn, BarFn, bar_c)
//     SIMD(g_bar_fn, CPU_SSE2, bar_sse2)
//     SIMD(g_bar_fn, CPU_SSSE3, bar_ssse3)
//
// SLOT(pointer, type, scalar): the dispatch pointer, a std::atomic<type>, and its scalar version
// (a table object when `type` points to a table, a function when it is a function pointer).
// SIMD(pointer, feature, version): the version installed when the feature word holds `feature`.
// The SIMD rows of a pointer follow its SLOT row, lowest instruction set first (a later row
// replaces an earlier one). A version may appear in several rows (a table shared by two levels).
//
// Adding a family: write its list in its header and expand
//   ENC_AVC_DECLARE_KERNELS(ENC_AVC_FOO_KERNELS)   in the header (pointers and every version),
//   ENC_AVC_DEFINE_KERNELS(ENC_AVC_FOO_KERNELS)    in its .cpp (the pointers),
//   ENC_AVC_INSTALL_KERNELS(ENC_AVC_FOO_KERNELS)   in its installer kern_install_foo(),
// add the kern_install_foo() call at its place in eng_install_kernels (kernels/dispatch.cpp),
// and let the family's differential test expand ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_FOO_KERNELS)
// (see there). Pointers outside any list (a table a start-up contest rewrites) are installed by
// hand next to the expansion.

#define ENC_AVC_KL_DECLARE_SLOT_(ptr, type, scalar) \
  extern std::atomic<type> ptr;                      \
  extern std::remove_pointer_t<type> scalar;
#define ENC_AVC_KL_DECLARE_SIMD_(ptr, feature, version) \
  extern std::remove_pointer_t<decltype(ptr)::value_type> version;
#define ENC_AVC_DECLARE_KERNELS(LIST) LIST(ENC_AVC_KL_DECLARE_SLOT_, ENC_AVC_KL_DECLARE_SIMD_)

#define ENC_AVC_KL_DEFINE_SLOT_(ptr, type, scalar) std::atomic<type> ptr{nullptr};
#define ENC_AVC_KL_NOTHING_(a, b, c)
#define ENC_AVC_DEFINE_KERNELS(LIST) LIST(ENC_AVC_KL_DEFINE_SLOT_, ENC_AVC_KL_NOTHING_)

// Stores every scalar version, then every SIMD version whose feature the current feature word
// holds (cpu_has_features from kernels/cpu.h), in list order; relaxed stores, as readers load
// the pointers relaxed.
#define ENC_AVC_KL_INSTALL_SLOT_(ptr, type, scalar) ptr.store(&scalar, std::memory_order_relaxed);
#define ENC_AVC_KL_INSTALL_SIMD_(ptr, feature, version) \
  if (cpu_has_features(feature)) ptr.store(&version, std::memory_order_relaxed);
#define ENC_AVC_INSTALL_KERNELS(LIST)                               \
  do {                                                              \
    LIST(ENC_AVC_KL_INSTALL_SLOT_, ENC_AVC_KL_NOTHING_)             \
    LIST(ENC_AVC_KL_NOTHING_, ENC_AVC_KL_INSTALL_SIMD_)             \
  } while (0)

// For the differential tests: calls kernel_pair(name, scalar, version, feature) for every SIMD
// row of the list, where name is the version's name, scalar and version are pointers to the
// scalar and SIMD versions of one dispatch pointer (table pointers or function pointers), and
// feature is the row's feature bit. `kernel_pair` is whatever the test has in scope under that
// name: a generic lambda or a set of overloads over the family's pointer types.
#define ENC_AVC_KL_SCALAR_OF_(ptr, type, scalar) \
  [[maybe_unused]] const auto enc_avc_scalar_of_##ptr = static_cast<type>(&scalar);
#define ENC_AVC_KL_PAIR_(ptr, feature, version) \
  kernel_pair(#version, enc_avc_scalar_of_##ptr, &version, static_cast<uint32_t>(feature));
#define ENC_AVC_FOR_EACH_SIMD_KERNEL(LIST)                \
  do {                                                    \
    LIST(ENC_AVC_KL_SCALAR_OF_, ENC_AVC_KL_NOTHING_)      \
    LIST(ENC_AVC_KL_NOTHING_, ENC_AVC_KL_PAIR_)           \
  } while (0)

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
