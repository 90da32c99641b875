/*
 * Turns bit-writer payloads into NAL units of a byte stream, and takes such a stream apart again
 * for inspection. Writing goes through a scratch buffer whose contents are appended to the
 * caller's vector. Reading finds start codes, strips the emulation prevention bytes, and can then
 * cut an SEI payload into its messages.
 */
#include "common/stream_units.h"

#include <cstddef>
#include <utility>

#include "bitstream/nal_writer.h"
#include "bitstream/pps_writer.h"
#include "bitstream/sps_writer.h"

namespace test_stream {

void append_nal(std::vector<uint8_t>* out, const BitWriter& payload, uint32_t type, uint32_t ref_idc) {
  // Escaping adds at most one byte for every two of payload, so twice the size plus a margin is
  // enough.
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
  // The buffer can be reused because append_nal has already copied the first set out.
  bs_reset(&w);
  pps_write(&w, &sps, &pps);
  append_nal(out, w, 8, 3);
}

std::vector<ParsedNal> split_nal_units(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  std::vector<ParsedNal> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // Two start codes in a row leave no header byte to read.
    if (starts[k] >= end) continue;
    ParsedNal n{(s[starts[k]] >> 5) & 3, s[starts[k]] & 31, {}};
    int zeros = 0;
    for (size_t i = starts[k] + 1; i < end; ++i) {
      // 00 00 03 01 becomes 00 00 01; the zero count restarts after the dropped 3.
      if (zeros >= 2 && s[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = s[i] == 0 ? zeros + 1 : 0;
      n.rbsp.push_back(s[i]);
    }
    units.push_back(std::move(n));
  }
  return units;
}

std::vector<SeiMessage> split_sei_messages(const std::vector<uint8_t>& rbsp) {
  std::vector<SeiMessage> out;
  size_t i = 0;
  auto number = [&] {
    // Each FF byte adds 255 and the first other byte ends the number, so FF 05 reads as 260.
    int v = 0;
    while (i < rbsp.size() && rbsp[i] == 0xFF) v += rbsp[i++];
    if (i < rbsp.size()) v += rbsp[i++];
    return v;
  };
  while (i + 1 < rbsp.size()) {  // the last byte holds the trailing bits
    const int type = number();
    const int size = number();
    // A size running past the end stops the parse but keeps the messages already found.
    if (i + size_t(size) > rbsp.size()) break;
    out.push_back({type, std::vector<uint8_t>(rbsp.begin() + std::ptrdiff_t(i),
                                              rbsp.begin() + std::ptrdiff_t(i) + size)});
    i += size_t(size);
  }
  return out;
}

}  // namespace test_stream
