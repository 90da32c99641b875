// The slice being coded as the macroblock coder sees it, and the lookahead's verdict on a
// picture. The slice encoder owns the SliceContext and fills it per picture; the macroblock
// coder binds to it before the slice's first macroblock. Records of later folders (the slice
// header, bit writer, CABAC state, deblocking and row work items) are reached through pointers,
// so that every folder may read this record.
#pragma once

#include <cstdint>

struct CodingPicture;
struct PictureView;
struct AnalysisContext;
struct QuantTables;
struct CabacEngine;
struct EntropyContext;
struct BitWriter;
struct SliceHeader;
struct CodingCounters;
struct WeightedPredTable;

// Result of the lookahead's pre-analysis of a picture.
enum LookaheadVerdict : int32_t {
  kVerdictNormal = 0,
  kVerdictSceneCut = 1,
  kVerdictFade = 2,
  kVerdictLowCorrelation = 3,
  kVerdictForcedI = 4,  // chapter start asked for by the caller
  kVerdictFlash = 5,
};

struct SliceContext {
  uint32_t slice_type;  // 0 P, 1 B, 2 I
  int32_t index;        // slice number, 0 for the first slice of the picture
  int32_t qp;           // slice QP 0..51, -1 before the first picture
  uint32_t auxiliary;   // 1 while the auxiliary (alpha) picture is coded
  uint32_t skip_all;    // code every macroblock by the quick decision
  int32_t first_mb;
  int32_t first_column;
  int32_t first_row;
  int32_t mb_count;
  CodingPicture* picture;
  PictureView* view;
  const AnalysisContext* analysis;
  const QuantTables* quant_tables;
  // The slice's CABAC engine and its 556 context states as they stand after the slice start
  // (94 macroblock-layer states, then the residual ones).
  CabacEngine* cabac_engine;
  uint8_t* cabac_contexts;
  // The weighted-prediction tables of the slice's reference lists (null without weighting).
  const WeightedPredTable* wp_tables[4];
  EntropyContext* entropy;  // the writing context of the slice
  BitWriter* writer;
  SliceHeader* header;
  CodingCounters* counters;
};
