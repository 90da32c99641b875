// Picture parameter set RBSP.
#pragma once

#include "bitstream/bit_writer.h"
#include "common/parameter_sets.h"

// Resets the writer, writes pic_parameter_set_rbsp() with its trailing bits. The sequence set
// tells whether the High-profile fields are present.
void pps_write(BitWriter* w, const SeqParameterSet* sps, const PicParameterSet* pps);
