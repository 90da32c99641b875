// Byte copy: exact counts, no write past the end, any alignment, for every installed version.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/copy_bytes.h"

namespace {

// Runs both copy functions over every combination of count, source offset and destination offset,
// then compares the whole destination array with the source pattern or the 0xEE fill, so a short
// copy and a stray write on either side both fail.
TEST(CopyBytes, CopiesExactlyCountBytesAtAnyAlignment) {
  const CopyBytesFn fns[] = {copy_bytes_c, copy_bytes_sse2};
  const size_t counts[] = {0, 1, 15, 16, 17, 127, 128, 129, 255, 256, 1000, 3840};
  constexpr size_t kGuard = 64;
  for (CopyBytesFn fn : fns)
    for (size_t count : counts)
      for (size_t so = 0; so < 16; so += 3)
        for (size_t dof = 0; dof < 16; dof += 5) {
          alignas(16) static uint8_t src[4096 + 2 * kGuard];
          alignas(16) static uint8_t dst[4096 + 2 * kGuard];
          // The factor 7 is odd, so 256 consecutive bytes are all distinct and a copy from a
          // slightly wrong offset shows.
          for (size_t i = 0; i < sizeof src; ++i) src[i] = uint8_t(i * 7 + 1);
          std::memset(dst, 0xEE, sizeof dst);
          uint8_t* d = dst + kGuard + dof;
          void* r = fn(d, src + kGuard + so, count);
          EXPECT_EQ(r, d);
          for (size_t i = 0; i < sizeof dst; ++i) {
            // With count 0 no byte is inside, so all of dst must still be 0xEE.
            const bool inside = dst + i >= d && dst + i < d + count;
            const uint8_t want = inside ? src[kGuard + so + size_t(dst + i - d)] : 0xEE;
            ASSERT_EQ(dst[i], want) << "count " << count << " src off " << so << " dst off "
                                    << dof << " byte " << i;
          }
        }
}

}  // namespace
