// Code tables of the CAVLC macroblock layer. A (length, code) table is two parallel tables of the
// same shape: [0] the lengths, [1] the codes, each code written as a value of that many bits.
// Impossible cells hold 0.
#pragma once

#include <cstdint>

// coeff_token: [nC class 0..2][TrailingOnes][TotalCoeff].
extern const int32_t cavlc_coeff_token_tables[2][3][4][17];
// Chroma DC coeff_token: [chroma_format_idc - 1][TrailingOnes][TotalCoeff]; 4:4:4 uses the
// 0 <= nC < 2 column.
extern const int32_t cavlc_chroma_dc_coeff_token_tables[2][3][4][17];
// nC class by nC 0..16; class 3 is the 6-bit fixed-length code.
extern const int32_t cavlc_nc_class_table[17];
// total_zeros of 4x4-sized blocks: [TotalCoeff][total_zeros].
extern const int32_t cavlc_total_zeros_tables[2][16][16];
// Chroma DC total_zeros: [chroma_format_idc - 1][TotalCoeff][total_zeros].
extern const int32_t cavlc_chroma_dc_total_zeros_tables[2][3][16][16];
// run_before: [row][run], row zerosLeft - 1, or 6 for zerosLeft > 6.
extern const int32_t cavlc_run_before_table[2][7][16];
// Row of the run_before table by zerosLeft 0..16.
extern const int32_t cavlc_zeros_left_row[17];
// suffixLength grows when a level magnitude exceeds the entry of the current suffixLength.
extern const int32_t cavlc_suffix_length_thresholds[7];
// codeNum of coded_block_pattern: [cbp][0 intra (I_NxN), 1 inter], with chroma and without.
extern const int32_t cbp_code_num_table[48][2];
extern const int32_t cbp_code_num_table_mono[16][2];
