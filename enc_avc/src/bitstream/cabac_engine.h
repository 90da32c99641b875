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

struct CabacEngine {
  uint32_t low;          // codILow; bit 9 is the carry into the bits already output
  uint32_t range;        // codIRange
  uint32_t bin_count;    // bins coded since the slice start
  uint32_t bit_count;    // bits produced since the slice start; in the estimator, 1/65536 bit
  int32_t free_bits;     // free bit positions of the accumulator; 33 after initialisation
  uint32_t outstanding;  // bitsOutstanding
  uint32_t accumulator;  // output bits not yet stored, right-aligned
  uint8_t* out_start;
  uint8_t* out;  // where the next 32-bit word is stored
};

// low 0, range 510, no outstanding bits, an empty accumulator whose first bit will be dropped.
inline void cabac_engine_init(CabacEngine* e) {
  e->low = 0;
  e->range = 510;
  e->outstanding = 0;
  e->accumulator = 0;
  e->free_bits = 33;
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

// Appends the n low bits of value (n 0..31), most significant first.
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

// PutBit: the bit, then the outstanding bits as its complement.
inline void cabac_put_bit(CabacEngine* e, uint32_t b) {
  cabac_put_bits(e, b, 1);
  const uint32_t fill = b ? 0u : 0x7fffffffu;
  while (e->outstanding > 0) {
    const int32_t k = e->outstanding > 31 ? 31 : static_cast<int32_t>(e->outstanding);
    cabac_put_bits(e, fill >> (31 - k), k);
    e->outstanding -= static_cast<uint32_t>(k);
  }
}

inline void cabac_renormalise(CabacEngine* e) {
  while (e->range < 256) {
    e->bit_count += 1;
    if (e->low < 256) {
      cabac_put_bit(e, 0);
    } else if (e->low >= 512) {
      e->low -= 512;
      cabac_put_bit(e, 1);
    } else {
      e->low -= 256;
      e->outstanding += 1;
    }
    e->low <<= 1;
    e->range <<= 1;
  }
}

// Codes bin b with the context state *state.
inline void cabac_encode_decision(CabacEngine* e, uint8_t* state, uint32_t b) {
  const uint8_t c = *state;
  const uint32_t lps = cabac_range_lps_table[c][(e->range >> 6) & 3];
  const uint32_t mps_range = e->range - lps;
  if (b != (c & 1u)) {
    e->low += mps_range;
    e->range = lps;
  } else {
    e->range = mps_range;
  }
  *state = cabac_next_state_table[b][c];
  cabac_renormalise(e);
  e->bin_count += 1;
}

inline void cabac_encode_bypass(CabacEngine* e, uint32_t b) {
  e->bit_count += 1;
  e->low = 2 * e->low + (b ? e->range : 0);
  if (e->low >= 1024) {
    e->low -= 1024;
    cabac_put_bit(e, 1);
  } else if (e->low < 512) {
    cabac_put_bit(e, 0);
  } else {
    e->low -= 512;
    e->outstanding += 1;
  }
  e->bin_count += 1;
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
