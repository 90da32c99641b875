// Storing a decided macroblock: its MacroblockInfo and MbMotionRecord from the chosen candidate
// records, its mb_type code, and the collection of its levels into the CoefficientList with the
// coded-block bits and coefficient counts the entropy coders read.
#pragma once

#include <cstdint>

#include "analysis/mb_context.h"

// Writes the candidates the three toggles name into the current MacroblockInfo and
// MbMotionRecord.
void mb_store_info(MacroblockContext* ctx);
// mb_type as the entropy coders write it; slice type 0 P, 1 B, 2 I.
MbTypeCode mb_compute_mb_type(int32_t slice_type, uint32_t i16_mode, MbFlags flags, uint32_t cbp,
                              const MotionCandidate* motion);
// Appends the macroblock's entries at coef_cursor and fills its coded bits and counts. The two
// differ only in the I_PCM samples.
void mb_collect_coefficients(MacroblockContext* ctx);
void mb_collect_coefficients_hbd(MacroblockContext* ctx);
// The parts of the collection: the luma blocks, the chroma blocks of each format and the raw
// samples of an I_PCM macroblock.
void mb_collect_luma_coefficients(MacroblockContext* ctx);
void mb_collect_chroma_coefficients_420(MacroblockContext* ctx);
void mb_collect_chroma_coefficients_422(MacroblockContext* ctx);
void mb_collect_chroma_coefficients_444(MacroblockContext* ctx);
void mb_collect_pcm_samples(MacroblockContext* ctx);
void mb_collect_pcm_samples_hbd(MacroblockContext* ctx);
// Appends levels 0 .. last non-zero of one block; returns its number of non-zero levels.
int32_t mb_copy_coefficients(MacroblockContext* ctx, const int16_t* levels, int32_t n);

// Recomputes the Cb and Cr QPs of a record from its luma QP, as after the writers replaced the
// luma QP of a macroblock without mb_qp_delta by the predicted one.
void mb_refresh_chroma_qp(MacroblockInfo* mb, const PicParameterSet* pps, int32_t bit_depth_chroma);
