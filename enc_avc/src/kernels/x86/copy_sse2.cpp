// SSE2 block copies and rounded averages, 8-bit and 16-bit samples. The average instructions
// compute exactly (a + b + 1) >> 1. Any row count >= 0 is handled.
#include "kernels/copy.h"
#include "kernels/x86/simd_util.h"

namespace {

using namespace simd;

// Builds the fixed-size and variable-height block kernels and gathers them in two tables, one per
// sample type. The tables point at functions stamped out by a macro; the square ones go to packed,
// the others through rows to row, which picks the register width from the row's byte size. The avg
// overloads are chosen by a dummy first argument of the sample type, so row can call them as
// avg(T(), ...).
inline __m128i avg(uint8_t, __m128i a, __m128i b) { return _mm_avg_epu8(a, b); }
inline __m128i avg(uint16_t, __m128i a, __m128i b) { return _mm_avg_epu16(a, b); }

// One row of W samples, split into 16-, 8- or 4-byte pieces.
template <typename T, int W, bool Avg>
inline void row(T* d, const T* a, const T* b) {
  // The split depends on bytes, not samples: 4 samples of 16 bits and 8 samples of 8 bits both
  // take the 8-byte branch.
  constexpr int bytes = W * static_cast<int>(sizeof(T));
  if constexpr (bytes == 4) {
    __m128i v = load32(a);
    if constexpr (Avg) v = avg(T(), v, load32(b));
    store32(d, v);
  } else if constexpr (bytes == 8) {
    __m128i v = load64(a);
    if constexpr (Avg) v = avg(T(), v, load64(b));
    store64(d, v);
  } else {
    // The offset i counts bytes while the pointers count samples. Sixteen 16-bit samples make 32
    // bytes, so i = 0, 16 gives k = 0, 8.
    for (int i = 0; i < bytes; i += 16) {
      const int k = i / static_cast<int>(sizeof(T));
      __m128i v = loadu(a + k);
      if constexpr (Avg) v = avg(T(), v, loadu(b + k));
      storeu(d + k, v);
    }
  }
}

// Both sources share the stride ss, and strides count samples. With n = 6 the unrolled loop does
// rows 0..3 and the tail rows 4 and 5.
template <typename T, int W, bool Avg>
void rows(T* dst, const T* a, const T* b, intptr_t ds, intptr_t ss, int n) {
  int y = 0;
  for (; y + 4 <= n; y += 4) {
    row<T, W, Avg>(dst + y * ds, a + y * ss, b + y * ss);
    row<T, W, Avg>(dst + (y + 1) * ds, a + (y + 1) * ss, b + (y + 1) * ss);
    row<T, W, Avg>(dst + (y + 2) * ds, a + (y + 2) * ss, b + (y + 2) * ss);
    row<T, W, Avg>(dst + (y + 3) * ds, a + (y + 3) * ss, b + (y + 3) * ss);
  }
  for (; y < n; ++y) row<T, W, Avg>(dst + y * ds, a + y * ss, b + y * ss);
}

// A packed block of Bytes bytes (16 to 512): up to sixteen 16-byte pieces loaded, then stored.
template <int Bytes>
inline void packed(void* dst, const void* src) {
  // Bounds the local array to sixteen vectors. A 16x16 block of 16-bit samples is 512 bytes and
  // takes two rounds of 256; the smaller blocks finish in one.
  constexpr int kChunk = Bytes < 256 ? Bytes : 256;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (int i = 0; i < Bytes; i += kChunk) {
    __m128i v[kChunk / 16];
    for (int k = 0; k < kChunk / 16; ++k) v[k] = loadu(s + i + 16 * k);
    for (int k = 0; k < kChunk / 16; ++k) storeu(d + i + 16 * k, v[k]);
  }
}

}  // namespace

// The square copy takes no strides: both blocks must be contiguous, row after row. The plain copy
// passes src twice to fill the second source of rows, which is not read when Avg is false.
#define ENC_COPY_SSE2(W, T, SFX)                                                               \
  void copy_##W##x##W##SFX(T* dst, const T* src) {                                             \
    packed<W * W * static_cast<int>(sizeof(T))>(dst, src);                                     \
  }                                                                                            \
  void copy_##W##xh##SFX(T* dst, const T* src, int32_t ds, int32_t ss, int32_t n) {            \
    rows<T, W, false>(dst, src, src, ds, ss, n);                                               \
  }                                                                                            \
  void copy_##W##xh_avg##SFX(T* dst, const T* a, const T* b, int32_t ds, int32_t ss,           \
                             int32_t n) {                                                      \
    rows<T, W, true>(dst, a, b, ds, ss, n);                                                    \
  }

ENC_COPY_SSE2(4, uint8_t, _sse2)
ENC_COPY_SSE2(8, uint8_t, _sse2)
ENC_COPY_SSE2(16, uint8_t, _sse2)
ENC_COPY_SSE2(4, uint16_t, _hbd_sse2)
ENC_COPY_SSE2(8, uint16_t, _hbd_sse2)
ENC_COPY_SSE2(16, uint16_t, _hbd_sse2)
#undef ENC_COPY_SSE2

const CopyTable copy_table_sse2 = {{
    {copy_4x4_sse2, copy_4xh_sse2, copy_4xh_avg_sse2},
    {copy_8x8_sse2, copy_8xh_sse2, copy_8xh_avg_sse2},
    {copy_16x16_sse2, copy_16xh_sse2, copy_16xh_avg_sse2},
}};
// Entries run by width 4, 8, 16, and within a width as square copy, strided copy, average.
const CopyHbdTable copy_hbd_table_sse2 = {{
    {copy_4x4_hbd_sse2, copy_4xh_hbd_sse2, copy_4xh_avg_hbd_sse2},
    {copy_8x8_hbd_sse2, copy_8xh_hbd_sse2, copy_8xh_avg_hbd_sse2},
    {copy_16x16_hbd_sse2, copy_16xh_hbd_sse2, copy_16xh_avg_hbd_sse2},
}};
