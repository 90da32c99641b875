// The scaling-matrix and rounding-offsets text files.
//
// Syntax of both files: space, tab, carriage return and line feed separate tokens; a comma ends
// a token; "#" starts a comment to the end of the line. A statement is a keyword (compared
// exactly, byte for byte), a token that is exactly "=", and 16 (4x4) or 64 (8x8) value tokens,
// each read as the decimal integer that starts it. A text with fewer than two tokens sets
// nothing and succeeds. An unknown keyword, a missing "=", a value token that is not a number,
// too few values, more than kSmMaxTokens tokens, a token longer than kSmMaxTokenLength bytes or
// a file longer than kSmMaxFileBytes refuses the whole file: nothing is stored, and the report
// says why.
//
// Scaling-matrix values are the list entries in raster order and must lie in 1..255; a 0 as
// the first value asks for the standard default list (the other values of that statement are
// then not used and may lie in 0..255). Offsets values are offsets of 1024, in the frame
// zig-zag scan order of the block; negative values are stored as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/parameter_sets.h"
#include "common/quant_tables.h"

inline constexpr int kSmMaxTokens = 1000;
inline constexpr int kSmMaxTokenLength = 64;
inline constexpr uint32_t kSmMaxFileBytes = 1u << 20;

// Keyword classes of sm_find_matrix_keyword and sm_find_offset_keyword.
enum SmKeywordClass : int32_t { SM_CLASS_4X4 = 0, SM_CLASS_8X8 = 1 };

// Why a file was not used. `failed` is 0 when the file was used, or when it was not read
// because nothing asked for it; otherwise `text` holds one message line (without line feed)
// beginning "H.264/AVC Error: ", for the caller to hand to the host's error printer.
struct SmFileReport {
  int32_t failed;
  char text[384];
};

// List index within its class (4x4: 0..5 = scaling lists 0..5; 8x8: 0..1 = lists 6 and 7) and
// the class in *out_class, or -1 for a token that is no scaling-matrix keyword.
int32_t sm_find_matrix_keyword(const char* token, int32_t* out_class);
// Index within its class (4x4: 0..8; 8x8: 0..2, the order of QuantTables::offsets_file) and
// the class in *out_class, or -1 for a token that is no offsets keyword.
int32_t sm_find_offset_keyword(const char* token, int32_t* out_class);

// Size of the file in bytes; 0 when it cannot be opened or measured.
uint32_t sm_get_file_size(const char* name);

// Scaling-matrix text of `size` bytes (need not be terminated) into the sequence parameter
// set's lists: for each statement the list's present flag is set and its values stored (a
// first value 0 sets the use-default flag and stores the standard default list). 0, or -1 with
// the set unchanged. `name` only names the source in the report (may be null).
int32_t sm_parse_matrix_text(const char* text, size_t size, const char* name,
                             SeqParameterSet* sps, SmFileReport* report);
// Reads the scaling-matrix file `name`. -1 without reading when any list-present flag of the
// set is already set (the settings define lists), when the name is empty, or when the file is
// missing, empty or malformed (reported); 0 when its statements were stored.
int32_t sm_read_matrix_file(const char* name, SeqParameterSet* sps, SmFileReport* report);

// Offsets text into `values` (kOffsetsFileValues entries, raster order); 0, or -1 with
// `values` unchanged.
int32_t sm_parse_offsets_text(const char* text, size_t size, const char* name,
                              uint32_t values[kOffsetsFileValues], SmFileReport* report);
// Reads the offsets file `name` into tables->offsets_file; 0, or -1 (missing, empty or
// malformed file, reported) with the values unchanged.
int32_t sm_read_offsets_file(const char* name, QuantTables* tables, SmFileReport* report);
