// Test fixture for the residual pipelines: quantisation tables built from the H.264 table files
// (Q = 16 x M / w, D = w x V, rounding offsets of one third / one sixth), QuantParams for any QP
// and bit depth, and candidate records over aligned buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/tq.h"

namespace tqfix {

// Rows of a table file: label followed by integers.
inline std::multimap<std::string, std::vector<long>> read_rows(const std::string& name) {
  // Labels repeat, one row per table entry, hence the multimap. Columns after the label keep their
  // order in the vector, and H264Data mostly takes the first of them as an index.
  std::multimap<std::string, std::vector<long>> rows;
  std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/" + name);
  // EXPECT does not abort, so an unreadable file records a failure and the loop below simply finds
  // no lines, giving an empty map.
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    std::vector<long> v;
    std::string tok;
    while (ls >> tok) {
      char* end = nullptr;
      const long x = std::strtol(tok.c_str(), &end, 10);
      // strtol stops at the first character it cannot convert, so a token counts as a number only
      // when it was consumed to its end. A token such as 12a gets the placeholder, which keeps the
      // later columns at their positions.
      if (end && *end == 0) v.push_back(x);
      else v.push_back(-999999);  // non-numeric column (e.g. "zigzag")
    }
    rows.emplace(label, v);
  }
  return rows;
}

// The H.264 data the tests are written from.
struct H264Data {
  // The first index is QP % 6, the second the class that class4 or class8 gives for a raster
  // position.
  int mf4[6][3], mf8[6][6];   // forward multipliers by class
  int na4[6][3], na8[6][6];   // normAdjust by class
  int class4[16], class8[64];
  int zigzag4[16], field4[16], zigzag8[64], field8[64];  // scan index -> raster position
  int def4_intra[16], def4_inter[16], def8_intra[64], def8_inter[64];  // raster
  // Indexed by luma QP; chroma_qpp adds the bit depth part afterwards.
  int chroma_qp[52];

  H264Data() {
    auto qm = read_rows("quant_multipliers.txt");
    for (auto& [label, v] : qm) {
      // A row holds the QP remainder followed by one multiplier per class, so v[1 + k] is class k.
      if (label == "mf4x4") for (int k = 0; k < 3; ++k) mf4[v[0]][k] = int(v[1 + k]);
      if (label == "mf8x8") for (int k = 0; k < 6; ++k) mf8[v[0]][k] = int(v[1 + k]);
    }
    auto ls = read_rows("level_scale.txt");
    for (auto& [label, v] : ls) {
      if (label == "normAdjust4x4") for (int k = 0; k < 3; ++k) na4[v[0]][k] = int(v[1 + k]);
      if (label == "normAdjust8x8") for (int k = 0; k < 6; ++k) na8[v[0]][k] = int(v[1 + k]);
      if (label == "class4x4") class4[v[0]] = int(v[1]);
      if (label == "class8x8") class8[v[0]] = int(v[1]);
    }
    auto sc = read_rows("scans.txt");
    for (auto& [label, v] : sc) {
      if (label == "zigzag4x4") zigzag4[v[0]] = int(v[1]);
      if (label == "field4x4") field4[v[0]] = int(v[1]);
      if (label == "zigzag8x8") zigzag8[v[0]] = int(v[1]);
      if (label == "field8x8") field8[v[0]] = int(v[1]);
    }
    // Read directly rather than through read_rows, because the second column is a word naming the
    // order and would be lost as a placeholder.
    std::ifstream in(std::string(ENC_AVC_H264_TABLES_DIR) + "/default_scaling.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string name, order;
      int idx = 0, value = 0;
      s >> name >> order >> idx >> value;
      if (order != "raster") continue;
      if (name == "Default_4x4_Intra") def4_intra[idx] = value;
      if (name == "Default_4x4_Inter") def4_inter[idx] = value;
      if (name == "Default_8x8_Intra") def8_intra[idx] = value;
      if (name == "Default_8x8_Inter") def8_inter[idx] = value;
    }
    auto cq = read_rows("chroma_qp.txt");
    // Here the label itself is the luma QP, so it is converted with stoi and the value sits in the
    // first column.
    for (auto& [label, v] : cq) chroma_qp[std::stoi(label)] = int(v[0]);
  }
};

// The function-local static parses the table files once, on the first call, and every later caller
// shares the same read-only object.
inline const H264Data& h264() {
  static const H264Data d;
  return d;
}

// Scaling lists in raster order, [0] intra and [1] inter.
struct Lists {
  int w4[2][16];
  int w8[2][64];
};

inline Lists flat_lists() {
  Lists l{};
  for (int t = 0; t < 2; ++t) {
    // Weight 16 cancels the 16 in Q = 16 x M / w, so flat lists leave the plain multipliers.
    for (int& w : l.w4[t]) w = 16;
    for (int& w : l.w8[t]) w = 16;
  }
  return l;
}

inline Lists default_lists() {
  Lists l{};
  const H264Data& h = h264();
  std::memcpy(l.w4[0], h.def4_intra, sizeof l.w4[0]);
  std::memcpy(l.w4[1], h.def4_inter, sizeof l.w4[1]);
  std::memcpy(l.w8[0], h.def8_intra, sizeof l.w8[0]);
  std::memcpy(l.w8[1], h.def8_inter, sizeof l.w8[1]);
  return l;
}

// Tables of one block kind for intra [0] and inter [1], in the pipelines' layouts.
struct KindTables {
  // The 4x4 tables hold each row of four twice in a row of eight, hence 32 entries. The second
  // index is QP % 6 for factors and QP / 6 for offsets, where 13 rows reach QP 51 at bit depth 12
  // (75 / 6 = 12).
  alignas(16) uint16_t q4[2][6][32];
  alignas(16) int16_t d4[2][6][32];
  alignas(16) uint16_t q8[2][6][64];
  alignas(16) int16_t d8[2][6][64];
  alignas(16) uint32_t f4[2][13][16];
  alignas(16) uint32_t f8[2][13][64];
  Lists lists;

  explicit KindTables(const Lists& l) : lists(l) {
    const H264Data& h = h264();
    for (int t = 0; t < 2; ++t) {
      for (int r = 0; r < 6; ++r) {
        for (int p = 0; p < 16; ++p) {
          // Raster position 6 is x = 2, y = 1 and fills entries 10 and 14. The division truncates,
          // and the model in tq_pipelines.cpp divides the same way, so both must change together.
          const int x = p % 4, y = p / 4, k = h.class4[p], w = l.w4[t][p];
          const int q = 16 * h.mf4[r][k] / w;
          q4[t][r][8 * y + x] = q4[t][r][8 * y + 4 + x] = uint16_t(q);
          d4[t][r][8 * y + x] = d4[t][r][8 * y + 4 + x] = int16_t(w * h.na4[r][k]);
        }
        for (int p = 0; p < 64; ++p) {
          const int k = h.class8[p], w = l.w8[t][p];
          q8[t][r][p] = uint16_t(16 * h.mf8[r][k] / w);
          d8[t][r][p] = int16_t(w * h.na8[r][k]);
        }
      }
      // Offsets of 1024: one third for intra, one sixth for inter.
      const uint32_t num = t == 0 ? 341 : 171;
      for (int n = 0; n < 13; ++n) {
        // The 4x4 quantiser shifts by n + 15, so 341 << (n + 5) is 341 / 1024 of a step at any n.
        // The 8x8 one shifts by n + 16, hence n + 6.
        for (int p = 0; p < 16; ++p) f4[t][n][p] = num << (n + 5);
        for (int p = 0; p < 64; ++p) f8[t][n][p] = num << (n + 6);
      }
    }
  }
};

// QuantParams for luma at `qp` (0..51) and bit depth `bd`.
inline QuantParams luma_params(const KindTables& kt, int qp, int bd, bool is8x8, bool field,
                               bool cabac) {
  // The result holds pointers into `kt`, so the tables must outlive it. Each bit above 8 adds 6 to
  // the QP: QP 40 at bit depth 9 gives 46, that is qp_per 7 and remainder 4.
  QuantParams p{};
  const int qpp = qp + 6 * (bd - 8);
  p.qp_per = qpp / 6;
  p.cabac = cabac;
  p.table_index = 0;
  p.field_scan = field;
  const int r = qpp % 6;
  for (int t = 0; t < 2; ++t) {
    p.quant[t] = is8x8 ? kt.q8[t][r] : kt.q4[t][r];
    p.dequant[t] = is8x8 ? kt.d8[t][r] : kt.d4[t][r];
    p.rounding[t] = is8x8 ? kt.f8[t][p.qp_per] : kt.f4[t][p.qp_per];
  }
  return p;
}

// QP'c for luma QP `qp`, chroma offset 0, chroma bit depth `bd`.
inline int chroma_qpp(int qp, int bd) { return h264().chroma_qp[qp] + 6 * (bd - 8); }

inline QuantParams chroma_params(const KindTables& kt, int qp, int bd, bool inter, bool field) {
  QuantParams p{};
  const int qpc = chroma_qpp(qp, bd);
  p.qp_per = qpc / 6;
  p.table_index = inter ? 1 : 0;
  p.field_scan = field;
  // The 4:2:2 DC works at a QP three higher, which can change both parts: 28 is 4 remainder 4,
  // while 31 is 5 remainder 1.
  const int r = qpc % 6, r3 = (qpc + 3) % 6;
  p.qp_per_dc422 = (qpc + 3) / 6;
  for (int t = 0; t < 2; ++t) {
    p.quant[t] = kt.q4[t][r];
    p.dequant[t] = kt.d4[t][r];
    p.rounding[t] = kt.f4[t][p.qp_per];
    p.quant_dc422[t] = kt.q4[t][r3];
    p.dequant_dc422[t] = kt.d4[t][r3];
    p.rounding_dc422[t] = kt.f4[t][p.qp_per_dc422];
  }
  return p;
}

// Aligned candidate buffers for both sample depths.
struct LumaBuffers {
  alignas(64) uint8_t src[256];
  alignas(64) uint8_t pred[256];
  alignas(64) uint8_t dst[256];
  alignas(64) uint16_t src16[256];
  alignas(64) uint16_t pred16[256];
  alignas(64) uint16_t dst16[256];
  alignas(64) int16_t dc_levels[16];
  alignas(64) int16_t levels[1024];
  LumaCandidate cand{};

  LumaBuffers() {
    // The memset also wipes `cand`, so the pointers can only be set after it.
    std::memset(this, 0, sizeof *this);
    cand.src = src;
    cand.pred = pred;
    cand.dst = dst;
    cand.dc_levels = dc_levels;
    cand.levels = levels;
    cand.src_hbd = src16;
    cand.pred_hbd = pred16;
    cand.dst_hbd = dst16;
  }
  // `cand` points into this very object, so a copy would keep pointers to the other object's
  // arrays.
  LumaBuffers(const LumaBuffers&) = delete;
};

struct ChromaBuffers {
  alignas(64) uint8_t src[2][256];
  alignas(64) uint8_t pred[2][256];
  alignas(64) uint8_t dst[2][256];
  alignas(64) uint16_t src16[2][256];
  alignas(64) uint16_t pred16[2][256];
  alignas(64) uint16_t dst16[2][256];
  alignas(64) int16_t dc_levels[2][16];
  alignas(64) int16_t levels[2][1024];
  ChromaCandidate cand{};

  ChromaBuffers() {
    std::memset(this, 0, sizeof *this);
    for (int p = 0; p < 2; ++p) {
      cand.src[p] = src[p];
      cand.pred[p] = pred[p];
      cand.dst[p] = dst[p];
      cand.dc_levels[p] = dc_levels[p];
      cand.levels[p] = levels[p];
      cand.src_hbd[p] = src16[p];
      cand.pred_hbd[p] = pred16[p];
      cand.dst_hbd[p] = dst16[p];
    }
  }
  ChromaBuffers(const ChromaBuffers&) = delete;
};

// Small deterministic generator.
struct Rng {
  // An xorshift state of zero would stay zero for good; the + 1 lets seed 0 start from 1.
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint32_t(s >> 16);
  }
  // Both ends are included, so `hi` must not be below `lo`: range(-30, 30) takes the draw modulo
  // 61 and subtracts 30.
  int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

}  // namespace tqfix
