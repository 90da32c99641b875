// Quantisation, dequantisation and rounding tables from the scaling lists and offsets, the
// built-in lists of the standard and of the intra classes, and the list values of the sequence
// parameter set.
#include "analysis/quant_tables.h"

#include <cstring>

#include "common/aligned_alloc.h"
#include "kernels/tq.h"

// H.264 Tables 7-3 and 7-4 in raster order.
const uint8_t kSmDefault4x4Intra[16] = {6,  13, 20, 28, 13, 20, 28, 32,
                                        20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t kSmDefault4x4Inter[16] = {10, 14, 20, 24, 14, 20, 24, 27,
                                        20, 24, 27, 30, 24, 27, 30, 34};
const uint8_t kSmDefault8x8Intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t kSmDefault8x8Inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

namespace {

// Forward multipliers of the reference quantiser and normAdjust (H.264 8.5.9) by position
// class: 4x4 classes (x, y both even), (both odd), (other); 8x8 classes as in 8.5.9.
constexpr uint16_t kMf4x4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490},
                                   {10082, 4194, 6554}, {9362, 3647, 5825},
                                   {8192, 3355, 5243},  {7282, 2893, 4559}};
// Within a class the multiplier and normAdjust move in opposite directions with the remainder, so
// their product stays nearly constant: 13107 x 10 = 131070 and 7282 x 18 = 131076. Changing one
// table without the other would make reconstruction drift from the quantised level.
constexpr uint16_t kNormAdjust4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                           {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr uint16_t kMf8x8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481},
                                   {11916, 10826, 19174, 11058, 14980, 14290},
                                   {10082, 8943, 15978, 9675, 12710, 11985},
                                   {9362, 8228, 14913, 8931, 11984, 11259},
                                   {8192, 7346, 13159, 7740, 10486, 9777},
                                   {7282, 6428, 11570, 6830, 9118, 8640}};
constexpr uint16_t kNormAdjust8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                           {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                           {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

constexpr int class4x4(int x, int y) {
  if (x % 2 == 0 && y % 2 == 0) return 0;
  if (x % 2 == 1 && y % 2 == 1) return 1;
  return 2;
}

// The order of the tests matters little, but the last class is what remains: one coordinate odd
// and the other 2 or 6, such as (1, 2).
constexpr int class8x8(int x, int y) {
  if (x % 4 == 0 && y % 4 == 0) return 0;
  if (x % 2 == 1 && y % 2 == 1) return 1;
  if (x % 4 == 2 && y % 4 == 2) return 2;
  if ((x % 4 == 0 && y % 2 == 1) || (x % 2 == 1 && y % 4 == 0)) return 3;
  if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0)) return 4;
  return 5;
}

// A per-class table spread over the W x W positions of a block, raster order, per remainder.
template <int W>
struct Raster {
  // First index is the remainder 0..5, second the raster position W * y + x.
  uint16_t v[6][W * W];
};

template <int W, int Classes>
constexpr Raster<W> by_class(const uint16_t (&table)[6][Classes]) {
  // W is given by the caller and Classes is deduced from the table, so this stops a 4x4 block from
  // being paired with a six-class table or the reverse.
  static_assert((W == 4 && Classes == 3) || (W == 8 && Classes == 6));
  Raster<W> r{};
  for (int m = 0; m < 6; ++m)
    for (int p = 0; p < W * W; ++p)
      r.v[m][p] = table[m][W == 4 ? class4x4(p % 4, p / 4) : class8x8(p % 8, p / 8)];
  return r;
}

// Expanded at compile time, so the builders only index by position. Position 5 of a 4x4 block is x
// = 1, y = 1, class 1, which makes kQuant4x4.v[0][5] equal to 5243.
constexpr Raster<4> kQuant4x4 = by_class<4>(kMf4x4);
constexpr Raster<4> kDequant4x4 = by_class<4>(kNormAdjust4x4);
constexpr Raster<8> kQuant8x8 = by_class<8>(kMf8x8);
constexpr Raster<8> kDequant8x8 = by_class<8>(kNormAdjust8x8);

// Built-in lists of the intra classes, raster rows.
constexpr int16_t kClass50Chroma[16] = {16, 22, 28, 40, 22, 28, 40, 44,
                                        28, 40, 44, 48, 40, 44, 48, 60};
constexpr int16_t kClass100ChromaInterlaced[16] = {16, 20, 26, 32, 20, 26, 32, 38,
                                                   26, 32, 38, 44, 32, 38, 44, 50};
constexpr int16_t kClass100ChromaProgressive[16] = {16, 21, 27, 34, 21, 27, 34, 41,
                                                    27, 34, 41, 46, 34, 41, 46, 54};
// Unlike the progressive table this one is not symmetric about the diagonal, so rows and columns
// must not be swapped: row 0, column 4 holds 27, while row 4, column 0 holds 24.
constexpr int16_t kClass50LumaInterlaced[64] = {
    16, 18, 19, 21, 27, 33, 81, 87, 18, 19, 21, 24, 30, 33, 81, 87, 19, 21, 24, 27, 30, 78,
    84, 90, 21, 24, 27, 30, 33, 78, 84, 90, 24, 27, 30, 33, 78, 81, 84, 90, 24, 27, 30, 33,
    78, 81, 84, 93, 27, 30, 33, 78, 78, 81, 87, 93, 30, 33, 33, 78, 81, 84, 87, 96};
constexpr int16_t kClass50LumaProgressive[64] = {
    16, 18, 19, 21, 24, 27, 30, 33, 18, 19, 21, 24, 27, 30, 33, 78, 19, 21, 24, 27, 30, 33,
    78, 81, 21, 24, 27, 30, 33, 78, 81, 84, 24, 27, 30, 33, 78, 81, 84, 87, 27, 30, 33, 78,
    81, 84, 87, 90, 30, 33, 78, 81, 84, 87, 90, 93, 33, 78, 81, 84, 87, 90, 93, 96};
constexpr int16_t kClass100Luma1080Interlaced[64] = {
    16, 19, 20, 23, 24, 26, 32, 42, 18, 19, 22, 24, 26, 32, 36, 42, 18, 20, 23, 24, 26, 32,
    36, 63, 19, 20, 23, 26, 32, 36, 42, 63, 20, 22, 24, 26, 32, 36, 59, 63, 22, 23, 24, 26,
    32, 36, 59, 68, 22, 23, 24, 26, 32, 42, 59, 68, 22, 23, 24, 26, 36, 42, 59, 72};
constexpr int16_t kClass100Luma1080Progressive[64] = {
    16, 18, 19, 20, 22, 23, 24, 26, 18, 19, 20, 22, 23, 24, 26, 32, 19, 20, 22, 23, 24, 26,
    32, 36, 20, 22, 23, 24, 26, 32, 36, 42, 22, 23, 24, 26, 32, 36, 42, 59, 23, 24, 26, 32,
    36, 42, 59, 63, 24, 26, 32, 36, 42, 59, 63, 68, 26, 32, 36, 42, 59, 63, 68, 72};
constexpr int16_t kClass100Luma720[64] = {
    16, 18, 19, 21, 22, 24, 26, 32, 18, 19, 19, 21, 22, 24, 26, 32, 19, 19, 21, 22, 22, 24,
    26, 32, 21, 21, 22, 22, 23, 24, 26, 34, 22, 22, 22, 23, 24, 25, 26, 34, 24, 24, 24, 24,
    25, 26, 34, 36, 26, 26, 26, 26, 26, 34, 36, 38, 32, 32, 32, 34, 34, 36, 38, 42};

// For these two types the built-in class lists replace both the lists in the settings and the
// matrix file. Type 18 takes the kClass50 tables and type 19 the kClass100 ones.
bool intra_class(const EncoderParams* p) { return p->VideoType == 18 || p->VideoType == 19; }

// Lists 0..5 return 16 entries and lists 6 and 7 return 64, so the caller has to match its copy
// length to the list number.
const uint8_t* default_list(int list) {
  switch (list) {
    case 0: case 1: case 2: return kSmDefault4x4Intra;
    case 3: case 4: case 5: return kSmDefault4x4Inter;
    case 6: return kSmDefault8x8Intra;
    default: return kSmDefault8x8Inter;
  }
}

// Writes all eight lists, whatever their flags say, so that callers can overwrite some of them and
// leave defined values in the rest.
void set_defaults(SeqParameterSet* sps) {
  for (int list = 0; list < 6; ++list)
    for (int k = 0; k < 16; ++k) sps->scaling_list_4x4[list][k] = default_list(list)[k];
  for (int list = 6; list < 8; ++list)
    for (int k = 0; k < 64; ++k) sps->scaling_list_8x8[list - 6][k] = default_list(list)[k];
}

// Replaces only lists 1 and 2 (4x4 intra chroma) and list 6 (8x8 intra luma), and only where the
// present flag is already set. The other lists keep what set_defaults wrote, so that call has to
// come first.
void set_intra_class_lists(SeqParameterSet* sps, const EncoderParams* p) {
  const bool interlaced = p->FrameMBsMode != 0;
  const int16_t* chroma;
  const int16_t* luma;
  if (p->VideoType == 18) {
    chroma = kClass50Chroma;
    luma = interlaced ? kClass50LumaInterlaced : kClass50LumaProgressive;
  } else {
    chroma = interlaced ? kClass100ChromaInterlaced : kClass100ChromaProgressive;
    // Formats 5 to 9 share one luma table whether or not the picture is interlaced; the chroma
    // table chosen above still depends on it.
    if (p->AvcIntraFormat >= 5 && p->AvcIntraFormat <= 9) luma = kClass100Luma720;
    else luma = interlaced ? kClass100Luma1080Interlaced : kClass100Luma1080Progressive;
  }
  for (int list = 1; list <= 2; ++list) {
    if (sps->seq_scaling_list_present_flag[list] == 0) continue;
    // A byte copy works because the class tables are int16_t like the lists in the parameter set.
    // The uint8_t defaults need the widening loop of set_defaults instead.
    std::memcpy(sps->scaling_list_4x4[list], chroma, sizeof(sps->scaling_list_4x4[list]));
    // With this flag left set, decoded_weights would ignore the copied values and return the
    // default list.
    sps->use_default_scaling_matrix_flag[list] = 0;
  }
  if (sps->seq_scaling_list_present_flag[6] != 0) {
    std::memcpy(sps->scaling_list_8x8[0], luma, sizeof(sps->scaling_list_8x8[0]));
    sps->use_default_scaling_matrix_flag[6] = 0;
  }
}

// Offset of list `list` in ScalingLists: six 4x4 lists of 16 bytes, then two 8x8 lists of 64.
int settings_offset(int list) { return list < 6 ? 16 * list : 96 + 64 * (list - 6); }

// Smallest settings entry used: below 4, 16 x M / w leaves the 16-bit multipliers.
constexpr uint8_t kMinSettingsEntry = 4;

// The weights a decoder parses from scaling_list() as the sequence writer codes `values`
// (raster order): deltas wrapped to -128..127, a first nextScale of 0 selecting the default
// list, a later one repeating the last weight to the end.
template <int N>
void decoded_weights(const int16_t* values, int32_t use_default, const uint8_t* def,
                     uint8_t* out) {
  if (use_default != 0) {
    std::memcpy(out, def, N);
    return;
  }
  const int width = N == 16 ? 4 : 8;
  // The syntax predicts the first weight from 8, so a first value of 16 is coded as a delta of 8.
  int32_t last = 8;
  bool repeat = false;
  for (int k = 0; k < N; ++k) {
    // The walk follows the zigzag scan although both arrays are raster, because the deltas and the
    // repeat rule run along the scan. Walking in raster order would repeat the last weight into
    // the wrong positions.
    const ScanPos pos = N == 16 ? tq_scan4x4_zigzag[k] : tq_scan8x8_zigzag[k];
    const int raster = static_cast<int>(width * pos.y + pos.x);
    if (!repeat) {
      int32_t delta = values[raster] - last;
      // The wrap loses nothing for weights 1..255. A weight of 200 after 8 has a delta of 192,
      // which wraps to -64, and (8 - 64 + 256) % 256 is 200 again.
      delta = ((delta + 128) % 256 + 256) % 256 - 128;
      const int32_t next = (last + delta + 256) % 256;
      if (next == 0) {
        // A zero in first place abandons the list for the default. A later zero freezes the last
        // weight: scan values 16, 20, 0, 50 come out as 16, 20, 20, 20, and so on to the end.
        if (k == 0) {
          std::memcpy(out, def, N);
          return;
        }
        repeat = true;
      } else {
        last = next;
      }
    }
    // last only ever takes nonzero values, so no weight written here is 0 and the builders can
    // divide by it.
    out[raster] = static_cast<uint8_t>(last);
  }
}

// 16 is the neutral weight, since 16 x M / 16 gives back M. The sizes are spelled out because
// array parameters decay to pointers and sizeof would not give the table size.
void flat_lists(uint8_t w4[6][16], uint8_t w8[2][64]) {
  std::memset(w4, 16, 6 * 16);
  std::memset(w8, 16, 2 * 64);
}

// Q = min(16 x M / w, 65535) and D = w x V for the six remainders of one 4x4 table pair.
void build_4x4(uint16_t* quant, int16_t* dequant, const uint8_t* w) {
  for (int r = 0; r < kQuantRemainders; ++r) {
    for (int p = 0; p < 16; ++p) {
      const int x = p % 4, y = p / 4;
      // Weight 16 keeps M = 13107 as it is, weight 4 gives 52428, and weight 3 would give 69904,
      // which is cut to 65535 because the narrowing cast would otherwise wrap it to a small
      // multiplier.
      uint32_t q = 16u * kQuant4x4.v[r][p] / w[p];
      if (q > 65535u) q = 65535u;
      // The largest product is 255 x 29 = 7395, so the value fits in int16_t.
      const int16_t d = static_cast<int16_t>(w[p] * kDequant4x4.v[r][p]);
      uint16_t* qr = quant + r * kQuant4x4Entries;
      int16_t* dr = dequant + r * kQuant4x4Entries;
      // Each row of four is stored twice side by side, which makes eight entries per row and 32
      // per remainder. Position 5 (x = 1, y = 1) goes to entries 9 and 13, and a reader has to use
      // this layout rather than plain raster.
      qr[8 * y + x] = qr[8 * y + 4 + x] = static_cast<uint16_t>(q);
      dr[8 * y + x] = dr[8 * y + 4 + x] = d;
    }
  }
}

void build_8x8(uint16_t* quant, int16_t* dequant, const uint8_t* w) {
  for (int r = 0; r < kQuantRemainders; ++r) {
    for (int p = 0; p < 64; ++p) {
      // The cap is reached sooner here than in the 4x4 tables: M = 20972 with weight 5 gives 67110
      // and is cut to 65535.
      uint32_t q = 16u * kQuant8x8.v[r][p] / w[p];
      if (q > 65535u) q = 65535u;
      // Stored once in plain raster order, without the doubled rows of build_4x4. The largest
      // dequantiser product, 255 x 58 = 14790, still fits in int16_t.
      quant[r * kQuant8x8Entries + p] = static_cast<uint16_t>(q);
      dequant[r * kQuant8x8Entries + p] = static_cast<int16_t>(w[p] * kDequant8x8.v[r][p]);
    }
  }
}

template <typename T>
bool alloc_table(T** out, int entries) {
  *out = static_cast<T*>(mem_alloc_aligned(static_cast<uint32_t>(entries * sizeof(T))));
  return *out != nullptr;
}

// Narrows to 32 bits, so the smaller of the two arguments has to fit there.
uint32_t min_u64(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a < b ? a : b); }

}  // namespace


// Allocates all tables or none: returns 0 on success, and -1 for a null argument or after
// releasing whatever had been obtained. The contents are filled later by sm_build_quant_tables and
// sm_build_rounding_offsets.
int32_t sm_alloc_quant_tables(QuantTables* t) {
  if (t == nullptr) return -1;
  // Nulling every pointer first lets the release after a partial failure tell obtained tables from
  // those never reached. Tables the struct still owns must be freed before this call, or their
  // pointers are lost.
  std::memset(t, 0, sizeof(*t));
  bool ok = true;
  for (int plane = 0; plane < 3; ++plane) {
    for (int j = 0; j < 2; ++j) {
      // The short circuit stops further allocation after the first failure, so later pointers stay
      // null.
      ok = ok && alloc_table(&t->quant4x4[plane][j], kQuantRemainders * kQuant4x4Entries);
      ok = ok && alloc_table(&t->dequant4x4[plane][j], kQuantRemainders * kQuant4x4Entries);
    }
  }
  for (int j = 0; j < 2; ++j) {
    ok = ok && alloc_table(&t->quant8x8[j], kQuantRemainders * kQuant8x8Entries);
    ok = ok && alloc_table(&t->dequant8x8[j], kQuantRemainders * kQuant8x8Entries);
  }
  for (int kind = 0; kind < 4; ++kind) {
    // sm_build_rounding_offsets writes 64 positions per quotient for 8x8 luma and 16 for the other
    // kinds, so the row size has to cover those.
    const int row = kind == QUANT_Y8x8 ? kRounding8x8Entries : kRounding4x4Entries;
    for (int set = 0; set < 4; ++set) {
      ok = ok && alloc_table(&t->rounding[kind][set], kQuantQuotients * row);
    }
  }
  if (!ok) {
    sm_free_quant_tables(t);
    return -1;
  }
  return 0;
}

// Releases the tables but not the struct, which stays with the caller. The pointers are reset, so
// the builders' null checks see that the tables are gone and a repeated call does not release a
// table twice.
void sm_free_quant_tables(QuantTables* t) {
  if (t == nullptr) return;
  for (int plane = 0; plane < 3; ++plane) {
    for (int j = 0; j < 2; ++j) {
      mem_free_aligned(t->quant4x4[plane][j]);
      mem_free_aligned(t->dequant4x4[plane][j]);
      t->quant4x4[plane][j] = nullptr;
      t->dequant4x4[plane][j] = nullptr;
    }
  }
  for (int j = 0; j < 2; ++j) {
    mem_free_aligned(t->quant8x8[j]);
    mem_free_aligned(t->dequant8x8[j]);
    t->quant8x8[j] = nullptr;
    t->dequant8x8[j] = nullptr;
  }
  for (auto& kind : t->rounding) {
    for (uint32_t*& table : kind) {
      mem_free_aligned(table);
      table = nullptr;
    }
  }
}

// The present flags in sps have to be set before this call, since they decide which class lists
// are stored. With another video type all lists end up as the defaults and custom is not touched;
// t may be null when only the parameter set matters.
void sm_set_intra_class_matrices(QuantTables* t, SeqParameterSet* sps, const EncoderParams* p) {
  if (sps == nullptr || p == nullptr) return;
  set_defaults(sps);
  if (!intra_class(p)) return;
  if (t != nullptr) t->custom = 1;
  set_intra_class_lists(sps, p);
}

void sm_fill_sequence_lists(SeqParameterSet* sps, const EncoderParams* p) {
  if (sps == nullptr || p == nullptr) return;
  set_defaults(sps);
  // Without the matrix flag the settings are ignored and the defaults just written remain.
  if (sps->seq_scaling_matrix_present_flag == 0) return;
  if (intra_class(p)) {
    set_intra_class_lists(sps, p);
    return;
  }
  for (int list = 0; list < 8; ++list) {
    if (sps->seq_scaling_list_present_flag[list] == 0) continue;
    if (sps->use_default_scaling_matrix_flag[list] != 0) continue;  // the defaults stay
    const uint8_t* src = p->ScalingLists + settings_offset(list);
    const int n = list < 6 ? 16 : 64;
    int16_t* dst = list < 6 ? sps->scaling_list_4x4[list] : sps->scaling_list_8x8[list - 6];
    // Raises small entries to 4. This also covers a zero after the first entry, which would
    // otherwise make decoded_weights repeat the previous weight to the end of the list.
    for (int k = 0; k < n; ++k) dst[k] = src[k] < kMinSettingsEntry ? kMinSettingsEntry : src[k];
  }
}

// Derives the weights from the parameter set alone, as a decoder would after parsing it, so that
// the encoder's tables agree with the decoder's reconstruction. The lists themselves are not
// modified.
void sm_effective_lists(const SeqParameterSet* sps, uint8_t w4[6][16], uint8_t w8[2][64]) {
  // Below the High profiles the set carries no scaling fields, so a decoder applies flat lists.
  if (sps == nullptr || sps->seq_scaling_matrix_present_flag == 0 ||
      !profile_has_high_fields(sps->profile_idc)) {
    flat_lists(w4, w8);
    return;
  }
  // Fall-back rule A: an absent list takes the default (lists 0, 3, 6, 7) or the list before
  // it (1, 2, 4, 5).
  for (int list = 0; list < 6; ++list) {
    if (sps->seq_scaling_list_present_flag[list] != 0) {
      decoded_weights<16>(sps->scaling_list_4x4[list], sps->use_default_scaling_matrix_flag[list],
                          default_list(list), w4[list]);
    } else if (list == 0 || list == 3) {
      std::memcpy(w4[list], default_list(list), 16);
    } else {
      // Copies the resolved weights of the previous list, so the loop has to run upwards. With
      // lists 1 and 2 both absent, list 2 receives the weights of list 0 by way of list 1.
      std::memcpy(w4[list], w4[list - 1], 16);
    }
  }
  // The two 8x8 lists do not chain: an absent one takes its own default, whatever the other holds.
  for (int list = 6; list < 8; ++list) {
    if (sps->seq_scaling_list_present_flag[list] != 0) {
      decoded_weights<64>(sps->scaling_list_8x8[list - 6],
                          sps->use_default_scaling_matrix_flag[list], default_list(list),
                          w8[list - 6]);
    } else {
      std::memcpy(w8[list - 6], default_list(list), 64);
    }
  }
}

// Settles the list flags and values in sps first, then derives the effective weights, then fills
// every table from them. It therefore changes sps as well as t, and the parameter set has to be
// written to the stream after this call to match the tables.
void sm_build_quant_tables(QuantTables* t, SeqParameterSet* sps, const PicParameterSet* pps,
                           const EncoderParams* p, SmFileReport* report) {
  if (report != nullptr) {
    report->failed = 0;
    report->text[0] = '\0';
  }
  // Testing one pointer is enough for a struct filled by sm_alloc_quant_tables, which leaves
  // either every table or none.
  if (t == nullptr || sps == nullptr || p == nullptr || t->quant4x4[0][0] == nullptr) return;
  (void)pps;  // the 8x8 tables are built whatever transform_8x8_mode_flag says
  if (sps->seq_scaling_matrix_present_flag != 0) {
    t->custom = p->UseScalingMatrix;
    // The intra classes skip this step, so their lists and flags are used as they already stand in
    // sps.
    if (!intra_class(p)) {
      // The flags as the settings define them, then the file when nothing else defines lists.
      for (int list = 0; list < 8; ++list) {
        sps->seq_scaling_list_present_flag[list] = p->ScalingListFlags[list] != 0;
        // A first entry of 0 in the settings asks for the default list, and only for a list that
        // is marked present.
        sps->use_default_scaling_matrix_flag[list] =
            sps->seq_scaling_list_present_flag[list] &&
            p->ScalingLists[settings_offset(list)] == 0;
      }
      // Any nonzero value means that no file supplied the lists, so an empty file name and a
      // failed read both lead to the settings.
      int32_t from_file = -1;
      if (p->ScalingMatrixFile[0] != '\0') {
        set_defaults(sps);
        from_file = sm_read_matrix_file(p->ScalingMatrixFile, sps, report);
      }
      // After a failed read, sm_fill_sequence_lists starts by restoring all defaults, so list
      // values from a partly read file do not remain.
      if (from_file != 0) sm_fill_sequence_lists(sps, p);
    }
  }
  uint8_t w4[6][16], w8[2][64];
  sm_effective_lists(sps, w4, w8);
  for (int plane = 0; plane < 3; ++plane) {
    for (int j = 0; j < 2; ++j) {
      // j = 0 is intra and j = 1 inter, so plane 1 with j = 1 uses list 4.
      build_4x4(t->quant4x4[plane][j], t->dequant4x4[plane][j], w4[3 * j + plane]);
    }
  }
  for (int j = 0; j < 2; ++j) build_8x8(t->quant8x8[j], t->dequant8x8[j], w8[j]);
}

// Fills the rounding offset that goes with each quotient, position, block kind and slice use,
// either from the offsets file or from built-in fractions of a quantiser step. The tables have to
// be allocated before the call.
void sm_build_rounding_offsets(QuantTables* t, const EncoderParams* p, SmFileReport* report) {
  if (report != nullptr) {
    report->failed = 0;
    report->text[0] = '\0';
  }
  if (t == nullptr || p == nullptr || t->rounding[0][0] == nullptr) return;
  // A failed read clears offsets_loaded, and the loops below then use the built-in fractions.
  t->offsets_loaded =
      p->UseOffsetsMatrix != 0 && sm_read_offsets_file(p->OffsetsMatrixFile, t, report) == 0;
  const bool by_position = p->QuantOptimization == 2;
  for (int kind = 0; kind < 4; ++kind) {
    const bool is8x8 = kind == QUANT_Y8x8;
    const bool chroma = kind == QUANT_CB || kind == QUANT_CR;
    const int width = is8x8 ? 8 : 4;
    const int row = width * width;
    // Offsets-file lists of the kind: intra I, intra P/B, inter.
    const uint32_t* file = t->offsets_file;
    // The file array holds three 16-entry lists for each of luma, Cb and Cr, starting at 0, 48 and
    // 96, and the 8x8 lists come after all the 4x4 ones.
    if (is8x8) file += kOffsetsFile4x4Lists * 16;
    else if (kind == QUANT_CB) file += 3 * 16;
    else if (kind == QUANT_CR) file += 6 * 16;
    for (int n = 0; n < kQuantQuotients; ++n) {
      // A full step is 1024 << s. For 4x4 blocks at quotient 0, s is 5, the step is 32768 and half
      // of it is 16384; 8x8 blocks use one more bit.
      const int s = n + (is8x8 ? 6 : 5);
      const uint64_t half = uint64_t{1} << (s + 9);
      const uint64_t quarter = uint64_t{1} << (s + 8);
      const uint64_t eighth = uint64_t{1} << (s + 7);
      uint32_t* intra_i = t->rounding[kind][QUANT_ROUND_INTRA_I] + n * row;
      uint32_t* intra_pb = t->rounding[kind][QUANT_ROUND_INTRA_PB] + n * row;
      uint32_t* inter_p = t->rounding[kind][QUANT_ROUND_INTER_P] + n * row;
      uint32_t* inter_b = t->rounding[kind][QUANT_ROUND_INTER_B] + n * row;
      for (int pos = 0; pos < row; ++pos) {
        if (t->offsets_loaded) {
          // The value is clamped to half a step before it is shifted, so no value overflows.
          auto scaled = [&](uint32_t v) { return min_u64(v, 512) << s; };
          // File values count in 1/1024 of a step, so 512 means half a step and 341 about a third.
          intra_i[pos] = scaled(file[pos]);
          intra_pb[pos] = scaled(file[row + pos]);
          // P and B share the file's inter list, whereas the built-in offsets below cap B lower.
          inter_p[pos] = inter_b[pos] = scaled(file[2 * row + pos]);
          continue;
        }
        const int x = pos % width, y = pos / width;
        // 171/1024 is about a sixth of a step, or 5472 at s = 5.
        int64_t v = int64_t{171} << s;
        if (by_position) {
          // The offset shrinks as x + y grows, and more steeply at higher quotients; at quotient 0
          // the distance term is 0 and all positions get the same value. For 4x4 with s = 8, base
          // is 9: position 0 gives 393984 / 4 = 98496, and position 15 has dist 7 and gives 393984
          // / 11 = 35816.
          const int64_t base = is8x8 ? s + 9 : s + 1;
          const int64_t dist = is8x8 ? (2 * (s - 6) * (x + y)) / 5 : (2 * (s - 5) * (x + y)) / 5;
          v = ((base * 171) << s) / (dist + 4);
        }
        const uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
        intra_i[pos] = min_u64(uint64_t{341} << s, half);
        intra_pb[pos] = min_u64(u, quarter);
        // Chroma is allowed twice the luma cap in both inter sets. With the plain sixth at s = 5,
        // luma P keeps 5472 under its cap of 8192, while luma B is cut to 4096.
        inter_p[pos] = min_u64(u, chroma ? half : quarter);
        inter_b[pos] = min_u64(u, chroma ? quarter : eighth);
      }
    }
  }
}
