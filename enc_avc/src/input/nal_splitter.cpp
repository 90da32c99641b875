#include "input/nal_splitter.h"

#include <cstring>

void pt_splitter_init(NalSplitter* s) {
  s->state = kNalSplitComplete;
  s->zero_run = 0;
  s->completed_header = 0;
  s->collected_header = 0;
  s->started = 0;
  s->error = kNalSplitOk;
}

namespace {

// Stores the held zero bytes and `n` further bytes, or sets the overflow error.
bool store(NalSplitter* s, const uint8_t* from, size_t n, uint8_t* buffer, uint32_t* position,
           uint32_t capacity) {
  const uint64_t room = capacity > *position ? capacity - *position : 0;
  if (static_cast<uint64_t>(s->zero_run) + n > room) {
    s->error = kNalSplitOverflow;
    return false;
  }
  if (s->zero_run != 0) {
    std::memset(buffer + *position, 0, s->zero_run);
    *position += s->zero_run;
    s->zero_run = 0;
  }
  std::memcpy(buffer + *position, from, n);
  *position += static_cast<uint32_t>(n);
  return true;
}

}  // namespace

size_t pt_split_nal(NalSplitter* s, const uint8_t* bytes, size_t count, uint8_t* buffer,
                    uint32_t* position, uint32_t capacity) {
  if (s->error != kNalSplitOk) return 0;
  if (count == 0) {
    // End of the stream: what is held back are trailing zeros, and a start code without a
    // header byte after it opens no NAL unit.
    s->completed_header = s->collected_header;
    s->collected_header = kNalSplitFlushHeader;
    s->state = kNalSplitComplete;
    s->zero_run = 0;
    return 0;
  }
  size_t i = 0;
  if (s->state != kNalSplitHeaderAwaited) {
    s->state = kNalSplitCollecting;
    while (i < count) {
      const uint8_t b = bytes[i];
      if (b == 0) {
        // A zero run is held back until it is known whether a start code follows.
        const size_t from = i;
        while (i < count && bytes[i] == 0) ++i;
        const uint64_t run = static_cast<uint64_t>(s->zero_run) + (i - from);
        s->zero_run = run > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(run);
        continue;
      }
      if (b == 1 && s->zero_run >= 2) {
        ++i;
        s->zero_run = 0;
        s->started = 1;
        s->state = kNalSplitHeaderAwaited;
        break;
      }
      if (s->started == 0) {
        s->error = kNalSplitNoStartCode;
        return i;
      }
      // Payload: this byte and the non-zero bytes after it, which cannot end a start code.
      const void* zero = std::memchr(bytes + i + 1, 0, count - i - 1);
      const size_t end = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : count;
      if (!store(s, bytes + i, end - i, buffer, position, capacity)) return i;
      i = end;
    }
    if (s->state != kNalSplitHeaderAwaited || i == count) return i;
  }
  // The byte after a start code is the header of the next NAL unit; the one collected so far
  // is complete.
  s->completed_header = s->collected_header;
  s->collected_header = bytes[i];
  s->state = kNalSplitComplete;
  s->zero_run = 0;
  return i + 1;
}
