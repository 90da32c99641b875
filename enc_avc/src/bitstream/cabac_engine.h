// The CABAC arithmetic coder of a slice, its one-byte context states and the tables that drive
// coding and cost estimation.
//
// A context state is one byte: 2p + 1 when the most probable symbol is 1, 2(63 - p) when it is 0
// (p = pStateIdx). Bit 0 is the MPS, and the byte indexes the tables directly, so the next state
// depends only on the bin value and the byte.
#pragma once

#include <cstdint>
#include <cstring>

struct EntropyContext;

inline constexpr int kCabacContextCount = 556;
inline constexpr int kCabacResidualContextBase = 94;

extern const uint8_t cabac_range_lps_table[128][4];
extern const uint8_t cabac_next_state_table[2][128];
extern const uint32_t cabac_bit_cost_table[2][128];
// (m, n) per context in encoder order: [0] I slices, [1] P and B slices (cabac_init_idc 0).
extern const int16_t cabac_init_mn_table[2][kCabacContextCount][2];
// The standard's ctxIdx each encoder context takes its initial values from; -1 when never coded.
extern const int16_t cabac_ctx_index_map[kCabacContextCount];
// Significance and last context positions of luma 8x8 blocks by list position (64 entries).
extern const int32_t cabac_sig_8x8_frame[64];
extern const int32_t cabac_sig_8x8_field[64];
extern const int32_t cabac_last_8x8[64];

// The coder keeps codILow in a wide register: its 10 low bits are the coding window and the bits
// above it are output bits not yet stored, which leave as whole bytes. A carry out of the window
// propagates into the bytes already stored. The bit figure of a terminating bin counts the
// outstanding bits of the bit-at-a-time coder; they are the trailing run of set bits that left the
// window since that coder last output a bit across a carry, so the engine keeps only where that
// run may start and counts it when terminating.
struct CabacEngine {
  uint32_t low;          // codILow in bits 9..0; above it the `queued` unstored bits, then a carry
  uint32_t range;        // codIRange
  uint32_t bin_count;    // bins coded since the slice start
  uint32_t bit_count;    // bits produced since the slice start; in the estimator, 1/65536 bit
  int32_t free_bits;     // free bit positions of the accumulator; 33 after initialisation
  uint32_t outstanding;  // bitsOutstanding of the bit-at-a-time coder, counted at termination
  uint32_t accumulator;  // output bits not yet stored, right-aligned (the tail after termination)
  uint8_t* out_start;
  uint8_t* out;          // where the next byte (or accumulator word) is stored
  int32_t queued;        // output bits above the window not yet stored; -1 after initialisation
  uint32_t serial_carry; // bit 9 (512) of the bit-at-a-time coder's codILow
  uint32_t shifts;       // doublings of low since initialisation
  uint32_t run_start;    // doublings before the first bit that may be outstanding
};

// low 0, range 510, no outstanding bits, an empty accumulator whose first bit will be dropped.
// The first bit of the arithmetic code is always 0 and is not output: `queued` starts at -1 so
// that the first stored byte begins after it.
inline void cabac_engine_init(CabacEngine* e) {
  e->low = 0;
  e->range = 510;
  e->outstanding = 0;
  e->accumulator = 0;
  e->free_bits = 33;
  e->queued = -1;
  e->serial_carry = 0;
  e->shifts = 0;
  e->run_start = 0;
}

// State byte of a context from its (m, n) pair and the slice QP. A slice QP outside 0..51 (the
// negative QPs of bit depths above 8) initialises as its nearest end, as decoders do.
inline uint8_t cabac_init_context_state(int32_t m, int32_t n, int32_t slice_qp) {
  if (slice_qp < 0) slice_qp = 0;
  if (slice_qp > 51) slice_qp = 51;
  int32_t pre = ((m * slice_qp) >> 4) + n;
  if (pre < 1) pre = 1;
  if (pre > 126) pre = 126;
  return static_cast<uint8_t>(pre <= 63 ? 2 * pre : 2 * pre - 127);
}

// Initialises all 556 states for a slice type (0 P, 1 B, 2 I) and QP.
void cabac_init_contexts(uint8_t* states, int32_t slice_type, int32_t slice_qp);

// --- output -------------------------------------------------------------------------------

// Appends the n low bits of value (n 0..31) to the accumulator, most significant first.
inline void cabac_put_bits(CabacEngine* e, uint32_t value, int32_t n) {
  if (n < e->free_bits) {
    e->accumulator = (e->accumulator << n) | value;
    e->free_bits -= n;
    return;
  }
  const int32_t rest = n - e->free_bits;
  const uint32_t word = static_cast<uint32_t>(
      (static_cast<uint64_t>(e->accumulator) << e->free_bits) | (value >> rest));
  const uint32_t be = __builtin_bswap32(word);
  std::memcpy(e->out, &be, 4);
  e->out += 4;
  e->accumulator = value & ((1u << rest) - 1u);
  e->free_bits = 32 - rest;
}

// PutBit: the bit, then the outstanding bits as its complement, through the accumulator.
inline void cabac_put_bit(CabacEngine* e, uint32_t b) {
  cabac_put_bits(e, b, 1);
  const uint32_t fill = b ? 0u : 0x7fffffffu;
  while (e->outstanding > 0) {
    const int32_t k = e->outstanding > 31 ? 31 : static_cast<int32_t>(e->outstanding);
    cabac_put_bits(e, fill >> (31 - k), k);
    e->outstanding -= static_cast<uint32_t>(k);
  }
}

// Adds one to the bytes stored so far (a carry out of the unstored bits). The code value never
// exceeds its first, dropped bit, so the carry stops inside the slice's bytes.
inline void cabac_propagate_carry(CabacEngine* e) {
  uint8_t* p = e->out - 1;
  while (++*p == 0) --p;
}

// Stores the oldest 8 unstored bits as a byte once 8 are queued.
inline void cabac_store_ready_byte(CabacEngine* e) {
  if (e->queued < 8) return;
  const int32_t shift = e->queued + 2;
  const uint32_t v = e->low >> shift;  // the byte, and the carry into stored bytes in bit 8
  e->low &= (1u << shift) - 1u;
  e->queued -= 8;
  if (v & 256u) cabac_propagate_carry(e);
  *e->out++ = static_cast<uint8_t>(v);
}

// RenormE of the bit-at-a-time coder after a carry into its bit 9: each doubling outputs a bit
// while the bits leaving the window (bits 8..9-n of low) are set, and the carry stays if all are.
// Otherwise the outstanding run starts after the last clear one, inside these n bits.
inline void cabac_follow_serial_carry(CabacEngine* e, int32_t n) {
  const uint32_t mask = (1u << n) - 1u;
  if (((e->low >> (9 - n)) & mask) == mask) {
    e->run_start = e->shifts + static_cast<uint32_t>(n);
  } else {
    e->run_start = e->shifts;
    e->serial_carry = 0;
  }
}

// Adds a to codILow (an LPS or the terminating bin), following the carry into bit 9 of the
// bit-at-a-time coder's low.
inline void cabac_add_low(CabacEngine* e, uint32_t a) {
  e->serial_carry |= ((e->low & 511u) + a) & 512u;
  e->low += a;
}

// Doubles range (and low) up to 256 or more in one shift; no branch on whether any is needed, as
// that is as unpredictable as the bins. A shift by 0 changes nothing (with a carry pending, the run
// start moving to the present is harmless: the next doubling outputs a bit anyway).
inline void cabac_renormalise(CabacEngine* e) {
  const int32_t z = __builtin_clz(e->range) - 23;
  const int32_t n = z > 0 ? z : 0;
  if (e->serial_carry) cabac_follow_serial_carry(e, n);
  e->low <<= n;
  e->range <<= n;
  e->queued += n;
  e->shifts += static_cast<uint32_t>(n);
  e->bit_count += static_cast<uint32_t>(n);
  cabac_store_ready_byte(e);
}

// Codes bin b with the context state *state.
inline void cabac_encode_decision(CabacEngine* e, uint8_t* state, uint32_t b) {
  const uint8_t c = *state;
  const uint32_t lps = cabac_range_lps_table[c][(e->range >> 6) & 3];
  const uint32_t mps_range = e->range - lps;
  const uint32_t lps_mask = 0u - ((b ^ c) & 1u);
  cabac_add_low(e, mps_range & lps_mask);
  e->range = mps_range ^ ((mps_range ^ lps) & lps_mask);
  *state = cabac_next_state_table[b][c];
  cabac_renormalise(e);
  e->bin_count += 1;
}

inline void cabac_encode_bypass(CabacEngine* e, uint32_t b) {
  const uint32_t add = b ? e->range : 0u;
  // The bit-at-a-time coder doubles its low, adds, then looks at bits 10 (c) and 9 (x).
  const uint32_t v = 2 * ((e->low & 511u) | e->serial_carry) + add;
  // c set outputs a bit, so a run can only start after this one; the carry stays when x is set.
  const uint32_t c = v >> 10;
  e->shifts += 1;
  if (c) e->run_start = e->shifts;
  e->serial_carry = v & (0u - c) & 512u;
  e->low = 2 * e->low + add;
  e->queued += 1;
  e->bit_count += 1;
  e->bin_count += 1;
  cabac_store_ready_byte(e);
}

// Terminating bin; 1 ends the arithmetic code (end of slice, or before I_PCM samples) and writes
// the final bits including the stop bit.
void cabac_encode_terminate(CabacEngine* e, uint32_t b);
// Stores the pending bits, zero-filled to the byte end; out then points just past the last byte
// that holds bits.
void cabac_flush_to_byte(CabacEngine* e);
// Stores `count` I_PCM samples from the context's coefficient cursor at `bit_depth` bits each,
// after cabac_flush_to_byte, and advances the cursor.
void cabac_write_pcm_samples(EntropyContext* ctx, uint32_t count, int32_t bit_depth);
