/*
 * Checks that mem_alloc_aligned returns zeroed, 64-byte aligned blocks and refuses sizes near the
 * signed limit.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/aligned_alloc.h"

TEST(AlignedAlloc, ZeroedAlignedAndDistanceStored) {
  for (uint32_t size : {0u, 1u, 63u, 64u, 4097u}) {
    auto* p = static_cast<unsigned char*>(mem_alloc_aligned(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64u, 0u);
    EXPECT_GE(p[-1], 1);
    EXPECT_LE(p[-1], 64);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
    mem_free_aligned(p);
  }
  mem_free_aligned(nullptr);
}

TEST(AlignedAlloc, RefusesSizesPastSignedRange) {
  // This is 0x7fffffc0; 64 more bytes would reach 0x80000000, one past INT32_MAX.
  EXPECT_EQ(mem_alloc_aligned(0x80000000u - 64u), nullptr);
  EXPECT_EQ(mem_alloc_aligned(0xffffffffu), nullptr);
}
