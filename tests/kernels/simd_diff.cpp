// Every SIMD kernel of the copy, weighting and metric families against its scalar twin, on
// random and adversarial inputs, for 8-bit and 16-bit samples. Blocks that are only read end
// flush against an inaccessible page, so that a kernel reading beyond the samples it may read
// (for SATD: the rows up to the next multiple of 4) faults; written blocks sit between guard
// zones that must stay unchanged.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_test_support.h"
#include "kernels/copy.h"
#include "kernels/dispatch.h"
#include "kernels/mad.h"
#include "kernels/metrics.h"
#include "kernels/sad_part.h"
#include "kernels/satd.h"
#include "kernels/weight.h"

namespace {

using kt::Pattern;

// A read-only test area whose end touches a PROT_NONE page.
class GuardedArea {
 public:
  // Maps the requested size rounded up to whole pages, plus one more page that is then made
  // inaccessible. The constructor cannot return an error, so a failed mmap or mprotect leaves
  // base_ null and callers must test ok() before they call flush().
  explicit GuardedArea(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounding up keeps the end of the data on a page boundary, where mprotect can start. With
    // 4096-byte pages, 2560 bytes become (2560 + 4095) / 4096 * 4096 = 4096.
    data_bytes_ = (bytes + page_ - 1) / page_ * page_;
    void* m = mmap(nullptr, data_bytes_ + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + data_bytes_, page_, PROT_NONE) != 0) {
      munmap(base_, data_bytes_ + page_);
      // Cleared after the unmapping so that ok() reports the failure and the destructor does not
      // unmap the same range again.
      base_ = nullptr;
    }
  }
  ~GuardedArea() {
    if (base_) munmap(base_, data_bytes_ + page_);
  }
  bool ok() const { return base_ != nullptr; }
  // `count` samples whose last one is the last accessible sample.
  template <typename T>
  T* flush(size_t count) {
    // The cast comes before the subtraction, so count is in samples and not in bytes. Each call
    // measures back from the same end, so blocks taken from one area overlap: filling a new one
    // overwrites the samples of an earlier one. The count is not checked against the size of the
    // area.
    return reinterpret_cast<T*>(base_ + data_bytes_) - count;
  }

 private:
  size_t page_ = 0, data_bytes_ = 0;
  uint8_t* base_ = nullptr;
};

// Samples a strided block reads: rows - 1 full strides plus the last row.
size_t extent(int rows, int stride, int width) { return size_t(rows - 1) * stride + width; }

// The largest sample value of a bit depth, with the name that failure messages print.
struct Depth {
  const char* name;
  int max;
};
constexpr Depth kDepths8[] = {{"8-bit", 255}};
// Both depths run through the same 16-bit tables, which shows that a kernel does not depend on
// samples reaching 1023.
constexpr Depth kDepths16[] = {{"10-bit", 1023}, {"9-bit", 511}};

template <typename T>
void fill(T* p, size_t n, int stride, Pattern pat, int max, int phase, std::mt19937& rng) {
  kt::fill_pattern(p, n, size_t(stride), pat, max, phase, rng);
}

// ---- SAD, SSD, SATD ---------------------------------------------------------------------

template <typename T>
struct MetricPair {
  const char* name;
  const BlockMetricTable<T>* c;
  const BlockMetricTable<T>* simd;
  bool satd;  // reads whole 4-row groups
};

template <typename T>
void diff_metrics(const MetricPair<T>& m, const Depth& depth) {
  // The constant seed gives the same samples on each run, so a reported mismatch can be
  // reproduced.
  std::mt19937 rng(1234);
  // The largest block read is 16 wide and 32 high at stride 61, which spans 31 * 61 + 16 = 1907
  // samples and fits in the 64 * 40 = 2560 reserved. A larger height or stride in the loops below
  // needs larger areas.
  GuardedArea cur_area(64 * 40 * sizeof(T)), r0_area(64 * 40 * sizeof(T)),
      r1_area(64 * 40 * sizeof(T));
  // A failing ASSERT returns from this helper only. The failure is recorded, but the calling test
  // goes on with its next depth or table.
  ASSERT_TRUE(cur_area.ok() && r0_area.ok() && r1_area.ok());
  for (Pattern pat : kt::kAllPatterns)
    for (int wc = 0; wc < 3; ++wc) {
      const int w = 4 << wc;
      for (int kind = 0; kind < 3; ++kind)
        for (int h : {2, 4, 6, 8, 12, 16, 32}) {
          // Packed kernels take neither a stride nor a height, so only the square block of each
          // width applies to them.
          if (kind == kBlockPacked && h != w) continue;
          if (kind == kBlockBiAverage && h > 2 * w) continue;
          // For SATD, heights that are not multiples of 4 are tried with the strided kernels only.
          if (m.satd && h % 4 != 0 && kind != kBlockStrided) continue;
          // The two strides differ in the strided cases, so a kernel that swapped them would read
          // the wrong rows. The odd reference stride of 61 also changes the alignment from one row
          // to the next.
          const int cs = kind == kBlockPacked ? w : 16 + 8 * wc;  // strides in samples
          const int rs = kind == kBlockPacked ? w : 61;
          // Rounds the height up to whole groups of 4 rows for SATD: h = 6 gives (6 + 3) & ~3 = 8.
          // The extra rows must be filled and accessible, because the kernels may read them.
          const int rows_read = m.satd ? (h + 3) & ~3 : h;
          const size_t cn = extent(rows_read, cs, w), rn = extent(rows_read, rs, w);
          // The current block flush against the page (aligned as packed blocks usually are),
          // and one sample lower (as no kernel may assume).
          for (size_t misalign : {0, 1}) {
            // With misalign = 1 the block ends one sample before the inaccessible page, so its
            // start address moves down by one sample. The tight check for reads past the end is
            // the pass with misalign = 0.
            T* cur = cur_area.flush<T>(cn + misalign);
            T* r0 = r0_area.flush<T>(rn);
            T* r1 = r1_area.flush<T>(rn);
            fill(cur, cn, cs, pat, depth.max, 0, rng);
            fill(r0, rn, rs, pat, depth.max, 1, rng);
            // For patterns other than kRandom the second reference stays on kMax at phase 0,
            // whatever pattern the first one uses.
            fill(r1, rn, rs, pat == Pattern::kRandom ? pat : Pattern::kMax, depth.max, 0, rng);
            uint32_t a, b;
            const auto& cw = m.c->width[wc];
            const auto& sw = m.simd->width[wc];
            if (kind == kBlockPacked) {
              a = cw.packed(cur, r0);
              b = sw.packed(cur, r0);
            } else if (kind == kBlockStrided) {
              a = cw.strided(cur, r0, cs, rs, h);
              b = sw.strided(cur, r0, cs, rs, h);
            } else {
              a = cw.bi_average(cur, r0, r1, cs, rs, h);
              b = sw.bi_average(cur, r0, r1, cs, rs, h);
            }
            ASSERT_EQ(a, b) << m.name << " " << depth.name << " " << kt::pattern_name(pat)
                            << " slot " << block_slot(wc, kind) << " h " << h << " misaligned by "
                            << misalign;
          }
        }
    }
}

// Every SIMD table of the SAD/SSD and SATD lists against its scalar table.
TEST(SimdDiff, SadSsdSatd) {
  int pairs = 0;
  // The list macros below receive only the name of a list, so they rely on a local kernel_pair
  // with these four parameters. The auto parameters let one lambda accept the differently typed
  // tables of a list.
  auto kernel_pair = [&pairs](const char* name, auto c, auto simd, uint32_t feature) {
    // A kernel may use instructions this CPU lacks, and running one would end the whole test
    // program, so such tables are skipped and not counted.
    if (!cpu_has_features(feature)) return;
    // rfind with position 0 can match only at the start, so this is a prefix test. The result
    // decides how many rows diff_metrics fills, so the name of a SATD entry in the list has to
    // begin with "satd".
    const bool satd = std::string(name).rfind("satd", 0) == 0;
    using Table = std::remove_cv_t<std::remove_pointer_t<decltype(c)>>;
    // Must be if constexpr: each instantiation has pointers to one sample type only, and the
    // branch for the other type would not compile.
    if constexpr (std::is_same_v<Table, BlockMetricTable<uint8_t>>) {
      for (const auto& d : kDepths8) diff_metrics(MetricPair<uint8_t>{name, c, simd, satd}, d);
    } else {
      for (const auto& d : kDepths16) diff_metrics(MetricPair<uint16_t>{name, c, simd, satd}, d);
    }
    ++pairs;
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_SAD_SSD_KERNELS);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_SATD_KERNELS);
  // Without this the test would pass without comparing anything if no listed kernel could run on
  // this CPU.
  EXPECT_GT(pairs, 0);
}

// Every 4x4 residual whose samples are +max or -max, and every sign combination of them: these
// reach the largest transform values of the 16-bit lanes the SATD works in (both passes). The
// same residual repeated over 8x8 and 16x16 blocks also reaches the largest sums of the lanes
// that gather the rows of two blocks before widening (two rows of 15,300 for 8-bit samples),
// packed, strided and against the average of two equal references.
template <typename T>
void satd_sign_patterns(const BlockMetricTable<T>& c, const BlockMetricTable<T>& simd, int max) {
  // Both strides exceed the widest block of 16 and are odd, so the rows of one block start at
  // differing alignments.
  constexpr int kCs = 23, kRs = 41;
  for (int wc = 0; wc < 3; ++wc) {
    const int w = 4 << wc;
    const size_t sn = extent(w, kCs, w), rn = extent(w, kRs, w);
    GuardedArea a_pc(size_t(w) * w * sizeof(T)), a_pr(size_t(w) * w * sizeof(T));
    GuardedArea a_sc(sn * sizeof(T)), a_sr(rn * sizeof(T)), a_sr2(rn * sizeof(T));
    ASSERT_TRUE(a_pc.ok() && a_pr.ok() && a_sc.ok() && a_sr.ok() && a_sr2.ok());
    T* pc = a_pc.flush<T>(size_t(w) * w);
    T* pr = a_pr.flush<T>(size_t(w) * w);
    T* sc = a_sc.flush<T>(sn);
    T* sr = a_sr.flush<T>(rn);
    T* sr2 = a_sr2.flush<T>(rn);
    const auto& cw = c.width[wc];
    const auto& sw = simd.width[wc];
    // One bit per sample of a 4x4 block, so 2^16 values cover each combination of signs.
    for (uint32_t signs = 0; signs < 65536; ++signs) {
      for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) {
          // Taking y and x modulo 4 repeats the 4x4 pattern over larger blocks. In an 8x8 block
          // the sample at y = 5, x = 2 uses bit 1 * 4 + 2 = 6, the same as y = 1, x = 2.
          const bool neg = (signs >> ((y % 4) * 4 + x % 4)) & 1;
          // One side is 0 and the other max, so the residual is exactly +max or -max: for 8-bit
          // samples a set bit gives 0 - 255 = -255.
          const T cv = T(neg ? 0 : max), rv = T(neg ? max : 0);
          pc[y * w + x] = sc[y * kCs + x] = cv;
          // The second reference equals the first so that their average is again 0 or max. Two
          // different references would pull the residual away from its extremes.
          pr[y * w + x] = sr[y * kRs + x] = sr2[y * kRs + x] = rv;
        }
      ASSERT_EQ(sw.packed(pc, pr), cw.packed(pc, pr)) << "w " << w << " signs " << signs;
      ASSERT_EQ(sw.strided(sc, sr, kCs, kRs, w), cw.strided(sc, sr, kCs, kRs, w))
          << "w " << w << " signs " << signs;
      ASSERT_EQ(sw.bi_average(sc, sr, sr2, kCs, kRs, w), cw.bi_average(sc, sr, sr2, kCs, kRs, w))
          << "w " << w << " signs " << signs;
    }
  }
}

TEST(SimdDiff, SatdEverySignPatternOfFullResiduals) {
  satd_sign_patterns<uint8_t>(satd_table_c, satd_table_sse2, 255);
  // 10-bit samples alone are used here, since their residuals of up to 1023 are larger than the
  // 511 of 9-bit samples.
  satd_sign_patterns<uint16_t>(satd_hbd_table_c, satd_hbd_table_sse2, 1023);
}

// x87 tag word: 0xFFFF when every register is empty, as EMMS leaves it.
uint16_t x87_tag_word() {
  // Mirrors the 28-byte environment that FNSTENV stores in 32-bit protected-mode format, where
  // each 16-bit register fills the low half of a 4-byte slot. That puts the tag word at byte
  // offset 8, so the order and widths of the fields must not change.
  struct {
    uint16_t cw, r1, sw, r2, tw, r3;
    uint32_t rest[4];
  } env;
  // FNSTENV masks the x87 exceptions after it has saved the environment. FLDENV loads the saved
  // state back, so taking a reading does not alter what the next one sees.
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env) : : "memory");
  return env.tw;
}

TEST(SimdDiff, MmxKernelsMatchAndLeaveTheMmxState) {
  // The check itself: an MMX instruction without EMMS leaves the tag word changed.
  __asm__ volatile("pxor %%mm0, %%mm0" ::: "mm0");
  // An EXPECT and not an ASSERT, so that the emms below still runs if this fails and later x87
  // code does not inherit occupied registers.
  EXPECT_NE(x87_tag_word(), 0xFFFF);
  __asm__ volatile("emms");
  ASSERT_EQ(x87_tag_word(), 0xFFFF);

  std::mt19937 rng(99);
  GuardedArea ca(4096), ra(64 * 17);
  ASSERT_TRUE(ca.ok() && ra.ok());
  for (Pattern pat : kt::kAllPatterns)
    for (int round = 0; round < (pat == Pattern::kRandom ? 200 : 1); ++round) {
      uint8_t* cur = ca.flush<uint8_t>(256);
      fill(cur, 256, 16, pat, 255, 0, rng);
      // These are the last 16 bytes of cur, that is, row 15 of the block just filled, read here as
      // a packed 4x4 block. No separate fill is needed.
      uint8_t* c4 = ca.flush<uint8_t>(16);
      // Shares its memory with ref in the loop below, so the SATD comparison has to finish before
      // ref is filled.
      uint8_t* r4 = ra.flush<uint8_t>(16);
      fill(r4, 16, 4, pat, 255, 1, rng);
      EXPECT_EQ(satd_4x4_mmx(c4, r4), satd_table_c.width[0].packed(c4, r4))
          << kt::pattern_name(pat);
      EXPECT_EQ(x87_tag_word(), 0xFFFF) << "satd_4x4_mmx";
      fill(cur, 256, 16, pat, 255, 0, rng);
      for (int rs : {16, 61}) {
        for (int s = 0; s < 4; ++s) {
          // Slot bit 1 selects the width and bit 0 the height: slots 0 to 3 are 8x8, 8x16, 16x8
          // and 16x16.
          const int w = s >= 2 ? 16 : 8, h = (s & 1) ? 16 : 8;
          const size_t rn = extent(h, rs, w);
          uint8_t* ref = ra.flush<uint8_t>(rn);
          fill(ref, rn, rs, pat, 255, 1, rng);
          // Both arrays start with the same known values, so an entry that only one of the kernels
          // writes shows up as a difference.
          uint16_t qa[4] = {1, 2, 3, 4}, qb[4] = {1, 2, 3, 4};
          const uint32_t a = sad_part_table_c.get(s)(cur, ref, rs, qa);
          ASSERT_EQ(sad_part_mmx_kernels[s](cur, ref, rs, qb), a) << "slot " << s;
          // Tested after each single call, so that a kernel without EMMS is reported under its own
          // slot and not hidden by a later one that clears the state.
          ASSERT_EQ(x87_tag_word(), 0xFFFF) << "sad_part mmx slot " << s;
          for (int k = 0; k < 4; ++k) ASSERT_EQ(qa[k], qb[k]);
        }
      }
    }
}

// ---- Partition SADs and minima ----------------------------------------------------------

template <typename T>
void diff_part(const char* name, const SadPartFn* simd8, const SadPartHbdTable* simd16,
               const Depth& depth) {
  std::mt19937 rng(77);
  // The largest reference is 16x16 at stride 64: 15 * 64 + 16 = 976 samples, or 1952 bytes with
  // 16-bit samples, which fits in the 2176 requested.
  GuardedArea ca(4096), ra(64 * 17 * 2);
  ASSERT_TRUE(ca.ok() && ra.ok());
  for (Pattern pat : kt::kAllPatterns)
    for (int round = 0; round < (pat == Pattern::kRandom ? 100 : 1); ++round)
      for (int rs : {16, 64, 37}) {
        // The current macroblock is packed and 16-byte aligned; the partition starts inside it.
        kt::Buffer<T> cur(256);
        fill(cur.data(), 256, 16, pat, depth.max, 0, rng);
        for (int s = 0; s < 4; ++s) {
          const int w = s >= 2 ? 16 : 8, h = (s & 1) ? 16 : 8;
          for (int off : {0, 8, 128, 136}) {
            // An offset is row * 16 + column, so off & 8 is the column and (off >> 7) * 8 the row.
            // Partitions that would leave the macroblock are skipped: 16x8 at offset 8 gives 8 +
            // 16 = 24 and is dropped, while 8x8 at 136 gives 16 both ways and runs. So 8x8 is
            // tried at four offsets, 8x16 and 16x8 at two each, and 16x16 at one.
            if ((off & 8) + w > 16 || (off >> 7) * 8 + h > 16) continue;
            const size_t rn = extent(h, rs, w);
            T* ref = ra.flush<T>(rn);
            fill(ref, rn, rs, pat, depth.max, 1, rng);
            uint16_t qa[4] = {9, 9, 9, 9}, qb[4] = {9, 9, 9, 9};
            uint32_t a, b;
            // Callers pass nullptr for the table of the other sample size, so the choice has to
            // follow T. In both branches the scalar side is fixed to the C table and is not taken
            // from the caller.
            if constexpr (sizeof(T) == 1) {
              a = sad_part_table_c.get(s)(cur.data() + off, ref, rs, qa);
              b = simd8[s](cur.data() + off, ref, rs, qb);
            } else {
              a = sad_part_hbd_table_c.get(s)(cur.data() + off, ref, rs, qa);
              b = simd16->get(s)(cur.data() + off, ref, rs, qb);
            }
            ASSERT_EQ(a, b) << name << " " << depth.name << " " << kt::pattern_name(pat)
                            << " slot " << s << " stride " << rs;
            for (int k = 0; k < 4; ++k) ASSERT_EQ(qa[k], qb[k]) << name << " quarter " << k;
          }
        }
      }
}

// The 8-bit contestants (the SSE2 table itself is rewritten by the contest), and every 16-bit
// SIMD table of the partition-SAD list.
TEST(SimdDiff, PartitionSads) {
  for (const auto& d : kDepths8) diff_part<uint8_t>("sse2", sad_part_sse2_kernels, nullptr, d);
  int compared = 0;
  auto kernel_pair = [&compared](const char* name, auto c, auto simd, uint32_t feature) {
    // The partition-SAD list also holds entries of other types, such as the minimum functions, and
    // for those the lambda body is empty.
    if constexpr (std::is_same_v<decltype(c), const SadPartHbdTable*>) {
      // diff_part always compares with sad_part_hbd_table_c, so an entry paired with another
      // scalar table would be tested against the wrong one. This runs before the feature test and
      // so covers entries this CPU cannot execute.
      EXPECT_EQ(c, &sad_part_hbd_table_c);
      if (!cpu_has_features(feature)) return;
      for (const auto& d : kDepths16) diff_part<uint16_t>(name, nullptr, simd, d);
      ++compared;
    }
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_SAD_PART_KERNELS);
  EXPECT_GT(compared, 0);
}

// Every SIMD version of the minima in the partition-SAD list against the scalar version.
TEST(SimdDiff, PartitionMinimum) {
  std::vector<std::pair<const char*, PartMinFn>> versions;
  auto kernel_pair = [&versions](const char* name, auto c, auto simd, uint32_t feature) {
    // Picks the minimum functions out of the same list that PartitionSads walks for its tables.
    // They are collected first, so the comparison below can run on each of them in turn.
    if constexpr (std::is_same_v<decltype(c), PartMinFn>) {
      EXPECT_EQ(c, &part_min_update_c);
      if (cpu_has_features(feature)) versions.push_back({name, simd});
    }
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_SAD_PART_KERNELS);
  ASSERT_FALSE(versions.empty());
  std::mt19937 rng(31);
  // Quarter values: small (8-bit searches), up to 65472 (10-bit), and the extremes.
  const int ranges[] = {16320, 65472, 65535};
  for (const auto& [name, fn] : versions)
    for (int range : ranges)
      for (int round = 0; round < 3000; ++round) {
        // The first two ranges are the SAD of 64 samples at full difference: 64 * 255 = 16320 and
        // 64 * 1023 = 65472. The third is the limit of uint16_t, where sums of quarters no longer
        // fit in 16 bits.
        std::uniform_int_distribution<int> any(0, range);
        uint16_t q[4], m_c[8], m_s[8];
        for (auto& v : q) v = uint16_t(any(rng));
        // Every seventh round forces one quarter to an extreme. Round 7 sets q[3] to 65535 and
        // round 14 sets q[2] to 0.
        if (round % 7 == 0) q[round % 4] = uint16_t(round % 2 ? 65535 : 0);
        // The function updates the minima in place, so both arrays must start out equal. In every
        // fifth round all eight start at 65535, the largest value they can hold.
        for (int i = 0; i < 8; ++i) m_c[i] = m_s[i] = uint16_t(round % 5 == 0 ? 65535 : any(rng));
        part_min_update_c(q, m_c);
        fn(q, m_s);
        for (int i = 0; i < 8; ++i)
          ASSERT_EQ(m_c[i], m_s[i]) << name << " range " << range << " round " << round << " " << i;
      }
}

// ---- MAD --------------------------------------------------------------------------------

template <typename T>
void diff_mad(const char* name, const MadKernelTable<T>* c, const MadKernelTable<T>* simd) {
  std::mt19937 rng(5);
  // Room for 256 samples of 16 bits, one 16x16 block. With 8-bit samples the block takes just the
  // last 256 bytes.
  GuardedArea area(512);
  ASSERT_TRUE(area.ok());
  for (Pattern pat : kt::kAllPatterns)
    for (int round = 0; round < (pat == Pattern::kRandom ? 300 : 1); ++round)
      for (int phase = 0; phase < 2; ++phase)
        for (const auto& d : sizeof(T) == 1 ? std::vector<Depth>(std::begin(kDepths8), std::end(kDepths8))
                                            : std::vector<Depth>(std::begin(kDepths16), std::end(kDepths16))) {
          T* b = area.flush<T>(256);
          fill(b, 256, 16, pat, d.max, phase, rng);
          // The kernels receive only a pointer, so the same 16x16 block at stride 16 serves all
          // three slots.
          for (int s = 0; s < 3; ++s)
            ASSERT_EQ(c->slot[s](b), simd->slot[s](b))
                << name << " " << d.name << " " << kt::pattern_name(pat) << " slot " << s;
        }
}

// Every SIMD table of the MAD list against its scalar table.
TEST(SimdDiff, Mad) {
  int pairs = 0;
  auto kernel_pair = [&pairs](const char* name, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    // The sample type is deduced from both tables, so a list entry that paired an 8-bit with a
    // 16-bit table would not compile.
    diff_mad(name, c, simd);
    ++pairs;
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_MAD_KERNELS);
  EXPECT_GT(pairs, 0);
}

// ---- Copies and averages ----------------------------------------------------------------

template <typename T>
void diff_copy(const BlockCopyTable<T>* c, const BlockCopyTable<T>* simd, const Depth& depth) {
  std::mt19937 rng(8);
  GuardedArea aa(64 * 40 * sizeof(T)), ba(64 * 40 * sizeof(T));
  ASSERT_TRUE(aa.ok() && ba.ok());
  for (Pattern pat : kt::kAllPatterns)
    for (int wc = 0; wc < 3; ++wc) {
      const int w = 4 << wc;
      for (int kind = 0; kind < 3; ++kind)
        for (int rows : {2, 4, 8, 16}) {
          // With this and the next condition, packed copies run with rows equal to the width and
          // strided ones with 4, 8 and 16 rows. Two rows are used only by the averages.
          if (kind == kBlockPacked && rows != w) continue;
          if (kind == kBlockStrided && rows % 4) continue;
          const int ds = kind == kBlockPacked ? w : 32, ss = kind == kBlockPacked ? w : 45;
          const size_t sn = extent(rows, ss, w);
          T* a = aa.flush<T>(sn);
          T* b = ba.flush<T>(sn);
          fill(a, sn, ss, pat, depth.max, 0, rng);
          fill(b, sn, ss, pat, depth.max, 1, rng);
          kt::Buffer<T> dc(32 * 16, 64), dsimd(32 * 16, 64);
          // Both destinations start with the same filler, and the comparison below covers the
          // whole buffer. For a block 4 wide at stride 32, samples 4 to 31 of each row must
          // therefore still be 3, and a kernel that writes too wide is caught.
          dc.fill(T(3));
          dsimd.fill(T(3));
          const auto& cw = c->width[wc];
          const auto& sw = simd->width[wc];
          if (kind == kBlockPacked) {
            cw.packed(dc.data(), a);
            sw.packed(dsimd.data(), a);
          } else if (kind == kBlockStrided) {
            cw.strided(dc.data(), a, ds, ss, rows);
            sw.strided(dsimd.data(), a, ds, ss, rows);
          } else {
            cw.bi_average(dc.data(), a, b, ds, ss, rows);
            sw.bi_average(dsimd.data(), a, b, ds, ss, rows);
          }
          for (int i = 0; i < 32 * 16; ++i)
            ASSERT_EQ(dc[i], dsimd[i]) << depth.name << " " << kt::pattern_name(pat) << " slot "
                                       << block_slot(wc, kind) << " rows " << rows << " at " << i;
          // The comparison above sees only samples inside the buffer; a write before or after it
          // is found here.
          ASSERT_TRUE(dsimd.guard_intact());
          if (kind == kBlockBiAverage) {  // in place: dst = a, dst stride = src stride
            // The source is copied first because the call overwrites it and both kernels need the
            // same input. The stride of 45 also makes the destination rows start at odd sample
            // positions, unlike the stride of 32 used above.
            kt::Buffer<T> ic(size_t(ss) * rows), is(size_t(ss) * rows);
            for (size_t i = 0; i < sn; ++i) ic[i] = is[i] = a[i];
            cw.bi_average(ic.data(), ic.data(), b, ss, ss, rows);
            sw.bi_average(is.data(), is.data(), b, ss, ss, rows);
            for (size_t i = 0; i < sn; ++i) ASSERT_EQ(ic[i], is[i]) << "in place " << i;
          }
        }
    }
}

// Every SIMD table of the copy list against its scalar table.
TEST(SimdDiff, CopiesAndAverages) {
  int pairs = 0;
  auto kernel_pair = [&pairs](const char*, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    // Entries that are not a CopyTable are taken as 16-bit tables.
    if constexpr (std::is_same_v<decltype(c), const CopyTable*>) {
      for (const auto& d : kDepths8) diff_copy<uint8_t>(c, simd, d);
    } else {
      for (const auto& d : kDepths16) diff_copy<uint16_t>(c, simd, d);
    }
    ++pairs;
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_COPY_KERNELS);
  EXPECT_GT(pairs, 0);
}

// ---- Weighting and row sums -------------------------------------------------------------

// The SIMD versions of the weighting lists, by kind, each paired with its scalar version.
struct WeightPairs {
  template <typename T>
  using Pairs = std::vector<std::pair<T, T>>;
  Pairs<const WpBlockTable*> block;
  Pairs<const WpBlockHbdTable*> block_hbd;
  Pairs<WpRowFn> row;
  Pairs<WpRowHbdFn> row_hbd;
  Pairs<RowAbsSumFn> sum;
  Pairs<RowAbsSumHbdFn> sum_hbd;
};

WeightPairs weight_pairs() {
  WeightPairs w;
  auto kernel_pair = [&w](const char*, auto c, auto simd, uint32_t feature) {
    if (!cpu_has_features(feature)) return;
    using F = decltype(c);
    // An entry goes into the vector that has its pointer type. if constexpr is required, since
    // push_back into any of the other vectors would not compile.
    if constexpr (std::is_same_v<F, const WpBlockTable*>) w.block.push_back({c, simd});
    if constexpr (std::is_same_v<F, const WpBlockHbdTable*>) w.block_hbd.push_back({c, simd});
    if constexpr (std::is_same_v<F, WpRowFn>) w.row.push_back({c, simd});
    if constexpr (std::is_same_v<F, WpRowHbdFn>) w.row_hbd.push_back({c, simd});
    if constexpr (std::is_same_v<F, RowAbsSumFn>) w.sum.push_back({c, simd});
    if constexpr (std::is_same_v<F, RowAbsSumHbdFn>) w.sum_hbd.push_back({c, simd});
  };
  eng_install_kernels(0);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_WP_BLOCK_KERNELS);
  ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_WP_ROW_KERNELS);
  return w;
}

TEST(SimdDiff, WeightedBlocksAndRows) {
  const WeightPairs wp = weight_pairs();
  // Each of the six kinds needs at least one pair, because the loops below would pass over an
  // empty vector without comparing anything.
  ASSERT_FALSE(wp.block.empty() || wp.block_hbd.empty() || wp.row.empty() || wp.row_hbd.empty() ||
               wp.sum.empty() || wp.sum_hbd.empty());
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> weight(0, 127), offset(-128, 127), shift(0, 7);
  for (Pattern pat : kt::kAllPatterns)
    for (int round = 0; round < (pat == Pattern::kRandom ? 200 : 20); ++round) {
      int w = weight(rng), o = offset(rng), s = shift(rng);
      // The largest weight and offset with no shift give the largest results: 255 * 127 + 127 =
      // 32512 still fits in a signed 16-bit lane, but 1023 * 127 = 129921 needs wider arithmetic.
      if (round == 0) w = 127, o = 127, s = 0;
      // A weight of 0 removes the sample and leaves the lowest offset, so the result is negative
      // before any clipping. The shift stays random.
      if (round == 1) w = 0, o = -128;
      // Half of the divisor 1 << s, for rounding: s = 3 gives 4. The case s = 0 is separate
      // because 1 << -1 is undefined.
      const int r = s ? 1 << (s - 1) : 0;
      // Weighted block, slots 1 and 2 (slot 0 is the scalar kernel in both tables).
      for (int slot = 1; slot < 3; ++slot)
        for (int rows : {2, 8, 16}) {
          for (const auto& [tc, ts] : wp.block) {
            kt::Buffer<uint8_t> bc(24 * 16), bs(24 * 16);
            fill(bc.data(), 24 * 16, 24, pat, 255, round & 1, rng);
            // The block kernels work in place, so each side needs its own copy of the same input.
            // Comparing all 16 rows afterwards also shows that a call with rows = 2 left the rest
            // alone.
            for (int i = 0; i < 24 * 16; ++i) bs[i] = bc[i];
            tc->slot[slot](bc.data(), rows, 24, w, o, r, s);
            ts->slot[slot](bs.data(), rows, 24, w, o, r, s);
            for (int i = 0; i < 24 * 16; ++i)
              ASSERT_EQ(bc[i], bs[i]) << "wp_block 8-bit slot " << slot << " w" << w << " o" << o
                                      << " s" << s << " " << kt::pattern_name(pat);
            ASSERT_TRUE(bs.guard_intact());
          }
          for (const auto& d : kDepths16)
            for (const auto& [tc, ts] : wp.block_hbd) {
              kt::Buffer<uint16_t> hc(24 * 16), hs(24 * 16);
              fill(hc.data(), 24 * 16, 24, pat, d.max, round & 1, rng);
              for (int i = 0; i < 24 * 16; ++i) hs[i] = hc[i];
              // The 16-bit kernels also take the largest sample value, because the sample type
              // does not tell 9-bit from 10-bit.
              tc->slot[slot](hc.data(), rows, 24, w, o, r, s, d.max);
              ts->slot[slot](hs.data(), rows, 24, w, o, r, s, d.max);
              for (int i = 0; i < 24 * 16; ++i)
                ASSERT_EQ(hc[i], hs[i]) << "wp_block " << d.name << " slot " << slot << " w" << w
                                        << " o" << o << " s" << s;
              ASSERT_TRUE(hs.guard_intact());
            }
        }
      // Weighted rows and row sums, read flush against the guard page.
      GuardedArea area(2048 * 2);
      // The area has 4096 bytes, enough for the longest row below: 1920 samples of 16 bits take
      // 3840.
      ASSERT_TRUE(area.ok());
      // The lengths are all multiples of 8, but only 16, 64 and 1920 are multiples of 16. The
      // others leave 8 samples over after steps of 16, so the code that ends a row is exercised
      // too.
      for (int n : {8, 16, 24, 40, 56, 64, 72, 360, 520, 1920}) {
        uint8_t* src = area.flush<uint8_t>(size_t(n));
        fill(src, size_t(n), size_t(n), pat, 255, round & 1, rng);
        for (const auto& [fc, fs] : wp.row) {
          // The braces matter: with parentheses, dc(size_t(n)) would declare a function that takes
          // a parameter n.
          kt::Buffer<uint8_t> dc{size_t(n)}, ds{size_t(n)};
          fc(src, dc.data(), w, o, r, s, n);
          fs(src, ds.data(), w, o, r, s, n);
          for (int i = 0; i < n; ++i) ASSERT_EQ(dc[i], ds[i]) << "wp_row n " << n << " at " << i;
          ASSERT_TRUE(ds.guard_intact());
        }
        // Every third round uses a centre of 0, which makes the result the plain sum of the
        // samples. The others spread over 0 to 255: round 7 gives 259 % 256 = 3.
        const int centre = round % 3 == 0 ? 0 : (round * 37) % 256;
        for (const auto& [fc, fs] : wp.sum)
          ASSERT_EQ(fc(src, centre, n), fs(src, centre, n)) << "n " << n;
        for (const auto& d : kDepths16) {
          // Takes the end of the same area as src and overwrites it, so the 8-bit row and sum
          // comparisons must come first.
          uint16_t* s16 = area.flush<uint16_t>(size_t(n));
          fill(s16, size_t(n), size_t(n), pat, d.max, round & 1, rng);
          for (const auto& [fc, fs] : wp.row_hbd) {
            kt::Buffer<uint16_t> hc{size_t(n)}, hs{size_t(n)};
            fc(s16, hc.data(), w, o, r, s, n, d.max);
            fs(s16, hs.data(), w, o, r, s, n, d.max);
            for (int i = 0; i < n; ++i)
              ASSERT_EQ(hc[i], hs[i]) << "wp_row " << d.name << " n " << n << " at " << i;
            ASSERT_TRUE(hs.guard_intact());
          }
          // Taken modulo max + 1 so that the centre is a valid sample value of the depth: round 14
          // gives 518, which is 6 for 9-bit samples and stays 518 for 10-bit ones.
          const int c16 = round % 3 == 0 ? 0 : (round * 37) % (d.max + 1);
          for (const auto& [fc, fs] : wp.sum_hbd)
            ASSERT_EQ(fc(s16, c16, n), fs(s16, c16, n)) << d.name << " n " << n;
        }
      }
    }
}

}  // namespace
