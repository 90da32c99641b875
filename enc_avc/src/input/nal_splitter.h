// Splits an H.264 byte stream (Annex B) into NAL units while copying it into a unit buffer.
// The input may be cut anywhere, also inside a start code; the splitter keeps what it needs
// across calls. Start codes and the zero bytes around them are not copied: the buffer receives
// the payload of each NAL unit (the bytes after its header byte) only.
#pragma once

#include <cstddef>
#include <cstdint>

enum NalSplitState : uint32_t {
  kNalSplitComplete = 0,       // the last NAL unit is complete; the next bytes begin a new one
  kNalSplitCollecting = 1,     // payload bytes of a NAL unit are being collected
  kNalSplitHeaderAwaited = 2,  // a start code was seen; the next byte is a NAL header byte
};

enum NalSplitError : uint32_t {
  kNalSplitOk = 0,
  kNalSplitNoStartCode = 1,  // a byte other than a leading zero came before the first start code
  kNalSplitOverflow = 2,     // a NAL unit does not fit the room left in the buffer
};

// The header byte of the NAL unit that a zero-length call completes is followed by this
// nal_unit_type: the stream is taken to end there (end of sequence).
constexpr uint32_t kNalSplitFlushHeader = 10;

struct NalSplitter {
  uint32_t state;             // NalSplitState
  uint32_t zero_run;          // zero bytes at the end of the input read so far, not yet stored
  uint32_t completed_header;  // header byte of the NAL unit completed last
  uint32_t collected_header;  // header byte of the NAL unit being collected
  uint32_t started;           // 1 once the first start code was read
  uint32_t error;             // NalSplitError; once set, nothing more is read
};

void pt_splitter_init(NalSplitter* s);

// Reads up to `count` bytes and appends payload bytes at buffer[*position], never at or past
// buffer[capacity]; *position advances by the bytes stored. Returns the bytes consumed.
// The call ends early when a NAL unit is complete (a start code and the next header byte were
// read: state kNalSplitComplete, the finished unit's header in completed_header, its payload
// in the buffer) or on an error. A call with count 0 completes the NAL unit being collected
// (the end of the stream) and makes the next one an end of sequence.
// Zero bytes ahead of a start code or at the end of the stream (trailing_zero_8bits, the
// leading zero of a four-byte start code) are never stored.
size_t pt_split_nal(NalSplitter* s, const uint8_t* bytes, size_t count, uint8_t* buffer,
                    uint32_t* position, uint32_t capacity);
