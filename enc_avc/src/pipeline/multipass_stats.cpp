/*
 * Loads, checks and writes the per-picture statistics passed between encoding passes.
 * stats_read_file brings a file into memory, stats_parse turns those bytes into an array of
 * checked records, and stats_encode produces the same little-endian layout for writing. The parsed
 * records are copies, so the byte buffer may be released with stats_free_bytes while the set lives
 * on until stats_free_set. Failures return -1 with a reason for the caller, and whatever was
 * allocated up to that point is released first.
 */
#include "pipeline/multipass_stats.h"

#include <cstring>
#include <new>

#include "pipeline/rate_control_text.h"

namespace {

// Largest statistics source taken in (about 31 million pictures).
constexpr size_t kMaxStatsBytes = size_t{1} << 31;

// Builds the word from single bytes, so neither the host's byte order nor the alignment of p
// matters. The bytes 41 56 43 53 give 0x53435641. Each byte is widened to unsigned before its
// shift, because shifting a promoted int by 24 could reach the sign bit.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Fills the record as a run of 17 words starting at `type`, so the field order in StatsRecord is
// the file order. Moving, adding or removing a field changes the format, here and in stats_encode
// alike.
void load_record(const uint8_t* p, StatsRecord* r) {
  int32_t* w = &r->type;
  for (int i = 0; i < 17; ++i) w[i] = static_cast<int32_t>(load_u32(p + 4 * i));
}

}  // namespace

// Stops at the first rule that fails. The order matters in one place: the range of pic_struct has
// to be settled before it serves as an index into kPicStructFieldCount.
int32_t stats_check_record(const StatsRecord* r, int32_t frame_mbs, char* why, size_t why_size) {
  if (r->type < 0 || r->type > 3) {
    rc_say(why, why_size, "picture type %d is not 0..3", r->type);
    return -1;
  }
  if (r->verdict < 0 || r->verdict > 5) {
    rc_say(why, why_size, "lookahead verdict %d is not 0..5", r->verdict);
    return -1;
  }
  if (r->pic_struct < 0 || r->pic_struct > 8) {
    rc_say(why, why_size, "pic_struct %d is not 0..8", r->pic_struct);
    return -1;
  }
  // Exactly one of the low three bits must be set. A value of 0 or a mix such as 0x3 is refused,
  // while higher flag bits are not looked at here.
  const uint32_t structure = static_cast<uint32_t>(r->flags) & 0x7u;
  if (structure != 0x1u && structure != 0x2u && structure != 0x4u) {
    rc_say(why, why_size, "flags 0x%x name no single frame or field", static_cast<unsigned>(r->flags));
    return -1;
  }
  const bool field = structure != 0x1u;
  if (field && r->pic_struct != 1 && r->pic_struct != 2) {
    rc_say(why, why_size, "a field picture has pic_struct %d", r->pic_struct);
    return -1;
  }
  // For example, pic_struct 5 requires a field count of 3, and the values 1 and 2 that a field
  // picture may have require 1.
  if (r->field_count != kPicStructFieldCount[r->pic_struct]) {
    rc_say(why, why_size, "field count %d does not match pic_struct %d", r->field_count,
        r->pic_struct);
    return -1;
  }
  if (r->qp < 0 || r->qp > 51) {
    rc_say(why, why_size, "QP %d is not 0..51", r->qp);
    return -1;
  }
  if (r->display_position < 0 || r->removal_delay < 0 || r->next_removal_delay < 0) {
    rc_say(why, why_size, "negative display position or removal delay");
    return -1;
  }
  if (r->texture_bits < 0 || r->header_bits < 0 || r->other_bits < 0) {
    rc_say(why, why_size, "negative bit count");
    return -1;
  }
  // Each count may be close to INT32_MAX, so the sum is taken in 64 bits. The upper limit below
  // then guarantees that the three counts of an accepted record can be added in 32 bits.
  const int64_t bits = int64_t{r->texture_bits} + r->header_bits + r->other_bits;
  if (bits <= 0) {
    rc_say(why, why_size, "the picture has no bits");
    return -1;
  }
  if (bits > INT32_MAX) {
    rc_say(why, why_size, "%lld bits are more than a picture can hold", static_cast<long long>(bits));
    return -1;
  }
  if (r->intra_mbs < 0 || r->coded_inter_mbs < 0 || r->uncoded_inter_mbs < 0) {
    rc_say(why, why_size, "negative macroblock count");
    return -1;
  }
  const int64_t mbs = int64_t{r->intra_mbs} + r->coded_inter_mbs + r->uncoded_inter_mbs;
  // A field covers half the macroblocks of its frame: with frame_mbs 8160, a frame record must
  // total 8160 and a field record 4080.
  const int64_t expected = field ? frame_mbs / 2 : frame_mbs;
  if (mbs != expected) {
    rc_say(why, why_size,
        "%lld macroblocks where this picture size has %lld (a file of another size?)",
        static_cast<long long>(mbs), static_cast<long long>(expected));
    return -1;
  }
  if (r->detail_ratio < 0 || r->detail_ratio > 100) {
    rc_say(why, why_size, "detail ratio %d is not 0..100", r->detail_ratio);
    return -1;
  }
  return 0;
}

// Empties `out` before the first check, so every failure leaves a set that stats_free_set accepts.
// The checks run from the cheapest to the per-record ones, and nothing is allocated until the size
// and header have passed.
int32_t stats_parse(const uint8_t* data, size_t size, const StatsReadOptions* options,
                    StatsSet* out, char* error, size_t error_size) {
  out->records = nullptr;
  out->count = 0;
  // The smallest source is 76 bytes. This check also keeps the subtraction of the header size
  // below from wrapping around.
  if (data == nullptr || size < kStatsHeaderSize + kStatsRecordSize) {
    rc_say(error, error_size, "%zu bytes are too few for a header and one record", size);
    return -1;
  }
  if (size > kMaxStatsBytes) {
    rc_say(error, error_size, "%zu bytes are more than a statistics file can hold", size);
    return -1;
  }
  // 144 bytes pass as 8 + 2 * 68; 150 bytes leave a remainder of 6 and are refused.
  if ((size - kStatsHeaderSize) % kStatsRecordSize != 0) {
    rc_say(error, error_size, "%zu bytes are not a header and whole records (truncated?)", size);
    return -1;
  }
  if (load_u32(data) != kStatsMagic) {
    rc_say(error, error_size, "not a statistics file (no \"AVCS\" magic)");
    return -1;
  }
  if (load_u16(data + 4) != kStatsVersion || load_u16(data + 6) != kStatsRecordSize) {
    rc_say(error, error_size, "version %u with record size %u, expected version %u with %u",
        load_u16(data + 4), load_u16(data + 6), kStatsVersion, kStatsRecordSize);
    return -1;
  }
  if (options->frame_mbs <= 0) {
    rc_say(error, error_size, "no picture size to check the records against");
    return -1;
  }
  const int64_t total = static_cast<int64_t>((size - kStatsHeaderSize) / kStatsRecordSize);
  // A negative skip counts as no skip.
  const int64_t skip = options->skip > 0 ? options->skip : 0;
  int64_t n = total - skip;
  if (n <= 0) return 0;  // everything skipped: nothing to plan from
  // With 10 records, skip 4 and limit 3, n goes from 6 to 3 and records 4 to 6 of the source are
  // kept.
  if (options->limit > 0 && options->limit < n) n = options->limit;
  // A positive limit counts as a cut even when it is too large to drop a record, and this relaxes
  // the picture number check below.
  const bool cut = skip > 0 || options->limit > 0;

  StatsRecord* records = new (std::nothrow) StatsRecord[static_cast<size_t>(n)];
  uint8_t* seen = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
  // Deleting a null pointer does nothing, so one branch covers the failure of either allocation.
  if (records == nullptr || seen == nullptr) {
    delete[] records;
    delete[] seen;
    rc_say(error, error_size, "out of memory for %lld records", static_cast<long long>(n));
    return -1;
  }
  std::memset(seen, 0, static_cast<size_t>(n));
  // Skipped records are passed over without being checked, as are those behind the limit.
  const uint8_t* p = data + kStatsHeaderSize + static_cast<size_t>(skip) * kStatsRecordSize;
  char why[160];
  for (int64_t i = 0; i < n; ++i, p += kStatsRecordSize) {
    StatsRecord& r = records[i];
    load_record(p, &r);
    // Messages give the position in the source, not the index in the kept array.
    const long long position = static_cast<long long>(i + skip);
    if (stats_check_record(&r, options->frame_mbs, why, sizeof(why)) != 0) {
      rc_say(error, error_size, "record %lld: %s", position, why);
      delete[] records;
      delete[] seen;
      return -1;
    }
    // Renumbers relative to the first kept record, in 64 bits because the number read may be any
    // 32-bit value.
    const int64_t number = int64_t{r.picture_number} - skip;
    // With skip 4, the first kept record (i = 0) may carry picture number 7: number becomes 3 and
    // the distance is 3, within the window of 8.
    const int64_t distance = number > i ? number - i : i - number;
    const bool inside = number >= 0 && number < n;
    // `seen` is indexed only after `inside` has proved the number to lie in 0..n-1. Without a cut,
    // n different numbers in that range mean that each one occurs exactly once.
    if (distance > kStatsReorderWindow || (!inside && !cut) || (inside && seen[number] != 0)) {
      rc_say(error, error_size, "record %lld: picture number %d is out of coding order", position,
          r.picture_number);
      delete[] records;
      delete[] seen;
      return -1;
    }
    if (inside) seen[number] = 1;
    // After a cut the stored number can be negative or at least n, so code that looks records up
    // by number must allow for that.
    r.picture_number = static_cast<int32_t>(number);
  }
  delete[] seen;
  out->records = records;
  // The size limit allows about 31 million records, so the count fits 32 bits.
  out->count = static_cast<int32_t>(n);
  return 0;
}

int32_t stats_read_file(const char* path, uint8_t** data, size_t* size, char* error,
                        size_t error_size) {
  *data = nullptr;
  *size = 0;
  if (path == nullptr || path[0] == '\0') {
    rc_say(error, error_size, "no statistics file name");
    return -1;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    rc_say(error, error_size, "cannot open the statistics file");
    return -1;
  }
  // `end` stays -1 when the seek fails, so the test below catches a failed seek, a failed ftell
  // and an oversized file together.
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  if (end < 0 || static_cast<unsigned long>(end) > kMaxStatsBytes ||
      std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    rc_say(error, error_size, "cannot take the size of the statistics file");
    return -1;
  }
  const size_t n = static_cast<size_t>(end);
  // An empty file still gets a buffer and succeeds with size 0; stats_parse is what refuses it as
  // too short.
  uint8_t* bytes = new (std::nothrow) uint8_t[n > 0 ? n : 1];
  if (bytes == nullptr) {
    std::fclose(f);
    rc_say(error, error_size, "out of memory for %zu bytes of statistics", n);
    return -1;
  }
  const size_t got = n > 0 ? std::fread(bytes, 1, n, f) : 0;
  std::fclose(f);
  if (got != n) {
    delete[] bytes;
    rc_say(error, error_size, "short read of the statistics file");
    return -1;
  }
  *data = bytes;
  *size = n;
  return 0;
}

// Pairs with the new[] in stats_read_file; null is accepted.
void stats_free_bytes(uint8_t* data) { delete[] data; }

// Clearing the pointer and count makes a second call on the same set harmless.
void stats_free_set(StatsSet* set) {
  delete[] set->records;
  set->records = nullptr;
  set->count = 0;
}

// The header belongs before the first record of a file only, since stats_parse expects whole
// records after the first 8 bytes.
size_t stats_encode(const StatsRecord* r, bool with_header,
                    uint8_t out[kStatsHeaderSize + kStatsRecordSize]) {
  // The record starts at offset 0, or at 8 behind the header.
  size_t pos = 0;
  if (with_header) {
    store_u32(out, kStatsMagic);
    out[4] = static_cast<uint8_t>(kStatsVersion);
    out[5] = static_cast<uint8_t>(kStatsVersion >> 8);
    out[6] = static_cast<uint8_t>(kStatsRecordSize);
    out[7] = static_cast<uint8_t>(kStatsRecordSize >> 8);
    pos = kStatsHeaderSize;
  }
  const int32_t* w = &r->type;
  for (int i = 0; i < 17; ++i) store_u32(out + pos + 4 * i, static_cast<uint32_t>(w[i]));
  return pos + kStatsRecordSize;
}
