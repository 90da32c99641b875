// The converter table of the picture import: one converter per coded chroma layout (row) and
// host format (column), behind a process-wide dispatch pointer.
#pragma once

#include <atomic>

#include "common/conversion_request.h"

using ConverterFn = void (*)(ConversionRequest* req);

// Rows by ChromaLayout, columns by InputFormat; the H264 column is empty (null) in every row.
struct ConverterTable {
  ConverterFn cell[kChromaLayoutCount][kInputFormatCount];
};

extern const ConverterTable cvt_converter_table;

// Null until kern_install_cvt_table runs.
extern std::atomic<const ConverterTable*> g_cvt_table;

// Points g_cvt_table at the converter table and selects the row converters for the detected
// instruction sets (the SSE2 ones when sse2 is present).
void kern_install_cvt_table();
