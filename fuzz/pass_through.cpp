// Pass-through of pre-coded access units: arbitrary bytes as the unit, on the first or a later
// picture, with the picture's idr_pic_id and the carried state from the first input byte. Every
// read and write must stay inside the unit; the length may only shrink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/analysis_context.h"
#include "bitstream/bit_writer.h"
#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "pipeline/access_unit.h"
#include "pipeline/pass_through.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static EncoderParams params{};
  static SeqParameterSet sps{};
  static PicParameterSet pps{};
  params.AnnexB = 1;
  params.TimeScale = 60000;
  params.NumUnitsInTick = 1001;
  params.DropFrameTimecode = data[0] & 1;
  sps.valid = pps.valid = 1;
  sps.profile_idc = 110;
  sps.frame_mbs_only_flag = (data[0] >> 1) & 1;
  AnalysisContext analysis{};
  analysis.params = &params;
  analysis.sps = &sps;
  analysis.pps = &pps;
  AccessUnitContext ctx{};
  BitWriter header{}, output{};
  bs_create(&header, 1 << 16);
  bs_create(&output, 64);  // small: the unit's append makes it grow
  ctx.analysis = &analysis;
  ctx.header_writer = &header;
  ctx.output = &output;
  ctx.pass_through_words[0] = (data[0] >> 2) & 1;
  ctx.pass_through_words[1] = 3 + ((data[0] >> 3) % 3);
  std::vector<uint8_t> unit(data + 1, data + size);
  PassThroughCommand cmd{kPassThroughPrecoded, 0, uint32_t(unit.size()), unit.data()};
  ctx.precoded_unit = &cmd;
  CodingPicture pic{};
  pic.decode_field_number = (data[0] & 0x20) ? 2 : 0;
  pic.display_field_number = data[0] >> 6;
  pic.idr_pic_id = 3 + ((data[0] >> 4) & 1);
  const int32_t r = pt_copy_precoded_au(&ctx, &pic);
  if (r != 0 && r != 1) std::abort();
  if (cmd.length > unit.size()) std::abort();
  if (output.write_ptr < output.buffer) std::abort();
  bs_free(&header);
  bs_free(&output);
  return 0;
}
