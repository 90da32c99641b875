// Boundary strengths and edge quantisers against the standard's rules over a table of neighbour
// configurations (intra, coded coefficients, reference pictures and vectors, slices, field
// pictures, MBAFF pairs), and the filter tables against the H.264 table files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/mb_records.h"
#include "common/picture_records.h"
#include "loopfilter/boundary_strength.h"
#include "loopfilter/deblock_tables.h"

namespace {

// Reads one table file as rows of integers. Empty lines and lines starting with # are dropped, and
// a row ends at the first thing that is not an integer. A file that cannot be opened records a
// failure and yields no rows, so the callers' size check then stops the test.
std::vector<std::vector<int>> table_rows(const char* name) {
  std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/" + name);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return the rows.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<int>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::vector<int> r;
    int v;
    while (s >> v) r.push_back(v);
    rows.push_back(r);
  }
  return rows;
}

TEST(DeblockTables, EqualTheStandardsTables) {
  const auto ab = table_rows("deblock_alpha_beta.txt");
  // Fatal, since there must be one row for each index 0..51. The rows carry their index in column
  // 0 and the loops look the table up by it, so the order of rows in the file does not matter.
  ASSERT_EQ(ab.size(), 52u);
  for (const auto& r : ab) {
    EXPECT_EQ(alpha_table[r[0]], r[1]) << "alpha' " << r[0];
    EXPECT_EQ(beta_table[r[0]], r[2]) << "beta' " << r[0];
  }
  const auto tc = table_rows("deblock_tc0.txt");
  ASSERT_EQ(tc.size(), 52u);
  for (const auto& r : tc) {
    // File columns 1..3 hold tC0' for bS 1..3, while the table is indexed by bS - 1: bS 2 is
    // column 2 in the file and entry 1 in the table.
    for (int bs = 1; bs <= 3; ++bs) EXPECT_EQ(int(tc0_table[r[0]][bs - 1]), r[bs]) << r[0];
    // A strength of 4 lands on entry 3, which has to repeat the bS 3 value.
    EXPECT_EQ(tc0_table[r[0]][3], tc0_table[r[0]][2]) << "bS 4 row entry " << r[0];
  }
  const auto cq = table_rows("chroma_qp.txt");
  ASSERT_EQ(cq.size(), 52u);
  for (const auto& r : cq) EXPECT_EQ(chroma_qp_table[r[0]], r[1]) << "qPI " << r[0];
  // qPI clipped to -QpBdOffsetC..51; below 0 QPc is qPI.
  EXPECT_EQ(deblock_chroma_qp(0, -12, 8), 0);
  // At 10 bits QpBdOffsetC is 6 * (10 - 8) = 12, so 0 - 12 = -12 is in range and stays, where the
  // 8-bit call above clips the same sum to 0.
  EXPECT_EQ(deblock_chroma_qp(0, -12, 10), -12);
  EXPECT_EQ(deblock_chroma_qp(-12, -12, 10), -12);
  EXPECT_EQ(deblock_chroma_qp(-3, 0, 10), -3);
  // 45 + 12 = 57 is clipped to 51 before the lookup, which gives 39. The next call stays in range
  // with 30 + 3 = 33 and gives 32.
  EXPECT_EQ(deblock_chroma_qp(45, 12, 10), 39);
  EXPECT_EQ(deblock_chroma_qp(30, 3, 8), 32);
}

// ---- a small picture of records ------------------------------------------------------------

constexpr uint32_t kAll(uint8_t v) { return 0x01010101u * v; }
// Loads four strength bytes as one word, through memcpy so that neither alignment nor aliasing
// matters. The word is in host byte order and seg() puts segment 0 in the lowest byte, so the two
// agree on a little-endian machine.
uint32_t w4(const uint8_t* b) {
  uint32_t w;
  std::memcpy(&w, b, 4);
  return w;
}

// Owns the records together with the parameter block that points at them. p.mbs, p.ref_lists and
// the list entries point into this same object, so a copy would still refer to the original; the
// tests build one in place and pass it by reference.
struct Picture {
  int w, h;  // macroblocks (pairs in MBAFF: h pair rows, 2 records each)
  bool mbaff;
  std::vector<MacroblockInfo> mbs;
  // The four views are initialised alike, so what tells one picture from another is its address.
  PictureView views[4]{};  // distinct reference pictures
  RefPicList lists[2]{};
  BsParams p{};

  // Starts from a picture of inter 16x16 macroblocks at QP 30, with list 0 at reference 0 and a
  // zero vector and list 1 unused (reference -1). With equal motion and no coefficients, a
  // strength above 0 comes from what a test changes.
  Picture(int w_, int h_, bool mbaff_) : w(w_), h(h_), mbaff(mbaff_) {
    mbs.assign(size_t(w * h * (mbaff ? 2 : 1)), MacroblockInfo{});
    for (size_t i = 0; i < mbs.size(); ++i) {
      MacroblockInfo& m = mbs[i];
      // The address equals the index in mbs. In MBAFF the top macroblock of pair k is thus 2k and
      // the bottom one 2k + 1, the same numbering pair() uses.
      m.mb_addr = uint32_t(i);
      m.flags = kMbInter;
      m.partition_shape = kPartition16x16;
      m.plane_qp[0].qp = 30;
      for (auto& l : m.mv)
        for (MvRef& r : l) r = {0, 0, -1, 0};
      for (MvRef& r : m.mv[0]) r = {0, 0, 0, 0};
    }
    for (int k = 0; k < 4; ++k) {
      // List 1 holds the same pictures in reverse, so index k there names the picture of list 0's
      // index 3 - k.
      lists[0].views[k] = &views[k];
      lists[1].views[k] = &views[3 - k];
    }
    p.mbs = mbs.data();
    p.width_mbs = w;
    // 0 is a P slice; the B cases set 1.
    p.slice_type = 0;
    p.mbaff = mbaff;
    p.bit_depth_luma = p.bit_depth_chroma = 8;
    p.ref_lists = lists;
  }
  // For pictures without pairs; in MBAFF pair() finds the record. With w = 2, pair(1, 1, 1) is 2 *
  // (2 + 1) + 1 = 7.
  MacroblockInfo& at(int x, int y) { return mbs[size_t(y * w + x)]; }
  MacroblockInfo& pair(int x, int y, int bottom) { return mbs[size_t(2 * (y * w + x) + bottom)]; }
  // Frame or field is a choice for the whole pair, so both records get the flag.
  void set_field_pair(int x, int y) {
    pair(x, y, 0).flags |= kMbField;
    pair(x, y, 1).flags |= kMbField;
  }
  void all_field() {
    for (MacroblockInfo& m : mbs) m.flags |= kMbField;
  }
  // The results are written into the record itself, and the same record is returned so that calls
  // can be chained. A test may edit a neighbour and run the record again.
  MacroblockInfo& run(MacroblockInfo& m) {
    lf_compute_mb_bs(&m, &p);
    return m;
  }
};

// Gives all blocks of the macroblock the same motion in one list; reference -1 marks the list as
// unused.
void set_motion(MacroblockInfo& m, int list, int ref, int x, int y) {
  for (MvRef& r : m.mv[list]) r = {int16_t(x), int16_t(y), int8_t(ref), 0};
}

// The four segments of an edge are packed in one word. The cases fill this struct by position, so
// the order of its fields must not change. The defaults mean that nothing is filtered.
struct Expect {
  uint32_t left = 0, top = 0, v0 = 0, v1 = 0, v2 = 0, h0 = 0, h1 = 0, h2 = 0;
  bool edges = false;
};

// The name goes into the messages because all cases share one test. filter_edges is compared as
// zero or nonzero, which leaves its exact bits open.
void check(const MacroblockInfo& m, const Expect& e, const char* name) {
  EXPECT_EQ(w4(m.bs_left), e.left) << name << " left";
  EXPECT_EQ(w4(m.bs_top), e.top) << name << " top";
  EXPECT_EQ(w4(m.bs_vertical[0]), e.v0) << name << " vertical 4";
  EXPECT_EQ(w4(m.bs_vertical[1]), e.v1) << name << " vertical 8";
  EXPECT_EQ(w4(m.bs_vertical[2]), e.v2) << name << " vertical 12";
  EXPECT_EQ(w4(m.bs_horizontal[0]), e.h0) << name << " horizontal 4";
  EXPECT_EQ(w4(m.bs_horizontal[1]), e.h1) << name << " horizontal 8";
  EXPECT_EQ(w4(m.bs_horizontal[2]), e.h2) << name << " horizontal 12";
  EXPECT_EQ(m.filter_edges != 0, e.edges) << name << " filter_edges";
}

// Bytes 0..3 from the segment values, segment 0 in the lowest byte.
constexpr uint32_t seg(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Widening before the shift keeps d << 24 out of the sign bit of int. seg(0, 2, 0, 0) is
  // 0x00000200.
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Each case edits a 3x3 picture of P_L0_16x16 macroblocks with equal motion; the centre
// macroblock (1, 1) is derived and compared.
struct Case {
  const char* name;
  std::function<void(Picture&)> setup;
  Expect expect;
};

TEST(BoundaryStrength, NeighbourConfigurations) {
  const Case cases[] = {
      {"same motion, nothing coded", [](Picture&) {}, {}},
      {"intra current", [](Picture& pc) { pc.at(1, 1).flags = kMbIntra16x16; },
       {kAll(4), kAll(4), kAll(3), kAll(3), kAll(3), kAll(3), kAll(3), kAll(3), true}},
      {"intra current, field picture",
       [](Picture& pc) {
         // The next line assigns the centre's flags whole, so it has to name kMbField again. In a
         // field picture an intra macroblock gets 3 instead of 4 on its top edge, while the left
         // edge keeps 4.
         pc.all_field();
         pc.at(1, 1).flags = kMbIntra16x16 | kMbField;
       },
       {kAll(4), kAll(3), kAll(3), kAll(3), kAll(3), kAll(3), kAll(3), kAll(3), true}},
      {"intra left neighbour", [](Picture& pc) { pc.at(0, 1).flags = kMbIntraNxN; },
       {kAll(4), 0, 0, 0, 0, 0, 0, 0, true}},
      {"intra upper neighbour, 8x8 transform current (internal values still derived)",
       [](Picture& pc) {
         pc.at(1, 0).flags = kMbIPcm;
         pc.at(1, 1).flags |= kMbTransform8x8;
       },
       {0, kAll(4), 0, 0, 0, 0, 0, 0, true}},
      {"left neighbour coded in its column 3, row 1",
       [](Picture& pc) { pc.at(0, 1).coded_blocks_y = 1u << (4 + 4); },
       {seg(0, 2, 0, 0), 0, 0, 0, 0, 0, 0, 0, true}},
      {"current coded at (0, 2): left, vertical 4 and horizontal edges around it",
       [](Picture& pc) {
         pc.at(1, 1).cbp = 1;
         // Bit 1 + column + 4 * row marks a coded luma block, so (0, 2) is bit 9. The block
         // touches the left edge and vertical 4 in row 2, and horizontal 8 and 12 in column 0;
         // those four segments become 2.
         pc.at(1, 1).coded_blocks_y = 1u << (1 + 8);
       },
       {seg(0, 0, 2, 0), 0, seg(0, 0, 2, 0), 0, 0, 0, seg(2, 0, 0, 0), seg(2, 0, 0, 0), true}},
      {"upper neighbour coded in its bottom row, column 3",
       [](Picture& pc) { pc.at(1, 0).coded_blocks_y = 1u << 16; },
       {0, seg(0, 0, 0, 2), 0, 0, 0, 0, 0, 0, true}},
      {"horizontal vector 4 apart", [](Picture& pc) { set_motion(pc.at(0, 1), 0, 0, 4, 0); },
       {kAll(1), 0, 0, 0, 0, 0, 0, 0, true}},
      {"horizontal vector 3 apart", [](Picture& pc) { set_motion(pc.at(0, 1), 0, 0, -3, 0); }, {}},
      {"vertical vector 3 apart, frame macroblocks",
       [](Picture& pc) { set_motion(pc.at(1, 0), 0, 0, 0, 3); }, {}},
      {"vertical vector 2 apart, field picture",
       [](Picture& pc) {
         // In field mode a vertical difference counts from 2 on instead of 4, so 2 is enough here
         // while 3 in the frame case above is not.
         pc.all_field();
         set_motion(pc.at(1, 0), 0, 0, 0, 2);
       },
       {0, kAll(1), 0, 0, 0, 0, 0, 0, true}},
      {"other reference picture", [](Picture& pc) { set_motion(pc.at(0, 1), 0, 1, 0, 0); },
       {kAll(1), 0, 0, 0, 0, 0, 0, 0, true}},
      {"other index naming the same picture",
       [](Picture& pc) {
         // Indices 0 and 1 now lead to the same view. The strength depends on the picture and not
         // on the index, so the edge stays 0.
         pc.lists[0].views[1] = pc.lists[0].views[0];
         set_motion(pc.at(0, 1), 0, 1, 0, 0);
       },
       {}},
      {"B: list 1 of the neighbour names the current list-0 picture",
       [](Picture& pc) {
         pc.p.slice_type = 1;
         MacroblockInfo& l = pc.at(0, 1);
         // Clearing list 0 leaves the neighbour with a single reference in list 1. The pictures
         // used are compared without regard to the list that names them.
         set_motion(l, 0, -1, 0, 0);
         set_motion(l, 1, 3, 0, 0);  // list 1 entry 3 is list 0 entry 0
       },
       {}},
      {"B: two vectors of one picture, swapped",
       [](Picture& pc) {
         pc.p.slice_type = 1;
         pc.lists[1].views[3] = pc.lists[0].views[0];
         MacroblockInfo& c = pc.at(1, 1);
         // Both references are one picture, so the vectors may be matched in order or crossed. In
         // order, (8, 0) against (0, 0) differs by 8 twice; crossed, both differences are 0, and
         // one matching way is enough for strength 0.
         set_motion(c, 0, 0, 8, 0);
         set_motion(c, 1, 3, 0, 0);
         MacroblockInfo& l = pc.at(0, 1);
         set_motion(l, 0, 0, 0, 0);
         set_motion(l, 1, 3, 8, 0);
         MacroblockInfo& u = pc.at(1, 0);  // the same pair of vectors in place
         set_motion(u, 0, 0, 8, 0);
         set_motion(u, 1, 3, 0, 0);
       },
       {}},
      {"B: one vector pair of one picture differs either way",
       [](Picture& pc) {
         pc.p.slice_type = 1;
         MacroblockInfo& c = pc.at(1, 1);
         set_motion(c, 0, 0, 8, 0);
         set_motion(c, 1, 3, 0, 0);
         MacroblockInfo& l = pc.at(0, 1);
         // In order, the list 1 vectors differ by 8; crossed, the current (0, 0) meets (8, 0) and
         // differs by 8 again. Neither way matches, so the left edge is 1, while the upper
         // neighbour matches in order.
         set_motion(l, 0, 0, 8, 0);
         set_motion(l, 1, 3, 8, 0);
         MacroblockInfo& u = pc.at(1, 0);
         set_motion(u, 0, 0, 8, 0);
         set_motion(u, 1, 3, 0, 0);
       },
       {kAll(1), 0, 0, 0, 0, 0, 0, 0, true}},
      {"one vector against two", [](Picture& pc) { set_motion(pc.at(1, 0), 1, 2, 0, 0); },
       {0, kAll(1), 0, 0, 0, 0, 0, 0, true}},
      {"idc 2: neighbours of another slice take no part",
       [](Picture& pc) {
         pc.p.disable_deblocking_filter_idc = 2;
         // The slice number sits in the flags from kMbSliceShift up. The centre and its right
         // neighbour move to slice 1, and the left and upper ones stay in slice 0, where their
         // intra type would otherwise give 4.
         pc.at(1, 1).flags |= 1u << kMbSliceShift;
         pc.at(2, 1).flags |= 1u << kMbSliceShift;
         pc.at(0, 1).flags = kMbIntra16x16;
         pc.at(1, 0).flags = kMbIntra16x16;
       },
       {}},
      {"idc 0: neighbours of another slice count",
       [](Picture& pc) {
         pc.at(1, 1).flags |= 1u << kMbSliceShift;
         pc.at(0, 1).flags = kMbIntra16x16;
       },
       {kAll(4), 0, 0, 0, 0, 0, 0, 0, true}},
      {"16x8 partitions with other vectors",
       [](Picture& pc) {
         MacroblockInfo& c = pc.at(1, 1);
         c.partition_shape = kPartition16x8;
         // Blocks 2 and 3 are the lower half. Their vertical difference of 4 shows on the middle
         // horizontal edge and in the two lower segments of the left edge.
         c.mv[0][2] = c.mv[0][3] = {0, 4, 0, 0};
       },
       {seg(0, 0, 1, 1), 0, 0, 0, 0, 0, kAll(1), 0, true}},
      {"8x16 partitions, other reference on the right, coded at (1, 0)",
       [](Picture& pc) {
         MacroblockInfo& c = pc.at(1, 1);
         c.partition_shape = kPartition8x16;
         c.mv[0][1] = c.mv[0][3] = {0, 0, 1, 0};
         c.cbp = 1;
         // Block (1, 0) is bit 2. Its four sides are the top edge and horizontal 4 in column 1,
         // and vertical 4 and 8 in row 0. On vertical 8 the 2 wins over the 1 that the other
         // reference gives.
         c.coded_blocks_y = 1u << 2;
       },
       {0, seg(0, 2, 1, 1), seg(2, 0, 0, 0), seg(2, 1, 1, 1), 0, seg(0, 2, 0, 0), 0, 0, true}},
      {"P_Skip is one partition",
       [](Picture& pc) {
         MacroblockInfo& c = pc.at(1, 1);
         c.flags = kMbSkip;
         // Block 3 differs by 16 but touches neither the left nor the top edge, so its vector
         // could show on inner edges alone, and for P_Skip those stay 0.
         c.mv[0][3] = {16, 0, 0, 0};
       },
       {0, 0, 0, 0, 0, 0, 0, 0, false}},
      {"B_Skip is four 8x8 partitions",
       [](Picture& pc) {
         pc.p.slice_type = 1;
         MacroblockInfo& c = pc.at(1, 1);
         c.flags = kMbSkip;
         c.partition_shape = kPartition16x16;
         // The same edit as for P_Skip now counts: block 3 meets block 2 on vertical 8 and block 1
         // on horizontal 8, in segments 2 and 3 of both.
         c.mv[0][3] = {16, 0, 0, 0};
       },
       {0, 0, 0, seg(0, 0, 1, 1), 0, 0, seg(0, 0, 1, 1), 0, true}},
      {"B_Direct_16x16 with other references per 8x8 block",
       [](Picture& pc) {
         pc.p.slice_type = 1;
         MacroblockInfo& c = pc.at(1, 1);
         c.flags = kMbDirect16x16;
         // Block 0 alone uses another picture, so its four sides become 1. Vertical 4 and
         // horizontal 4 run through the inside of 8x8 blocks and stay 0.
         c.mv[0][0] = {0, 0, 2, 0};
       },
       {seg(1, 1, 0, 0), seg(1, 1, 0, 0), 0, seg(1, 1, 0, 0), 0, 0, seg(1, 1, 0, 0), 0, true}},
  };
  for (const Case& c : cases) {
    // A new picture for each case, since setups change lists and parameters as well as records.
    Picture pc(3, 3, false);
    c.setup(pc);
    check(pc.run(pc.at(1, 1)), c.expect, c.name);
  }
}

TEST(BoundaryStrength, FirstRowAndColumnTakeNoEdgeAndKeepTheirAverages) {
  Picture pc(3, 3, false);
  for (MacroblockInfo& m : pc.mbs) m.flags = kMbIntra16x16;
  MacroblockInfo& m = pc.at(0, 0);
  // Marker values that no average of QP 30 macroblocks can give, so a write to either field would
  // show.
  m.plane_qp[0].qp_left_avg = 77;
  m.plane_qp[0].qp_top_avg = 66;
  pc.run(m);
  EXPECT_EQ(w4(m.bs_left), 0u);
  EXPECT_EQ(w4(m.bs_top), 0u);
  EXPECT_EQ(m.plane_qp[0].qp_left_avg, 77);
  EXPECT_EQ(m.plane_qp[0].qp_top_avg, 66);
  EXPECT_EQ(w4(m.bs_vertical[0]), kAll(3));
}

TEST(BoundaryStrength, EdgeQuantisers) {
  Picture pc(3, 3, false);
  pc.p.chroma_qp_offset[0] = 4;
  pc.p.chroma_qp_offset[1] = -12;
  pc.at(0, 1).plane_qp[0].qp = 41;
  pc.at(1, 0).plane_qp[0].qp = 20;
  MacroblockInfo& m = pc.at(1, 1);
  m.plane_qp[0].qp = 36;
  // 36 + 4 = 40 goes through the chroma table, and 36 - 12 = 24 is low enough to map to itself.
  m.plane_qp[1].qp = m.plane_qp[2].qp = 0;  // recomputed from the luma QP
  pc.run(m);
  EXPECT_EQ(m.plane_qp[0].qp_left_avg, (41 + 36 + 1) >> 1);
  EXPECT_EQ(m.plane_qp[0].qp_top_avg, (20 + 36 + 1) >> 1);
  EXPECT_EQ(m.plane_qp[1].qp, chroma_qp_table[40]);
  EXPECT_EQ(m.plane_qp[2].qp, 24);
  // The neighbour's chroma QP also comes from its luma QP, 41 + 4 = 45. Both sides are mapped
  // first and averaged afterwards.
  EXPECT_EQ(m.plane_qp[1].qp_left_avg, (chroma_qp_table[45] + chroma_qp_table[40] + 1) >> 1);
  EXPECT_EQ(m.plane_qp[2].qp_top_avg, (8 + 24 + 1) >> 1);

  // 10 bits: chroma QPs below zero, I_PCM at the lowest QP.
  Picture hp(3, 3, false);
  hp.p.bit_depth_luma = hp.p.bit_depth_chroma = 10;
  hp.p.chroma_qp_offset[0] = -12;
  hp.at(0, 1).flags = kMbIPcm;
  hp.at(0, 1).plane_qp[0].qp = 30;  // the predicted QP the record keeps
  hp.at(1, 0).plane_qp[0].qp = -10;
  MacroblockInfo& h = hp.at(1, 1);
  h.plane_qp[0].qp = 4;
  hp.run(h);
  EXPECT_EQ(h.plane_qp[0].qp_left_avg, (-12 + 4 + 1) >> 1);
  // The sum is negative and the shift rounds down: -5 >> 1 is -3.
  EXPECT_EQ(h.plane_qp[0].qp_top_avg, (-10 + 4 + 1) >> 1);
  EXPECT_EQ(h.plane_qp[1].qp, -8);
  EXPECT_EQ(h.plane_qp[1].qp_left_avg, (-12 + -8 + 1) >> 1);
  // The upper neighbour gives -10 - 12 = -22, which is clipped to -12 before averaging: -19 >> 1
  // is -10.
  EXPECT_EQ(h.plane_qp[1].qp_top_avg, (-12 + -8 + 1) >> 1);
}

// ---- MBAFF ----------------------------------------------------------------------------------

TEST(BoundaryStrength, MbaffLeftEdgeLineByLine) {
  // Current frame pair, left field pair: even lines against the top field macroblock, odd ones
  // against the bottom one; a mixed edge is at least 1.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(0, 1);
    pc.pair(0, 1, 1).coded_blocks_y = 1u << (4 + 4 * 1);  // bottom field MB, column 3, row 1
    pc.pair(0, 1, 1).plane_qp[0].qp = 40;
    MacroblockInfo& m = pc.run(pc.pair(1, 1, 0));  // top frame MB: field lines 0..7
    for (int y = 0; y < 16; ++y) {
      const int ly = y >> 1;  // (16 * 0 + y) >> 1
      const int want = (y & 1) && (ly >> 2) == 1 ? 2 : 1;
      EXPECT_EQ(m.bs_left[y], want) << "line " << y;
    }
    EXPECT_EQ(m.left_pair_mode, kLeftPairFieldOfFrame);
    EXPECT_EQ(m.plane_qp[0].qp_left_avg, 30);
    // The bottom field macroblock has its own average, (40 + 30 + 1) >> 1 = 35, next to 30 for the
    // top one.
    EXPECT_EQ(m.qp_left_second_avg[0], 35);
    MacroblockInfo& b = pc.run(pc.pair(1, 1, 1));  // bottom frame MB: field lines 8..15
    for (int y = 0; y < 16; ++y) EXPECT_EQ(b.bs_left[y], 1) << "bottom, line " << y;
  }
  // Current field pair, left frame pair: lines 0..7 against the top frame macroblock.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(1, 1);
    pc.pair(0, 1, 0).flags = kMbIntra16x16;
    MacroblockInfo& m = pc.run(pc.pair(1, 1, 1));
    for (int y = 0; y < 16; ++y) EXPECT_EQ(m.bs_left[y], y < 8 ? 4 : 1) << "line " << y;
    EXPECT_EQ(m.left_pair_mode, kLeftPairFrameOfField);
  }
  // Both field: the macroblock of the same parity, motion compared with the field lim of 2.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(0, 1);
    pc.set_field_pair(1, 1);
    set_motion(pc.pair(0, 1, 1), 0, 0, 0, 2);
    // The edited vector belongs to the bottom macroblock, so the top one still sees equal motion.
    EXPECT_EQ(w4(pc.run(pc.pair(1, 1, 0)).bs_left), 0u);
    MacroblockInfo& b = pc.run(pc.pair(1, 1, 1));
    for (int y = 0; y < 16; ++y) EXPECT_EQ(b.bs_left[y], 1);
  }
  // Field macroblocks name fields: index 1 is the other parity of frame 0, so it differs from
  // index 0; index 2 and 3 of the bottom macroblock are frame 1.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(0, 1);
    pc.set_field_pair(1, 1);
    set_motion(pc.pair(0, 1, 0), 0, 1, 0, 0);
    EXPECT_EQ(pc.run(pc.pair(1, 1, 0)).bs_left[5], 1);
    set_motion(pc.pair(0, 1, 1), 0, 2, 0, 0);
    set_motion(pc.pair(1, 1, 1), 0, 2, 0, 0);
    EXPECT_EQ(pc.run(pc.pair(1, 1, 1)).bs_left[5], 0);
  }
}

TEST(BoundaryStrength, MbaffTopEdges) {
  // Frame macroblock under a field pair: first pass against the top field macroblock, second
  // against the bottom one (1 uncoded, 2 coded, 3 intra), with its own QP average.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(1, 0);
    pc.pair(1, 0, 1).coded_blocks_y = 1u << 14;  // bottom row, column 1
    pc.pair(1, 0, 1).plane_qp[0].qp = 20;
    MacroblockInfo& m = pc.run(pc.pair(1, 1, 0));
    EXPECT_EQ(w4(m.bs_top), kAll(1));
    EXPECT_EQ(w4(m.bs_top_second), seg(1, 2, 1, 1));
    EXPECT_EQ(m.plane_qp[0].qp_top_avg, 30);
    EXPECT_EQ(m.qp_top_second_avg[0], 25);
    EXPECT_NE(m.filter_edges, 0u);
    // A field macroblock is involved, so intra gives 3 on this horizontal edge and not 4. The
    // second pass has to keep its values when the record is run again.
    pc.pair(1, 0, 0).flags = kMbIntra16x16 | kMbField;
    pc.run(m);
    EXPECT_EQ(w4(m.bs_top), kAll(3));
    EXPECT_EQ(w4(m.bs_top_second), seg(1, 2, 1, 1));
  }
  // The bottom frame macroblock's top is the top macroblock of its own pair.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(1, 0);
    pc.pair(1, 1, 0).flags = kMbIntra16x16;
    MacroblockInfo& m = pc.run(pc.pair(1, 1, 1));
    EXPECT_EQ(w4(m.bs_top), kAll(4));
    // The second set belongs to a frame macroblock directly under a field pair, so here it has to
    // be zero even though the pair above is field.
    EXPECT_EQ(w4(m.bs_top_second), 0u);
  }
  // Field macroblocks under a frame pair: both against its bottom macroblock, mixed (1), intra 3.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(1, 1);
    pc.pair(1, 0, 1).flags = kMbIntra16x16;
    pc.pair(1, 0, 1).plane_qp[0].qp = 10;
    MacroblockInfo& t = pc.run(pc.pair(1, 1, 0));
    EXPECT_EQ(w4(t.bs_top), kAll(3));
    // (10 + 30 + 1) >> 1 = 20, with the QP of the bottom frame macroblock.
    EXPECT_EQ(t.plane_qp[0].qp_top_avg, 20);
    EXPECT_EQ(w4(pc.run(pc.pair(1, 1, 1)).bs_top), kAll(3));
    pc.pair(1, 0, 1).flags = kMbInter;
    EXPECT_EQ(w4(pc.run(pc.pair(1, 1, 0)).bs_top), kAll(1));
  }
  // A field pair in the first row has no top edge, for its bottom macroblock too.
  {
    Picture pc(2, 2, true);
    pc.set_field_pair(1, 0);
    // The intra flag is added so that the field flag stays. It would raise the strength if the
    // bottom macroblock took the top one of its own pair as its upper neighbour.
    pc.pair(1, 0, 0).flags |= kMbIntra16x16;
    EXPECT_EQ(w4(pc.run(pc.pair(1, 0, 1)).bs_top), 0u);
  }
}

}  // namespace
