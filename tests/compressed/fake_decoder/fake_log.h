// The call log of the stand-in decoder library, as the library keeps it and the tests read it
// through fake_decoder_log().
#pragma once

#include <cstdint>

struct FakeLog {
  uint32_t controls[64];  // the first 64 control codes, in order
  uint32_t control_count;
  uint32_t buffer_ready_argument;
  int32_t configure[4];
  uint32_t feed_calls;
  uint32_t bytes_taken;
  uint32_t pictures_fetched;
};
