// Sequence parameter set RBSP with VUI, HRD parameters and scaling lists; the sequence parameter
// set extension; the scan tables and the HRD scale search.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "common/parameter_sets.h"

// Frame zigzag scans of 4x4 and 8x8 blocks: scan position -> (x, y).
struct ScanPosition {
  int32_t x;
  int32_t y;
};
extern const ScanPosition zigzag_scan_4x4[16];
extern const ScanPosition zigzag_scan_8x8[64];

// Resets the writer, writes seq_parameter_set_rbsp() with its trailing bits.
void sps_write(BitWriter* w, const SeqParameterSet* sps);
// Extension RBSP; with aux_format_idc < 0 the writer is not touched (no unit to write).
void sps_write_extension(BitWriter* w, const SeqParameterSetExtension* ext);
void sps_write_vui_parameters(BitWriter* w, const VuiParameters* vui);
void sps_write_hrd_parameters(BitWriter* w, const HrdParameters* hrd);
// scaling_list() of 16 or 64 entries (raster order values) or, with the use-default flag, the
// single delta that selects the default list.
void sps_write_scaling_list_4x4(BitWriter* w, int32_t use_default, const int16_t* values);
void sps_write_scaling_list_8x8(BitWriter* w, int32_t use_default, const int16_t* values);

// Number k >= 0 of further right shifts after which (value >> shift) >> k has at most limit / 2
// significant bits. value must not be negative.
int32_t sps_find_hrd_scale(int32_t value, int32_t limit, int32_t shift);
