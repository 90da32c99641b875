// Every vector slot of the residual pipelines and the byte copy against its scalar twin: random
// and adversarial blocks (all 0, all maximum, alternating, period-4 stripes, impulses) at every
// QP, both scans, CABAC and CAVLC layouts, flat, default and smallest scaling lists, both sample
// depths, in buffers fenced by guard bytes. Outputs, flags and results must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/copy_bytes.h"
#include "kernels/cpu.h"
#include "kernels/dispatch.h"
#include "kernels/tq.h"
#include "tq_fixture.h"

using namespace tqfix;

namespace {

constexpr uint8_t kGuardByte = 0xA5;
constexpr int kGuard = 64;

// One candidate's buffers, each fenced on both sides by guard bytes.
struct Fenced {
  std::vector<uint8_t> mem;
  size_t offset = 0;
  template <typename T>
  T* take(size_t count) {
    const size_t bytes = count * sizeof(T);
    T* p = reinterpret_cast<T*>(mem.data() + offset + kGuard);
    offset += bytes + 2 * kGuard;
    return p;
  }
  explicit Fenced(size_t bytes) : mem(bytes, kGuardByte) {}
};

struct Candidate {
  Fenced f{64 * 1024};
  LumaCandidate l{};
  ChromaCandidate c{};
  uint8_t *src8[2], *pred8[2], *dst8[2];
  uint16_t *src16[2], *pred16[2], *dst16[2];
  int16_t *dc[2], *lev[2];

  Candidate() {
    // 64-byte-aligned start so every block is 16-byte aligned.
    for (int p = 0; p < 2; ++p) {
      src8[p] = f.take<uint8_t>(256);
      pred8[p] = f.take<uint8_t>(256);
      dst8[p] = f.take<uint8_t>(256);
      src16[p] = f.take<uint16_t>(256);
      pred16[p] = f.take<uint16_t>(256);
      dst16[p] = f.take<uint16_t>(256);
      dc[p] = f.take<int16_t>(16);
      lev[p] = f.take<int16_t>(1024);
    }
    l = {src8[0], pred8[0], dst8[0], dc[0], lev[0], 0, 0, src16[0], pred16[0], dst16[0]};
    for (int p = 0; p < 2; ++p) {
      c.src[p] = src8[p];
      c.pred[p] = pred8[p];
      c.dst[p] = dst8[p];
      c.dc_levels[p] = dc[p];
      c.levels[p] = lev[p];
      c.src_hbd[p] = src16[p];
      c.pred_hbd[p] = pred16[p];
      c.dst_hbd[p] = dst16[p];
    }
  }
};

enum class Kind { Luma4, Luma8, Luma16, Chroma };

struct SimdSlot {
  const char* name;
  Kind kind;
  bool hbd;
  bool intra_block;  // one packed 4x4 / 8x8 block into a stride-16 destination
  TqLumaFn luma_c, luma_v;
  TqLumaHbdFn luma_hbd_c, luma_hbd_v;
  TqChromaFn chroma_c, chroma_v;
  TqChromaHbdFn chroma_hbd_c, chroma_hbd_v;
};

// Every SIMD row of the residual-pipeline list, with the block kind its name says.
const std::vector<SimdSlot>& slots() {
  static const std::vector<SimdSlot> s = [] {
    std::vector<SimdSlot> v;
    auto kind_of = [](const std::string& n, bool* block) {
      *block = n.find("intra4x4") != std::string::npos || n.find("intra8x8") != std::string::npos;
      if (n.find("chroma") != std::string::npos) return Kind::Chroma;
      if (n.find("16x16") != std::string::npos) return Kind::Luma16;
      return n.find("8x8") != std::string::npos ? Kind::Luma8 : Kind::Luma4;
    };
    auto kernel_pair = [&](const char* name, auto c, auto simd, uint32_t) {
      SimdSlot slot{};
      slot.name = name;
      slot.kind = kind_of(name, &slot.intra_block);
      using Fn = decltype(c);
      if constexpr (std::is_same_v<Fn, TqLumaFn>) {
        slot.luma_c = c, slot.luma_v = simd;
      } else if constexpr (std::is_same_v<Fn, TqLumaHbdFn>) {
        slot.hbd = true, slot.luma_hbd_c = c, slot.luma_hbd_v = simd;
      } else if constexpr (std::is_same_v<Fn, TqChromaFn>) {
        slot.chroma_c = c, slot.chroma_v = simd;
      } else {
        slot.hbd = true, slot.chroma_hbd_c = c, slot.chroma_hbd_v = simd;
      }
      v.push_back(slot);
    };
    ENC_AVC_FOR_EACH_SIMD_KERNEL(ENC_AVC_TQ_KERNELS);
    return v;
  }();
  return s;
}

// Sample patterns: value at (x, y) of a block `w` wide, from a seed.
int pattern_value(int pattern, int x, int y, int mx, Rng& rng) {
  switch (pattern) {
    case 0: return 0;
    case 1: return mx;
    case 2: return ((x + y) & 1) ? mx : 0;                 // alternating
    case 3: return (x & 3) < 2 ? 0 : mx;                   // period-4 column stripes
    case 4: return (y & 3) < 2 ? mx : 0;                   // period-4 row stripes
    case 5: return (x == 3 && y == 2) || (x == 12 && y == 13) ? mx : 0;  // impulses
    default: return rng.range(0, mx);
  }
}

const KindTables& lists_tables(int which) {
  static const KindTables* t[3] = {
      new KindTables(flat_lists()), new KindTables(default_lists()), [] {
        Lists l{};
        for (int t = 0; t < 2; ++t) {
          for (int& w : l.w4[t]) w = 4;
          for (int& w : l.w8[t]) w = 6;
        }
        return new KindTables(l);
      }()};
  return *t[which];
}

TEST(TqSimd, EveryVectorSlotEqualsItsScalarTwin) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  for (const SimdSlot& slot : slots()) {
    for (int bd : slot.hbd ? std::vector<int>{9, 10} : std::vector<int>{8}) {
      const int mx = (1 << bd) - 1;
      Rng rng(uint64_t(bd) * 977 + std::string(slot.name).size());
      // Pattern pairs: (source pattern, prediction pattern); 6 is random.
      std::vector<std::pair<int, int>> pairs;
      for (int s = 0; s < 7; ++s)
        for (int p = 0; p < 7; ++p) pairs.emplace_back(s, p);
      pairs.emplace_back(7, 6);  // residual only in pair 5 (blocks 10 and 11)
      // Full-scale alternating residual of both signs: 4x4 coefficients of 36 x max, past the
      // 16-bit range for 10-bit samples.
      pairs.emplace_back(8, 8);
      for (int qp = 0; qp <= 51; ++qp) {
        for (const auto& [sp, pp] : pairs) {
          // Random-over-random near the prediction also: a small residual.
          const bool near = sp == 6 && pp == 6 && (qp & 1);
          const int variant = int(rng.next() % 12);
          const bool field = variant & 1, cabac = (variant & 2) != 0;
          const int lists = (variant >> 2) % 3;
          const bool inter = (rng.next() & 1) != 0;
          const int plane = int(rng.next() & 1);
          const KindTables& kt = lists_tables(lists);
          Candidate a, b;
          Rng pr(rng.next());
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
              const int i = 16 * y + x;
              int pv = pattern_value(pp, x, y, mx, pr);
              int sv = near ? std::clamp(pv + pr.range(-12, 12), 0, mx) : pattern_value(sp, x, y, mx, pr);
              if (sp == 7) sv = (x < 8 && y >= 8 && y < 12) ? std::clamp(pv + 40, 0, mx) : pv;
              if (sp == 8) {
                sv = ((x + y) & 1) ? mx : 0;
                pv = mx - sv;
              }
              for (Candidate* c : {&a, &b})
                for (int pl = 0; pl < 2; ++pl) {
                  c->src8[pl][i] = uint8_t(sv);
                  c->pred8[pl][i] = uint8_t(pv);
                  c->src16[pl][i] = uint16_t(sv);
                  c->pred16[pl][i] = uint16_t(pv);
                }
            }
          uint32_t ra = 0, rb = 0;
          if (slot.kind == Kind::Chroma) {
            const QuantParams q = chroma_params(kt, qp, bd, inter, field);
            if (slot.hbd) {
              ra = slot.chroma_hbd_c(&a.c, &q, plane, uint16_t(mx));
              rb = slot.chroma_hbd_v(&b.c, &q, plane, uint16_t(mx));
            } else {
              ra = slot.chroma_c(&a.c, &q, plane);
              rb = slot.chroma_v(&b.c, &q, plane);
            }
          } else {
            const QuantParams q = luma_params(kt, qp, bd, slot.kind == Kind::Luma8, field, cabac);
            if (slot.intra_block) {
              // The block's place in the stride-16 destination.
              const int off = slot.kind == Kind::Luma4 ? 16 * 12 + 4 : 8 * 16 + 8;
              for (Candidate* c : {&a, &b}) {
                c->l.dst = c->dst8[0] + off;
                c->l.dst_hbd = c->dst16[0] + off;
              }
            }
            if (slot.hbd) {
              ra = slot.luma_hbd_c(&a.l, &q, uint16_t(mx));
              rb = slot.luma_hbd_v(&b.l, &q, uint16_t(mx));
            } else {
              ra = slot.luma_c(&a.l, &q);
              rb = slot.luma_v(&b.l, &q);
            }
          }
          SCOPED_TRACE(testing::Message() << slot.name << " bd " << bd << " qp " << qp
                                          << " src pattern " << sp << " pred pattern " << pp
                                          << " field " << field << " cabac " << cabac
                                          << " lists " << lists << " inter " << inter
                                          << " plane " << plane);
          ASSERT_EQ(ra, rb);
          ASSERT_EQ(a.l.dc_coded, b.l.dc_coded);
          ASSERT_EQ(a.l.ac_mask, b.l.ac_mask);
          for (int p = 0; p < 2; ++p) {
            ASSERT_EQ(a.c.dc_coded[p], b.c.dc_coded[p]);
            ASSERT_EQ(a.c.ac_mask[p], b.c.ac_mask[p]);
          }
          // Whole arena, guards included: same samples, levels and untouched fences.
          if (a.f.mem != b.f.mem) {
            size_t i = 0;
            while (a.f.mem[i] == b.f.mem[i]) ++i;
            FAIL() << "first differing byte at arena offset " << i;
          }
        }
      }
    }
  }
}

// 8-bit pipelines keep levels and dequantised values in 16-bit lanes up to a limit and take the
// 32-bit arithmetic beyond it. Residual amplitudes swept block by block in steps of one, from
// -255 to 255, in flat, impulse and ramp shapes put the largest levels and dequantised values on
// both sides of every limit: at every QP with every list set, and with uniform tables whose
// dequantisation factors reach the 16-bit range (the inverse transform of such values overflows
// 16 bits) or are negative (the Intra 16x16 DC then takes the scalar path).
struct UniformTables {
  alignas(16) uint16_t q[32];
  alignas(16) int16_t d[32];
  alignas(16) uint32_t f[16];
  QuantParams p{};
  UniformTables(int per, uint16_t qv, int16_t dv) {
    for (auto& v : q) v = qv;
    for (auto& v : d) v = dv;
    for (auto& v : f) v = (1u << (per + 15)) / 3;
    p.qp_per = per;
    for (int t = 0; t < 2; ++t) {
      p.quant[t] = q;
      p.dequant[t] = d;
      p.rounding[t] = f;
    }
  }
};

void compare_on_swept_residuals(const SimdSlot& slot, const QuantParams& q0, const char* what) {
  for (int shape = 0; shape < 3; ++shape)
    for (int base = -255; base <= 255; base += 16) {
      QuantParams q = q0;
      q.field_scan = (base / 16) & 1;
      q.table_index = shape & 1;
      Candidate a, b;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          // Amplitude of the 4x4 block (for the intra 4x4 slot: of the packed block's rows).
          const int blk = slot.intra_block ? y : 4 * (y / 4) + x / 4;
          const int amp = std::clamp(base + blk, -255, 255);
          const int bx = slot.intra_block ? x % 4 : x % 4, by = slot.intra_block ? x / 4 : y % 4;
          int unit = 1;
          if (shape == 1) unit = (bx == 1 && by == 2) ? 1 : 0;
          if (shape == 2) unit = (bx + by) % 4 < 2 ? 1 : -1;
          const int pv = amp >= 0 ? 0 : 255;
          const int sv = std::clamp(pv + (unit >= 0 ? amp * unit : -amp / 2), 0, 255);
          const int i = 16 * y + x;
          for (Candidate* c : {&a, &b})
            for (int pl = 0; pl < 2; ++pl) {
              c->src8[pl][i] = uint8_t(sv);
              c->pred8[pl][i] = uint8_t(pv);
            }
        }
      uint32_t ra, rb;
      if (slot.kind == Kind::Chroma) {
        ra = slot.chroma_c(&a.c, &q, 0);
        rb = slot.chroma_v(&b.c, &q, 0);
      } else {
        if (slot.intra_block)
          for (Candidate* c : {&a, &b}) c->l.dst = c->dst8[0] + 16 * 4 + 8;
        ra = slot.luma_c(&a.l, &q);
        rb = slot.luma_v(&b.l, &q);
      }
      SCOPED_TRACE(testing::Message() << slot.name << " " << what << " per " << q.qp_per
                                      << " shape " << shape << " base " << base);
      ASSERT_EQ(ra, rb);
      ASSERT_EQ(a.l.dc_coded, b.l.dc_coded);
      ASSERT_EQ(a.l.ac_mask, b.l.ac_mask);
      ASSERT_EQ(a.c.dc_coded[0], b.c.dc_coded[0]);
      ASSERT_EQ(a.c.ac_mask[0], b.c.ac_mask[0]);
      if (a.f.mem != b.f.mem) {
        size_t i = 0;
        while (a.f.mem[i] == b.f.mem[i]) ++i;
        FAIL() << "first differing byte at arena offset " << i;
      }
    }
}

TEST(TqSimd, EightBitPipelinesOnBothSidesOfTheirSixteenBitLimits) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  for (const SimdSlot& slot : slots()) {
    if (slot.hbd || slot.kind == Kind::Luma8) continue;
    for (int lists = 0; lists < 3; ++lists)
      for (int qp = 0; qp <= 51; ++qp) {
        const KindTables& kt = lists_tables(lists);
        const QuantParams q = slot.kind == Kind::Chroma ? chroma_params(kt, qp, 8, false, false)
                                                        : luma_params(kt, qp, 8, false, false, 0);
        compare_on_swept_residuals(slot, q, "lists");
        if (HasFatalFailure()) return;
      }
    for (int per : {0, 1, 3, 4, 6, 8})
      for (int dv : {160, 1000, 2047, 2048, 4000, 9000, 20000, 32767, -3000}) {
        const UniformTables t(per, uint16_t(per < 4 ? 13107 : 4096), int16_t(dv));
        compare_on_swept_residuals(slot, t.p, "uniform");
        if (HasFatalFailure()) return;
      }
  }
}

// The 8-bit Intra 16x16 DC path quantises in 16-bit lanes with 32-bit sums while
// Q0 x 32640 + 2 x F0 stays below 2^32, and inverts the Hadamard transform and dequantises in
// 16- and 32-bit lanes while the levels are at most 2047 and 16 x level x D0 x 2^per stays below
// 2^31. A flat full-scale residual over the macroblock gives the largest Hadamard DC (16 x 2040);
// a flat full-scale residual in the top-left block alone gives sixteen equal DC coefficients
// (2040) and so sixteen equal levels whose inverse sum at (0, 0) is 16 x the level. The DC
// factors and offsets of each case put that sum, level or product just below and just at or
// above its limit, for both signs.
TEST(TqSimd, IntraSixteenDcPathOnBothSidesOfItsLimits) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  const SimdSlot* slot = nullptr;
  for (const SimdSlot& s : slots())
    if (!s.hbd && s.kind == Kind::Luma16) slot = &s;
  ASSERT_NE(slot, nullptr);
  struct Case {
    const char* limit;
    bool whole_mb;  // flat residual over the macroblock, else over block 0 alone
    int per;
    uint16_t q0;
    int16_t d0;
    uint32_t f0;
  };
  // Q0 = 65535: 32640 x Q0 = 2139062400, 2040 x Q0 = 133691400.
  const Case cases[] = {
      {"quantisation sum 2^32 - 2", true, 0, 65535, 16, 1077952447},
      {"quantisation sum 2^32", true, 0, 65535, 16, 1077952448},
      {"levels 2047", false, 0, 65535, 16, 230396},   // (133691400 + 460792) >> 16
      {"levels 2048", false, 0, 65535, 16, 263164},   // (133691400 + 526328) >> 16
      {"levels 64, product below 2^31", false, 6, 65535, 32767, 67372028},
      {"levels 65, product past 2^31", false, 6, 65535, 32767, 69469180},
      {"levels 64, negative factor", false, 6, 65535, -32767, 67372028},
      {"levels 65, negative factor", false, 6, 65535, -32768, 69469180},
  };
  for (const Case& cs : cases)
    for (int sign : {1, -1})
      for (int field = 0; field < 2; ++field) {
        UniformTables t(cs.per, 4096, 64);
        t.q[0] = t.q[4] = cs.q0;
        t.d[0] = t.d[4] = cs.d0;
        t.f[0] = cs.f0;
        t.p.field_scan = field;
        Candidate a, b;
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) {
            const bool on = cs.whole_mb || (x < 4 && y < 4);
            const int i = 16 * y + x;
            for (Candidate* c : {&a, &b}) {
              c->src8[0][i] = uint8_t(on && sign > 0 ? 255 : 0);
              c->pred8[0][i] = uint8_t(on && sign < 0 ? 255 : 0);
            }
          }
        SCOPED_TRACE(testing::Message() << cs.limit << " sign " << sign << " field " << field);
        ASSERT_EQ(slot->luma_c(&a.l, &t.p), slot->luma_v(&b.l, &t.p));
        ASSERT_EQ(a.l.dc_coded, b.l.dc_coded);
        ASSERT_EQ(a.l.ac_mask, b.l.ac_mask);
        ASSERT_TRUE(a.f.mem == b.f.mem);
      }
}

// The 16-bit Intra 16x16 DC path dequantises from 64-bit products in vector lanes while
// 16 x level x D0 x 2^per stays below 2^36 and takes the scalar path beyond that, for a negative
// factor and for an offset past 2^31. A flat residual of 16383 (14-bit samples) in the top-left
// block alone gives sixteen equal DC levels (the inverse sum at (0, 0) is 16 x the level): 2048
// and 2049 with D0 x 2^per = 32767 x 64 sit on either side of the limit, with products past 2^32;
// with 30720 x 64 the products are multiples of 2^32 (a product cut to 32 bits would be 0); a
// level of 1 with a negative factor gives a small DC that a factor taken as unsigned would not.
TEST(TqSimd, SixteenBitIntraSixteenDcPathOnBothSidesOfItsLimit) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  const SimdSlot* slot = nullptr;
  for (const SimdSlot& s : slots())
    if (s.hbd && s.kind == Kind::Luma16) slot = &s;
  ASSERT_NE(slot, nullptr);
  struct Case {
    const char* limit;
    int16_t d0;
    uint16_t q0;
    uint32_t f0;  // (131064 x q0 + 2 x f0) >> 22 is the level
  };
  const Case cases[] = {
      {"levels 2048", 32767, 65535, 327676},
      {"levels 2049", 32767, 65535, 2424828},
      {"products multiples of 2^32", 30720, 65535, 327676},
      {"negative factor, level 1", -16, 32, 128},
      {"offset past 2^31", 32767, 65535, 0x80010000u},
  };
  for (const Case& cs : cases)
    for (int sign : {1, -1})
      for (int field = 0; field < 2; ++field) {
        UniformTables t(6, 4096, 64);
        t.q[0] = t.q[4] = cs.q0;
        t.d[0] = t.d[4] = cs.d0;
        t.f[0] = cs.f0;
        t.p.field_scan = field;
        Candidate a, b;
        for (Candidate* c : {&a, &b})
          for (int i = 0; i < 256; ++i) {
            const bool on = i % 16 < 4 && i / 16 < 4;
            c->src16[0][i] = uint16_t(on && sign > 0 ? 16383 : 0);
            c->pred16[0][i] = uint16_t(on && sign < 0 ? 16383 : 0);
          }
        SCOPED_TRACE(testing::Message() << cs.limit << " sign " << sign << " field " << field);
        ASSERT_EQ(slot->luma_hbd_c(&a.l, &t.p, 16383), slot->luma_hbd_v(&b.l, &t.p, 16383));
        ASSERT_EQ(a.l.dc_coded, b.l.dc_coded);
        ASSERT_EQ(a.l.ac_mask, b.l.ac_mask);
        if (a.f.mem != b.f.mem) {
          size_t i = 0;
          while (a.f.mem[i] == b.f.mem[i]) ++i;
          FAIL() << "first differing byte at arena offset " << i;
        }
      }
}

// 16-bit 4x4 and 8x8 blocks quantise from 16-bit products while every magnitude is at most
// 65535 and |c| x Q + F stays below 2^32 for the table's largest Q and F. A nearly flat residual
// in the first block puts a DC coefficient of exactly T on either side of each limit: T x Q + F
// equal to 2^32 - 1 and one step of Q past it, and T = 65535 and 65536 (samples of 13 bits), with
// Q x 65536 one quantisation step so that the level changes across the limit.
TEST(TqSimd, SixteenBitBlocksOnBothSidesOfTheirProductLimits) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  struct Case {
    const char* limit;
    int max_sample;
    uint16_t q4, q8;  // Q of the 4x4 and 8x8 tables
    uint32_t f0;
    int t;
  };
  const uint32_t f_room = uint32_t(0xffffffffull - 40000ull * 65535);  // 40000 x 65535 + F = 2^32 - 1
  const Case cases[] = {
      {"sum 2^32 - 1", 4095, 65535, 65535, f_room, 40000},
      {"sum 2^32 - 1 + Q", 4095, 65535, 65535, f_room, 40001},
      {"magnitude 65535", 8191, 8, 16, 4, 65535},  // per 4: 65536 x Q = 2^19 (4x4), 2^20 (8x8)
      {"magnitude 65536", 8191, 8, 16, 4, 65536},
  };
  // Uniform tables of both block sizes, position 0 with its own offset.
  struct Tables {
    alignas(16) uint16_t q[64];
    alignas(16) int16_t d[64];
    alignas(16) uint32_t f[64];
    QuantParams p{};
  };
  for (const SimdSlot& slot : slots()) {
    if (!slot.hbd || (slot.kind != Kind::Luma4 && slot.kind != Kind::Luma8)) continue;
    const bool b8 = slot.kind == Kind::Luma8;
    const int n = b8 ? 8 : 4;
    for (const Case& cs : cases)
      for (int sign : {1, -1})
        for (int layout = 0; layout < 4; ++layout) {
          Tables t;
          std::fill_n(t.q, 64, b8 ? cs.q8 : cs.q4);
          std::fill_n(t.d, 64, int16_t(64));
          std::fill_n(t.f, 64, 1000u);
          t.f[0] = cs.f0;
          t.p.qp_per = 4;
          t.p.field_scan = layout & 1;
          t.p.cabac = layout >> 1;
          for (int k = 0; k < 2; ++k) {
            t.p.quant[k] = t.q;
            t.p.dequant[k] = t.d;
            t.p.rounding[k] = t.f;
          }
          Candidate a, b;
          for (Candidate* c : {&a, &b}) {
            std::fill_n(c->src16[0], 256, uint16_t(0));
            std::fill_n(c->pred16[0], 256, uint16_t(0));
            for (int i = 0; i < n * n; ++i) {
              // Sample i of block 0: packed for the intra slots, at stride 16 otherwise.
              const int pos = slot.intra_block ? i : 16 * (i / n) + i % n;
              const int r = cs.t / (n * n) + (i < cs.t % (n * n) ? 1 : 0);
              c->src16[0][pos] = uint16_t(sign > 0 ? r : 0);
              c->pred16[0][pos] = uint16_t(sign > 0 ? 0 : r);
            }
            if (slot.intra_block) c->l.dst_hbd = c->dst16[0] + 16 * 8 + 8;
          }
          SCOPED_TRACE(testing::Message() << slot.name << " " << cs.limit << " sign " << sign
                                          << " field " << (layout & 1) << " cabac " << (layout >> 1));
          const uint16_t mx = uint16_t(cs.max_sample);
          ASSERT_EQ(slot.luma_hbd_c(&a.l, &t.p, mx), slot.luma_hbd_v(&b.l, &t.p, mx));
          ASSERT_EQ(a.l.ac_mask, b.l.ac_mask);
          if (a.f.mem != b.f.mem) {
            size_t i = 0;
            while (a.f.mem[i] == b.f.mem[i]) ++i;
            FAIL() << "first differing byte at arena offset " << i;
          }
        }
  }
}

// The fences around every buffer stay intact (nothing is written outside a candidate's areas).
TEST(TqSimd, VectorPipelinesWriteOnlyTheirBuffers) {
  eng_install_kernels(0);
  if (!cpu_has_features(CPU_SSE2)) GTEST_SKIP() << "no SSE2";
  const KindTables& kt = lists_tables(0);
  for (const SimdSlot& slot : slots()) {
    Candidate c;
    const int mx = slot.hbd ? 1023 : 255;
    Rng rng(3);
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < 256; ++i) {
        c.src8[p][i] = uint8_t(rng.range(0, 255));
        c.src16[p][i] = uint16_t(rng.range(0, 1023));
        c.pred8[p][i] = c.pred16[p][i] = 0;
      }
    if (slot.kind == Kind::Chroma) {
      const QuantParams q = chroma_params(kt, 10, slot.hbd ? 10 : 8, false, false);
      if (slot.hbd) {
        slot.chroma_hbd_v(&c.c, &q, 1, uint16_t(mx));
      } else {
        slot.chroma_v(&c.c, &q, 1);
      }
    } else {
      const QuantParams q = luma_params(kt, 10, slot.hbd ? 10 : 8, slot.kind == Kind::Luma8, false, true);
      if (slot.hbd) {
        slot.luma_hbd_v(&c.l, &q, uint16_t(mx));
      } else {
        slot.luma_v(&c.l, &q);
      }
    }
    // Walk the arena: fences sit kGuard bytes before each buffer and after it.
    size_t off = 0;
    const size_t sizes[] = {256, 256, 256, 512, 512, 512, 32, 2048};
    for (int p = 0; p < 2; ++p)
      for (size_t sz : sizes) {
        for (size_t g = 0; g < size_t(kGuard); ++g) {
          ASSERT_EQ(c.f.mem[off + g], kGuardByte) << slot.name;
          ASSERT_EQ(c.f.mem[off + kGuard + sz + g], kGuardByte) << slot.name;
        }
        off += sz + 2 * kGuard;
      }
  }
}

// After an installation at level 1 a caller's next calls go to the scalar versions, and its
// results do not change.
TEST(TqSimd, ReinstallingAtLevelOneKeepsResults) {
  eng_install_kernels(0);
  const KindTables& kt = lists_tables(1);
  const QuantParams q = luma_params(kt, 24, 8, false, false, true);
  Candidate a, b;
  Rng rng(11);
  for (int i = 0; i < 256; ++i) {
    a.src8[0][i] = b.src8[0][i] = uint8_t(rng.range(0, 255));
    a.pred8[0][i] = b.pred8[0][i] = uint8_t(rng.range(0, 255));
  }
  const uint32_t ra = g_tq_inter4x4_fn.load(std::memory_order_relaxed)(&a.l, &q);
  eng_install_kernels(1);
  EXPECT_EQ(g_tq_inter4x4_fn.load(std::memory_order_relaxed), &tq_inter4x4_c);
  const uint32_t rb = g_tq_inter4x4_fn.load(std::memory_order_relaxed)(&b.l, &q);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(a.f.mem, b.f.mem);
  eng_install_kernels(0);
}

}  // namespace
