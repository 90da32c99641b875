// Building the QuantTables of an access-unit encoder, and filling the scaling-list values of
// the sequence parameter set that the encoder writes and h264OutVideoGetParSets returns.
//
// Order at the creation of an access-unit encoder: sm_alloc_quant_tables,
// sm_set_intra_class_matrices, sm_build_quant_tables, sm_build_rounding_offsets; at its
// destruction sm_free_quant_tables. The tables are read-only afterwards.
//
// The lists travel in the sequence parameter set (the picture parameter set keeps
// pic_scaling_matrix_present_flag 0). The tables are always built from the weights a decoder
// derives from that set (present lists, use-default flags and fall-back rule A), so the
// encoder's reconstruction is the decoder's whatever the source of the lists.
#pragma once

#include <cstdint>

#include "analysis/scaling_files.h"
#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "common/quant_tables.h"

// H.264 Tables 7-3 and 7-4, raster order.
extern const uint8_t kSmDefault4x4Intra[16];
extern const uint8_t kSmDefault4x4Inter[16];
extern const uint8_t kSmDefault8x8Intra[64];
extern const uint8_t kSmDefault8x8Inter[64];

// Allocates every table (zeroed) and clears both flags. 0, or -1 when an allocation fails
// (everything allocated is freed again).
int32_t sm_alloc_quant_tables(QuantTables* tables);
// Frees every table and clears the pointers; null and never-allocated tables are fine.
void sm_free_quant_tables(QuantTables* tables);

// Every list of the set becomes its standard default (lists 0-2 Default_4x4_Intra, 3-5
// Default_4x4_Inter, 6 Default_8x8_Intra, 7 Default_8x8_Inter). For VideoType 18 and 19 the
// custom flag is set and each present list among 1, 2 and 6 takes the built-in list of the
// intra class (by VideoType, FrameMBsMode and AvcIntraFormat).
void sm_set_intra_class_matrices(QuantTables* tables, SeqParameterSet* sps,
                                 const EncoderParams* p);

// The list values of the derived sequence parameter set, from its flags as the parameter
// context sets them: defaults everywhere, the intra-class lists for VideoType 18 and 19, and
// for the other types the settings' ScalingLists of every present list (the default list when
// its use-default flag is set; entries below 4 are taken as 4, as the parameter check repairs
// them). No file is read here. Used by the derivation, so that every writer of the set sees the
// same values.
void sm_fill_sequence_lists(SeqParameterSet* sps, const EncoderParams* p);

// Builds the 4x4 and 8x8 quantisation and dequantisation tables. With
// seq_scaling_matrix_present_flag 0 they are flat. Otherwise the custom flag becomes
// UseScalingMatrix and, unless VideoType is 18 or 19, the lists come from ScalingMatrixFile
// when it is set, no settings switch is set and the file reads cleanly, else from the settings
// (sm_fill_sequence_lists); the chosen lists are stored in `sps`. `report` (may be null) says
// why a named file was not used.
void sm_build_quant_tables(QuantTables* tables, SeqParameterSet* sps, const PicParameterSet* pps,
                           const EncoderParams* p, SmFileReport* report);

// Builds the rounding tables: from OffsetsMatrixFile when UseOffsetsMatrix is set and the file
// reads cleanly (offsets_loaded 1), else the built-in offsets (QuantOptimization 2 makes the
// inter offsets position dependent). `report` (may be null) says why a named file was not used.
void sm_build_rounding_offsets(QuantTables* tables, const EncoderParams* p, SmFileReport* report);

// The weights a decoder applies for the set, raster order: w4[list 0..5], w8[list 6..7 - 6];
// all 16 when seq_scaling_matrix_present_flag is 0 or the profile carries no scaling fields.
// Each present list is taken as a decoder parses it from the coded deltas, so a value the
// writer cannot code as such (0, or outside 1..255) gives the weight the decoder applies. The
// picture parameter set's lists are not used: it keeps pic_scaling_matrix_present_flag 0.
void sm_effective_lists(const SeqParameterSet* sps, uint8_t w4[6][16], uint8_t w8[2][64]);
