// Host side of tests that drive the public exports: an output stream that keeps every confirmed
// byte and the time-stamp side record of each unit, and a resource callback with quiet printers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "enc_avc.h"

struct CollectedOutput {
  OutputStream table;  // first, so that the library's stream pointer is the record's
  std::vector<uint8_t> bytes;
  size_t pending = 0;
  std::vector<std::pair<uint32_t, int64_t>> units;  // per unit: length and presentation time stamp
  CollectedOutput();
};

// The resource callback of a host whose information, warning and error printers print nothing.
HostFunction quiet_resources(const char* name);
