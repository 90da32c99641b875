// Deblocked reconstruction against ffmpeg: small streams with the deblocking filter on (intra,
// I_PCM, skipped and inter macroblocks with whole-sample motion over two reference frames, coded
// and uncoded residuals, macroblocks with and without mb_qp_delta), deblocked by the loop filter
// in the loop or by the post-pass jobs. Every decoded picture must equal the deblocked
// reconstruction sample for sample. ffmpeg is the only oracle here: the test fails without it.
#include <gtest/gtest.h>

#include "common/deblock_stream.h"
#include "common/test_util.h"
#include "kernels/dispatch.h"

namespace {

struct Cell {
  const char* name;
  dbs::Config c;
};

dbs::Config cfg(int chroma, int bits, int idc, int a, int b, int slices) {
  dbs::Config c;
  c.chroma_format = chroma;
  c.bit_depth = bits;
  c.idc = idc;
  c.alpha_div2 = a;
  c.beta_div2 = b;
  c.slices = slices;
  return c;
}

std::vector<Cell> cells() {
  std::vector<Cell> v;
  // Chroma formats and bit depths, offsets -6 / 0 / +6 (in units of 2), one and several slices.
  for (int chroma : {1, 2, 0})
    for (int bits : {8, 10})
      for (int off : {-3, 0, 3}) {
        dbs::Config c = cfg(chroma, bits, 0, off, off, off == 0 ? 1 : 3);
        c.seed = uint32_t(100 * chroma + bits + off);
        v.push_back({"format", c});
      }
  // 9 bits: thresholds scaled by 2, samples clipped at 511.
  for (int chroma : {1, 2}) {
    dbs::Config c = cfg(chroma, 9, 0, 2, 2, 2);
    c.qps = {22, 30, 38};
    c.seed = uint32_t(900 + chroma);
    v.push_back({"9-bit", c});
  }
  // disable_deblocking_filter_idc 0, 1, 2 with several slices; CAVLC and CABAC; offsets apart.
  for (int idc : {0, 1, 2})
    for (bool cabac : {false, true}) {
      dbs::Config c = cfg(1, 8, idc, 2, -1, 4);
      c.cabac = cabac;
      c.vary_offsets = true;
      c.seed = uint32_t(7 + idc * 2 + cabac);
      v.push_back({"idc", c});
      c.bit_depth = 10;
      c.chroma_format = 2;
      v.push_back({"idc 10-bit 4:2:2", c});
    }
  // The whole QP range, chroma QP offsets at both ends (10-bit: chroma QPs below zero).
  {
    dbs::Config c = cfg(1, 8, 0, 0, 0, 2);
    c.qps = {0, 12, 20, 26, 36, 44, 51};
    c.qp_spread = 6;
    c.cb_offset = -12;
    c.cr_offset = 12;
    v.push_back({"qp range 8-bit", c});
    c.bit_depth = 10;
    c.qps = {-12, 0, 16, 28, 40, 51};
    c.cb_offset = 12;
    c.cr_offset = -12;
    v.push_back({"qp range 10-bit", c});
    c.chroma_format = 2;
    c.cabac = true;
    v.push_back({"qp range 10-bit 4:2:2", c});
  }
  // 8x8 transforms (luma edges at 4 and 12 skipped, 4:2:2 chroma edges kept).
  for (int chroma : {1, 2})
    for (bool cabac : {false, true}) {
      dbs::Config c = cfg(chroma, 8, 0, 1, 1, 2);
      c.transform_8x8 = true;
      c.cabac = cabac;
      c.seed = uint32_t(50 + chroma + 2 * cabac);
      v.push_back({"8x8 transform", c});
    }
  // Field pictures (field macroblocks: doubled strides, vertical vectors in field units).
  for (int bits : {8, 10})
    for (int chroma : {1, 2}) {
      dbs::Config c = cfg(chroma, bits, 0, 0, 0, 2);
      c.field = true;
      c.transform_8x8 = bits == 8;
      c.seed = uint32_t(90 + bits + chroma);
      v.push_back({"field pictures", c});
    }
  // MBAFF frames: frame and field pairs side by side and above each other (left edges line by
  // line, doubled top edges of frame macroblocks under field pairs), every pair a slice.
  for (int chroma : {1, 2, 0})
    for (int bits : {8, 10})
      for (bool cabac : {false, true}) {
        dbs::Config c = cfg(chroma, bits, 0, bits == 8 ? 2 : -1, bits == 8 ? 1 : 0, 1);
        c.mbaff = true;
        c.cabac = cabac;
        c.width_mbs = 5;
        c.height_mbs = 6;
        c.qps = {30, 27, 33, 24};
        c.seed = uint32_t(300 + 10 * chroma + bits + cabac);
        v.push_back({"mbaff", c});
      }
  {
    dbs::Config c = cfg(1, 8, 2, 0, 0, 1);
    c.mbaff = true;
    c.height_mbs = 6;
    c.vary_offsets = true;
    v.push_back({"mbaff idc 2", c});
    c.idc = 0;
    c.post_pass = true;
    v.push_back({"mbaff post pass", c});
  }
  // A B picture whose lists name the two reference frames in the other order: boundary strengths
  // compare the pictures used, whatever list or index names them.
  for (int chroma : {1, 2})
    for (bool cabac : {false, true})
      for (int idc : {0, 2}) {
        dbs::Config c = cfg(chroma, chroma == 2 ? 10 : 8, idc, 1, 0, idc == 2 ? 3 : 1);
        c.b_picture = true;
        c.cabac = cabac;
        c.qp_spread = 2;
        c.seed = uint32_t(700 + 10 * chroma + 2 * cabac + idc);
        v.push_back({"B picture", c});
        c.post_pass = true;
        v.push_back({"B picture post pass", c});
      }
  // The post-pass jobs instead of the loop.
  for (int idc : {0, 2}) {
    dbs::Config c = cfg(1, 8, idc, 0, 0, 3);
    c.post_pass = true;
    v.push_back({"post pass", c});
    c.bit_depth = 10;
    c.chroma_format = 2;
    v.push_back({"post pass 10-bit 4:2:2", c});
  }
  return v;
}

void run_cells(int cpu_level) {
  ASSERT_TRUE(test_util::ffmpeg_available()) << "ffmpeg is the oracle of this test";
  eng_install_kernels(cpu_level);
  for (const Cell& cell : cells()) {
    const dbs::Config& c = cell.c;
    SCOPED_TRACE(testing::Message()
                 << cell.name << ": chroma " << c.chroma_format << " bits " << c.bit_depth
                 << " idc " << c.idc << " offsets " << c.alpha_div2 << "/" << c.beta_div2
                 << " slices " << c.slices << " cabac " << c.cabac << " field " << c.field
                 << " 8x8 " << c.transform_8x8 << " mbaff " << c.mbaff << " B " << c.b_picture
                 << " post " << c.post_pass);
    const dbs::Built b = dbs::build(c);
    EXPECT_EQ(dbs::check_with_ffmpeg(c, b), "");
    // The filter must have acted (except with idc 1, where it must not).
    bool changed = false;
    for (size_t f = 0; f < b.frames.size(); ++f) changed |= b.frames[f] != b.unfiltered[f];
    EXPECT_EQ(changed, c.idc != 1);
  }
  eng_install_kernels(0);
}

TEST(DeblockDecoderOracle, DecodedPicturesEqualTheDeblockedReconstruction) { run_cells(0); }

// The same with the scalar kernels only, and with the SSE2 ones (CPU level 5).
TEST(DeblockDecoderOracle, ScalarKernelsToo) { run_cells(1); }
TEST(DeblockDecoderOracle, Sse2KernelsToo) { run_cells(5); }

}  // namespace
