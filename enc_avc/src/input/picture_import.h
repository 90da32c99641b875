// The one entry into picture conversion: checks the host's picture, then runs the converter of
// its format and the coded chroma layout from the installed converter table.
#pragma once

#include <cstdint>

#include "common/conversion_request.h"

// Bytes of one host row that the format needs for src_width pixels (0 for H264 or a width
// below 1). I444 above 8 bits has two bytes a sample.
int64_t cvt_row_bytes(int32_t format, int32_t width, int32_t luma_bit_depth);

// Bytes from the host buffer's first byte to its last byte that the picture described by the
// request occupies, or -1 when the description is unusable (sizes below 1, a line size below
// the row's bytes, a negative pitch for a format that has several planes or for v210).
int64_t cvt_source_extent(const ConversionRequest* req, int32_t format);

// Imports one host picture (format and layout as the converter table's column and row) into
// the slot's planes. Returns 0 when not converted: format or layout out of range, the empty
// H264 column, no table installed, bit depths outside 8..10, or a host picture that does not
// fit its line size or buffer (nothing is read or written then). Returns 1 when done: a null
// src (nothing written), a converted or a stamped picture. The request itself is not changed.
int32_t cvt_import_picture(const ConversionRequest* req, int32_t format, int32_t layout);
