#include "common/stream_units.h"

#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"

namespace test_stream {

void append_nal(std::vector<uint8_t>* out, const BitWriter& payload, uint32_t type, uint32_t ref_idc) {
  std::vector<uint8_t> buf(size_t(payload.write_ptr - payload.buffer) * 2 + 4096);
  BitWriter o{};
  o.buffer = buf.data();
  bs_reset(&o);
  const NalUnitDescriptor d{ref_idc, type, 0, 1};
  nal_write_unit(&payload, &o, &d);
  out->insert(out->end(), buf.data(), o.write_ptr);
}

void append_parameter_sets(std::vector<uint8_t>* out, const SeqParameterSet& sps, const PicParameterSet& pps) {
  std::vector<uint8_t> buf(1 << 16);
  BitWriter w{};
  w.buffer = buf.data();
  bs_reset(&w);
  sps_write(&w, &sps);
  append_nal(out, w, 7, 3);
  bs_reset(&w);
  pps_write(&w, &sps, &pps);
  append_nal(out, w, 8, 3);
}

}  // namespace test_stream
