// A small coder of decodable streams with the deblocking filter on, for the loop-filter tests:
// an IDR picture of I_PCM and Intra 16x16 macroblocks, then P pictures of I_PCM, Intra 16x16,
// P_Skip, P_L0_16x16, 16x8, 8x16 and 8x8 macroblocks over two reference frames (whole-sample
// motion, so that motion compensation is a copy), residuals through the landed transform and
// quantisation pipelines, written by the landed CAVLC or CABAC macroblock writers, several slices
// per picture (or MBAFF frames of frame and field pairs), per-macroblock QPs (macroblocks without mb_qp_delta beside ones with it).
// Every picture is deblocked with the loop filter, in the loop (macroblock by macroblock right
// after each is written) or by the post-pass jobs, and becomes the reference of the next ones;
// the deblocked pictures are what a decoder must output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DeblockSlice;

namespace dbs {

// Runs the post pass of one picture over its slices (default: lf_run_post_pass).
using PostPassRunner = void (*)(DeblockSlice* slices, int count, void* user);

struct Config {
  int chroma_format = 1;  // 0 4:0:0, 1 4:2:0, 2 4:2:2
  int bit_depth = 8;      // luma and chroma
  bool cabac = false;
  bool field = false;  // field pictures (top then bottom)
  // MBAFF frames: pairs frame or field at random, each pair a slice of its own (so no prediction
  // crosses pairs and every vector is zero), inter macroblocks on either reference frame.
  bool mbaff = false;
  bool transform_8x8 = false;
  int width_mbs = 5;
  int height_mbs = 4;  // frame macroblock rows (even for field pictures)
  int slices = 1;      // per picture, contiguous runs of macroblocks
  int idc = 0;         // disable_deblocking_filter_idc
  int alpha_div2 = 0;  // slice_alpha_c0_offset_div2
  int beta_div2 = 0;   // slice_beta_offset_div2
  bool vary_offsets = false;  // slice k takes other offsets than slice k - 1
  int cb_offset = 0;  // chroma_qp_index_offset
  int cr_offset = 0;  // second_chroma_qp_index_offset
  std::vector<int> qps = {30, 28, 34};  // picture QPs, the first the IDR picture's
  int qp_spread = 4;  // macroblock QPs vary by up to this much around the picture QP
  // A last, non-reference B picture (frame pictures only) over both reference frames: list 0 and
  // list 1 name the same two pictures in the other order, and macroblocks predict from list 0,
  // list 1 or both (16x16, mostly zero vectors), so that one picture is often named by other
  // lists and indices on the two sides of an edge.
  bool b_picture = false;
  bool post_pass = false;  // deblock by the post-pass jobs after each picture
  PostPassRunner post_pass_runner = nullptr;
  void* post_pass_user = nullptr;
  uint32_t seed = 1;
};

struct Built {
  std::vector<uint8_t> stream;
  // Deblocked frames in output order, planes one after another (luma only for 4:0:0).
  std::vector<std::vector<int>> frames;
  // Frames before deblocking, same layout (to see that the filter did something).
  std::vector<std::vector<int>> unfiltered;
};

Built build(const Config& c);

// The raw format ffmpeg must decode the stream into.
std::string pix_fmt(const Config& c);

// Decodes the stream with ffmpeg and compares every frame with the expected ones; "" when they
// are equal, else what differs.
std::string check_with_ffmpeg(const Config& c, const Built& b);

}  // namespace dbs
