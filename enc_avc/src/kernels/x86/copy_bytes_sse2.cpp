// Byte copy in 128-byte blocks of eight unaligned 16-byte moves (all eight loads issued before
// the first store), then 16-byte pieces, then single bytes.
#include <emmintrin.h>

#include <cstdint>

#include "kernels/copy_bytes.h"

// Copies count bytes in ascending address order and returns dst, with the three loops splitting
// count by division and remainder. For count = 300 that is two 128-byte blocks, then two 16-byte
// pieces for 32 of the remaining 44 bytes, then 12 single bytes. A zero count skips every loop.
// Neither pointer needs alignment, but a dst that starts inside the source range would overwrite
// bytes that later steps still have to read.
void* copy_bytes_sse2(void* dst, const void* src, size_t count) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (size_t n = count / 128; n > 0; --n) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 0));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    const __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64));
    const __m128i v5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 80));
    const __m128i v6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 96));
    const __m128i v7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 112));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 0), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), v3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 64), v4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 80), v5);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 96), v6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 112), v7);
    s += 128;
    d += 128;
  }
  // At most seven passes, since count % 128 is below 128. Both pointers already stand past the
  // whole blocks.
  for (size_t n = (count % 128) / 16; n > 0; --n) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    s += 16;
    d += 16;
  }
  for (size_t n = count % 16; n > 0; --n) *d++ = *s++;
  return dst;
}
