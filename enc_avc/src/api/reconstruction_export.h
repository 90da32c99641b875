// The reconstruction exported for a preview: the coded picture's 8-bit planes copied one after
// another without padding into the engine's export buffer, which the preview delivery serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/coded_unit.h"

// The planes of one reconstructed frame or field: origin pointers and row distances in bytes.
struct ReconstructionPlanes {
  const uint8_t* y;
  const uint8_t* cb;  // null for monochrome
  const uint8_t* cr;
  size_t luma_stride;
  size_t chroma_stride;
};

// Fills s->picture (made on first use, width x height x 3 bytes) from a frame (`bottom` null)
// or from the two fields of a frame, whose rows are interleaved top field on even rows whatever
// order the fields were coded in; each field then holds height / 2 luma rows. Monochrome
// pictures get grey chroma and chroma code 1. Sets s->ready: 0 when nothing was exported
// (samples above 8 bits, no picture, missing memory), else 1.
void eng_export_reconstruction(PreviewSource* s, uint32_t width, uint32_t height, int32_t chroma_format_idc,
                               bool deep_samples, const ReconstructionPlanes* frame_or_top,
                               const ReconstructionPlanes* bottom);
