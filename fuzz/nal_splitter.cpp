// The already-coded H.264 input in pass-through mode: arbitrary bytes, fed in chunks whose
// sizes and the unit buffer's size come from the first input bytes, split into NAL units and
// gathered into units with their SEI re-written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "input/compressed_input.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Small buffers reach the full-buffer paths; chunk sizes cut start codes anywhere.
  const uint32_t capacity = 16u + static_cast<uint32_t>(data[0]) * 32u;
  uint32_t seed = data[1] | (static_cast<uint32_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  CompressedInputParams params{1, 0, 30000, 1001, nullptr, capacity};
  CompressedInput* in = pt_create_input(&params);
  if (in == nullptr) return 0;
  size_t pos = 0;
  for (int flushes = 0; flushes < 4;) {
    size_t n = 0;
    if (pos < size) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 16) % 64;
      if (n > size - pos) n = size - pos;
    } else {
      ++flushes;
    }
    const size_t consumed = pt_feed_bytes(in, data + pos, n);
    check(consumed <= n);
    pos += consumed;
    if (in->state == kCompressedUnitReady) {
      const uint8_t* unit = pt_unit_bytes(in);
      const uint32_t length = pt_unit_length(in);
      check(length >= 4 && length <= capacity);
      check(unit[0] == 0 && unit[1] == 0 && unit[2] == 1);
    }
    if (in->state == kCompressedEnd || in->state == kCompressedFailed) break;
    // Every call with bytes consumes some or ends the stream.
    if (n != 0) check(consumed != 0);
  }
  // Zero-length calls end every stream.
  check(in->state == kCompressedEnd || in->state == kCompressedFailed);
  pt_destroy_input(in);
  return 0;
}
